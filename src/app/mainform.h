// The hidden main form of the tray program. It is never shown: it owns the
// tray icon with its popup menu, the timers and the tray pictures, and keeps
// the state that the mail check and the message preview share.
#pragma once
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/desktopnotifier.h"
#include "app/systemevents.h"
#include "engine/checkengine.h"
#include "engine/retryrule.h"
#include "engine/traymodel.h"
#include "app/timer.h"
#include "app/trayicon.h"
#include "mail/message.h"
#include "ui/parametres.h"

class QSoundEffect;

namespace mavik {

class Tapercu;

// How LaunchFile hands things to the desktop; tests replace both.
struct TLauncher {
  // Starts program directly (no shell) with its argument list in folder
  // (empty: the current one). True when the process started.
  std::function<bool(const QString& program, const QStringList& arguments, const QString& folder)>
      StartProgram;
  // Opens a document or folder with the desktop's default application.
  std::function<bool(const QUrl& url)> OpenDocument;
  // The same, telling later, from the event loop, whether an application
  // took it (a desktop that finds none says so only once it has tried).
  // Unset: OpenDocument's answer, at once.
  std::function<void(const QUrl& url, std::function<void(bool opened)> done)> OpenDocumentAndTell;

  // QProcess::startDetached and QDesktopServices::openUrl; on Linux
  // OpenDocumentAndTell runs xdg-open and reads its exit status (still
  // running after kOpenerGraceMs: taken as opened).
  static TLauncher Desktop();
  static constexpr int kOpenerGraceMs = 5000;
};

// Tray pictures, indices into ImageList1.
enum TTrayPicture : int {
  kPictureNotConfigured = 0,  // envelope with a red question mark
  kPictureNotConnected = 1,   // red no-entry sign
  kPictureNothingPending = 2, // plain envelope; one phase of the blink
  kPictureNewMail = 3,        // envelope with blue arrows; the other phase
  // With several accounts, while some account's last check failed (and not
  // every one): the two above, marked with a small no-entry sign.
  kPictureNothingPendingStale = 4,
  kPictureNewMailStale = 5,
};

inline constexpr const char* kTipNotConfigured =
    "Mavik " MAVIK_VERSION " non configuré / Clic droit : Menu-Paramètres/";
inline constexpr const char* kTipNotConnected = "Mavik " MAVIK_VERSION " non connecté";
inline constexpr const char* kTipDesignTime = "Mavik " MAVIK_VERSION ": Non connecté";
inline constexpr const char* kTipAfterSettings = "Mavik " MAVIK_VERSION ": Pas de messages en attente";
// Said once when no tray has appeared a while after the start.
inline constexpr const char* kNoTrayText =
    "Mavik attend une zone de notification : installez-en une, par exemple l'extension AppIndicator de GNOME.";

// Files looked for in ProgramFolder.
inline constexpr const char* kHelpFileHtml = "mavik.html";  // the guide
inline constexpr const char* kSoundFile = "attente.wav";
inline constexpr const char* kNoConnectionIconFile = "pasdeconnexion.ico";

// The property of a pending-message item that holds its message's unique-id
// (a QByteArray, empty when the server gave none).
inline constexpr const char* kUniqueIdProperty = "mavikUniqueId";
// The property of a pending-message item that holds its account's slot (an
// int); missing on the items of a single account: the first.
inline constexpr const char* kAccountProperty = "mavikAccount";

class TTrayForm : public QWidget {
  Q_OBJECT
 public:
  // Creates the components, then runs FormCreate (inside the error guard).
  TTrayForm();
  ~TTrayForm() override;

  // Components. The form owns them; destruction runs bottom-up, so the tray
  // icon goes before the menu it shows.
  std::array<QIcon, 6> ImageList1;           // indexed by TTrayPicture
  std::unique_ptr<QMenu> PopupMenu1;         // the tray icon's menu
  std::unique_ptr<QAction> Paramtres1;       // "&Paramètres"
  std::unique_ptr<QAction> N1;               // separator
  std::unique_ptr<QMenu> Aperurapide;        // "&Messages en attente" (disabled at start)
  std::unique_ptr<QAction> N3;               // separator
  std::unique_ptr<QMenu> APropos1;           // "&À propos"
  std::unique_ptr<QAction> Aide1;            // "&Aide", in APropos1
  std::unique_ptr<QAction> Version1;         // informational item in APropos1, no action
  std::unique_ptr<QAction> N2;               // separator
  std::unique_ptr<QAction> Quitter1;         // "&Quitter"
  // Items of Aperurapide in menu order; Data() holds the message number.
  std::vector<std::unique_ptr<QAction>> PendingItems;
  std::unique_ptr<TTrayIcon> TrayIcon1;
  std::unique_ptr<TTimer> CheckTimer;            // the mail check: 2000 ms, enabled
  std::unique_ptr<TTimer> BlinkTimer;            // the blink: 1500 ms, disabled
  // The message the preview shows: iso-8859-1, quoted-printable text.
  std::unique_ptr<mail::TMailMessage> Msg;
  // The desktop notification of an announcement, when "Notification" is "1".
  std::unique_ptr<TDesktopNotifier> Notifier;
  // The wake from suspend and the network's return: a check soon.
  std::unique_ptr<TSystemEvents> SystemEvents;
  // The settings dialog: created hidden after FormCreate, kept until the end.
  std::unique_ptr<Tparametres> parametres;

  // Shared state.
  int LastCount = 0;    // count last announced; 0: nothing since the last reset
  int BlinkIndex = 2;   // picture of the last blink step: 2 or 3
  bool StalePictures_ = false;  // SetStalePictures
  int ShownPicture_ = kPictureNotConfigured;  // the last SetTrayPicture
  QString MailProgram;  // setting "Logiciel"; ".." means none was chosen

  // Folder of the files used beside the program (help, sound, icon file):
  // the executable's folder (ProgramFile also looks in the installed data
  // folder relative to it); tests point it elsewhere.
  QString ProgramFolder;
  TLauncher Launcher = TLauncher::Desktop();
  // The on-line test behind IsOnline; tests replace it.
  std::function<bool()> OnlineTest;

  // Handlers. The components call them inside mavik::Guarded; a direct call
  // lets their errors through.
  void FormCreate(QObject* Sender);
  void SettingsCommand(QObject* Sender);  // opens the settings dialog; SettingsStored once it closed
  // Once the event loop runs at start-up: without settings, the settings
  // dialog opens (a first start); when no tray has appeared NoTrayWaitMs
  // later, TellNoTray runs with kNoTrayText (the icon goes on waiting).
  void FirstStart();
  int NoTrayWaitMs = 10000;
  // Unset: the text on stderr and by a desktop notification; tests replace it.
  std::function<void(const QString& text)> TellNoTray;
  // A failure that lasts, or its end, by a desktop notification; tests
  // replace it.
  std::function<void(const QString& summary)> TellLastingFailure = [this](const QString& summary) {
    Notifier->Show(summary, {}, 0);
  };
  void SettingsStored();                  // the dialog's settings are stored: the display is reset
  // Opens the guide; when no application opens it, a report gives its path.
  void HelpCommand(QObject* Sender);
  void QuitCommand(QObject* Sender);
  void BlinkTick(QObject* Sender);
  void CheckNow(QObject* Sender);               // CheckTimer: the mail check
  // A tick of CheckTimer: CheckNow, and its error reported once while its
  // report is shown.
  void CheckTick(QObject* Sender);
  // A check within kCheckSoonMs (after a wake, the network's return, stored
  // settings); several of these together make one check, and one running
  // then is followed by another once it ended.
  void CheckSoon();
  static constexpr int kCheckSoonMs = 1000;
  // The first try again after a failure that may pass (RetryDelay); tests
  // make it shorter.
  std::chrono::milliseconds FirstRetry = kFirstRetry;
  void TrayIconClick(QObject* Sender);  // TrayIcon1.OnClick
  void PendingItemClick(QObject* Sender);              // a pending-message item
  void Chime(QObject* Sender);                   // the notification sound

  // --- The mail check and the preview (mailcheck.cpp).

  // The preview window: created hidden at start-up, kept until the end.
  std::unique_ptr<Tapercu> apercu;
  // The check, the tray's click and the preview hand their work to it; its
  // POP3 sessions wait 60 s of silence at most. The first account's engine.
  std::unique_ptr<TCheckEngine> Engine;
  // The engines of the other accounts, by slot, made at their first check
  // with Engine's options and cache folder; an account removed from the
  // settings loses its engine and its headline cache file.
  std::map<TAccountSlot, std::unique_ptr<TCheckEngine>> OtherEngines;
  // An OAuth2 account's refresh token changed at the provider (each
  // engine's TCheckEngine::RefreshTokenChanged): slot's account and the
  // token to store where its refresh token is kept, "JetonOAuth", for the
  // next settings to give; empty: the provider refused it, the stored one is
  // removed. Called from the event loop, inside Guarded; refreshToken is a
  // secret, valid during the call only. By default SaveRefreshToken or
  // RemoveRefreshToken of settingsstore.h, whose failure is reported as
  // every error is; tests replace it.
  std::function<void(TAccountSlot slot, const std::string& refreshToken)> StoreRefreshToken;
  // Plays a wave file without waiting; tests replace it. Unset: through
  // QSoundEffect, silently nothing when there is no audio output.
  std::function<void(const QString& file)> PlaySound;

  // Shows image index of ImageList1 in the tray; the nothing-pending and
  // new-mail pictures as their stale forms while StalePictures_.
  void SetTrayPicture(int index);
  // Several accounts, some failing: the pictures of mail say so.
  void SetStalePictures(bool stale);

  // Starts file when it is an executable (with parameters as its argument
  // list, in folder), otherwise opens it with the desktop's default
  // application. Nothing goes through a shell and no length is limited. A
  // bare name (no folder in it) is a program on the search path, never a
  // file of the working folder.
  // False when nothing could be started (an empty or unknown file included).
  bool LaunchFile(const QString& file, const QStringList& parameters = {},
                  const QString& folder = {});

  // True unless the platform reports the machine disconnected; no network
  // information backend, or an unknown state, counts as on line.
  bool IsOnline() const;

  // Removes and frees every item of Aperurapide (its enabled state stays).
  void ClearPendingItems();
  // Appends an item captioned caption with message number tag to
  // Aperurapide; choosing it runs PendingItemClick with the item as Sender.
  QAction* AddPendingItem(const QString& caption, int tag);
  // Enables or disables the "&Messages en attente" submenu.
  void SetPendingMenuEnabled(bool enabled);
  bool PendingMenuEnabled() const;

  // Path of the data file name: in ProgramFolder, else in the installed data
  // folder beside it (FindDataFile).
  QString ProgramFile(const QString& name) const;

 signals:
  // The form was closed: the application ends.
  void Closed();
  // A check's result was rendered (or it changed nothing).
  void CheckEnded();
  // A preview's session ended: its window shows, or nothing was to be shown.
  void PreviewEnded();
  // An action on a message ended and its outcome was rendered.
  void ActionEndedSignal();
  // The settings dialog closed and its settings were stored.
  void SettingsClosed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // A component event that runs handler inside the error guard.
  TNotifyEvent Handler(void (TTrayForm::*handler)(QObject*));
  void BindAction(QAction* action, void (TTrayForm::*handler)(QObject*));

  // The announcement of count messages: LastCount, blink, sound, then tip.
  // The check calls it before it fetches the items' headers.
  void Notify(int count, const QString& tip);
  // The values common to every account: CheckTimer's interval, the mail
  // program.
  void TakeCommonSettings(const TCheckSettings& settings);
  // Starts the check with settings as read for it.
  void StartCheck(const TCheckSettings& settings);
  // With several accounts: each account's check on its own session, its
  // settings read for it; the tray shows what TTrayModel folds of them.
  void CheckAccounts(const std::vector<TAccountSlot>& present);
  void StartAccountCheck(const TCheckSettings& settings);
  // One account's check among several (CheckAccounts' step for slot):
  // skipped while its engine checks or its settings wait.
  void CheckAccount(TAccountSlot slot);
  // The engine of slot should check now (TCheckEngine::PushedChange: its
  // watched server told of a change, or its lost session is tried again):
  // that account is checked, its result rendered as any check's. With one
  // account, as CheckNow.
  void PushedCheck(TAccountSlot slot);
  // Renders Accounts_; announced: the desktop notification as well.
  void RenderAccounts(bool announced);
  TCheckEngine* EngineOf(TAccountSlot slot);
  // engine's rotated and refused refresh tokens go to StoreRefreshToken as slot's.
  void ConnectRefreshToken(TCheckEngine& engine, TAccountSlot slot);
  // A check of some account runs, or its settings wait for the credential store.
  bool AnyCheckRunning() const;
  // Shows what a check returned (Notify has run when it announced).
  void Render(const TCheckResult& result);
  // The submenu rebuilt with items, enabled.
  void ShowItems(const std::vector<TPendingItem>& items);
  // Opens the preview window with what the engine fetched (raises what
  // reading the message raises). Nothing of the message stays once the
  // window has its text.
  void ShowPreview(TPreviewResult result);

  // A message the user may act on: its account, its id and where it was
  // listed (the hint of the engine's requests).
  struct TMessageRef {
    TAccountSlot Slot = kFirstAccount;
    std::string Id;
    int Hint = 0;
  };
  // The message the preview shows, and the one the last notification names
  // (when it announced one message).
  std::optional<TMessageRef> Previewed_;
  std::optional<TMessageRef> Notified_;
  // Opens the preview of message (its own session first).
  void PreviewMessage(const TMessageRef& message);
  // The user asked for action on message, from the preview or a
  // notification: a delete asks first unless "ConfirmerSuppression" is "0"
  // (its box "Ne plus demander" writes "0"); then the account's engine acts.
  void AskAction(TMessageAction action, const TMessageRef& message);
  void StartAction(TMessageAction action, const TMessageRef& message);
  // The action on message ended: done, the tray shows its view quietly and
  // a preview of the message closes; otherwise the preview of the message
  // says why, or a notification does.
  void ActionEnded(const TMessageRef& message, const TActionResult& result);
  // The announcement's notification: its actions for items (one message:
  // show it, mark it read, delete it; several: the mail program), and
  // Notified_.
  std::vector<TDesktopNotifier::TAction> NotificationActions(TAccountSlot slot,
                                                              const std::vector<TPendingItem>& items, int count);
  // The user chose the action of key on the notification.
  void NotificationAction(const QString& key);
  // The display after the settings were stored: nothing pending, no items,
  // kTipAfterSettings, LastCount 0.
  void ResetDisplay();
  // The "nothing pending" display with tip; the submenu stays as it is.
  void ShowNothingPending(const QString& tip);
  // Shows the icon file at path in the tray; raises the file error when it
  // cannot be read.
  void LoadTrayIconFile(const QString& path);

  std::unique_ptr<QSoundEffect> Sound;
  // A check's settings wait for the credential store.
  bool ReadingSettings_ = false;
  // With several accounts: the slots whose settings wait for the credential
  // store, the fold of their results, the filter of the last settings read,
  // and whether a store past the bound of accounts was told.
  std::set<TAccountSlot> ReadingSlots_;
  TTrayModel Accounts_;
  bool SeveralAccounts_ = false;
  int FilterMode_ = 0;
  QString FilterText_;
  bool TooManyAccountsTold_ = false;
  QTimer SoonTimer_;  // CheckSoon's
  QTimer NoTrayTimer_;  // FirstStart's wait for a tray
  // After a check of slot ended with result: the failures in a row counted,
  // a lasting one told once (with "Notification") and its end once more,
  // and the next try started on RetryTimer_ when RetryDelay gives one.
  void RetryAfter(TAccountSlot slot, const TCheckResult& result);
  struct TFailureRun {
    int Failures = 0;    // checks in a row that failed
    bool Told = false;   // told as lasting
  };
  std::map<TAccountSlot, TFailureRun> FailureRuns_;
  // A check now, or once the one under way has ended.
  void CheckWhenFree();
  QTimer RetryTimer_;
  // The report of a check's error is shown: ticks do not add another.
  bool CheckErrorShown_ = false;
  // The tip that tells why the check could not reach the mailbox, while it
  // is shown, and the tip it replaced.
  QString FailureTip;
  QString TipBeforeFailure;
};

}  // namespace mavik
