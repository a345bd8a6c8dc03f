// Inside the settings library: the store's file and the credential store as
// settingsstore.cpp handles them, shared with accounts.cpp. Raising and
// callbacks as in settingsstore.h.
#pragma once
#include <QSettings>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "settings/settingsstore.h"

namespace mavik::store {

// Raises std::runtime_error with pattern, its "%s" replaced by argument.
[[noreturn]] void Fail(const char* pattern, const QString& argument);

// The store, opened (it need not exist).
std::unique_ptr<QSettings> OpenStore();
// Creates the folder and an empty private file when missing; false when
// that failed.
bool PrepareStore();
// Writes the store's pending changes and keeps the file private; false when
// they could not be written.
bool SyncStore(QSettings& store);
// True when the store's values cannot be read.
bool Unreadable(const QSettings& store);

// Runs call later from the event loop (never without a QCoreApplication).
void Post(std::function<void()> call);

// The key of name in slot's group.
QString AccountKey(TAccountSlot slot, const char* name);

// True when slot's group holds a "Pop3" value (the first account: true).
bool AccountInStore(const QSettings& store, TAccountSlot slot);

// Sets name = value in slot's group and syncs; false when that could not be
// written. In a group a value equal to its missing default (empty; "0" for
// "Securite") is removed instead, "Pop3" excepted; in [General] so is an
// empty "Nom".
bool PutAccountValue(QSettings& store, TAccountSlot slot, const char* name, const QString& value);
// PutAccountValue, raising "Echec à la définition des données pour '%s'"
// (name) when it fails.
void WriteAccountValue(QSettings& store, TAccountSlot slot, const char* name, const QString& value);

// SaveSettings' password for slot: nullopt leaves it; else StorePassword,
// then the clear text written or erased. done runs once, later.
void SaveAccountPassword(TAccountSlot slot, const std::optional<QString>& password,
                         std::function<void(const QString& error)> done);

// The same for any secret of slot (its clear-text value named as the
// secret, its error too).
void SaveAccountSecret(TSecret secret, TAccountSlot slot, const std::optional<QString>& text,
                       std::function<void(const QString& error)> done);

// Forgets slot's secret of this run and deletes its credential-store entry;
// done runs once, later, whatever the credential store answered.
void DeleteAccountSecret(TSecret secret, TAccountSlot slot, std::function<void()> done);
// Every secret of slot (the password and the refresh token) as
// DeleteAccountSecret; done runs once, after the last.
void DeleteAccountSecrets(TAccountSlot slot, std::function<void()> done);

}  // namespace mavik::store
