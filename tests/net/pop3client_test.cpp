// TPop3Client against the scripted server: one named row per session, with
// the expected result of every call and the state that must follow.

#include "net/pop3client.h"

#include "mail/message.h"

#include "support/blockingpop3.h"
#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::ScriptedPop3Server;
using test::TBlockingPop3Client;
using test::TestCertificates;

// --- Script fragments ---------------------------------------------------------

const std::string Greet = "S: +OK POP3 ready\n";
const std::string Auth = "C: USER alice\nS: +OK\nC: PASS secret\nS: +OK logged in\n";
const std::string ListEmpty = "C: LIST\nS: +OK 0 messages\nS: .\n";
const std::string ListTwo = "C: LIST\nS: +OK 2 messages\nS: 1 120\nS: 2 200\nS: .\n";
const std::string LoggedIn = Greet + Auth + ListTwo;
const std::string Message1 = "S: +OK 120 octets\nS: Subject: hi\nS: \nS: body\nS: .\n";
const std::string Capa = "C: CAPA\nS: +OK\nS: USER\nS: STLS\nS: .\n";
const std::string ListFour = "C: LIST\nS: +OK\nS: 1 100\nS: 2 100\nS: 3 100\nS: 4 100\nS: .\n";
const std::string Header1 = "S: +OK\nS: Subject: hi\nS: \nS: .\n";
// The line count of a TOP that covers message 1 of ListTwo whole.
const std::string PeekTop1 = "C: TOP 1 " + std::to_string(kMaxMessageReply) + "\n";

enum class Cert { None, Trusted, SelfSigned, WrongHost };

// The client's reads of the replies of one request kind (pop3kind): a split
// row must really have brought its reply in that many pieces.
struct ReadCount {
  std::uint8_t Kind;
  int Reads;
};

struct SessionCase {
  const char* Name = {};
  std::string Script = {};
  // Calls, separated by spaces: connect login (USER, PASS, then LIST) auth
  // (USER and PASS only) list stat retr:N dele:N quit abort capa uidl uidl:N
  // top:N (RetrieveHeader) peek:N; tls and starttls change Security on the
  // open connection (its handshake skipped).
  const char* Calls = {};
  // Result of each call: 1 true, 0 false, ? either.
  const char* Results = {};
  int TimeOut = 2;
  bool DeleteOnRetrieve = false;
  std::int64_t MessageLimit = 0;  // Limits.MessageReply when not 0
  std::optional<int> Count = {};
  std::optional<std::vector<std::int32_t>> Sizes = {};
  std::optional<std::string> Last = {};
  std::optional<std::size_t> LastSize = {};
  std::optional<bool> Cut = {};  // LastMessageCut()
  std::optional<bool> PeekUsedRetrieve = {};
  std::optional<TPop3Failure> Failure = {};  // LastFailure after the last call
  const char* ErrorHas = {};                 // a piece of LastError after the last call
  std::optional<bool> ConnectedAfter = {};
  std::optional<ReadCount> Reads = {};
  std::optional<std::vector<std::string>> Ids = {};   // UniqueIds()
  std::optional<std::string> Id = {};                 // the id of the last uidl:N
  std::optional<std::vector<std::string>> Capabilities = {};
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

// A client connected and logged in at a server that runs the script.
struct Session {
  explicit Session(const std::string& script) : Server(script) {
    PointAt(Client, Server);
    EXPECT_TRUE(Client.Connect());
    EXPECT_TRUE(Client.Login());
  }
  ScriptedPop3Server Server;
  TBlockingPop3Client Client;
};

// The last retrieved message as its reader parses it.
struct Parsed : mail::TMailMessage {
  explicit Parsed(const TPop3Client& client) { Fill(client.LastMessage(), true); }
};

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
    case TPop3Failure::Temporary: return "Temporary";
    case TPop3Failure::Closed: return "Closed";
    case TPop3Failure::TooLarge: return "TooLarge";
    case TPop3Failure::Protocol: return "Protocol";
    case TPop3Failure::TooManyMessages: return "TooManyMessages";
    case TPop3Failure::TokenRejected: return "TokenRejected";
    case TPop3Failure::NoSasl: return "NoSasl";
  }
  return "?";
}

std::vector<SessionCase> Cases() {
  // 8,000 bytes of message lines sent in 8 pieces 250 ms apart: 4 KB/s.
  std::string slowLines;
  for (int i = 0; i < 8; ++i) slowLines += "S: " + std::string(998, 'x') + "\n";
  // 2,000 bytes in pieces of 100, 200 ms apart: 500 B/s, half the rate.
  std::string halfRateLines;
  for (int i = 0; i < 20; ++i) halfRateLines += "S: " + std::string(98, 'x') + "\n";
  const std::string big = std::to_string(78 * 1282051);  // 100,000,000 bytes and a bit
  return {
      // Greetings
      {.Name = "GreetingInOneRead", .Script = Greet, .Calls = "connect", .Results = "1",
       .ConnectedAfter = true},
      {.Name = "GreetingNegative", .Script = "S: -ERR busy\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Refused, .ConnectedAfter = false},
      {.Name = "GreetingLowerCase", .Script = "S: +ok ready\n", .Calls = "connect", .Results = "0",
       .Failure = TPop3Failure::Refused},
      {.Name = "GreetingSplitInTwoReads", .Script = "split 8\n" + Greet, .Calls = "connect", .Results = "1",
       .Reads = ReadCount{pop3kind::Greeting, 2}},
      {.Name = "GreetingByteByByte", .Script = "bytes\n" + Greet, .Calls = "connect", .Results = "1",
       .Reads = ReadCount{pop3kind::Greeting, 16}},
      // The bound of a single-line reply, status line and CR LF included.
      {.Name = "GreetingOfExactly64KiB", .Script = "S: +OK " + std::string(65536 - 6, 'x') + "\n",
       .Calls = "connect", .Results = "1", .ConnectedAfter = true},
      {.Name = "GreetingOneByteOver64KiB", .Script = "S: +OK " + std::string(65536 - 5, 'x') + "\n",
       .Calls = "connect", .Results = "0", .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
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
      {.Name = "ListingSplitByteByByte", .Script = Greet + Auth + "bytes\ngap 20\n" + ListTwo,
       .Calls = "connect login", .Results = "1 1", .Count = 2, .Sizes = std::vector<std::int32_t>{0, 120, 200},
       .Reads = ReadCount{pop3kind::List, 33}},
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
      // A mailbox larger than the client reads is said, never read as empty.
      {.Name = "ListingPastTheMessageBound", .Script = Greet + Auth + "C: LIST\nS: +OK\nlisting 1000001\nS: .\n",
       .Calls = "connect auth list", .Results = "1 1 0", .TimeOut = 10, .Count = -1,
       .Failure = TPop3Failure::TooManyMessages, .ErrorHas = "trop de messages sur le serveur (plus de 1 000 000)",
       .ConnectedAfter = true},
      // STAT: the count alone; the ids of UIDL up to it, its digest apart
      // from LIST's.
      {.Name = "StatThenIds",
       .Script = Greet + Auth + "C: STAT\nS: +OK 2 320\nC: UIDL\nS: +OK\nS: 1 a\nS: 2 b\nS: 3 c\nS: .\n",
       .Calls = "connect auth stat uidl", .Results = "1 1 1 1", .Count = 2, .Sizes = std::vector<std::int32_t>{},
       .Ids = std::vector<std::string>{"", "a", "b"}},
      {.Name = "StatOfAnEmptyMailbox", .Script = Greet + Auth + "C: STAT\nS: +OK 0 0\n",
       .Calls = "connect auth stat", .Results = "1 1 1", .Count = 0},
      {.Name = "StatPastTheMessageBound", .Script = Greet + Auth + "C: STAT\nS: +OK 1000001 5\n",
       .Calls = "connect auth stat", .Results = "1 1 0", .Count = -1, .Failure = TPop3Failure::TooManyMessages,
       .ConnectedAfter = true},
      {.Name = "StatRefused", .Script = Greet + Auth + "C: STAT\nS: -ERR no\n", .Calls = "connect auth stat",
       .Results = "1 1 0", .Failure = TPop3Failure::Refused, .ErrorHas = "STAT", .ConnectedAfter = true},
      {.Name = "StatUnreadable", .Script = Greet + Auth + "C: STAT\nS: +OK many\n", .Calls = "connect auth stat",
       .Results = "1 1 0", .Failure = TPop3Failure::Protocol, .ConnectedAfter = false},
      {.Name = "ListingAtTheMessageBound", .Script = Greet + Auth + "C: LIST\nS: +OK\nlisting 1000000\nS: .\n",
       .Calls = "connect auth list", .Results = "1 1 1", .TimeOut = 10, .Count = 1000000},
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
      // Refused for now (RFC 2449 section 8, RFC 3206), not for a wrong
      // user name or password.
      {.Name = "PassInUse", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [IN-USE] Mailbox is locked\n",
       .Calls = "connect login", .Results = "1 0", .Count = -1, .Failure = TPop3Failure::Temporary,
       .ErrorHas = "déjà ouverte par un autre client", .ConnectedAfter = true, .NeverSent = {"LIST"}},
      {.Name = "PassLoginDelay", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [LOGIN-DELAY] wait\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Temporary,
       .ErrorHas = "demande d'attendre avant une nouvelle connexion"},
      {.Name = "UserSysTemp", .Script = Greet + "C: USER alice\nS: -ERR [SYS/TEMP] Try again\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Temporary,
       .ErrorHas = "momentanément indisponible", .NeverSent = {"PASS"}},
      {.Name = "PassSysTempSubCodeLowerCase", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [sys/temp/disk] x\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Temporary},
      {.Name = "PassAuthIsARefusal", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [AUTH] Authentication failed.\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Refused},
      {.Name = "PassSysPermIsARefusal", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [SYS/PERM] no\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Refused},
      {.Name = "PassCodeNotFirst", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR denied [IN-USE]\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Refused},
      {.Name = "PassLongerCodeIsAnother", .Script = Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [IN-USED] x\n",
       .Calls = "connect login", .Results = "1 0", .Failure = TPop3Failure::Refused},
      {.Name = "RetrInUseIsARefusal", .Script = LoggedIn + "C: RETR 1\nS: -ERR [IN-USE] x\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .Failure = TPop3Failure::Refused},
      {.Name = "ListRefused", .Script = Greet + Auth + "C: LIST\nS: -ERR not now\n", .Calls = "connect login",
       .Results = "1 1", .Count = -1, .Failure = TPop3Failure::Refused},
      // List on its own reports what Login once hid.
      {.Name = "ListRefusedAfterPass", .Script = Greet + Auth + "C: LIST\nS: -ERR not now\n",
       .Calls = "connect auth list", .Results = "1 1 0", .Count = -1, .Failure = TPop3Failure::Refused,
       .ErrorHas = "a refusé la commande LIST", .ConnectedAfter = true},
      {.Name = "ListTimesOut", .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 100\nsilence\n",
       .Calls = "connect auth list", .Results = "1 1 0", .TimeOut = 1, .Count = -1, .Sizes = std::vector<std::int32_t>{},
       .Failure = TPop3Failure::TimeOut, .ConnectedAfter = true},
      {.Name = "ListBeforeLogin", .Script = Greet + "C: USER alice\nS: -ERR\n", .Calls = "connect auth list",
       .Results = "1 0 0", .Count = -1, .Failure = TPop3Failure::NotReady, .NeverSent = {"LIST"}},
      {.Name = "LoginTwiceUserRefusedTheSecondTime", .Script = LoggedIn + "C: USER alice\nS: -ERR already\n",
       .Calls = "connect login login", .Results = "1 1 1", .Count = 2},
      // USER goes out only on the connection that Security asks for.
      {.Name = "LoginOnAPlainConnectionForStartTls", .Script = LoggedIn, .Calls = "connect starttls login",
       .Results = "1 1 0", .Failure = TPop3Failure::Tls, .NeverSent = {"USER", "PASS"}},
      {.Name = "LoginOnAPlainConnectionForTls", .Script = LoggedIn, .Calls = "connect tls login",
       .Results = "1 1 0", .Failure = TPop3Failure::Tls, .NeverSent = {"USER", "PASS"}},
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
       .Results = "1 1 1", .Last = "line\r\n", .Reads = ReadCount{pop3kind::Retr, 3}},
      {.Name = "RetrieveDotStuffed", .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: ..\nS: ..x\nS: .y\nS: a.\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = ".\r\n.x\r\ny\r\na.\r\n"},
      {.Name = "RetrieveBareLineFeeds", .Script = LoggedIn + "C: RETR 1\nR: +OK\\r\\na\\nb\\nc\\r\\n.\\r\\n\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = "a\r\nb\r\nc\r\n"},
      {.Name = "RetrieveNulIsKept", .Script = LoggedIn + "C: RETR 1\nR: +OK\\r\\nl1\\r\\nab\\0cd\\r\\n.\\r\\n\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .Last = std::string("l1\r\nab\0cd\r\n", 11)},
      {.Name = "RetrieveRefusedInOneRead", .Script = LoggedIn + "C: RETR 1\nS: -ERR gone\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 20, .Last = "",
       .Failure = TPop3Failure::Refused, .ConnectedAfter = true},
      {.Name = "RetrieveRefusedInTwoReads", .Script = LoggedIn + "C: RETR 1\nsplit 3\nS: -ERR gone\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 20, .Failure = TPop3Failure::Refused,
       .Reads = ReadCount{pop3kind::Retr, 4}},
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
       .Calls = "connect login retr:1", .Results = "1 1 1", .TimeOut = 2, .Last = "Subject: slow but steady\r\n"},
      {.Name = "TrickleSlowerThanTheTimeOut", .Script = LoggedIn + "C: RETR 1\ntrickle 1500\nS: +OK\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1, .Failure = TPop3Failure::TimeOut},
      // One byte a second is not silence, but a single-line reply must
      // arrive whole within TimeOut.
      {.Name = "TrickleOneBytePerSecond", .Script = "R: +OK\ntrickle 1000\nR: !\\r\\n\n", .Calls = "connect",
       .Results = "0", .TimeOut = 2, .Failure = TPop3Failure::TimeOut, .ConnectedAfter = false},
      // A multi-line reply must average 1 KiB/s once TimeOut has passed.
      {.Name = "RetrieveDrippedOneBytePerSecond", .Script = LoggedIn + "C: RETR 1\ntrickle 1000\nS: +OK\nS: x\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 2, .Last = "",
       .Failure = TPop3Failure::TimeOut},
      {.Name = "RetrieveSlowButAboveTheRate",
       .Script = LoggedIn + "C: RETR 1\nS: +OK\nsplit 1000\ngap 250\n" + slowLines + "whole\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .TimeOut = 1, .LastSize = 8000},
      {.Name = "RetrieveAtHalfTheRate",
       .Script = LoggedIn + "C: RETR 1\nS: +OK\nsplit 100\ngap 200\n" + halfRateLines + "whole\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1, .Last = "",
       .Failure = TPop3Failure::TimeOut},
      {.Name = "HundredMegabytesListedSmall", .Script = LoggedIn + "C: RETR 1\nS: +OK\nfill " + big + "\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 10, .Last = "",
       .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      // The bound of a message is absolute: 1 MiB here, whatever the listing.
      {.Name = "ListedHugeEndlessStream",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 2147483647\nS: .\nC: RETR 1\nS: +OK\nendless\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 10, .MessageLimit = 1 << 20, .Last = "",
       .Cut = false, .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      {.Name = "OverTheBoundKeepsTheHeader",
       .Script = LoggedIn + "C: RETR 1\nS: +OK\nS: From: Ann <ann@example.org>\nS: ..Subject: big\nS: \nfill 2000000\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 10, .MessageLimit = 1 << 20,
       .Last = "From: Ann <ann@example.org>\r\n.Subject: big\r\n\r\n", .Cut = true, .Failure = TPop3Failure::TooLarge,
       .ConnectedAfter = false},
      {.Name = "PeekOverTheBoundKeepsTheHeader",
       .Script = LoggedIn + "C: TOP 1 1048576\nS: +OK\nS: Subject: big\nS: \nfill 2000000\nS: .\n",
       .Calls = "connect login peek:1", .Results = "1 1 0", .TimeOut = 10, .MessageLimit = 1 << 20,
       .Last = "Subject: big\r\n\r\n", .Cut = true, .Failure = TPop3Failure::TooLarge},
      {.Name = "WithinTheBoundWhateverTheListing",
       .Script = LoggedIn + "C: RETR 1\nS: +OK\nfill 900000\nS: .\n", .Calls = "connect login retr:1",
       .Results = "1 1 1", .MessageLimit = 1 << 20, .LastSize = 900000, .Cut = false},
      {.Name = "HundredMegabytesListedAsSuch",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 " + big + "\nS: .\nC: RETR 1\nS: +OK\nfill " + big + "\nS: .\n",
       .Calls = "connect login retr:1", .Results = "1 1 1", .TimeOut = 10, .MessageLimit = 128 << 20,
       .LastSize = std::stoul(big)},
      {.Name = "GarbageMessage", .Script = LoggedIn + "C: RETR 1\nS: +OK\ngarbage 100000\nsilence\n",
       .Calls = "connect login retr:1", .Results = "1 1 0", .TimeOut = 1},

      // CAPA after login (RFC 2449)
      {.Name = "CapaAfterLogin", .Script = LoggedIn + "C: CAPA\nS: +OK\nS: TOP\nS:  UIDL \nS: SASL PLAIN\nS: .\n",
       .Calls = "connect login capa capa", .Results = "1 1 1 1",
       .Capabilities = std::vector<std::string>{"TOP", "UIDL", "SASL PLAIN"}},
      {.Name = "CapaRefusedAfterLogin", .Script = LoggedIn + "C: CAPA\nS: -ERR unknown command\n",
       .Calls = "connect login capa", .Results = "1 1 1", .Failure = TPop3Failure::None,
       .ConnectedAfter = true, .Capabilities = std::vector<std::string>{}},
      {.Name = "CapaBeforeLogin", .Script = Greet, .Calls = "connect capa", .Results = "1 0",
       .Failure = TPop3Failure::NotReady, .NeverSent = {"CAPA"}},

      // UIDL (RFC 1939 section 7)
      {.Name = "UidlListing", .Script = LoggedIn + "C: UIDL\nS: +OK\nS: 1 whqtswO00WBw418f9t5JxYwZ\nS: 2 QhdPYR:00WBw1Ph7x7\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1",
       .Ids = std::vector<std::string>{"", "whqtswO00WBw418f9t5JxYwZ", "QhdPYR:00WBw1Ph7x7"}},
      {.Name = "UidlRefused", .Script = LoggedIn + "C: UIDL\nS: -ERR not supported\n", .Calls = "connect login uidl",
       .Results = "1 1 0", .Failure = TPop3Failure::Refused, .ConnectedAfter = true,
       .Ids = std::vector<std::string>{"", "", ""}},
      {.Name = "UidlBeforeTheListing", .Script = Greet + "C: USER alice\nS: -ERR\n", .Calls = "connect login uidl",
       .Results = "1 0 0", .Failure = TPop3Failure::NotReady, .Ids = std::vector<std::string>{},
       .NeverSent = {"UIDL"}},
      // 71 characters, a space, a byte outside 0x21-0x7E, an empty id.
      {.Name = "UidlIdsOutsideTheRfc",
       .Script = Greet + Auth + ListFour + "C: UIDL\nS: +OK\nS: 1 " + std::string(71, 'a') +
                 "\nS: 2 a b\nS: 3 caf\\xe9\nS: 4 " + std::string(70, 'z') + "\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1",
       .Ids = std::vector<std::string>{"", "", "", "", std::string(70, 'z')}},
      {.Name = "UidlEmptyIdAndGarbageLines",
       .Script = Greet + Auth + ListFour + "C: UIDL\nS: +OK\nS: 1\nS: 2 \nS: x y\nS: 3 ok3\nS: -4 no\nS: 4 ok4\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1", .Ids = std::vector<std::string>{"", "", "", "ok3", "ok4"}},
      {.Name = "UidlDuplicatedIds",
       .Script = Greet + Auth + ListFour + "C: UIDL\nS: +OK\nS: 1 same\nS: 2 other\nS: 3 same\nS: 4 Same\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1", .Ids = std::vector<std::string>{"", "", "other", "", "Same"}},
      {.Name = "UidlNumberGivenTwice",
       .Script = LoggedIn + "C: UIDL\nS: +OK\nS: 1 a\nS: 2 b\nS: 1 c\nS: .\n", .Calls = "connect login uidl",
       .Results = "1 1 1", .Ids = std::vector<std::string>{"", "", "b"}},
      // LIST gives 1 and 3; UIDL gives 1, 2 (not listed), 4 (above the
      // count) and not 3.
      {.Name = "UidlDisagreesWithList",
       .Script = Greet + Auth + "C: LIST\nS: +OK\nS: 1 100\nS: 3 300\nS: .\nC: UIDL\nS: +OK\nS: 1 a\nS: 2 b\nS: 4 d\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1", .Ids = std::vector<std::string>{"", "a", "", ""}},
      {.Name = "UidlOfAnEmptyMailbox", .Script = Greet + Auth + ListEmpty + "C: UIDL\nS: +OK\nS: .\n",
       .Calls = "connect login uidl", .Results = "1 1 1", .Ids = std::vector<std::string>{""}},
      {.Name = "UidlOne", .Script = LoggedIn + "C: UIDL 2\nS: +OK 2 QhdPYR:00WBw1Ph7x7\n",
       .Calls = "connect login uidl:2", .Results = "1 1 1", .Id = "QhdPYR:00WBw1Ph7x7"},
      {.Name = "UidlOneRefused", .Script = LoggedIn + "C: UIDL 9\nS: -ERR no such message\n",
       .Calls = "connect login uidl:9", .Results = "1 1 0", .Failure = TPop3Failure::Refused, .Id = ""},
      {.Name = "UidlOneForAnotherNumber", .Script = LoggedIn + "C: UIDL 2\nS: +OK 1 abc\n",
       .Calls = "connect login uidl:2", .Results = "1 1 0", .Failure = TPop3Failure::Refused, .Id = ""},
      {.Name = "UidlOneWithoutAnId", .Script = LoggedIn + "C: UIDL 2\nS: +OK 2\n", .Calls = "connect login uidl:2",
       .Results = "1 1 0", .Id = ""},

      // TOP n 0, never RETR in its place (RETR marks the message read)
      {.Name = "TopHeader", .Script = LoggedIn + "C: TOP 1 0\n" + Header1, .Calls = "connect login top:1",
       .Results = "1 1 1", .Last = "Subject: hi\r\n\r\n", .NeverSent = {"RETR"}},
      // Nothing tells that the server has no TOP (CAPA was not asked): each
      // header asks again.
      {.Name = "TopRefusedNeverSendsRetr",
       .Script = LoggedIn + "C: TOP 1 0\nS: -ERR unknown command\nC: TOP 2 0\nS: -ERR unknown command\n",
       .Calls = "connect login top:1 top:2", .Results = "1 1 0 0", .Last = "", .Failure = TPop3Failure::Refused,
       .ErrorHas = "a refusé la commande TOP", .ConnectedAfter = true, .NeverSent = {"RETR"}},
      // The message is gone, not TOP: TOP is tried again.
      {.Name = "TopRefusedThenTopWorks",
       .Script = LoggedIn + "C: TOP 1 0\nS: -ERR no such message\nC: TOP 2 0\n" + Header1,
       .Calls = "connect login top:1 top:2", .Results = "1 1 0 1", .Last = "Subject: hi\r\n\r\n",
       .NeverSent = {"RETR"}},
      // CAPA refused (so it listed no TOP) and TOP refused: the server has no
      // TOP, the next header fails without a request.
      {.Name = "TopRefusedAfterCapaRefused",
       .Script = LoggedIn + "C: CAPA\nS: -ERR what?\nC: TOP 1 0\nS: -ERR what?\n",
       .Calls = "connect login capa top:1 top:2", .Results = "1 1 1 0 0", .Last = "",
       .Failure = TPop3Failure::Refused, .ErrorHas = "a refusé la commande TOP", .ConnectedAfter = true,
       .NeverSent = {"TOP 2", "RETR"}},
      {.Name = "TopWorkedThenRefused",
       .Script = LoggedIn + "C: TOP 1 0\n" + Header1 + "C: TOP 2 0\nS: -ERR no such message\n",
       .Calls = "connect login top:1 top:2", .Results = "1 1 1 0", .Last = "", .Failure = TPop3Failure::Refused,
       .NeverSent = {"RETR"}},
      {.Name = "TopNeverDeletes", .Script = LoggedIn + "C: TOP 1 0\n" + Header1 + "C: QUIT\nS: +OK\n",
       .Calls = "connect login top:1 quit", .Results = "1 1 1 1", .DeleteOnRetrieve = true,
       .NeverSent = {"DELE", "RETR"}},
      // An mbox server sends a stored CR CR LF as CR CR CR LF.
      {.Name = "TopHeaderWithCrCrCrLf",
       .Script = LoggedIn + "C: TOP 1 0\nR: +OK\\r\\nSubject: x\\r\\r\\r\\nTo: y\\r\\r\\r\\n\\r\\r\\r\\n.\\r\\n\n",
       .Calls = "connect login top:1", .Results = "1 1 1", .Last = "Subject: x\r\nTo: y\r\n\r\n"},
      {.Name = "TopHeaderOverItsBound", .Script = LoggedIn + "C: TOP 1 0\nS: +OK\nfill 2000000\nS: .\n",
       .Calls = "connect login top:1", .Results = "1 1 0", .TimeOut = 10, .Last = "",
       .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false},
      {.Name = "TopAfterCapaWithoutTop", .Script = LoggedIn + "C: CAPA\nS: +OK\nS: UIDL\nS: .\n",
       .Calls = "connect login capa top:1", .Results = "1 1 1 0", .Last = "", .Failure = TPop3Failure::Refused,
       .ConnectedAfter = true, .NeverSent = {"TOP", "RETR"}},

      // Peek: TOP with a line count that covers the message
      {.Name = "PeekByTop", .Script = LoggedIn + PeekTop1 + Message1, .Calls = "connect login peek:1",
       .Results = "1 1 1", .DeleteOnRetrieve = true, .Last = "Subject: hi\r\n\r\nbody\r\n",
       .PeekUsedRetrieve = false, .NeverSent = {"RETR", "DELE"}},
      // Peek is the user's own request: RETR in place of a refused TOP.
      {.Name = "PeekWithoutTop", .Script = LoggedIn + PeekTop1 + "S: -ERR\nC: RETR 1\n" + Message1,
       .Calls = "connect login peek:1", .Results = "1 1 1", .DeleteOnRetrieve = true,
       .Last = "Subject: hi\r\n\r\nbody\r\n", .PeekUsedRetrieve = true, .NeverSent = {"DELE"}},
      // CAPA listed TOP: its refusal is about the message, RETR would not help.
      {.Name = "PeekTopKnownToWorkRefused",
       .Script = LoggedIn + "C: CAPA\nS: +OK\nS: TOP\nS: .\n" + PeekTop1 + "S: -ERR no such message\n",
       .Calls = "connect login capa peek:1", .Results = "1 1 1 0", .Last = "", .PeekUsedRetrieve = false,
       .Failure = TPop3Failure::Refused, .NeverSent = {"RETR"}},
      {.Name = "PeekAfterCapaWithoutTop", .Script = LoggedIn + "C: CAPA\nS: +OK\nS: UIDL\nS: .\nC: RETR 1\n" + Message1,
       .Calls = "connect login capa peek:1", .Results = "1 1 1 1", .Last = "Subject: hi\r\n\r\nbody\r\n",
       .PeekUsedRetrieve = true, .NeverSent = {"TOP"}},
      // RETR gave the message whose TOP was refused: the server has no TOP,
      // and a header is not asked for any more.
      {.Name = "HeaderAfterPeekTookRetr", .Script = LoggedIn + PeekTop1 + "S: -ERR\nC: RETR 1\n" + Message1,
       .Calls = "connect login peek:1 top:2", .Results = "1 1 1 0", .Last = "", .PeekUsedRetrieve = true,
       .Failure = TPop3Failure::Refused, .ConnectedAfter = true, .NeverSent = {"TOP 2", "RETR 2"}},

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

  TBlockingPop3Client client;
  client.Host = QString::fromLatin1(c.Host);
  client.Port = server.Port();
  client.UserName = c.UserName;
  client.Password = c.Password;
  client.Security = c.Security;
  client.SetTimeOut(c.TimeOut);
  client.DeleteOnRetrieve = c.DeleteOnRetrieve;
  if (c.MessageLimit != 0) client.Limits.MessageReply = c.MessageLimit;
  if (c.Security != TSecurity::None && c.TrustTestCa) client.AddCaCertificates(Certificates().CaCertificates());

  std::map<std::uint8_t, int> reads;  // by the kind of the request they came for
  TAsyncSocket* socket = client.Talk()->ClientSocket();
  const auto read = socket->OnRead;
  socket->OnRead = [&](TAbstractAsyncSocket* sender, TCustomConnection* connection) {
    ++reads[client.Talk()->Kind()];
    read(sender, connection);
  };

  const std::vector<std::string> calls = Split(c.Calls);
  const std::vector<std::string> expected = Split(c.Results);
  std::string id;
  ASSERT_EQ(calls.size(), expected.size()) << "row is malformed";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    bool result = false;
    const auto number = [&] { return std::stoi(call.substr(call.find(':') + 1)); };
    if (call == "connect") {
      result = client.Connect();
    } else if (call == "login") {
      result = client.Login();
    } else if (call == "auth") {
      result = client.Authenticate();
    } else if (call == "list") {
      result = client.List();
    } else if (call == "stat") {
      result = client.Stat();
    } else if (call.rfind("retr:", 0) == 0) {
      result = client.Retrieve(number());
    } else if (call.rfind("dele:", 0) == 0) {
      result = client.Delete(number());
    } else if (call == "quit") {
      result = client.Quit();
    } else if (call == "abort") {
      client.Abort();
      result = true;
    } else if (call == "tls" || call == "starttls") {
      client.Security = call == "tls" ? TSecurity::Tls : TSecurity::StartTls;
      result = true;
    } else if (call == "capa") {
      result = client.ReadCapabilities();
    } else if (call == "uidl") {
      result = client.ReadUniqueIds();
    } else if (call.rfind("uidl:", 0) == 0) {
      id.clear();
      result = client.UniqueId(number(), id);
    } else if (call.rfind("top:", 0) == 0) {
      result = client.RetrieveHeader(number());
    } else if (call.rfind("peek:", 0) == 0) {
      result = client.Peek(number());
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
  if (c.Cut) {
    EXPECT_EQ(client.LastMessageCut(), *c.Cut);
  }
  if (c.PeekUsedRetrieve) {
    EXPECT_EQ(client.PeekUsedRetrieve(), *c.PeekUsedRetrieve);
  }
  if (c.ErrorHas != nullptr) {
    EXPECT_TRUE(client.LastError().contains(QString::fromUtf8(c.ErrorHas))) << client.LastError().toStdString();
  }
  if (c.Failure) {
    EXPECT_EQ(FailureName(client.LastFailure()), FailureName(*c.Failure)) << client.LastError().toStdString();
    EXPECT_EQ(client.LastError().isEmpty(), *c.Failure == TPop3Failure::None);
  }
  if (c.ConnectedAfter) {
    EXPECT_EQ(client.Connected(), *c.ConnectedAfter);
  }
  if (c.Reads) {
    EXPECT_EQ(reads[c.Reads->Kind], c.Reads->Reads) << "reads of the split reply";
  }
  if (c.Ids) {
    EXPECT_EQ(client.UniqueIds(), *c.Ids);
  }
  if (c.Id) {
    EXPECT_EQ(id, *c.Id);
  }
  if (c.Capabilities) {
    EXPECT_EQ(client.Capabilities(), *c.Capabilities);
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

// --- Batches ---------------------------------------------------------------------

// A mailbox of three messages whose headers and bodies name their number.
const std::string ListThree = "C: LIST\nS: +OK\nS: 1 40\nS: 2 40\nS: 3 40\nS: .\n";
const std::string Three = Greet + Auth + ListThree;
const std::string CapaPipelining = "C: CAPA\nS: +OK\nS: TOP\nS: UIDL\nS: PIPELINING\nS: .\n";
const std::string CapaNoPipelining = "C: CAPA\nS: +OK\nS: TOP\nS: UIDL\nS: .\n";
const std::string Five = Greet + Auth + "C: LIST\nS: +OK\nlisting 5\nS: .\n";

// The reply to TOP n 0 (header) or RETR n, as one R: text.
std::string HeaderReply(int n) { return "+OK\\r\\nSubject: m" + std::to_string(n) + "\\r\\n\\r\\n.\\r\\n"; }
std::string MessageReply(int n) {
  return "+OK\\r\\nSubject: m" + std::to_string(n) + "\\r\\n\\r\\n..body " + std::to_string(n) + "\\r\\n.\\r\\n";
}
// Pipelined, each retrieval is followed by "LIST n", whose reply confirms
// the place of the retrieval's reply.
std::string ExpectPipelined(const char* command, int from, int to) {
  std::string script;
  for (int n = from; n <= to; ++n) {
    script += std::string("C: ") + command + " " + std::to_string(n) + (std::string(command) == "TOP" ? " 0\n" : "\n");
    script += "C: LIST " + std::to_string(n) + "\n";
  }
  return script;
}
std::string ScanReply(int n) { return "+OK " + std::to_string(n) + " 40\\r\\n"; }
std::string Replies(std::string (*reply)(int), int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += reply(n);
  return "R: " + text + "\n";
}
// The replies of ExpectPipelined.
std::string PipelinedReplies(std::string (*reply)(int), int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += reply(n) + ScanReply(n);
  return "R: " + text + "\n";
}

struct BatchCase {
  const char* Name = {};
  std::string Script = {};
  bool Headers = true;  // RetrieveHeaders, else RetrieveMessages
  std::vector<int> Numbers = {1, 2, 3};
  bool Result = true;
  // Per onEach call: "n:subject" for a success ("n:subject/body" for a whole
  // message), "n:-" for a failure.
  std::string Events = {};
  TPop3Failure Failure = TPop3Failure::None;
  bool ConnectedAfter = true;
  bool DeleteOnRetrieve = false;
  int TimeOut = 2;
  std::size_t PipelineBytes = kPipelineBytes;  // Limits.PipelineBytes
  std::vector<const char*> NeverSent = {};
  bool OneRequestAtATime = false;
  bool Stalled = false;  // PipelineStalled() after the batch
};

std::ostream& operator<<(std::ostream& out, const BatchCase& c) { return out << c.Name; }

std::vector<BatchCase> BatchCases() {
  // One window of requests and eight more.
  constexpr int window = TPop3Client::kPipelineRequests;
  const int count = window + 8;
  const std::string listMany = Greet + Auth + "C: LIST\nS: +OK\nlisting " + std::to_string(count) + "\nS: .\n";
  std::vector<int> many;
  std::string manyEvents;
  for (int n = 1; n <= count; ++n) {
    many.push_back(n);
    manyEvents += (n > 1 ? " " : "") + std::to_string(n) + ":m" + std::to_string(n);
  }
  return {
      // Every request is sent before the first reply: a client that waited
      // would time out here.
      {.Name = "HeadersPipelinedRepliesInOneRead",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 3),
       .Events = "1:m1 2:m2 3:m3"},
      {.Name = "HeadersPipelinedRepliesByteByByte",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "bytes\ngap 1\n" + PipelinedReplies(HeaderReply, 1, 3),
       .Events = "1:m1 2:m2 3:m3"},
      {.Name = "MessagesPipelined",
       .Script = Three + CapaPipelining + ExpectPipelined("RETR", 1, 3) + PipelinedReplies(MessageReply, 1, 3),
       .Headers = false,
       .Events = "1:m1/.body 1 2:m2/.body 2 3:m3/.body 3"},
      {.Name = "ErrInTheMiddleFailsThatNumberOnly",
       .Script = Three + CapaPipelining + ExpectPipelined("RETR", 1, 3) + "R: " + MessageReply(1) + ScanReply(1) +
                 "-ERR no such message\\r\\n" + ScanReply(2) + MessageReply(3) + ScanReply(3) + "\n",
       .Headers = false, .Events = "1:m1/.body 1 2:- 3:m3/.body 3"},
      // A message that went missing: LIST n is refused too.
      {.Name = "ErrWithItsPlaceRefused",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "R: " + HeaderReply(1) + ScanReply(1) +
                 "-ERR no such message\\r\\n-ERR no such message\\r\\n" + HeaderReply(3) + ScanReply(3) + "\n",
       .Events = "1:m1 2:- 3:m3"},
      // The window: that many numbers, no more until half of them were
      // answered, then more at once (with a window of bytes that holds them).
      {.Name = "WindowOfRequests",
       .Script = listMany + CapaPipelining + ExpectPipelined("TOP", 1, window) + "quiet 300\n" +
                 PipelinedReplies(HeaderReply, 1, window / 2 - 1) + "quiet 300\n" +
                 PipelinedReplies(HeaderReply, window / 2, window / 2) + ExpectPipelined("TOP", window + 1, count) +
                 PipelinedReplies(HeaderReply, window / 2 + 1, count),
       .Numbers = many, .Events = manyEvents, .TimeOut = 10, .PipelineBytes = 64 * 1024},
      {.Name = "ServerClosesInTheMiddle",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 1) +
                 "R: +OK\\r\\nSubj\nclose\n",
       .Result = false, .Events = "1:m1", .Failure = TPop3Failure::Closed, .ConnectedAfter = false},
      {.Name = "SilenceInTheMiddleEndsTheSession",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 1) + "silence\n",
       .Result = false, .Events = "1:m1", .Failure = TPop3Failure::TimeOut, .ConnectedAfter = false, .TimeOut = 1,
       .Stalled = true},
      // A server that announces PIPELINING but answers the first request of
      // a read only: a stall, which the caller can remember...
      {.Name = "AnswersOnlyTheFirstRequest",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + Replies(HeaderReply, 1, 1) + "silence\n",
       .Result = false, .Events = "", .Failure = TPop3Failure::TimeOut, .ConnectedAfter = false, .TimeOut = 1,
       .Stalled = true},
      // ...unlike a server that answers nothing at all.
      {.Name = "SilenceBeforeAnyReply",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "silence\n",
       .Result = false, .Events = "", .Failure = TPop3Failure::TimeOut, .ConnectedAfter = false, .TimeOut = 1},
      // Remembered: one request at a time where PIPELINING is announced.
      {.Name = "OneRequestAtATimeDespitePipelining",
       .Script = Three + CapaPipelining + "C: TOP 1 0\nquiet 150\n" + Replies(HeaderReply, 1, 1) +
                 "C: TOP 2 0\nquiet 150\n" + Replies(HeaderReply, 2, 2) + "C: TOP 3 0\nquiet 150\n" +
                 Replies(HeaderReply, 3, 3),
       .Events = "1:m1 2:m2 3:m3", .NeverSent = {"LIST 1"}, .OneRequestAtATime = true},
      // Replies out of place: nothing of the batch reaches onEach past the
      // first misplaced one, and the session ends.
      {.Name = "UnaskedReplyAfterEachTop",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "R: " + HeaderReply(1) + HeaderReply(9) +
                 ScanReply(1) + HeaderReply(2) + HeaderReply(9) + ScanReply(2) + HeaderReply(3) + HeaderReply(9) +
                 ScanReply(3) + "\n",
       .Result = false, .Events = "", .Failure = TPop3Failure::Protocol, .ConnectedAfter = false},
      {.Name = "RepliesInReverseOrder",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "R: " + HeaderReply(3) + ScanReply(3) +
                 HeaderReply(2) + ScanReply(2) + HeaderReply(1) + ScanReply(1) + "\n",
       .Result = false, .Events = "", .Failure = TPop3Failure::Protocol, .ConnectedAfter = false},
      // A whole reply more than was asked for, after the last one: the
      // replies before it may be shifted too (the caller drops them).
      {.Name = "ReplyAfterTheLastOnePipelined",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + "R: " + HeaderReply(1) + ScanReply(1) +
                 HeaderReply(2) + ScanReply(2) + HeaderReply(3) + ScanReply(3) + HeaderReply(9) + "\n",
       .Result = false, .Events = "1:m1 2:m2 3:m3", .Failure = TPop3Failure::Protocol, .ConnectedAfter = false},
      {.Name = "ReplyAfterTheLastOneOneAtATime",
       .Script = Three + CapaNoPipelining + "C: TOP 1 0\n" + Replies(HeaderReply, 1, 1) + "C: TOP 2 0\n" +
                 Replies(HeaderReply, 2, 2) + "C: TOP 3 0\nR: " + HeaderReply(3) + "+OK\\r\\n\n",
       .Result = false, .Events = "1:m1 2:m2 3:m3", .Failure = TPop3Failure::Protocol, .ConnectedAfter = false},
      {.Name = "HeaderOverItsBoundInTheMiddle",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 1) +
                 "S: +OK\nfill 1100000\n",
       .Result = false, .Events = "1:m1", .Failure = TPop3Failure::TooLarge, .ConnectedAfter = false, .TimeOut = 5},
      // The window of bytes: "TOP n 0" and "LIST n" are 17 bytes, two pairs
      // fit in 34. The next pair goes once a reply freed its bytes, before
      // the reply after it (the server waits for it): a window that never
      // frees its bytes times out here, one that is not kept trips the quiet
      // spells.
      {.Name = "WindowOfBytesFreedByEachReply",
       .Script = Five + CapaPipelining + ExpectPipelined("TOP", 1, 2) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 1, 1) + ExpectPipelined("TOP", 3, 3) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 2, 2) + ExpectPipelined("TOP", 4, 4) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 3, 3) + ExpectPipelined("TOP", 5, 5) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 4, 5),
       .Numbers = {1, 2, 3, 4, 5}, .Events = "1:m1 2:m2 3:m3 4:m4 5:m5", .PipelineBytes = 34},
      // One byte less: one pair at a time, the first one of an empty window
      // whatever its length.
      {.Name = "WindowOfBytesOneLessThanTwoCommands",
       .Script = Three + CapaPipelining + ExpectPipelined("TOP", 1, 1) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 1, 1) + ExpectPipelined("TOP", 2, 2) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 2, 2) + ExpectPipelined("TOP", 3, 3) + "quiet 200\n" +
                 PipelinedReplies(HeaderReply, 3, 3),
       .Events = "1:m1 2:m2 3:m3", .PipelineBytes = 33},
      // Without PIPELINING each request waits for the reply before it.
      {.Name = "WithoutPipeliningOneAtATime",
       .Script = Three + CapaNoPipelining + "C: TOP 1 0\nquiet 150\n" + Replies(HeaderReply, 1, 1) +
                 "C: TOP 2 0\nquiet 150\nS: -ERR no such message\nC: TOP 3 0\nquiet 150\n" + Replies(HeaderReply, 3, 3),
       .Events = "1:m1 2:- 3:m3", .NeverSent = {"RETR"}},
      // CAPA refused: no pipelining, TOP tried on the first header; refused
      // by a server that did not list it: it has no TOP, the other headers
      // fail without a request, and RETR never takes its place.
      {.Name = "CapaRefusedTopRefused",
       .Script = Three + "C: CAPA\nS: -ERR what?\nC: TOP 1 0\nS: -ERR what?\nquiet 150\n",
       .Events = "1:- 2:- 3:-", .NeverSent = {"TOP 2", "TOP 3", "RETR"}},
      // CAPA tells there is no TOP: no request at all.
      {.Name = "PipeliningWithoutTopSendsNothing",
       .Script = Three + "C: CAPA\nS: +OK\nS: pipelining\nS: .\nquiet 150\n",
       .Events = "1:- 2:- 3:-", .NeverSent = {"TOP", "RETR"}},

      // DELE follows each RETR that succeeded, so nothing is pipelined.
      {.Name = "DeleteOnRetrieveOneAtATime",
       .Script = Three + CapaPipelining + "C: RETR 1\nquiet 150\n" + Replies(MessageReply, 1, 1) +
                 "C: DELE 1\nS: +OK\nC: RETR 2\nS: -ERR no such message\nC: RETR 3\nquiet 150\n" +
                 Replies(MessageReply, 3, 3) + "C: DELE 3\nS: +OK\n",
       .Headers = false, .Events = "1:m1/.body 1 2:- 3:m3/.body 3", .DeleteOnRetrieve = true, .NeverSent = {"DELE 2"}},
      {.Name = "EmptyBatch", .Script = Three + CapaPipelining, .Numbers = {}, .Events = ""},
      {.Name = "NotLoggedIn", .Script = Greet + "C: USER alice\nS: -ERR\n", .Result = false, .Events = "",
       .Failure = TPop3Failure::NotReady, .NeverSent = {"CAPA", "TOP"}},
  };
}

class Pop3Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Pop3Batch, Runs) {
  const BatchCase& c = GetParam();
  ScriptedPop3Server server(c.Script);
  TBlockingPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(c.TimeOut);
  client.DeleteOnRetrieve = c.DeleteOnRetrieve;
  client.Limits.PipelineBytes = c.PipelineBytes;
  client.OneRequestAtATime = c.OneRequestAtATime;
  ASSERT_TRUE(client.Connect());
  client.Login();
  std::string events;
  const auto onEach = [&](int number, bool success) {
    events += (events.empty() ? "" : " ") + std::to_string(number) + ":";
    if (!success) {
      events += "-";
      EXPECT_EQ(client.LastMessage(), "");
      return;
    }
    const Parsed message(client);
    events += message.GetSubject();
    if (!c.Headers || !message.Body.empty()) events += "/" + message.Body.substr(0, message.Body.find('\r'));
  };
  const bool result =
      c.Headers ? client.RetrieveHeaders(c.Numbers, onEach) : client.RetrieveMessages(c.Numbers, onEach);
  EXPECT_EQ(result, c.Result) << FailureName(client.LastFailure()) << ": " << client.LastError().toStdString();
  EXPECT_EQ(events, c.Events);
  EXPECT_EQ(FailureName(client.LastFailure()), FailureName(c.Failure)) << client.LastError().toStdString();
  EXPECT_EQ(client.Connected(), c.ConnectedAfter);
  EXPECT_EQ(client.PipelineStalled(), c.Stalled);
  EXPECT_EQ(server.ScriptErrors(), "");
  for (const char* prefix : c.NeverSent) EXPECT_FALSE(server.Received(prefix)) << prefix;
}

INSTANTIATE_TEST_SUITE_P(Scripted, Pop3Batch, ::testing::ValuesIn(BatchCases()),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.Name; });

// The batch's own order holds after a refusal of TOP changed what is sent.
TEST(Pop3Client, HeadersAfterATopRefusalUseRetrPipelined) {
  Session session(Three + CapaPipelining + "C: TOP 1 0\nC: LIST 1\nS: -ERR no such message\nS: +OK 1 40\n" +
                  ExpectPipelined("TOP", 2, 3) + PipelinedReplies(HeaderReply, 2, 3) + "C: RETR 1\nC: LIST 1\n" +
                  PipelinedReplies(MessageReply, 1, 1));
  TBlockingPop3Client& client = session.Client;
  std::vector<std::string> subjects;
  const auto subject = [&](int, bool ok) { subjects.push_back(ok ? Parsed(client).GetSubject() : "-"); };
  ASSERT_TRUE(client.RetrieveHeaders({1, 2, 3}, subject));
  EXPECT_EQ(subjects, (std::vector<std::string>{"-", "m2", "m3"}));
  // CAPA announced TOP: its refusal was about message 1, not TOP.
  EXPECT_TRUE(client.RetrieveMessages({1}, subject));
  EXPECT_EQ(subjects.back(), "m1");
  EXPECT_EQ(session.Server.ScriptErrors(), "");
}

// A session whose LIST and UIDL replies are the bytes of the last one's
// does not read the ids again; any other byte, in either, reads them.
TEST(Pop3Client, SameListingBytesAreNotReadAgain) {
  const std::string uidl = "C: UIDL\nS: +OK\nS: 1 aaa\nS: 2 bbb\nS: .\n";
  std::uint64_t known = 0;
  {
    Session first(LoggedIn + uidl);
    ASSERT_TRUE(first.Client.ReadUniqueIds());
    EXPECT_FALSE(first.Client.UniqueIdsUnchanged());
    EXPECT_EQ(first.Client.UniqueIds(), (std::vector<std::string>{"", "aaa", "bbb"}));
    known = first.Client.UniqueIdsDigest();
    EXPECT_NE(known, 0u);
  }
  struct Case {
    const char* name;
    std::string script;
    bool unchanged;
  };
  for (const Case& c : {Case{"the same bytes", LoggedIn + uidl, true},
                        Case{"another id", LoggedIn + "C: UIDL\nS: +OK\nS: 1 aaa\nS: 2 bbc\nS: .\n", false},
                        Case{"another size", Greet + Auth + "C: LIST\nS: +OK 2 messages\nS: 1 120\nS: 2 201\nS: .\n" + uidl,
                             false}}) {
    SCOPED_TRACE(c.name);
    Session session(c.script);
    session.Client.KnownUniqueIdsDigest = known;
    ASSERT_TRUE(session.Client.ReadUniqueIds());
    EXPECT_EQ(session.Client.UniqueIdsUnchanged(), c.unchanged);
    EXPECT_EQ(session.Client.UniqueIds().empty(), c.unchanged);
  }
}

// Whether a refused login names the user name or the password as its reason
// (RFC 3206's [AUTH], or no response code at all).
TEST(Pop3Client, RefusedLoginTellsWhetherItNamesTheCredentials) {
  struct Case {
    const char* refusal;  // the reply to PASS
    bool named;
  };
  for (const Case& c : {Case{"-ERR [AUTH] Authentication failed.", true}, Case{"-ERR [auth/whatever] no", true},
                        Case{"-ERR invalid password", true}, Case{"-ERR", true},
                        Case{"-ERR [SYS/PERM] account disabled", false}, Case{"-ERR [AUTHX] odd", false}}) {
    SCOPED_TRACE(c.refusal);
    ScriptedPop3Server server(Greet + "C: USER alice\nS: +OK\nC: PASS secret\nS: " + c.refusal + "\n");
    TBlockingPop3Client client;
    PointAt(client, server);
    ASSERT_TRUE(client.Connect());
    EXPECT_FALSE(client.Login());
    EXPECT_EQ(FailureName(client.LastFailure()), "Refused");
    EXPECT_EQ(client.RefusalNamesCredentials(), c.named);
  }
}

// A NUL byte in a message is one more byte: the fields after it are read.
TEST(Pop3Client, NulInTheMiddleOfAMessage) {
  Session session(LoggedIn + "C: RETR 1\nR: +OK\\r\\nFrom: Ann <ann@example.org>\\r\\nX-Note: a\\0b\\r\\n"
                             "Subject: nul\\r\\n\\r\\nbody\\0end\\r\\n.\\r\\n\n");
  ASSERT_TRUE(session.Client.Retrieve(1));
  const Parsed message(session.Client);
  EXPECT_EQ(message.GetFromName(), "Ann");
  EXPECT_EQ(message.GetSubject(), "nul");
  EXPECT_EQ(message.Body, std::string("body\0end\r\n", 10));
}

TEST(Pop3Client, ReleaseMessageFreesWhatTheCheckKept) {
  Session session(LoggedIn + "C: RETR 1\n" + Message1);
  TBlockingPop3Client& client = session.Client;
  ASSERT_TRUE(client.Retrieve(1));
  ASSERT_EQ(Parsed(client).GetSubject(), "hi");
  client.ReleaseMessage();
  EXPECT_EQ(client.LastMessage().capacity(), std::string().capacity());
  EXPECT_EQ(client.Talk()->Reply().capacity(), std::string().capacity());
}

// Courier, GNU Mailutils and popa3d send a message kept with CR LF line ends
// with CR CR LF: each is one line end, so the header does not stop after its
// first line.
TEST(Pop3Client, CrCrLfLineEndsReadAsOne) {
  Session session(LoggedIn + "C: RETR 1\n" +
                  "R: +OK\\r\\nFrom: =?iso-8859-1?Q?C=E9line?= Crlf <c@x>\\r\\r\\nSubject: Sujet\\r\\r\\n"
                  "\\r\\r\\nCorps\\r\\r\\n.\\r\\n\n");
  ASSERT_TRUE(session.Client.Retrieve(1));
  EXPECT_EQ(session.Client.LastMessage(), "From: =?iso-8859-1?Q?C=E9line?= Crlf <c@x>\r\nSubject: Sujet\r\n\r\nCorps\r\n");
  const Parsed message(session.Client);
  EXPECT_EQ(message.GetFromName(), "C\xE9line Crlf");
  EXPECT_EQ(message.GetSubject(), "Sujet");
  EXPECT_EQ(message.Body, "Corps\r\n");
}

// --- Outside the table ---------------------------------------------------------

TEST(Pop3Client, ProgressOfARetrieval) {
  ScriptedPop3Server server(LoggedIn + "C: RETR 2\nsplit 40\nS: +OK\n" + "fill 312\nS: .\nC: RETR 1\n" + Message1);
  TBlockingPop3Client client;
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
  TBlockingPop3Client client;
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
  TBlockingPop3Client client;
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
  TBlockingPop3Client client;
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(FailureName(client.LastFailure()), "NotReady");
}

TEST(Pop3Client, ConnectNestedInAWaitIsRefused) {
  ScriptedPop3Server server(Greet + "C: USER alice\npause 300\nS: +OK\nC: PASS secret\nS: -ERR\n");
  TBlockingPop3Client client;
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
  TBlockingPop3Client client;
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
  TBlockingPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(0);  // only the Quit below can end the wait
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  QTimer::singleShot(100, [&] { client.Quit(); });
  EXPECT_FALSE(client.Retrieve(1));
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(server.Received("QUIT"));  // never mixed into the pending exchange
}

TEST(Pop3Client, RetrieveGivesTheMessageAndAFailureEmptiesIt) {
  Session session(LoggedIn + "C: RETR 1\nS: +OK\nS: From: Ann <ann@example.org>\n"
                  "S: Subject: =?iso-8859-1?q?caf=E9?=\nS: \nS: ..body\nS: .\n"
                  "C: RETR 2\nS: -ERR gone\n");
  TBlockingPop3Client& client = session.Client;
  ASSERT_TRUE(client.Retrieve(1));
  const Parsed message(client);
  EXPECT_EQ(message.GetFromName(), "Ann");
  EXPECT_EQ(message.GetSubject(), "caf\xe9");
  EXPECT_EQ(message.Body, ".body\r\n");
  EXPECT_FALSE(client.Retrieve(2));
  EXPECT_EQ(client.LastMessage(), "");
}

TEST(Pop3Client, UnsolicitedFloodClosesTheConnection) {
  ScriptedPop3Server server(LoggedIn + "pause 50\nendless\n");
  TBlockingPop3Client client;
  PointAt(client, server);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  // No request is pending; the bytes still count against the last bound.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !client.Connected(); }, 20000));
  EXPECT_LE(client.Talk()->Reply().size(), std::size_t(kMaxMultiLineExtra));
}

// --- The split of replies ---------------------------------------------------------

struct ReplySplitCase {
  const char* Name;
  std::string Reply;  // status line and terminator included
  std::string Message;
  std::string Header;
};

std::ostream& operator<<(std::ostream& out, const ReplySplitCase& c) { return out << c.Name; }

class ReplySplit : public ::testing::TestWithParam<ReplySplitCase> {};

TEST_P(ReplySplit, MessageAndHeader) {
  const ReplySplitCase& c = GetParam();
  EXPECT_EQ(MessageOfReply(c.Reply), c.Message);
  EXPECT_EQ(HeaderOfReply(c.Reply), c.Header);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplySplit,
    ::testing::Values(
        // A stored CR CR LF sent by an mbox server as CR CR CR LF: one line end.
        ReplySplitCase{"CrCrCrLf", "+OK\r\nSubject: x\r\r\r\nFrom: y\r\r\r\n\r\r\r\n..body\r\r\r\n.\r\n",
                       "Subject: x\r\nFrom: y\r\n\r\n.body\r\n", "Subject: x\r\nFrom: y\r\n\r\n"},
        // CRs that no LF follows end a line each.
        ReplySplitCase{"CrRunWithoutLf", "+OK\r\nSubject: x\r\r\rbody\r\n.\r\n", "Subject: x\r\n\r\n\r\nbody\r\n",
                       "Subject: x\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ReplySplitCase>& info) { return info.param.Name; });

// --- The asynchronous contract -----------------------------------------------------

// Runs the event loop until every event posted before has been handled.
void HandlePosted() {
  QEventLoop loop;
  QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  loop.exec();
}

// Brings a client where an operation starts: blocking calls, each of which
// must succeed ("connect login capa").
void Prepare(TBlockingPop3Client& client, const char* calls) {
  for (const std::string& call : Split(calls)) {
    bool result = false;
    if (call == "connect") {
      result = client.Connect();
    } else if (call == "login") {
      result = client.Login();
    } else if (call == "auth") {
      result = client.Authenticate();
    } else if (call == "capa") {
      result = client.ReadCapabilities();
    } else {
      FAIL() << "unknown call " << call;
    }
    ASSERT_TRUE(result) << call << ": " << client.LastError().toStdString();
  }
}

// Every operation, whether it sends requests or fails at once, reports
// through its done later, exactly once; a batch's onEach does not run inside
// the call either.
struct LaterCase {
  const char* Name;
  std::string Script;
  const char* Prepare;  // blocking calls first
  std::function<void(TPop3Client&, TBatchEvent, TDone)> Start;
  bool Result;
  int Each = 0;  // onEach calls in all
};

std::ostream& operator<<(std::ostream& out, const LaterCase& c) { return out << c.Name; }

class DoneLater : public ::testing::TestWithParam<LaterCase> {};

TEST_P(DoneLater, NeverInsideTheCall) {
  const LaterCase& c = GetParam();
  ScriptedPop3Server server(c.Script);
  TBlockingPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(3);
  Prepare(client, c.Prepare);
  int runs = 0;
  int each = 0;
  bool result = !c.Result;
  c.Start(client, [&](int, bool) { ++each; }, [&](bool success) {
    ++runs;
    result = success;
  });
  EXPECT_EQ(runs, 0) << "the done ran inside the call";
  EXPECT_EQ(each, 0) << "onEach ran inside the call";
  EXPECT_TRUE(client.Busy());
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 10000));
  HandlePosted();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(result, c.Result) << FailureName(client.LastFailure());
  EXPECT_EQ(each, c.Each);
  EXPECT_FALSE(client.Busy());
  EXPECT_EQ(server.ScriptErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DoneLater,
    ::testing::Values(
        LaterCase{"Connect", Greet, "", [](TPop3Client& c, TBatchEvent, TDone d) { c.Connect(d); }, true},
        LaterCase{"ConnectWithoutHost", Greet, "",
                  [](TPop3Client& c, TBatchEvent, TDone d) {
                    c.Host.clear();
                    c.Connect(d);
                  },
                  false},
        LaterCase{"LoginBeforeConnect", Greet, "", [](TPop3Client& c, TBatchEvent, TDone d) { c.Login(d); },
                  false},
        LaterCase{"List", LoggedIn, "connect auth", [](TPop3Client& c, TBatchEvent, TDone d) { c.List(d); },
                  true},
        LaterCase{"Retrieve", LoggedIn + "C: RETR 1\n" + Message1, "connect login",
                  [](TPop3Client& c, TBatchEvent, TDone d) { c.Retrieve(1, d); }, true},
        LaterCase{"CapabilitiesKnownAlready", LoggedIn + CapaPipelining, "connect login capa",
                  [](TPop3Client& c, TBatchEvent, TDone d) { c.ReadCapabilities(d); }, true},
        LaterCase{"HeaderOfAServerWithoutTop", LoggedIn + "C: CAPA\nS: +OK\nS: UIDL\nS: .\n", "connect login capa",
                  [](TPop3Client& c, TBatchEvent, TDone d) { c.RetrieveHeader(1, d); }, false},
        LaterCase{"UniqueId", LoggedIn + "C: UIDL 2\nS: +OK 2 abc\n", "connect login",
                  [](TPop3Client& c, TBatchEvent, TDone d) {
                    c.UniqueId(2, [d](bool success, const std::string& id) { d(success && id == "abc"); });
                  },
                  true},
        // CAPA is known and every number fails without a request.
        LaterCase{"HeadersOfAServerWithoutTop", LoggedIn + "C: CAPA\nS: +OK\nS: UIDL\nS: .\n", "connect login capa",
                  [](TPop3Client& c, TBatchEvent e, TDone d) { c.RetrieveHeaders({1, 2}, e, d); }, true, 2},
        LaterCase{"MessagesPipelined",
                  Three + CapaPipelining + ExpectPipelined("RETR", 1, 3) + PipelinedReplies(MessageReply, 1, 3),
                  "connect login capa",
                  [](TPop3Client& c, TBatchEvent e, TDone d) { c.RetrieveMessages({1, 2, 3}, e, d); }, true, 3},
        LaterCase{"QuitNotConnected", Greet, "", [](TPop3Client& c, TBatchEvent, TDone d) { c.Quit(d); }, false}),
    [](const ::testing::TestParamInfo<LaterCase>& info) { return info.param.Name; });

// An operation started while another one is pending is refused through its
// done, first; the pending one is not disturbed.
TEST(Pop3Client, SecondOperationWhilePendingIsRefusedLater) {
  ScriptedPop3Server server(LoggedIn + "C: RETR 1\npause 200\n" + Message1);
  TBlockingPop3Client client;
  PointAt(client, server);
  Prepare(client, "connect login");
  std::vector<std::string> order;
  client.Retrieve(1, [&](bool success) {
    order.push_back(std::string("retr ") + (success ? "1" : "0") + " " + FailureName(client.LastFailure()));
  });
  client.Delete(1, [&](bool success) {
    order.push_back(std::string("dele ") + (success ? "1" : "0") + " " + FailureName(client.LastFailure()));
  });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 10000));
  EXPECT_EQ(order, (std::vector<std::string>{"dele 0 NotReady", "retr 1 None"}));
  EXPECT_EQ(client.LastMessage(), "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_FALSE(server.Received("DELE"));
}

// Abort while an operation is under way, or once its done is posted: that
// done never runs, also after the event loop has handled everything posted
// before a later session.
struct AbortCase {
  const char* Name;
  std::string Script;  // of the first connection; the next ones get Greet
  const char* Prepare;
  // Starts the operation that Abort ends.
  std::function<void(TPop3Client&, TDone)> Start;
  // Abort once this holds (else right after the call).
  std::function<bool(const ScriptedPop3Server&, const TPop3Client&)> Until = {};
};

std::ostream& operator<<(std::ostream& out, const AbortCase& c) { return out << c.Name; }

class AbortPending : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortPending, ItsDoneNeverRuns) {
  const AbortCase& c = GetParam();
  ScriptedPop3Server server;
  server.SetScripts({c.Script, Greet});
  TBlockingPop3Client client;
  PointAt(client, server);
  client.SetTimeOut(3);
  Prepare(client, c.Prepare);
  bool ran = false;
  c.Start(client, [&](bool) { ran = true; });
  if (c.Until) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.Until(server, client); }, 10000));
    HandlePosted();
  }
  ASSERT_TRUE(client.Busy());
  client.Abort();
  EXPECT_FALSE(client.Busy());
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Talk()->ClientSocket()->Active());
  // A new session on a new connection: everything posted before it has run.
  ASSERT_TRUE(client.Connect());
  HandlePosted();
  EXPECT_FALSE(ran) << "the done of the aborted operation ran";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AbortPending,
    ::testing::Values(
        // Before the connection exists; the next connection may be this one's.
        AbortCase{"Connecting", Greet, "", [](TPop3Client& c, TDone d) { c.Connect(d); }},
        AbortCase{"LoggingIn", Greet + "C: USER alice\nsilence\n", "connect",
                  [](TPop3Client& c, TDone d) { c.Login(d); },
                  [](const ScriptedPop3Server& s, const TPop3Client&) { return s.Received("USER"); }},
        AbortCase{"Retrieving", LoggedIn + "C: RETR 1\nS: +OK\nS: partial\nsilence\n", "connect login",
                  [](TPop3Client& c, TDone d) { c.Retrieve(1, d); },
                  [](const ScriptedPop3Server&, const TPop3Client& c) {
                    return c.Talk()->Reply().find("partial") != std::string::npos;
                  }},
        // Failed at once: the done is posted when Abort comes.
        AbortCase{"DonePosted", LoggedIn, "connect login", [](TPop3Client& c, TDone d) { c.Connect(d); }},
        AbortCase{"RefusalPosted", LoggedIn + "C: RETR 1\nsilence\n", "connect login",
                  [](TPop3Client& c, TDone d) {
                    c.Retrieve(1, d);
                    c.Delete(1, d);
                  }}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.Name; });

// The onEach of a batch that aborts the session at the given number.
TBatchEvent AbortAt(TPop3Client& client, int at, std::string& seen) {
  return [&client, at, &seen](int number, bool success) {
    seen += (seen.empty() ? "" : " ") + std::to_string(number) + (success ? ":1" : ":0");
    if (number == at) client.Abort();
  };
}

// onEach aborts the session: no further number, no done, nothing left open.
TEST(Pop3Client, AbortFromOnEachEndsTheBatch) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
    ScriptedPop3Server server(Three + (pipelined ? CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 3)
                                                 : CapaNoPipelining + "C: TOP 1 0\n" + Replies(HeaderReply, 1, 1) +
                                                       "C: TOP 2 0\n" + Replies(HeaderReply, 2, 2) + "C: TOP 3 0\n" +
                                                       Replies(HeaderReply, 3, 3)));
    TBlockingPop3Client client;
    PointAt(client, server);
    Prepare(client, "connect login");
    std::string seen;
    bool ran = false;
    client.RetrieveHeaders({1, 2, 3}, AbortAt(client, 2, seen), [&](bool) { ran = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client.Busy(); }, 10000));
    HandlePosted();
    EXPECT_EQ(seen, "1:1 2:1");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(client.Connected());
    if (!pipelined) {
      EXPECT_FALSE(server.Received("TOP 3"));
    }
  }
}

// The owner drops the client from inside a done (the client's own
// operation is over, its socket may still have events under way).
struct DropCase {
  const char* Name;
  std::string Script;
  const char* Prepare;
  std::function<void(TPop3Client&, TDone)> Start;
};

std::ostream& operator<<(std::ostream& out, const DropCase& c) { return out << c.Name; }

class DropInDone : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropInDone, IsSafe) {
  const DropCase& c = GetParam();
  ScriptedPop3Server server(c.Script);
  auto* client = new TBlockingPop3Client;
  PointAt(*client, server);
  client->SetTimeOut(3);
  Prepare(*client, c.Prepare);
  // Deleting is safe because the done runs from a pass of the event loop
  // of its own, never from inside the socket's events.
  bool inEvent = false;
  TAsyncSocket* socket = client->Talk()->ClientSocket();
  for (TSocketNotifyEvent* hook : {&socket->OnRead, &socket->OnDisconnect}) {
    *hook = [inner = *hook, flag = &inEvent](TAbstractAsyncSocket* sender, TCustomConnection* connection) {
      // Copied out: the hook itself may be gone when inner returns.
      bool* inside = flag;
      const TSocketNotifyEvent call = inner;
      *inside = true;
      call(sender, connection);
      *inside = false;
    };
  }
  bool dropped = false;
  c.Start(*client, [&](bool) {
    EXPECT_FALSE(inEvent) << "the done ran inside a socket event";
    delete client;
    client = nullptr;
    dropped = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return dropped; }, 10000));
  // What the socket had under way runs out without the client.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !server.ConnectionOpen(); }, 10000));
  HandlePosted();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DropInDone,
    ::testing::Values(
        DropCase{"Connected", Greet + "pause 50\nS: +OK more\n", "", [](TPop3Client& c, TDone d) { c.Connect(d); }},
        DropCase{"FailedAtOnce", Greet, "", [](TPop3Client& c, TDone d) { c.Login(d); }},
        DropCase{"RetrievedWhileTheServerCloses", LoggedIn + "C: RETR 1\n" + Message1 + "close\n", "connect login",
                 [](TPop3Client& c, TDone d) { c.Retrieve(1, d); }},
        DropCase{"RefusedWhileAnotherIsPending", LoggedIn + "C: RETR 1\npause 100\n" + Message1, "connect login",
                 [](TPop3Client& c, TDone d) {
                   c.Retrieve(1, [](bool) {});
                   c.Delete(1, d);
                 }},
        DropCase{"BatchDone", Three + CapaPipelining + ExpectPipelined("TOP", 1, 3) + PipelinedReplies(HeaderReply, 1, 3), "connect login",
                 [](TPop3Client& c, TDone d) { c.RetrieveHeaders({1, 2, 3}, [](int, bool) {}, d); }},
        DropCase{"Quit", LoggedIn + "C: QUIT\nS: +OK bye\nclose\n", "connect login",
                 [](TPop3Client& c, TDone d) { c.Quit(d); }}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace mavik
