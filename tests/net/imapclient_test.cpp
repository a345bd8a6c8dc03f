// TImapClient against the scripted server, for what a real server will not
// do: one named row per session, with the result of every call, the state
// that must follow and the client's lines as the server received them.

#include "net/imapclient.h"

#include "support/eventwait.h"
#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace mavik {
namespace {

using test::RunUntil;
using test::RunUntilDone;
using test::ScriptedPop3Server;
using test::TestCertificates;

const TestCertificates& Certificates() {
  static TestCertificates certificates;
  return certificates;
}

// --- Script fragments -----------------------------------------------------------

const std::string Greet = "S: * OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN SASL-IR] ready\n";
// "\0alice\0secret" in base64.
const std::string Auth = "C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY IMAP4rev1 IDLE] in\n";
const std::string Examine =
    "C: A2 EXAMINE INBOX\nS: * 3 EXISTS\nS: * OK [UIDVALIDITY 42] UIDs valid\nS: A2 OK [READ-ONLY] done\n";
const std::string Ready = Greet + Auth + Examine;
const std::string HeaderFetch =
    "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE MESSAGE-ID CONTENT-TYPE)])";

struct TSessionCase {
  const char* Name = {};
  std::string Script = {};
  // Calls, separated by spaces: connect login examine search noop logout
  // headers:U,U... fetch:U; idle (starts IDLE, ends once the server accepted
  // it or the IDLE ended), stop (StopIdle, ends with IDLE's done), events:N
  // (waits for N idle events).
  const char* Calls = {};
  const char* Results = {};  // of each call: 1 true, 0 false
  TSecurity Security = TSecurity::None;
  bool Tls = false;  // the server has a certificate (for stls)
  int TimeOut = 5;
  int DoneSeconds = 30;
  std::size_t MessageLiteral = 0;  // Limits.MessageLiteral when not 0
  std::size_t HeaderLiteral = 0;   // Limits.HeaderLiteral when not 0
  std::size_t ResponseLine = 0;    // Limits.ResponseLine when not 0
  std::string UserName = "alice";
  std::string Password = "secret";
  TAuthentication Authentication = TAuthentication::Password;
  std::string AccessToken = {};
  std::optional<TImapFailure> Failure = {};  // LastFailure() after the last call
  const char* ErrorIs = {};                  // LastError() after the last call
  std::optional<bool> ConnectedAfter = {};
  std::optional<std::vector<std::string>> Capabilities = {};
  std::optional<std::vector<std::uint32_t>> Uids = {};
  const char* Headers = {};  // "uid size header|..." of FetchHeaders
  const char* Message = {};  // LastMessage()
  std::optional<std::size_t> MessageSize = {};
  std::optional<bool> Cut = {};
  const char* Events = {};  // "EXISTS 4,EXPUNGE 2,..."
  const char* Trash = {};   // TrashMailbox() after the last call
  // Every line the server received, in order (CR LF removed).
  std::optional<std::vector<std::string>> Received = {};
};

void PrintTo(const TSessionCase& c, std::ostream* os) { *os << c.Name; }

std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::uint32_t> UidsOf(const std::string& list) {
  std::vector<std::uint32_t> uids;
  std::istringstream in(list);
  for (std::string n; std::getline(in, n, ',');) uids.push_back(static_cast<std::uint32_t>(std::stoul(n)));
  return uids;
}

const char* KindName(TImapIdleEvent::TKind kind) {
  switch (kind) {
    case TImapIdleEvent::TKind::Exists: return "EXISTS";
    case TImapIdleEvent::TKind::Expunge: return "EXPUNGE";
    case TImapIdleEvent::TKind::Fetch: return "FETCH";
  }
  return "?";
}

// The actions' session: the server has what they use.
const std::string ActGreet =
    "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR UIDPLUS MOVE SPECIAL-USE LIST-EXTENDED] ready\n";
const std::string ActAuth =
    "C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n"
    "S: A1 OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE SPECIAL-USE LIST-EXTENDED] in\n";
const std::string Select =
    "C: A2 SELECT INBOX\nS: * 3 EXISTS\nS: * OK [UIDVALIDITY 42] UIDs valid\nS: A2 OK [READ-WRITE] done\n";
const std::string ActReady = ActGreet + ActAuth + Select;

// OAuth2 rows: the access token "tok" of alice. XOAUTH2's initial response
// "user=alice^Aauth=Bearer tok^A^A" in base64; OAUTHBEARER's holds the
// server's port, which the test puts in place of {oauthbearer}.
const std::string XOAuth2Tok = "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2sBAQ==";
// The servers' failures: Google's 401, RFC 7628's invalid_token, a missing
// scope (403).
const std::string Expired401 =
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";
const std::string InvalidToken = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJtYWlsIn0=";
const std::string Scope403 = "eyJzdGF0dXMiOiI0MDMiLCJzY2hlbWVzIjoiQmVhcmVyIn0=";
constexpr TAuthentication OAuth2 = TAuthentication::OAuth2;

const TSessionCase kSessions[] = {
    {.Name = "xoauth2_initial_response_with_sasl_ir",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2 SASL-IR] ready\n"
               "C: A1 AUTHENTICATE XOAUTH2 " + XOAuth2Tok + "\nS: A1 OK [CAPABILITY IMAP4rev1 IDLE] in\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Capabilities = std::vector<std::string>{"IMAP4rev1", "IDLE"},
     .Received = std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2 " + XOAuth2Tok}},
    {.Name = "xoauth2_after_the_continuation_without_sasl_ir",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\nC: A1 AUTHENTICATE XOAUTH2\nS: +\n"
               "C: " + XOAuth2Tok + "\nS: A1 OK in\nC: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 IDLE\nS: A2 OK\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Capabilities = std::vector<std::string>{"IMAP4rev1", "IDLE"},
     .Received = std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", XOAuth2Tok, "A2 CAPABILITY"}},
    {.Name = "oauthbearer_chosen_over_xoauth2",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 auth=xoauth2 auth=oauthbearer SASL-IR] ready\n"
               "C: A1 AUTHENTICATE OAUTHBEARER {oauthbearer}\nS: A1 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Received = std::vector<std::string>{"A1 AUTHENTICATE OAUTHBEARER {oauthbearer}"}},
    {.Name = "oauthbearer_after_the_continuation_without_sasl_ir",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER] ready\nC: A1 AUTHENTICATE OAUTHBEARER\nS: + \n"
               "C: {oauthbearer}\nS: A1 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Received = std::vector<std::string>{"A1 AUTHENTICATE OAUTHBEARER", "{oauthbearer}"}},
    // The failure is read, answered by an empty line, and the NO follows.
    {.Name = "xoauth2_token_expired",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\nC: A1 AUTHENTICATE XOAUTH2 *\n"
               "S: + " + Expired401 + "\nC: \nS: A1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::TokenRejected,
     .ErrorIs = "Le serveur 127.0.0.1 a refusé le jeton d'accès OAuth2 (expiré ou révoqué)",
     .ConnectedAfter = true,
     .Received = std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2 " + XOAuth2Tok, ""}},
    // OAUTHBEARER's failure is answered by a single 0x01.
    {.Name = "oauthbearer_token_invalid",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER] ready\nC: A1 AUTHENTICATE OAUTHBEARER\nS: +\n"
               "C: *\nS: + " + InvalidToken + "\nC: AQ==\nS: A1 NO [AUTHENTICATIONFAILED] failed\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::TokenRejected,
     .Received = std::vector<std::string>{"A1 AUTHENTICATE OAUTHBEARER", "{oauthbearer}", "AQ=="}},
    // A valid token that does not grant the mailbox, and a NO with no
    // failure read: the account is refused, not the token.
    {.Name = "oauth_account_refused_with_a_valid_token",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\nC: A1 AUTHENTICATE XOAUTH2 *\n"
               "S: + " + Scope403 + "\nC: \nS: A1 NO [AUTHENTICATIONFAILED] failed\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::Refused,
     .ErrorIs = "Le serveur 127.0.0.1 a refusé la connexion OAuth2 du compte",
     .ConnectedAfter = true},
    {.Name = "oauth_refused_without_a_failure_challenge",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\nC: A1 AUTHENTICATE XOAUTH2 *\n"
               "S: A1 NO AUTHENTICATE failed.\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::Refused,
     .ErrorIs = "Le serveur 127.0.0.1 a refusé la connexion OAuth2 du compte"},
    {.Name = "oauth_unavailable_for_now",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\nC: A1 AUTHENTICATE XOAUTH2 *\n"
               "S: + " + Expired401 + "\nC: \nS: A1 NO [UNAVAILABLE] try later\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::Temporary},
    // A second challenge has no place in either mechanism: cancelled.
    {.Name = "oauth_second_challenge_cancelled",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\nC: A1 AUTHENTICATE XOAUTH2 *\n"
               "S: + " + Expired401 + "\nC: \nS: + more\nC: *\nS: A1 BAD cancelled\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::Refused,
     .Received = std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2 " + XOAuth2Tok, "", "*"}},
    {.Name = "oauth_without_a_mechanism_sends_nothing",
     .Script = Greet,
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "tok",
     .Failure = TImapFailure::NoSasl,
     .ErrorIs = "Le serveur 127.0.0.1 ne propose pas la connexion OAuth2 (SASL XOAUTH2 ou OAUTHBEARER)",
     .ConnectedAfter = true,
     .Received = std::vector<std::string>{}},
    {.Name = "oauth_without_a_token_sends_nothing",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .Failure = TImapFailure::NotReady,
     .ErrorIs = "Aucun jeton d'accès OAuth2 : connexion au compte nécessaire",
     .Received = std::vector<std::string>{}},
    {.Name = "oauth_field_separator_in_the_token_sends_nothing",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Authentication = OAuth2,
     .AccessToken = "to\x01k",
     .Failure = TImapFailure::NotReady,
     .ErrorIs = "Identifiant ou jeton d'accès invalide : caractère interdit",
     .Received = std::vector<std::string>{}},
    {.Name = "starttls_then_oauth",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\nC: A1 STARTTLS\nS: A1 OK go\nstls\n"
               "C: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR\nS: A2 OK\n"
               "C: A3 AUTHENTICATE XOAUTH2 " + XOAuth2Tok + "\nS: A3 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Security = TSecurity::StartTls,
     .Tls = true,
     .Authentication = OAuth2,
     .AccessToken = "tok"},
    {.Name = "everything_a_notifier_asks",
     .Script = Ready + "C: A3 UID SEARCH UNSEEN\nS: * SEARCH 9 7\nS: A3 OK\n" +
               "C: A4 UID FETCH 7,9:10 " + HeaderFetch + "\n" +
               "S: * 1 FETCH (UID 7 RFC822.SIZE 120 BODY[HEADER.FIELDS (FROM SUBJECT DATE MESSAGE-ID CONTENT-TYPE)] "
               "{14}\nS: Subject: a\\r\\n\\r\\n)\n" +
               "S: * 2 FETCH (FLAGS (\\Seen))\n" +  // a flag change of another message
               "S: * 2 FETCH (UID 9 BODY[HEADER.FIELDS (FROM SUBJECT DATE MESSAGE-ID CONTENT-TYPE)] {2}\nS: \\r\\n)\n" +
               "S: A4 OK\n" +
               "C: A5 UID FETCH 9 (UID RFC822.SIZE BODY.PEEK[]<0.67108864>)\n" +
               "S: * 2 FETCH (UID 9 RFC822.SIZE 10 BODY[]<0> {10}\nS: S: b\\r\\n\\r\\nhi)\nS: A5 OK\n" +
               "C: A6 NOOP\nS: A6 OK\nC: A7 LOGOUT\nS: * BYE\nS: A7 OK\n",
     .Calls = "connect login examine search headers:9,7,10 fetch:9 noop logout",
     .Results = "1 1 1 1 1 1 1 1",
     .ConnectedAfter = false,
     .Capabilities = std::vector<std::string>{},
     .Uids = std::vector<std::uint32_t>{7, 9},
     .Headers = "7 120 Subject: a\r\n\r\n|9 -1 \r\n|",
     .Message = "S: b\r\n\r\nhi",
     .Cut = false},
    // The literal's bytes and the lines around it come one byte a read.
    {.Name = "header_literal_one_byte_a_read",
     .Script = Ready + "C: A3 UID FETCH 7 " + HeaderFetch + "\nbytes\ngap 1\n" +
               "S: * 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {14}\nS: Subject: a\\r\\n\\r\\n)\nS: A3 OK\n",
     .Calls = "connect login examine headers:7",
     .Results = "1 1 1 1",
     .Headers = "7 -1 Subject: a\r\n\r\n|"},
    {.Name = "login_with_quoted_and_literal_arguments",
     .Script = "S: * OK [CAPABILITY IMAP4rev1] ready\nC: A1 LOGIN {4}\nS: + go\nC: al\xC3\xA9 \"s\\\"e\\\\c\"\n"
               "S: A1 OK in\nC: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 IDLE\nS: A2 OK\n",
     .Calls = "connect login",
     .Results = "1 1",
     .UserName = "al\xC3\xA9",
     .Password = "s\"e\\c",
     .Capabilities = std::vector<std::string>{"IMAP4rev1", "IDLE"}},
    {.Name = "authenticate_without_initial_response",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\nC: A1 AUTHENTICATE PLAIN\nS: +\n"
               "C: AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login",
     .Results = "1 1"},
    {.Name = "login_refused",
     .Script = Greet + "C: A1 AUTHENTICATE *\nS: A1 NO [AUTHENTICATIONFAILED] Authentication failed.\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Failure = TImapFailure::Refused,
     .ErrorIs = "Le serveur 127.0.0.1 a refusé la commande AUTHENTICATE",
     .ConnectedAfter = true},
    {.Name = "login_unavailable_for_now",
     .Script = Greet + "C: A1 AUTHENTICATE *\nS: A1 NO [UNAVAILABLE] Try later\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Failure = TImapFailure::Temporary,
     .ErrorIs = "Le serveur 127.0.0.1 est momentanément indisponible"},
    {.Name = "login_disabled_sends_nothing",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Failure = TImapFailure::LoginDisabled,
     .ErrorIs = "Le serveur 127.0.0.1 refuse l'identification sans connexion sécurisée",
     .Received = std::vector<std::string>{}},
    {.Name = "greeting_bye",
     .Script = "S: * BYE Too many connections\n",
     .Calls = "connect",
     .Results = "0",
     .Failure = TImapFailure::Refused,
     .ErrorIs = "Le serveur 127.0.0.1 a refusé la connexion",
     .ConnectedAfter = false},
    {.Name = "preauth_is_logged_in",
     .Script = "S: * PREAUTH [CAPABILITY IMAP4rev1] hello alice\n"
               "C: A1 EXAMINE INBOX\nS: * 0 EXISTS\nS: * OK [UIDVALIDITY 42] UIDs valid\nS: A1 OK done\n",
     .Calls = "connect login examine",
     .Results = "1 1 1",
     .Received = std::vector<std::string>{"A1 EXAMINE INBOX"}},
    {.Name = "capabilities_asked_when_the_greeting_has_none",
     .Script = "S: * OK ready\nC: A1 CAPABILITY\nS: * CAPABILITY IMAP4rev1 AUTH=PLAIN\nS: A1 OK\n",
     .Calls = "connect",
     .Results = "1",
     .Capabilities = std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN"}},
    {.Name = "starttls_not_offered",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\n",
     .Calls = "connect",
     .Results = "0",
     .Security = TSecurity::StartTls,
     .Failure = TImapFailure::NoStartTls,
     .ErrorIs = "Le serveur 127.0.0.1 ne permet pas STARTTLS",
     .ConnectedAfter = false,
     .Received = std::vector<std::string>{}},
    {.Name = "starttls_refused",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready\nC: A1 STARTTLS\nS: A1 NO not now\n",
     .Calls = "connect login",
     .Results = "0 0",
     .Security = TSecurity::StartTls,
     .Failure = TImapFailure::NotReady,
     .Received = std::vector<std::string>{"A1 STARTTLS"}},
    {.Name = "starttls_after_preauth_refused",
     .Script = "S: * PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hello\n",
     .Calls = "connect",
     .Results = "0",
     .Security = TSecurity::StartTls,
     .Failure = TImapFailure::NoStartTls},
    // What came after STARTTLS's OK in the same write cannot be told from
    // an attacker's bytes: dropped, and the capabilities asked again.
    {.Name = "starttls_drops_bytes_injected_before_the_handshake",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\nC: A1 STARTTLS\n"
               "R: A1 OK Begin TLS\\r\\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\\r\\nA2 OK done\\r\\n\nstls\n"
               "C: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 LOGINDISABLED\nS: A2 OK\n",
     .Calls = "connect login",
     .Results = "1 0",
     .Security = TSecurity::StartTls,
     .Tls = true,
     .Failure = TImapFailure::LoginDisabled,
     .Capabilities = std::vector<std::string>{"IMAP4rev1", "LOGINDISABLED"},
     .Received = std::vector<std::string>{"A1 STARTTLS", "A2 CAPABILITY"}},
    {.Name = "starttls_then_login",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\nC: A1 STARTTLS\nS: A1 OK go\nstls\n"
               "C: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\nS: A2 OK\n"
               "C: A3 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A3 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login",
     .Results = "1 1",
     .Security = TSecurity::StartTls,
     .Tls = true},
    {.Name = "message_literal_over_its_bound",
     .Script = Ready + "C: A3 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[]<0.100>)\n"
                       "S: * 1 FETCH (UID 5 BODY[]<0> {101}\n",
     .Calls = "connect login examine fetch:5",
     .Results = "1 1 1 0",
     .MessageLiteral = 100,
     .Failure = TImapFailure::TooLarge,
     .ErrorIs = "Réponse trop longue du serveur 127.0.0.1 : connexion fermée",
     .ConnectedAfter = false},
    {.Name = "header_literal_over_its_bound",
     .Script = Ready + "C: A3 UID FETCH 5 " + HeaderFetch + "\n" +
               "S: * 1 FETCH (UID 5 BODY[HEADER.FIELDS (FROM)] {11}\n",
     .Calls = "connect login examine headers:5",
     .Results = "1 1 1 0",
     .HeaderLiteral = 10,
     .Failure = TImapFailure::TooLarge},
    // A line that never ends, in many reads, is refused once past its bound.
    {.Name = "line_without_end",
     .Script = Ready + "C: A3 NOOP\nendless\n",
     .Calls = "connect login examine noop",
     .Results = "1 1 1 0",
     .ResponseLine = 64,
     .Failure = TImapFailure::TooLarge,
     .ConnectedAfter = false},
    // A literal in a thousand reads: the reader is asked again only once
    // the bytes it said it needs are there.
    {.Name = "message_in_many_reads",
     .Script = Ready + "C: A3 UID FETCH 5 *\nS: * 1 FETCH (UID 5 BODY[]<0> {300000}\nsplit 3000\ngap 2\n"
                       "fill 300000\nwhole\nS: )\nS: A3 OK\n",
     .Calls = "connect login examine fetch:5",
     .Results = "1 1 1 1",
     .MessageSize = 300000},
    {.Name = "message_cut_at_its_bound",
     .Script = Ready + "C: A3 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[]<0.4>)\n"
                       "S: * 1 FETCH (UID 5 RFC822.SIZE 9 BODY[]<0> {4}\nS: abcd)\nS: A3 OK\n",
     .Calls = "connect login examine fetch:5",
     .Results = "1 1 1 1",
     .MessageLiteral = 4,
     .Message = "abcd",
     .Cut = true},
    {.Name = "message_gone",
     .Script = Ready + "C: A3 UID FETCH 5 *\nS: A3 OK\n",
     .Calls = "connect login examine fetch:5",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Gone,
     .ErrorIs = "Le message n'est plus sur le serveur 127.0.0.1",
     .ConnectedAfter = true},
    {.Name = "idle_reports_what_arrives",
     .Script = Ready +
               "C: A3 IDLE\nS: + idling\npause 50\nS: * 4 EXISTS\nS: * 2 EXPUNGE\nS: * 1 FETCH (FLAGS (\\Seen))\n"
                       "C: DONE\nS: A3 OK Idle completed\n",
     .Calls = "connect login examine idle events:3 stop",
     .Results = "1 1 1 1 1 1",
     .ConnectedAfter = true,
     .Events = "EXISTS 4,EXPUNGE 2,FETCH 1"},
    // The server is silent longer than the time-out while idle: no
    // time-out then.
    {.Name = "idle_outlasts_the_silence_limit",
     .Script = Ready + "C: A3 IDLE\nS: + idling\npause 1500\nS: * 5 EXISTS\nC: DONE\nS: A3 OK\n",
     .Calls = "connect login examine idle events:1 stop",
     .Results = "1 1 1 1 1 1",
     .TimeOut = 1,
     .Events = "EXISTS 5"},
    {.Name = "done_unanswered_ends_the_session",
     .Script = Ready + "C: A3 IDLE\nS: + idling\nC: DONE\nsilence\n",
     .Calls = "connect login examine idle stop",
     .Results = "1 1 1 1 0",
     .TimeOut = 0,
     .DoneSeconds = 1,
     .Failure = TImapFailure::TimeOut,
     .ErrorIs = "Le serveur 127.0.0.1 ne répond pas (délai dépassé)",
     .ConnectedAfter = false},
    {.Name = "operation_queued_while_idle_sends_done_first",
     .Script = Ready + "C: A3 IDLE\nS: + idling\nC: DONE\nS: A3 OK\nC: A4 NOOP\nS: A4 OK\n",
     .Calls = "connect login examine idle noop",
     .Results = "1 1 1 1 1",
     .Received = std::vector<std::string>{"A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==", "A2 EXAMINE INBOX", "A3 IDLE",
                                          "DONE", "A4 NOOP"}},
    {.Name = "idle_without_the_capability",
     .Script = Greet + "C: A1 AUTHENTICATE *\nS: A1 OK [CAPABILITY IMAP4rev1] in\n",
     .Calls = "connect login idle",
     .Results = "1 1 0",
     .Failure = TImapFailure::NotReady},
    {.Name = "tagged_answer_of_another_command",
     .Script = Ready + "C: A3 NOOP\nS: A9 OK\n",
     .Calls = "connect login examine noop",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Protocol,
     .ErrorIs = "Réponse inattendue du serveur 127.0.0.1 : connexion fermée",
     .ConnectedAfter = false},
    {.Name = "malformed_response",
     .Script = Ready + "C: A3 NOOP\nS: * 1 FETCH UID\n",
     .Calls = "connect login examine noop",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Protocol},
    {.Name = "bye_in_the_session",
     .Script = Ready + "C: A3 NOOP\nS: * BYE shutting down\nclose\n",
     .Calls = "connect login examine noop",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Closed,
     .ErrorIs = "Le serveur 127.0.0.1 a fermé la connexion"},
    {.Name = "silent_server_times_out",
     .Script = Ready + "C: A3 NOOP\nsilence\n",
     .Calls = "connect login examine noop",
     .Results = "1 1 1 0",
     .TimeOut = 1,
     .Failure = TImapFailure::TimeOut},
    {.Name = "examine_without_uidvalidity",
     .Script = Greet + Auth + "C: A2 EXAMINE INBOX\nS: * 3 EXISTS\nS: A2 OK\n",
     .Calls = "connect login examine",
     .Results = "1 1 0",
     .Failure = TImapFailure::Protocol},
    {.Name = "search_before_examine",
     .Script = Greet + Auth,
     .Calls = "connect login search",
     .Results = "1 1 0",
     .Failure = TImapFailure::NotReady,
     .ErrorIs = "Opération impossible dans l'état de la session IMAP"},
    // Each change names its UID; the FETCH of STORE tells the message was
    // there; the Trash is the mailbox of the \\Trash attribute.
    {.Name = "actions_on_one_message",
     .Script = ActReady + "C: A3 UID STORE 7 +FLAGS (\\Seen)\nS: * 2 FETCH (FLAGS (\\Seen) UID 7)\nS: A3 OK\n" +
               "C: A4 UID STORE 7 +FLAGS (\\Deleted)\nS: * 2 FETCH (FLAGS (\\Seen \\Deleted) UID 7)\nS: A4 OK\n" +
               "C: A5 UID EXPUNGE 7\nS: * 2 EXPUNGE\nS: A5 OK\n" +
               "C: A6 LIST (SPECIAL-USE) \"\" \"*\"\n" +
               "S: * LIST (\\HasNoChildren \\Trash \\Noselect) \".\" Old\n" +
               "S: * LIST (\\HasNoChildren \\Sent) \".\" Sent\n" +
               "S: * LIST (\\HasNoChildren \\Trash) \".\" \"Corbeille \\\"vieille\\\"\"\n" + "S: A6 OK\n" +
               "C: A7 UID MOVE 9 \"Corbeille \\\"vieille\\\"\"\n" +
               "S: * OK [COPYUID 8 9 101] moved\nS: * 2 EXPUNGE\nS: A7 OK\n" +
               "C: A8 UID STORE 8 -FLAGS.SILENT (\\Deleted)\nS: A8 OK\n",
     .Calls = "connect login select seen:7 deleted:7 expunge:7 trash move:9 undelete:8",
     .Results = "1 1 1 1 1 1 1 1 1",
     .Trash = "Corbeille \"vieille\""},
    // The message is no longer there: the server changes nothing and says
    // nothing of it, or moves nothing.
    {.Name = "store_answered_without_its_fetch_is_gone",
     .Script = ActReady + "C: A3 UID STORE 7 +FLAGS (\\Seen)\nS: * 1 FETCH (FLAGS (\\Seen) UID 5)\nS: A3 OK\n",
     .Calls = "connect login select seen:7",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Gone,
     .ConnectedAfter = true},
    {.Name = "move_of_another_uid_is_gone",
     .Script = ActReady + "C: A3 UID MOVE 9 \"Trash\"\nS: A3 OK [COPYUID 8 4 101] moved\n",
     .Calls = "connect login select move:9",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Gone},
    {.Name = "move_of_nothing_is_gone",
     .Script = ActReady + "C: A3 UID MOVE 9 \"Trash\"\nS: A3 OK no messages\n",
     .Calls = "connect login select move:9",
     .Results = "1 1 1 0",
     .Failure = TImapFailure::Gone},
    // A mailbox given read-only takes no change.
    {.Name = "select_read_only_is_refused",
     .Script = ActGreet + ActAuth +
               "C: A2 SELECT INBOX\nS: * 3 EXISTS\nS: * OK [UIDVALIDITY 42] v\nS: A2 OK [READ-ONLY] done\n",
     .Calls = "connect login select seen:7",
     .Results = "1 1 0 0",
     .Failure = TImapFailure::NotReady,
     .Received = std::vector<std::string>{"A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==", "A2 SELECT INBOX"}},
    // Without UIDPLUS, UID EXPUNGE is not sent (a plain EXPUNGE never is);
    // examined read-only, no STORE is sent.
    {.Name = "changes_the_session_cannot_make_send_nothing",
     .Script = Ready,
     .Calls = "connect login examine expunge:7 seen:7 move:7",
     .Results = "1 1 1 0 0 0",
     .Failure = TImapFailure::NotReady,
     .Received = std::vector<std::string>{"A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==", "A2 EXAMINE INBOX"}},
    // Without LIST-EXTENDED: every mailbox listed, the Trash found among
    // them; an 8-bit name goes as a literal.
    {.Name = "trash_of_a_plain_list_and_an_8_bit_name",
     .Script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR MOVE SPECIAL-USE] ready\n" +
               std::string("C: A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\nS: A1 OK [CAPABILITY IMAP4rev1 MOVE SPECIAL-USE] in\n") + Select +
               "C: A3 LIST \"\" \"*\"\nS: * LIST (\\HasNoChildren) \"/\" INBOX\n" +
               "S: * LIST (\\Trash) \"/\" {9}\nS: Poubell\xc3\xa9\nS: A3 OK\n" +
               "C: A4 UID MOVE 9 {9}\nS: + go\nC: Poubell\xc3\xa9\nS: * 1 EXPUNGE\nS: A4 OK\n",
     .Calls = "connect login select trash move:9",
     .Results = "1 1 1 1 1",
     .Trash = "Poubell\xc3\xa9"},
    {.Name = "line_break_in_the_password_sends_nothing",
     .Script = Greet,
     .Calls = "connect login",
     .Results = "1 0",
     .Password = "se\r\ncret",
     .Failure = TImapFailure::NotReady,
     .Received = std::vector<std::string>{}},
};

class ImapSession : public testing::TestWithParam<TSessionCase> {};

TEST_P(ImapSession, Runs) {
  const TSessionCase& c = GetParam();
  ScriptedPop3Server server;
  // OAUTHBEARER's initial response, which names the server's port.
  const std::string bearer = "n,a=alice,\x01host=127.0.0.1\x01port=" + std::to_string(server.Port()) +
                             "\x01" "auth=Bearer tok\x01\x01";
  const QByteArray bearer64 = QByteArray::fromStdString(bearer).toBase64();
  const auto withPort = [&](std::string text) {
    for (std::size_t at; (at = text.find("{oauthbearer}")) != std::string::npos;) {
      text.replace(at, 13, bearer64.toStdString());
    }
    return text;
  };
  server.SetScript(withPort(c.Script));
  if (c.Tls) server.SetCertificate(Certificates().Server().Certificate, Certificates().Server().Key);

  TImapClient client;
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = server.Port();
  client.UserName = c.UserName;
  client.Password = c.Password;
  client.Authentication = c.Authentication;
  client.AccessToken = c.AccessToken;
  client.Security = c.Security;
  client.SetTimeOut(c.TimeOut);
  client.Limits.DoneSeconds = c.DoneSeconds;
  if (c.MessageLiteral != 0) client.Limits.MessageLiteral = c.MessageLiteral;
  if (c.HeaderLiteral != 0) client.Limits.HeaderLiteral = c.HeaderLiteral;
  if (c.ResponseLine != 0) client.Limits.ResponseLine = c.ResponseLine;
  client.AddCaCertificates(Certificates().CaCertificates());

  std::string headers;
  std::string events;
  int eventCount = 0;
  std::optional<bool> idleDone;
  const auto results = Words(c.Results);
  const auto calls = Words(c.Calls);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    SCOPED_TRACE(call);
    std::optional<bool> result;
    if (call == "connect") {
      result = RunUntilDone(client, [&](TDone done) { client.Connect(std::move(done)); });
    } else if (call == "login") {
      result = RunUntilDone(client, [&](TDone done) { client.Login(std::move(done)); });
    } else if (call == "examine") {
      result = RunUntilDone(client, [&](TDone done) { client.ExamineInbox(std::move(done)); });
    } else if (call == "search") {
      result = RunUntilDone(client, [&](TDone done) { client.SearchUnseen(std::move(done)); });
    } else if (call == "select") {
      result = RunUntilDone(client, [&](TDone done) { client.SelectInbox(std::move(done)); });
    } else if (call == "trash") {
      result = RunUntilDone(client, [&](TDone done) { client.FindTrash(std::move(done)); });
    } else if (call.find(':') != std::string::npos && !call.starts_with("headers:") && !call.starts_with("fetch:") &&
               !call.starts_with("events:")) {
      // seen:U deleted:U undelete:U expunge:U move:U (to TrashMailbox(), else "Trash")
      const std::string verb = call.substr(0, call.find(':'));
      const auto uid = static_cast<std::uint32_t>(std::stoul(call.substr(call.find(':') + 1)));
      result = RunUntilDone(client, [&](TDone done) {
        if (verb == "seen") client.AddFlag(uid, "\\Seen", std::move(done));
        if (verb == "deleted") client.AddFlag(uid, "\\Deleted", std::move(done));
        if (verb == "undelete") client.RemoveFlag(uid, "\\Deleted", std::move(done));
        if (verb == "expunge") client.ExpungeUid(uid, std::move(done));
        if (verb == "move") {
          client.MoveUid(uid, client.TrashMailbox().empty() ? std::string("Trash") : client.TrashMailbox(),
                         std::move(done));
        }
      });
    } else if (call == "noop") {
      result = RunUntilDone(client, [&](TDone done) { client.Noop(std::move(done)); });
    } else if (call == "logout") {
      result = RunUntilDone(client, [&](TDone done) { client.Logout(std::move(done)); });
    } else if (call.starts_with("headers:")) {
      result = RunUntilDone(client, [&](TDone done) {
        client.FetchHeaders(
            UidsOf(call.substr(8)),
            [&](const TImapHeader& h) {
              headers += std::to_string(h.Uid) + " " + std::to_string(h.Size) + " " + h.Header + "|";
            },
            std::move(done));
      });
    } else if (call.starts_with("fetch:")) {
      const auto uid = static_cast<std::uint32_t>(std::stoul(call.substr(6)));
      result = RunUntilDone(client, [&](TDone done) { client.FetchMessage(uid, std::move(done)); });
    } else if (call == "idle") {
      client.Idle(
          [&](const TImapIdleEvent& e) {
            events += std::string(events.empty() ? "" : ",") + KindName(e.Kind) + " " + std::to_string(e.Number);
            ++eventCount;
          },
          [&](bool success) { idleDone = success; });
      if (RunUntil([&] { return client.Idling() || idleDone.has_value(); })) {
        result = client.Idling() ? true : *idleDone;
      }
    } else if (call == "stop") {
      client.StopIdle();
      if (RunUntil([&] { return idleDone.has_value(); })) result = *idleDone;
    } else if (call.starts_with("events:")) {
      const int wanted = std::stoi(call.substr(7));
      result = RunUntil([&] { return eventCount >= wanted; });
    } else {
      FAIL() << "unknown call " << call;
    }
    ASSERT_TRUE(result.has_value()) << "no answer within the deadline";
    EXPECT_EQ(*result, results[i] == "1") << client.LastError().toStdString();
  }
  if (c.Failure) {
    EXPECT_EQ(client.LastFailure(), *c.Failure);
  }
  if (c.ErrorIs) {
    EXPECT_EQ(client.LastError().toStdString(), c.ErrorIs);
  }
  if (c.ConnectedAfter) {
    EXPECT_EQ(client.Connected(), *c.ConnectedAfter);
  }
  if (c.Capabilities) {
    EXPECT_EQ(client.Capabilities(), *c.Capabilities);
  }
  if (c.Uids) {
    EXPECT_EQ(client.Uids(), *c.Uids);
  }
  if (c.Headers) {
    EXPECT_EQ(headers, c.Headers);
  }
  if (c.Message) {
    EXPECT_EQ(client.LastMessage(), c.Message);
  }
  if (c.MessageSize) {
    EXPECT_EQ(client.LastMessage().size(), *c.MessageSize);
  }
  if (c.Cut) {
    EXPECT_EQ(client.LastMessageCut(), *c.Cut);
  }
  if (c.Events) {
    EXPECT_EQ(events, c.Events);
  }
  if (c.Trash) {
    EXPECT_EQ(client.TrashMailbox(), c.Trash);
  }
  if (c.Received) {
    std::vector<std::string> expected;
    for (const std::string& line : *c.Received) expected.push_back(withPort(line));
    EXPECT_EQ(server.ReceivedLines(), expected);
  }
  EXPECT_EQ(server.ScriptErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(Scripted, ImapSession, testing::ValuesIn(kSessions),
                         [](const testing::TestParamInfo<TSessionCase>& info) { return info.param.Name; });

// Operations handed over at once run one after the other, each with its
// own tag, and their dones come in order, never inside the call.
TEST(ImapClient, OperationsQueueInOrder) {
  ScriptedPop3Server server(Ready + "C: A3 NOOP\nS: A3 OK\nC: A4 LOGOUT\nS: * BYE\nS: A4 OK\n");
  TImapClient client;
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = server.Port();
  client.UserName = "alice";
  client.Password = "secret";
  std::string order;
  const auto note = [&order](char what) { return [&order, what](bool ok) { order += ok ? what : '!'; }; };
  client.Connect(note('c'));
  client.Login(note('l'));
  client.ExamineInbox(note('e'));
  client.Noop(note('n'));
  client.Logout(note('q'));
  EXPECT_EQ(order, "");
  EXPECT_TRUE(RunUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, "clenq");
  EXPECT_EQ(server.ScriptErrors(), "");
}

// A self-signed certificate is refused, unless it is the one the user
// chose to trust; either way nothing but STARTTLS went before the handshake.
TEST(ImapClient, TrustedCertificateOverStartTls) {
  const test::TestKeyPair& pair = Certificates().SelfSigned();
  const QByteArray digest = QCryptographicHash::hash(pair.Certificate.toDer(), QCryptographicHash::Sha256);
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    ScriptedPop3Server server("S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready\nC: A1 STARTTLS\nS: A1 OK go\nstls\n"
                              "C: A2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 AUTH=PLAIN\nS: A2 OK\n");
    server.SetCertificate(pair.Certificate, pair.Key);
    TImapClient client;
    client.Host = QStringLiteral("127.0.0.1");
    client.Port = server.Port();
    client.Security = TSecurity::StartTls;
    client.AddCaCertificates(Certificates().CaCertificates());
    if (trusted) client.Talk()->ClientSocket()->Socket()->TrustedCertificate = digest;
    EXPECT_EQ(RunUntilDone(client, [&](TDone done) { client.Connect(std::move(done)); }), trusted);
    EXPECT_EQ(client.LastFailure(), trusted ? TImapFailure::None : TImapFailure::Tls);
    EXPECT_EQ(server.ReceivedLines().front(), "A1 STARTTLS");
  }
}

// A handler that ends the session while the client is inside its reading:
// nothing of the ended command is touched afterwards.
TEST(ImapClient, AbortFromTheHeaderHandler) {
  ScriptedPop3Server server(Ready + "C: A3 UID FETCH 7:8 *\n" +
                            "S: * 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {2}\nS: \\r\\n)\n" +
                            "S: * 2 FETCH (UID 8 BODY[HEADER.FIELDS (SUBJECT)] {2}\nS: \\r\\n)\nS: A3 OK\n");
  TImapClient client;
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = server.Port();
  client.UserName = "alice";
  client.Password = "secret";
  client.Connect({});
  client.Login({});
  ASSERT_EQ(RunUntilDone(client, [&](TDone done) { client.ExamineInbox(std::move(done)); }), true);
  int headers = 0;
  bool done = false;
  client.FetchHeaders(
      {7, 8},
      [&](const TImapHeader&) {
        ++headers;
        client.Abort();
      },
      [&](bool) { done = true; });
  EXPECT_TRUE(RunUntil([&] { return headers > 0; }));
  EXPECT_FALSE(RunUntil([&] { return done || headers > 1; }, 200));
  EXPECT_EQ(headers, 1);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace mavik
