// Several accounts in one settings store.
//
// The first account lives in the values of [General] that a one-account
// store has always had ("Pop3", "Identifiant", "Securite", "Port",
// "Certificat", "Mot de Passe" where no credential store answers) and "Nom",
// so that such a store reads and is written as before. Each further account
// is a group [Compte2], [Compte3], ... with the same value names; in a group
// a value equal to its missing default is not written (empty texts,
// "Securite" 0), but "Pop3" always is: a group is an account when it holds
// "Pop3". Groups are never renumbered: removing an account removes its
// group, and a new account takes the lowest free number. On Windows the
// groups are subkeys of the same key. The values common to every account
// ("Intervalle", "Filtre", "TexteFiltre", "Logiciel", "Nouveaux",
// "Notification") stay in [General] only. The names of the store's values
// and the slots are in settingsstore.h (setting::Nom, setting::AccountGroup,
// setting::MaxAccounts, TAccountSlot, kFirstAccount).
//
// Each account has its own credential-store entries: the first keeps "Mot de
// Passe" and, signing in with OAuth2, "JetonOAuth"; the account of [CompteN]
// uses "Mot de Passe (CompteN)" and "JetonOAuth (CompteN)".
//
// Errors are std::runtime_error carrying the program's message text, as in
// settingsstore.h; nothing here waits.
#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "net/oauth2.h"
#include "net/security.h"
#include "settings/settingsstore.h"

namespace mavik {

// The group of slot ("" for the first account, "CompteN" otherwise).
QString AccountGroupName(TAccountSlot slot);
// The credential-store key of slot's secret: "Mot de Passe" or "JetonOAuth",
// followed for a group by " (CompteN)".
QString SecretKey(TSecret secret, TAccountSlot slot);
// SecretKey of the password.
QString PasswordKey(TAccountSlot slot);

// "Protocole" of slot: POP3 when missing or empty; another text than "POP3"
// or "IMAP" raises "Valeur incorrecte pour 'Protocole'".
TProtocol ReadProtocol(TAccountSlot slot);
// The text "Protocole" holds for protocol.
QString ProtocolText(TProtocol protocol);
// Writes "Protocole" in slot's group (POP3 removes it: its missing default);
// raises "Echec à la définition des données pour 'Protocole'" when it
// cannot be written.
void SaveProtocol(TAccountSlot slot, TProtocol protocol);

// "Authentification" of slot: the password when missing or empty; another
// value than 0 or 1 raises as ReadSecurity does ("'%s' n'est pas une valeur
// entière correcte", "Valeur incorrecte pour 'Authentification'").
TAuthentication ReadAuthentication(TAccountSlot slot);
// The OAuth2 settings of slot, read in this order: "Fournisseur" (missing
// or empty: Microsoft; another text than OAuthProviderKey's raises "Valeur
// incorrecte pour 'Fournisseur'"), "OAuthClient", "OAuthLocataire",
// "OAuthAutorisation", "OAuthAdresseJeton", "OAuthPortee",
// "OAuthAdresseCode", as stored (a value that is not text raises as
// ReadSetting does).
TOAuthSettings ReadOAuthSettings(TAccountSlot slot);
// Writes "Authentification" and the OAuth2 settings in slot's group, in the
// order ReadOAuthSettings reads them; a value equal to its missing default
// ("0", "microsoft", "common", empty) is removed instead, in [General] too.
// Raises "Echec à la définition des données pour '%s'" for the first value
// that cannot be written.
void SaveAuthentication(TAccountSlot slot, TAuthentication authentication, const TOAuthSettings& oauth);

// One account's own values as stored.
struct TAccountSettings {
  TAccountSlot Slot = kFirstAccount;
  TProtocol Protocol = TProtocol::Pop3;  // "Protocole"
  QString Host;                          // "Pop3", whatever the protocol
  QString UserName;                      // "Identifiant"
  TSecurity Security = TSecurity::None;  // "Securite"
  QString PortText;                      // "Port" as stored; empty: the default of Protocol and Security
  QString Name;                          // "Nom" as stored
  QByteArray TrustedCertificate;         // "Certificat" for Host (32 bytes), empty: none
  TAuthentication Authentication = TAuthentication::Password;  // "Authentification"
  TOAuthSettings OAuth;                  // "Fournisseur", "OAuthClient", ... (ReadOAuthSettings)

  // "Port" as a number: PortText, or the default port of Protocol and
  // Security. A PortText
  // that is not a port raises as ReadPort does (ReadAccount never gives one).
  int Port() const;
  // What the tray calls the account: Name, else Host.
  QString DisplayName() const;
};

// The accounts of the store, in slot order (the first account first, when
// the store exists; then the groups [CompteN] that hold a "Pop3" value, by
// N), at most setting::MaxAccounts of them. A group of another name
// ("Compte02", "compte2", "Compte1") is no account. An unreadable store
// raises "Echec à l'obtention des données pour 'Pop3'".
struct TAccountSlots {
  std::vector<TAccountSlot> Slots;
  bool Truncated = false;  // the store holds more accounts than were read
};
TAccountSlots ReadAccountSlots();

// The values of slot, read in this order: "Pop3", "Identifiant",
// "Protocole", "Securite", "Port", "Nom", "Certificat", "Authentification",
// then the OAuth2 settings (ReadOAuthSettings); raises the first error met as the readers of
// settingsstore.h do (the message names the value). A slot that is not in
// the store reads empty.
TAccountSettings ReadAccount(TAccountSlot slot);

// Writes account's values in its slot, creating the key or the group when
// missing: "Pop3", "Identifiant", "Securite", "Port" (for the first account
// always, as SaveSettings writes them; in a group a value equal to its
// missing default is removed instead, "Pop3" excepted), then "Protocole"
// (SaveProtocol: removed for POP3), then "Nom" (removed when empty), then
// "Authentification" and the OAuth2 settings (SaveAuthentication), then "Certificat" for Host when TrustedCertificate is not
// empty (empty: "Certificat" is left as it is; SaveTrustedCertificate
// removes it). A value that cannot be written raises "Echec à la définition
// des données pour '%s'": the values after it are not written, the password
// is left as it is and done never runs. Then its password as SaveSettings
// does (nullopt: left as it is). done runs once, later, from the event loop,
// with an empty text or the error of the password's value.
void SaveAccount(const TAccountSettings& account, const std::optional<QString>& password,
                 std::function<void(const QString& error)> done);

// The lowest group number >= 2 that the store does not use (a group with any
// value is used). The slot is taken once SaveAccount wrote it; the caller
// keeps the number of accounts within setting::MaxAccounts. An unreadable
// store raises as ReadAccountSlots.
TAccountSlot NewAccountSlot();

// Removes slot's group and its credential-store entries (its password and
// its refresh token), and forgets them for this run (slot >= 2; the first account is never removed: only
// done runs). A group that cannot be removed raises "Echec à la définition
// des données pour 'CompteN'" and done never runs. Otherwise done runs once,
// later, from the event loop, once the credential store has answered or its
// deadline passed (an entry it did not delete stays there).
void RemoveAccount(TAccountSlot slot, std::function<void()> done);

}  // namespace mavik
