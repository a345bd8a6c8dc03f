// "Tester la connexion" against the scripted server (each outcome the user
// reads, and what went over the wire) and against Dovecot over TLS.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/connectiontest.h"
#include "qtprint.h"
#include "support/dovecotserver.h"
#include "support/scriptedpop3server.h"

namespace mavik {
namespace {

using namespace std::chrono_literals;
using test::DovecotServer;
using test::ScriptedPop3Server;

struct TResult {
  bool Ok = false;
  QString Text;
};

// Runs the event loop until done() holds or timeout has passed; true when it
// held.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  loop.exec();
  return done();
}

TAccount Account(quint16 port, const std::string& password = "secret") {
  TAccount account;
  account.Host = ScriptedPop3Server::Address();
  account.Port = port;
  account.UserName = "alice";
  account.Password = password;
  return account;
}

// Starts a test and waits for its one result; nullopt when none came.
std::optional<TResult> RunTest(TConnectionTest& test, const TAccount& account, const TPop3Options& options) {
  std::optional<TResult> result;
  int calls = 0;
  test.Start(account, options, [&](bool ok, QString text) {
    ++calls;
    result = TResult{ok, text};
  });
  EXPECT_FALSE(result) << "the result came inside Start";
  EXPECT_TRUE(test.Running());
  RunUntil([&] { return result.has_value(); });
  EXPECT_FALSE(test.Running());
  EXPECT_LE(calls, 1);
  return result;
}

const std::string kLogin = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n";

TEST(ConnectionTest, SaysWhatTheServerAnswered) {
  const QString unreachable = QStringLiteral("serveur 127.0.0.1 injoignable (%1)");
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    QString text;
    bool quit;  // the session ended with QUIT
  };
  const Case cases[] = {
      {"two messages", kLogin + "C: STAT\nS: +OK 2 350\nC: UIDL\nS: +OK\nS: 1 a\nS: 2 b\nS: .\n"
                                "C: QUIT\nS: +OK\n",
       true, QStringLiteral("Connexion réussie : 2 message(s) sur le serveur"), true},
      {"empty mailbox", kLogin + "C: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n", true,
       QStringLiteral("Connexion réussie : 0 message(s) sur le serveur"), true},
      {"no UIDL", kLogin + "C: STAT\nS: +OK 1 100\nC: UIDL\nS: -ERR no\nC: LIST\nS: +OK\nS: 1 100\nS: .\nC: QUIT\nS: +OK\n", true,
       QStringLiteral("Connexion réussie : 1 message(s) sur le serveur"), true},
      {"password refused", "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [AUTH] invalid\nC: QUIT\nS: +OK\n",
       false, QStringLiteral("Identifiant ou mot de passe refusé par le serveur"), true},
      {"user name refused", "S: +OK\nC: USER alice\nS: -ERR unknown\nC: QUIT\nS: +OK\n", false,
       QStringLiteral("Identifiant ou mot de passe refusé par le serveur"), true},
      // A refusal for now is not a wrong password: the tip's sentence.
      {"mailbox in use", "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [IN-USE] busy\nC: QUIT\nS: +OK\n",
       false, QStringLiteral("La boîte aux lettres est déjà ouverte par un autre client sur le serveur 127.0.0.1"),
       true},
      {"STAT refused", kLogin + "C: STAT\nS: -ERR mailbox unavailable\nC: QUIT\nS: +OK\n", false,
       QStringLiteral("Le serveur 127.0.0.1 a refusé la commande STAT"), true},
      {"greeting refused", "S: -ERR go away\n", false, unreachable.arg(u"accueil refusé"), false},
      {"closed before the greeting", "close\n", false, unreachable.arg(u"connexion fermée par le serveur"), false},
      {"closed during the login", "S: +OK\nC: USER alice\nclose\n", false,
       unreachable.arg(u"connexion fermée par le serveur"), false},
      {"no greeting in time", "silence\n", false, unreachable.arg(u"pas de réponse dans le délai"), false},
      {"no listing in time", kLogin + "C: STAT\nsilence\n", false, unreachable.arg(u"pas de réponse dans le délai"),
       false},
  };
  TPop3Options options;
  options.TimeOut = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3Server pop3(c.script);
    TConnectionTest test;
    const std::optional<TResult> result = RunTest(test, Account(pop3.Port()), options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Ok, c.ok);
    EXPECT_EQ(result->Text, c.text);
    EXPECT_EQ(pop3.Received("QUIT"), c.quit);
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(RunUntil([&] { return !pop3.ConnectionOpen(); }, 5s)) << "the connection stayed open";
  }
}

TEST(ConnectionTest, APortWhereNothingListensIsRefused) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  TConnectionTest test;
  const std::optional<TResult> result = RunTest(test, Account(port), TPop3Options{});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Ok);
  EXPECT_EQ(result->Text, QStringLiteral("serveur 127.0.0.1 injoignable (connexion refusée)"));
}

// After Abort, and for a test that a new Start replaced, no result comes:
// their servers would have answered before the one that is reported.
TEST(ConnectionTest, NoResultAfterAbortOrANewStart) {
  const std::string good = kLogin + "C: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n";
  ScriptedPop3Server aborted(good);
  ScriptedPop3Server replaced("S: +OK\nC: USER alice\npause 100\nS: +OK\nC: PASS secret\nS: +OK\n"
                              "C: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n");
  ScriptedPop3Server reported("pause 500\n" + kLogin +
                              "C: STAT\nS: +OK 1 10\nC: UIDL\nS: +OK\nS: 1 a\nS: .\nC: QUIT\nS: +OK\n");
  TConnectionTest first;
  int firstResults = 0;
  first.Start(Account(aborted.Port()), {}, [&](bool, QString) { ++firstResults; });
  first.Abort();
  EXPECT_FALSE(first.Running());
  first.Abort();  // nothing runs: nothing happens

  TConnectionTest second;
  int replacedResults = 0;
  second.Start(Account(replaced.Port()), {}, [&](bool, QString) { ++replacedResults; });
  ASSERT_TRUE(RunUntil([&] { return replaced.Received("USER"); }, 10s));
  const std::optional<TResult> result = RunTest(second, Account(reported.Port()), {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Ok);
  EXPECT_EQ(result->Text, QStringLiteral("Connexion réussie : 1 message(s) sur le serveur"));
  // The replaced session was dropped at once: its server saw no PASS.
  EXPECT_FALSE(replaced.Received("PASS"));
  ASSERT_TRUE(RunUntil([&] { return !aborted.ConnectionOpen() && !replaced.ConnectionOpen(); }, 10s));
  EXPECT_EQ(firstResults, 0);
  EXPECT_EQ(replacedResults, 0);
}

// done may start the next test: the one that reported is over by then.
TEST(ConnectionTest, ResultMayStartTheNextTest) {
  ScriptedPop3Server pop3(kLogin + "C: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n");
  TConnectionTest test;
  std::vector<QString> texts;
  std::function<void(bool, QString)> done = [&](bool, QString text) {
    texts.push_back(text);
    if (texts.size() == 1) test.Start(Account(pop3.Port()), {}, done);
  };
  test.Start(Account(pop3.Port()), {}, done);
  ASSERT_TRUE(RunUntil([&] { return texts.size() == 2; }));
  EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("Connexion réussie : 0 message(s) sur le serveur"),
                                          QStringLiteral("Connexion réussie : 0 message(s) sur le serveur")}));
  EXPECT_EQ(pop3.ConnectionCount(), 2);
}

// A real server over TLS from the first byte, with the test CA trusted.
TEST(ConnectionTest, DovecotOverTls) {
  DovecotServer dovecot;
  dovecot.SetMailbox("alice", {"Subject: un\n\nun\n", "Subject: deux\n\ndeux\n", "Subject: trois\n\ntrois\n"});
  TPop3Options options;
  options.CaCertificates = dovecot.CaCertificates();
  struct Case {
    const char* name;
    std::string password;
    bool ok;
    QString text;
  };
  for (const Case& c : {Case{"right password", "secret", true,
                             QStringLiteral("Connexion réussie : 3 message(s) sur le serveur")},
                        Case{"wrong password", "autre", false,
                             QStringLiteral("Identifiant ou mot de passe refusé par le serveur")}}) {
    SCOPED_TRACE(c.name);
    TAccount account = Account(dovecot.TlsPort(), c.password);
    account.Host = DovecotServer::Address();
    account.Security = TSecurity::Tls;
    TConnectionTest test;
    const std::optional<TResult> result = RunTest(test, account, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Ok, c.ok);
    EXPECT_EQ(result->Text, c.text);
  }
  // Nothing was taken from the mailbox.
  EXPECT_EQ(dovecot.MailboxSize("alice"), 3);
}

// An IMAP account: signed in over IMAP, its unseen messages counted, no flag
// changed.
TEST(ConnectionTest, DovecotImap) {
  test::DovecotOptions served;
  served.Imap = true;
  DovecotServer dovecot(served);
  dovecot.SetMailbox("alice", {"Subject: un\n\nun\n", "Subject: deux\n\ndeux\n"});
  TPop3Options options;
  options.CaCertificates = dovecot.CaCertificates();
  struct Case {
    const char* name;
    TSecurity security;
    std::string password;
    bool ok;
    QString text;
  };
  for (const Case& c : {Case{"TLS", TSecurity::Tls, "secret", true,
                             QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")},
                        Case{"STARTTLS", TSecurity::StartTls, "secret", true,
                             QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")},
                        Case{"wrong password", TSecurity::None, "autre", false,
                             QStringLiteral("Identifiant ou mot de passe refusé par le serveur")}}) {
    SCOPED_TRACE(c.name);
    TAccount account = Account(c.security == TSecurity::Tls ? dovecot.ImapsPort() : dovecot.ImapPort(), c.password);
    account.Protocol = TProtocol::Imap;
    account.Host = DovecotServer::Address();
    account.Security = c.security;
    TConnectionTest test;
    const std::optional<TResult> result = RunTest(test, account, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Ok, c.ok);
    EXPECT_EQ(result->Text, c.text);
  }
  EXPECT_NE(dovecot.ClientBytes().find("LOGOUT"), std::string::npos);
  EXPECT_EQ(dovecot.SeenCount("alice"), 0);
}

}  // namespace
}  // namespace mavik
