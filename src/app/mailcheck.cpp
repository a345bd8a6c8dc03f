// The mail check (Timer1), its announcement, the tray's left click and the
// preview of a pending message: the handlers of Tmavik1 that talk to the
// POP3 server.
#include "app/mailcheck.h"

#include <QAction>
#include <QAudioDevice>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMediaDevices>
#include <QPixmap>
#include <QSoundEffect>
#include <QUrl>
#include <limits>

#include "app/apercu.h"
#include "app/displaytext.h"
#include "app/mainform.h"
#include "app/messagetext.h"
#include "app/previewtext.h"
#include "mail/mailerror.h"
#include "net/pop3client.h"
#include "settings/settingsstore.h"

namespace mavik {

QString TipT1(int n) {
  return QStringLiteral("Mavik 1.0: Sans Filtre - %1 message(s) en attente").arg(n);
}
QString TipT2() { return QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente"); }
QString TipT3(int m, const QString& f) {
  return QStringLiteral("Mavik 1.0: ") + QString::number(m) + QStringLiteral(" message(s) [Filtre: ") +
         f + QStringLiteral("] en attente");
}
QString TipT4(const QString& f) {
  return QStringLiteral("Mavik 1.0: Pas de messages [Filtre: ") + f + QStringLiteral("] en attente");
}
QString TipT5(const QString& f) {
  return QStringLiteral("Mavik 1.0: Pas de messages [Filtre :") + f + QStringLiteral("] en attente");
}
QString TipT6() { return QStringLiteral("Mavik 1.0: non connecté sur Internet!"); }
QString TipMailProgramStarted() { return QStringLiteral("Mavik 1.0: Pas de messages"); }
QString TipSecureConnectionFailed(const QString& reason) {
  return QStringLiteral("Mavik 1.0: ") +
         (reason.isEmpty() ? QStringLiteral("connexion sécurisée impossible") : reason);
}

QString TipPasswordMissing() {
  return QStringLiteral("Mavik 1.0: mot de passe manquant (Menu-Paramètres)");
}

QString PendingCaption(const QString& name, const char* separator, const QString& subject) {
  return MenuCaptionText(name + QString::fromUtf8(separator) + subject);
}

namespace {

// Sets a busy flag (Pop3Busy, ReadingSettings) for as long as it lives.
class TBusy {
 public:
  explicit TBusy(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~TBusy() { flag_ = was_; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  bool& flag_;
  bool was_;
};

// Ends the session that this handler opened, whichever way the handler is
// left; never a session that another handler has open.
class TSessionEnd {
 public:
  explicit TSessionEnd(TPop3Client& pop3) : pop3_(pop3) {}
  ~TSessionEnd() { End(); }
  TSessionEnd(const TSessionEnd&) = delete;
  TSessionEnd& operator=(const TSessionEnd&) = delete;

  void Opened() { open_ = true; }
  void End() noexcept {
    if (!open_) return;
    open_ = false;
    try {
      pop3_.Quit();
    } catch (...) {
      pop3_.Abort();
    }
  }

 private:
  TPop3Client& pop3_;
  bool open_ = false;
};

// Connect, remembering in session that the connection is this handler's.
bool Open(TPop3Client& pop3, TSessionEnd& session) {
  const bool wasOpen = pop3.Connected();
  try {
    if (!pop3.Connect()) return false;
  } catch (...) {
    if (!wasOpen) pop3.Abort();
    throw;
  }
  session.Opened();
  return true;
}

bool IsSecurityFailure(TPop3Failure failure) {
  return failure == TPop3Failure::Tls || failure == TPop3Failure::NoStls;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

void Tmavik1::Button1Click(QObject*) {
  // Each nested tick would ask the credential store again, inside the last.
  if (ReadingSettings) return;
  QString filterText;
  int filterMode = 0;
  if (SettingsExist()) {
    TBusy reading(ReadingSettings);
    QString value = ReadSetting(QString::fromUtf8(setting::Pop3));
    if (!value.isEmpty()) Pop3->Host = value;
    value = ReadSetting(QString::fromUtf8(setting::Identifiant));
    if (!value.isEmpty()) Pop3->UserName = Utf8(value);
    value = ReadSetting(QString::fromUtf8(setting::MotDePasse));
    if (!value.isEmpty()) Pop3->Password = Utf8(value);
    value = ReadSetting(QString::fromUtf8(setting::Intervalle));
    if (!value.isEmpty()) {
      const qint64 ms = qint64{SettingToInt(value)} * 60000;
      Timer1->SetInterval(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    }
    value = ReadSetting(QString::fromUtf8(setting::Filtre));
    if (!value.isEmpty()) filterMode = SettingToInt(value);
    value = ReadSetting(QString::fromUtf8(setting::TexteFiltre));
    if (!value.isEmpty()) filterText = value;
    value = ReadSetting(QString::fromUtf8(setting::Logiciel));
    if (!value.isEmpty()) MailProgram = value;
    Pop3->Security = static_cast<TSecurity>(ReadSecurity());
    Pop3->Port = ReadPort();
  }

  if (filterMode < 0 || filterMode > 2 || !IsOnline() || Pop3->Host.isEmpty()) return;
  // Shows why the mailbox could not be reached, until a check reaches it.
  auto showFailure = [this](const QString& tip) {
    if (TrayIcon1->Tip() != FailureTip) TipBeforeFailure = TrayIcon1->Tip();
    FailureTip = tip;
    TrayIcon1->SetTip(FailureTip);
  };
  if (Pop3->Password.empty()) {
    showFailure(TipPasswordMissing());
    return;
  }
  TBusy busy(Pop3Busy);
  TSessionEnd session(*Pop3);
  if (!Open(*Pop3, session)) {
    if (IsSecurityFailure(Pop3->LastFailure())) {
      showFailure(TipSecureConnectionFailed(Pop3->LastError()));
    }
    return;
  }
  // The server is reached again: the display the failure covered comes back
  // (the steps below may replace it, as they would have).
  if (!FailureTip.isEmpty() && TrayIcon1->Tip() == FailureTip) TrayIcon1->SetTip(TipBeforeFailure);
  FailureTip.clear();

  if (!Pop3->Login()) {
    LastCount = 0;
    Timer2->SetEnabled(false);
    SetTrayPicture(kPictureNotConnected);
    if (filterMode == 2) LoadTrayIconFile(ProgramFile(QString::fromUtf8(kNoConnectionIconFile)));
    TrayIcon1->SetTip(TipT6());
    return;
  }

  const int total = Pop3->MessageCount();
  if (filterMode == 0) {
    if (total <= 0) {
      ShowNothingPending(TipT2());
    } else {
      if (LastCount == 0) Notify(total, TipT1(total), kSeparatorFirst, total, 0, filterText);
      if (total > LastCount) Notify(total, TipT1(total), kSeparatorOther, total, 0, filterText);
    }
    return;
  }

  if (total <= 0) {
    ShowNothingPending(TipT4(filterText));
    return;
  }
  int matches = 0;
  for (int n = 1; n <= total; ++n) {
    if (Matches(Headline(n), filterMode, filterText)) ++matches;
  }
  if (matches != 0 && LastCount == 0) {
    Notify(matches, TipT3(matches, filterText), kSeparatorOther, total, filterMode, filterText);
  }
  if (matches > LastCount) {
    Notify(matches, TipT3(matches, filterText), kSeparatorOther, total, filterMode, filterText);
  }
  if (matches == 0) ShowNothingPending(filterMode == 1 ? TipT4(filterText) : TipT5(filterText));
}

Tmavik1::THeadline Tmavik1::Headline(int number) {
  try {
    if (!Pop3->Retrieve(number)) {
      // After a time-out or a broken connection the replies no longer match
      // the commands: a late reply would be taken for the next message.
      if (Pop3->LastFailure() != TPop3Failure::Refused) Pop3->Abort();
      return {};
    }
  } catch (const mail::EMailError&) {
    // The message could not be parsed to the end; its header was read.
  }
  return {SenderNameText(*Msg), SubjectText(*Msg)};
}

bool Tmavik1::Matches(const THeadline& headline, int filterMode, const QString& filterText) {
  return FilterMatches(filterMode == 1 ? headline.Name : headline.Subject, filterText);
}

void Tmavik1::Notify(int count, const QString& tip, const char* separator, int total,
                     int filterMode, const QString& filterText) {
  LastCount = count;
  Timer2->SetEnabled(true);
  Clic(this);
  TrayIcon1->SetTip(tip);
  SetPendingMenuEnabled(true);
  ClearPendingItems();
  for (int n = 1; n <= total; ++n) {
    const THeadline headline = Headline(n);
    if (filterMode == 0 || Matches(headline, filterMode, filterText)) {
      AddPendingItem(PendingCaption(headline.Name, separator, headline.Subject), n);
    }
  }
}

void Tmavik1::ShowNothingPending(const QString& tip) {
  LastCount = 0;
  Timer2->SetEnabled(false);
  SetTrayPicture(kPictureNothingPending);
  TrayIcon1->SetTip(tip);
}

void Tmavik1::LoadTrayIconFile(const QString& path) {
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

void Tmavik1::Clic(QObject*) {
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

void Tmavik1::TrayIcon1LeftBtnClick(QObject*) {
  if (MailProgram == QLatin1String(setting::NoMailProgram)) return;
  {
    TBusy busy(Pop3Busy);
    TSessionEnd session(*Pop3);
    Open(*Pop3, session);
  }
  LaunchFile(MailProgram);
  Timer2->SetEnabled(false);
  SetPendingMenuEnabled(false);
  ClearPendingItems();
  SetTrayPicture(kPictureNothingPending);
  LastCount = 0;
  TrayIcon1->SetTip(TipMailProgramStarted());
}

void Tmavik1::Menuclick(QObject* Sender) {
  if (Pop3Busy) return;
  const auto* item = qobject_cast<QAction*>(Sender);
  if (item == nullptr) return;
  const int number = item->data().toInt();

  TSessionEnd session(*Pop3);
  {
    TBusy busy(Pop3Busy);
    if (!Open(*Pop3, session) || !Pop3->Login() || !Pop3->Retrieve(number)) return;
  }
  Msg->SetTextHtml(TextForMessage(*Msg, apercu->Memo1->toPlainText()));
  apercu->SetText(PreviewText(*Msg, TRetrieval::Whole));
  apercu->exec();
}

}  // namespace mavik
