// TImapClient against a real Dovecot IMAP on loopback, started by each
// test: the three security modes through a notifier's whole session, a
// message delivered while the session is idle, a refused password and an
// untrusted certificate; no flag may change on the server. OAuth2 logins
// with each mechanism against Dovecot's oauth2 passdb, which asks the test
// authorization server.
#include "support/dovecotserver.h"
#include "support/eventwait.h"
#include "support/oauth2testserver.h"

#include "net/imapclient.h"
#include "net/oauth2.h"

#include <QNetworkAccessManager>

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::DovecotOptions;
using test::DovecotServer;

// The Dovecot sessions take longer than the scripted ones.
std::optional<bool> RunUntilDone(TImapClient& client, const std::function<void(TDone)>& op) {
  return test::RunUntilDone(client, op, 20000);
}

std::string Message(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\n"
         "To: alice@example.org\n"
         "Subject: message " + std::to_string(n) + "\n"
         "Date: Mon, 4 Jan 2027 10:00:0" + std::to_string(n) + " +0100\n"
         "Message-ID: <" + std::to_string(n) + "@example.org>\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "\n"
         "body " + std::to_string(n) + "\n";
}

// The header fields the client asks for, as the server gives them.
std::string Fields(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.org>\r\n" +
         "Subject: message " + std::to_string(n) + "\r\n" +
         "Date: Mon, 4 Jan 2027 10:00:0" + std::to_string(n) + " +0100\r\n" +
         "Message-ID: <" + std::to_string(n) + "@example.org>\r\n" +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n";
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::unique_ptr<DovecotServer> StartServer() {
  DovecotOptions options;
  options.Imap = true;
  auto server = std::make_unique<DovecotServer>(options);
  server->SetMailbox("alice", {Message(1), Message(2), Message(3)});
  return server;
}

void PointAt(TImapClient& client, const DovecotServer& server, TSecurity security) {
  client.Host = DovecotServer::Address();
  client.Port = security == TSecurity::Tls ? server.ImapsPort() : server.ImapPort();
  client.Security = security;
  client.UserName = "alice";
  client.Password = "secret";
  client.AddCaCertificates(server.CaCertificates());
}

// "AGFsaWNlAHNlY3JldA==": "\0alice\0secret", the credentials of AUTHENTICATE PLAIN.
constexpr std::string_view kCredentials = "AGFsaWNlAHNlY3JldA==";

class ImapDovecot : public testing::TestWithParam<TSecurity> {};

TEST_P(ImapDovecot, NotifierSession) {
  const auto server = StartServer();
  TImapClient client;
  PointAt(client, *server, GetParam());

  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Connect(std::move(d)); }), true)
      << client.LastError().toStdString();
  EXPECT_EQ(client.Talk()->ClientSocket()->Socket()->IsEncrypted(), GetParam() != TSecurity::None);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Login(std::move(d)); }), true)
      << client.LastError().toStdString();
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.ExamineInbox(std::move(d)); }), true);
  EXPECT_EQ(client.Exists(), 3);
  EXPECT_NE(client.UidValidity(), 0u);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.SearchUnseen(std::move(d)); }), true);
  EXPECT_EQ(client.Uids(), (std::vector<std::uint32_t>{1, 2, 3}));

  std::vector<TImapHeader> headers;
  ASSERT_EQ(RunUntilDone(client,
                         [&](TDone d) {
                           client.FetchHeaders(
                               client.Uids(), [&](const TImapHeader& h) { headers.push_back(h); }, std::move(d));
                         }),
            true);
  ASSERT_EQ(headers.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(headers[n - 1].Uid, std::uint32_t(n));
    EXPECT_EQ(headers[n - 1].Size, std::int64_t(WithCrLf(Message(n)).size()));
    EXPECT_EQ(headers[n - 1].Header, Fields(n));
  }

  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.FetchMessage(2, std::move(d)); }), true);
  EXPECT_EQ(client.LastMessage(), WithCrLf(Message(2)));
  EXPECT_FALSE(client.LastMessageCut());
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.FetchMessage(9, std::move(d)); }), false);
  EXPECT_EQ(client.LastFailure(), TImapFailure::Gone);

  EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Noop(std::move(d)); }), true);
  EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Logout(std::move(d)); }), true);
  EXPECT_FALSE(client.Connected());

  // Read, never marked read; and the password never crossed in clear text
  // where the user asked for security.
  EXPECT_EQ(server->SeenCount("alice"), 0);
  ASSERT_TRUE(DovecotServer::Eventually([&] { return server->ClientBytes().find("LOGOUT") != std::string::npos; }));
  const std::string sent = server->ClientBytes();
  EXPECT_EQ(sent.find(kCredentials) != std::string::npos, GetParam() == TSecurity::None);
  EXPECT_EQ(sent.find("STARTTLS") != std::string::npos, GetParam() == TSecurity::StartTls);
  EXPECT_EQ(sent.find("STORE"), std::string::npos);
  EXPECT_EQ(sent.find("SELECT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Security, ImapDovecot,
                         testing::Values(TSecurity::None, TSecurity::Tls, TSecurity::StartTls),
                         [](const testing::TestParamInfo<TSecurity>& info) {
                           switch (info.param) {
                             case TSecurity::None: return "plain";
                             case TSecurity::Tls: return "tls";
                             case TSecurity::StartTls: return "starttls";
                           }
                           return "other";
                         });

TEST(ImapDovecotIdle, MessageDeliveredWhileIdleIsReported) {
  const auto server = StartServer();
  TImapClient client;
  PointAt(client, *server, TSecurity::StartTls);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Connect(std::move(d)); }), true);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Login(std::move(d)); }), true);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.ExamineInbox(std::move(d)); }), true);

  std::vector<TImapIdleEvent> events;
  std::optional<bool> idleDone;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  client.Idle(
      [&](const TImapIdleEvent& e) {
        events.push_back(e);
        if (e.Kind == TImapIdleEvent::TKind::Exists) loop.quit();
      },
      [&](bool success) {
        idleDone = success;
        loop.quit();
      });
  ASSERT_TRUE(DovecotServer::Eventually([&] { return client.Idling(); }));
  server->DeliverMessage("alice", Message(4));
  deadline.start(15000);
  loop.exec();
  ASSERT_FALSE(idleDone.has_value());
  ASSERT_FALSE(events.empty()) << "no EXISTS within 15 s";
  EXPECT_EQ(events.back().Kind, TImapIdleEvent::TKind::Exists);
  EXPECT_EQ(events.back().Number, 4u);
  EXPECT_EQ(client.Exists(), 4);

  client.StopIdle();
  ASSERT_TRUE(DovecotServer::Eventually([&] { return idleDone.has_value(); }, std::chrono::seconds(35)));
  EXPECT_TRUE(*idleDone);
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.SearchUnseen(std::move(d)); }), true);
  EXPECT_EQ(client.Uids(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Logout(std::move(d)); }), true);
}

TEST(ImapDovecotRefusals, WrongPassword) {
  const auto server = StartServer();
  TImapClient client;
  PointAt(client, *server, TSecurity::Tls);
  client.Password = "wrong";
  ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Connect(std::move(d)); }), true);
  EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Login(std::move(d)); }), false);
  EXPECT_EQ(client.LastFailure(), TImapFailure::Refused);
  EXPECT_EQ(client.LastError().toStdString(), "Le serveur 127.0.0.1 a refusé la commande AUTHENTICATE");
  EXPECT_TRUE(client.Connected());
  EXPECT_FALSE(client.LoggedIn());
}

TEST(ImapDovecotRefusals, UntrustedCertificateSendsNothing) {
  const auto server = StartServer();
  for (const TSecurity security : {TSecurity::Tls, TSecurity::StartTls}) {
    TImapClient client;
    client.Host = DovecotServer::Address();
    client.Port = security == TSecurity::Tls ? server->ImapsPort() : server->ImapPort();
    client.Security = security;
    client.UserName = "alice";
    client.Password = "secret";
    EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Connect(std::move(d)); }), false);
    EXPECT_EQ(client.LastFailure(), TImapFailure::Tls);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Login(std::move(d)); }), false);
  }
  const std::string sent = server->ClientBytes();
  EXPECT_EQ(sent.find(kCredentials), std::string::npos);
  EXPECT_EQ(sent.find("LOGIN "), std::string::npos);
}

// Each mechanism alone, as Dovecot does it: the token taken (with SASL-IR,
// which Dovecot offers), then refused once expired, its failure read and
// answered; the connection stays open.
TEST(ImapOAuthDovecot, EachMechanismAndTheExpiredToken) {
  for (const std::string mechanism : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(mechanism);
    test::TOAuth2TestServer oauth({QStringLiteral("--user"), QStringLiteral("alice")});
    DovecotOptions options;
    options.Imap = true;
    options.OAuth2IntrospectionUrl = oauth.Url(QStringLiteral("/introspect")).toString().toStdString();
    options.OAuth2Mechanisms = mechanism;
    DovecotServer server(options);
    server.SetMailbox("alice", {Message(1)});
    QNetworkAccessManager network;
    TOAuthSignIn signIn(oauth.Endpoints(), &network);
    std::optional<TOAuthResult> tokens;
    const QUrl address = signIn.Start([&](const TOAuthResult& r) { tokens = r; });
    ASSERT_EQ(test::FollowAuthorization(address).RedirectStatus, 200);
    ASSERT_TRUE(DovecotServer::Eventually([&] { return tokens.has_value(); }));
    ASSERT_FALSE(tokens->Tokens.AccessToken.empty());

    for (const bool expired : {false, true}) {
      if (expired) oauth.Control(QStringLiteral("/test/expire"));
      TImapClient client;
      PointAt(client, server, TSecurity::StartTls);
      client.Password.clear();
      client.Authentication = TAuthentication::OAuth2;
      client.AccessToken = tokens->Tokens.AccessToken;
      ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.Connect(std::move(d)); }), true);
      ASSERT_TRUE(client.HasCapability("SASL-IR"));
      EXPECT_EQ(RunUntilDone(client, [&](TDone d) { client.Login(std::move(d)); }), !expired)
          << client.LastError().toStdString();
      EXPECT_EQ(client.SaslMechanism(), mechanism == "xoauth2" ? "XOAUTH2" : "OAUTHBEARER");
      if (!expired) {
        ASSERT_EQ(RunUntilDone(client, [&](TDone d) { client.ExamineInbox(std::move(d)); }), true);
        EXPECT_EQ(client.Exists(), 1);
        continue;
      }
      EXPECT_EQ(client.LastFailure(), TImapFailure::TokenRejected);
      EXPECT_EQ(client.LastSaslFailure().Verdict, sasl::TSaslVerdict::TokenRejected);
      EXPECT_EQ(client.LastError().toStdString(),
                "Le serveur 127.0.0.1 a refusé le jeton d'accès OAuth2 (expiré ou révoqué)");
      EXPECT_TRUE(client.Connected());
    }
  }
}

}  // namespace
}  // namespace mavik
