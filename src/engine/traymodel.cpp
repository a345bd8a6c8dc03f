#include "engine/traymodel.h"

#include <algorithm>

#include "engine/checktexts.h"
#include "text/displaytext.h"

namespace mavik {

void TTrayModel::SetAccounts(const std::vector<TAccountName>& accounts) {
  std::vector<TAccountState> kept;
  kept.reserve(accounts.size());
  for (const TAccountName& account : accounts) {
    TAccountState state;
    if (const TAccountState* old = Find(account.Slot)) state = *old;
    state.Account = account;
    kept.push_back(std::move(state));
  }
  Accounts_ = std::move(kept);
}

std::vector<TAccountSlot> TTrayModel::Slots() const {
  std::vector<TAccountSlot> result;
  for (const TAccountState& state : Accounts_) result.push_back(state.Account.Slot);
  return result;
}

TTrayModel::TAccountState* TTrayModel::Find(TAccountSlot slot) {
  const auto found = std::find_if(Accounts_.begin(), Accounts_.end(),
                                  [slot](const TAccountState& s) { return s.Account.Slot == slot; });
  return found == Accounts_.end() ? nullptr : &*found;
}

const TTrayModel::TAccountState* TTrayModel::Find(TAccountSlot slot) const {
  return const_cast<TTrayModel*>(this)->Find(slot);
}

void TTrayModel::Announced(TAccountSlot slot, int count) {
  TAccountState* state = Find(slot);
  if (state == nullptr) return;
  state->HasResult = true;
  state->Count = count;
}

void TTrayModel::Apply(TAccountSlot slot, const TCheckResult& result) {
  using TDisplay = TCheckResult::TDisplay;
  TAccountState* state = Find(slot);
  if (state == nullptr || result.Display == TDisplay::Unchanged) return;
  state->HasResult = true;
  state->LastSuccess = result.LastSuccess;
  if (result.Reached) state->Failure.clear();
  auto messagesOf = [](const std::vector<TPendingItem>& items) {
    std::vector<TPendingItem> messages;
    std::copy_if(items.begin(), items.end(), std::back_inserter(messages),
                 [](const TPendingItem& item) { return item.Number != 0; });
    return messages;
  };
  switch (result.Display) {
    case TDisplay::Failure: state->Failure = result.Tip; break;
    case TDisplay::LoginRefused:
      state->Count = 0;
      state->Messages.clear();
      state->Failure = result.Tip;
      break;
    case TDisplay::NothingPending:
      state->Count = 0;
      state->Messages.clear();
      break;
    case TDisplay::Announced:
      if (result.Count > 0) state->Count = result.Count;
      state->Messages = messagesOf(result.Items);
      if (!result.Failure.isEmpty()) state->Failure = result.Failure;
      break;
    case TDisplay::Updated:
      state->Count = result.Count;
      state->Messages = messagesOf(result.Items);
      break;
    case TDisplay::Kept:
    case TDisplay::Unchanged: break;
  }
}

void TTrayModel::MailProgramStarted() {
  for (TAccountState& state : Accounts_) {
    state.Count = 0;
    state.Messages.clear();
  }
}

int TTrayModel::Count() const {
  int total = 0;
  for (const TAccountState& state : Accounts_) total += state.Count;
  return total;
}

int TTrayModel::CountOf(TAccountSlot slot) const {
  const TAccountState* state = Find(slot);
  return state == nullptr ? 0 : state->Count;
}

QString TTrayModel::Tip(int mode, const QString& filterText, const QDateTime& now) const {
  if (std::none_of(Accounts_.begin(), Accounts_.end(), [](const TAccountState& s) { return s.HasResult; })) {
    return {};
  }
  const int total = Count();
  QString tip;
  if (total > 0) {
    tip = mode == 0 ? TipPending(total) : TipPendingFiltered(total, filterText);
    QStringList having;
    for (const TAccountState& state : Accounts_) {
      if (state.Count > 0) having << state.Account.Name + u' ' + QString::number(state.Count);
    }
    tip += QStringLiteral(" (") + having.join(QStringLiteral(", ")) + u')';
  } else {
    tip = mode == 0 ? TipNothingPending() : mode == 1 ? TipNothingMatching(filterText)
                                                      : TipNothingMatchingSubject(filterText);
  }
  for (const TAccountState& state : Accounts_) {
    if (state.Failure.isEmpty()) continue;
    tip += u'\n' + state.Account.Name + QStringLiteral(" : ") + TipWithoutTitle(state.Failure);
    if (!state.LastSuccess.isNull()) tip += QStringLiteral(" - ") + LastSuccessLine(state.LastSuccess, now);
  }
  return tip;
}

std::vector<std::size_t> TTrayModel::Shown() const {
  std::vector<std::size_t> shown(Accounts_.size(), 0);
  std::size_t left = kMaxPendingItems;
  bool more = true;
  while (left > 0 && more) {
    more = false;
    for (std::size_t i = 0; i < Accounts_.size() && left > 0; ++i) {
      if (shown[i] < Accounts_[i].Messages.size()) {
        ++shown[i];
        --left;
        more = true;
      }
    }
  }
  return shown;
}

std::vector<TTrayItem> TTrayModel::Items() const {
  std::vector<TTrayItem> items;
  const std::vector<std::size_t> shown = Shown();
  int listed = 0;
  for (std::size_t i = 0; i < Accounts_.size(); ++i) {
    if (shown[i] == 0) continue;
    const TAccountState& state = Accounts_[i];
    TTrayItem heading{TTrayItem::TKind::Heading, state.Account.Slot, {}};
    heading.Item.Caption = MenuCaptionText(InertLineText(state.Account.Name));
    heading.Item.Enabled = false;
    items.push_back(std::move(heading));
    // The newest are the last ones the check gave.
    for (std::size_t m = state.Messages.size() - shown[i]; m < state.Messages.size(); ++m) {
      items.push_back({TTrayItem::TKind::Message, state.Account.Slot, state.Messages[m]});
      ++listed;
    }
  }
  if (Count() > listed && listed > 0) {
    TTrayItem more{TTrayItem::TKind::More, 0, {}};
    more.Item.Caption = MoreMessagesCaption(Count() - listed);
    more.Item.Enabled = false;
    items.push_back(std::move(more));
  }
  return items;
}

std::vector<QString> TTrayModel::NotificationLines() const {
  std::vector<QString> lines;
  for (const TTrayItem& item : Items()) {
    if (item.Kind == TTrayItem::TKind::Message) {
      lines.push_back(InertLineText(NameOf(item.Slot)) + QStringLiteral(" : ") + item.Item.Line);
    }
  }
  return lines;
}

bool TTrayModel::AnyFailed() const {
  return std::any_of(Accounts_.begin(), Accounts_.end(), [](const TAccountState& s) { return !s.Failure.isEmpty(); });
}

TTrayState TTrayModel::State() const {
  if (Count() > 0) return TTrayState::NewMail;
  const bool allFailed = !Accounts_.empty() && std::all_of(Accounts_.begin(), Accounts_.end(), [](const TAccountState& s) {
    return !s.Failure.isEmpty();
  });
  return allFailed ? TTrayState::Failed : TTrayState::NothingPending;
}

QString TTrayModel::NameOf(TAccountSlot slot) const {
  const TAccountState* state = Find(slot);
  return state == nullptr ? QString() : state->Account.Name;
}

}  // namespace mavik
