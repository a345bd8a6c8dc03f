// The check's settings as one value, read from the settings store
// (settingsstore.h), and the account a mailbox connects to.
#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "net/oauth2.h"
#include "net/security.h"
#include "settings/settingsstore.h"

namespace mavik {

// The check's settings, read as one value (ReadCheckSettings). Empty texts
// mean "keep what the previous check had".
struct TCheckSettings {
  TAccountSlot Slot = kFirstAccount;  // the account read (accounts.h)
  // The settings key exists (and, for a slot >= 2, its group holds "Pop3");
  // nothing else is read otherwise.
  bool Exists = false;
  QString Host;                // "Pop3"
  TProtocol Protocol = TProtocol::Pop3;  // "Protocole"
  QString UserName;            // "Identifiant"
  QString Password;            // "Mot de Passe" (the credential store's)
  std::optional<int> Interval; // "Intervalle", minutes; nullopt when empty
  int FilterMode = 0;          // "Filtre": 0 none, 1 sender name, 2 subject
  QString FilterText;          // "TexteFiltre", as stored
  QString MailProgram;         // "Logiciel"
  TSecurity Security = TSecurity::None;  // "Securite"
  int Port = DefaultPort(TProtocol::Pop3, TSecurity::None);  // "Port", or the default of Protocol and Security
  bool OnlyNew = false;        // "Nouveaux" = "1"
  QByteArray TrustedCertificate;  // "Certificat" for Host (ReadTrustedCertificate); empty: none
  QString Name;                // "Nom", as stored
  TAuthentication Authentication = TAuthentication::Password;  // "Authentification"
  TOAuthSettings OAuth;        // "Fournisseur", "OAuthClient", ... (OAuth2 accounts)
  // "JetonOAuth" (the credential store's, else the private settings
  // file's): the refresh token of an OAuth2 account; a secret. Empty: not
  // signed in.
  std::string RefreshToken;
  // No password is known and the credential store did not answer: whether
  // it holds one cannot be told (ReadCheckSettings sets it).
  bool CredentialStoreSilent = false;
};

// The account a mailbox connects to.
struct TAccount {
  TProtocol Protocol = TProtocol::Pop3;
  QString Host;
  int Port = DefaultPort(TProtocol::Pop3, TSecurity::None);
  std::string UserName;
  std::string Password;  // Password accounts
  TSecurity Security = TSecurity::None;
  TAuthentication Authentication = TAuthentication::Password;
  TOAuthSettings OAuth;  // OAuth2 accounts: where the access token comes from
  // SHA-256 digest of the one certificate accepted whatever the trust store
  // and the host name say; empty: none.
  QByteArray TrustedCertificate;
};

// Every value of TCheckSettings but the password, read at once in this
// order: "Pop3", "Identifiant", "Intervalle", "Filtre", "TexteFiltre",
// "Logiciel", "Protocole", "Securite", "Port", "Nouveaux", "Certificat",
// "Nom"; the account's own ("Pop3", "Identifiant", "Protocole", "Securite",
// "Port", "Certificat", "Nom"), then "Authentification" and the OAuth2
// settings (ReadAuthentication, ReadOAuthSettings of accounts.h) from slot's
// group, the others from [General]. Raises the first
// error met, as the store's readers do: "'%s' n'est pas une valeur entière
// correcte" (the text of "Intervalle", "Filtre", "Securite" or "Port"),
// "Valeur incorrecte pour 'Protocole'", "... 'Securite'", "... 'Port'",
// "... 'Authentification'" or "... 'Fournisseur'", "Type de données
// incorrect pour '%s'", "Echec à l'obtention des données pour '%s'". When
// the key (or slot's group) is missing: only Slot and Exists false, nothing
// else read. Password is empty.
TCheckSettings ReadCheckValues(TAccountSlot slot);
// The first account's.
TCheckSettings ReadCheckValues();

// ReadCheckValues(slot) at once (raising as it does; done then never runs),
// then, when it exists, slot's password of this run (ReadPassword(slot)),
// or for an OAuth2 account its refresh token instead
// (ReadSecret(TSecret::RefreshToken, slot)): done runs once, later, from
// the event loop, with the settings, their Password or RefreshToken (empty
// when nobody has given one; the other one empty) and passwordError
// (TPasswordRead::Error: not empty once a run at most, for the caller to
// show). A "Mot de Passe" or "JetonOAuth" value that is not text raises at
// once as well; CredentialStoreSilent is about the secret read.
// done must not throw: it runs from the event loop.
void ReadCheckSettings(TAccountSlot slot, std::function<void(TCheckSettings settings, QString passwordError)> done);
// The first account's.
void ReadCheckSettings(std::function<void(TCheckSettings settings, QString passwordError)> done);

}  // namespace mavik
