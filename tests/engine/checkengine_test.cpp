// The check's rules as tables: the engine against a fake mail source, with no
// server and no window. One row per outcome of a check and per edge case,
// then the sessions (a check running, the tray's click, the deadline), the
// headline cache, "Nouveaux", the submenu's bounds, the preview and the
// check's texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/checkengine.h"
#include "engine/checktexts.h"
#include "engine/retryrule.h"
#include "engine/traymodel.h"
#include "qtprint.h"
#include "support/fakerefresher.h"
#include "support/testcertificates.h"

namespace mavik {

// Readable failures: the names of the displays and outcomes.
void PrintTo(TCheckResult::TDisplay display, std::ostream* os) {
  static const char* const names[] = {"Unchanged", "Failure", "LoginRefused", "NothingPending",
                                      "Announced", "Updated", "Kept"};
  *os << names[static_cast<int>(display)];
}
void PrintTo(TPreviewResult::TOutcome outcome, std::ostream* os) {
  static const char* const names[] = {"Shown", "Gone", "Refused"};
  *os << names[static_cast<int>(outcome)];
}

namespace {

using namespace std::chrono_literals;
using TDisplay = TCheckResult::TDisplay;
using TOutcome = TPreviewResult::TOutcome;

// Runs the event loop until done() holds or timeout has passed; true when it
// held.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 120s) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(timeout);
  loop.exec();
  return done();
}

// Runs the events posted so far, and those that they post, some rounds deep.
void Drain() {
  for (int round = 0; round < 8; ++round) {
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    RunUntil([&ran] { return ran; });
  }
}

// --- The fake source.

// A message of the fake maildrop: its id (empty: none the server vouches
// for), its header, and whether it is over the client's size bound.
struct TFakeMessage {
  std::string Id;
  std::string Header;
  bool TooLarge = false;
};

TFakeMessage Msg(const std::string& id, const std::string& from, const std::string& subject) {
  return {id, "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n"};
}

constexpr char kBody[] = "Corps du message\r\n";

// The client's French sentence that every failure of the fake carries.
QString Reason() { return QStringLiteral("Connexion sécurisée refusée : raison"); }

TSourceError SourceError(TSourceFailure failure, TUnreachable why = TUnreachable::Connection,
                         const QString& reason = Reason()) {
  TSourceError error;
  error.Failure = failure;
  error.Why = why;
  error.Reason = reason;
  return error;
}

// The server refused the user name or the password and said so.
TSourceError CredentialsNamed() {
  TSourceError error = SourceError(TSourceFailure::CredentialsRefused);
  error.CredentialsNamed = true;
  return error;
}

// The requests of a source, as the fake's failures and its hang name them.
enum class TStage { Open, List, Headers, Fetch, Delete, Read, Close };

class TFakeSource;

// The maildrop that every source of one engine reads, so that a test sees
// every session. Each request is written to Log: "OPEN", "LIST", "HEADERS a1
// b2", "FETCH b2", "CLOSE", "ABORT".
struct TFakeMaildrop {
  std::vector<TFakeMessage> Messages;
  bool Uidl = true;  // the server vouches for ids; otherwise session ids
  // The listing has a digest of its ids, and a source told to expect it
  // gives an Unchanged listing when the ids have it ("LIST same").
  bool Digests = false;
  // The server has no way to read a header without marking the message read
  // (POP3 without TOP): no header is given, a fetched message may be marked.
  bool Top = true;
  std::map<TStage, TSourceError> Failures;  // the stage's requests fail so
  std::size_t HeadersBeforeFailure = 0;     // with a Headers failure: the headers given first
  std::set<std::string> RefusedHeaders;     // ids whose header is not given
  // Requests of this stage complete only at Release (never when aborted).
  std::optional<TStage> Hang;
  // The server can tell of changes (IMAP IDLE): a source watches when asked
  // ("WATCH"); Push() tells the watching one of a change, Lose() ends its
  // session while it waits.
  bool Idle = false;
  // As an IMAP server (for an account of that protocol): a read state of
  // its own ("READ b2" takes the message out of the listing of unread
  // ones), and deletions that hold at once, whatever the end of the session.
  bool ServerState = false;
  std::string CacheWord = std::string(kPop3Protocol);  // TMailSource::CacheProtocol
  void Push();
  void Lose();

  // OAuth2: the access tokens the sources were given, in order, and those
  // the server refuses (the sign-in fails as TokenRejected).
  std::vector<std::string> Tokens;
  std::set<std::string> RejectedTokens;

  std::vector<std::string> Log;
  std::vector<TAccount> Sessions;  // the account of each source made, in order
  int Open = 0;                    // connections open now
  int LastHint = -1;               // of the last FETCH
  std::vector<TFakeSource*> Live;

  // Completes every request held by the hang, and ends the hang.
  void Release();
  // Ids asked for across the HEADERS requests of the log.
  int HeadersFetched() const {
    int count = 0;
    for (const std::string& line : Log) {
      if (!line.starts_with("HEADERS")) continue;
      std::istringstream words(line.substr(7));
      std::string word;
      while (words >> word) ++count;
    }
    return count;
  }
  bool Logged(std::string_view prefix) const {
    return std::any_of(Log.begin(), Log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// A source over the maildrop. Completions are posted to the event loop and
// none runs after Abort() or the source's end.
class TFakeSource : public TMailSource {
 public:
  TFakeSource(std::shared_ptr<TFakeMaildrop> drop, const TAccount& account)
      : Drop_(std::move(drop)), Account_(account) {
    Drop_->Live.push_back(this);
  }
  ~TFakeSource() override {
    Disconnect();
    std::erase(Drop_->Live, this);
  }

  const TAccount& Account() const override { return Account_; }

  void UseAccessToken(std::string accessToken) override {
    Drop_->Tokens.push_back(accessToken);
    Token_ = std::move(accessToken);
  }

  void Open(TDone done) override {
    Drop_->Log.push_back("OPEN");
    if (Opened_) ADD_FAILURE() << "a source was opened twice";
    Opened_ = true;
    Connect();
    Complete(TStage::Open, [this, done] {
      if (Drop_->RejectedTokens.contains(Token_)) {
        Error_ = SourceError(TSourceFailure::TokenRejected, TUnreachable::Connection,
                             QStringLiteral("Le serveur pop.exemple.fr a refusé le jeton d'accès OAuth2 (expiré ou révoqué)"));
        return done(false);
      }
      if (Fails(TStage::Open)) {
        // A refused sign-in leaves the connection open, as POP3 does after
        // -ERR; every other failure has closed it.
        if (Error_.Failure != TSourceFailure::CredentialsRefused &&
            Error_.Failure != TSourceFailure::TemporarilyRefused) {
          Disconnect();
        }
        return done(false);
      }
      done(true);
    });
  }

  void List(TDone done) override {
    Request("LIST");
    Complete(TStage::List, [this, done] {
      if (Fails(TStage::List)) return done(false);
      Listed_ = Drop_->Messages;
      Listing_ = {};
      Index_.clear();
      std::string ids;
      for (std::size_t i = 0; i < Listed_.size(); ++i) {
        const bool vouched = Drop_->Uidl && !Listed_[i].Id.empty();
        Listing_.Ids.push_back(vouched ? Listed_[i].Id : ' ' + std::to_string(i + 1));
        Listing_.Sizes.push_back(static_cast<std::int64_t>(Listed_[i].Header.size() + sizeof kBody - 1));
        Index_.emplace(Listing_.Ids.back(), i);
        ids += Listing_.Ids.back() + '\n';
      }
      if (Drop_->Digests && Drop_->Uidl) {
        const std::uint64_t digest = std::hash<std::string>{}(ids) | 1;
        if (digest == Expected_) {
          Request("LIST same");
          Listing_ = {};
          Listing_.Unchanged = true;
        }
        Listing_.Digest = digest;
      }
      done(true);
    });
  }
  const TListing& Listing() const override { return Listing_; }
  void ExpectListing(std::uint64_t digest) override { Expected_ = digest; }

  void FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) override {
    std::string request = "HEADERS";
    for (const std::string& id : ids) request += ' ' + id;
    Request(request);
    Complete(TStage::Headers, [this, ids, onEach, done] {
      const bool fails = Drop_->Failures.contains(TStage::Headers);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (fails && i >= Drop_->HeadersBeforeFailure) break;
        onEach(i, HeaderOf(ids[i]));
      }
      if (Fails(TStage::Headers)) {
        Disconnect();
        return done(false);
      }
      done(true);
    });
  }

  // The message id names now: a session id is a number of this session; any
  // other id names the message it was listed for, or nothing.
  const TFakeMessage* Find(const std::string& id) const {
    const std::vector<TFakeMessage>& now = Drop_->Messages;
    if (IsSessionId(id)) {
      const std::size_t number = std::stoul(id.substr(1));
      return number >= 1 && number <= now.size() ? &now[number - 1] : nullptr;
    }
    if (!Drop_->Uidl) return nullptr;
    const auto found = std::find_if(now.begin(), now.end(), [&](const TFakeMessage& m) { return m.Id == id; });
    return found != now.end() ? &*found : nullptr;
  }

  void FetchMessage(const std::string& id, int hint, TMessageDone done) override {
    Request("FETCH " + id);
    Drop_->LastHint = hint;
    Complete(TStage::Fetch, [this, id, done] {
      if (Fails(TStage::Fetch)) return done(false, {});
      const TFakeMessage* message = Find(id);
      if (message == nullptr) {
        Error_ = SourceError(TSourceFailure::Protocol, TUnreachable::Connection, QStringLiteral("Message inconnu"));
        return done(false, {});
      }
      TFetchedMessage fetched;
      fetched.Cut = message->TooLarge;
      fetched.Bytes = message->Header + (message->TooLarge ? "" : kBody);
      fetched.MayBeMarkedRead = !Drop_->Top;
      done(true, std::move(fetched));
    });
  }

  // Marks the message deleted in this session; the maildrop loses it when
  // the session closes well, as a POP3 server does at QUIT.
  void DeleteMessage(const std::string& id, int hint, TDone done) override {
    Request("DELETE " + id);
    Drop_->LastHint = hint;
    Complete(TStage::Delete, [this, id, done] {
      if (Fails(TStage::Delete)) return done(false);
      const TFakeMessage* message = Find(id);
      if (message == nullptr) {
        Error_ = SourceError(TSourceFailure::Protocol, TUnreachable::Connection, QStringLiteral("Message inconnu"));
        return done(false);
      }
      if (Drop_->ServerState) {
        std::erase_if(Drop_->Messages, [&](const TFakeMessage& m) { return m.Id == id; });
      } else {
        Deleted_.insert(message->Id.empty() ? id : message->Id);
      }
      done(true);
    });
  }
  bool DeletesAtOnce() const override { return Drop_->ServerState; }
  void MarkMessageRead(const std::string& id, int hint, TDone done) override {
    Request("READ " + id);
    Drop_->LastHint = hint;
    Complete(TStage::Read, [this, id, done] {
      if (Fails(TStage::Read)) return done(false);
      if (Find(id) == nullptr) {
        Error_ = SourceError(TSourceFailure::Protocol, TUnreachable::Connection, QStringLiteral("Message inconnu"));
        return done(false);
      }
      std::erase_if(Drop_->Messages, [&](const TFakeMessage& m) { return m.Id == id; });
      done(true);
    });
  }

  void Close(TDone done) override {
    Drop_->Log.push_back("CLOSE");
    Complete(TStage::Close, [this, done] {
      const bool ok = !Fails(TStage::Close);
      if (ok) {
        std::erase_if(Drop_->Messages, [this](const TFakeMessage& m) { return Deleted_.contains(m.Id); });
      }
      Deleted_.clear();
      Disconnect();
      done(ok);
    });
  }

  void Abort() override {
    Drop_->Log.push_back("ABORT");
    Aborted_ = true;
    Hung_.clear();
    Disconnect();
  }
  bool Connected() const override { return Connected_; }
  const TSourceError& Error() const override { return Error_; }
  std::string CacheProtocol() const override { return Drop_->CacheWord; }
  bool Watch(std::function<void()> changed, std::function<void()> lost) override {
    if (!Drop_->Idle) return false;
    Request("WATCH");
    Changed_ = std::move(changed);
    Lost_ = std::move(lost);
    return true;
  }
  bool Watching() const { return Changed_ != nullptr; }
  void Push() {
    if (Changed_) Post(Changed_);
  }
  void Lose() {
    if (!Lost_) return;
    Post([this] {
      std::function<void()> lost = std::exchange(Lost_, nullptr);
      Changed_ = nullptr;
      Error_ = SourceError(TSourceFailure::Unreachable, TUnreachable::Closed);
      Disconnect();
      lost();
    });
  }

  void Release() {
    for (std::function<void()>& f : std::exchange(Hung_, {})) Post(std::move(f));
  }

 private:
  void Request(const std::string& line) {
    // A request ends the watch; the session goes on.
    if (line != "WATCH") {
      Changed_ = nullptr;
      Lost_ = nullptr;
    }
    Drop_->Log.push_back(line);
    if (!Connected_) ADD_FAILURE() << line << " on a session that is not open";
  }
  bool Fails(TStage stage) {
    const auto found = Drop_->Failures.find(stage);
    Error_ = found == Drop_->Failures.end() ? TSourceError{} : found->second;
    return found != Drop_->Failures.end();
  }
  const std::string* HeaderOf(const std::string& id) const {
    const auto found = Index_.find(id);
    if (!Drop_->Top || found == Index_.end() || Drop_->RefusedHeaders.contains(id)) return nullptr;
    return &Listed_[found->second].Header;
  }
  void Complete(TStage stage, std::function<void()> f) {
    if (Drop_->Hang == stage) {
      Hung_.push_back(std::move(f));
    } else {
      Post(std::move(f));
    }
  }
  void Post(std::function<void()> f) {
    QTimer::singleShot(0, &Context_, [this, f = std::move(f)] {
      if (!Aborted_) f();
    });
  }
  void Connect() {
    if (Connected_) return;
    Connected_ = true;
    ++Drop_->Open;
  }
  void Disconnect() {
    if (!Connected_) return;
    Connected_ = false;
    --Drop_->Open;
  }

  std::shared_ptr<TFakeMaildrop> Drop_;
  TAccount Account_;
  std::string Token_;  // UseAccessToken's
  bool Opened_ = false;
  bool Connected_ = false;
  bool Aborted_ = false;
  TListing Listing_;
  std::uint64_t Expected_ = 0;
  std::vector<TFakeMessage> Listed_;
  std::unordered_map<std::string, std::size_t> Index_;
  TSourceError Error_;
  std::vector<std::function<void()>> Hung_;
  std::function<void()> Changed_;
  std::function<void()> Lost_;
  QObject Context_;  // the posted completions end with the source
  std::set<std::string> Deleted_;  // by this session, until it closes
};

void TFakeMaildrop::Release() {
  Hang.reset();
  for (TFakeSource* source : std::vector<TFakeSource*>(Live)) source->Release();
}

void TFakeMaildrop::Push() {
  for (TFakeSource* source : Live) source->Push();
}

void TFakeMaildrop::Lose() {
  for (TFakeSource* source : Live) source->Lose();
}

std::vector<TFakeMessage> Three() {
  return {Msg("a1", "Anne <anne@x>", "Un"), Msg("b2", "Bruno DUPONT <b@x>", "Deux"),
          Msg("c3", "Chloé <c@x>", "Trois")};
}

TCheckSettings Settings(int mode = 0, const QString& filter = {}) {
  TCheckSettings s;
  s.Exists = true;
  s.Host = QStringLiteral("pop.exemple.fr");
  s.UserName = QStringLiteral("alice");
  s.Password = QStringLiteral("secret");
  s.FilterMode = mode;
  s.FilterText = filter;
  return s;
}

TCheckSettings OnlyNew(int mode = 0, const QString& filter = {}) {
  TCheckSettings s = Settings(mode, filter);
  s.OnlyNew = true;
  return s;
}

// One Check call: what its callbacks were given, and the state when done ran.
struct TCheckRun {
  bool Returned = false;  // Check() has returned
  int Done = 0;
  TCheckResult Result;
  std::vector<std::pair<int, QString>> Announced;
  int OpenAtDone = -1;  // connections open when done ran
  std::size_t LogAtDone = 0;
};

// One Preview call, likewise.
struct TPreviewRun {
  bool Returned = false;
  int Done = 0;
  TPreviewResult Result;
  int OpenAtDone = -1;
};

// The engine over a fake maildrop and a private cache folder; what one check
// announced and returned. Every call checks that its done runs later, once.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cache_.isValid()); }
  void TearDown() override {
    std::vector<int> done;
    for (const auto& run : checks_) done.push_back(run->Done);
    for (const auto& run : previews_) done.push_back(run->Done);
    engine_.reset();  // no callback runs after this
    if (drop_) drop_->Release();
    Drain();
    std::size_t i = 0;
    for (const auto& run : checks_) {
      EXPECT_LE(run->Done, 1) << "done ran more than once";
      EXPECT_EQ(run->Done, done[i++]) << "done ran after the engine was gone";
    }
    for (const auto& run : previews_) {
      EXPECT_LE(run->Done, 1) << "done ran more than once";
      EXPECT_EQ(run->Done, done[i++]) << "done ran after the engine was gone";
    }
  }

  // A new engine and form (as after a restart: LastCount 0) on a new
  // maildrop with the same messages.
  TCheckEngine& Engine() {
    engine_.reset();
    lastCount_ = 0;
    auto drop = std::make_shared<TFakeMaildrop>();
    if (drop_) drop->Messages = drop_->Messages;
    drop_ = drop;
    engine_ = std::make_unique<TCheckEngine>([drop](const TAccount& account) -> std::unique_ptr<TMailSource> {
      drop->Sessions.push_back(account);
      return std::make_unique<TFakeSource>(drop, account);
    });
    engine_->CacheFolder = cache_.path();
    return *engine_;
  }
  TFakeMaildrop& Drop() { return *drop_; }

  // Starts a check with lastCount_; then runs inside done.
  std::shared_ptr<TCheckRun> StartCheck(const TCheckSettings& settings, bool online = true,
                                        std::function<void()> then = {}) {
    auto run = std::make_shared<TCheckRun>();
    checks_.push_back(run);
    std::shared_ptr<TFakeMaildrop> drop = drop_;
    engine_->Check(
        settings, lastCount_, online,
        [run](int count, const QString& tip) { run->Announced.push_back({count, tip}); },
        [run, drop, then](const TCheckResult& result) {
          EXPECT_TRUE(run->Returned) << "done ran inside Check()";
          ++run->Done;
          run->Result = result;
          run->OpenAtDone = drop->Open;
          run->LogAtDone = drop->Log.size();
          if (then) then();
        });
    run->Returned = true;
    return run;
  }
  static TCheckResult Wait(const std::shared_ptr<TCheckRun>& run) {
    EXPECT_TRUE(RunUntil([&] { return run->Done > 0; })) << "done never ran";
    return run->Result;
  }

  // One whole check of a session of its own: lastCount_ follows the result
  // as the form's LastCount does.
  TCheckResult Check(const TCheckSettings& settings, bool online = true) {
    Drop().Log.clear();
    lastRun_ = StartCheck(settings, online);
    const TCheckResult result = Wait(lastRun_);
    announced_ = lastRun_->Announced;
    if (result.Display == TDisplay::Announced) {
      EXPECT_EQ(announced_.size(), 1u);
      if (!announced_.empty()) {
        lastCount_ = announced_[0].first;
        EXPECT_EQ(result.Count, lastCount_);
        EXPECT_EQ(announced_[0].second, result.Tip);
      }
    } else {
      EXPECT_TRUE(announced_.empty());
    }
    if (result.Display == TDisplay::Updated) lastCount_ = result.Count;
    if (result.Display == TDisplay::NothingPending || result.Display == TDisplay::LoginRefused) {
      lastCount_ = 0;
    }
    EXPECT_EQ(lastRun_->OpenAtDone, 0) << "done ran before the session ended";
    EXPECT_FALSE(engine_->SessionOpen());
    EXPECT_FALSE(engine_->Checking());
    EXPECT_FALSE(Drop().Logged("FETCH")) << "a check fetched a message whole";
    return result;
  }

  std::shared_ptr<TPreviewRun> StartPreview(const std::string& id, int hint) {
    auto run = std::make_shared<TPreviewRun>();
    previews_.push_back(run);
    std::shared_ptr<TFakeMaildrop> drop = drop_;
    engine_->Preview(id, hint, [run, drop](const TPreviewResult& result) {
      EXPECT_TRUE(run->Returned) << "done ran inside Preview()";
      ++run->Done;
      run->Result = result;
      run->OpenAtDone = drop->Open;
    });
    run->Returned = true;
    return run;
  }
  static TPreviewResult Wait(const std::shared_ptr<TPreviewRun>& run) {
    EXPECT_TRUE(RunUntil([&] { return run->Done > 0; })) << "done never ran";
    return run->Result;
  }
  // One whole preview, alone.
  TPreviewResult Preview(const std::string& id, int hint) {
    Drop().Log.clear();
    const auto run = StartPreview(id, hint);
    const TPreviewResult result = Wait(run);
    EXPECT_EQ(run->OpenAtDone, 0) << "the preview reported before its session ended";
    EXPECT_FALSE(engine_->SessionOpen());
    return result;
  }

  // One action, waited for; lastCount_ follows its view as the form's
  // LastCount does.
  TActionResult Act(TMessageAction action, const std::string& id, int hint = 0) {
    Drop().Log.clear();
    std::optional<TActionResult> got;
    engine_->Act(action, id, hint, [&](const TActionResult& result) { got = result; });
    EXPECT_FALSE(got.has_value()) << "done ran inside Act()";
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); })) << "done never ran";
    EXPECT_FALSE(engine_->SessionOpen());
    if (!got) return {};
    if (got->View.Display == TDisplay::Updated) lastCount_ = got->View.Count;
    if (got->View.Display == TDisplay::NothingPending) lastCount_ = 0;
    return *got;
  }

  // The tray's click: nothing is asked of the server; the form's LastCount
  // becomes 0.
  void Click() {
    Drop().Log.clear();
    const std::size_t sessions = Drop().Sessions.size();
    engine_->MailProgramStarted();
    lastCount_ = 0;
    Drain();
    EXPECT_EQ(Drop().Sessions.size(), sessions) << "the click made a session";
    EXPECT_TRUE(Drop().Log.empty());
  }

  // One check of an empty maildrop, which gives the engine its account as
  // the form's first check does; the maildrop's messages are put back.
  void SignIn() {
    const std::vector<TFakeMessage> messages = std::exchange(Drop().Messages, {});
    EXPECT_EQ(Check(Settings()).Display, TDisplay::NothingPending);
    Drop().Messages = messages;
  }

  static std::vector<QString> Captions(const TCheckResult& result) {
    std::vector<QString> captions;
    for (const TPendingItem& item : result.Items) captions.push_back(item.Caption);
    return captions;
  }
  static std::vector<int> Numbers(const TCheckResult& result) {
    std::vector<int> numbers;
    for (const TPendingItem& item : result.Items) numbers.push_back(item.Number);
    return numbers;
  }

  QTemporaryDir cache_;
  std::unique_ptr<TCheckEngine> engine_;
  std::shared_ptr<TFakeMaildrop> drop_;
  int lastCount_ = 0;
  std::vector<std::pair<int, QString>> announced_;
  std::shared_ptr<TCheckRun> lastRun_;
  std::vector<std::shared_ptr<TCheckRun>> checks_;
  std::vector<std::shared_ptr<TPreviewRun>> previews_;
};

// --- One row per outcome of a check and per edge case.

std::vector<TFakeMessage> None() { return {}; }
std::vector<TFakeMessage> Two() { return {Three()[0], Three()[1]}; }
std::vector<TFakeMessage> LastTwo() { return {Three()[1], Three()[2]}; }
std::vector<TFakeMessage> Five() {
  std::vector<TFakeMessage> m = Three();
  m.push_back(Msg("d4", "Denise <d@x>", "Quatre"));
  m.push_back(Msg("e5", "Émile <e@x>", "Cinq"));
  return m;
}
std::vector<TFakeMessage> ThreeAndZoe() {
  std::vector<TFakeMessage> m = Three();
  m.push_back(Msg("z9", "Zoé <z@x>", "Autre"));
  return m;
}
std::vector<TFakeMessage> FirstGoneFourthCame() { return {Three()[1], Three()[2], Five()[3]}; }
std::vector<TFakeMessage> ThreeAndEmile() { return {Three()[0], Three()[1], Three()[2], Five()[4]}; }

struct OutcomeCase {
  const char* name;
  int mode;
  const char16_t* filter;
  // The maildrop of an earlier check with the same settings, which set the
  // count last announced and the pending messages the tray shows; nullptr:
  // none (LastCount 0).
  std::vector<TFakeMessage> (*before)();
  std::vector<TFakeMessage> (*mailbox)();
  TDisplay display;
  const char16_t* tip;                 // empty: no tip
  std::vector<const char16_t*> items;  // captions of the rebuilt submenu
  std::vector<int> numbers;
  int count;    // Announced, Updated: the count the tip gives
  int fetched;  // headers asked for by this check
  TSourceFailure openFailure = TSourceFailure::None;
  bool iconFile = false;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public EngineTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, GivesTheDisplayOfItsRow) {
  const OutcomeCase& c = GetParam();
  const TCheckSettings settings = Settings(c.mode, QString::fromUtf16(c.filter));
  Engine();
  if (c.before != nullptr) {
    Drop().Messages = c.before();
    Check(settings);
  }
  Drop().Messages = c.mailbox();
  if (c.openFailure != TSourceFailure::None) Drop().Failures[TStage::Open] = SourceError(c.openFailure);
  const TCheckResult result = Check(settings);
  EXPECT_EQ(result.Display, c.display);
  EXPECT_EQ(result.Tip, QString::fromUtf16(c.tip));
  std::vector<QString> items;
  for (const char16_t* item : c.items) items.push_back(QString::fromUtf16(item));
  EXPECT_EQ(Captions(result), items);
  EXPECT_EQ(Numbers(result), c.numbers);
  EXPECT_EQ(result.IconFile, c.iconFile);
  if (c.display == TDisplay::Announced || c.display == TDisplay::Updated) {
    EXPECT_EQ(result.Count, c.count);
  }
  EXPECT_EQ(Drop().HeadersFetched(), c.fetched);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeTest,
    testing::Values(
        OutcomeCase{"LoginRefused", 0, u"", Two, Three, TDisplay::LoginRefused,
                    u"Mavik 1.0: non connecté sur Internet!", {}, {}, 0, 0, TSourceFailure::CredentialsRefused},
        OutcomeCase{"LoginRefusedInMode2ShowsTheIconFile", 2, u"x", nullptr, Three, TDisplay::LoginRefused,
                    u"Mavik 1.0: non connecté sur Internet!", {}, {}, 0, 0, TSourceFailure::CredentialsRefused,
                    true},
        OutcomeCase{"NothingPending", 0, u"", Three, None, TDisplay::NothingPending,
                    u"Mavik 1.0: Sans Filtre - Pas de messages en attente", {}, {}, 0, 0},
        OutcomeCase{"NothingMatchingMode1", 1, u"zoé", ThreeAndZoe, Three, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre: zoé] en attente", {}, {}, 0, 0},
        OutcomeCase{"NothingMatchingMode2", 2, u"zoé", nullptr, Three, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre :zoé] en attente", {}, {}, 0, 3},
        OutcomeCase{"EmptyMailboxMode2SaysT4", 2, u"x", nullptr, None, TDisplay::NothingPending,
                    u"Mavik 1.0: Pas de messages [Filtre: x] en attente", {}, {}, 0, 0},
        OutcomeCase{"FirstAnnouncementHasTheTrailingBlank", 0, u"", nullptr, Three, TDisplay::Announced,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Anne - Sujet: Un", u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois"}, {1, 2, 3}, 3, 3},
        OutcomeCase{"CountGrewAboveLastCount", 0, u"", Two, Three, TDisplay::Announced,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Anne - Sujet: Un", u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois"}, {1, 2, 3}, 3, 1},
        OutcomeCase{"CountEqualChangesNothing", 0, u"", Three, Three, TDisplay::Kept, u"", {}, {}, 0, 0},
        // Messages that left take their items and their count with them,
        // without sound; the items keep the separator of the announcement.
        OutcomeCase{"CountSmallerUpdatesTheTipAndTheItems", 0, u"", Five, Three, TDisplay::Updated,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Anne - Sujet: Un", u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois"}, {1, 2, 3}, 3, 0},
        OutcomeCase{"FirstMessageLeftRenumbersTheItems", 0, u"", Three, LastTwo, TDisplay::Updated,
                    u"Mavik 1.0: Sans Filtre - 2 message(s) en attente",
                    {u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois"}, {1, 2}, 2, 0},
        OutcomeCase{"MatchLeftUpdatesTheFilteredCount", 1, u"n", Three, LastTwo, TDisplay::Updated,
                    u"Mavik 1.0: 1 message(s) [Filtre: n] en attente", {u"Bruno DUPONT - Sujet: Deux"}, {1}, 1, 0},
        OutcomeCase{"MessageOutsideTheFilterLeftChangesNothing", 1, u"n", Three, Two, TDisplay::Kept, u"", {}, {},
                    0, 0},
        // A new id is announced although the count did not grow.
        OutcomeCase{"OneLeftOneCameIsAnnounced", 0, u"", Three, FirstGoneFourthCame, TDisplay::Announced,
                    u"Mavik 1.0: Sans Filtre - 3 message(s) en attente",
                    {u"Bruno DUPONT - Sujet: Deux", u"Chloé - Sujet: Trois", u"Denise - Sujet: Quatre"}, {1, 2, 3}, 3,
                    1},
        OutcomeCase{"OneMatchLeftOneCameIsAnnounced", 1, u"n", Three, FirstGoneFourthCame, TDisplay::Announced,
                    u"Mavik 1.0: 2 message(s) [Filtre: n] en attente",
                    {u"Bruno DUPONT - Sujet: Deux", u"Denise - Sujet: Quatre"}, {1, 3}, 2, 1},
        OutcomeCase{"NewMessageOutsideTheFilterChangesNothing", 1, u"n", Three, ThreeAndEmile, TDisplay::Kept,
                    u"", {}, {}, 0, 1},
        OutcomeCase{"FilterOnTheNameIgnoresAsciiCase", 1, u"dupont", nullptr, Three, TDisplay::Announced,
                    u"Mavik 1.0: 1 message(s) [Filtre: dupont] en attente", {u"Bruno DUPONT - Sujet: Deux"}, {2}, 1,
                    3},
        OutcomeCase{"FilterOnTheSubject", 2, u"TROIS", nullptr, Three, TDisplay::Announced,
                    u"Mavik 1.0: 1 message(s) [Filtre: TROIS] en attente", {u"Chloé - Sujet: Trois"}, {3}, 1, 3},
        OutcomeCase{"MatchesNotAboveLastCountChangeNothing", 1, u"n", Three, Three, TDisplay::Kept, u"", {}, {}, 0,
                    0}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Every call of this file checks that done runs later, from the event loop:
// here also for the checks that end before any session.
TEST_F(EngineTest, GateLeavesEverythingAsItWasWithoutContactingTheServer) {
  struct Case {
    const char* name;
    TCheckSettings settings;
    bool online;
  };
  TCheckSettings modeThree = Settings(3);
  TCheckSettings noHost = Settings();
  noHost.Host.clear();
  TCheckSettings noStore;  // the settings key is missing
  for (const Case& c : {Case{"mode 3", modeThree, true}, Case{"off line", Settings(), false},
                        Case{"no server", noHost, true}, Case{"no settings", noStore, true}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    const TCheckResult result = Check(c.settings, c.online);
    EXPECT_EQ(result.Display, TDisplay::Unchanged);
    EXPECT_TRUE(Drop().Log.empty());
    EXPECT_TRUE(Drop().Sessions.empty());
  }
}

TEST_F(EngineTest, EmptySettingsKeepWhatThePreviousCheckHad) {
  Engine();
  Drop().Messages = Three();
  Check(Settings());
  TCheckSettings empty = Settings();
  empty.Host.clear();
  empty.UserName.clear();
  empty.Password.clear();
  lastCount_ = 0;
  EXPECT_EQ(Check(empty).Display, TDisplay::Announced);
  ASSERT_EQ(Drop().Sessions.size(), 2u);
  EXPECT_EQ(Drop().Sessions.back().Host, QStringLiteral("pop.exemple.fr"));
  EXPECT_EQ(Drop().Sessions.back().UserName, "alice");
  EXPECT_EQ(Drop().Sessions.back().Password, "secret");
}

TEST_F(EngineTest, FailuresBeforeTheMailboxWasReachedChangeOnlyTheTip) {
  Engine();
  TCheckSettings noPassword = Settings();
  noPassword.Password.clear();
  TCheckResult result = Check(noPassword);
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_EQ(result.Tip, QStringLiteral("Mavik 1.0: mot de passe manquant (Menu-Paramètres)"));
  EXPECT_TRUE(Drop().Log.empty()) << "a login was tried without a password";
  // The credential store did not answer: it may hold the password.
  noPassword.CredentialStoreSilent = true;
  EXPECT_EQ(Check(noPassword).Tip, QStringLiteral("Mavik 1.0: le trousseau de mots de passe ne répond pas"));
  EXPECT_TRUE(Drop().Log.empty()) << "a login was tried without a password";
  EXPECT_TRUE(Drop().Sessions.empty());

  // A refused certificate goes to the result for the settings dialog.
  test::TestCertificates certificates;
  TSourceError tls = SourceError(TSourceFailure::SecurityRefused);
  tls.Refused = {QStringLiteral("pop.exemple.fr"), certificates.SelfSigned().Certificate, Reason()};
  Drop().Failures[TStage::Open] = tls;
  result = Check(Settings());
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_FALSE(result.Reached);
  EXPECT_EQ(result.Tip, QStringLiteral("Mavik 1.0: Connexion sécurisée refusée : raison"));
  EXPECT_EQ(result.Refused.Server, QStringLiteral("pop.exemple.fr"));
  EXPECT_EQ(result.Refused.Certificate, certificates.SelfSigned().Certificate);
  EXPECT_EQ(result.Refused.Reason, Reason());
}

// Open is the connection and the sign-in: a failure of either is one row.
// The time of the last check that read the mailbox comes with every result:
// none before one did, and a failure keeps that of the check before it.
TEST_F(EngineTest, ResultsCarryTheTimeOfTheLastCheckThatReadTheMailbox) {
  Engine();
  Drop().Failures[TStage::Open] = SourceError(TSourceFailure::Unreachable);
  EXPECT_TRUE(Check(Settings()).LastSuccess.isNull());
  Drop().Failures.clear();
  const QDateTime before = QDateTime::currentDateTime();
  const TCheckResult read = Check(Settings());
  ASSERT_NE(read.Display, TDisplay::Failure);
  EXPECT_GE(read.LastSuccess, before);
  EXPECT_LE(read.LastSuccess, QDateTime::currentDateTime());
  Drop().Failures[TStage::Open] = SourceError(TSourceFailure::Unreachable);
  const TCheckResult failed = Check(Settings());
  EXPECT_EQ(failed.Display, TDisplay::Failure);
  EXPECT_EQ(failed.LastSuccess, read.LastSuccess);
  TCheckSettings noPassword = Settings();
  noPassword.Password.clear();
  EXPECT_EQ(Check(noPassword).LastSuccess, read.LastSuccess);
}

TEST_F(EngineTest, MailboxNotReachedSaysWhyInTheTip) {
  const QString host = QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (%1)");
  struct Case {
    const char* name;
    TSourceError error;
    TDisplay display;
    QString tip;
  };
  for (const Case& c : {
           Case{"name not found", SourceError(TSourceFailure::Unreachable, TUnreachable::Lookup), TDisplay::Failure,
                host.arg(QStringLiteral("nom inconnu"))},
           Case{"connection refused", SourceError(TSourceFailure::Unreachable, TUnreachable::Connection),
                TDisplay::Failure, host.arg(QStringLiteral("connexion refusée"))},
           Case{"no answer in time", SourceError(TSourceFailure::Unreachable, TUnreachable::TimeOut), TDisplay::Failure,
                host.arg(QStringLiteral("pas de réponse dans le délai"))},
           Case{"closed on the way", SourceError(TSourceFailure::Unreachable, TUnreachable::Closed), TDisplay::Failure,
                host.arg(QStringLiteral("connexion fermée par le serveur"))},
           Case{"greeting refused", SourceError(TSourceFailure::Unreachable, TUnreachable::Greeting), TDisplay::Failure,
                host.arg(QStringLiteral("accueil refusé"))},
           Case{"refused for now", SourceError(TSourceFailure::TemporarilyRefused), TDisplay::Failure,
                QStringLiteral("Mavik 1.0: Connexion sécurisée refusée : raison")},
           Case{"login refused for a reason the server did not name", SourceError(TSourceFailure::CredentialsRefused),
                TDisplay::LoginRefused, QStringLiteral("Mavik 1.0: non connecté sur Internet!")},
           Case{"user name or password refused", CredentialsNamed(), TDisplay::LoginRefused,
                QStringLiteral("Mavik 1.0: identifiant ou mot de passe refusé par pop.exemple.fr")},
           Case{"greeting too long", SourceError(TSourceFailure::TooLarge), TDisplay::Failure,
                host.arg(QStringLiteral("réponse trop longue"))}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    Drop().Failures[TStage::Open] = c.error;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(result.Display, c.display);
    EXPECT_EQ(result.Tip, c.tip);
    EXPECT_EQ(result.Reached, c.display == TDisplay::LoginRefused);
    EXPECT_TRUE(result.Refused.Certificate.isNull());
    EXPECT_FALSE(Drop().Logged("LIST"));
  }
}

// Signed in, the listing fails: a failure (never "nothing pending"), and what
// the tray shows and the cache hold stay for the next check.
TEST_F(EngineTest, ListingFailedAfterTheSignInIsAFailureThatKeepsEverything) {
  const QString refusal = QStringLiteral("Commande refusée par le serveur : -ERR boîte verrouillée");
  struct Case {
    const char* name;
    TSourceError error;
    QString tip;
  };
  for (const Case& c : {
           Case{"refused", SourceError(TSourceFailure::Protocol, TUnreachable::Connection, refusal),
                QStringLiteral("Mavik 1.0: ") + refusal},
           Case{"refused for now", SourceError(TSourceFailure::TemporarilyRefused, TUnreachable::Connection, refusal),
                QStringLiteral("Mavik 1.0: ") + refusal},
           Case{"no answer in time", SourceError(TSourceFailure::Unreachable, TUnreachable::TimeOut),
                QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (pas de réponse dans le délai)")},
           Case{"listing too long", SourceError(TSourceFailure::TooLarge),
                QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (réponse trop longue)")}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    lastCount_ = 0;
    Check(Settings());
    Drop().Failures[TStage::List] = c.error;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(result.Display, TDisplay::Failure);
    EXPECT_EQ(result.Tip, c.tip);
    EXPECT_TRUE(result.Items.empty());
    EXPECT_EQ(Drop().HeadersFetched(), 0);
    EXPECT_EQ(engine_->Cache().Size(), 3u);
    THeadlineCache file;
    file.Load(cache_.path(), Drop().Sessions.back());
    EXPECT_EQ(file.Size(), 3u) << "a failed listing emptied the cache";

    Drop().Failures.clear();
    EXPECT_EQ(Check(Settings()).Display, TDisplay::Kept) << "the failure changed what the tray shows";
    EXPECT_EQ(Drop().HeadersFetched(), 0);
  }
}

// After the announcement: what came is shown and cached, a header that did
// not come is fetched again at the next announcement.
TEST_F(EngineTest, FailuresAfterTheAnnouncementKeepWhatCame) {
  struct Case {
    const char* name;
    TStage stage;
    std::vector<QString> captions;
    int fetchedAgain;
  };
  for (const Case& c : {
           Case{"session ended during the headers", TStage::Headers,
                {QStringLiteral("Anne - Sujet: Un"), QStringLiteral(" - Sujet: "), QStringLiteral(" - Sujet: ")}, 2},
           Case{"end of the session refused", TStage::Close,
                {QStringLiteral("Anne - Sujet: Un"), QStringLiteral("Bruno DUPONT - Sujet: Deux"),
                 QStringLiteral("Chloé - Sujet: Trois")},
                0}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    Drop().Failures[c.stage] = SourceError(TSourceFailure::Unreachable, TUnreachable::Closed);
    Drop().HeadersBeforeFailure = 1;
    lastCount_ = 0;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(result.Display, TDisplay::Announced);
    EXPECT_EQ(Captions(result), c.captions);
    Drop().Failures.clear();
    lastCount_ = 0;
    Check(Settings());
    EXPECT_EQ(Drop().HeadersFetched(), c.fetchedAgain);
  }
}

// Counting in a filtered mode needs every header: a session that ends on
// the way leaves the count unknown, a failure as at the deadline (never
// "nothing pending"); the headers that came are kept.
TEST_F(EngineTest, SessionEndedWhileCountingIsAFailure) {
  Engine();
  Drop().Messages = Three();
  Drop().Failures[TStage::Headers] = SourceError(TSourceFailure::Unreachable, TUnreachable::Closed);
  Drop().HeadersBeforeFailure = 1;
  const TCheckResult result = Check(Settings(2, QStringLiteral("trois")));
  EXPECT_EQ(result.Display, TDisplay::Failure);
  EXPECT_EQ(result.Tip,
            QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (connexion fermée par le serveur)"));
  Drop().Failures.clear();
  const TCheckResult again = Check(Settings(2, QStringLiteral("trois")));
  EXPECT_EQ(Drop().HeadersFetched(), 2);
  EXPECT_EQ(Captions(again), (std::vector<QString>{QStringLiteral("Chloé - Sujet: Trois")}));
}

TEST_F(EngineTest, HeaderThatCannotBeFetchedOrParsedGivesWhatCouldBeRead) {
  Engine();
  Drop().Messages = Three();
  Drop().Messages[1].Header = "From: =?utf-8?Q?Ab=C3=AEm=C3=A9?= <a@x>\r\nSubject: Cass\xC3\xA9\r\n\r\n";
  Drop().RefusedHeaders = {"c3"};
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Anne - Sujet: Un"),
                                                    QStringLiteral("Abîmé - Sujet: Cassé"),
                                                    QStringLiteral(" - Sujet: ")}));
  EXPECT_EQ(engine_->Cache().Find("c3"), nullptr);
  // The refused one is fetched again at the next announcement.
  lastCount_ = 0;
  Check(Settings());
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "LIST", "HEADERS c3", "CLOSE"}));
}

// A server that cannot give a header without marking the message read: the
// check shows empty headlines and never fetches a message whole (Check()
// looks for any FETCH).
TEST_F(EngineTest, SourceWithoutHeadersGivesEmptyHeadlinesUncached) {
  Engine();
  Drop().Messages = Three();
  Drop().Top = false;
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(result.Display, TDisplay::Announced);
  EXPECT_EQ(Captions(result), std::vector<QString>(3, QStringLiteral(" - Sujet: ")));
  EXPECT_EQ(engine_->Cache().Size(), 0u);
}

// --- Sessions: one check at a time, the tray's click, the engine's end.

TEST_F(EngineTest, NestedCheckChangesNothingAndTheRunningOneKeepsItsAccount) {
  struct Case {
    const char* name;
    bool listFails;
  };
  for (const Case& c : {Case{"listed", false}, Case{"listing timed out", true}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    Drop().Hang = TStage::List;
    if (c.listFails) Drop().Failures[TStage::List] = SourceError(TSourceFailure::Unreachable, TUnreachable::TimeOut);
    lastCount_ = 0;
    const auto first = StartCheck(Settings());
    ASSERT_TRUE(RunUntil([&] { return Drop().Logged("LIST"); }));
    EXPECT_TRUE(engine_->Checking());

    TCheckSettings other = Settings();
    other.Host = QStringLiteral("pop.ailleurs.fr");
    other.UserName = QStringLiteral("bob");
    other.Password = QStringLiteral("autre");
    other.Port = 995;
    const auto nested = StartCheck(other);
    EXPECT_EQ(Wait(nested).Display, TDisplay::Unchanged);
    EXPECT_TRUE(nested->Announced.empty());
    EXPECT_EQ(Drop().Sessions.size(), 1u) << "the nested check made a session";
    EXPECT_EQ(first->Done, 0);

    Drop().Release();
    const TCheckResult result = Wait(first);
    ASSERT_EQ(Drop().Sessions.size(), 1u);
    const TAccount& account = Drop().Sessions[0];
    EXPECT_EQ(account.Host, QStringLiteral("pop.exemple.fr"));
    EXPECT_EQ(account.UserName, "alice");
    EXPECT_EQ(account.Password, "secret");
    EXPECT_EQ(account.Port, 110);
    if (c.listFails) {
      EXPECT_EQ(result.Display, TDisplay::Failure);
      EXPECT_EQ(result.Tip,
                QStringLiteral("Mavik 1.0: serveur pop.exemple.fr injoignable (pas de réponse dans le délai)"));
    } else {
      EXPECT_EQ(result.Display, TDisplay::Announced);
      TAccount bob;
      bob.Host = other.Host;
      bob.Port = other.Port;
      bob.UserName = "bob";
      EXPECT_TRUE(QFileInfo::exists(THeadlineCache::FilePath(cache_.path(), account)));
      EXPECT_FALSE(QFileInfo::exists(THeadlineCache::FilePath(cache_.path(), bob)));
    }
    EXPECT_FALSE(engine_->Checking());
  }
}

// The form starts its next check from the done of the last one.
TEST_F(EngineTest, DoneMayStartTheNextCheck) {
  Engine();
  Drop().Messages = Three();
  std::shared_ptr<TCheckRun> second;
  const auto first = StartCheck(Settings(), true, [&] {
    EXPECT_FALSE(engine_->Checking());
    EXPECT_FALSE(engine_->SessionOpen());
    second = StartCheck(Settings());
  });
  EXPECT_EQ(Wait(first).Display, TDisplay::Announced);
  ASSERT_TRUE(RunUntil([&] { return second && second->Done > 0; }));
  EXPECT_EQ(second->Result.Display, TDisplay::Announced);
  EXPECT_EQ(Drop().Sessions.size(), 2u);
}

// What a check found before the tray's click is not shown after it.
TEST_F(EngineTest, ClickDuringACheckMakesItChangeNothing) {
  struct Case {
    const char* name;
    TStage hang;
    int mode;
    const char16_t* filter;
    const char* request;
  };
  for (const Case& c : {Case{"signing in", TStage::Open, 0, u"", "OPEN"},
                        Case{"listing", TStage::List, 0, u"", "LIST"},
                        Case{"fetching the headers to count", TStage::Headers, 2, u"n", "HEADERS"}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    Drop().Hang = c.hang;
    lastCount_ = 0;
    const TCheckSettings settings = Settings(c.mode, QString::fromUtf16(c.filter));
    const auto run = StartCheck(settings);
    ASSERT_TRUE(RunUntil([&] { return Drop().Logged(c.request); }));
    engine_->MailProgramStarted();
    Drop().Release();
    EXPECT_EQ(Wait(run).Display, TDisplay::Unchanged);
    EXPECT_TRUE(run->Announced.empty());
    EXPECT_TRUE(RunUntil([&] { return Drop().Open == 0 && !engine_->SessionOpen(); }));
    lastCount_ = 0;
    EXPECT_EQ(Check(settings).Display, TDisplay::Announced) << "the check after the click";
  }
}

// Abort (the program quits) and the engine's end: every session ends at
// once and no callback runs, even when the source's requests complete.
TEST_F(EngineTest, AbortEndsEverySessionWithoutCallback) {
  struct Case {
    const char* name;
    bool destroy;
    bool preview;
  };
  for (const Case& c : {Case{"abort during a check", false, false}, Case{"abort during a preview", false, true},
                        Case{"end during a check", true, false}, Case{"end during a preview", true, true}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    SignIn();
    Drop().Hang = c.preview ? TStage::Fetch : TStage::List;
    std::shared_ptr<TCheckRun> check;
    std::shared_ptr<TPreviewRun> preview;
    if (c.preview) {
      preview = StartPreview("c3", 3);
    } else {
      check = StartCheck(Settings());
    }
    ASSERT_TRUE(RunUntil([&] { return Drop().Logged(c.preview ? "FETCH" : "LIST"); }));
    if (c.destroy) {
      engine_.reset();
    } else {
      engine_->Abort();
      EXPECT_FALSE(engine_->SessionOpen());
      EXPECT_FALSE(engine_->Checking());
    }
    EXPECT_EQ(Drop().Open, 0);
    Drop().Release();
    Drain();
    EXPECT_EQ(c.preview ? preview->Done : check->Done, 0);
  }
}

// --- The headline cache.

TEST_F(EngineTest, SameMailboxTwiceFetchesNothingButTheListing) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    lastCount_ = 0;
    Check(Settings(mode, QStringLiteral("n")));
    EXPECT_EQ(Drop().HeadersFetched(), 3);
    lastCount_ = 0;  // announces again, from the cache
    const TCheckResult again = Check(Settings(mode, QStringLiteral("n")));
    EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "LIST", "CLOSE"}));
    EXPECT_EQ(again.Display, TDisplay::Announced);
    EXPECT_FALSE(again.Items.empty());
    EXPECT_EQ(again.Items[0].Caption.contains(QStringLiteral("Anne")), true);
  }
}

// A check whose listing is the last one's, with the same inputs, ends as the
// last one did without a step per message; any change reads the listing.
TEST_F(EngineTest, SameListingEndsAsTheLastCheckDid) {
  Engine();
  Drop().Digests = true;
  Drop().Messages = Three();
  EXPECT_EQ(Check(Settings()).Display, TDisplay::Announced);
  EXPECT_FALSE(Drop().Logged("LIST same"));
  EXPECT_EQ(Check(Settings()).Display, TDisplay::Kept);
  EXPECT_TRUE(Drop().Logged("LIST same"));
  EXPECT_EQ(Check(Settings()).Display, TDisplay::Kept);
  EXPECT_TRUE(Drop().Logged("LIST same"));
  // Another message: read and announced.
  Drop().Messages = ThreeAndZoe();
  TCheckResult result = Check(Settings());
  EXPECT_EQ(result.Display, TDisplay::Announced);
  EXPECT_EQ(result.Count, 4);
  EXPECT_FALSE(Drop().Logged("LIST same"));
  // Other inputs: another filter, the tray's click.
  EXPECT_EQ(Check(Settings(1, QStringLiteral("zo"))).Display, TDisplay::Updated);
  EXPECT_FALSE(Drop().Logged("LIST same"));
  engine_->MailProgramStarted();
  lastCount_ = 0;
  EXPECT_EQ(Check(Settings(1, QStringLiteral("zo"))).Display, TDisplay::Announced);
  EXPECT_FALSE(Drop().Logged("LIST same"));
  // An empty mailbox stays "nothing pending", its tip and all.
  Drop().Messages = {};
  const TCheckResult empty = Check(Settings());
  ASSERT_EQ(empty.Display, TDisplay::NothingPending);
  const TCheckResult emptyAgain = Check(Settings());
  EXPECT_TRUE(Drop().Logged("LIST same"));
  EXPECT_EQ(emptyAgain.Display, TDisplay::NothingPending);
  EXPECT_EQ(emptyAgain.Tip, empty.Tip);
}

TEST_F(EngineTest, CacheFollowsTheListing) {
  Engine();
  Drop().Messages = Three();
  Check(Settings(1, QStringLiteral("e")));

  // A new message: one header fetched.
  Drop().Messages.push_back(Msg("d4", "Denise <d@x>", "Quatre"));
  TCheckResult result = Check(Settings(1, QStringLiteral("e")));
  EXPECT_EQ(Drop().HeadersFetched(), 1);
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "LIST", "HEADERS d4", "CLOSE"}));
  EXPECT_EQ(result.Items.back().Caption, QStringLiteral("Denise - Sujet: Quatre"));

  // A deleted message leaves the cache and the menu; the others keep their
  // headlines under their new numbers.
  Drop().Messages.erase(Drop().Messages.begin());
  result = Check(Settings(1, QStringLiteral("e")));
  EXPECT_EQ(Drop().HeadersFetched(), 0);
  EXPECT_EQ(engine_->Cache().Size(), 3u);
  EXPECT_EQ(engine_->Cache().Find("a1"), nullptr);
  EXPECT_EQ(result.Display, TDisplay::Updated);
  EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Denise - Sujet: Quatre")}));
  EXPECT_EQ(Numbers(result), (std::vector<int>{3}));

  // New ids under the same numbers: fetched, and shown, as new messages.
  Drop().Messages = {Msg("x1", "Xavier <x@x>", "Autre"), Msg("y2", "Yvette <y@x>", "Encore"),
                     Msg("z3", "Zoé <z@x>", "Fin")};
  lastCount_ = 0;
  result = Check(Settings(0));
  EXPECT_EQ(Drop().HeadersFetched(), 3);
  EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Xavier - Sujet: Autre"),
                                                    QStringLiteral("Yvette - Sujet: Encore"),
                                                    QStringLiteral("Zoé - Sujet: Fin")}));
}

// Messages without an id the server vouches for get session ids, which are
// never cached.
TEST_F(EngineTest, MessagesWithoutTrustedIdsAreFetchedAtEveryCheck) {
  struct Case {
    const char* name;
    bool uidl;
    std::vector<std::string> ids;  // as the server gives them (empty: none)
    int fetchedAgain;
    std::size_t cached;
  };
  for (const Case& c : {Case{"no ids on the server", false, {"a1", "b2", "c3"}, 3, 0},
                        Case{"duplicated or invalid ids left empty", true, {"", "", "c3"}, 2, 1}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    Drop().Uidl = c.uidl;
    for (std::size_t i = 0; i < c.ids.size(); ++i) Drop().Messages[i].Id = c.ids[i];
    lastCount_ = 0;
    Check(Settings(2, QStringLiteral("n")));
    lastCount_ = 0;
    const TCheckResult again = Check(Settings(2, QStringLiteral("n")));
    EXPECT_EQ(Drop().HeadersFetched(), c.fetchedAgain);
    EXPECT_EQ(Captions(again), (std::vector<QString>{QStringLiteral("Anne - Sujet: Un")}));
    ASSERT_EQ(again.Items.size(), 1u);
    EXPECT_TRUE(IsSessionId(again.Items[0].Id)) << again.Items[0].Id;
    EXPECT_EQ(engine_->Cache().Size(), c.cached);
  }
}

TEST_F(EngineTest, CacheSurvivesARestartInAPrivateFile) {
  Engine();
  Drop().Messages = Three();
  Check(Settings());
  const QString file = THeadlineCache::FilePath(cache_.path(), Drop().Sessions.back());
  ASSERT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(QFileInfo(file).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(cache_.path()).absoluteFilePath());

  Engine();  // a restart
  lastCount_ = 0;
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Drop().HeadersFetched(), 0);
  ASSERT_EQ(result.Items.size(), 3u);
  EXPECT_EQ(result.Items[2].Caption, QStringLiteral("Chloé - Sujet: Trois"));
}

// What Save writes, Load reads back as it was: null and empty texts kept
// apart, characters outside the BMP, an unparsed header, the seen ids; the
// file replaces the previous one and leaves no temporary file beside it.
TEST(HeadlineCacheTest, SavedFileReadsBackAsWritten) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  TAccount account;
  account.Host = QStringLiteral("pop.exemple.fr");
  account.UserName = "alice";
  const std::map<std::string, THeadline> rows = {
      {"null-name", {QString(), QStringLiteral("Sujet"), true}},
      {"empty-texts", {QStringLiteral(""), QStringLiteral(""), true}},
      {"beyond-bmp", {QStringLiteral("Zo\u00e9 \U0001F600"), QStringLiteral("\u00c9t\u00e9 \U0001D11E"), false}},
      {std::string(70, 'x'), {QStringLiteral("Long"), QString(), true}},
  };
  for (int save = 0; save < 2; ++save) {  // the second replaces the first
    THeadlineCache cache;
    cache.Load(folder.path(), account);
    for (const auto& [id, headline] : rows) cache.Put(id, headline);
    cache.Seen = {"null-name", "gone"};
    ASSERT_TRUE(cache.Save());
  }
  THeadlineCache read;
  read.Load(folder.path(), account);
  EXPECT_EQ(read.Size(), rows.size());
  for (const auto& [id, headline] : rows) {
    SCOPED_TRACE(id);
    const THeadline* found = read.Find(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, headline);
    EXPECT_EQ(found->Name.isNull(), headline.Name.isNull());
    EXPECT_EQ(found->Subject.isNull(), headline.Subject.isNull());
  }
  EXPECT_EQ(read.Seen, (std::set<std::string>{"gone", "null-name"}));
  const QString file = THeadlineCache::FilePath(folder.path(), account);
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});
  EXPECT_EQ(QFileInfo(file).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// A file is believed only for the account (server, port, user name) and the
// protocol it was written for, whatever its name: a file written for alice
// and copied under another account's name is ignored.
TEST(HeadlineCacheTest, FileOfAnotherAccountUnderThisAccountsNameIsIgnored) {
  QTemporaryDir folder, elsewhere;
  ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
  TAccount alice;
  alice.Host = QStringLiteral("pop.exemple.fr");
  alice.UserName = "alice";
  alice.Password = "secret";
  {
    THeadlineCache cache;
    cache.Load(folder.path(), alice);
    cache.Put("a1", {QStringLiteral("Anne"), QStringLiteral("Un"), true});
    cache.Seen = {"a1"};
    ASSERT_TRUE(cache.Save());
  }
  const QString written = THeadlineCache::FilePath(folder.path(), alice);
  TAccount bob = alice;
  bob.UserName = "bob";
  TAccount otherPort = alice;
  otherPort.Port = 995;
  TAccount otherHost = alice;
  otherHost.Host = QStringLiteral("pop.ailleurs.fr");
  TAccount otherPassword = alice;
  otherPassword.Password = "autre";
  struct Case {
    const char* name;
    QString folder;
    TAccount account;
    std::string_view protocol;
    bool read;
  };
  for (const Case& c : {Case{"alice's file in another folder", elsewhere.path(), alice, kPop3Protocol, true},
                        Case{"alice with another password", folder.path(), otherPassword, kPop3Protocol, true},
                        Case{"another user name", folder.path(), bob, kPop3Protocol, false},
                        Case{"another port", folder.path(), otherPort, kPop3Protocol, false},
                        Case{"another server", folder.path(), otherHost, kPop3Protocol, false},
                        Case{"another protocol", folder.path(), alice, "imap", false}}) {
    SCOPED_TRACE(c.name);
    const QString target = THeadlineCache::FilePath(c.folder, c.account, c.protocol);
    if (!c.read) {
      ASSERT_NE(target, written) << "the row would not test the key";
    }
    if (target != written) {
      QFile::remove(target);
      ASSERT_TRUE(QFile::copy(written, target));
    }
    THeadlineCache cache;
    cache.Load(c.folder, c.account, c.protocol);
    EXPECT_EQ(cache.Size(), c.read ? 1u : 0u);
    EXPECT_EQ(cache.Seen, c.read ? std::set<std::string>{"a1"} : std::set<std::string>{});
  }
}

TEST_F(EngineTest, FolderOfTheCacheIsPrivate) {
  Engine();
  engine_->CacheFolder = cache_.filePath(QStringLiteral("Mavik"));
  Drop().Messages = Three();
  Check(Settings());
  EXPECT_EQ(QFileInfo(engine_->CacheFolder).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser | QFileDevice::ExeUser);
}

TEST_F(EngineTest, DamagedCacheFileIsIgnoredAndRebuilt) {
  struct Case {
    const char* name;
    std::function<QByteArray(const QByteArray&)> damage;
  };
  for (const Case& c : {
           Case{"truncated", [](const QByteArray& b) { return b.left(b.size() / 2); }},
           Case{"one byte changed",
                [](const QByteArray& b) {
                  QByteArray d = b;
                  d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x20);
                  return d;
                }},
           Case{"another version",
                [](const QByteArray& b) {
                  QByteArray d = b;
                  d[4 + 7 + 3] = 9;  // the low byte of the version, after the magic's length and bytes
                  return d;
                }},
           Case{"empty", [](const QByteArray&) { return QByteArray(); }},
           Case{"garbage", [](const QByteArray&) { return QByteArray(5000, '\xFF'); }}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    lastCount_ = 0;
    Check(Settings());
    const QString path = THeadlineCache::FilePath(cache_.path(), Drop().Sessions.back());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray damaged = c.damage(file.readAll());
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(damaged);
    file.close();

    Engine();
    lastCount_ = 0;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(Drop().HeadersFetched(), 3) << "a damaged file was believed";
    ASSERT_FALSE(result.Items.empty());
    EXPECT_EQ(Captions(result)[0], QStringLiteral("Anne - Sujet: Un"));
    Engine();  // and rebuilt
    lastCount_ = 0;
    Check(Settings());
    EXPECT_EQ(Drop().HeadersFetched(), 0);
  }
}

TEST_F(EngineTest, UnwritableCacheIsLeftAloneAndTheCheckGoesOn) {
  QFile blocker(cache_.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Engine();
  engine_->CacheFolder = blocker.fileName() + QStringLiteral("/Mavik");  // cannot be made
  Drop().Messages = Three();
  EXPECT_EQ(Check(Settings()).Items.size(), 3u);
  // Within the run the cache still answers.
  lastCount_ = 0;
  EXPECT_EQ(Check(Settings()).Items.size(), 3u);
  EXPECT_EQ(Drop().HeadersFetched(), 0);
}

// Each other account has a file of its own; alice's file copied under its
// name is not believed either.
TEST_F(EngineTest, AnotherAccountNeverSeesTheCache) {
  Engine();
  Drop().Messages = Three();
  Check(Settings());
  const QString first = THeadlineCache::FilePath(cache_.path(), Drop().Sessions.back());
  for (auto change : {+[](TCheckSettings& s) { s.UserName = QStringLiteral("bob"); },
                      +[](TCheckSettings& s) { s.Port = 995; },
                      +[](TCheckSettings& s) { s.Host = QStringLiteral("pop.ailleurs.fr"); }}) {
    TCheckSettings other = Settings();
    change(other);
    TAccount account;
    account.Host = other.Host;
    account.Port = other.Port;
    account.UserName = other.UserName.toStdString();
    const QString copy = THeadlineCache::FilePath(cache_.path(), account);
    QFile::remove(copy);
    ASSERT_TRUE(QFile::copy(first, copy));
    lastCount_ = 0;
    Check(other);
    EXPECT_EQ(Drop().HeadersFetched(), 3);
    EXPECT_EQ(THeadlineCache::FilePath(cache_.path(), Drop().Sessions.back()), copy);
    EXPECT_NE(copy, first);
  }
  // The first account's file is still there for it.
  Engine();
  lastCount_ = 0;
  Check(Settings());
  EXPECT_EQ(Drop().HeadersFetched(), 0);
}

// --- "Nouveaux": messages already announced when the mail program was started.

TEST_F(EngineTest, OnlyNewMessagesAreAnnouncedAfterTheMailProgramStarted) {
  struct Case {
    const char* name;
    bool onlyNew;
    bool uidl;
    int countAfter;  // announced count once a fourth message came
  };
  for (const Case& c : {Case{"Nouveaux 1", true, true, 1}, Case{"Nouveaux 0", false, true, 4},
                        Case{"no ids on the server", true, false, 4}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    Drop().Uidl = c.uidl;
    TCheckSettings settings = Settings();
    settings.OnlyNew = c.onlyNew;
    lastCount_ = 0;
    Check(settings);
    Click();
    if (!c.uidl) {
      EXPECT_TRUE(engine_->Cache().Seen.empty()) << "a session id was acknowledged";
    }
    lastCount_ = 0;
    const TCheckResult same = Check(settings);
    EXPECT_EQ(same.Display, c.onlyNew && c.uidl ? TDisplay::NothingPending : TDisplay::Announced);

    Engine();  // a restart keeps the ids
    Drop().Uidl = c.uidl;
    Drop().Messages.push_back(Msg("d4", "Denise <d@x>", "Quatre"));
    lastCount_ = 0;
    const TCheckResult after = Check(settings);
    ASSERT_EQ(after.Display, TDisplay::Announced);
    EXPECT_EQ(announced_[0].first, c.countAfter);
    ASSERT_EQ(after.Items.size(), static_cast<std::size_t>(c.countAfter));
    EXPECT_EQ(after.Items.back().Number, 4);
  }
}

TEST_F(EngineTest, AcknowledgedIdOfADeletedMessageLeavesTheFile) {
  Engine();
  Drop().Messages = Three();
  Check(OnlyNew());
  Click();
  Drop().Messages.erase(Drop().Messages.begin() + 1);
  EXPECT_EQ(Check(OnlyNew()).Display, TDisplay::NothingPending);
  EXPECT_EQ(engine_->Cache().Seen, (std::set<std::string>{"a1", "c3"}));
  THeadlineCache file;
  file.Load(cache_.path(), Drop().Sessions.back());
  EXPECT_EQ(file.Seen, (std::set<std::string>{"a1", "c3"}));
}

// Off, every message counts; the acknowledged ids stay for when it is on
// again.
TEST_F(EngineTest, NouveauxOffAnnouncesAcknowledgedMessagesAgain) {
  Engine();
  Drop().Messages = Three();
  Check(OnlyNew());
  Click();
  EXPECT_EQ(Check(OnlyNew()).Display, TDisplay::NothingPending);
  lastCount_ = 0;
  const TCheckResult off = Check(Settings());
  ASSERT_EQ(off.Display, TDisplay::Announced);
  EXPECT_EQ(off.Count, 3);
  lastCount_ = 0;
  EXPECT_EQ(Check(OnlyNew()).Display, TDisplay::NothingPending);
}

// What is acknowledged is what the filter counted.
TEST_F(EngineTest, NouveauxWithAFilterAcknowledgesTheMatchesOnly) {
  Engine();
  Drop().Messages = Three();
  EXPECT_EQ(Check(OnlyNew(1, QStringLiteral("n"))).Count, 2);
  Click();
  const TCheckResult unfiltered = Check(OnlyNew());
  ASSERT_EQ(unfiltered.Display, TDisplay::Announced);
  EXPECT_EQ(unfiltered.Count, 1);
  EXPECT_EQ(Captions(unfiltered), (std::vector<QString>{QStringLiteral("Chloé - Sujet: Trois")}));
  EXPECT_EQ(Numbers(unfiltered), (std::vector<int>{3}));
}

// The ids counted by the last check that reached the server are the ones
// the click acknowledges: a failed check in between takes nothing away.
TEST_F(EngineTest, NouveauxAcknowledgesTheLastCheckThatReachedTheServer) {
  Engine();
  Drop().Messages = Three();
  Check(OnlyNew());
  Drop().Failures[TStage::Open] = SourceError(TSourceFailure::Unreachable, TUnreachable::Connection);
  EXPECT_EQ(Check(OnlyNew()).Display, TDisplay::Failure);
  Drop().Failures.clear();
  Click();
  EXPECT_EQ(Check(OnlyNew()).Display, TDisplay::NothingPending);
}

// --- The submenu's bounds.

std::vector<TFakeMessage> Many(int count) {
  std::vector<TFakeMessage> messages;
  messages.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    messages.push_back(Msg("id" + std::to_string(i), "N" + std::to_string(i) + " <n@x>", "S" + std::to_string(i)));
  }
  return messages;
}

TEST_F(EngineTest, SubmenuHoldsTheThirtyNewestAndTheCountOfTheOthers) {
  struct Case {
    const char* name;
    int messages;
    int mode;
    int fetched;
    int items;   // message items
    int others;  // 0: no count item
  };
  for (const Case& c : {Case{"30 exactly", 30, 0, 30, 30, 0}, Case{"31", 31, 0, 30, 30, 1},
                        Case{"300 unfiltered: only the shown headers", 300, 0, 30, 30, 270},
                        Case{"300 filtered: every header, to count", 300, 2, 300, 30, 270}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Many(c.messages);
    lastCount_ = 0;
    const TCheckResult result = Check(Settings(c.mode, QStringLiteral("s")));
    ASSERT_FALSE(announced_.empty());
    EXPECT_EQ(announced_[0].first, c.messages) << "the tip counts them all";
    EXPECT_EQ(Drop().HeadersFetched(), c.fetched);
    ASSERT_EQ(result.Items.size(), static_cast<std::size_t>(c.items + (c.others > 0 ? 1 : 0)));
    EXPECT_EQ(result.Items[0].Number, c.messages - c.items + 1);
    EXPECT_EQ(result.Items[c.items - 1].Number, c.messages);
    EXPECT_EQ(result.Items[c.items - 1].Id, "id" + std::to_string(c.messages));
    if (c.others > 0) {
      EXPECT_EQ(result.Items.back().Caption, QStringLiteral("… et %1 autres messages").arg(c.others));
      EXPECT_FALSE(result.Items.back().Enabled);
    }
  }
}

TEST_F(EngineTest, MillionMessagesTakeThirtyHeaders) {
  Engine();
  Drop().Messages = Many(1000000);
  const TCheckResult result = Check(Settings());
  EXPECT_EQ(Drop().HeadersFetched(), 30);
  ASSERT_EQ(result.Items.size(), 31u);
  EXPECT_EQ(result.Items.back().Caption, QStringLiteral("… et 999970 autres messages"));
  EXPECT_EQ(result.Items[29].Caption, QStringLiteral("N1000000 - Sujet: S1000000"));
}

TEST(PendingCaptionTest, LongCaptionIsCutAtACharacterBoundary) {
  const QString e = QStringLiteral("e\u0301");             // e + combining acute: one character
  const QString smile = QString::fromUcs4(U"\U0001F600");  // a surrogate pair: one character
  struct Case {
    const char* name;
    QString name_, subject;
    QString expected;
  };
  const QString sep = QString::fromUtf8(kSeparator);
  const QString ninety = QString(89, u'a');  // with the separator's 10: 99 characters
  for (const Case& c : {
           Case{"100 characters stay whole", ninety, QStringLiteral("b"), ninety + sep + QStringLiteral("b")},
           Case{"101 are cut to 99 and the ellipsis", ninety, QStringLiteral("bc"),
                ninety + sep + QStringLiteral("…")},
           Case{"a combining accent stays with its letter", ninety, e + e, ninety + sep + QStringLiteral("…")},
           Case{"an accent at the cut", QString(88, u'a'), e + e + e,
                QString(88, u'a') + sep + e + QStringLiteral("…")},
           Case{"a surrogate pair at the cut", QString(88, u'a'), smile + smile + smile,
                QString(88, u'a') + sep + smile + QStringLiteral("…")},
           Case{"the accelerator mark is escaped after the cut", QString(88, u'a'), QStringLiteral("&&&"),
                QString(88, u'a') + sep + QStringLiteral("&&…")},
           Case{"invisible controls do not count", QString(200, QChar(0x202E)) + QStringLiteral("Alice"),
                QStringLiteral("x"), QStringLiteral("Alice") + sep + QStringLiteral("x")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PendingCaption(c.name_, c.subject), c.expected);
  }
}

// --- The deadline of the whole check.

// Past the deadline the session is ended: its requests that would complete
// later are never delivered, and the next check runs.
TEST_F(EngineTest, CheckPastItsDeadlineFailsAndEndsTheSession) {
  const QString tooLong = QStringLiteral(
      "Mavik 1.0: serveur pop.exemple.fr trop lent (vérification abandonnée après 10 minutes)");
  struct Case {
    const char* name;
    TStage hang;
    int mode;
    const char16_t* filter;
    TDisplay display;
    QString tip;
    QString failure;
    std::vector<QString> captions;
  };
  for (const Case& c : {
           // Announced before the headers: the items stay, empty, and the
           // failure says why.
           Case{"headers after the announcement", TStage::Headers, 0, u"", TDisplay::Announced,
                QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"), tooLong,
                std::vector<QString>(3, QStringLiteral(" - Sujet: "))},
           // Counting in a filtered mode: nothing was announced, a failure.
           Case{"headers to count", TStage::Headers, 2, u"x", TDisplay::Failure, tooLong, {}, {}},
           Case{"signing in", TStage::Open, 0, u"", TDisplay::Failure, tooLong, {}, {}},
           Case{"listing", TStage::List, 0, u"", TDisplay::Failure, tooLong, {}, {}}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    engine_->Deadline = std::chrono::milliseconds(200);
    Drop().Messages = Three();
    Drop().Hang = c.hang;
    lastCount_ = 0;
    const TCheckResult result = Check(Settings(c.mode, QString::fromUtf16(c.filter)));
    EXPECT_EQ(result.Display, c.display);
    EXPECT_EQ(result.Tip, c.tip);
    EXPECT_EQ(result.Failure, c.failure);
    EXPECT_EQ(Captions(result), c.captions);

    const std::vector<std::string> logged = Drop().Log;
    const auto run = lastRun_;
    Drop().Release();
    Drain();
    EXPECT_EQ(Drop().Log, logged) << "the ended session went on";
    EXPECT_EQ(run->Done, 1);
    EXPECT_EQ(run->Announced.size(), c.display == TDisplay::Announced ? 1u : 0u);
    EXPECT_EQ(Drop().Open, 0);

    lastCount_ = 0;
    EXPECT_EQ(Check(Settings()).Display, TDisplay::Announced) << "the next check";
  }
}

// A server that never answers the end of the session: the deadline ends it.
TEST_F(EngineTest, SessionThatNeverEndsIsEndedByTheDeadline) {
  Engine();
  engine_->Deadline = std::chrono::milliseconds(200);
  Drop().Messages = Three();
  Drop().Hang = TStage::Close;
  const auto run = StartCheck(Settings());
  Wait(run);
  EXPECT_EQ(run->Done, 1);
  EXPECT_EQ(run->OpenAtDone, 0);
  EXPECT_FALSE(engine_->Checking());
}

// --- The preview: a session of its own that fetches the item's message by
// its id, ends, then reports.

TEST_F(EngineTest, PreviewShowsTheChosenMessageOrNothing) {
  struct Case {
    const char* name;
    bool uidl;
    std::vector<TFakeMessage> now;  // the maildrop when the item is chosen
    std::string id;                 // the id of the item of message 3
    TOutcome outcome;
    const char* subject;  // the header line shown; "" when nothing is
  };
  const auto three = Three();
  for (const Case& c : {
           Case{"unchanged", true, three, "c3", TOutcome::Shown, "Subject: Trois"},
           Case{"an earlier message was deleted", true, {three[1], three[2]}, "c3", TOutcome::Shown,
                "Subject: Trois"},
           Case{"the message is gone", true, {three[0], three[1], Msg("z9", "Zoé <z@x>", "Autre")}, "c3",
                TOutcome::Gone, ""},
           Case{"the number is gone", true, {three[0]}, "c3", TOutcome::Gone, ""},
           Case{"no ids: the number as listed", false, {three[0], three[1], Msg("", "Z <z@x>", "Autre")}, " 3",
                TOutcome::Shown, "Subject: Autre"}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    Drop().Uidl = c.uidl;
    const TCheckResult listed = Check(Settings());
    ASSERT_EQ(listed.Items.size(), 3u);
    EXPECT_EQ(listed.Items[2].Id, c.id);
    EXPECT_EQ(listed.Items[2].Number, 3);
    Drop().Messages = c.now;
    const TPreviewResult preview = Preview(c.id, 3);
    EXPECT_EQ(preview.Outcome, c.outcome);
    EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "FETCH " + c.id, "CLOSE"}));
    EXPECT_EQ(Drop().LastHint, 3);
    if (std::string(c.subject).empty()) {
      EXPECT_TRUE(preview.Message.Bytes.empty());
    } else {
      EXPECT_NE(preview.Message.Bytes.find(c.subject), std::string::npos) << preview.Message.Bytes;
      EXPECT_NE(preview.Message.Bytes.find(kBody), std::string::npos);
    }
  }
}

TEST_F(EngineTest, PreviewGivesWhatTheSourceFetched) {
  struct Case {
    const char* name;
    bool tooLarge;
    bool top;
  };
  for (const Case& c : {Case{"over the size bound: the header", true, true},
                        Case{"fetched in a way that may mark it read", false, false}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    Check(Settings());
    Drop().Messages[2].TooLarge = c.tooLarge;
    Drop().Top = c.top;
    const TPreviewResult preview = Preview("c3", 3);
    ASSERT_EQ(preview.Outcome, TOutcome::Shown);
    EXPECT_EQ(preview.Message.Cut, c.tooLarge);
    EXPECT_EQ(preview.Message.MayBeMarkedRead, !c.top);
    EXPECT_EQ(preview.Message.Bytes, Three()[2].Header + (c.tooLarge ? "" : kBody));
  }
}

TEST_F(EngineTest, PreviewRefusedSaysWhy) {
  const QString busy = QStringLiteral("Boîte aux lettres occupée, réessayez plus tard");
  struct Case {
    const char* name;
    TStage stage;
    TSourceError error;
    QString reason;  // empty: any sentence
  };
  for (const Case& c : {
           Case{"server not reached", TStage::Open, SourceError(TSourceFailure::Unreachable, TUnreachable::Connection),
                {}},
           Case{"refused for now", TStage::Open,
                SourceError(TSourceFailure::TemporarilyRefused, TUnreachable::Connection, busy), busy},
           Case{"session ended on the way", TStage::Fetch,
                SourceError(TSourceFailure::Unreachable, TUnreachable::Closed), {}}}) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    Check(Settings());
    Drop().Failures[c.stage] = c.error;
    const TPreviewResult preview = Preview("c3", 3);
    EXPECT_EQ(preview.Outcome, TOutcome::Refused);
    if (c.reason.isEmpty()) {
      EXPECT_FALSE(preview.Reason.isEmpty());
    } else {
      EXPECT_EQ(preview.Reason, c.reason);
    }
    EXPECT_TRUE(preview.Message.Bytes.empty());
    EXPECT_EQ(Drop().Logged("FETCH"), c.stage == TStage::Fetch);
  }
}

// A check and a preview each have their session: neither waits for the other.
TEST_F(EngineTest, CheckAndPreviewRunSideBySide) {
  struct Case {
    const char* name;
    bool previewFirst;  // hangs in its fetch while the check runs; otherwise the check hangs counting
  };
  for (const Case& c : {Case{"a check during a preview", true}, Case{"a preview during a check", false}}) {
    SCOPED_TRACE(c.name);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    SignIn();
    Drop().Hang = c.previewFirst ? TStage::Fetch : TStage::Headers;
    const TCheckSettings settings = Settings(2, QStringLiteral("n"));
    std::shared_ptr<TPreviewRun> preview;
    std::shared_ptr<TCheckRun> check;
    if (c.previewFirst) {
      preview = StartPreview("c3", 3);
      ASSERT_TRUE(RunUntil([&] { return Drop().Logged("FETCH"); }));
      check = StartCheck(settings);
      const TCheckResult result = Wait(check);
      EXPECT_EQ(result.Display, TDisplay::Announced);
      EXPECT_EQ(Captions(result), (std::vector<QString>{QStringLiteral("Anne - Sujet: Un")}));
      EXPECT_EQ(preview->Done, 0);
    } else {
      check = StartCheck(settings);
      ASSERT_TRUE(RunUntil([&] { return Drop().Logged("HEADERS"); }));
      preview = StartPreview("c3", 3);
      EXPECT_EQ(Wait(preview).Outcome, TOutcome::Shown);
      EXPECT_EQ(check->Done, 0);
      EXPECT_TRUE(engine_->Checking());
    }
    Drop().Release();
    EXPECT_EQ(Wait(preview).Outcome, TOutcome::Shown);
    EXPECT_EQ(Wait(check).Display, TDisplay::Announced);
    EXPECT_EQ(Drop().Sessions.size(), 3u);  // with SignIn's
    EXPECT_TRUE(RunUntil([&] { return Drop().Open == 0 && !engine_->SessionOpen(); }));
  }
}

// --- The check's texts.

// Marked read on a server without read state: no session; the message
// leaves the tray quietly and is not counted again, across a restart too,
// until the server no longer lists it.
TEST_F(EngineTest, MarkedReadLeavesTheTrayAndIsNotCountedAgain) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    QDir(cache_.path()).removeRecursively();
    Engine();
    Drop().Messages = Three();
    // The sender filter "n" counts Anne and Bruno.
    const TCheckSettings settings = Settings(mode, QStringLiteral("n"));
    const TCheckResult first = Check(settings);
    const int count = mode == 0 ? 3 : 2;
    ASSERT_EQ(first.Count, count);
    std::vector<std::string> expected;
    for (const TPendingItem& item : first.Items) {
      if (item.Id != "b2") expected.push_back(item.Id);
    }
    const std::size_t sessions = Drop().Sessions.size();
    const TActionResult read = Act(TMessageAction::MarkRead, "b2", 2);
    EXPECT_EQ(read.Outcome, TActionResult::TOutcome::Done);
    EXPECT_EQ(Drop().Sessions.size(), sessions) << "marking read made a session";
    EXPECT_EQ(read.View.Display, TDisplay::Updated);
    EXPECT_EQ(read.View.Count, count - 1);
    EXPECT_EQ(read.View.Tip, mode == 0 ? TipPending(2) : TipPendingFiltered(1, QStringLiteral("n")));
    std::vector<std::string> ids;
    for (const TPendingItem& item : read.View.Items) ids.push_back(item.Id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(Check(settings).Display, TDisplay::Kept);
    Engine();  // a restart: the read set is in the cache file
    EXPECT_EQ(Check(settings).Count, count - 1);
    // Gone from the server and back (a new message with that id): counted.
    Drop().Messages = {Three()[0], Three()[2]};
    Check(settings);
    Drop().Messages = Three();
    EXPECT_EQ(Check(settings).Count, count);
  }
}

// Deleted: exactly that message, in a session of its own that ends with
// the server's confirmation; the tray follows quietly.
TEST_F(EngineTest, DeleteRemovesExactlyThatMessageOnceTheSessionEnds) {
  Engine();
  Drop().Messages = Three();
  ASSERT_EQ(Check(Settings()).Count, 3);
  const TActionResult deleted = Act(TMessageAction::Delete, "a1", 1);
  EXPECT_EQ(deleted.Outcome, TActionResult::TOutcome::Done);
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "DELETE a1", "CLOSE"}));
  EXPECT_EQ(Drop().LastHint, 1);
  ASSERT_EQ(Drop().Messages.size(), 2u);
  EXPECT_EQ(Drop().Messages[0].Id, "b2");
  EXPECT_EQ(deleted.View.Display, TDisplay::Updated);
  EXPECT_EQ(deleted.View.Count, 2);
  EXPECT_EQ(deleted.View.Tip, TipPending(2));
  EXPECT_EQ(Check(Settings()).Display, TDisplay::Kept);
  // The last ones: the tray says nothing is pending.
  Act(TMessageAction::Delete, "b2", 1);
  const TActionResult last = Act(TMessageAction::Delete, "c3", 1);
  EXPECT_EQ(last.View.Display, TDisplay::NothingPending);
  EXPECT_EQ(last.View.Tip, TipNothingPending());
  EXPECT_TRUE(Drop().Messages.empty());
}

// A delete that cannot be sure of its message, or whose session does not
// end well, deletes nothing and says why; the tray is left as it is.
TEST_F(EngineTest, DeleteThatCannotBeSureDeletesNothing) {
  struct Case {
    const char* name;
    std::optional<TStage> failing;  // this stage fails
    bool gone;                      // the message left the server before the action
    TActionResult::TOutcome outcome;
    const char16_t* reason;
  };
  for (const Case& c : {
           Case{"gone", std::nullopt, true, TActionResult::TOutcome::Gone,
                u"Ce message n'est plus sur le serveur : rien n'a été supprimé"},
           // The client's sentence, as a preview says it.
           Case{"not reached", TStage::Open, false, TActionResult::TOutcome::Refused,
                u"Connexion sécurisée refusée : raison"},
           Case{"refused", TStage::Delete, false, TActionResult::TOutcome::Refused,
                u"Connexion sécurisée refusée : raison"},
           Case{"end not confirmed", TStage::Close, false, TActionResult::TOutcome::Refused,
                u"Le serveur pop.exemple.fr n'a pas confirmé la suppression : rien n'a été supprimé"},
       }) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().Messages = Three();
    ASSERT_EQ(Check(Settings()).Count, 3);
    if (c.gone) Drop().Messages = {Three()[1], Three()[2]};
    const std::size_t before = Drop().Messages.size();
    if (c.failing) Drop().Failures[*c.failing] = SourceError(TSourceFailure::Unreachable);
    const TActionResult result = Act(TMessageAction::Delete, "a1", 1);
    Drop().Failures.clear();
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(result.Reason, QString::fromUtf16(c.reason));
    EXPECT_EQ(result.View.Display, TDisplay::Unchanged);
    EXPECT_EQ(Drop().Messages.size(), before) << "something was deleted";
  }
}

// A server that keeps read states and deletes at once (IMAP): marked read
// there, in a session of its own; both actions hold whatever the end of the
// session says; a message gone is reported and nothing changes; a refusal
// says the server's sentence.
TEST_F(EngineTest, ActionsOnAServerOfItsOwnState) {
  struct Case {
    const char* name;
    TMessageAction action;
    std::optional<TStage> failing;
    bool gone;
    TActionResult::TOutcome outcome;
    const char16_t* reason;
    std::vector<std::string> log;
  };
  using enum TActionResult::TOutcome;
  for (const Case& c : {
           Case{"read", TMessageAction::MarkRead, std::nullopt, false, Done, u"", {"OPEN", "READ b2", "CLOSE"}},
           Case{"read, end unconfirmed", TMessageAction::MarkRead, TStage::Close, false, Done, u"",
                {"OPEN", "READ b2", "CLOSE"}},
           Case{"deleted, end unconfirmed", TMessageAction::Delete, TStage::Close, false, Done, u"",
                {"OPEN", "DELETE b2", "CLOSE"}},
           Case{"read, gone", TMessageAction::MarkRead, std::nullopt, true, Gone,
                u"Ce message n'est plus sur le serveur : rien n'a été marqué comme lu", {"OPEN", "READ b2", "CLOSE"}},
           Case{"read, refused", TMessageAction::MarkRead, TStage::Read, false, Refused,
                u"Connexion sécurisée refusée : raison", {"OPEN", "READ b2", "CLOSE"}},
       }) {
    SCOPED_TRACE(c.name);
    Engine();
    Drop().ServerState = true;
    Drop().Messages = Three();
    TCheckSettings settings = Settings();
    settings.Protocol = TProtocol::Imap;
    ASSERT_EQ(Check(settings).Count, 3);
    if (c.gone) Drop().Messages = {Three()[0], Three()[2]};
    const std::size_t before = Drop().Messages.size();
    Drop().Log.clear();
    if (c.failing) Drop().Failures[*c.failing] = SourceError(TSourceFailure::TemporarilyRefused);
    const TActionResult result = Act(c.action, "b2", 2);
    Drop().Failures.clear();
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(result.Reason, QString::fromUtf16(c.reason));
    EXPECT_EQ(Drop().Log, c.log);
    EXPECT_EQ(Drop().LastHint, 2);
    if (c.outcome == Done) {
      EXPECT_EQ(Drop().Messages.size(), before - 1);
      EXPECT_EQ(result.View.Display, TDisplay::Updated);
      EXPECT_EQ(result.View.Count, 2);
      EXPECT_EQ(Check(settings).Display, TDisplay::Kept);
    } else {
      EXPECT_EQ(Drop().Messages.size(), before);
      EXPECT_EQ(result.View.Display, TDisplay::Unchanged);
    }
  }
}

// Without ids of the server's, no action can be sure of its message.
TEST_F(EngineTest, NoActionOnAMessageOfAServerWithoutIds) {
  Engine();
  Drop().Messages = Three();
  Drop().Uidl = false;
  const TCheckResult result = Check(Settings());
  ASSERT_EQ(result.Count, 3);
  for (TMessageAction action : {TMessageAction::MarkRead, TMessageAction::Delete}) {
    const TActionResult acted = Act(action, result.Items.at(0).Id, result.Items.at(0).Number);
    EXPECT_EQ(acted.Outcome, TActionResult::TOutcome::Refused);
    EXPECT_EQ(acted.Reason, QStringLiteral("Le serveur pop.exemple.fr ne donne pas d'identifiant à ses messages : "
                                           "Mavik ne peut pas agir sur celui-ci"));
    EXPECT_TRUE(Drop().Log.empty());
  }
  EXPECT_EQ(Drop().Messages.size(), 3u);
}

// Actions of one account run one at a time, each in its own session.
TEST_F(EngineTest, ActionsRunOneAtATime) {
  Engine();
  Drop().Messages = Three();
  ASSERT_EQ(Check(Settings()).Count, 3);
  Drop().Log.clear();
  std::vector<TActionResult::TOutcome> outcomes;
  for (const char* id : {"a1", "b2"}) {
    engine_->Act(TMessageAction::Delete, id, 0, [&](const TActionResult& r) { outcomes.push_back(r.Outcome); });
  }
  ASSERT_TRUE(RunUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"OPEN", "DELETE a1", "CLOSE", "OPEN", "DELETE b2", "CLOSE"}));
  EXPECT_EQ(Drop().Messages.size(), 1u);
}

TEST(CheckTextTest, TipsAndCaptions) {
  EXPECT_EQ(TipPending(12), QStringLiteral("Mavik 1.0: Sans Filtre - 12 message(s) en attente"));
  EXPECT_EQ(TipPendingFiltered(2, QStringLiteral("a&b")), QStringLiteral("Mavik 1.0: 2 message(s) [Filtre: a&b] en attente"));
  EXPECT_EQ(TipNothingMatching(QStringLiteral("x")), QStringLiteral("Mavik 1.0: Pas de messages [Filtre: x] en attente"));
  EXPECT_EQ(TipNothingMatchingSubject(QStringLiteral("x")), QStringLiteral("Mavik 1.0: Pas de messages [Filtre :x] en attente"));
  EXPECT_EQ(TipLoginRefused(), QStringLiteral("Mavik 1.0: non connecté sur Internet!"));
  EXPECT_EQ(PendingCaption(QStringLiteral("A & B"), QStringLiteral("&Objet")),
            QStringLiteral("A && B - Sujet: &&Objet"));
  // A secure connection refused without the client's sentence.
  EXPECT_EQ(TipSecureConnectionFailed(QString()), QStringLiteral("Mavik 1.0: connexion sécurisée impossible"));
}

TEST(CheckTextTest, LastSuccessSaysTheTimeAndTheDayWhenItIsNotToday) {
  const QDateTime when(QDate(2026, 12, 31), QTime(14, 32, 59));
  struct Case {
    QDateTime now;
    const char16_t* line;
  };
  for (const Case& c : {Case{QDateTime(QDate(2026, 12, 31), QTime(23, 59)), u"Dernière relève : 14:32"},
                        Case{QDateTime(QDate(2027, 1, 1), QTime(0, 1)), u"Dernière relève : le 31/12 à 14:32"}}) {
    EXPECT_EQ(LastSuccessLine(when, c.now), QString::fromUtf16(c.line));
    EXPECT_EQ(WithLastSuccess(QStringLiteral("Mavik 1.0: x"), when, c.now),
              QStringLiteral("Mavik 1.0: x\n") + QString::fromUtf16(c.line));
  }
  // No check read the mailbox yet: the failure alone.
  EXPECT_EQ(WithLastSuccess(QStringLiteral("Mavik 1.0: x"), QDateTime(), when), QStringLiteral("Mavik 1.0: x"));
}

}  // namespace
}  // namespace mavik

namespace mavik {
namespace {

// --- IMAP: the unseen messages of INBOX, their UIDVALIDITY, the watch.

std::vector<TFakeMessage> Unseen(const std::string& validity, const std::vector<int>& uids) {
  std::vector<TFakeMessage> messages;
  for (const int uid : uids) {
    messages.push_back(Msg(validity + "." + std::to_string(uid), "Expéditeur " + std::to_string(uid) + " <e@x>",
                           "Sujet " + std::to_string(uid)));
  }
  return messages;
}

// A message seen elsewhere leaves the list quietly; a new unseen one is
// announced; a new UIDVALIDITY starts the cache again (its old file goes).
TEST_F(EngineTest, UnseenMessagesOfAMailboxAndItsUidValidity) {
  Engine();
  struct Step {
    const char* name;
    std::string validity;
    std::vector<int> unseen;
    TDisplay display;
    int count;
    int headersFetched;
  };
  const Step steps[] = {
      {"FirstCheck", "7", {1, 2, 3}, TDisplay::Announced, 3, 3},
      {"Unchanged", "7", {1, 2, 3}, TDisplay::Kept, 0, 0},
      {"SeenElsewhere", "7", {1, 3}, TDisplay::Updated, 2, 0},
      {"NewUnseen", "7", {1, 3, 4}, TDisplay::Announced, 3, 1},
      {"AllSeen", "7", {}, TDisplay::NothingPending, 0, 0},
      {"UnseenAgain", "7", {1}, TDisplay::Announced, 1, 1},  // its headline left with it
      {"NewUidValidity", "9", {1}, TDisplay::Announced, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Drop().Messages = Unseen(step.validity, step.unseen);
    Drop().CacheWord = "imap " + step.validity;
    const TCheckResult result = Check(Settings());
    EXPECT_EQ(result.Display, step.display);
    if (step.count > 0) {
      EXPECT_EQ(result.Count, step.count);
    }
    EXPECT_EQ(Drop().HeadersFetched(), step.headersFetched);
    if (step.display == TDisplay::Updated || step.display == TDisplay::Announced) {
      std::vector<std::string> ids;
      for (const TPendingItem& item : result.Items) ids.push_back(item.Id);
      std::vector<std::string> expected;
      for (const TFakeMessage& m : Drop().Messages) expected.push_back(m.Id);
      EXPECT_EQ(ids, expected);
    }
  }
  // One cache file: the one of the new UIDVALIDITY.
  EXPECT_EQ(QDir(cache_.path()).entryList(QDir::Files).size(), 1);
  TAccount account;
  account.Host = QStringLiteral("pop.exemple.fr");
  account.UserName = "alice";
  EXPECT_TRUE(QFileInfo::exists(THeadlineCache::FilePath(cache_.path(), account, "imap 9")));
}

// A source that can watch stays open after a check that read the mailbox;
// the server's words of a change make one PushedChange within kPushDelay,
// and the next check goes on in the same session (no new sign-in).
TEST_F(EngineTest, WatchingSessionTellsOfAChangeAndTheNextCheckGoesOnInIt) {
  TCheckEngine& engine = Engine();
  Drop().Idle = true;
  Drop().Messages = Two();
  QSignalSpy pushed(&engine, &TCheckEngine::PushedChange);
  const auto first = StartCheck(Settings());
  EXPECT_EQ(Wait(first).Display, TDisplay::Announced);
  EXPECT_EQ(Drop().Log.back(), "WATCH");
  EXPECT_EQ(first->OpenAtDone, 1);
  EXPECT_TRUE(engine.Watching());
  EXPECT_TRUE(engine.SessionOpen());

  Drop().Messages = Three();
  QElapsedTimer since;
  since.start();
  Drop().Push();
  Drop().Push();
  ASSERT_TRUE(RunUntil([&] { return pushed.count() > 0; }, 5s));
  EXPECT_LT(since.elapsed(), 1000);
  Drain();
  QTest::qWait(static_cast<int>(kPushDelay.count()) * 2);
  EXPECT_EQ(pushed.count(), 1) << "two words of one change made two checks";

  Drop().Log.clear();
  const std::size_t sessions = Drop().Sessions.size();
  const auto second = StartCheck(Settings());
  const TCheckResult result = Wait(second);
  EXPECT_EQ(result.Display, TDisplay::Announced);
  EXPECT_EQ(result.Count, 3);
  EXPECT_EQ(Drop().Sessions.size(), sessions) << "the check made a new session";
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"LIST", "HEADERS c3", "WATCH"}));

  // Another account's settings end the watch; so does Abort.
  TCheckSettings other = Settings();
  other.Host = QStringLiteral("autre.exemple.fr");
  Drop().Log.clear();
  Wait(StartCheck(other));
  EXPECT_EQ(Drop().Log.front(), "ABORT");
  EXPECT_EQ(Drop().Log[1], "OPEN");
  Drop().Log.clear();
  engine.Abort();
  EXPECT_EQ(Drop().Log, (std::vector<std::string>{"ABORT"}));
  EXPECT_FALSE(engine.Watching());
  EXPECT_EQ(Drop().Open, 0);
  Drop().Push();
  QTest::qWait(static_cast<int>(kPushDelay.count()) * 2);
  EXPECT_EQ(pushed.count(), 1);
}

// A session lost while watching is tried again at the retry spacing, twice
// as long after each loss in a row; a refused sign-in on that try leaves no
// watch, so nothing tries again before the user or the interval.
TEST_F(EngineTest, LostWatchIsTriedAgainAtTheRetrySpacingNeverInALoop) {
  TCheckEngine& engine = Engine();
  engine.FirstRetry = 100ms;
  Drop().Idle = true;
  Drop().Messages = Two();
  QSignalSpy pushed(&engine, &TCheckEngine::PushedChange);
  TCheckSettings settings = Settings();
  settings.Interval = 60;
  for (const int spacing : {100, 200, 400}) {
    SCOPED_TRACE(spacing);
    const auto run = StartCheck(settings);
    EXPECT_NE(Wait(run).Display, TDisplay::Failure);
    ASSERT_TRUE(engine.Watching());
    pushed.clear();
    QElapsedTimer since;
    since.start();
    Drop().Lose();
    ASSERT_TRUE(RunUntil([&] { return !engine.Watching(); }, 5s));
    ASSERT_TRUE(RunUntil([&] { return pushed.count() > 0; }, 5s));
    EXPECT_GE(since.elapsed(), spacing);
    EXPECT_EQ(Drop().Open, 0);
  }
  // The try again meets a refused password: no watch, no further try.
  Drop().Failures[TStage::Open] = CredentialsNamed();
  pushed.clear();
  EXPECT_EQ(Wait(StartCheck(settings)).Display, TDisplay::LoginRefused);
  EXPECT_FALSE(engine.Watching());
  QTest::qWait(1000);
  EXPECT_EQ(pushed.count(), 0);
}

// --- OAuth2 accounts: the engine's access token.

// The secrets of the OAuth2 rows, which no text of a result may hold.
constexpr const char* kSecretMarks[] = {"R3fr3sh", "Acc3ss"};

TCheckSettings OAuthSettings(const std::string& refreshToken = "R3fr3sh-1") {
  TCheckSettings s = Settings();
  s.Password.clear();
  s.Authentication = TAuthentication::OAuth2;
  s.RefreshToken = refreshToken;
  return s;
}

TOAuthResult ProviderFailure(TOAuthFailure failure, const char* text) { return {failure, QString::fromUtf8(text), {}}; }

void ExpectNoSecretIn(const TCheckResult& result) {
  std::vector<QString> texts = {result.Tip, result.Failure, result.Refused.Reason};
  for (const TPendingItem& item : result.Items) {
    texts.push_back(item.Caption);
    texts.push_back(item.Line);
  }
  for (const QString& text : texts) {
    for (const char* mark : kSecretMarks) EXPECT_FALSE(text.contains(QLatin1String(mark))) << text.toStdString();
  }
}

// The engine with the fake provider: answers are its script; the clock is
// the test's; what RefreshTokenChanged gave is kept.
class OAuthEngineTest : public EngineTest {
 protected:
  TCheckEngine& OAuthEngine(std::deque<TOAuthResult> answers) {
    TCheckEngine& engine = Engine();
    engine.RefresherFactory = [this, answers](const TOAuthEndpoints&) -> std::unique_ptr<IOAuthRefresher> {
      auto refresher = std::make_unique<test::TFakeRefresher>();
      refresher->Script = answers;
      provider_ = refresher.get();
      return refresher;
    };
    engine.TokenClock = [this] { return now_; };
    QObject::connect(&engine, &TCheckEngine::RefreshTokenChanged,
                     [this](const std::string& token) { changed_.push_back(token); });
    return engine;
  }
  const std::vector<std::string>& Asked() const {
    static const std::vector<std::string> none;
    return provider_ != nullptr ? provider_->Asked : none;
  }

  test::TFakeRefresher* provider_ = nullptr;  // the engine's
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000h);
  std::vector<std::string> changed_;
};

struct OAuthCase {
  const char* Name;
  std::deque<TOAuthResult> Answers;       // the provider's
  std::set<std::string> RejectedTokens;   // the server's
  std::optional<TSourceError> OpenFailure;  // the server's, for any token
  std::string RefreshToken;               // the settings'
  TDisplay Display;
  const char* Tip;
  std::vector<std::string> Tokens;  // the sessions signed in with, in order
  std::vector<std::string> Asked;   // the refreshes asked
  std::vector<std::string> Changed;  // RefreshTokenChanged
  bool Retried;  // the failure spacing tries the check again
};

void PrintTo(const OAuthCase& c, std::ostream* os) { *os << c.Name; }

const OAuthCase kOAuthCases[] = {
    {"first_check_signs_in_with_a_token", {test::Granted("Acc3ss-1", 3600)}, {}, {}, "R3fr3sh-1",
     TDisplay::NothingPending, "Mavik 1.0: Sans Filtre - Pas de messages en attente", {"Acc3ss-1"}, {"R3fr3sh-1"}, {},
     false},
    {"token_refused_once_is_refreshed_and_signed_in_again",
     {test::Granted("Acc3ss-1", 3600), test::Granted("Acc3ss-2", 3600)}, {"Acc3ss-1"}, {}, "R3fr3sh-1",
     TDisplay::NothingPending, "Mavik 1.0: Sans Filtre - Pas de messages en attente", {"Acc3ss-1", "Acc3ss-2"},
     {"R3fr3sh-1", "R3fr3sh-1"}, {}, false},
    {"token_refused_twice_is_a_refused_login",
     {test::Granted("Acc3ss-1", 3600), test::Granted("Acc3ss-2", 3600)}, {"Acc3ss-1", "Acc3ss-2"}, {}, "R3fr3sh-1",
     TDisplay::LoginRefused, "Mavik 1.0: jeton d'accès OAuth2 refusé par pop.exemple.fr", {"Acc3ss-1", "Acc3ss-2"},
     {"R3fr3sh-1", "R3fr3sh-1"}, {}, false},
    {"rotated_refresh_token_is_told", {test::Granted("Acc3ss-1", 3600, "R3fr3sh-2")}, {}, {}, "R3fr3sh-1",
     TDisplay::NothingPending, "Mavik 1.0: Sans Filtre - Pas de messages en attente", {"Acc3ss-1"}, {"R3fr3sh-1"},
     {"R3fr3sh-2"}, false},
    {"refresh_refused_needs_a_new_sign_in",
     {ProviderFailure(TOAuthFailure::Refused, "Le fournisseur a refusé l'autorisation : reconnexion nécessaire")}, {},
     {}, "R3fr3sh-1", TDisplay::LoginRefused, "Mavik 1.0: reconnexion nécessaire", {}, {"R3fr3sh-1"}, {""}, false},
    {"never_signed_in_asks_nothing", {}, {}, {}, "", TDisplay::LoginRefused, "Mavik 1.0: reconnexion nécessaire", {},
     {}, {}, false},
    {"provider_unreachable_is_tried_again",
     {ProviderFailure(TOAuthFailure::Network, "Le fournisseur OAuth2 ne répond pas")}, {}, {}, "R3fr3sh-1",
     TDisplay::Failure, "Mavik 1.0: Le fournisseur OAuth2 ne répond pas", {}, {"R3fr3sh-1"}, {}, true},
    {"server_without_oauth", {test::Granted("Acc3ss-1", 3600)}, {},
     SourceError(TSourceFailure::NoOAuth), "R3fr3sh-1", TDisplay::LoginRefused,
     "Mavik 1.0: le serveur pop.exemple.fr n'accepte pas la connexion OAuth2", {"Acc3ss-1"}, {"R3fr3sh-1"}, {}, false},
    {"account_refused_with_a_valid_token", {test::Granted("Acc3ss-1", 3600)}, {},
     SourceError(TSourceFailure::CredentialsRefused), "R3fr3sh-1", TDisplay::LoginRefused,
     "Mavik 1.0: connexion OAuth2 refusée par pop.exemple.fr", {"Acc3ss-1"}, {"R3fr3sh-1"}, {}, false},
    {"server_unreachable", {test::Granted("Acc3ss-1", 3600)}, {},
     SourceError(TSourceFailure::Unreachable, TUnreachable::Connection), "R3fr3sh-1", TDisplay::Failure,
     "Mavik 1.0: serveur pop.exemple.fr injoignable (connexion refusée)", {"Acc3ss-1"}, {"R3fr3sh-1"}, {}, true},
};

class OAuthOutcomeTest : public OAuthEngineTest, public testing::WithParamInterface<OAuthCase> {};

TEST_P(OAuthOutcomeTest, GivesTheDisplayOfItsRow) {
  const OAuthCase& c = GetParam();
  OAuthEngine(c.Answers);
  Drop().RejectedTokens = c.RejectedTokens;
  if (c.OpenFailure) Drop().Failures[TStage::Open] = *c.OpenFailure;
  const TCheckResult result = Check(OAuthSettings(c.RefreshToken));
  EXPECT_EQ(result.Display, c.Display);
  EXPECT_EQ(result.Tip, QString::fromUtf8(c.Tip));
  EXPECT_EQ(Drop().Tokens, c.Tokens);
  // A source is made for each connection, and only once a token came.
  EXPECT_EQ(Drop().Sessions.size(), c.Tokens.size());
  EXPECT_EQ(Asked(), c.Asked);
  EXPECT_EQ(changed_, c.Changed);
  EXPECT_EQ(RetryDelay(result, 1, 10min).has_value(), c.Retried);
  ExpectNoSecretIn(result);
}

INSTANTIATE_TEST_SUITE_P(Rows, OAuthOutcomeTest, testing::ValuesIn(kOAuthCases),
                         [](const testing::TestParamInfo<OAuthCase>& info) { return info.param.Name; });

// The token lives in memory for its life, less the margin; then the next
// check refreshes it without the user.
TEST_F(OAuthEngineTest, ExpiredAccessTokenIsRefreshedWithoutTheUser) {
  OAuthEngine({test::Granted("Acc3ss-1", 3600), test::Granted("Acc3ss-2", 3600)});
  Drop().Messages = Two();
  EXPECT_EQ(Check(OAuthSettings()).Display, TDisplay::Announced);
  now_ += 3479s;
  EXPECT_EQ(Check(OAuthSettings()).Display, TDisplay::Kept);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1"}));
  now_ += 1s;  // 120 s left
  const TCheckResult result = Check(OAuthSettings());
  EXPECT_EQ(result.Display, TDisplay::Kept);
  EXPECT_EQ(Drop().Tokens, (std::vector<std::string>{"Acc3ss-1", "Acc3ss-1", "Acc3ss-2"}));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1", "R3fr3sh-1"}));
}

// A refused refresh stops the account's checks: no session, nothing asked
// of the provider, no try again, the tip naming the account among several;
// the settings' next refresh token (a new sign-in) resumes them.
TEST_F(OAuthEngineTest, RefusedRefreshStopsTheChecksUntilANewRefreshToken) {
  OAuthEngine({ProviderFailure(TOAuthFailure::Refused, "Le fournisseur a refusé l'autorisation : reconnexion nécessaire"),
               test::Granted("Acc3ss-1", 3600)});
  Drop().Messages = Two();
  EXPECT_EQ(Check(OAuthSettings()).Tip, QStringLiteral("Mavik 1.0: reconnexion nécessaire"));
  for (int i = 0; i < 2; ++i) {
    const TCheckResult again = Check(OAuthSettings());
    EXPECT_EQ(again.Display, TDisplay::LoginRefused);
    EXPECT_EQ(again.Tip, QStringLiteral("Mavik 1.0: reconnexion nécessaire"));
    EXPECT_FALSE(RetryDelay(again, i + 2, 10min));
    EXPECT_TRUE(FailureLasts(again, i + 2));
    TTrayModel tray;
    tray.SetAccounts({{kFirstAccount, QStringLiteral("Travail")}, {2, QStringLiteral("Perso")}});
    tray.Apply(kFirstAccount, again);
    EXPECT_EQ(tray.Tip(0, {}), QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente\n"
                                              "Travail : reconnexion nécessaire"));
  }
  EXPECT_TRUE(Drop().Sessions.empty());
  EXPECT_TRUE(Drop().Log.empty());
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1"}));
  EXPECT_EQ(changed_, (std::vector<std::string>{""}));
  // The stored one was removed: the settings give none, then a new one.
  EXPECT_EQ(Check(OAuthSettings("")).Tip, QStringLiteral("Mavik 1.0: reconnexion nécessaire"));
  const TCheckResult resumed = Check(OAuthSettings("R3fr3sh-2"));
  EXPECT_EQ(resumed.Display, TDisplay::Announced);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1", "R3fr3sh-2"}));
  EXPECT_EQ(Drop().Tokens, (std::vector<std::string>{"Acc3ss-1"}));
}

// A rotated refresh token is the engine's from then on, even while the
// settings still give the old one (the owner has not stored it yet).
TEST_F(OAuthEngineTest, RotatedRefreshTokenIsUsedForTheNextRefresh) {
  OAuthEngine({test::Granted("Acc3ss-1", 3600, "R3fr3sh-2"), test::Granted("Acc3ss-2", 3600)});
  EXPECT_EQ(Check(OAuthSettings("R3fr3sh-1")).Display, TDisplay::NothingPending);
  now_ += 1h;
  EXPECT_EQ(Check(OAuthSettings("R3fr3sh-1")).Display, TDisplay::NothingPending);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1", "R3fr3sh-2"}));
  EXPECT_EQ(changed_, (std::vector<std::string>{"R3fr3sh-2"}));
}

// A watching session of an OAuth2 account goes on at the next check: no
// new sign-in, no token asked for.
TEST_F(OAuthEngineTest, WatchedSessionGoesOnWithoutAToken) {
  OAuthEngine({test::Granted("Acc3ss-1", 3600)});
  Drop().Idle = true;
  Drop().CacheWord = "imap 1";
  Drop().Messages = Two();
  EXPECT_EQ(Wait(StartCheck(OAuthSettings())).Display, TDisplay::Announced);
  ASSERT_TRUE(engine_->Watching());
  lastCount_ = 2;
  now_ += 2h;
  Drop().Log.clear();
  EXPECT_EQ(Wait(StartCheck(OAuthSettings())).Display, TDisplay::Kept);
  EXPECT_FALSE(Drop().Logged("OPEN"));
  EXPECT_EQ(Drop().Tokens, std::vector<std::string>{"Acc3ss-1"});
  EXPECT_EQ(Asked(), std::vector<std::string>{"R3fr3sh-1"});
}

// The preview's and the delete's sessions sign in with the account's token.
TEST_F(OAuthEngineTest, PreviewAndDeleteSignInWithTheToken) {
  OAuthEngine({test::Granted("Acc3ss-1", 3600)});
  Drop().Messages = Two();
  EXPECT_EQ(Check(OAuthSettings()).Display, TDisplay::Announced);
  EXPECT_EQ(Preview("a1", 1).Outcome, TOutcome::Shown);
  EXPECT_EQ(Act(TMessageAction::Delete, "b2", 2).Outcome, TActionResult::TOutcome::Done);
  EXPECT_EQ(Drop().Tokens, (std::vector<std::string>{"Acc3ss-1", "Acc3ss-1", "Acc3ss-1"}));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"R3fr3sh-1"}));
}

// The engine ends while the provider has not answered: no session opens,
// no callback runs (TearDown checks).
TEST_F(OAuthEngineTest, EngineGoneBeforeTheTokenCame) {
  OAuthEngine({test::Granted("Acc3ss-1", 3600)});
  StartCheck(OAuthSettings());
  engine_.reset();
  Drain();
  EXPECT_TRUE(Drop().Sessions.empty());
}

// A server without IDLE is closed after each check, as POP3 is.
TEST_F(EngineTest, SourceThatCannotWatchIsClosedAfterTheCheck) {
  Engine();
  Drop().Messages = Two();
  Drop().CacheWord = "imap 1";
  EXPECT_EQ(Check(Settings()).Display, TDisplay::Announced);
  EXPECT_EQ(Drop().Log.back(), "CLOSE");
  EXPECT_FALSE(engine_->Watching());
}

}  // namespace
}  // namespace mavik
