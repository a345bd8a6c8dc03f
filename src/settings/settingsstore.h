// The per-user settings store: the accounts' text values under one key. On
// Windows the key is HKEY_CURRENT_USER\Software\Mavik (QSettings' native
// format); elsewhere the file $XDG_CONFIG_HOME/Mavik/Mavik.conf (by default
// ~/.config/Mavik/Mavik.conf; QSettings' INI format, General section, mode
// 0600), whose existence is what "the key exists" means. The first account's
// values are in [General], those of the others in their groups (accounts.h);
// a function without a slot is the one of the first account.
//
// Each account's password lives in the operating system's credential store
// (QtKeychain, service "Mavik", key PasswordKey(slot): "Mot de Passe" for the
// first account). When no credential store answers it stays in the account's
// group as the value "Mot de Passe" in clear text (the file is the user's
// only; a password is never dropped for want of a credential store). At the
// first access to an account's password in each run, a clear-text one is
// moved to the credential store when one answers, and erased from the store
// only after it was written there and read back. What follows about "the
// password of this run" holds for each slot on its own.
//
// Errors are std::runtime_error carrying the program's message text.
// Everything here runs on the thread of the event loop and nothing waits:
// the values of the store are read and written at once; a request to the
// credential store returns at once and its answer comes later, through the
// callback, from the event loop (a QCoreApplication must be running). A
// callback runs whatever became of its caller (capture a QPointer) and must
// not throw (a window runs it inside mavik::Guarded). The log category
// "mavik.credentials" (debug) records each request to the credential store
// and how it ended, never the password.
#pragma once
#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "net/security.h"

namespace mavik {

// Value names and defaults of the store: the only place they are spelled.
namespace setting {
inline constexpr const char* Pop3 = "Pop3";
inline constexpr const char* Identifiant = "Identifiant";
inline constexpr const char* MotDePasse = "Mot de Passe";
inline constexpr const char* Logiciel = "Logiciel";
inline constexpr const char* Intervalle = "Intervalle";
inline constexpr const char* Filtre = "Filtre";
inline constexpr const char* TexteFiltre = "TexteFiltre";
// "0" none, "1" TLS from the first byte, "2" STARTTLS; missing or empty means
// "0", so that a store written before this value existed keeps plain POP3.
inline constexpr const char* Securite = "Securite";
// Decimal TCP port; missing or empty means the default port of "Protocole"
// and "Securite" (security.h).
inline constexpr const char* Port = "Port";
// The account's protocol: "POP3" or "IMAP"; missing or empty means "POP3",
// so that a store written before this value existed keeps POP3. The server
// stays in "Pop3" whatever the protocol. "POP3" is never written.
inline constexpr const char* Protocole = "Protocole";
inline constexpr const char* ProtocolPop3 = "POP3";
inline constexpr const char* ProtocolImap = "IMAP";
// The one server certificate the user chose to trust: "<server> <SHA-256 of
// its DER form in 64 hex digits>", server as "Pop3" held it. That exact
// certificate is accepted for that server whatever the trust store and the
// host-name rule say; missing or empty: none.
inline constexpr const char* Certificat = "Certificat";
// "1": a message already pending when the mail program was started from the
// tray is not announced again; "0", missing or empty: every check counts
// every message (the behaviour of a store written before this value existed).
inline constexpr const char* Nouveaux = "Nouveaux";
// What the settings dialog proposes for a new configuration.
inline constexpr bool NewConfigurationOnlyNew = true;

// "1": a desktop notification on each announcement as well; "0", missing or
// empty: none (the behaviour of a store written before this value existed).
inline constexpr const char* Notification = "Notification";
// What the settings dialog proposes for a new configuration: notifications,
// and starting Mavik at login (autostart.h).
inline constexpr bool NewConfigurationNotification = true;
inline constexpr bool NewConfigurationAutostart = true;

// "0": a message is deleted from the server without asking first; "1",
// missing or empty: the user is asked, with a box to stop asking (which
// writes "0").
inline constexpr const char* ConfirmerSuppression = "ConfirmerSuppression";

// The "Logiciel" text that means no mail program was chosen.
inline constexpr const char* NoMailProgram = "..";

inline constexpr int SecurityNone = static_cast<int>(TSecurity::None);
inline constexpr int SecurityTls = static_cast<int>(TSecurity::Tls);
inline constexpr int SecurityStartTls = static_cast<int>(TSecurity::StartTls);
// What the settings dialog proposes for a new configuration.
inline constexpr int NewConfigurationSecurity = SecurityTls;


// How the account signs in: "0" its password, "1" OAuth2 (TAuthentication);
// missing or empty means "0", so that a store written before this value
// existed keeps the password. "0" is never written.
inline constexpr const char* Authentification = "Authentification";
// An OAuth2 account's provider: "microsoft", "google" or "autre"
// (OAuthProviderKey of net/oauth2.h); missing or empty means "microsoft",
// which is never written.
inline constexpr const char* Fournisseur = "Fournisseur";
// The OAuth2 client id; missing or empty: the build's for the provider.
inline constexpr const char* OAuthClient = "OAuthClient";
// Microsoft's tenant; missing or empty means OAuthDefaultTenant, which is
// never written.
inline constexpr const char* OAuthLocataire = "OAuthLocataire";
inline constexpr const char* OAuthDefaultTenant = "common";
// "autre": the authorization address, the token address, the scope, and
// the device authorization address (RFC 8628; missing or empty: the
// provider has no sign-in by code).
inline constexpr const char* OAuthAutorisation = "OAuthAutorisation";
inline constexpr const char* OAuthAdresseJeton = "OAuthAdresseJeton";
inline constexpr const char* OAuthPortee = "OAuthPortee";
inline constexpr const char* OAuthAdresseCode = "OAuthAdresseCode";
// The refresh token of an OAuth2 account, kept as the password is: in the
// credential store, else in clear text in the account's group.
inline constexpr const char* JetonOAuth = "JetonOAuth";

// Service name of the password in the credential store.
inline constexpr const char* CredentialService = "Mavik";

// The account's name as the tray shows it; missing or empty: its server's.
// Written only when not empty.
inline constexpr const char* Nom = "Nom";
// Group name of the accounts after the first: "Compte" and its number.
inline constexpr const char* AccountGroup = "Compte";
// Accounts read from a store (the first one included); a store with more
// reads the first ones.
inline constexpr int MaxAccounts = 20;
}  // namespace setting

// The secrets of an account. Each has its own credential-store entry
// (SecretKey, accounts.h) and, while no credential store answers, its own
// clear-text value in the account's group: the password "Mot de Passe", the
// refresh token of an OAuth2 account "JetonOAuth". What this header says of
// the password holds for each secret on its own.
enum class TSecret { Password, RefreshToken };

// Where an account's values live (accounts.h): 1 is the first account
// ([General]), N >= 2 the group [CompteN]. A function taking a slot and
// given one below kFirstAccount treats it as kFirstAccount.
using TAccountSlot = int;
inline constexpr TAccountSlot kFirstAccount = 1;

// The user's configuration folder (non-Windows): $XDG_CONFIG_HOME when it is
// an absolute path, else ~/.config; from the environment at the time of the
// call.
QString ConfigHome();

// Full path of the settings file (non-Windows), from the environment at the
// time of the call.
QString SettingsFilePath();

// True when the settings key (file) exists.
bool SettingsExist();

// The value's text cut at its first NUL; empty when the key or the value is
// missing. A value that is not text raises "Type de données incorrect pour
// '%s'"; an unreadable store "Echec à l'obtention des données pour '%s'".
// ReadSetting("Mot de Passe") is the clear text kept in the store, if any,
// and nothing else: the password of this run is ReadPassword's.
QString ReadSetting(const QString& name);
// The same for a value of slot's group (the first account: ReadSetting(name)).
QString ReadSetting(TAccountSlot slot, const QString& name);

// Writes "Pop3", "Identifiant", "Logiciel", "Intervalle", "Filtre",
// "TexteFiltre", "Securite" and "Port" at once, in this order, creating the
// key when missing. Integers in decimal. A value that cannot be written
// raises "Echec à la définition des données pour '%s'": the values after it
// are not written, the password is left as it is and done never runs.
//
// Then the password: StorePassword(*password), and once the credential store
// has answered (or its deadline passed), "Mot de Passe" in clear text when
// it does not hold the password, else a clear-text one is erased. A
// password of nullopt leaves the password as it is (the caller does not
// know it). done runs once, later, from the event loop, also for nullopt:
// with an empty text, or "Echec à la définition des données pour 'Mot de
// Passe'" when that value could not be written or erased.
void SaveSettings(const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port,
                  std::function<void(const QString& error)> done);
// The same with "Pop3", "Identifiant", "Securite", "Port" and the password in
// slot's group, where a value equal to its missing default is removed
// instead of written ("Pop3" is always written: it makes the group an
// account); the other values in [General].
void SaveSettings(TAccountSlot slot, const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port,
                  std::function<void(const QString& error)> done);

// Writes one value of [General] after SaveSettings' (a value that cannot be
// written raises "Echec à la définition des données pour '%s'"), creating
// the key when missing.
void WriteSetting(const char* name, const QString& value);

// "Notification": true only for "1".
bool ReadNotification();
// "ConfirmerSuppression": false only for "0".
bool ReadConfirmDelete();

// Text to integer as the readers of "Intervalle", "Filtre" and "Port" do it:
// an optional sign and decimal digits; anything else raises
// "'%s' n'est pas une valeur entière correcte" (the text).
int SettingToInt(const QString& text);

// "Securite" with its default (SecurityNone when empty or missing). A value
// other than 0, 1 or 2 raises "Valeur incorrecte pour 'Securite'".
int ReadSecurity();
int ReadSecurity(TAccountSlot slot);

// "Port" with the default port of the account's protocol (ReadProtocol,
// accounts.h) and ReadSecurity() (security.h). A value outside 1..65535
// raises "Valeur incorrecte pour 'Port'".
int ReadPort();
int ReadPort(TAccountSlot slot);

// The port a "Port" text means: empty, the default of protocol and
// security; else raises as ReadPort.
int PortFromSetting(const QString& text, TProtocol protocol, TSecurity security);

// What ReadPassword found.
struct TPasswordRead {
  // The password for this run: the one given in this run (StorePassword,
  // SaveSettings) or found in clear text in the store, else the credential
  // store's. nullopt when nobody has given one: the credential store holds
  // none (or an empty one), or no credential store answered.
  std::optional<QString> Password;
  // Not empty when a clear-text password moved to the credential store could
  // not be erased from the store: "Echec à la définition des données pour
  // 'Mot de Passe'". The password is still given; the caller shows the text.
  QString Error;
};

// Asks for the password of this run; done runs once with it, later, from
// the event loop, never inside this call (also when the answer is known in
// this run already). The credential store is asked (with a deadline) while
// it has given no password in this run. The first call of a run moves a
// clear-text password (see above) and answers once the move is over; that
// answer carries TPasswordRead::Error, later ones never do. Calls made while
// a request is pending share it: one request, each done runs with its
// answer. A "Mot de Passe" value that is not text raises "Type de données
// incorrect pour 'Mot de Passe'" at once (done never runs), once a run.
void ReadPassword(std::function<void(const TPasswordRead&)> done);
void ReadPassword(TAccountSlot slot, std::function<void(const TPasswordRead&)> done);
// The same for any secret of slot: ReadSecret(TSecret::RefreshToken, ...)
// gives the refresh token of this run (TPasswordRead::Password), its errors
// naming "JetonOAuth".
void ReadSecret(TSecret secret, TAccountSlot slot, std::function<void(const TPasswordRead&)> done);

// Makes password the password of this run at once, then writes it to the
// credential store and reads it back; done runs once, later, from the event
// loop: held is true when the credential store holds exactly password, false
// when not (the caller keeps it elsewhere: SaveSettings in the store). A
// clear-text password in the store is older than password: it is no longer
// moved in this run (SaveSettings replaces or erases it).
void StorePassword(const QString& password, std::function<void(bool held)> done);
void StorePassword(TAccountSlot slot, const QString& password, std::function<void(bool held)> done);
void StoreSecret(TSecret secret, TAccountSlot slot, const QString& text, std::function<void(bool held)> done);

// Makes token slot's refresh token of this run, then keeps it as
// SaveSettings keeps a password: in the credential store when it holds it
// (a clear-text "JetonOAuth" is then erased), else in clear text in slot's
// group. done runs once, later, from the event loop, with an empty text or
// "Echec à la définition des données pour 'JetonOAuth'". For a sign-in's
// token, and for one the provider rotated.
void SaveRefreshToken(TAccountSlot slot, const QString& token, std::function<void(const QString& error)> done);
// Forgets slot's refresh token (this run's too), deletes its
// credential-store entry and erases a clear-text one; done runs once, later,
// with an empty text or the error of "JetonOAuth" (not erased). A deletion
// the credential store did not answer leaves its entry there.
void RemoveRefreshToken(TAccountSlot slot, std::function<void(const QString& error)> done);

// False when the last request to the credential store for slot's password
// got no answer (no service, refused, or no reply before the deadline): a
// password is then kept in the store in clear text. True before any request.
bool CredentialStoreAnswers();
bool CredentialStoreAnswers(TAccountSlot slot);
// The same for the last request for slot's secret.
bool CredentialStoreAnswers(TSecret secret, TAccountSlot slot);

// How long a request waits for the credential store (20 s by default: an
// unlock prompt may be waiting for the user); read when a request starts. A
// request not answered by then ends as "no answer" (a QTimer, nothing
// waits); its job is left to finish, or not, on its own.
void SetCredentialStoreDeadline(std::chrono::milliseconds deadline);

// Forgets the secrets held in memory for this run, every slot's (the
// credential store is untouched), as if the program had just started. A
// request still pending answers its callers, but what it finds is not kept.
void ForgetPassword();

// The SHA-256 digest (32 bytes) of the certificate trusted for server
// (compared without regard to case); empty when "Certificat" is missing,
// names another server or is not in its form.
QByteArray ReadTrustedCertificate(const QString& server);
// The same from slot's group.
QByteArray ReadTrustedCertificate(TAccountSlot slot, const QString& server);

// Writes "Certificat" for server and digest (32 bytes; an empty digest
// writes the empty text: no certificate is trusted), creating the key when
// missing; raises "Echec à la définition des données pour 'Certificat'" when
// it cannot be written.
void SaveTrustedCertificate(const QString& server, const QByteArray& digest);
// The same in slot's group, where an empty digest removes "Certificat".
void SaveTrustedCertificate(TAccountSlot slot, const QString& server, const QByteArray& digest);

// The default POP3 or IMAP account of the system's mail client.
struct TMailClientAccount {
  QString Server;               // possibly empty
  QString UserName;             // possibly empty
  std::optional<int> Security = std::nullopt;  // SecurityNone, SecurityTls or SecurityStartTls; nullopt: not known
  std::optional<int> Port = std::nullopt;      // 1..65535; nullopt: the default port of the protocol and security
  TProtocol Protocol = TProtocol::Pop3;
};

// Reads the default account of the system's mail client, read only: on
// Windows the Internet Account Manager keys (a POP3 server and user name
// only); elsewhere the default account of the default Thunderbird profile
// (profiles.ini, then its prefs.js), only when that account is pop3 or
// imap, with its protocol, security (socketType) and port. True when found.
bool ReadMailClientAccount(TMailClientAccount& account);
// Every POP3 and IMAP account of the system's mail client, read only, the
// default one first (when it is one of them), then the others in the mail
// client's order, at most setting::MaxAccounts: on Windows the default
// account alone; elsewhere the accounts of the default Thunderbird profile.
std::vector<TMailClientAccount> ReadMailClientAccounts();

}  // namespace mavik
