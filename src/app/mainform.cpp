#include "app/mainform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInformation>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <QSoundEffect>

#include "app/apercu.h"
#include "app/datafiles.h"
#include "app/startup.h"
#include "ui/errorguard.h"
#include "settings/settingsstore.h"

// The pictures live in this static library's resources, which the linker
// would otherwise drop.
static void InitResources() { Q_INIT_RESOURCE(mavik); }

namespace mavik {
namespace {

QIcon Picture(int index) {
  return QIcon(QStringLiteral(":/mavik/pictures/picture%1.svg").arg(index));
}

std::unique_ptr<QAction> Separator() {
  auto separator = std::make_unique<QAction>();
  separator->setSeparator(true);
  return separator;
}

bool IsProgram(const QFileInfo& file) {
  if (!file.isFile() || !file.isExecutable()) return false;
#ifdef Q_OS_WIN
  const QString suffix = file.suffix().toLower();
  return suffix == QLatin1String("exe") || suffix == QLatin1String("com");
#else
  return true;
#endif
}

}  // namespace

TLauncher TLauncher::Desktop() {
  return TLauncher{
      [](const QString& program, const QStringList& arguments, const QString& folder) {
        return QProcess::startDetached(program, arguments, folder);
      },
      [](const QUrl& url) { return QDesktopServices::openUrl(url); },
      [](const QUrl& url, std::function<void(bool opened)> done) {
#ifdef Q_OS_WIN
        const bool opened = QDesktopServices::openUrl(url);
        QTimer::singleShot(0, qApp, [done = std::move(done), opened] { done(opened); });
#else
        // QDesktopServices answers as soon as xdg-open starts; its exit
        // status tells whether anything opened the document. A browser that
        // xdg-open becomes runs on: after the grace it counts as opened, and
        // the process is left to end on its own.
        auto* opener = new QProcess(qApp);
        auto pending = std::make_shared<std::function<void(bool)>>(std::move(done));
        auto tell = [pending](bool opened) {
          if (!*pending) return;
          auto call = std::move(*pending);
          *pending = nullptr;
          call(opened);
        };
        QObject::connect(opener, &QProcess::finished, opener, [opener, tell](int code, QProcess::ExitStatus status) {
          tell(status == QProcess::NormalExit && code == 0);
          opener->deleteLater();
        });
        QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, tell](QProcess::ProcessError error) {
          if (error != QProcess::FailedToStart) return;
          tell(false);
          opener->deleteLater();
        });
        QTimer::singleShot(kOpenerGraceMs, opener, [tell] { tell(true); });
        opener->start(QStringLiteral("xdg-open"), {url.toString()});
#endif
      },
  };
}

TTrayForm::TTrayForm()
    : PopupMenu1(std::make_unique<QMenu>()),
      Paramtres1(std::make_unique<QAction>(QStringLiteral("&Paramètres"))),
      N1(Separator()),
      Aperurapide(std::make_unique<QMenu>(QStringLiteral("&Messages en attente"))),
      N3(Separator()),
      APropos1(std::make_unique<QMenu>(QStringLiteral("&À propos"))),
      Aide1(std::make_unique<QAction>(QStringLiteral("&Aide"))),
      Version1(std::make_unique<QAction>(QString::fromUtf8(kVersionText))),
      N2(Separator()),
      Quitter1(std::make_unique<QAction>(QStringLiteral("&Quitter"))),
      TrayIcon1(std::make_unique<TTrayIcon>()),
      CheckTimer(std::make_unique<TTimer>()),
      BlinkTimer(std::make_unique<TTimer>()),
      Msg(std::make_unique<mail::TMailMessage>()),
      Notifier(std::make_unique<TDesktopNotifier>()),
      SystemEvents(std::make_unique<TSystemEvents>()),
      ProgramFolder(QCoreApplication::applicationDirPath()) {
  setObjectName(QStringLiteral("mavik1"));
  InitResources();
  for (int i = 0; i < static_cast<int>(ImageList1.size()); ++i) ImageList1[i] = Picture(i);

  PopupMenu1->addAction(Paramtres1.get());
  PopupMenu1->addAction(N1.get());
  PopupMenu1->addMenu(Aperurapide.get());
  PopupMenu1->addAction(N3.get());
  PopupMenu1->addMenu(APropos1.get());
  APropos1->addAction(Aide1.get());
  APropos1->addAction(Version1.get());
  PopupMenu1->addAction(N2.get());
  PopupMenu1->addAction(Quitter1.get());
  SetPendingMenuEnabled(false);
  BindAction(Paramtres1.get(), &TTrayForm::SettingsCommand);
  BindAction(Aide1.get(), &TTrayForm::HelpCommand);
  BindAction(Quitter1.get(), &TTrayForm::QuitCommand);

  TrayIcon1->SetIcon(ImageList1[kPictureNotConfigured]);
  TrayIcon1->SetTip(QString::fromUtf8(kTipDesignTime));
  TrayIcon1->SetPopupMenu(PopupMenu1.get());
  TrayIcon1->OnClick = Handler(&TTrayForm::TrayIconClick);

  CheckTimer->SetInterval(2000);
  CheckTimer->SetEnabled(true);
  // CheckTimer goes on ticking while the check's error is shown: one report at
  // a time, not another one at every tick.
  CheckTimer->SetOnTimer([this](QObject* sender) { CheckTick(sender); });
  RetryTimer_.setSingleShot(true);
  // A coarse timer may fire up to 5 % early: a server would see tries sooner
  // than the spacing says.
  RetryTimer_.setTimerType(Qt::PreciseTimer);
  connect(&RetryTimer_, &QTimer::timeout, this, [this] { CheckWhenFree(); });
  SoonTimer_.setSingleShot(true);
  connect(&SoonTimer_, &QTimer::timeout, this, [this] { CheckWhenFree(); });
  connect(SystemEvents.get(), &TSystemEvents::Resumed, this, [this] { Guarded([this] { CheckSoon(); }); });
  connect(SystemEvents.get(), &TSystemEvents::NetworkBack, this, [this] { Guarded([this] { CheckSoon(); }); });
  BlinkTimer->SetInterval(1500);
  BlinkTimer->SetEnabled(false);
  BlinkTimer->SetOnTimer(Handler(&TTrayForm::BlinkTick));

  Msg->Charset = "iso-8859-1";
  Msg->TextEncoding = mail::TEncodingType::etQuotedPrintable;
  Engine = std::make_unique<TCheckEngine>();
  Engine->Pop3Options.TimeOut = 60;
  Engine->ImapOptions.TimeOut = 60;
  connect(Engine.get(), &TCheckEngine::PushedChange, this,
          [this] { Guarded([this] { PushedCheck(kFirstAccount); }); });
  ConnectRefreshToken(*Engine, kFirstAccount);
  StoreRefreshToken = [](TAccountSlot slot, const std::string& refreshToken) {
    auto stored = [](const QString& error) {
      if (!error.isEmpty()) Guarded([&] { throw std::runtime_error(error.toStdString()); });
    };
    if (refreshToken.empty()) {
      RemoveRefreshToken(slot, stored);
    } else {
      SaveRefreshToken(slot, QString::fromStdString(refreshToken), stored);
    }
  };

  Guarded([this] { FormCreate(this); });
  parametres = std::make_unique<Tparametres>();
  // A discarded opening changes nothing.
  connect(parametres.get(), &Tparametres::Closed, this, [this](bool saved) {
    Guarded([&] {
      if (saved) SettingsStored();
    });
  });
  apercu = std::make_unique<Tapercu>();
  apercu->setWindowIcon(ImageList1[kPictureNothingPending]);
  // Modal to no window of ours: the tray icon and its menu stay usable while
  // the dialog or the preview is open.
  parametres->setWindowModality(Qt::WindowModal);
  apercu->setWindowModality(Qt::WindowModal);
  connect(apercu.get(), &Tapercu::MarkReadAsked, this, [this] {
    Guarded([this] {
      if (Previewed_) AskAction(TMessageAction::MarkRead, *Previewed_);
    });
  });
  connect(apercu.get(), &Tapercu::DeleteAsked, this, [this] {
    Guarded([this] {
      if (Previewed_) AskAction(TMessageAction::Delete, *Previewed_);
    });
  });
  connect(Notifier.get(), &TDesktopNotifier::ActionInvoked, this,
          [this](const QString& key) { Guarded([&] { NotificationAction(key); }); });
}

TTrayForm::~TTrayForm() = default;

TNotifyEvent TTrayForm::Handler(void (TTrayForm::*handler)(QObject*)) {
  return [this, handler](QObject* sender) { Guarded([&] { (this->*handler)(sender); }); };
}

void TTrayForm::BindAction(QAction* action, void (TTrayForm::*handler)(QObject*)) {
  connect(action, &QAction::triggered, this,
          [this, action, handler] { Guarded([&] { (this->*handler)(action); }); });
}

void TTrayForm::FormCreate(QObject*) {
  TrayIcon1->ShowInTray();
  LastCount = 0;
  SetTrayPicture(kPictureNotConfigured);
  BlinkIndex = 2;
  if (SettingsExist()) {
    TrayIcon1->SetTip(QString::fromUtf8(kTipNotConnected));
    SetTrayPicture(kPictureNotConnected);
    MailProgram = ReadSetting(QString::fromUtf8(setting::Logiciel));
  } else {
    TrayIcon1->SetTip(QString::fromUtf8(kTipNotConfigured));
  }
}

void TTrayForm::FirstStart() {
  NoTrayTimer_.setSingleShot(true);
  NoTrayTimer_.callOnTimeout(this, [this] {
    if (TrayIcon1->InTray() || !TrayIcon1->Wanted()) return;
    const QString text = QString::fromUtf8(kNoTrayText);
    if (TellNoTray) {
      TellNoTray(text);
      return;
    }
    std::fputs((text + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    Notifier->Show(text, {}, 0);
  });
  NoTrayTimer_.start(NoTrayWaitMs);
  if (!SettingsExist()) SettingsCommand(this);
}

void TTrayForm::SettingsCommand(QObject*) {
  // "Tester la connexion" connects as the checks do.
  parametres->TestOptions = Engine->Pop3Options;
  parametres->Open();
}

void TTrayForm::SettingsStored() {
  if (SettingsExist()) MailProgram = ReadSetting(QString::fromUtf8(setting::Logiciel));
  ResetDisplay();
  Accounts_.SetAccounts({});
  // What was stored (a password, a trusted certificate) is tried at once.
  CheckSoon();
  emit SettingsClosed();
}

void TTrayForm::CheckSoon() {
  if (!SoonTimer_.isActive()) SoonTimer_.start(kCheckSoonMs);
}

void TTrayForm::CheckWhenFree() {
  // A check under way takes the place of this one only if it started after
  // the reason to check: wait for it to end, then check.
  if (AnyCheckRunning()) {
    SoonTimer_.start(kCheckSoonMs);
    return;
  }
  CheckTick(CheckTimer.get());
}

void TTrayForm::CheckTick(QObject* sender) {
  if (CheckErrorShown_) return;
  std::exception_ptr error;
  try {
    CheckNow(sender);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) return;
  CheckErrorShown_ = true;
  Guarded([&] { std::rethrow_exception(error); });
  CheckErrorShown_ = false;
}

void TTrayForm::ResetDisplay() {
  StalePictures_ = false;
  SetPendingMenuEnabled(false);
  ClearPendingItems();
  BlinkTimer->SetEnabled(false);
  SetTrayPicture(kPictureNothingPending);
  TrayIcon1->SetTip(QString::fromUtf8(kTipAfterSettings));
  LastCount = 0;
}

void TTrayForm::HelpCommand(QObject*) {
  const QString path = ProgramFile(QString::fromUtf8(kHelpFileHtml));
  if (!QFileInfo(path).isFile()) return;
  const QString notOpened =
      QStringLiteral("Aucun navigateur n'a ouvert le guide. Il se trouve ici :\n%1").arg(QDir::toNativeSeparators(path));
  if (!Launcher.OpenDocumentAndTell) {
    if (!LaunchFile(path)) throw std::runtime_error(notOpened.toStdString());
    return;
  }
  Launcher.OpenDocumentAndTell(QUrl::fromLocalFile(path), [notOpened](bool opened) {
    Guarded([&] {
      if (!opened) throw std::runtime_error(notOpened.toStdString());
    });
  });
}

void TTrayForm::QuitCommand(QObject*) {
  TrayIcon1->RemoveFromTray();
  CheckTimer->SetEnabled(false);
  BlinkTimer->SetEnabled(false);
  // No session outlives the program, whatever it waits for.
  Engine->Abort();
  for (auto& [slot, engine] : OtherEngines) engine->Abort();
  close();
}

void TTrayForm::BlinkTick(QObject*) {
  BlinkIndex = BlinkIndex == 2 ? 3 : 2;
  SetTrayPicture(BlinkIndex);
}

void TTrayForm::SetTrayPicture(int index) {
  ShownPicture_ = index;
  const bool marked = StalePictures_ && (index == kPictureNothingPending || index == kPictureNewMail);
  TrayIcon1->SetIcon(ImageList1.at(marked ? index + kPictureNothingPendingStale - kPictureNothingPending : index));
}

void TTrayForm::SetStalePictures(bool stale) {
  if (stale == StalePictures_) return;
  StalePictures_ = stale;
  SetTrayPicture(ShownPicture_);
}

bool TTrayForm::LaunchFile(const QString& file, const QStringList& parameters,
                         const QString& folder) {
  if (file.isEmpty()) return false;
  QFileInfo info(file);
  if (!file.contains(QLatin1Char('/')) && !file.contains(QLatin1Char('\\'))) {
    // A bare name is a program on the search path, never a file of the
    // working folder.
    const QString found = QStandardPaths::findExecutable(file);
    if (found.isEmpty()) return false;
    info.setFile(found);
  }
  if (IsProgram(info)) {
    return Launcher.StartProgram && Launcher.StartProgram(info.absoluteFilePath(), parameters, folder);
  }
  if (!info.exists()) return false;
  return Launcher.OpenDocument && Launcher.OpenDocument(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool TTrayForm::IsOnline() const {
  if (OnlineTest) return OnlineTest();
  // A local network counts: the server may be on it.
  static const bool loaded = QNetworkInformation::loadDefaultBackend();
  const auto* information = loaded ? QNetworkInformation::instance() : nullptr;
  return !information ||
         information->reachability() != QNetworkInformation::Reachability::Disconnected;
}

void TTrayForm::ClearPendingItems() {
  for (const auto& item : PendingItems) Aperurapide->removeAction(item.get());
  PendingItems.clear();
}

QAction* TTrayForm::AddPendingItem(const QString& caption, int tag) {
  auto item = std::make_unique<QAction>(caption);
  item->setData(tag);
  BindAction(item.get(), &TTrayForm::PendingItemClick);
  Aperurapide->addAction(item.get());
  PendingItems.push_back(std::move(item));
  return PendingItems.back().get();
}

void TTrayForm::SetPendingMenuEnabled(bool enabled) { Aperurapide->menuAction()->setEnabled(enabled); }

bool TTrayForm::PendingMenuEnabled() const { return Aperurapide->menuAction()->isEnabled(); }

QString TTrayForm::ProgramFile(const QString& name) const { return FindDataFile(ProgramFolder, name); }

void TTrayForm::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted()) emit Closed();
}

}  // namespace mavik
