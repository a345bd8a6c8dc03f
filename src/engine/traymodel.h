// The tray's display of several accounts: each account's check results (its
// engine's TCheckResult) folded into one count, one tip, one submenu and one
// picture. One tray icon for every account; with a single account the form
// renders its engine's results directly and this model is not used.
#pragma once
#include <QDateTime>
#include <QString>

#include <string>
#include <vector>

#include "engine/checkengine.h"
#include "settings/accounts.h"

namespace mavik {

// An item of the submenu of several accounts.
struct TTrayItem {
  // A disabled heading with the account's name, a message of the account, or
  // the closing "… et N autres messages" (Item.Enabled false, Slot 0).
  enum class TKind { Heading, Message, More };
  TKind Kind = TKind::Message;
  TAccountSlot Slot = 0;  // the account of a heading or a message
  TPendingItem Item;      // Caption always; Number, Id and Line for a message
};

// What the tray's picture shows.
enum class TTrayState {
  NothingPending,  // no account has mail (some may have failed)
  NewMail,         // some account has mail
  Failed,          // every account's last check failed
};

class TTrayModel {
 public:
  // An account as the model names it.
  struct TAccountName {
    TAccountSlot Slot = kFirstAccount;
    QString Name;  // TAccountSettings::DisplayName()
  };

  // The accounts, in their order. The state of an account still there is
  // kept (its name follows); that of a removed one is dropped.
  void SetAccounts(const std::vector<TAccountName>& accounts);
  // The accounts' slots in order.
  std::vector<TAccountSlot> Slots() const;

  // slot's check announced count messages (before their headers came).
  void Announced(TAccountSlot slot, int count);
  // slot's check ended with result. A result for a slot that is not an
  // account (any more) is dropped.
  void Apply(TAccountSlot slot, const TCheckResult& result);
  // The mail program was started from the tray: nothing is pending any more
  // (failures stay until a check reaches their server).
  void MailProgramStarted();

  // The sum of the accounts' pending messages.
  int Count() const;
  // slot's pending messages; 0 when it is no account.
  int CountOf(TAccountSlot slot) const;
  // The tip of Count() for the filter (mode 0 none, 1 sender, 2 subject;
  // filterText as stored), followed, when some are pending, by the accounts
  // that have mail, " (Travail 2, Perso 1)"; then a line per failing account,
  // "Perso : " and its failure without the program's title, then, when a
  // check of it read the mailbox before, " - " and its LastSuccessLine (now:
  // the time of the tip). Before any account has a result: empty.
  QString Tip(int mode, const QString& filterText, const QDateTime& now = QDateTime::currentDateTime()) const;
  // The submenu: for each account with mail, in account order, its heading
  // and its messages (in the order its check gave them); at most
  // kMaxPendingItems messages in all, the newest of each account first,
  // shared in turns; then "… et N autres messages" when Count() is more
  // than the messages shown.
  std::vector<TTrayItem> Items() const;
  // The lines of a desktop notification: each message shown, "Perso : " and
  // its line.
  std::vector<QString> NotificationLines() const;
  TTrayState State() const;
  // Some account's last check failed.
  bool AnyFailed() const;
  // The name of slot's account; empty when it is none.
  QString NameOf(TAccountSlot slot) const;

 private:
  struct TAccountState {
    TAccountName Account;
    bool HasResult = false;
    int Count = 0;
    std::vector<TPendingItem> Messages;  // the items with a message, as the check gave them
    QString Failure;                     // the tip of why its last check failed; empty: reached
    QDateTime LastSuccess;               // TCheckResult::LastSuccess of its last result
  };
  TAccountState* Find(TAccountSlot slot);
  const TAccountState* Find(TAccountSlot slot) const;
  // How many of each account's messages the submenu shows.
  std::vector<std::size_t> Shown() const;

  std::vector<TAccountState> Accounts_;
};

}  // namespace mavik
