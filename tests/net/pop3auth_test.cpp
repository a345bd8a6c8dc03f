// TPop3Client's OAuth2 login (AUTH, RFC 5034, with XOAUTH2 and OAUTHBEARER)
// against the scripted server: one row per exchange, with every line the
// client sent, in order, compared whole.

#include "net/pop3client.h"
#include "net/sasl.h"

#include "support/blockingpop3.h"
#include "support/scriptedpop3server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavik {
namespace {

using namespace std::string_literals;
using test::ScriptedPop3Server;
using test::TBlockingPop3Client;

const std::string Greet = "S: +OK POP3 ready\n";
// base64 of "user=alice@example.com" ^A "auth=Bearer tok-1" ^A ^A.
const std::string XOAuth2Tok1 = "dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2stMQEB";
// base64 of the failures' JSON: Microsoft's and Google's XOAUTH2 401, Dovecot's
// OAUTHBEARER invalid_token, a missing scope.
const std::string Json401 =
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL291dGxvb2sub2ZmaWNlLmNvbS9QT1AuQWNjZXNzQXNVc2VyLkFsbCJ9";
const std::string JsonInvalidToken = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NoZW1lcyI6ImJlYXJlciIsInNjb3BlIjoibWFpbCJ9";
const std::string JsonScope = "eyJzdGF0dXMiOiJpbnN1ZmZpY2llbnRfc2NvcGUiLCJzY29wZSI6Im1haWwifQ==";
const std::string LongToken(400, 't');

std::string CapaWith(const std::string& sasl) { return "C: CAPA\nS: +OK\nS: USER\nS: " + sasl + "\nS: UIDL\nS: .\n"; }

struct AuthCase {
  const char* Name;
  std::string Script;
  std::string Token = "tok-1";
  bool Result = false;
  TPop3Failure Failure = TPop3Failure::None;
  sasl::TSaslVerdict Verdict = sasl::TSaslVerdict::Unknown;
  std::string Mechanism = {};
  // Every line the server received. "OB:" + token stands for "AUTH
  // OAUTHBEARER " and the base64 of RFC 7628's response for alice, the
  // server's address and port, and that token; "ob:" + token for the
  // response alone.
  std::vector<std::string> Lines = {};
  bool ConnectedAfter = true;
};

std::ostream& operator<<(std::ostream& out, const AuthCase& c) { return out << c.Name; }

class Pop3Auth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Pop3Auth, Exchange) {
  const AuthCase& row = GetParam();
  ScriptedPop3Server server(Greet + row.Script);
  TBlockingPop3Client client;
  client.Host = ScriptedPop3Server::Address();
  client.Port = server.Port();
  client.UserName = "alice@example.com";
  client.Password = "unused";
  client.Authentication = TPop3Authentication::OAuth2;
  client.AccessToken = row.Token;
  client.SetTimeOut(2);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.Authenticate(), row.Result);
  EXPECT_EQ(client.LoggedIn(), row.Result);
  EXPECT_EQ(client.LastFailure(), row.Failure) << client.LastError().toStdString();
  EXPECT_EQ(client.LastSaslFailure().Verdict, row.Verdict);
  EXPECT_EQ(client.SaslMechanism(), row.Mechanism);
  EXPECT_EQ(client.Connected(), row.ConnectedAfter);
  // What CAPA said before login is not the session's capabilities.
  EXPECT_TRUE(client.Capabilities().empty());
  // Nothing of the token in the error text.
  EXPECT_EQ(client.LastError().indexOf(QStringLiteral("tok-1")), -1);

  std::vector<std::string> expected;
  const std::string port = std::to_string(server.Port());
  for (const std::string& line : row.Lines) {
    if (line.starts_with("OB:") || line.starts_with("ob:")) {
      const std::string raw = "n,a=alice@example.com,\x01host=127.0.0.1\x01port="s + port + "\x01" "auth=Bearer " +
                              line.substr(3) + "\x01\x01";
      expected.push_back((line[0] == 'O' ? "AUTH OAUTHBEARER " : "") + sasl::EncodeBase64(raw));
    } else {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(server.ReceivedLines(), expected);
  EXPECT_EQ(server.ScriptErrors(), "");
}

using V = sasl::TSaslVerdict;
using F = TPop3Failure;

INSTANTIATE_TEST_SUITE_P(
    Rows, Pop3Auth,
    ::testing::Values(
        // Microsoft's form: the response on its own line after "+ ".
        AuthCase{.Name = "XOAuth2",
                 .Script = CapaWith("SASL PLAIN XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: " + XOAuth2Tok1 + "\nS: +OK signed in\n",
                 .Result = true,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1}},
        AuthCase{.Name = "XOAuth2BareContinuation",
                 .Script = CapaWith("SASL xoauth2") + "C: AUTH XOAUTH2\nS: +\nC: *\nS: +OK\n",
                 .Result = true,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1}},
        AuthCase{.Name = "OAuthBearerInitialResponse",
                 .Script = CapaWith("SASL PLAIN XOAUTH2 OAUTHBEARER") + "C: AUTH OAUTHBEARER *\nS: +OK\n",
                 .Result = true,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "OB:tok-1"}},
        // Past 255 octets the response waits for the continuation.
        AuthCase{.Name = "OAuthBearerLongToken",
                 .Script = CapaWith("SASL OAUTHBEARER") + "C: AUTH OAUTHBEARER\nS: + \nC: *\nS: +OK\n",
                 .Token = LongToken,
                 .Result = true,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "AUTH OAUTHBEARER", "ob:" + LongToken}},
        AuthCase{.Name = "XOAuth2Expired",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: *\nS: + " + Json401 +
                           "\nC: \nS: -ERR Authentication failed\n",
                 .Failure = F::TokenRejected,
                 .Verdict = V::TokenRejected,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1, ""}},
        AuthCase{.Name = "OAuthBearerInvalidToken",
                 .Script = CapaWith("SASL OAUTHBEARER") + "C: AUTH OAUTHBEARER *\nS: + " + JsonInvalidToken +
                           "\nC: AQ==\nS: -ERR [AUTH] Authentication failed\n",
                 .Failure = F::TokenRejected,
                 .Verdict = V::TokenRejected,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "OB:tok-1", "AQ=="}},
        AuthCase{.Name = "OAuthBearerMissingScope",
                 .Script = CapaWith("SASL OAUTHBEARER") + "C: AUTH OAUTHBEARER *\nS: + " + JsonScope +
                           "\nC: AQ==\nS: -ERR Authentication failed\n",
                 .Failure = F::Refused,
                 .Verdict = V::AccountRefused,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "OB:tok-1", "AQ=="}},
        AuthCase{.Name = "UnreadableChallenge",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: *\nS: + not base64!\nC: \nS: -ERR no\n",
                 .Failure = F::Refused,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1, ""}},
        // Microsoft may answer with a bare refusal, no challenge.
        AuthCase{.Name = "RefusedWithoutChallenge",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: *\nS: -ERR Authentication failure: unknown user name or bad password.\n",
                 .Failure = F::Refused,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1}},
        AuthCase{.Name = "MechanismRefused",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: -ERR Unrecognized authentication type\n",
                 .Failure = F::Refused,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2"}},
        AuthCase{.Name = "Temporary",
                 .Script = CapaWith("SASL OAUTHBEARER") + "C: AUTH OAUTHBEARER *\nS: -ERR [SYS/TEMP] try later\n",
                 .Failure = F::Temporary,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "OB:tok-1"}},
        AuthCase{.Name = "NoSaslLine",
                 .Script = "C: CAPA\nS: +OK\nS: USER\nS: SASL PLAIN LOGIN\nS: .\n",
                 .Failure = F::NoSasl,
                 .Lines = {"CAPA"}},
        AuthCase{.Name = "CapaRefused", .Script = "C: CAPA\nS: -ERR no\n", .Failure = F::NoSasl, .Lines = {"CAPA"}},
        AuthCase{.Name = "NoToken", .Script = "", .Token = "", .Failure = F::NotReady, .Lines = {}},
        AuthCase{.Name = "TokenWithLineBreak", .Script = "", .Token = "a\r\nQUIT", .Failure = F::NotReady, .Lines = {}},
        AuthCase{.Name = "TokenWithSeparator", .Script = "", .Token = "a\x01" "b", .Failure = F::NotReady, .Lines = {}},
        // A second challenge after the acknowledgement: no loop, the session ends.
        AuthCase{.Name = "SecondChallenge",
                 .Script = CapaWith("SASL OAUTHBEARER") + "C: AUTH OAUTHBEARER *\nS: + " + JsonInvalidToken +
                           "\nC: AQ==\nS: + " + JsonInvalidToken + "\n",
                 .Failure = F::Protocol,
                 .Verdict = V::TokenRejected,
                 .Mechanism = "OAUTHBEARER",
                 .Lines = {"CAPA", "OB:tok-1", "AQ=="},
                 .ConnectedAfter = false},
        // "+OK" before the token went: not a sign-in of this account.
        AuthCase{.Name = "AcceptedBeforeResponse",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: +OK\n",
                 .Failure = F::Protocol,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2"},
                 .ConnectedAfter = false},
        AuthCase{.Name = "ClosedAfterResponse",
                 .Script = CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: *\nclose\n",
                 .Failure = F::Closed,
                 .Mechanism = "XOAUTH2",
                 .Lines = {"CAPA", "AUTH XOAUTH2", XOAuth2Tok1},
                 .ConnectedAfter = false}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.Name); });

// A refused token leaves the connection in the authorization state: a login
// with a fresh token follows on the same connection.
TEST(Pop3Auth, FreshTokenOnTheSameConnection) {
  ScriptedPop3Server server(Greet + CapaWith("SASL XOAUTH2") + "C: AUTH XOAUTH2\nS: + \nC: *\nS: + " + Json401 +
                            "\nC: \nS: -ERR failed\n" + CapaWith("SASL XOAUTH2") +
                            "C: AUTH XOAUTH2\nS: + \nC: *\nS: +OK\nC: LIST\nS: +OK\nS: .\n");
  TBlockingPop3Client client;
  client.Host = ScriptedPop3Server::Address();
  client.Port = server.Port();
  client.UserName = "alice@example.com";
  client.Authentication = TPop3Authentication::OAuth2;
  client.AccessToken = "old";
  ASSERT_TRUE(client.Connect());
  EXPECT_FALSE(client.Authenticate());
  EXPECT_EQ(client.LastFailure(), TPop3Failure::TokenRejected);
  client.AccessToken = "tok-1";
  EXPECT_TRUE(client.Login());
  EXPECT_EQ(client.LastSaslFailure().Verdict, sasl::TSaslVerdict::Unknown);
  EXPECT_EQ(client.MessageCount(), 0);
  EXPECT_EQ(server.ReceivedLines().at(6), XOAuth2Tok1);
  EXPECT_EQ(server.ScriptErrors(), "");
}

}  // namespace
}  // namespace mavik
