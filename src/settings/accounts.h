// Several accounts in one settings store.
//
// The first account lives in the values of [General] that a one-account
// store has always had ("Pop3", "Identifiant", "Securite", "Port",
// "Certificat", "Mot de Passe" where no credential store answers) and "Nom",
// so that such a store reads and is written as before. Each further account
// is a group [Compte2], [Compte3], ... with the same value names; in a group
// a value equal to its missing default is not written. Groups are never
// renumbered: removing an account removes its group, and a new account takes
// the lowest free number. On Windows the groups are subkeys of the same key.
// The values common to every account ("Intervalle", "Filtre", "TexteFiltre",
// "Logiciel", "Nouveaux", "Notification") stay in [General] only.
//
// Each account has its own credential-store entry: the first keeps "Mot de
// Passe", the account of [CompteN] uses "Mot de Passe (CompteN)".
//
// Errors are std::runtime_error carrying the program's message text, as in
// settingsstore.h; nothing here waits.
#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "net/security.h"

namespace mavik {

namespace setting {
// The account's name as the tray shows it; missing or empty: its server's.
inline constexpr const char* Nom = "Nom";
// Group name of the accounts after the first: "Compte" and its number.
inline constexpr const char* AccountGroup = "Compte";
// Accounts read from a store; a store with more reads the first ones.
inline constexpr int MaxAccounts = 20;
}  // namespace setting

// Where an account's values live: 1 is the first account ([General]), N >= 2
// the group [CompteN].
using TAccountSlot = int;
inline constexpr TAccountSlot kFirstAccount = 1;

// The group of slot ("" for the first account, "CompteN" otherwise).
QString AccountGroupName(TAccountSlot slot);
// The credential-store key of slot's password: "Mot de Passe", or
// "Mot de Passe (CompteN)".
QString PasswordKey(TAccountSlot slot);

// One account's own values as stored.
struct TAccountSettings {
  TAccountSlot Slot = kFirstAccount;
  QString Host;                          // "Pop3"
  QString UserName;                      // "Identifiant"
  TSecurity Security = TSecurity::None;  // "Securite"
  QString PortText;                      // "Port" as stored; empty: Security's default
  QString Name;                          // "Nom" as stored
  QByteArray TrustedCertificate;         // "Certificat" for Host (32 bytes), empty: none

  // "Port" as a number: PortText, or Security's default port.
  int Port() const;
  // What the tray calls the account: Name, else Host.
  QString DisplayName() const;
};

// The accounts of the store, in slot order (the first account first, when
// the store exists; then the groups [CompteN] by N), at most
// setting::MaxAccounts of them.
struct TAccountSlots {
  std::vector<TAccountSlot> Slots;
  bool Truncated = false;  // the store holds more accounts than were read
};
TAccountSlots ReadAccountSlots();

// The values of slot; raises as the readers of settingsstore.h do (the
// message names the value). A slot that is not in the store reads empty.
TAccountSettings ReadAccount(TAccountSlot slot);

// Writes account's values in its slot, creating the key or the group when
// missing, then its password as SaveSettings does for the first account
// (nullopt: left as it is). done runs once, later, from the event loop,
// with an empty text or the error of the password's value.
void SaveAccount(const TAccountSettings& account, const std::optional<QString>& password,
                 std::function<void(const QString& error)> done);

// The lowest group number >= 2 that the store does not use.
TAccountSlot NewAccountSlot();

// Removes slot's group and its credential-store entry (slot >= 2; the first
// account is never removed); done runs once, later, from the event loop.
void RemoveAccount(TAccountSlot slot, std::function<void()> done);

}  // namespace mavik
