// TPop3Client's OAuth2 login against the real Dovecot, whose oauth2 passdb
// asks the test authorization server whether a token is active: a first
// sign-in through the browser's path, a login in each security mode, an
// access token that expires and is refreshed, a refresh token revoked.
#include "support/blockingpop3.h"
#include "support/dovecotserver.h"
#include "support/oauth2testserver.h"

#include "net/oauth2.h"
#include "net/pop3client.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using mavik::TOAuthFailure;
using mavik::TOAuthResult;
using mavik::TPop3Failure;
using mavik::TSecurity;
using mavik::test::DovecotOptions;
using mavik::test::DovecotServer;
using mavik::test::TBlockingPop3Client;
using mavik::test::TOAuth2TestServer;

TOAuthResult Wait(std::optional<TOAuthResult>& result) {
  QEventLoop loop;
  QTimer deadline, poll;
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (result) loop.quit();
  });
  deadline.start(20s);
  poll.start(5);
  if (!result) loop.exec();
  EXPECT_TRUE(result);
  return result.value_or(TOAuthResult{TOAuthFailure::TimedOut, {}, {}});
}

struct Mode {
  const char* Name;
  TSecurity Security;
  bool TlsPort;
};

const Mode kModes[] = {
    {"plain", TSecurity::None, false},
    {"implicit TLS", TSecurity::Tls, true},
    {"STARTTLS", TSecurity::StartTls, false},
};

struct Accounts {
  explicit Accounts(std::string mechanisms = "xoauth2 oauthbearer") : Mechanisms(std::move(mechanisms)) {}
  std::string Mechanisms;
  TOAuth2TestServer OAuth{{QStringLiteral("--user"), QStringLiteral("alice")}};
  DovecotServer Dovecot{[this] {
    DovecotOptions options;
    options.OAuth2IntrospectionUrl = OAuth.Url(QStringLiteral("/introspect")).toString().toStdString();
    options.OAuth2Mechanisms = Mechanisms;
    return options;
  }()};
  QNetworkAccessManager Network;

  // The first sign-in, the browser's way.
  mavik::TTokenReply SignIn() {
    mavik::TOAuthSignIn signIn(OAuth.Endpoints(), &Network);
    std::optional<TOAuthResult> result;
    const QUrl address = signIn.Start([&](const TOAuthResult& r) { result = r; });
    EXPECT_EQ(mavik::test::FollowAuthorization(address).RedirectStatus, 200);
    return Wait(result).Tokens;
  }
  // Connect and log in with the token; the failure of the login.
  TPop3Failure Login(TBlockingPop3Client& client, const Mode& mode, const std::string& token) {
    client.Host = QStringLiteral("localhost");
    client.Port = mode.TlsPort ? Dovecot.TlsPort() : Dovecot.PlainPort();
    client.Security = mode.Security;
    client.UserName = "alice";
    client.Authentication = mavik::TPop3Authentication::OAuth2;
    client.AccessToken = token;
    client.SetTimeOut(20);
    client.AddCaCertificates(Dovecot.CaCertificates());
    EXPECT_TRUE(client.Connect()) << mode.Name << client.LastError().toStdString();
    client.Login();
    return client.LastFailure();
  }
};

TEST(Pop3OAuthDovecot, SignInLoginInEveryModeRefresh) {
  Accounts a;
  a.Dovecot.SetMailbox("alice", {"Subject: one\r\n\r\nbody\r\n"});
  const mavik::TTokenReply tokens = a.SignIn();
  ASSERT_FALSE(tokens.AccessToken.empty());
  for (const Mode& mode : kModes) {
    TBlockingPop3Client client;
    EXPECT_EQ(a.Login(client, mode, tokens.AccessToken), TPop3Failure::None) << mode.Name << " "
                                                                            << client.LastError().toStdString();
    EXPECT_TRUE(client.LoggedIn()) << mode.Name;
    EXPECT_EQ(client.SaslMechanism(), "OAUTHBEARER") << mode.Name;
    EXPECT_EQ(client.MessageCount(), 1) << mode.Name;
    EXPECT_TRUE(client.Quit()) << mode.Name;
  }
  // Dovecot asked the authorization server each time.
  EXPECT_EQ(a.OAuth.Count(QStringLiteral("POST /introspect")), 3);

  // The access token expires: Dovecot's refusal says so, a refresh gives
  // one it takes.
  a.OAuth.Control(QStringLiteral("/test/expire"));
  {
    TBlockingPop3Client client;
    EXPECT_EQ(a.Login(client, kModes[0], tokens.AccessToken), TPop3Failure::TokenRejected)
        << client.LastError().toStdString();
    EXPECT_EQ(client.LastSaslFailure().Verdict, mavik::sasl::TSaslVerdict::TokenRejected);
    EXPECT_EQ(client.LastError(), QStringLiteral("Le serveur localhost a refusé le jeton d'accès OAuth2 (expiré ou révoqué)"));
  }
  mavik::TOAuthTokenClient endpoint(a.OAuth.Endpoints(), &a.Network);
  std::optional<TOAuthResult> refreshed;
  endpoint.Refresh(tokens.RefreshToken, [&](const TOAuthResult& r) { refreshed = r; });
  const TOAuthResult fresh = Wait(refreshed);
  ASSERT_EQ(fresh.Failure, TOAuthFailure::None);
  {
    TBlockingPop3Client client;
    EXPECT_EQ(a.Login(client, kModes[2], fresh.Tokens.AccessToken), TPop3Failure::None)
        << client.LastError().toStdString();
    EXPECT_EQ(client.MessageCount(), 1);
  }

  // Revoked: the token goes, and so does the refresh.
  a.OAuth.Control(QStringLiteral("/test/revoke-all"));
  {
    TBlockingPop3Client client;
    EXPECT_EQ(a.Login(client, kModes[1], fresh.Tokens.AccessToken), TPop3Failure::TokenRejected);
  }
  std::optional<TOAuthResult> refused;
  endpoint.Refresh(tokens.RefreshToken, [&](const TOAuthResult& r) { refused = r; });
  EXPECT_EQ(Wait(refused).Failure, TOAuthFailure::Refused);
}

// XOAUTH2 alone, as Microsoft's servers offer it: Microsoft's form of the
// exchange with Dovecot's own XOAUTH2, accepted, and its failure read.
TEST(Pop3OAuthDovecot, XOAuth2InEveryMode) {
  Accounts a("xoauth2");
  const mavik::TTokenReply tokens = a.SignIn();
  for (const Mode& mode : kModes) {
    TBlockingPop3Client client;
    EXPECT_EQ(a.Login(client, mode, tokens.AccessToken), TPop3Failure::None) << mode.Name << " "
                                                                            << client.LastError().toStdString();
    EXPECT_EQ(client.SaslMechanism(), "XOAUTH2") << mode.Name;
  }
  a.OAuth.Control(QStringLiteral("/test/expire"));
  TBlockingPop3Client client;
  EXPECT_EQ(a.Login(client, kModes[2], tokens.AccessToken), TPop3Failure::TokenRejected);
  EXPECT_EQ(client.LastSaslFailure().Status, "401");
}

// Password logins stay as they were on the server that offers OAuth2.
TEST(Pop3OAuthDovecot, PasswordStillTaken) {
  Accounts a;
  TBlockingPop3Client client;
  client.Host = DovecotServer::Address();
  client.Port = a.Dovecot.PlainPort();
  client.UserName = "alice";
  client.Password = "secret";
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.Login());
  EXPECT_EQ(a.OAuth.Count(QStringLiteral("POST /introspect")), 0);
}

}  // namespace
