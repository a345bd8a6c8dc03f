// The mail check (CheckTimer), its announcement, the tray's left click and the
// preview of a pending message: the handlers of TTrayForm that hand work to
// the engine and render what it returns.
#include "app/mailcheck.h"

#include <QAction>
#include <QCheckBox>
#include <QMessageBox>
#include <QAudioDevice>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMediaDevices>
#include <QPixmap>
#include <QSoundEffect>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <algorithm>
#include <limits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/apercu.h"
#include "engine/checkengine.h"
#include "engine/checktexts.h"
#include "engine/retryrule.h"
#include "settings/checksettings.h"
#include "text/displaytext.h"
#include "app/mainform.h"
#include "text/messagetext.h"
#include "text/previewtext.h"
#include "mail/mailerror.h"
#include "ui/errorguard.h"
#include "settings/accounts.h"
#include "settings/settingsstore.h"

namespace mavik {

void TTrayForm::CheckNow(QObject*) {
  const TAccountSlots accounts = SettingsExist() ? ReadAccountSlots() : TAccountSlots{};
  if (accounts.Truncated && !TooManyAccountsTold_) {
    TooManyAccountsTold_ = true;
    Guarded([] {
      throw std::runtime_error(
          QStringLiteral("Plus de %1 comptes dans les paramètres : seuls les %1 premiers sont relevés")
              .arg(setting::MaxAccounts)
              .toStdString());
    });
  }
  if (accounts.Slots.size() > 1) {
    CheckAccounts(accounts.Slots);
    return;
  }
  if (SeveralAccounts_) {
    // Back to one account: the display starts again as after the settings
    // were stored, and its engine renders alone.
    SeveralAccounts_ = false;
    Accounts_.SetAccounts({});
    for (auto& [slot, engine] : OtherEngines) {
      engine->Abort();
      engine->RemoveCacheFile();
    }
    OtherEngines.clear();
    ResetDisplay();
  }
  // One check at a time: a tick while one runs, or while its settings wait
  // for the credential store, is skipped.
  if (ReadingSettings_ || Engine->Checking()) return;
  ReadingSettings_ = true;
  try {
    ReadCheckSettings([this](TCheckSettings settings, QString passwordError) {
      ReadingSettings_ = false;
      Guarded([&] {
        if (!passwordError.isEmpty()) throw std::runtime_error(passwordError.toStdString());
      });
      Guarded([&] { StartCheck(settings); });
    });
  } catch (...) {
    ReadingSettings_ = false;
    throw;
  }
}

void TTrayForm::TakeCommonSettings(const TCheckSettings& settings) {
  if (settings.Interval) {
    const qint64 ms = qint64{*settings.Interval} * 60000;
    CheckTimer->SetInterval(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
  }
  if (!settings.MailProgram.isEmpty()) MailProgram = settings.MailProgram;
}

void TTrayForm::StartCheck(const TCheckSettings& settings) {
  TakeCommonSettings(settings);
  Engine->Check(
      settings, LastCount, IsOnline(), [this](int count, const QString& tip) { Notify(count, tip); },
      [this](const TCheckResult& result) {
        Guarded([&] { Render(result); });
        RetryAfter(kFirstAccount, result);
        emit CheckEnded();
      });
}

void TTrayForm::RetryAfter(TAccountSlot slot, const TCheckResult& result) {
  if (result.Display == TCheckResult::TDisplay::Unchanged) return;
  TFailureRun& run = FailureRuns_[slot];
  const QString account = SeveralAccounts_ ? Accounts_.NameOf(slot) : QString();
  if (!CheckFailed(result)) {
    // Told as lasting, told as over.
    if (run.Told && ReadNotification()) {
      QString text = QStringLiteral("la relève fonctionne de nouveau");
      if (!account.isEmpty()) text = account + QStringLiteral(" : ") + text;
      TellLastingFailure(ProgramTitle() + QStringLiteral(": ") + text);
    }
    run = {};
    if (std::all_of(FailureRuns_.begin(), FailureRuns_.end(), [](const auto& r) { return r.second.Failures == 0; })) {
      RetryTimer_.stop();
    }
    return;
  }
  ++run.Failures;
  if (FailureLasts(result, run.Failures) && !run.Told) {
    run.Told = true;
    if (ReadNotification()) {
      TellLastingFailure(account.isEmpty() ? result.Tip
                                           : ProgramTitle() + QStringLiteral(": ") + account + QStringLiteral(" : ") +
                                                 TipWithoutTitle(result.Tip));
    }
  }
  const int failures = result.Display == TCheckResult::TDisplay::Failure ? run.Failures : 0;
  const std::optional<std::chrono::milliseconds> delay =
      RetryDelay(result, failures, std::chrono::milliseconds(CheckTimer->Interval()), FirstRetry);
  if (!delay) return;
  // The soonest try of any account; a check tries every account.
  if (!RetryTimer_.isActive() || RetryTimer_.remainingTimeAsDuration() > *delay) RetryTimer_.start(*delay);
}

TCheckEngine* TTrayForm::EngineOf(TAccountSlot slot) {
  if (slot <= kFirstAccount) return Engine.get();
  std::unique_ptr<TCheckEngine>& engine = OtherEngines[slot];
  if (!engine) {
    engine = std::make_unique<TCheckEngine>();
    engine->Pop3Options = Engine->Pop3Options;
    engine->ImapOptions = Engine->ImapOptions;
    engine->FirstRetry = Engine->FirstRetry;
    connect(engine.get(), &TCheckEngine::PushedChange, this, [this, slot] { Guarded([&] { PushedCheck(slot); }); });
    ConnectRefreshToken(*engine, slot);
    engine->CacheFolder = Engine->CacheFolder;
    engine->Deadline = Engine->Deadline;
  }
  return engine.get();
}

void TTrayForm::ConnectRefreshToken(TCheckEngine& engine, TAccountSlot slot) {
  connect(&engine, &TCheckEngine::RefreshTokenChanged, this, [this, slot](const std::string& refreshToken) {
    if (StoreRefreshToken) Guarded([&] { StoreRefreshToken(slot, refreshToken); });
  });
}

bool TTrayForm::AnyCheckRunning() const {
  if (ReadingSettings_ || !ReadingSlots_.empty() || Engine->Checking()) return true;
  return std::any_of(OtherEngines.begin(), OtherEngines.end(), [](const auto& e) { return e.second->Checking(); });
}

void TTrayForm::CheckAccounts(const std::vector<TAccountSlot>& present) {
  if (!SeveralAccounts_) {
    SeveralAccounts_ = true;
    LastCount = 0;
  }
  std::vector<TTrayModel::TAccountName> names;
  for (TAccountSlot slot : present) names.push_back({slot, ReadAccount(slot).DisplayName()});
  Accounts_.SetAccounts(names);
  // An account that left the settings takes its engine and its cache along.
  for (auto it = OtherEngines.begin(); it != OtherEngines.end();) {
    if (std::find(present.begin(), present.end(), it->first) == present.end()) {
      it->second->Abort();
      it->second->RemoveCacheFile();
      it = OtherEngines.erase(it);
    } else {
      ++it;
    }
  }
  // Each account on its own: one that is still checking, or waits for the
  // credential store, is skipped; the others start.
  for (TAccountSlot slot : present) CheckAccount(slot);
}

void TTrayForm::CheckAccount(TAccountSlot slot) {
  if (ReadingSlots_.count(slot) != 0 || EngineOf(slot)->Checking()) return;
  ReadingSlots_.insert(slot);
  try {
    ReadCheckSettings(slot, [this, slot](TCheckSettings settings, QString passwordError) {
      ReadingSlots_.erase(slot);
      Guarded([&] {
        if (!passwordError.isEmpty()) throw std::runtime_error(passwordError.toStdString());
      });
      Guarded([&] { StartAccountCheck(settings); });
      if (!AnyCheckRunning()) emit CheckEnded();
    });
  } catch (...) {
    ReadingSlots_.erase(slot);
    throw;
  }
}

void TTrayForm::PushedCheck(TAccountSlot slot) {
  if (!SeveralAccounts_) {
    if (slot == kFirstAccount) CheckNow(this);
    return;
  }
  // An account that left the settings has no engine any more.
  if (slot != kFirstAccount && OtherEngines.count(slot) == 0) return;
  CheckAccount(slot);
}

void TTrayForm::StartAccountCheck(const TCheckSettings& settings) {
  TakeCommonSettings(settings);
  FilterMode_ = settings.FilterMode;
  FilterText_ = settings.FilterText;
  const TAccountSlot slot = settings.Slot;
  EngineOf(slot)->Check(
      settings, Accounts_.CountOf(slot), IsOnline(),
      [this, slot](int count, const QString&) {
        Accounts_.Announced(slot, count);
        BlinkTimer->SetEnabled(true);
        Chime(this);
        RenderAccounts(false);
      },
      [this, slot](const TCheckResult& result) {
        Guarded([&] {
          // The settings dialog offers to trust the certificate of a refusal.
          parametres->ShowRefusedCertificate(result.Refused.Server, result.Refused.Certificate, result.Refused.Reason);
          Accounts_.Apply(slot, result);
          RenderAccounts(result.Display == TCheckResult::TDisplay::Announced);
        });
        RetryAfter(slot, result);
        if (!AnyCheckRunning()) emit CheckEnded();
      });
}

void TTrayForm::RenderAccounts(bool announced) {
  LastCount = Accounts_.Count();
  const QString tip = Accounts_.Tip(FilterMode_, FilterText_);
  if (!tip.isEmpty()) TrayIcon1->SetTip(tip);
  ClearPendingItems();
  const std::vector<TTrayItem> items = Accounts_.Items();
  for (const TTrayItem& shown : items) {
    QAction* item = AddPendingItem(shown.Item.Caption, shown.Item.Number);
    item->setEnabled(shown.Kind == TTrayItem::TKind::Message);
    if (shown.Kind != TTrayItem::TKind::Message) continue;
    item->setProperty(kUniqueIdProperty, QByteArray::fromStdString(shown.Item.Id));
    item->setProperty(kAccountProperty, shown.Slot);
  }
  SetPendingMenuEnabled(!items.empty());
  SetStalePictures(Accounts_.State() != TTrayState::Failed && Accounts_.AnyFailed());
  switch (Accounts_.State()) {
    case TTrayState::NewMail: break;  // the announcement started the blink
    case TTrayState::NothingPending:
      BlinkTimer->SetEnabled(false);
      SetTrayPicture(kPictureNothingPending);
      break;
    case TTrayState::Failed:
      BlinkTimer->SetEnabled(false);
      SetTrayPicture(kPictureNotConnected);
      break;
  }
  if (announced && ReadNotification()) {
    const std::vector<QString> lines = Accounts_.NotificationLines();
    // The summary is the count's line; the failures stay in the tip.
    std::vector<TPendingItem> messages;
    TAccountSlot slot = kFirstAccount;
    for (const TTrayItem& shown : items) {
      if (shown.Kind != TTrayItem::TKind::Message) continue;
      messages.push_back(shown.Item);
      slot = shown.Slot;
    }
    Notifier->Show(TrayIcon1->Tip().section(u'\n', 0, 0), QStringList(lines.begin(), lines.end()), LastCount,
                   NotificationActions(slot, messages, LastCount));
  }
}

void TTrayForm::Render(const TCheckResult& result) {
  using TDisplay = TCheckResult::TDisplay;
  if (result.Display == TDisplay::Unchanged) return;
  // The settings dialog offers to trust the certificate of a refusal.
  parametres->ShowRefusedCertificate(result.Refused.Server, result.Refused.Certificate, result.Refused.Reason);
  // Shows why the mailbox could not be reached, until a check reaches it;
  // the picture says so too, and the pending list stays.
  const QDateTime now = QDateTime::currentDateTime();
  auto showFailure = [&](const QString& tip) {
    if (TrayIcon1->Tip() != FailureTip) TipBeforeFailure = TrayIcon1->Tip();
    FailureTip = WithLastSuccess(tip, result.LastSuccess, now);
    TrayIcon1->SetTip(FailureTip);
    BlinkTimer->SetEnabled(false);
    SetTrayPicture(kPictureNotConnected);
  };
  if (result.Display == TDisplay::Failure) {
    showFailure(result.Tip);
    return;
  }
  // The server is reached again: the display the failure covered comes back
  // (what follows may replace it, as it would have).
  if (result.Reached) {
    if (!FailureTip.isEmpty()) {
      if (TrayIcon1->Tip() == FailureTip) TrayIcon1->SetTip(TipBeforeFailure);
      if (LastCount > 0) {
        BlinkTimer->SetEnabled(true);
      } else {
        SetTrayPicture(kPictureNothingPending);
      }
    }
    FailureTip.clear();
  }
  switch (result.Display) {
    case TDisplay::LoginRefused:
      LastCount = 0;
      BlinkTimer->SetEnabled(false);
      SetTrayPicture(kPictureNotConnected);
      if (result.IconFile) LoadTrayIconFile(ProgramFile(QString::fromUtf8(kNoConnectionIconFile)));
      TrayIcon1->SetTip(WithLastSuccess(result.Tip, result.LastSuccess, now));
      break;
    case TDisplay::NothingPending:
      ShowNothingPending(result.Tip);
      break;
    case TDisplay::Updated:
      // Messages left: the count and the list follow, quietly.
      LastCount = result.Count;
      TrayIcon1->SetTip(result.Tip);
      ShowItems(result.Items);
      break;
    case TDisplay::Announced:
      // Notify has run; the items come once their headers are known.
      ShowItems(result.Items);
      if (ReadNotification()) {
        QStringList lines;
        for (const TPendingItem& pending : result.Items) {
          if (pending.Number != 0) lines << pending.Line;
        }
        Notifier->Show(TrayIcon1->Tip(), lines, LastCount, NotificationActions(kFirstAccount, result.Items, LastCount));
      }
      if (!result.Failure.isEmpty()) showFailure(result.Failure);
      break;
    default:
      break;
  }
}

void TTrayForm::ShowItems(const std::vector<TPendingItem>& items) {
  SetPendingMenuEnabled(true);
  ClearPendingItems();
  for (const TPendingItem& pending : items) {
    QAction* item = AddPendingItem(pending.Caption, pending.Number);
    item->setProperty(kUniqueIdProperty, QByteArray::fromStdString(pending.Id));
    item->setEnabled(pending.Enabled);
  }
}

void TTrayForm::Notify(int count, const QString& tip) {
  LastCount = count;
  BlinkTimer->SetEnabled(true);
  Chime(this);
  TrayIcon1->SetTip(tip);
}

void TTrayForm::ShowNothingPending(const QString& tip) {
  LastCount = 0;
  BlinkTimer->SetEnabled(false);
  SetTrayPicture(kPictureNothingPending);
  TrayIcon1->SetTip(tip);
}

void TTrayForm::LoadTrayIconFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(
        QStringLiteral("Impossible d'ouvrir le fichier \"%1\". %2")
            .arg(QFileInfo(path).absoluteFilePath(), file.errorString())
            .toStdString());
  }
  QIcon icon;
  QImageReader reader(&file);
  for (QImage image = reader.read(); !image.isNull(); image = reader.read()) {
    icon.addPixmap(QPixmap::fromImage(image));
    if (!reader.jumpToNextImage()) break;
  }
  TrayIcon1->SetIcon(icon);
}

void TTrayForm::Chime(QObject*) {
  const QString path = ProgramFile(QString::fromUtf8(kSoundFile));
  if (!QFileInfo(path).isFile()) return;
  if (PlaySound) {
    PlaySound(path);
    return;
  }
  if (QMediaDevices::audioOutputs().isEmpty()) return;
  if (!Sound) Sound = std::make_unique<QSoundEffect>();
  Sound->setSource(QUrl::fromLocalFile(path));
  Sound->play();
}

void TTrayForm::TrayIconClick(QObject*) {
  if (MailProgram == QLatin1String(setting::NoMailProgram)) return;
  // The mail program first: nothing on the server makes the user wait.
  LaunchFile(MailProgram);
  Engine->MailProgramStarted();
  for (auto& [slot, engine] : OtherEngines) engine->MailProgramStarted();
  Accounts_.MailProgramStarted();
  BlinkTimer->SetEnabled(false);
  SetPendingMenuEnabled(false);
  ClearPendingItems();
  SetTrayPicture(kPictureNothingPending);
  LastCount = 0;
  TrayIcon1->SetTip(TipMailProgramStarted());
}

void TTrayForm::PendingItemClick(QObject* Sender) {
  const auto* item = qobject_cast<QAction*>(Sender);
  if (item == nullptr) return;
  const QVariant slot = item->property(kAccountProperty);
  PreviewMessage({slot.isValid() ? slot.toInt() : kFirstAccount,
                  item->property(kUniqueIdProperty).toByteArray().toStdString(), item->data().toInt()});
}

void TTrayForm::PreviewMessage(const TMessageRef& message) {
  // The session ends before the window opens: the mailbox is never held
  // while the user reads.
  EngineOf(message.Slot)->Preview(message.Id, message.Hint, [this, message](TPreviewResult result) {
    Guarded([&] {
      const TPreviewResult::TOutcome outcome = result.Outcome;
      ShowPreview(std::move(result));
      if (outcome == TPreviewResult::TOutcome::Shown) Previewed_ = message;
      if (outcome == TPreviewResult::TOutcome::Refused) Previewed_.reset();
    });
    emit PreviewEnded();
  });
}

void TTrayForm::AskAction(TMessageAction action, const TMessageRef& message) {
  if (action != TMessageAction::Delete || !ReadConfirmDelete()) {
    StartAction(action, message);
    return;
  }
  // Asked without waiting: the tray stays usable meanwhile.
  auto* box = new QMessageBox(QMessageBox::Question, ProgramTitle(),
                              QStringLiteral("Supprimer ce message du serveur ? Il ne pourra pas être récupéré."),
                              QMessageBox::Yes | QMessageBox::No, apercu->isVisible() ? apercu.get() : nullptr);
  box->setObjectName(QStringLiteral("ConfirmerSuppression"));
  box->setDefaultButton(QMessageBox::No);
  box->setCheckBox(new QCheckBox(QStringLiteral("Ne plus demander")));
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, message](int answer) {
    Guarded([&] {
      if (answer != QMessageBox::Yes) return;
      if (box->checkBox()->isChecked()) WriteSetting(setting::ConfirmerSuppression, QStringLiteral("0"));
      StartAction(TMessageAction::Delete, message);
    });
  });
  box->open();
}

void TTrayForm::StartAction(TMessageAction action, const TMessageRef& message) {
  EngineOf(message.Slot)->Act(action, message.Id, message.Hint, [this, message](const TActionResult& result) {
    Guarded([&] { ActionEnded(message, result); });
    emit ActionEndedSignal();
  });
}

void TTrayForm::ActionEnded(const TMessageRef& message, const TActionResult& result) {
  const bool previewed = Previewed_ && Previewed_->Slot == message.Slot && Previewed_->Id == message.Id &&
                         apercu->isVisible();
  if (result.Outcome != TActionResult::TOutcome::Done) {
    if (previewed) {
      apercu->SetActionFailure(result.Reason);
    } else {
      // Apart: the notification of the mail keeps its actions.
      Notifier->ShowApart(ProgramTitle() + QStringLiteral(": ") + result.Reason);
    }
    return;
  }
  if (previewed) apercu->close();
  if (Notified_ && Notified_->Slot == message.Slot && Notified_->Id == message.Id) Notified_.reset();
  const TCheckResult& view = result.View;
  if (view.Display == TCheckResult::TDisplay::Unchanged) return;
  if (SeveralAccounts_) {
    Accounts_.Apply(message.Slot, view);
    RenderAccounts(false);
    return;
  }
  Render(view);
  if (view.Display == TCheckResult::TDisplay::NothingPending) {
    // Nothing is left to show in the submenu.
    ClearPendingItems();
    SetPendingMenuEnabled(false);
  }
}

std::vector<TDesktopNotifier::TAction> TTrayForm::NotificationActions(TAccountSlot slot,
                                                                      const std::vector<TPendingItem>& items,
                                                                      int count) {
  std::vector<const TPendingItem*> messages;
  for (const TPendingItem& item : items) {
    if (item.Number != 0) messages.push_back(&item);
  }
  Notified_.reset();
  if (count != 1 || messages.size() != 1) return {{QStringLiteral("default"), QStringLiteral("Ouvrir")}};
  Notified_ = TMessageRef{slot, messages[0]->Id, messages[0]->Number};
  return {{QStringLiteral("default"), QStringLiteral("Afficher")},
          {QStringLiteral("mark-read"), QStringLiteral("Marquer comme lu")},
          {QStringLiteral("delete"), QStringLiteral("Supprimer")}};
}

void TTrayForm::NotificationAction(const QString& key) {
  if (key == QLatin1String("default")) {
    // One message: its preview; several: the mail program, as the tray's click.
    if (Notified_) {
      PreviewMessage(*Notified_);
    } else {
      TrayIconClick(this);
    }
    return;
  }
  if (!Notified_) return;
  if (key == QLatin1String("mark-read")) AskAction(TMessageAction::MarkRead, *Notified_);
  if (key == QLatin1String("delete")) AskAction(TMessageAction::Delete, *Notified_);
}

void TTrayForm::ShowPreview(TPreviewResult result) {
  using TOutcome = TPreviewResult::TOutcome;
  if (result.Outcome == TOutcome::Gone) return;
  if (result.Outcome == TOutcome::Refused) {
    apercu->SetText({QString(), QString(), InertLineText(result.Reason)});
  } else {
    TPreviewText text = PreviewText(std::move(result.Message.Bytes),
                                    result.Message.Cut ? TRetrieval::TooLarge : TRetrieval::Whole);
#ifdef __GLIBC__
    // glibc keeps the freed heap of the message's copies for the process.
    ::malloc_trim(0);
#endif
    if (result.Message.MayBeMarkedRead) text.Body = MarkedReadNoticeText() + u'\n' + text.Body;
    apercu->SetText(std::move(text), true);
  }
  apercu->show();
  apercu->raise();
}

}  // namespace mavik
