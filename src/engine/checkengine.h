// The mail check without a window: the engine drives a mail source (one
// session each time: a check, a preview, the tray's click), compares each
// listing with its headline cache and returns what the tray must show
// (TCheckResult). The form renders that result and nothing else; table tests
// drive the engine with a fake source and no window.
//
// Everything runs on the thread of the event loop and nothing waits: each
// request starts a session and returns at once, and its result comes
// through a callback, later, from the event loop.
//
// An OAuth2 account's engine holds its access token (TOAuthToken, in memory
// only), seeded with the refresh token of the settings and seeded again
// when the settings give another one; each session signs in with a token
// acquired just before (TOAuthSource). A refresh that the provider refuses
// ends the checks as a refused login, "reconnexion nécessaire", and no
// session opens until the settings give a new refresh token; a provider
// that cannot be reached is a failure like a server that cannot.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

#include "engine/headlinecache.h"
#include "engine/mailsource.h"
#include "engine/imapsource.h"
#include "engine/oauthsource.h"
#include "engine/pop3source.h"
#include "settings/checksettings.h"

namespace mavik {

// The check's limits, in one place.
inline constexpr int kMaxPendingItems = 30;  // message items of the submenu: the newest
inline constexpr int kMaxCaption = 100;      // characters of an item's caption
inline constexpr std::chrono::minutes kCheckDeadline{10};  // the whole check
// From the server's word of a change, while the engine watches, to
// PushedChange: the words of one change (EXISTS then FETCH) make one check.
inline constexpr std::chrono::milliseconds kPushDelay{100};
// The first try again after a failure that may pass, or after a watched
// session was lost (RetryDelay, retryrule.h).
inline constexpr std::chrono::milliseconds kFirstRetry{30000};

// A pending-message item of the submenu.
struct TPendingItem {
  QString Caption;       // as the menu shows it (accelerator marks escaped)
  int Number = 0;        // where the message was listed (POP3: its number); 0 for the count item
  std::string Id;        // the source's id of the message; empty for the count item
  bool Enabled = true;   // false for "… et N autres messages"
  QString Line;          // as a line of the desktop notification shows it (PendingLine)
};

// What the tray shows after a check.
struct TCheckResult {
  enum class TDisplay {
    Unchanged,       // the check did not run (gate, a check already running): nothing changes
    Failure,         // the mailbox was not reached or did not answer: only the tip changes (Tip)
    LoginRefused,    // LastCount 0, blink off, picture 1 (mode 2: the icon file), T6
    NothingPending,  // LastCount 0, blink off, picture 2, Tip; the submenu stays
    Announced,       // announced (TAnnounce), then the submenu rebuilt with Items
    // Messages left the mailbox and nothing new came: LastCount, the tip and
    // the submenu follow (Count, Tip, Items), without sound or blink change.
    Updated,
    Kept,            // nothing changed: nothing changes
  };
  TDisplay Display = TDisplay::Unchanged;
  // The server answered: a tip that told why it was not reached gives way.
  bool Reached = false;
  QString Tip;
  int Count = 0;          // Announced, Updated: the count the tip gives
  bool IconFile = false;  // LoginRefused in mode 2
  // Announced, then ended by the deadline or by replies out of place: why,
  // shown over the tip as a failure's would be (the items are those whose
  // headers came; none after replies out of place).
  QString Failure;
  std::vector<TPendingItem> Items;  // Announced, Updated
  // Failure on a certificate: the one refused, which the settings dialog
  // shows; null for every other result.
  TRefusedCertificate Refused;
  // Every result but Unchanged: when the last check of this engine that read
  // the mailbox (one that did not fail, this one included) ended; null when
  // none did since the engine was made.
  QDateTime LastSuccess;
};

// The announcement of count pending messages with tip: called before the
// items' headers are fetched, so that the sound and the tip come before the
// slow part.
using TAnnounce = std::function<void(int count, const QString& tip)>;
using TCheckDone = std::function<void(const TCheckResult& result)>;

// What a preview fetched.
struct TPreviewResult {
  enum class TOutcome {
    Shown,     // Message holds the message (or its header: Message.Cut)
    Gone,      // the message is no longer there (or its id names another): nothing to show
    Refused,   // the server refused for now, or was not reached: Reason says why
  };
  TOutcome Outcome = TOutcome::Gone;
  TFetchedMessage Message;
  QString Reason;  // Refused: the French sentence for the preview
};
// The result is the callee's: the message's bytes can be freed as soon as
// they are read.
using TPreviewDone = std::function<void(TPreviewResult result)>;

// An action of the user on one message, from the preview or a notification.
enum class TMessageAction { MarkRead, Delete };

// What an action gave.
struct TActionResult {
  enum class TOutcome {
    Done,     // the message is read or deleted: View shows the tray without it
    Gone,     // the message is no longer there (or its id names another): nothing was touched
    Refused,  // the server refused or was not reached: Reason says why; nothing was touched
  };
  TOutcome Outcome = TOutcome::Refused;
  QString Reason;  // Gone, Refused: the French sentence for the preview or a notification
  // Done: the tray without the message, quietly (Updated, or NothingPending
  // once no message is left); Unchanged otherwise, or when the message was
  // not among those the tray shows.
  TCheckResult View;
};
using TActionDone = std::function<void(const TActionResult& result)>;

class TCheckEngine : public QObject {
  Q_OBJECT
 public:
  // Makes the source of one session with account.
  using TSourceFactory = std::function<std::unique_ptr<TMailSource>(const TAccount& account)>;
  // Makes the token endpoint of an OAuth2 account's refreshes.
  using TRefresherFactory = std::function<std::unique_ptr<IOAuthRefresher>(const TOAuthEndpoints& endpoints)>;

  // factory: empty makes the sources of the account's protocol, POP3 ones
  // with Pop3Options and IMAP ones with ImapOptions.
  explicit TCheckEngine(TSourceFactory factory = {});
  // Ends every session at once; no callback runs.
  ~TCheckEngine() override;

  // Starts one check with settings as read for it, the count last
  // announced, and the on-line test's answer; returns at once. announce runs
  // (once) when the check announces; done runs once with the result, after
  // the session has ended. A check while another runs does nothing (done
  // gives Unchanged). The session's account is the one of these settings for
  // its whole life: settings read later go to the next check.
  void Check(const TCheckSettings& settings, int lastCount, bool online, TAnnounce announce, TCheckDone done);
  // A check is running.
  bool Checking() const { return Check_ != nullptr; }

  // The tray's click, at once: with "Nouveaux" the messages announced so far
  // are not counted again. A check running now gives Unchanged: what it
  // found was found before the click. Nothing is asked of the server.
  //
  // A check that read the mailbox of a source that can watch it
  // (TMailSource::Watch: IMAP with IDLE) leaves that session open and
  // watching. The next check of the same account goes on in that session
  // (no new sign-in), which stops the watch; any other request, another
  // account's settings and Abort end it.
  void MailProgramStarted();

  // The preview of an item: a session of its own opens, fetches the message
  // the item names, ends, and then done runs. Never another message than
  // the one of id.
  void Preview(const std::string& id, int hint, TPreviewDone done);

  // Queues action on the message of id (hint as for Preview); the actions of
  // the engine's account run one at a time, each in a session of its own,
  // and done runs once it has ended. Nothing else on the server changes:
  //   MarkRead: a source whose server keeps no read state (POP3) opens no
  //   session: the id joins the account's read set in its cache file, and
  //   no check counts it again while the server lists it; a source whose
  //   server keeps one (IMAP) sets it there (TMailSource::MarkMessageRead);
  //   Delete: the message is located by its id as a preview's is (a message
  //   that is gone, or whose id now names another, is not deleted: Gone),
  //   and the deletion holds once the server has confirmed it: at the end
  //   of the session (POP3 QUIT, RFC 1939 section 6; a session that ends
  //   otherwise deleted nothing: Refused), or at once where the source
  //   says so (TMailSource::DeletesAtOnce: IMAP).
  // A message of a server that gives no ids of its own (POP3 without UIDL)
  // is never acted on (Refused).
  void Act(TMessageAction action, const std::string& id, int hint, TActionDone done);

  // Ends every session at once (the program quits); no callback runs.
  void Abort();
  // True while any session of the engine has its connection open.
  bool SessionOpen() const;

  const THeadlineCache& Cache() const { return Cache_; }
  // The account is gone from the settings: its headline cache file is
  // removed (the account of the last check; none before a check).
  void RemoveCacheFile();
  // Folder of the cache files; DefaultFolder() at creation.
  QString CacheFolder;
  // Whole-check deadline; the check fails (session ended) past it.
  std::chrono::milliseconds Deadline = kCheckDeadline;
  // What POP3 and IMAP sessions use besides their account (default factory).
  TPop3Options Pop3Options;
  TImapOptions ImapOptions;
  // The first try again after a watched session was lost (RetryDelay,
  // retryrule.h).
  std::chrono::milliseconds FirstRetry = kFirstRetry;
  // A session is watching the mailbox (left by the last check).
  bool Watching() const { return Watched_ != nullptr; }

  // OAuth2 accounts' refreshes: through Network (used, not owned; it must
  // outlive the engine; null: the engine makes its own when an account
  // needs it) to the endpoints of OAuthEndpointsOf(the account's OAuth),
  // unless RefresherFactory makes the endpoint (tests). TokenClock: the
  // tokens' clock (TOAuthToken), the steady clock when empty. Read when an
  // account's endpoints are first met or change.
  QNetworkAccessManager* Network = nullptr;
  TRefresherFactory RefresherFactory;
  TOAuthToken::TClock TokenClock;

 signals:
  // The account should be checked again now, as on a tick: the watched
  // server told of a change (kPushDelay after its first word), or the
  // watched session was lost and its retry spacing has passed (RetryDelay
  // with the losses in a row: 30 s, doubling, none once it reaches the
  // interval, where the regular checks take over). A refused sign-in on
  // that check waits as any check's does.
  void PushedChange();
  // An OAuth2 account's refresh token changed at the provider: the owner
  // stores refreshToken where the settings' one is kept (the credential
  // store's "JetonOAuth") and gives it with the next settings; empty when
  // the provider refused it, and the owner removes the stored one. Emitted
  // from the event loop, at most once a refresh; refreshToken is a secret,
  // valid during the call only: connect it directly, never log it.
  void RefreshTokenChanged(const std::string& refreshToken);

 private:
  struct TRun;
  struct TPreviewRun;
  struct TActionRun;
  // Starts the oldest queued action when none runs.
  void NextAction();
  // The tray's last view without the message of id (TActionResult::View).
  TCheckResult ViewWithout(const std::string& id);
  // An OAuth2 account's sessions get a TOAuthSource over the factory's.
  std::unique_ptr<TMailSource> MakeSource(const TAccount& account);
  // The access token of an OAuth2 account of settings (Account_ taken):
  // made when its endpoints are new, seeded when the settings' refresh token
  // is not the one they gave last; dropped for a password account.
  void TakeOAuth(const TCheckSettings& settings);
  std::shared_ptr<TOAuthAccess> MakeOAuthAccess(const TOAuthEndpoints& endpoints);
  // The steps of a check, each the callback of the one before.
  void Listed(TRun& run);
  // The headline of each of positions (cache, else the source), then next.
  void Headlines(TRun& run, const std::vector<std::size_t>& positions, std::function<void(TRun&)> next);
  void Decide(TRun& run, const std::vector<std::size_t>& counted, std::vector<THeadline> headlines);
  void Finish(TRun& run, TCheckResult result);
  // Repeat_ after run ends with result.
  void RememberRepeat(const TRun& run, const TCheckResult& result);
  void Deliver();
  void PastDeadline();
  // The items of the newest of positions; headlines holds the headlines of
  // the last headlines.size() positions (at least the shown ones), in order.
  std::vector<TPendingItem> Items(const TRun& run, const std::vector<std::size_t>& positions,
                                  const std::vector<THeadline>& headlines) const;
  // Posts f to the event loop; dropped when the engine is gone.
  void Later(std::function<void()> f);

  TSourceFactory Factory_;
  THeadlineCache Cache_;
  TOnlyNew OnlyNew_{Cache_};
  QString CacheAccountKey_;  // the account whose file Cache_ holds
  QString CacheOwner_;       // the same for its protocol word alone (IMAP: without the UIDVALIDITY)
  // The ids that the tray shows as pending since the last check that
  // announced or updated; compared with the next listing.
  std::unordered_set<std::string> Shown_;
  // The account of the last check: settings with empty texts keep its values.
  TAccount Account_;
  // An OAuth2 account's access token, its endpoints, and the SHA-256 of the
  // refresh token the settings gave last (a token rotated since is the
  // token's, which settings giving that old one again do not undo).
  std::shared_ptr<TOAuthAccess> OAuth_;
  TOAuthEndpoints OAuthEndpoints_;
  QByteArray RefreshDigest_;
  // What a check whose listing has Digest and whose inputs are these ends
  // with, as the last one did: Kept, or the same NothingPending; none once
  // anything changed (the account, the cache file, the tray's click, a
  // failure).
  struct TRepeat {
    std::uint64_t Digest = 0;
    int Mode = 0;
    QString FilterText;
    int LastCount = 0;  // the count the tray shows after the last check
    TCheckResult Result;
  };
  std::optional<TRepeat> Repeat_;
  // TCheckResult::LastSuccess.
  QDateTime LastSuccess_;
  // The account's server stalled on requests sent ahead: its sessions send
  // one request at a time from then on (until the account changes).
  bool OneAtATime_ = false;
  // The watch after a check that ended well; its losses in a row.
  void StartWatch(std::unique_ptr<TMailSource> source);
  void WatchLost();
  std::unique_ptr<TMailSource> Watched_;
  int WatchLosses_ = 0;
  QElapsedTimer WatchSince_;
  std::optional<int> Interval_;  // minutes, of the last check's settings
  QTimer PushTimer_;
  QTimer ReconnectTimer_;
  std::unique_ptr<TRun> Check_;
  std::vector<std::unique_ptr<TPreviewRun>> Previews_;
  std::deque<std::unique_ptr<TActionRun>> Actions_;  // the front one runs
  bool ActionRunning_ = false;
  // What the tray shows after the last check that announced, updated or
  // emptied it, and the filter it counted with: what an action takes a
  // message from.
  struct TView {
    int Count = 0;
    std::vector<TPendingItem> Items;
    int Mode = 0;
    QString FilterText;
  };
  TView View_;
  QTimer DeadlineTimer_;
};

}  // namespace mavik
