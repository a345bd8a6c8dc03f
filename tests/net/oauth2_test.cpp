// The OAuth2 client: the presets, PKCE, the readers of what comes from
// outside as tables, and the flows against the test authorization server
// (tests/support/oauth2_server.py) with a stand-in browser.

#include "net/oauth2.h"
#include "net/oauth2replies.h"

#include "support/oauth2testserver.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mavik {
namespace {

using namespace std::chrono_literals;
using test::TOAuth2TestServer;

// --- Presets ------------------------------------------------------------------

TEST(OAuthPresets, Endpoints) {
  struct Row {
    const char* Name;
    TOAuthSettings Settings;
    const char* Authorization;
    const char* Token;
    const char* Device;
    const char* Scope;
    const char* ClientId;
  };
  const char* microsoftScope =
      "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/IMAP.AccessAsUser.All offline_access";
  const Row rows[] = {
      {"Microsoft common", {TOAuthProvider::Microsoft, "ms-id", "", "", "", "", ""},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode", microsoftScope, "ms-id"},
      {"Microsoft tenant", {TOAuthProvider::Microsoft, " ms-id ", " contoso.onmicrosoft.com ", "", "", "", ""},
       "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/authorize",
       "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
       "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/devicecode", microsoftScope, "ms-id"},
      {"Google", {TOAuthProvider::Google, "g-id", "ignored", "https://x", "https://y", "s", ""},
       "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token", "",
       "https://mail.google.com/", "g-id"},
      {"Other", {TOAuthProvider::Other, "o-id", "", " https://id.example/auth ", "https://id.example/token", " mail ", ""},
       "https://id.example/auth", "https://id.example/token", "", "mail", "o-id"},
  };
  for (const Row& row : rows) {
    const TOAuthEndpoints e = OAuthEndpointsOf(row.Settings);
    EXPECT_EQ(e.Authorization.toString().toStdString(), row.Authorization) << row.Name;
    EXPECT_EQ(e.Token.toString().toStdString(), row.Token) << row.Name;
    EXPECT_EQ(e.DeviceAuthorization.toString().toStdString(), row.Device) << row.Name;
    EXPECT_EQ(e.Scope.toStdString(), row.Scope) << row.Name;
    EXPECT_EQ(e.ClientId.toStdString(), row.ClientId) << row.Name;
    EXPECT_EQ(OAuthEndpointsProblem(e), QString()) << row.Name;
  }
  // The build of the tests sets no client: an account without one cannot sign in.
  EXPECT_EQ(OAuthEndpointsOf({}).ClientId, QString());
  EXPECT_EQ(OAuthEndpointsOf({}).ClientSecret, QString());
  EXPECT_EQ(OAuthEndpointsProblem(OAuthEndpointsOf({})),
            QStringLiteral("Aucun identifiant de client OAuth2 : indiquez celui de l'application enregistrée chez le "
                           "fournisseur"));

  struct Problem {
    TOAuthSettings Settings;
    const char* Text;
  };
  const Problem problems[] = {
      {{TOAuthProvider::Other, "id", "", "http://id.example/auth", "https://id.example/token", "mail", ""},
       "Adresse d'autorisation OAuth2 absente ou non sécurisée"},
      {{TOAuthProvider::Other, "id", "", "https://id.example/auth", "", "mail", ""},
       "Adresse du jeton OAuth2 absente ou non sécurisée"},
      {{TOAuthProvider::Other, "id", "", "https://id.example/auth", "https://id.example/token", "", ""},
       "Portée OAuth2 absente"},
      {{TOAuthProvider::Other, "id", "", "https://a", "https://t", "mail", "http://d.example/"},
       "Adresse de connexion par code OAuth2 non sécurisée"},
  };
  for (const Problem& p : problems) EXPECT_EQ(OAuthEndpointsProblem(OAuthEndpointsOf(p.Settings)).toStdString(), p.Text);

  for (const char* key : {"microsoft", "google", "autre"}) {
    EXPECT_EQ(OAuthProviderKey(OAuthProviderOfKey(QString::fromLatin1(key))), QString::fromLatin1(key));
  }
  EXPECT_EQ(OAuthProviderOfKey(QString()), TOAuthProvider::Microsoft);
  EXPECT_EQ(OAuthProviderOfKey(QStringLiteral("Google")), TOAuthProvider::Microsoft);
}

TEST(OAuthPkce, S256) {
  // RFC 7636 appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const TPkce a = MakePkce(), b = MakePkce();
  EXPECT_EQ(a.Verifier.size(), 64u);
  EXPECT_EQ(a.Verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  EXPECT_NE(a.Verifier, b.Verifier);
  EXPECT_EQ(a.Challenge, PkceChallenge(a.Verifier));
}

// --- Readers --------------------------------------------------------------------

TEST(OAuthReplies, Token) {
  struct Row {
    const char* Name;
    int Status;
    std::string Body;
    TTokenStatus Expected;
    std::string Access = {};
    std::string Refresh = {};
    std::int64_t ExpiresIn = -1;
    std::string Error = {};
  };
  using S = TTokenStatus;
  const std::string longToken(16 * 1024, 'a');
  const Row rows[] = {
      {"granted", 200, R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt","scope":"s"})",
       S::Granted, "at", "rt", 3599},
      {"expires_in as a string, bearer in lower case", 200,
       R"({"access_token":"at","token_type":"bearer","expires_in":"60"})", S::Granted, "at", "", 60},
      {"no expires_in", 200, R"({"access_token":"at","token_type":"Bearer"})", S::Granted, "at", "", -1},
      {"expires_in too long", 200, R"({"access_token":"at","token_type":"Bearer","expires_in":1234567890})",
       S::Granted, "at", "", -1},
      {"token at its bound", 200, R"({"access_token":")" + longToken + R"(","token_type":"Bearer"})", S::Granted,
       longToken},
      {"token past its bound", 200, R"({"access_token":")" + longToken + R"(a","token_type":"Bearer"})", S::Malformed},
      {"token with a space", 200, R"({"access_token":"a b","token_type":"Bearer"})", S::Malformed},
      {"token with a control byte", 200, R"({"access_token":"a\u0001b","token_type":"Bearer"})", S::Malformed},
      {"empty refresh token", 200, R"({"access_token":"a","token_type":"Bearer","refresh_token":""})", S::Malformed},
      {"access token a number", 200, R"({"access_token":12345,"token_type":"Bearer"})", S::Malformed},
      {"refresh token an object", 200, R"({"access_token":"a","token_type":"Bearer","refresh_token":{}})", S::Malformed},
      {"expires_in true", 200, R"({"access_token":"at","token_type":"Bearer","expires_in":true})", S::Granted, "at",
       "", -1},
      {"error not a string", 400, R"({"error":400})", S::Malformed},
      {"token_type mac", 200, R"({"access_token":"at","token_type":"mac"})", S::Malformed},
      {"no access token", 200, R"({"token_type":"Bearer"})", S::Malformed},
      {"status not 200", 500, R"({"access_token":"at","token_type":"Bearer"})", S::Malformed},
      {"not JSON", 200, "<html>", S::Malformed},
      {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", S::InvalidGrant,
       "", "", -1, "invalid_grant"},
      {"invalid_client", 401, R"({"error":"invalid_client"})", S::InvalidClient, "", "", -1, "invalid_client"},
      {"unauthorized_client", 400, R"({"error":"unauthorized_client"})", S::InvalidClient, "", "", -1,
       "unauthorized_client"},
      {"pending", 400, R"({"error":"authorization_pending"})", S::Pending, "", "", -1, "authorization_pending"},
      {"slow_down", 400, R"({"error":"slow_down"})", S::SlowDown, "", "", -1, "slow_down"},
      {"access_denied", 400, R"({"error":"access_denied"})", S::Denied, "", "", -1, "access_denied"},
      {"expired_token", 400, R"({"error":"expired_token"})", S::Expired, "", "", -1, "expired_token"},
      {"other error", 400, R"({"error":"invalid_scope"})", S::OtherError, "", "", -1, "invalid_scope"},
      {"error with a space", 400, R"({"error":"invalid grant"})", S::Malformed},
  };
  for (const Row& row : rows) {
    const TTokenReply reply = ReadTokenReply(row.Status, row.Body);
    EXPECT_EQ(reply.Status, row.Expected) << row.Name;
    EXPECT_EQ(reply.AccessToken, row.Access) << row.Name;
    EXPECT_EQ(reply.RefreshToken, row.Refresh) << row.Name;
    EXPECT_EQ(reply.ExpiresIn, row.ExpiresIn) << row.Name;
    EXPECT_EQ(reply.Error, row.Error) << row.Name;
  }
  // The whole answer's bound: 64 KiB, and one byte more.
  std::string body = R"({"access_token":"at","token_type":"Bearer","pad":")";
  body += std::string(64 * 1024 - body.size() - 2, 'x') + "\"}";
  EXPECT_EQ(ReadTokenReply(200, body).Status, S::Granted);
  EXPECT_EQ(ReadTokenReply(200, body + " ").Status, S::Malformed);
}

TEST(OAuthReplies, DeviceAuthorization) {
  struct Row {
    const char* Name;
    std::string Body;
    bool Valid;
    std::int64_t Interval = 5;
  };
  const Row rows[] = {
      {"Microsoft", R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://microsoft.com/devicelogin","expires_in":900,"interval":5,"message":"..."})",
       true, 5},
      {"Google's verification_url", R"({"device_code":"dc","user_code":"X","verification_url":"https://www.google.com/device","expires_in":1800})",
       true, 5},
      {"interval 1", R"({"device_code":"dc","user_code":"X","verification_uri":"https://e/d","expires_in":60,"interval":1})",
       true, 1},
      {"interval 0", R"({"device_code":"dc","user_code":"X","verification_uri":"https://e/d","expires_in":60,"interval":0})",
       false},
      {"interval 301", R"({"device_code":"dc","user_code":"X","verification_uri":"https://e/d","expires_in":60,"interval":301})",
       false},
      {"http address", R"({"device_code":"dc","user_code":"X","verification_uri":"http://e/d","expires_in":60})", false},
      {"no device code", R"({"user_code":"X","verification_uri":"https://e/d","expires_in":60})", false},
      {"no expiry", R"({"device_code":"dc","user_code":"X","verification_uri":"https://e/d"})", false},
      {"expiry past a day", R"({"device_code":"dc","user_code":"X","verification_uri":"https://e/d","expires_in":86401})",
       false},
  };
  for (const Row& row : rows) {
    const TDeviceAuthorization d = ReadDeviceAuthorization(200, row.Body);
    EXPECT_EQ(d.Valid, row.Valid) << row.Name;
    EXPECT_EQ(d.Interval, row.Valid ? row.Interval : 5) << row.Name;
    EXPECT_EQ(d.DeviceCode, row.Valid ? "dc" : "") << row.Name;
  }
  EXPECT_FALSE(ReadDeviceAuthorization(400, rows[0].Body).Valid);
}

TEST(OAuthReplies, RedirectRequest) {
  using St = TRedirectRequest::TStatus;
  struct Row {
    const char* Name;
    std::string Bytes;
    St Status;
    std::string Path = {};
    std::string Host = {};
    std::string Code = {};
    std::string State = {};
    bool Repeated = false;
  };
  const Row rows[] = {
      {"redirect", "GET /?code=c%2F1+x&state=s HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nUser-Agent: t\r\n\r\n", St::Complete,
       "/", "127.0.0.1:5000", "c/1 x", "s"},
      {"LF lines, HTTP/1.0", "GET /?state=s&code=c HTTP/1.0\nhost:  127.0.0.1:1 \n\n", St::Complete, "/", "127.0.0.1:1",
       "c", "s"},
      {"other path", "GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n", St::Complete, "/favicon.ico", "h"},
      {"repeated state", "GET /?state=a&state=b&code=c HTTP/1.1\r\n\r\n", St::Complete, "/", "", "c", "a", true},
      {"head not ended", "GET /?code=c HTTP/1.1\r\nHost: h\r\n", St::NeedMore},
      {"nothing yet", "", St::NeedMore},
      {"POST", "POST /?code=c HTTP/1.1\r\n\r\n", St::Bad},
      {"no version", "GET /?code=c\r\n\r\n", St::Bad},
      {"absolute target", "GET http://e/?code=c HTTP/1.1\r\n\r\n", St::Bad},
      {"HTTP/2", "GET / HTTP/2\r\n\r\n", St::Bad},
      {"over its bound", "GET / HTTP/1.1\r\nX: " + std::string(16 * 1024, 'a'), St::Bad},
  };
  for (const Row& row : rows) {
    const TRedirectRequest r = ReadRedirectRequest(row.Bytes);
    EXPECT_EQ(r.Status, row.Status) << row.Name;
    if (row.Status != St::Complete) continue;
    EXPECT_EQ(r.Path, row.Path) << row.Name;
    EXPECT_EQ(r.Host, row.Host) << row.Name;
    EXPECT_EQ(r.Query.count("code") ? r.Query.at("code") : "", row.Code) << row.Name;
    EXPECT_EQ(r.Query.count("state") ? r.Query.at("state") : "", row.State) << row.Name;
    EXPECT_EQ(r.Repeated, row.Repeated) << row.Name;
  }
  EXPECT_EQ(FormEncode("a b+c/~é"), "a%20b%2Bc%2F~%C3%A9");
}

// --- Flows against the test server ----------------------------------------------

// Waits (local loop, deadline) until the done has run.
std::optional<TOAuthResult> Wait(std::optional<TOAuthResult>& result, std::chrono::milliseconds deadline = 20s) {
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (result) loop.quit();
  });
  timer.start(deadline);
  poll.start(5);
  if (!result) loop.exec();
  return result;
}

bool PortOpen(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  return socket.waitForConnected(2000);
}

struct Flow {
  TOAuth2TestServer Server;
  QNetworkAccessManager Network;
  std::optional<TOAuthResult> Result;
  TOAuthSignIn SignIn{Server.Endpoints(), &Network};
  QUrl Start() {
    return SignIn.Start([this](const TOAuthResult& r) { Result = r; });
  }
};

TEST(OAuthSignIn, FirstSignInThenRefresh) {
  Flow flow;
  const QUrl address = flow.Start();
  ASSERT_FALSE(address.isEmpty());
  const quint16 port = flow.SignIn.Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(flow.SignIn.RedirectUri(), QStringLiteral("http://127.0.0.1:%1/").arg(port));
  const QUrlQuery query(address);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), QStringLiteral("mail offline_access"));
  EXPECT_TRUE(address.toString(QUrl::FullyEncoded).contains(QStringLiteral("scope=mail%20offline_access")));

  const test::TBrowserVisit visit = test::FollowAuthorization(address);
  EXPECT_EQ(visit.AuthorizationStatus, 302);
  EXPECT_EQ(visit.RedirectStatus, 200);
  EXPECT_TRUE(visit.Page.contains("Connexion au compte terminée. Vous pouvez fermer cette page et revenir à Mavik."));
  ASSERT_TRUE(Wait(flow.Result));
  EXPECT_EQ(flow.Result->Failure, TOAuthFailure::None) << flow.Result->Error.toStdString();
  EXPECT_EQ(flow.Result->Error, QString());
  EXPECT_TRUE(flow.Result->Tokens.AccessToken.starts_with("at-"));
  const std::string refresh = flow.Result->Tokens.RefreshToken;
  EXPECT_TRUE(refresh.starts_with("rt-"));
  EXPECT_EQ(flow.Result->Tokens.ExpiresIn, 3600);
  EXPECT_EQ(flow.SignIn.Port(), 0);
  EXPECT_FALSE(PortOpen(port));
  EXPECT_EQ(flow.Server.Count(QStringLiteral("grant authorization_code")), 1);

  // The refresh grant gives another access token and keeps the refresh token.
  TOAuthTokenClient tokens(flow.Server.Endpoints(), &flow.Network);
  std::optional<TOAuthResult> refreshed;
  tokens.Refresh(refresh, [&](const TOAuthResult& r) { refreshed = r; });
  EXPECT_FALSE(refreshed);  // never inside the call
  ASSERT_TRUE(Wait(refreshed));
  EXPECT_EQ(refreshed->Failure, TOAuthFailure::None);
  EXPECT_TRUE(refreshed->Tokens.AccessToken.starts_with("at-"));
  EXPECT_NE(refreshed->Tokens.AccessToken, flow.Result->Tokens.AccessToken);
  EXPECT_EQ(refreshed->Tokens.RefreshToken, "");

  // Revoked: the refresh is refused, for the user to sign in again.
  flow.Server.Control(QStringLiteral("/test/revoke-all"));
  std::optional<TOAuthResult> refused;
  tokens.Refresh(refresh, [&](const TOAuthResult& r) { refused = r; });
  ASSERT_TRUE(Wait(refused));
  EXPECT_EQ(refused->Failure, TOAuthFailure::Refused);
  EXPECT_EQ(refused->Error, QStringLiteral("Le fournisseur a refusé l'autorisation : reconnexion nécessaire"));
  EXPECT_EQ(refused->Tokens.AccessToken, "");
  EXPECT_EQ(flow.Server.Count(QStringLiteral("grant refresh_token")), 2);
}

TEST(OAuthSignIn, TokenEndpointFailures) {
  TOAuth2TestServer server;
  QNetworkAccessManager network;
  struct Row {
    const char* Name;
    TOAuthEndpoints Endpoints;
    TOAuthFailure Failure;
    const char* Error;
  };
  TOAuthEndpoints wrongClient = server.Endpoints();
  wrongClient.ClientId = QStringLiteral("someone-else");
  TOAuthEndpoints nobody = server.Endpoints();
  {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    nobody.Token = QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(closed.serverPort()));
  }
  TOAuthEndpoints notJson = server.Endpoints();
  notJson.Token = server.Url(QStringLiteral("/nothing"));
  const Row rows[] = {
      {"unknown refresh token", server.Endpoints(), TOAuthFailure::Refused,
       "Le fournisseur a refusé l'autorisation : reconnexion nécessaire"},
      {"client not accepted", wrongClient, TOAuthFailure::InvalidClient,
       "Le fournisseur ne reconnaît pas l'identifiant de client OAuth2"},
      {"nobody listening", nobody, TOAuthFailure::Network, "Le fournisseur OAuth2 ne répond pas"},
      {"not a token endpoint", notJson, TOAuthFailure::BadResponse, "Réponse inattendue du fournisseur OAuth2"},
  };
  for (const Row& row : rows) {
    TOAuthTokenClient tokens(row.Endpoints, &network);
    std::optional<TOAuthResult> result;
    tokens.Refresh("rt-unknown", [&](const TOAuthResult& r) { result = r; });
    ASSERT_TRUE(Wait(result)) << row.Name;
    EXPECT_EQ(result->Failure, row.Failure) << row.Name;
    EXPECT_EQ(result->Error.toStdString(), row.Error) << row.Name;
  }
}

TEST(OAuthSignIn, WrongVerifierRefused) {
  TOAuth2TestServer server;
  QNetworkAccessManager network;
  const TPkce pkce = MakePkce();
  const QString redirect = QStringLiteral("http://127.0.0.1:9/");
  QUrl authorize = server.Url(QStringLiteral("/authorize"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
  query.addQueryItem(QStringLiteral("client_id"), QString::fromLatin1(TOAuth2TestServer::kClientId));
  query.addQueryItem(QStringLiteral("redirect_uri"), redirect);
  query.addQueryItem(QStringLiteral("state"), QStringLiteral("s"));
  query.addQueryItem(QStringLiteral("code_challenge"), QString::fromStdString(pkce.Challenge));
  query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
  authorize.setQuery(query);
  auto codeOf = [&] {
    const test::TBrowserVisit visit = test::FollowAuthorization(authorize, 5s);
    return QUrlQuery(visit.Location).queryItemValue(QStringLiteral("code")).toStdString();
  };
  TOAuthTokenClient tokens(server.Endpoints(), &network);
  for (const auto& [verifier, failure] :
       {std::pair{MakePkce().Verifier, TOAuthFailure::Refused}, std::pair{pkce.Verifier, TOAuthFailure::None}}) {
    std::optional<TOAuthResult> result;
    tokens.ExchangeCode(codeOf(), redirect, verifier, [&](const TOAuthResult& r) { result = r; });
    ASSERT_TRUE(Wait(result));
    EXPECT_EQ(result->Failure, failure);
  }
}

TEST(OAuthSignIn, RedirectsRefused) {
  struct Row {
    const char* Name;
    QString Mode;
    TOAuthFailure Failure;
    int BrowserStatus;
    const char* Page;
  };
  QTcpServer elsewhere;  // another port on the machine, which is not the sign-in's
  ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost, 0));
  const Row rows[] = {
      {"wrong state", QStringLiteral("wrong-state"), TOAuthFailure::StateMismatch, 400,
       "La connexion au compte a échoué : réponse non reconnue. Vous pouvez fermer cette page."},
      {"denied", QStringLiteral("deny"), TOAuthFailure::Denied, 200,
       "La connexion au compte a été refusée. Vous pouvez fermer cette page."},
      // The code never reaches the sign-in, which ends at its deadline.
      {"another port", QStringLiteral("other-port:%1").arg(elsewhere.serverPort()), TOAuthFailure::TimedOut, 0, ""},
      // Followed to localhost: refused for its Host when it reaches the port.
      {"another host", QStringLiteral("other-host"), TOAuthFailure::TimedOut, -1, ""},
  };
  for (const Row& row : rows) {
    Flow flow;
    flow.Server.Control(QStringLiteral("/test/mode?authorize=") + row.Mode);
    flow.SignIn.Deadline = 1500ms;
    const QUrl address = flow.Start();
    const quint16 port = flow.SignIn.Port();
    const test::TBrowserVisit visit = test::FollowAuthorization(address, 1s);
    EXPECT_EQ(visit.AuthorizationStatus, 302) << row.Name;
    if (row.BrowserStatus >= 0) {
      EXPECT_EQ(visit.RedirectStatus, row.BrowserStatus) << row.Name;
    } else {
      EXPECT_NE(visit.RedirectStatus, 200) << row.Name;
    }
    EXPECT_TRUE(visit.Page.contains(row.Page)) << row.Name;
    ASSERT_TRUE(Wait(flow.Result)) << row.Name;
    EXPECT_EQ(flow.Result->Failure, row.Failure) << row.Name;
    EXPECT_FALSE(PortOpen(port)) << row.Name;
    EXPECT_EQ(flow.Server.Count(QStringLiteral("grant authorization_code")), 0) << row.Name;
  }
}

TEST(OAuthSignIn, OtherRequestsDoNotEndTheWait) {
  Flow flow;
  const QUrl address = flow.Start();
  const quint16 port = flow.SignIn.Port();
  const QUrl root(QStringLiteral("http://127.0.0.1:%1/favicon.ico").arg(port));
  EXPECT_EQ(test::Get(root).first, 404);
  // A page of another site that sends the browser to the port.
  EXPECT_EQ(test::Get(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=x&state=y").arg(port)),
                      QByteArray("evil.example:") + QByteArray::number(port))
                .first,
            400);
  EXPECT_FALSE(flow.Result);
  const test::TBrowserVisit visit = test::FollowAuthorization(address);
  EXPECT_EQ(visit.RedirectStatus, 200);
  ASSERT_TRUE(Wait(flow.Result));
  EXPECT_EQ(flow.Result->Failure, TOAuthFailure::None);
}

TEST(OAuthSignIn, DeadlineAndCancelCloseThePort) {
  for (const bool cancel : {false, true}) {
    Flow flow;
    flow.SignIn.Deadline = cancel ? 20s : 300ms;
    ASSERT_FALSE(flow.Start().isEmpty());
    const quint16 port = flow.SignIn.Port();
    EXPECT_TRUE(PortOpen(port));
    if (cancel) {
      flow.SignIn.Cancel();
      EXPECT_FALSE(flow.Result);  // from the event loop
      EXPECT_FALSE(PortOpen(port));
    }
    ASSERT_TRUE(Wait(flow.Result, 10s));
    EXPECT_EQ(flow.Result->Failure, cancel ? TOAuthFailure::Cancelled : TOAuthFailure::TimedOut);
    EXPECT_EQ(flow.Result->Error, cancel ? QStringLiteral("La connexion au compte n'a pas abouti : annulée")
                                         : QStringLiteral("La connexion au compte n'a pas abouti dans le délai"));
    EXPECT_FALSE(PortOpen(port));
  }
}

TEST(OAuthSignIn, NotConfigured) {
  QNetworkAccessManager network;
  TOAuthSignIn signIn(OAuthEndpointsOf({}), &network);
  std::optional<TOAuthResult> result;
  EXPECT_TRUE(signIn.Start([&](const TOAuthResult& r) { result = r; }).isEmpty());
  EXPECT_FALSE(result);
  ASSERT_TRUE(Wait(result));
  EXPECT_EQ(result->Failure, TOAuthFailure::NotConfigured);
  EXPECT_EQ(signIn.Port(), 0);
}

TEST(OAuthDeviceSignIn, Flows) {
  struct Row {
    const char* Name;
    const char* Control;  // after the code came; {code} is the user code
    int SlowDowns;
    TOAuthFailure Failure;
  };
  const Row rows[] = {
      {"approved", "/test/approve?user_code={code}", 0, TOAuthFailure::None},
      {"approved after slow_down", "/test/approve?user_code={code}", 2, TOAuthFailure::None},
      {"refused", "/test/approve?deny=1&user_code={code}", 0, TOAuthFailure::Denied},
      {"never approved", "", 0, TOAuthFailure::TimedOut},
  };
  for (const Row& row : rows) {
    TOAuth2TestServer server;
    QNetworkAccessManager network;
    server.Control(QStringLiteral("/test/slow-down?count=%1").arg(row.SlowDowns));
    TOAuthDeviceSignIn signIn(server.Endpoints(), &network);
    signIn.PollInterval = 20ms;
    signIn.Deadline = 2s;
    std::optional<TDeviceCode> code;
    std::optional<TOAuthResult> result;
    signIn.Start([&](const TDeviceCode& c) { code = c; }, [&](const TOAuthResult& r) { result = r; });
    // The code comes before any result.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (code || result) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(10s, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(code) << row.Name;
    EXPECT_FALSE(result) << row.Name;
    EXPECT_EQ(code->VerificationUri, QStringLiteral("https://oauth.example/device")) << row.Name;
    if (*row.Control != '\0') {
      server.Control(QString::fromLatin1(row.Control).replace(QStringLiteral("{code}"), code->UserCode));
    }
    ASSERT_TRUE(Wait(result)) << row.Name;
    EXPECT_EQ(result->Failure, row.Failure) << row.Name << " " << result->Error.toStdString();
    EXPECT_EQ(!result->Tokens.AccessToken.empty(), row.Failure == TOAuthFailure::None) << row.Name;
  }
  // A provider without a device endpoint.
  QNetworkAccessManager network;
  TOAuthSettings google{TOAuthProvider::Google, "g-id", "", "", "", "", ""};
  TOAuthDeviceSignIn signIn(OAuthEndpointsOf(google), &network);
  std::optional<TOAuthResult> result;
  signIn.Start(nullptr, [&](const TOAuthResult& r) { result = r; });
  ASSERT_TRUE(Wait(result));
  EXPECT_EQ(result->Failure, TOAuthFailure::NotConfigured);
  EXPECT_EQ(result->Error, QStringLiteral("Ce fournisseur ne permet pas la connexion par code"));
}

}  // namespace
}  // namespace mavik
