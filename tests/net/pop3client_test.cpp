// TPop3Client against the scripted server: one named row per session, with
// the expected result of every call and the state that must follow.

#include "net/pop3client.h"

#include "mail/message.h"

#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::ScriptedPop3Server;
using test::TestCertificates;

// --- Script fragments ---------------------------------------------------------

const std::string Greet = "S: +OK POP3 ready\n";
const std::string Auth = "C: USER alice\nS: +OK\nC: PASS secret\nS: +OK logged in\n";
const std::string ListEmpty = "C: LIST\nS: +OK 0 messages\nS: .\n";
const std::string ListTwo = "C: LIST\nS: +OK 2 messages\nS: 1 120\nS: 2 200\nS: .\n";
const std::string LoggedIn = Greet + Auth + ListTwo;
const std::string Message1 = "S: +OK 120 octets\nS: Subject: hi\nS: \nS: body\nS: .\n";
const std::string Capa = "C: CAPA\nS: +OK\nS: USER\nS: STLS\nS: .\n";

enum class Cert { None, Trusted, SelfSigned, WrongHost };

struct SessionCase {
  const char* Name = {};
  std::string Script = {};
  // Calls, separated by spaces: connect login retr:N dele:N quit abort.
  const char* Calls = {};
  // Result of each call: 1 true, 0 false, ? either.
  const char* Results = {};
  int TimeOut = 2;
  bool DeleteOnRetrieve = false;
  std::optional<int> Count = {};
  std::optional<std::vector<std::int32_t>> Sizes = {};
  std::optional<std::string> Last = {};
  std::optional<std::size_t> LastSize = {};
  std::optional<TPop3Failure> Failure = {};  // LastFailure after the last call
  std::optional<bool> ConnectedAfter = {};
  std::vector<const char*> Sent = {};       // line prefixes the server must have received
  std::vector<const char*> NeverSent = {};  // line prefixes it must never receive
  std::string Script2 = {};            // the script of a second connection
  // TLS
  TSecurity Security = TSecurity::None;
  Cert ServerCert = Cert::None;
  bool ImplicitServer = false;
  bool TrustTestCa = true;
  const char* Host = "127.0.0.1";
  std::string UserName = "alice";
  std::string Password = "secret";
};

std::ostream& operator<<(std::ostream& out, const SessionCase& c) { return out << c.Name; }

const TestCertificates& Certificates() {
  static TestCertificates certificates;
  return certificates;
}

std::vector<std::string> Split(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Points the client at the scripted server with the scripts' account.
void PointAt(TPop3Client& client, const ScriptedPop3Server& server) {
  client.Host = ScriptedPop3Server::Address();
  client.Port = server.Port();
  client.UserName = "alice";
  client.Password = "secret";
}

std::string FailureName(TPop3Failure f) {
  switch (f) {
    case TPop3Failure::None: return "None";
    case TPop3Failure::NotReady: return "NotReady";
    case TPop3Failure::Lookup: return "Lookup";
    case TPop3Failure::Connection: return "Connection";
    case TPop3Failure::Tls: return "Tls";
    case TPop3Failure::NoStls: return "NoStls";
    case TPop3Failure::TimeOut: return "TimeOut";
    case TPop3Failure::Refused: return "Refused";
    case TPop3Failure::Closed: return "Closed";
    case TPop3Failure::TooLarge: return "TooLarge";
  }
  return "?";
}

std::vector<SessionCase> Cases() {
  const std::string big = std::to_string(78 * 1282051);  // 100,000,000 bytes and a bit
  return {
      // Greetings
      {.Name = "GreetingInOneRead", .Script = Greet, .Calls = "connect", .Results = "1",
       .ConnectedAfter = true},
      {.Name = "GreetingNegative", .Script = "S: -ERR busy\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Refused, .ConnectedAfter = false},
      {.Name = "GreetingLowerCase", .Script = "S: +ok ready\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Refused},
      {.Name = "GreetingSplitInTwoReads", .Script = "split 2\n" + Greet, .Calls = "connect", .Results = "1"},
      {.Name = "GreetingByteByByte", .Script = "bytes\n" + Greet, .Calls = "connect", .Results = "1"},
      {.Name = "GreetingWithoutLineEnd", .Script = "R: +OK ready\nsilence\n", .Calls = "connect",
       .Results = "0", .TimeOut = 1, .Failure = TPop3Failure::TimeOut},
      {.Name = "NoGreeting", .Script = "silence\n", .Calls = "connect", .Results = "0", .TimeOut = 1,
       .Failure = TPop3Failure::TimeOut, .ConnectedAfter = false},
      {.Name = "TimeOutZeroWaitsForTheClose", .Script = "pause 300\nclose\n", .Calls = "connect",
       .Results = "0", .TimeOut = 0, .Failure = TPop3Failure::Closed},
      {.Name = "EndlessGreetingLine", .Script = "R: +OK \nendless\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      {.Name = "GarbageGreeting", .Script = "garbage 20000\nsilence\n", .Calls = "connect", .Results = "0",
       .TimeOut = 1},
      {.Name = "CloseRightAfterGreeting", .Script = Greet + "close\n", .Calls = "connect login",
       .Results = "? 0", .ConnectedAfter = false, .NeverSent = {"PASS"}},
      {.Name = "ConnectTwice", .Script = Greet, .Calls = "connect connect", .Results = "1 0",
       .Failure = TPop3Failure::NotReady, .ConnectedAfter = true},

      // Login and the listing
      {.Name = "EmptyMailbox", .Script = Greet + Auth + ListEmpty, .Calls = "connect login",
       .Results = "1 1", .Count = 0, .Sizes = std::vector<std::int32_t>{}},
      {.Name = "TwoMessages", .Script = LoggedIn, .Calls = "connect login", .Results = "1 1", .Count = 2,
       .Sizes = std::vector<std::int32_t>{0, 120, 200}},
      {.Name = "ListingWithAGap",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 100\nS: 3 300\nS: .\nC: RETR 2\nS: -ERR no such message\n",
       .Calls = "connect login retr:2", .Results = "1 1 0", .Count = 3,
       .Sizes = std::vector<std::int32_t>{0, 100, 0, 300}, .Last = "", .Failure = TPop3Failure::Refused},
      {.Name = "ListingDescending", .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 2 200\nS: 1 100\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .Count = 1, .Sizes = std::vector<std::int32_t>{0, 100}},
      {.Name = "ListingTextAfterSize", .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 120 octets\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .Count = 1, .Sizes = std::vector<std::int32_t>{0, 0}},
      {.Name = "ListingLastLineWithoutSpace", .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 100\nS: 2\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .Count = -1, .Sizes = std::vector<std::int32_t>{}},
      {.Name = "ListingSplitByteByByte", .Script = Greet + Auth + "bytes\ngap 2\n" + ListTwo,
       .Calls = "connect login", .Results = "1 1", .Count = 2, .Sizes = std::vector<std::int32_t>{0, 120, 200}},
      {.Name = "ListingHostileNumbers",
       .Script = Greet + Auth +
                 "C: LIST\nS: +OK\nS: 1 100\nS: -5 100\nS: abc 7\nS: 2000000 1\nS: 99999999999 5\n"
                 "S: 2 -20\nS: 3 99999999999999\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .Count = 3,
       .Sizes = std::vector<std::int32_t>{0, 100, -20, 0}},
      {.Name = "ListingLastNumberTooHigh", .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 100\nS: 5000000 1\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .Count = -1, .Sizes = std::vector<std::int32_t>{}},
      {.Name = "ListingOfAMillionAndAHalfLines", .Script = Greet + Auth + "C: LIST\nS: +OK\nlisting 1500000\nS: .\n",
       .Calls = "connect login", .Results = "1 1", .TimeOut = 10, .Count = -1,
       .Sizes = std::vector<std::int32_t>{}},
      // Each line resizes MessageSizes: replayed naively, this takes hours.
      {.Name = "ListingSeesawingBetweenHighAndLowNumbers",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nseesaw 1000000\nS: .\n", .Calls = "connect login",
       .Results = "1 1", .TimeOut = 10, .Count = 1, .Sizes = std::vector<std::int32_t>{0, 1}},
      {.Name = "ListingOverItsBound", .Script = Greet + Auth + "C: LIST\nS: +OK\nfill 70000000\nS: .\n",
       .Calls = "connect login", .Results = "1 0", .TimeOut = 10, .Count = -1,
       .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      {.Name = "UserRefused", .Script = Greet + "C: USER alice\nS: -ERR who?\n", .Calls = "connect login connect",
       .Results = "1 0 0", .Count = -1, .ConnectedAfter = true, .NeverSent = {"PASS"}},
      {.Name = "PassRefused", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR denied\n",
       .Calls = "connect login", .Results = "1 0", .Count = -1, .Failure = TPop3Failure::Refused,
       .NeverSent = {"LIST"}},
      {.Name = "ListRefused", .Script = Greet + Auth + "C: LIST\nS: -ERR not now\n", .Calls = "connect login",
       .Results = "1 1", .Count = -1, .Failure = TPop3Failure::Refused},
      {.Name = "LoginTwiceUserRefusedTheSecondTime", .Script = LoggedIn + "C: USER alice\nS: -ERR already\n",
       .Calls = "connect login login", .Results = "1 1 1", .Count = 2},
      {.Name = "LoginBeforeConnect", .Script = Greet, .Calls = "login retr:1 dele:1 quit", .Results = "0 0 0 0",
       .Failure = TPop3Failure::NotReady},
      {.Name = "LineBreakInThePassword", .Script = Greet + "C: USER alice\nS: +OK\n", .Calls = "connect login",
       .Results = "1 0", .Failure = TPop3Failure::NotReady, .NeverSent = {"USER", "PASS", "DELE"},
       .Password = "x\r\nDELE 1"},

      // Retrieval
      {.Name = "RetrieveOne", .Script = LoggedIn + "C: RETR 1\n" + Message1, .Calls = "connect login retr:1",
       .Results = "1 1 1", .Last = "Subject: hi\r\n\r\nbody\r\n"},
      {.Name = "RetrieveSplitTerminator",
       .Script = LoggedIn + "C: RETR 1\nR: +OK\\r\\nline\\r\\n.\nsplit 1\nR: \\r\\n\n", .Calls = "connect login retr:1",
       .Results = "1 1 1", .Last = "line\r\n"},
      {.Name = "RetrieveDotStuffed", .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: ..\nS: ..x\nS: .y\nS: a.\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = ".\r\n.x\r\ny\r\na.\r\n"},
      {.Name = "RetrieveBareLineFeeds", .Script = LoggedIn + "C: RETR 1\nR: +OK\\r\\na\\nb\\nc\\r\\n.\\r\\n\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = "a\r\nb\r\nc\r\n"},
      {.Name = "RetrieveNulEndsTheMessage", .Script = LoggedIn + "C: RETR 1\nR: +OK\\r\\nl1\\r\\nab\\0cd\\r\\n.\\r\\n\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = "l1\r\nab\r\n"},
      {.Name = "RetrieveRefusedInOneRead", .Script = LoggedIn + "C: RETR 1\nS: -ERR gone\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 20, .Last = "",
       .Failure = TPop3Failure::Refused, .ConnectedAfter = true},
      {.Name = "RetrieveRefusedInTwoReads", .Script = LoggedIn + "C: RETR 1\nsplit 3\nS: -ERR gone\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 20, .Failure = TPop3Failure::Refused},
      {.Name = "ErrAtTheStartOfALaterRead",
       .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: line1\npause 100\nS: -ERR not really\npause 100\nS: line3\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = "line1\r\n-ERR not really\r\nline3\r\n"},
      {.Name = "RetrieveUnlistedNumber", .Script = LoggedIn + "C: RETR 7\nS: -ERR no such message\n",
       .Calls = "connect login retr:7", .Results = "1 1 0", .Sent = {"RETR 7"}},
      {.Name = "DeleteOnRetrieve", .Script = LoggedIn + "C: RETR 1\n" + Message1 + "C: DELE 1\nS: +OK deleted\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .DeleteOnRetrieve = true, .Sent = {"DELE 1"}},
      {.Name = "DeleteOnRetrieveRefused", .Script = LoggedIn + "C: RETR 1\n" + Message1 + "C: DELE 1\nS: -ERR no\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .DeleteOnRetrieve = true,
       .Last = "Subject: hi\r\n\r\nbody\r\n", .Sent = {"DELE 1"}},
      {.Name = "NoDeleteByDefault", .Script = LoggedIn + "C: RETR 1\n" + Message1 + "C: QUIT\nS: +OK bye\n",
       .Calls = "connect login retr:1 quit", .Results = "1 1 1 1", .NeverSent = {"DELE"}},
      {.Name = "DeleteRefused", .Script = LoggedIn + "C: DELE 2\nS: -ERR locked\n", .Calls = "connect login dele:2",
       .Results = "1 1 0", .Failure = TPop3Failure::Refused},
      {.Name = "ServerClosesMidMessage", .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: partial\nclose\n",
       .Calls = "connect login retr:1 connect", .Results = "1 1 0 1", .Last = "", .Sent = {"RETR 1"},
       .Script2 = Greet},
      {.Name = "SilenceMidMessage", .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: partial\nsilence\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1, .Failure = TPop3Failure::TimeOut,
       .ConnectedAfter = true},
      {.Name = "TrickleFasterThanTheTimeOut",
       .Script = LoggedIn + "C: RETR 1\ntrickle 25\nS: +OK\nS: Subject: slow but steady\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .TimeOut = 1, .Last = "Subject: slow but steady\r\n"},
      {.Name = "TrickleSlowerThanTheTimeOut", .Script = LoggedIn + "C: RETR 1\ntrickle 1500\nS: +OK\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1, .Failure = TPop3Failure::TimeOut},
      // One byte a second is not silence: the reply takes longer than
      // TimeOut and still completes; only its size bounds it.
      {.Name = "TrickleOneBytePerSecond", .Script = "R: +OK\ntrickle 1000\nR: !\\r\\n\n", .Calls = "connect",
       .Results = "1", .TimeOut = 2, .ConnectedAfter = true},
      {.Name = "HundredMegabytesListedSmall", .Script = LoggedIn + "C: RETR 1\nS: +OK\nfill " + big + "\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 10, .Last = "",
       .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      {.Name = "HundredMegabytesListedAsSuch",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 " + big + "\nS: .\nC: RETR 1\nS: +OK\nfill " + big + "\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .TimeOut = 10, .LastSize = std::stoul(big)},
      {.Name = "GarbageMessage", .Script = LoggedIn + "C: RETR 1\nS: +OK\ngarbage 100000\nsilence\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1},

      // Ending the session
      {.Name = "Quit", .Script = LoggedIn + "C: QUIT\nS: +OK bye\n", .Calls = "connect login quit",
       .Results = "1 1 1", .Count = -1, .Failure = TPop3Failure::None, .ConnectedAfter = false},
      {.Name = "QuitRefusedStillEndsTheSession", .Script = LoggedIn + "C: QUIT\nS: -ERR no\n",
       .Calls = "connect login quit connect", .Results = "1 1 0 1", .ConnectedAfter = true, .Script2 = Greet},
      {.Name = "QuitAfterATimeOutEndsTheSession", .Script = LoggedIn + "C: RETR 1\nsilence\n",
       .Calls = "connect login retr:1 quit connect", .Results = "1 1 0 0 1", .TimeOut = 1, .Script2 = Greet},
      {.Name = "QuitAfterARefusedLogin", .Script = Greet + "C: USER alice\nS: -ERR\nC: QUIT\nS: +OK\n",
       .Calls = "connect login quit connect", .Results = "1 0 1 1", .Script2 = Greet},
      {.Name = "AbortEndsTheSession", .Script = LoggedIn, .Calls = "connect login abort connect",
       .Results = "1 1 1 1", .NeverSent = {"QUIT"}, .Script2 = Greet},

      // STARTTLS and TLS
      {.Name = "StartTls", .Script = Greet + Capa + "C: STLS\nS: +OK begin TLS\nstls\n" + Auth + ListTwo,
       .Calls = "connect login", .Results = "1 1", .Count = 2, .Security = TSecurity::StartTls,
       .ServerCert = Cert::Trusted},
      {.Name = "StartTlsByHostName", .Script = Greet + Capa + "C: STLS\nS: +OK begin TLS\nstls\n" + Auth + ListTwo,
       .Calls = "connect login", .Results = "1 1", .Security = TSecurity::StartTls, .ServerCert = Cert::Trusted,
       .Host = "localhost"},
      {.Name = "StlsMissingFromCapa", .Script = Greet + "C: CAPA\nS: +OK\nS: USER\nS: .\n", .Calls = "connect",
       .Results = "0", .Failure = TPop3Failure::NoStls, .ConnectedAfter = false, .NeverSent = {"STLS", "USER"},
       .Security = TSecurity::StartTls, .ServerCert = Cert::Trusted},
      {.Name = "CapaRefused", .Script = Greet + "C: CAPA\nS: -ERR what?\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::NoStls, .NeverSent = {"STLS", "USER"}, .Security = TSecurity::StartTls,
       .ServerCert = Cert::Trusted},
      {.Name = "StlsRefused", .Script = Greet + Capa + "C: STLS\nS: -ERR not today\n", .Calls = "connect",
       .Results = "0", .Failure = TPop3Failure::NoStls, .NeverSent = {"USER"}, .Security = TSecurity::StartTls,
       .ServerCert = Cert::Trusted},
      {.Name = "ForgedReplyAfterStls",
       .Script = Greet + Capa + "C: STLS\nR: +OK begin TLS\\r\\n+OK forged\\r\\n\nstls\nC: USER alice\nS: -ERR no\n",
       .Calls = "connect login", .Results = "? 0", .ConnectedAfter = std::nullopt, .NeverSent = {"PASS"},
       .Security = TSecurity::StartTls, .ServerCert = Cert::Trusted},
      {.Name = "StartTlsSelfSigned", .Script = Greet + Capa + "C: STLS\nS: +OK\nstls\n" + Auth, .Calls = "connect",
       .Results = "0", .Failure = TPop3Failure::Tls, .NeverSent = {"USER"}, .Security = TSecurity::StartTls,
       .ServerCert = Cert::SelfSigned},
      {.Name = "StartTlsWrongHost", .Script = Greet + Capa + "C: STLS\nS: +OK\nstls\n" + Auth, .Calls = "connect",
       .Results = "0", .Failure = TPop3Failure::Tls, .NeverSent = {"USER"}, .Security = TSecurity::StartTls,
       .ServerCert = Cert::WrongHost},
      {.Name = "StartTlsUnknownCa", .Script = Greet + Capa + "C: STLS\nS: +OK\nstls\n" + Auth, .Calls = "connect",
       .Results = "0", .Failure = TPop3Failure::Tls, .NeverSent = {"USER"}, .Security = TSecurity::StartTls,
       .ServerCert = Cert::Trusted, .TrustTestCa = false},
      {.Name = "ImplicitTls", .Script = Greet + Auth + ListTwo + "C: RETR 1\n" + Message1,
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = "Subject: hi\r\n\r\nbody\r\n",
       .Security = TSecurity::Tls, .ServerCert = Cert::Trusted, .ImplicitServer = true},
      {.Name = "ImplicitTlsSelfSigned", .Script = Greet + Auth, .Calls = "connect login", .Results = "0 0",
       .Failure = TPop3Failure::NotReady, .ConnectedAfter = false, .NeverSent = {"USER"},
       .Security = TSecurity::Tls, .ServerCert = Cert::SelfSigned, .ImplicitServer = true},
      {.Name = "ImplicitTlsWrongHost", .Script = Greet + Auth, .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Tls, .NeverSent = {"USER"}, .Security = TSecurity::Tls,
       .ServerCert = Cert::WrongHost, .ImplicitServer = true, .Host = "localhost"},
      {.Name = "ImplicitTlsServerHangsUp", .Script = "close\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Tls, .Security = TSecurity::Tls},
      {.Name = "ImplicitTlsToAPlainServer", .Script = Greet + Auth, .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Tls, .NeverSent = {"USER"}, .Security = TSecurity::Tls},
  };
}

class Pop3Session : public ::testing::TestWithParam<SessionCase> {};

TEST_P(Pop3Session, Runs) {
  const SessionCase& c = GetParam();
  ScriptedPop3Server server;
  if (c.Script2.empty()) {
    server.SetScript(c.Script);
  } else {
    server.SetScripts({c.Script, c.Script2});
  }
  if (c.ServerCert != Cert::None) {
    const test::TestKeyPair& pair = c.ServerCert == Cert::Trusted      ? Certificates().Server()
                                    : c.ServerCert == Cert::SelfSigned ? Certificates().SelfSigned()
                                                                       : Certificates().WrongHost();
    server.SetCertificate(pair.Certificate, pair.Key);
  }
  server.SetImplicitTls(c.ImplicitServer);

  TPop3Client client;
  client.Host = QString::fromLatin1(c.Host);
  client.Port = server.Port();
  client.UserName = c.UserName;
  client.Password = c.Password;
  client.Security = c.Security;
  client.SetTimeOut(c.TimeOut);
  client.DeleteOnRetrieve = c.DeleteOnRetrieve;
  if (c.Security != TSecurity::None && c.TrustTestCa) client.AddCaCertificates(Certificates().CaCertificates());

  const std::vector<std::string> calls = Split(c.Calls);
  const std::vector<std::string> expected = Split(c.Results);
  ASSERT_EQ(calls.size(), expected.size()) << "row is malformed";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    bool result = false;
    const auto number = [&] { return std::stoi(call.substr(call.find(':') + 1)); };
    if (call == "connect") {
      result = client.Connect();
    } else if (call == "login") {
      result = client.Login();
    } else if (call.rfind("retr:", 0) == 0) {
      result = client.Retrieve(number());
    } else if (call.rfind("dele:", 0) == 0) {
      result = client.Delete(number());
    } else if (call == "quit") {
      result = client.Quit();
    } else if (call == "abort") {
      client.Abort();
      result = true;
    } else {
      FAIL() << "unknown call " << call;
    }
    if (expected[i] != "?") {
      EXPECT_EQ(result, expected[i] == "1")
          << "call " << i << " (" << call << "), failure " << FailureName(client.LastFailure()) << ": "
          << client.LastError().toStdString();
    }
  }

  if (c.Count) {
    EXPECT_EQ(client.MessageCount(), *c.Count);
  }
  if (c.Sizes) {
    EXPECT_EQ(client.MessageSizes(), *c.Sizes);
  }
  if (c.Last) {
    EXPECT_EQ(client.LastMessage(), *c.Last);
  }
  if (c.LastSize) {
    EXPECT_EQ(client.LastMessage().size(), *c.LastSize);
  }
  if (c.Failure) {
    EXPECT_EQ(FailureName(client.LastFailure()), FailureName(*c.Failure)) << client.LastError().toStdString();
    EXPECT_EQ(client.LastError().isEmpty(), *c.Failure == TPop3Failure::None);
  }
  if (c.ConnectedAfter) {
    EXPECT_EQ(client.Connected(), *c.ConnectedAfter);
  }
  for (const char* prefix : c.Sent) EXPECT_TRUE(server.Received(prefix)) << prefix;
  for (const char* prefix : c.NeverSent) EXPECT_FALSE(server.Received(prefix)) << prefix;
  // The password never shows up in an error text.
  EXPECT_FALSE(client.LastError().contains(QString::fromStdString(c.Password)));
  // The TLS rows: the script is also the check that only CAPA and STLS went
  // out before the handshake.
  if (c.Security == TSecurity::StartTls && c.ServerCert == Cert::Trusted && expected[0] == "1") {
    EXPECT_EQ(server.ScriptErrors(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, Pop3Session, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.Name; });

// --- Outside the table ---------------------------------------------------------

TEST(Pop3Client, ProgressOfARetrieval) {
  ScriptedPop3Server server(LoggedIn + "C: RETR 2\nsplit 40\nS: +OK\n" + "fill 312\nS: .\nC: RETR 1\n" + Message1);
  TPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(2);
  std::vector<std::pair<int, int>> events;
  QObject* sender = nullptr;
  client.SetOnProgress([&](QObject* s, std::int32_t total, std::int32_t current) {
    sender = s;
    events.emplace_back(total, current);
  });
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.Retrieve(2));
  ASSERT_GT(events.size(), 1u);
  EXPECT_EQ(sender, &client);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, 200);
    if (i > 0) {
      EXPECT_GT(events[i].second, events[i - 1].second);
    }
  }
  // Status line and terminator count, so Current ends above Total.
  EXPECT_EQ(events.back().second, 5 + 312 + 3);
  events.clear();
  // Only RETR replies with a listed size report progress.
  client.SetOnProgress([&](QObject*, std::int32_t total, std::int32_t current) { events.emplace_back(total, current); });
  ASSERT_TRUE(client.Retrieve(1));
  const std::string reply1 = "+OK 120 octets\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";
  EXPECT_EQ(events.back(), std::make_pair(120, int(reply1.size())));
}

TEST(Pop3Client, UnresolvableHost) {
  TPop3Client client;
  client.Host = QStringLiteral("nosuch.invalid");
  client.SetTimeOut(10);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(FailureName(client.LastFailure()), "Lookup");
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Talk()->ClientSocket()->Active());
}

TEST(Pop3Client, RefusedConnection) {
  quint16 port;
  {
    ScriptedPop3Server closed;
    port = closed.Port();
  }
  TPop3Client client;
  client.Host = ScriptedPop3Server::Address();
  client.Port = port;
  client.SetTimeOut(5);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(FailureName(client.LastFailure()), "Connection");
  // Nothing is left open: the next attempt is a new one.
  ScriptedPop3Server server(Greet);
  client.Port = server.Port();
  EXPECT_TRUE(client.Connect());
}

TEST(Pop3Client, EmptyHostSendsNothing) {
  TPop3Client client;
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(FailureName(client.LastFailure()), "NotReady");
}

TEST(Pop3Client, ConnectNestedInAWaitIsRefused) {
  ScriptedPop3Server server(Greet + "C: USER alice\npause 300\nS: +OK\nC: PASS secret\nS: -ERR\n");
  TPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(2);
  ASSERT_TRUE(client.Connect());
  bool nested = true;
  QTimer::singleShot(100, [&] { nested = client.Connect(); });
  EXPECT_FALSE(client.Login());
  EXPECT_FALSE(nested);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// The server closes right after a positive reply, and the close is handled
// in the same pass of the event loop as the reply (as a TLS close_notify
// that travels with the reply is): the operation must not report an open
// session, nor wait for the next reply on a connection that is gone.
struct CloseWithReplyCase {
  const char* Name;
  std::string Script;
  std::uint8_t HeldKind;  // the reply after which the close is handled
  const char* Calls;      // "connect" or "connect login"
};

std::ostream& operator<<(std::ostream& out, const CloseWithReplyCase& c) { return out << c.Name; }

class CloseWithReply : public ::testing::TestWithParam<CloseWithReplyCase> {};

TEST_P(CloseWithReply, EndsTheSession) {
  const CloseWithReplyCase& c = GetParam();
  ScriptedPop3Server server(c.Script);
  TPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(3);
  const auto judge = client.Talk()->OnReply;
  client.Talk()->OnReply = [&](TSocketConversation* sender, std::uint8_t kind, const std::string& reply,
                               bool& success) {
    judge(sender, kind, reply, success);
    if (kind == c.HeldKind) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !client.Talk()->ClientSocket()->Active(); }, 5000));
    }
  };
  const bool login = std::string(c.Calls) == "connect login";
  bool result = client.Connect();
  if (login) {
    ASSERT_TRUE(result);
    result = client.Login();
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(FailureName(client.LastFailure()), "Closed") << client.LastError().toStdString();
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.LoggedIn());
  EXPECT_EQ(client.MessageCount(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, CloseWithReply,
    ::testing::Values(CloseWithReplyCase{"Greeting", Greet + "close\n", pop3kind::Greeting, "connect"},
                      CloseWithReplyCase{"User", Greet + "C: USER alice\nS: +OK\nclose\n", pop3kind::User,
                                         "connect login"},
                      CloseWithReplyCase{"Pass", Greet + Auth + "close\n", pop3kind::Pass, "connect login"}),
    [](const ::testing::TestParamInfo<CloseWithReplyCase>& info) { return info.param.Name; });

TEST(Pop3Client, QuitDuringAWaitEndsIt) {
  ScriptedPop3Server server(LoggedIn + "C: RETR 1\nsilence\n");
  TPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(0);  // only the Quit below can end the wait
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  QTimer::singleShot(100, [&] { client.Quit(); });
  EXPECT_FALSE(client.Retrieve(1));
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(server.Received("QUIT"));  // never mixed into the pending exchange
}

TEST(Pop3Client, RetrieveFillsTheMessageAndAFailureLeavesIt) {
  ScriptedPop3Server server(LoggedIn + "C: RETR 1\nS: +OK\nS: From: Ann <ann@example.org>\n"
                                       "S: Subject: =?iso-8859-1?q?caf=E9?=\nS: \nS: ..body\nS: .\n"
                                       "C: RETR 2\nS: -ERR gone\n");
  mail::TMailMessage message;
  TPop3Client client;
  PointAt(client, server);
  client.MailMessage = &message;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.Retrieve(1));
  EXPECT_EQ(message.GetFromName(), "Ann");
  EXPECT_EQ(message.GetSubject(), "caf\xe9");
  EXPECT_EQ(message.Body, ".body\r\n");
  EXPECT_FALSE(client.Retrieve(2));
  EXPECT_EQ(client.LastMessage(), "");
  EXPECT_EQ(message.GetSubject(), "caf\xe9");
}

TEST(Pop3Client, UnsolicitedFloodClosesTheConnection) {
  ScriptedPop3Server server(LoggedIn + "pause 50\nendless\n");
  TPop3Client client;
  PointAt(client, server);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  // No request is pending; the bytes still count against the last bound.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !client.Connected(); }, 20000));
  EXPECT_LE(client.Talk()->Reply().size(), std::size_t(kMaxMultiLineExtra));
}

}  // namespace
}  // namespace mavik
