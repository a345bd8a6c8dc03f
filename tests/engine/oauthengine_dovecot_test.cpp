// The engine on OAuth2 accounts against a real Dovecot whose oauth2 passdb
// asks the test authorization server (oauth2_server.py) whether a token is
// active: POP3 and IMAP in the three security modes, the refresh token of a
// first sign-in, the access token the engine refreshes itself, one that
// expired at the provider and is refreshed without the user, and a refresh
// token revoked.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/checkengine.h"
#include "engine/connectiontest.h"
#include "net/oauth2.h"
#include "qtprint.h"
#include "support/dovecotserver.h"
#include "support/oauth2testserver.h"

namespace mavik {
namespace {

using namespace std::chrono_literals;
using TDisplay = TCheckResult::TDisplay;
using test::DovecotOptions;
using test::DovecotServer;
using test::TOAuth2TestServer;

std::string Message(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\nTo: alice@example.org\nSubject: message " + std::to_string(n) +
         "\nMessage-ID: <" + std::to_string(n) + "@example.org>\n\nbody " + std::to_string(n) + "\n";
}

struct TMode {
  const char* Name;
  TProtocol Protocol;
  TSecurity Security;
};

void PrintTo(const TMode& mode, std::ostream* os) { *os << mode.Name; }

const TMode kModes[] = {
    {"pop3_plain", TProtocol::Pop3, TSecurity::None},
    {"pop3_tls", TProtocol::Pop3, TSecurity::Tls},
    {"pop3_starttls", TProtocol::Pop3, TSecurity::StartTls},
    {"imap_plain", TProtocol::Imap, TSecurity::None},
    {"imap_tls", TProtocol::Imap, TSecurity::Tls},
    {"imap_starttls", TProtocol::Imap, TSecurity::StartTls},
};

class OAuthEngineDovecot : public testing::TestWithParam<TMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_.isValid());
    DovecotOptions options;
    options.Imap = GetParam().Protocol == TProtocol::Imap;
    options.OAuth2IntrospectionUrl = oauth_.Url(QStringLiteral("/introspect")).toString().toStdString();
    server_ = std::make_unique<DovecotServer>(options);
    server_->SetMailbox("alice", {Message(1), Message(2)});
    engine_ = std::make_unique<TCheckEngine>();
    engine_->CacheFolder = cache_.path();
    engine_->Pop3Options.CaCertificates = server_->CaCertificates();
    engine_->ImapOptions.CaCertificates = server_->CaCertificates();
    QObject::connect(engine_.get(), &TCheckEngine::RefreshTokenChanged,
                     [this](const std::string& token) { changed_.push_back(token); });
  }

  // The first sign-in, the browser's way: the refresh token the settings
  // then give.
  std::string SignIn() {
    TOAuthSignIn signIn(oauth_.Endpoints(), &network_);
    std::optional<TOAuthResult> result;
    const QUrl address = signIn.Start([&](const TOAuthResult& r) { result = r; });
    EXPECT_EQ(test::FollowAuthorization(address).RedirectStatus, 200);
    EXPECT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 20s));
    return result ? result->Tokens.RefreshToken : std::string();
  }

  TCheckSettings Settings(const std::string& refreshToken) const {
    const TMode& mode = GetParam();
    TCheckSettings s;
    s.Exists = true;
    s.Protocol = mode.Protocol;
    s.Host = DovecotServer::Address();
    s.Security = mode.Security;
    const bool tls = mode.Security == TSecurity::Tls;
    s.Port = mode.Protocol == TProtocol::Imap ? (tls ? server_->ImapsPort() : server_->ImapPort())
                                              : (tls ? server_->TlsPort() : server_->PlainPort());
    s.UserName = QStringLiteral("alice");
    s.Authentication = TAuthentication::OAuth2;
    s.OAuth = oauth_.Settings();
    s.RefreshToken = refreshToken;
    s.Interval = 5;
    return s;
  }

  TCheckResult Check(const std::string& refreshToken) {
    std::optional<TCheckResult> result;
    engine_->Check(
        Settings(refreshToken), lastCount_, true, [](int, const QString&) {},
        [&](const TCheckResult& r) { result = r; });
    EXPECT_TRUE(DovecotServer::Eventually([&] { return result.has_value(); }, 60s)) << "no result";
    if (!result) return {};
    if (result->Display == TDisplay::Announced) lastCount_ = result->Count;
    // No token of the server's ("at-...", "rt-...") is in a text of the result.
    for (const QString& text : {result->Tip, result->Failure, result->Refused.Reason}) {
      EXPECT_FALSE(text.contains(QStringLiteral("at-")) || text.contains(QStringLiteral("rt-"))) << text.toStdString();
    }
    return *result;
  }

  int Refreshes() { return oauth_.Count(QStringLiteral("grant refresh_token")); }

  QTemporaryDir cache_;
  TOAuth2TestServer oauth_{{QStringLiteral("--user"), QStringLiteral("alice")}};
  QNetworkAccessManager network_;
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<TCheckEngine> engine_;
  std::vector<std::string> changed_;
  int lastCount_ = 0;
};

// The settings dialog's "Tester la connexion" of an OAuth2 account: signed
// in with an access token from the refresh token given; without one, or
// with one the provider refused, it says a new sign-in is needed.
TEST_P(OAuthEngineDovecot, ConnectionTestSignsInWithTheRefreshToken) {
  const std::string refreshToken = SignIn();
  ASSERT_FALSE(refreshToken.empty());
  const TCheckSettings settings = Settings(refreshToken);
  TAccount account;
  account.Protocol = settings.Protocol;
  account.Host = settings.Host;
  account.Port = settings.Port;
  account.UserName = "alice";
  account.Security = settings.Security;
  account.Authentication = TAuthentication::OAuth2;
  account.OAuth = settings.OAuth;
  TPop3Options options;
  options.CaCertificates = server_->CaCertificates();
  auto run = [&](const std::string& token) {
    TConnectionTest test;
    std::optional<QString> text;
    test.Start(account, options, [&](bool, QString t) { text = t; }, token);
    EXPECT_TRUE(DovecotServer::Eventually([&] { return text.has_value(); }, 30s)) << "no result";
    return text.value_or(QString());
  };
  EXPECT_EQ(run(refreshToken), QStringLiteral("Connexion réussie : 2 message(s) sur le serveur"));
  EXPECT_EQ(run({}), QStringLiteral("reconnexion nécessaire"));
  EXPECT_EQ(run("rt-unknown"), QStringLiteral("reconnexion nécessaire"));
}

TEST_P(OAuthEngineDovecot, ChecksWithATokenItRefreshesItself) {
  const std::string refreshToken = SignIn();
  ASSERT_FALSE(refreshToken.empty());

  // The first check refreshes once: the access token of the sign-in was
  // the dialog's, not the engine's.
  TCheckResult first = Check(refreshToken);
  EXPECT_EQ(first.Display, TDisplay::Announced) << first.Tip.toStdString();
  EXPECT_EQ(first.Count, 2);
  EXPECT_EQ(Refreshes(), 1);

  // In memory for the next check; the watched IMAP session is ended, so
  // that the check signs in again.
  engine_->Abort();
  EXPECT_EQ(Check(refreshToken).Display, TDisplay::Kept);
  EXPECT_EQ(Refreshes(), 1);

  // Expired at the provider: the server refuses it, the engine refreshes
  // and signs in once more, without the user.
  engine_->Abort();
  oauth_.Control(QStringLiteral("/test/expire"));
  const TCheckResult expired = Check(refreshToken);
  EXPECT_EQ(expired.Display, TDisplay::Kept) << expired.Tip.toStdString();
  EXPECT_EQ(Refreshes(), 2);
  EXPECT_TRUE(changed_.empty());  // the server keeps its refresh tokens

  // Revoked: the server refuses the token, the provider the refresh; the
  // next checks ask neither.
  engine_->Abort();
  oauth_.Control(QStringLiteral("/test/revoke-all"));
  const TCheckResult revoked = Check(refreshToken);
  EXPECT_EQ(revoked.Display, TDisplay::LoginRefused);
  EXPECT_EQ(revoked.Tip, QStringLiteral("Mavik 1.0: reconnexion nécessaire"));
  EXPECT_EQ(changed_, std::vector<std::string>{""});
  const int introspections = oauth_.Count(QStringLiteral("POST /introspect"));
  EXPECT_EQ(Check(refreshToken).Tip, QStringLiteral("Mavik 1.0: reconnexion nécessaire"));
  EXPECT_EQ(Refreshes(), 3);
  EXPECT_EQ(oauth_.Count(QStringLiteral("POST /introspect")), introspections);
}

INSTANTIATE_TEST_SUITE_P(Modes, OAuthEngineDovecot, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<TMode>& info) { return info.param.Name; });

}  // namespace
}  // namespace mavik
