// The per-user settings store: the account's text values under one key. On
// Windows the key is HKEY_CURRENT_USER\Software\Mavik (QSettings' native
// format); elsewhere the file $XDG_CONFIG_HOME/Mavik/Mavik.conf (by default
// ~/.config/Mavik/Mavik.conf; QSettings' INI format, General section, mode
// 0600), whose existence is what "the key exists" means.
//
// The password lives in the operating system's credential store (QtKeychain,
// service "Mavik", key "Mot de Passe"). When no credential store answers it
// stays in the store as the value "Mot de Passe" in clear text (the file is
// the user's only; a password is never dropped for want of a credential
// store). At the first access to the password in each run, a clear-text one
// is moved to the credential store when one answers, and erased from the
// store only after it was written there and read back.
//
// Errors are std::runtime_error carrying the program's message text.
// Everything here runs on the GUI thread; the password functions need a
// QCoreApplication (they wait for the credential store in a local event loop).
#pragma once
#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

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
// Decimal TCP port; missing or empty means the default port of "Securite".
inline constexpr const char* Port = "Port";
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

// The "Logiciel" text that means no mail program was chosen.
inline constexpr const char* NoMailProgram = "..";

inline constexpr int SecurityNone = static_cast<int>(TSecurity::None);
inline constexpr int SecurityTls = static_cast<int>(TSecurity::Tls);
inline constexpr int SecurityStartTls = static_cast<int>(TSecurity::StartTls);
// What the settings dialog proposes for a new configuration.
inline constexpr int NewConfigurationSecurity = SecurityTls;

inline constexpr int PlainPort = kPlainPort;
inline constexpr int TlsPort = kTlsPort;

// Service name of the password in the credential store.
inline constexpr const char* CredentialService = "Mavik";
}  // namespace setting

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
// ReadSetting("Mot de Passe") is ReadPassword(), or empty when there is none.
QString ReadSetting(const QString& name);

// Writes "Pop3", "Identifiant", the password (StorePassword; when the
// credential store does not take it, "Mot de Passe" in clear text, else a
// clear-text one is erased), "Logiciel", "Intervalle", "Filtre",
// "TexteFiltre", "Securite" and "Port" in this order, creating the key when
// missing. Integers in decimal. A value that cannot be written raises "Echec
// à la définition des données pour '%s'" and the values after it are not
// written. A password of nullopt leaves the password as it is (the caller
// does not know it).
void SaveSettings(const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port);

// Writes one value after SaveSettings' (a value that cannot be written raises
// "Echec à la définition des données pour '%s'"), creating the key when
// missing.
void WriteSetting(const char* name, const QString& value);

// "Notification": true only for "1".
bool ReadNotification();

// Text to integer as the readers of "Intervalle", "Filtre" and "Port" do it:
// an optional sign and decimal digits; anything else raises
// "'%s' n'est pas une valeur entière correcte" (the text).
int SettingToInt(const QString& text);

// "Securite" with its default (SecurityNone when empty or missing). A value
// other than 0, 1 or 2 raises "Valeur incorrecte pour 'Securite'".
int ReadSecurity();

// The port used when "Port" is empty: TlsPort for SecurityTls, else PlainPort.
int DefaultPort(int security);

// "Port" with its default for ReadSecurity(). A value outside 1..65535
// raises "Valeur incorrecte pour 'Port'".
int ReadPort();

// The password for this run: the one given in this run (saved from the
// dialog) or found in clear text in the store, else the credential store's.
// nullopt when nobody has given one: the credential store holds none (or an
// empty one), or no credential store answered. Waits for the credential store
// (with a deadline) until it has answered once in this run. The first call of
// a run moves a clear-text password (see above); when the store cannot be
// written to erase it, that is reported once through the error guard and the
// password is still returned.
std::optional<QString> ReadPassword();

// Keeps password for this run and writes it to the credential store, then
// reads it back. True when the credential store holds it; false when not (the
// caller keeps it elsewhere: SaveSettings in the store).
bool StorePassword(const QString& password);

// False when the last request to the credential store got no answer (no
// service, refused, or no reply before the deadline): a password is then kept
// in the store in clear text. True before any request.
bool CredentialStoreAnswers();

// How long a request waits for the credential store (20 s by default: an
// unlock prompt may be waiting for the user).
void SetCredentialStoreDeadline(std::chrono::milliseconds deadline);

// Forgets the password held in memory for this run (the credential store is
// untouched), as if the program had just started.
void ForgetPassword();

// The SHA-256 digest (32 bytes) of the certificate trusted for server
// (compared without regard to case); empty when "Certificat" is missing,
// names another server or is not in its form.
QByteArray ReadTrustedCertificate(const QString& server);

// Writes "Certificat" for server and digest (32 bytes; an empty digest
// writes the empty text: no certificate is trusted), creating the key when
// missing; raises "Echec à la définition des données pour 'Certificat'" when
// it cannot be written.
void SaveTrustedCertificate(const QString& server, const QByteArray& digest);

// The default POP3 account of the system's mail client.
struct TMailClientAccount {
  QString Server;               // possibly empty
  QString UserName;             // possibly empty
  std::optional<int> Security = std::nullopt;  // SecurityNone, SecurityTls or SecurityStartTls; nullopt: not known
  std::optional<int> Port = std::nullopt;      // 1..65535; nullopt: the default port of the security
};

// Reads the default POP3 account of the system's mail client, read only: on
// Windows the Internet Account Manager keys (server and user name only);
// elsewhere the default account of the default Thunderbird profile
// (profiles.ini, then its prefs.js), only when that account is pop3, with
// its security (socketType) and port. True when found.
bool ReadMailClientAccount(TMailClientAccount& account);

}  // namespace mavik
