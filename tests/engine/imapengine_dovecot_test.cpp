// The engine on IMAP accounts against a real Dovecot on loopback, in the
// three security modes: the first check's exchange, a message delivered
// while the engine watches, a message seen by another session, previews
// that change no flag, the user's actions on one message, a connection
// dropped while idle, and a mailbox given new UIDs.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/checkengine.h"
#include "qtprint.h"
#include "support/dovecotserver.h"
#include "support/scriptedpop3server.h"

namespace mavik {
namespace {

using namespace std::chrono_literals;
using TDisplay = TCheckResult::TDisplay;
using test::DovecotOptions;
using test::DovecotServer;

std::string Message(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\nTo: alice@example.org\nSubject: message " + std::to_string(n) +
         "\nMessage-ID: <" + std::to_string(n) + "@example.org>\n\nbody " + std::to_string(n) + "\n";
}

// Alice's IMAP account on the scripted server.
TCheckSettings ScriptedSettings(const test::ScriptedPop3Server& server) {
  TCheckSettings settings;
  settings.Exists = true;
  settings.Protocol = TProtocol::Imap;
  settings.Host = test::ScriptedPop3Server::Address();
  settings.Port = server.Port();
  settings.UserName = QStringLiteral("alice");
  settings.Password = QStringLiteral("secret");
  settings.Interval = 5;
  return settings;
}

class ImapEngine : public testing::TestWithParam<TSecurity> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_.isValid());
    DovecotOptions options;
    options.Imap = true;
    server_ = std::make_unique<DovecotServer>(options);
    server_->SetMailbox("alice", {Message(1), Message(2), Message(3)});
    engine_ = std::make_unique<TCheckEngine>();
    engine_->CacheFolder = cache_.path();
    engine_->ImapOptions.CaCertificates = server_->CaCertificates();
    engine_->FirstRetry = 300ms;
  }

  TCheckSettings Settings() const {
    TCheckSettings s;
    s.Exists = true;
    s.Protocol = TProtocol::Imap;
    s.Host = DovecotServer::Address();
    s.Security = GetParam();
    s.Port = GetParam() == TSecurity::Tls ? server_->ImapsPort() : server_->ImapPort();
    s.UserName = QStringLiteral("alice");
    s.Password = QStringLiteral("secret");
    s.Interval = 5;
    return s;
  }

  TCheckResult Check() {
    std::optional<TCheckResult> result;
    announced_ = 0;
    engine_->Check(
        Settings(), lastCount_, true, [this](int, const QString&) { ++announced_; },
        [&](const TCheckResult& r) { result = r; });
    EXPECT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 30s)) << "no result";
    if (!result) return {};
    if (result->Display == TDisplay::Announced || result->Display == TDisplay::Updated) lastCount_ = result->Count;
    if (result->Display == TDisplay::NothingPending) lastCount_ = 0;
    return *result;
  }

  TPreviewResult Preview(const std::string& id) {
    std::optional<TPreviewResult> result;
    engine_->Preview(id, 0, [&](TPreviewResult r) { result = std::move(r); });
    EXPECT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 30s)) << "no preview";
    return result.value_or(TPreviewResult{});
  }

  static std::vector<std::string> Ids(const TCheckResult& result) {
    std::vector<std::string> ids;
    for (const TPendingItem& item : result.Items) ids.push_back(item.Id);
    return ids;
  }
  static std::string Validity(const TCheckResult& result) {
    return result.Items.empty() ? std::string() : result.Items.front().Id.substr(0, result.Items.front().Id.find('.'));
  }
  static std::vector<std::string> IdsOf(const std::string& validity, const std::vector<int>& uids) {
    std::vector<std::string> ids;
    for (int uid : uids) ids.push_back(validity + "." + std::to_string(uid));
    return ids;
  }
  TActionResult Act(TMessageAction action, const std::string& id) {
    std::optional<TActionResult> done;
    engine_->Act(action, id, 0, [&](const TActionResult& r) { done = r; });
    EXPECT_TRUE(DovecotServer::Eventually([&] { return done.has_value(); }, 30s)) << "no action result";
    return done.value_or(TActionResult{});
  }
  int Logins() const {
    const std::string log = server_->Log();
    int count = 0;
    for (std::size_t at = log.find("Login: user=<alice>"); at != std::string::npos;
         at = log.find("Login: user=<alice>", at + 1)) {
      ++count;
    }
    return count;
  }
  // Waits for the engine's PushedChange; the time it took.
  std::optional<std::chrono::milliseconds> AwaitPush(QSignalSpy& pushed, std::chrono::milliseconds within = 10s) {
    QElapsedTimer since;
    since.start();
    if (!DovecotServer::Eventually([&] { return pushed.count() > 0; }, within)) return std::nullopt;
    return std::chrono::milliseconds(since.elapsed());
  }

  QTemporaryDir cache_;
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<TCheckEngine> engine_;
  int lastCount_ = 0;
  int announced_ = 0;
};

// The first check examines INBOX read-only, searches the unseen messages,
// fetches their header fields with BODY.PEEK and, as Dovecot offers IDLE,
// stays idle; nothing that changes the mailbox is sent.
TEST_P(ImapEngine, FirstCheckAnnouncesTheUnseenAndStaysIdle) {
  const TCheckResult result = Check();
  EXPECT_EQ(result.Display, TDisplay::Announced);
  EXPECT_EQ(result.Count, 3);
  EXPECT_EQ(result.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  ASSERT_EQ(result.Items.size(), 3u);
  EXPECT_EQ(result.Items[0].Caption, QStringLiteral("Sender 1 - Sujet: message 1"));
  EXPECT_EQ(Ids(result), IdsOf(Validity(result), {1, 2, 3}));
  EXPECT_EQ(announced_, 1);
  EXPECT_TRUE(engine_->Watching());
  EXPECT_TRUE(DovecotServer::Eventually([&] { return server_->ClientBytes().find("IDLE\r\n") != std::string::npos; }));
  const std::string bytes = server_->ClientBytes();
  for (const char* sent : {"EXAMINE INBOX\r\n", "UID SEARCH UNSEEN\r\n", "BODY.PEEK[HEADER.FIELDS ("}) {
    EXPECT_NE(bytes.find(sent), std::string::npos) << sent;
  }
  for (const char* never : {"SELECT", "STORE", "EXPUNGE", "BODY["}) {
    EXPECT_EQ(bytes.find(never), std::string::npos) << never;
  }
  EXPECT_EQ(server_->SeenCount("alice"), 0);
}

// Delivered while idle: a PushedChange within a second, and the check that
// follows reads it on the same connection (one LOGIN in Dovecot's log).
// Seen by another session: the next check drops it quietly (Updated).
TEST_P(ImapEngine, DeliveryAndSeenElsewhereComeThroughTheIdleSession) {
  QSignalSpy pushed(engine_.get(), &TCheckEngine::PushedChange);
  const TCheckResult first = Check();
  ASSERT_EQ(first.Display, TDisplay::Announced);
  const std::string validity = Validity(first);
  ASSERT_TRUE(engine_->Watching());
  ASSERT_TRUE(server_->WaitForLog("Login: user=<alice>"));
  // Dovecot takes IDLE before it tells of a change.
  ASSERT_TRUE(DovecotServer::Eventually([&] { return server_->ClientBytes().find("IDLE\r\n") != std::string::npos; }));

  server_->DeliverMessage("alice", Message(4));
  const auto delay = AwaitPush(pushed);
  ASSERT_TRUE(delay.has_value()) << "no push after the delivery";
  EXPECT_LT(*delay, 1000ms);
  const TCheckResult delivered = Check();
  EXPECT_EQ(delivered.Display, TDisplay::Announced);
  EXPECT_EQ(delivered.Count, 4);
  EXPECT_EQ(Ids(delivered), IdsOf(validity, {1, 2, 3, 4}));
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(Logins(), 1) << "the check signed in again";

  pushed.clear();
  ASSERT_TRUE(DovecotServer::Eventually(
      [&] { return engine_->Watching() && server_->ClientBytes().rfind("IDLE\r\n") > server_->ClientBytes().rfind("UID SEARCH"); }));
  ASSERT_TRUE(server_->MarkSeen("alice", 2));
  ASSERT_TRUE(AwaitPush(pushed).has_value()) << "no push after the flag change";
  const TCheckResult seen = Check();
  EXPECT_EQ(seen.Display, TDisplay::Updated);
  EXPECT_EQ(seen.Count, 3);
  EXPECT_EQ(seen.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  EXPECT_EQ(Ids(seen), IdsOf(validity, {1, 3, 4}));
  EXPECT_EQ(announced_, 0) << "a message seen elsewhere made a sound";
  EXPECT_EQ(server_->SeenCount("alice"), 1);
}

// A check and two previews change no flag: the previews fetch with
// BODY.PEEK, each in a session of its own.
TEST_P(ImapEngine, PreviewsChangeNoFlag) {
  const TCheckResult result = Check();
  ASSERT_EQ(result.Items.size(), 3u);
  for (const int i : {0, 2}) {
    const TPreviewResult preview = Preview(result.Items[static_cast<std::size_t>(i)].Id);
    ASSERT_EQ(preview.Outcome, TPreviewResult::TOutcome::Shown);
    EXPECT_NE(preview.Message.Bytes.find("body " + std::to_string(i + 1) + "\r\n"), std::string::npos);
    EXPECT_FALSE(preview.Message.MayBeMarkedRead);
  }
  EXPECT_NE(server_->ClientBytes().find("BODY.PEEK[]<0."), std::string::npos);
  EXPECT_EQ(server_->SeenCount("alice"), 0);
  // An id of another UIDVALIDITY names nothing.
  EXPECT_EQ(Preview("1.1").Outcome, TPreviewResult::TOutcome::Gone);
}

// Marked read: \Seen on that message alone (the maildir compared message
// by message), by its UID in a session of its own; the tray drops it
// quietly and the next check does not count it.
TEST_P(ImapEngine, MarkReadSetsSeenOnThatMessageAlone) {
  const TCheckResult result = Check();
  ASSERT_EQ(result.Items.size(), 3u);
  std::vector<std::string> expected = server_->MaildirMessages("alice");
  ASSERT_EQ(expected.size(), 3u);
  const TActionResult read = Act(TMessageAction::MarkRead, result.Items[1].Id);
  EXPECT_EQ(read.Outcome, TActionResult::TOutcome::Done);
  EXPECT_EQ(read.View.Count, 2);
  EXPECT_EQ(read.View.Display, TDisplay::Updated);
  expected[1] = expected[1].substr(0, expected[1].find(' ')) + " S";
  EXPECT_EQ(server_->MaildirMessages("alice"), expected);
  const std::string bytes = server_->ClientBytes();
  EXPECT_NE(bytes.find(" SELECT INBOX\r\n"), std::string::npos);
  EXPECT_NE(bytes.find(" UID STORE 2 +FLAGS (\\Seen)\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("EXPUNGE"), std::string::npos);
  EXPECT_EQ(Check().Display, TDisplay::Kept);
  EXPECT_EQ(announced_, 0);
}

// Deleted on a server without a Trash: \Deleted on that message and UID
// EXPUNGE of its UID alone; a message that another program flagged
// \Deleted without expunging it stays, as it would with a plain EXPUNGE
// not. Deleted where the server names a Trash: moved there, nothing
// expunged.
TEST_P(ImapEngine, DeleteRemovesThatMessageAlone) {
  const TCheckResult result = Check();
  ASSERT_EQ(result.Items.size(), 3u);
  ASSERT_TRUE(server_->AddFlag("alice", 1, "\\Deleted"));
  std::vector<std::string> expected = server_->MaildirMessages("alice");
  ASSERT_EQ(expected.size(), 3u);
  const TActionResult deleted = Act(TMessageAction::Delete, result.Items[2].Id);
  EXPECT_EQ(deleted.Outcome, TActionResult::TOutcome::Done);
  EXPECT_EQ(deleted.View.Count, 2);
  expected.pop_back();
  EXPECT_EQ(server_->MaildirMessages("alice"), expected);
  std::string bytes = server_->ClientBytes();
  EXPECT_NE(bytes.find(" UID STORE 3 +FLAGS (\\Deleted)\r\n"), std::string::npos);
  EXPECT_NE(bytes.find(" UID EXPUNGE 3\r\n"), std::string::npos);

  DovecotOptions options;
  options.Imap = true;
  options.Trash = true;
  server_ = std::make_unique<DovecotServer>(options);
  server_->SetMailbox("alice", {Message(1), Message(2), Message(3)});
  // A program that starts anew with another server.
  QTemporaryDir cache;
  engine_ = std::make_unique<TCheckEngine>();
  engine_->CacheFolder = cache.path();
  engine_->ImapOptions.CaCertificates = server_->CaCertificates();
  lastCount_ = 0;
  const TCheckResult trashed = Check();
  ASSERT_EQ(trashed.Items.size(), 3u) << trashed.Tip;
  expected = server_->MaildirMessages("alice");
  ASSERT_TRUE(server_->MaildirMessages("alice", "Trash").empty());
  const TActionResult moved = Act(TMessageAction::Delete, trashed.Items[0].Id);
  EXPECT_EQ(moved.Outcome, TActionResult::TOutcome::Done) << moved.Reason;
  expected.erase(expected.begin());
  EXPECT_EQ(server_->MaildirMessages("alice"), expected);
  EXPECT_EQ(server_->MaildirMessages("alice", "Trash").size(), 1u);
  bytes = server_->ClientBytes();
  EXPECT_NE(bytes.find(" UID MOVE 1 \"Trash\"\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("EXPUNGE"), std::string::npos);
}

// A message gone since the check (another program expunged it), or an id of
// another UIDVALIDITY: reported, and nothing changes; the message after it,
// whose sequence number moved, is still the one acted on.
TEST_P(ImapEngine, ActionOnAMessageGoneChangesNothing) {
  const TCheckResult result = Check();
  ASSERT_EQ(result.Items.size(), 3u);
  // Another program expunges the first message.
  const std::string first = server_->MaildirMessages("alice").at(0);
  for (const char* sub : {"/new/", "/cur/"}) {
    QDir dir(server_->Directory() + QStringLiteral("/home/alice/Maildir") + QLatin1String(sub));
    for (const QString& name : dir.entryList({QString::fromStdString(first.substr(0, first.find(' '))) + "*"}, QDir::Files)) {
      ASSERT_TRUE(dir.remove(name));
    }
  }
  std::vector<std::string> expected = server_->MaildirMessages("alice");
  ASSERT_EQ(expected.size(), 2u);
  struct Case {
    TMessageAction Action;
    std::string Id;
    const char* Reason;
  };
  const std::string gone = result.Items[0].Id;
  for (const Case& c : {Case{TMessageAction::Delete, gone, "Ce message n'est plus sur le serveur : rien n'a été supprimé"},
                        Case{TMessageAction::MarkRead, gone,
                             "Ce message n'est plus sur le serveur : rien n'a été marqué comme lu"},
                        Case{TMessageAction::Delete, "1.3", "Ce message n'est plus sur le serveur : rien n'a été supprimé"}}) {
    const TActionResult r = Act(c.Action, c.Id);
    EXPECT_EQ(r.Outcome, TActionResult::TOutcome::Gone) << c.Id;
    EXPECT_EQ(r.Reason, QString::fromUtf8(c.Reason)) << c.Id;
    EXPECT_EQ(server_->MaildirMessages("alice"), expected) << c.Id;
  }
  const TActionResult read = Act(TMessageAction::MarkRead, result.Items[2].Id);
  EXPECT_EQ(read.Outcome, TActionResult::TOutcome::Done);
  expected[1] = expected[1].substr(0, expected[1].find(' ')) + " S";
  EXPECT_EQ(server_->MaildirMessages("alice"), expected);
}

// The server gone while idle: the engine tries again after its first retry
// spacing, signs in anew and watches again.
TEST_P(ImapEngine, ConnectionDroppedWhileIdleIsMadeAgain) {
  QSignalSpy pushed(engine_.get(), &TCheckEngine::PushedChange);
  ASSERT_EQ(Check().Display, TDisplay::Announced);
  ASSERT_TRUE(engine_->Watching());
  server_->Stop();
  server_->Start();
  const auto delay = AwaitPush(pushed);
  ASSERT_TRUE(delay.has_value()) << "no try after the loss";
  EXPECT_GE(*delay, 250ms) << "tried again before the retry spacing";
  EXPECT_FALSE(engine_->Watching());
  const TCheckResult again = Check();
  EXPECT_EQ(again.Display, TDisplay::Kept);
  EXPECT_TRUE(engine_->Watching());
  EXPECT_TRUE(server_->WaitForLog("Login: user=<alice>", 2)) << "no new sign-in";
}

// A mailbox given new UIDs (a new UIDVALIDITY): the cache starts again, its
// messages are announced anew and the old file goes.
TEST_P(ImapEngine, NewUidValidityStartsTheCacheAgain) {
  const TCheckResult first = Check();
  ASSERT_EQ(first.Display, TDisplay::Announced);
  engine_->Abort();
  // Dovecot's UIDVALIDITY is the time in seconds of the mailbox's making.
  const qint64 made = QDateTime::currentSecsSinceEpoch();
  ASSERT_TRUE(DovecotServer::Eventually([&] { return QDateTime::currentSecsSinceEpoch() > made; }, 5s));
  server_->SetMailbox("alice", {Message(1), Message(2), Message(3)});
  const TCheckResult renewed = Check();
  EXPECT_EQ(renewed.Display, TDisplay::Announced);
  EXPECT_EQ(renewed.Count, 3);
  EXPECT_NE(Validity(renewed), Validity(first));
  EXPECT_EQ(Ids(renewed), IdsOf(Validity(renewed), {1, 2, 3}));
  EXPECT_EQ(QDir(cache_.path()).entryList(QDir::Files).size(), 1);
}

// The idle is ended and sent again at each renewal, on the same session,
// without a check.
TEST_P(ImapEngine, IdleIsRenewedOnTheSameSession) {
  engine_->ImapOptions.IdleRenewal = 300ms;
  QSignalSpy pushed(engine_.get(), &TCheckEngine::PushedChange);
  ASSERT_EQ(Check().Display, TDisplay::Announced);
  auto count = [this](const std::string& text) {
    const std::string bytes = server_->ClientBytes();
    int n = 0;
    for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(DovecotServer::Eventually([&] { return count("IDLE\r\n") >= 3; }));
  EXPECT_GE(count("DONE\r\n"), 2);
  EXPECT_TRUE(engine_->Watching());
  EXPECT_EQ(pushed.count(), 0);
  EXPECT_EQ(Logins(), 1);
  EXPECT_EQ(count("UID SEARCH UNSEEN\r\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(Security, ImapEngine,
                         testing::Values(TSecurity::None, TSecurity::Tls, TSecurity::StartTls),
                         [](const auto& info) {
                           switch (info.param) {
                             case TSecurity::None: return std::string("Plain");
                             case TSecurity::Tls: return std::string("Tls");
                             case TSecurity::StartTls: return std::string("StartTls");
                           }
                           return std::string();
                         });

// A delete on servers that cannot remove one message: without UIDPLUS and
// a Trash to move it to, nothing is sent and the server's lack is said; an
// UID EXPUNGE refused takes the \Deleted flag back, so the message stays as
// it was.
TEST(ImapEngineScripted, DeleteThatTheServerCannotMakeLeavesTheMessage) {
  const std::string check =
      "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\n"
      "C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY IMAP4rev1] in\n"
      "C: A2 EXAMINE INBOX\nS: * 1 EXISTS\nS: * OK [UIDVALIDITY 42] v\nS: A2 OK [READ-ONLY] done\n"
      "C: A3 UID SEARCH UNSEEN\nS: * SEARCH 7\nS: A3 OK\n"
      "C: A4 UID FETCH 7 *\nS: * 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {14}\nS: Subject: a\\r\\n\\r\\n)\nS: A4 OK\n"
      "C: A5 LOGOUT\nS: * BYE\nS: A5 OK\n";
  struct Case {
    const char* name;
    std::string capabilities;
    std::string action;  // after SELECT
    const char16_t* reason;
    std::vector<std::string> sent;  // after SELECT
  };
  for (const Case& c : {
           Case{"neither UIDPLUS nor MOVE", "IMAP4rev1", "C: A3 LOGOUT\nS: * BYE\nS: A3 OK\n",
                u"Le serveur 127.0.0.1 ne permet pas de supprimer un seul message : rien n'a été supprimé",
                {"A3 LOGOUT"}},
           Case{"UID EXPUNGE refused", "IMAP4rev1 UIDPLUS",
                "C: A3 UID STORE 7 +FLAGS (\\Deleted)\nS: * 1 FETCH (FLAGS (\\Deleted) UID 7)\nS: A3 OK\n"
                "C: A4 UID EXPUNGE 7\nS: A4 NO not now\n"
                "C: A5 UID STORE 7 -FLAGS.SILENT (\\Deleted)\nS: A5 OK\nC: A6 LOGOUT\nS: * BYE\nS: A6 OK\n",
                u"Le serveur 127.0.0.1 a refusé la commande EXPUNGE",
                {"A3 UID STORE 7 +FLAGS (\\Deleted)", "A4 UID EXPUNGE 7", "A5 UID STORE 7 -FLAGS.SILENT (\\Deleted)",
                 "A6 LOGOUT"}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string act = "S: * OK [CAPABILITY " + c.capabilities + " AUTH=PLAIN SASL-IR] ready\n" +
                            "C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY " + c.capabilities +
                            "] in\n" + "C: A2 SELECT INBOX\nS: * 1 EXISTS\nS: * OK [UIDVALIDITY 42] v\nS: A2 OK done\n" +
                            c.action;
    test::ScriptedPop3Server server;
    server.SetScripts({check, act});
    QTemporaryDir cache;
    TCheckEngine engine;
    engine.CacheFolder = cache.path();
    const TCheckSettings settings = ScriptedSettings(server);
    std::optional<TCheckResult> result;
    engine.Check(settings, 0, true, {}, [&](const TCheckResult& r) { result = r; });
    ASSERT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 20s));
    ASSERT_EQ(result->Count, 1) << result->Tip;
    const std::size_t before = server.ReceivedLines().size();
    std::optional<TActionResult> acted;
    engine.Act(TMessageAction::Delete, "42.7", 0, [&](const TActionResult& r) { acted = r; });
    ASSERT_TRUE(DovecotServer::Eventually([&] { return acted.has_value(); }, 20s));
    EXPECT_EQ(acted->Outcome, TActionResult::TOutcome::Refused);
    EXPECT_EQ(acted->Reason, QString::fromUtf16(c.reason));
    const std::vector<std::string>& lines = server.ReceivedLines();
    ASSERT_GE(lines.size(), before + 2);  // the sign-in and SELECT
    EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(before) + 2, lines.end()), c.sent);
    EXPECT_EQ(server.ScriptErrors(), "");
  }
}

}  // namespace
}  // namespace mavik

namespace mavik {
namespace {

// A server that takes IDLE and never answers DONE: past the DONE deadline
// the session is taken as dead and made again after the retry spacing.
TEST(ImapEngineScripted, DoneUnansweredIsALostSessionTriedAgain) {
  const std::string session =
      "S: * OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN SASL-IR] ready\n"
      "C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY IMAP4rev1 IDLE] in\n"
      "C: A2 EXAMINE INBOX\nS: * 0 EXISTS\nS: * OK [UIDVALIDITY 42] UIDs valid\nS: A2 OK [READ-ONLY] done\n"
      "C: A3 UID SEARCH UNSEEN\nS: * SEARCH\nS: A3 OK\n"
      "C: A4 IDLE\nS: + idling\nC: DONE\nsilence\n";
  test::ScriptedPop3Server server(session);
  QTemporaryDir cache;
  TCheckEngine engine;
  engine.CacheFolder = cache.path();
  engine.ImapOptions.IdleRenewal = 200ms;
  engine.ImapOptions.Limits.DoneSeconds = 1;
  engine.FirstRetry = 300ms;
  QSignalSpy pushed(&engine, &TCheckEngine::PushedChange);
  const TCheckSettings settings = ScriptedSettings(server);
  std::optional<TCheckResult> result;
  engine.Check(settings, 0, true, {}, [&](const TCheckResult& r) { result = r; });
  ASSERT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 20s));
  EXPECT_EQ(result->Display, TDisplay::NothingPending);
  EXPECT_TRUE(engine.Watching());
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(DovecotServer::Eventually([&] { return !engine.Watching(); }, 10s));
  EXPECT_GE(since.elapsed(), 1000) << "taken as dead before the DONE deadline";
  ASSERT_TRUE(DovecotServer::Eventually([&] { return pushed.count() > 0; }, 10s));
  EXPECT_GE(since.elapsed(), 1300) << "made again before the retry spacing";
  EXPECT_EQ(pushed.count(), 1);
}

}  // namespace
}  // namespace mavik
