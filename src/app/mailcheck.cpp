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
#include <QTextBoundaryFinder>
#include <QUrl>
#include <limits>

#include "app/apercu.h"
#include "app/checkengine.h"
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

QString TipServerUnreachable(const QString& host, TPop3Failure failure, const QString& reason) {
  if (failure == TPop3Failure::Temporary) return QStringLiteral("Mavik 1.0: ") + reason;
  QString why;
  switch (failure) {
    case TPop3Failure::Lookup: why = QStringLiteral("nom inconnu"); break;
    case TPop3Failure::Connection: why = QStringLiteral("connexion refusée"); break;
    case TPop3Failure::TimeOut: why = QStringLiteral("pas de réponse dans le délai"); break;
    case TPop3Failure::Closed: why = QStringLiteral("connexion fermée par le serveur"); break;
    case TPop3Failure::TooLarge: why = QStringLiteral("réponse trop longue"); break;
    default: why = QStringLiteral("accueil refusé"); break;
  }
  return QStringLiteral("Mavik 1.0: serveur %1 injoignable (%2)").arg(host, why);
}

QString TipCheckTooLong(const QString& host) {
  return QStringLiteral("Mavik 1.0: serveur %1 trop lent (vérification abandonnée après %2 minutes)")
      .arg(host)
      .arg(std::chrono::duration_cast<std::chrono::minutes>(kCheckDeadline).count());
}

QString PendingLine(const QString& name, const char* separator, const QString& subject) {
  // Counted as shown: the invisible controls that InertLineText removes
  // would otherwise take the place of what is seen.
  QString text = InertLineText(name + QString::fromUtf8(separator) + subject);
  // Characters as the user counts them: a letter and its accents, a pair of
  // surrogates, are never cut apart.
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype cut = -1;
  while (characters.toNextBoundary() != -1) {
    ++count;
    if (count == kMaxCaption - 1) cut = characters.position();
    if (count > kMaxCaption) {
      text = text.left(cut) + QStringLiteral("…");
      break;
    }
  }
  return InertLineText(text);
}

QString PendingCaption(const QString& name, const char* separator, const QString& subject) {
  return MenuCaptionText(PendingLine(name, separator, subject));
}

QString MoreMessagesCaption(int count) {
  return QStringLiteral("… et %1 autres messages").arg(count);
}

TCheckSettings ReadCheckSettings() {
  TCheckSettings settings;
  if (!SettingsExist()) return settings;
  settings.Exists = true;
  auto read = [](const char* name) { return ReadSetting(QString::fromUtf8(name)); };
  settings.Host = read(setting::Pop3);
  settings.UserName = read(setting::Identifiant);
  if (const QString interval = read(setting::Intervalle); !interval.isEmpty()) {
    settings.Interval = SettingToInt(interval);
  }
  if (const QString mode = read(setting::Filtre); !mode.isEmpty()) settings.FilterMode = SettingToInt(mode);
  settings.FilterText = read(setting::TexteFiltre);
  settings.MailProgram = read(setting::Logiciel);
  settings.Security = static_cast<TSecurity>(ReadSecurity());
  settings.Port = ReadPort();
  settings.OnlyNew = read(setting::Nouveaux) == QLatin1String("1");
  settings.Password = read(setting::MotDePasse);
  settings.TrustedCertificate = ReadTrustedCertificate(settings.Host);
  return settings;
}

void Tmavik1::Button1Click(QObject*) {
  // Each nested tick would ask the credential store again, inside the last.
  if (Engine->Phase() == TCheckPhase::ReadingSettings) return;
  TCheckSettings settings;
  {
    TCheckEngine::TPhaseScope reading(*Engine, TCheckPhase::ReadingSettings);
    settings = ReadCheckSettings();
  }
  if (settings.Interval) {
    const qint64 ms = qint64{*settings.Interval} * 60000;
    Timer1->SetInterval(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
  }
  if (!settings.MailProgram.isEmpty()) MailProgram = settings.MailProgram;
  Render(Engine->Check(settings, LastCount, IsOnline(),
                       [this](int count, const QString& tip) { Notify(count, tip); }));
}

void Tmavik1::Render(const TCheckResult& result) {
  using TDisplay = TCheckResult::TDisplay;
  if (result.Display == TDisplay::Unchanged) return;
  // The settings dialog offers to trust the certificate of a refusal.
  parametres->ShowRefusedCertificate(result.Refused.Server, result.Refused.Certificate, result.Refused.Reason);
  // Shows why the mailbox could not be reached, until a check reaches it.
  auto showFailure = [this](const QString& tip) {
    if (TrayIcon1->Tip() != FailureTip) TipBeforeFailure = TrayIcon1->Tip();
    FailureTip = tip;
    TrayIcon1->SetTip(FailureTip);
  };
  if (result.Display == TDisplay::Failure) {
    showFailure(result.Tip);
    return;
  }
  // The server is reached again: the display the failure covered comes back
  // (what follows may replace it, as it would have).
  if (result.Reached) {
    if (!FailureTip.isEmpty() && TrayIcon1->Tip() == FailureTip) TrayIcon1->SetTip(TipBeforeFailure);
    FailureTip.clear();
  }
  switch (result.Display) {
    case TDisplay::LoginRefused:
      LastCount = 0;
      Timer2->SetEnabled(false);
      SetTrayPicture(kPictureNotConnected);
      if (result.IconFile) LoadTrayIconFile(ProgramFile(QString::fromUtf8(kNoConnectionIconFile)));
      TrayIcon1->SetTip(result.Tip);
      break;
    case TDisplay::NothingPending:
      ShowNothingPending(result.Tip);
      break;
    case TDisplay::Announced:
      // Notify has run; the items come once their headers are known.
      SetPendingMenuEnabled(true);
      ClearPendingItems();
      for (const TPendingItem& pending : result.Items) {
        QAction* item = AddPendingItem(pending.Caption, pending.Number);
        item->setProperty(kUniqueIdProperty, QByteArray::fromStdString(pending.UniqueId));
        item->setEnabled(pending.Enabled);
      }
      if (ReadNotification()) {
        QStringList lines;
        for (const TPendingItem& pending : result.Items) {
          if (pending.Number != 0) lines << pending.Line;
        }
        Notifier->Show(TrayIcon1->Tip(), lines, LastCount);
      }
      if (!result.Failure.isEmpty()) showFailure(result.Failure);
      break;
    default:
      break;
  }
}

void Tmavik1::Notify(int count, const QString& tip) {
  LastCount = count;
  Timer2->SetEnabled(true);
  Clic(this);
  TrayIcon1->SetTip(tip);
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
  Engine->MailProgramStarted();
  LaunchFile(MailProgram);
  Timer2->SetEnabled(false);
  SetPendingMenuEnabled(false);
  ClearPendingItems();
  SetTrayPicture(kPictureNothingPending);
  LastCount = 0;
  TrayIcon1->SetTip(TipMailProgramStarted());
}

void Tmavik1::Menuclick(QObject* Sender) {
  if (Engine->Phase() == TCheckPhase::WaitingOnServer) return;
  const auto* item = qobject_cast<QAction*>(Sender);
  if (item == nullptr) return;
  const TCheckEngine::TPreview preview(*Engine, item->data().toInt(),
                                       item->property(kUniqueIdProperty).toByteArray().toStdString());
  if (!preview.Fetched()) return;
  Msg->Reset();
  Msg->Fill(preview.Message(), true);
  Msg->SetTextHtml(TextForMessage(*Msg, apercu->Memo1->toPlainText()));
  apercu->SetText(PreviewText(*Msg, preview.TooLarge() ? TRetrieval::TooLarge : TRetrieval::Whole));
  apercu->exec();
}

}  // namespace mavik
