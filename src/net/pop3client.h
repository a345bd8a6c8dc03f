// The POP3 session (RFC 1939: USER, PASS, LIST, RETR, DELE, QUIT, and the
// optional UIDL and TOP), with TLS from the first byte (RFC 8314) or STARTTLS
// (CAPA, STLS; RFC 2449, RFC 2595), and batches of retrievals pipelined when
// the server announces PIPELINING (RFC 2449 section 6.6).
//
// Every operation sends its commands through the conversation and returns at
// once; its outcome arrives later through its done: server refusals,
// time-outs, TLS failures and lost connections are reported through the
// success flag and LastFailure()/LastError(), never as exceptions. The only
// exceptions are those of the socket layer when opening fails at once
// (ESocketError, from Connect itself) and those of a batch's onEach.
//
// The password is sent only after the server's certificate was verified
// (Tls, StartTls) and never appears in LastError() or any other text.
//
// An account that signs in with OAuth2 (Authentication OAuth2) logs in with
// AUTH (RFC 5034) and the SASL mechanism XOAUTH2 or OAUTHBEARER (RFC 7628)
// instead of USER and PASS; its access token is as secret as a password.
#pragma once

#include "net/done.h"
#include "net/sasl.h"
#include "net/security.h"
#include "net/netlimits.h"
#include "net/socketconversation.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavik {


// What ended the last failed operation; None after a success.
enum class TPop3Failure {
  None,
  NotReady,    // not connected / not logged in / already open / no host
  Lookup,      // the host name could not be resolved
  Connection,  // refused, reset or otherwise failed at the socket level
  Tls,         // TLS handshake or certificate verification failed (before USER)
  NoStls,      // StartTls: the server does not offer STLS, or refused it
  TimeOut,     // TimeOut seconds passed without data
  Refused,     // the server answered with something other than "+OK"
  // USER or PASS refused for now (RFC 2449 section 8, RFC 3206): the reply
  // carries the response code [IN-USE] (another client has the mailbox
  // open), [LOGIN-DELAY] (logins too close together) or [SYS/TEMP] (a
  // passing fault of the server). Not a judgement of the user name or the
  // password: the same login may succeed later. LoggedIn() stays false and
  // the connection open, as after Refused; LastError() says which.
  Temporary,
  Closed,      // the server closed the connection
  TooLarge,    // the reply outgrew the bound for its kind; the connection was closed
  // The listing names a message number above Limits.MessageCount: the
  // mailbox is larger than the client reads (MessageCount() stays -1).
  TooManyMessages,
  // A reply that cannot be the one asked for, or reply bytes that nothing
  // asked for; the connection was closed.
  Protocol,
  // OAuth2: the server refused the access token as expired, revoked or
  // invalid (its SASL failure says so, LastSaslFailure()). A new access
  // token (the refresh grant) may be accepted; the connection stays open.
  TokenRejected,
  // OAuth2: CAPA did not list SASL with XOAUTH2 or OAUTHBEARER (or CAPA was
  // refused); nothing was sent for the token. The connection stays open.
  NoSasl,
};

// How Login signs in.
enum class TPop3Authentication {
  Password,  // USER and PASS (RFC 1939), the exchange of every password account
  OAuth2,    // CAPA, then AUTH with XOAUTH2 or OAUTHBEARER and AccessToken
};

// Request kinds handed to the conversation.
namespace pop3kind {
inline constexpr std::uint8_t Greeting = 1;
inline constexpr std::uint8_t User = 2;
inline constexpr std::uint8_t Pass = 3;
inline constexpr std::uint8_t List = 5;
inline constexpr std::uint8_t Retr = 6;
inline constexpr std::uint8_t Dele = 7;
inline constexpr std::uint8_t Quit = 14;
inline constexpr std::uint8_t Capa = 15;
inline constexpr std::uint8_t Stls = 16;
inline constexpr std::uint8_t Handshake = 17;
inline constexpr std::uint8_t Uidl = 18;     // the whole unique-id listing
inline constexpr std::uint8_t UidlOne = 19;  // "UIDL n"
inline constexpr std::uint8_t Top = 20;      // "TOP n 0": the header
inline constexpr std::uint8_t TopAll = 21;   // "TOP n lines": the whole message (Peek)
inline constexpr std::uint8_t ListOne = 22;  // "LIST n": checks the place of a pipelined reply
inline constexpr std::uint8_t Auth = 23;     // "AUTH mechanism [initial-response]" (RFC 5034)
inline constexpr std::uint8_t AuthResponse = 24;  // a base64 line answering a "+ " continuation
inline constexpr std::uint8_t Stat = 25;
}  // namespace pop3kind

// Which bound of TPop3Limits applies to the reply of a request kind.
enum class TReplyBound {
  SingleLine,  // SingleLineReply
  Listing,     // MultiLineReply (LIST, UIDL, CAPA)
  Message,     // MessageReply, whatever the listed size
  Header,      // HeaderReply
};

// One row per request kind: what is sent and how its reply ends. The reply
// check, Exchange and the texts of the failures read this table only.
struct TPop3Request {
  std::uint8_t Kind;
  std::string_view Command;  // command word; empty when nothing is sent (greeting, handshake)
  bool MultiLine;            // "+OK" opens lines ended by "." (RFC 1939 section 3)
  TReplyBound Bound;
};

inline constexpr TPop3Request kPop3Requests[] = {
    {pop3kind::Greeting, "", false, TReplyBound::SingleLine},
    {pop3kind::User, "USER", false, TReplyBound::SingleLine},
    {pop3kind::Pass, "PASS", false, TReplyBound::SingleLine},
    {pop3kind::List, "LIST", true, TReplyBound::Listing},
    {pop3kind::Stat, "STAT", false, TReplyBound::SingleLine},
    {pop3kind::Retr, "RETR", true, TReplyBound::Message},
    {pop3kind::Dele, "DELE", false, TReplyBound::SingleLine},
    {pop3kind::Quit, "QUIT", false, TReplyBound::SingleLine},
    {pop3kind::Capa, "CAPA", true, TReplyBound::Listing},
    {pop3kind::Stls, "STLS", false, TReplyBound::SingleLine},
    {pop3kind::Uidl, "UIDL", true, TReplyBound::Listing},
    {pop3kind::UidlOne, "UIDL", false, TReplyBound::SingleLine},
    {pop3kind::Top, "TOP", true, TReplyBound::Header},
    {pop3kind::TopAll, "TOP", true, TReplyBound::Message},
    {pop3kind::ListOne, "LIST", false, TReplyBound::SingleLine},
    {pop3kind::Auth, "AUTH", false, TReplyBound::SingleLine},
    {pop3kind::AuthResponse, "", false, TReplyBound::SingleLine},  // the line is the argument alone
};

// The row of a kind; null for a kind that is no POP3 request: 0 (bytes that
// arrived while no request was pending) and Handshake (judged by the TLS
// layer).
const TPop3Request* FindPop3Request(std::uint8_t kind);

// The message of a positive multi-line reply (RETR, TOP; status line and
// terminator included): every line but the status line and the final ".",
// dot-unstuffed (RFC 1939 section 3), each followed by CR LF. CR LF, CR and
// LF each end a line; every other byte is kept, NUL included.
std::string MessageOfReply(std::string_view reply);
// The header of the message that the bytes of a multi-line reply begin
// (they may stop anywhere): its lines as MessageOfReply makes them, up to and
// with the empty line that ends it; empty when the bytes hold no empty line.
std::string HeaderOfReply(std::string_view reply);

// Called for each number of a batch, in order, once LastMessage() was
// filled for it (Success true) or its request failed.
using TBatchEvent = std::function<void(int Number, bool Success)>;
// The answer of "UIDL n": success and the id the server gave.
using TIdDone = std::function<void(bool success, const std::string& id)>;

// The POP3 session, asynchronous: every operation starts at once and
// returns; its TDone runs exactly once, later, from the event loop (never
// inside the call that started it), unless Abort() or the destructor ends
// the session first: then it never runs. One operation at a time: starting
// one while another is pending fails it (NotReady). Nothing here waits or
// runs a nested event loop.
class TPop3Client : public QObject {
  Q_OBJECT
 public:
  using TBatchEvent = mavik::TBatchEvent;

  explicit TPop3Client(QObject* parent = nullptr);
  // Closes an open connection without sending anything; no TDone runs.
  ~TPop3Client() override;

  // Settings, read by the next Connect / Login.
  QString Host;          // host name or numeric IPv4 address
  int Port = kPlainPort;  // TCP port; see DefaultPort(TProtocol::Pop3, ...)
  std::string UserName;  // argument of USER, sent as stored
  std::string Password;  // argument of PASS, sent as stored, never shown
  TPop3Authentication Authentication = TPop3Authentication::Password;
  // OAuth2: the access token, sent inside the SASL response, never shown;
  // the caller zeroes it when the session ends.
  std::string AccessToken;
  TSecurity Security = TSecurity::None;
  bool DeleteOnRetrieve = false;  // DELE after each successful RETR
  // Bounds of the replies and of their time; read by every request.
  TPop3Limits Limits;

  // Limit of silence in seconds (0: none); the conversation's TimeOut. It
  // also bounds the time of a reply: a single-line reply must arrive whole
  // within TimeOut seconds, a multi-line reply must average
  // Limits.MinReplyRate bytes a second once TimeOut seconds have passed; a
  // reply that misses that fails as a time-out.
  int TimeOut() const;
  void SetTimeOut(int seconds);
  // Progress while a RETR reply arrives whose listed size is above 0:
  // Total the listed size, Current the bytes received so far (status line and
  // terminator included, so Current can end above Total).
  TProgressEvent OnProgress() const;
  void SetOnProgress(TProgressEvent handler);

  // Trusts these CA certificates too (besides the system's store) for Tls and
  // StartTls. Kept for every later connection.
  void AddCaCertificates(const QList<QSslCertificate>& certificates);

  // Opens the connection to Host:Port and accepts the "+OK" greeting; with
  // StartTls also runs CAPA, STLS and the handshake. False when already
  // connected, when a connection is still open, when Host is empty, or on any
  // failure (then the connection attempt is ended: nothing is left open).
  // Raises ESocketError only when the socket layer fails at once (then done
  // never runs).
  void Connect(TDone done);
  // USER, then PASS: true once the password was accepted (LoggedIn()).
  //
  // With Authentication OAuth2: CAPA first (its SASL line names the
  // mechanisms; what CAPA says before login is not kept in Capabilities()),
  // then OAUTHBEARER when listed, else XOAUTH2 (NoSasl when neither).
  // XOAUTH2 goes as Microsoft documents it: "AUTH XOAUTH2", then the initial
  // response on its own line after the server's "+ ". OAUTHBEARER sends the
  // initial response with the command when the line fits in 255 octets
  // (RFC 5034 section 4), else after the "+ " as XOAUTH2 does. A "+ "
  // after the response is the server's failure: it is read
  // (LastSaslFailure()), answered as the mechanism requires (an empty line
  // for XOAUTH2, "AQ==", a single 0x01, for OAUTHBEARER; RFC 7628 section
  // 3.2.3), and the "-ERR" that follows fails the login: TokenRejected when
  // the failure says the token is expired or invalid, Temporary for the
  // response codes of RFC 3206 as with PASS, Refused otherwise
  // (RefusalNamesCredentials() as after PASS). An empty AccessToken, or a
  // user name or token with a line break, NUL or 0x01, fails as NotReady
  // without a byte sent.
  void Login(TDone done);
  // The server's SASL failure of the last OAuth2 login; Unknown when none
  // was read (no challenge came, or an unreadable one).
  const sasl::TSaslFailure& LastSaslFailure() const { return SaslFailure_; }
  // The mechanism of the last OAuth2 login ("XOAUTH2", "OAUTHBEARER"); empty
  // before one was chosen.
  const std::string& SaslMechanism() const { return SaslMechanism_; }
  // LIST (MessageCount, MessageSizes): false when LIST was refused or failed
  // (then MessageCount() and MessageSizes() are unchanged), and when its
  // last line names a number above Limits.MessageCount (TooManyMessages,
  // MessageCount() -1). Needs LoggedIn().
  void List(TDone done);
  // STAT (RFC 1939 section 5): MessageCount() in 20-odd bytes where LIST
  // takes a line per message; the sizes are then unknown (MessageSizes()
  // empty) and every number up to the count is taken as listed; the ids'
  // digest is of STAT's and UIDL's replies. False as List's, a count above
  // Limits.MessageCount as TooManyMessages, an unreadable reply as Protocol.
  // Needs LoggedIn().
  void Stat(TDone done);
  // RETR Number: LastMessage() gets the message without its status line and
  // terminator, dot-unstuffed, lines ending in CR LF. With DeleteOnRetrieve,
  // DELE follows; its outcome does not change the result (LastFailure() then
  // tells whether DELE failed).
  // False: LastMessage() empty; except a message over Limits.MessageReply
  // (TooLarge, the connection closed): LastMessage() then holds its header
  // when the bytes received held all of it, and LastMessageCut() is true.
  void Retrieve(int Number, TDone done);
  // DELE Number.
  void Delete(int Number, TDone done);

  // CAPA (RFC 2449) after login, read once per session by ReadCapabilities
  // or by the first batch (RetrieveHeaders, RetrieveMessages),
  // so that a session that needs none still sends only USER, PASS, LIST,
  // RETR, QUIT. Keywords as sent, one line each; empty until read and when
  // the server refused CAPA. Emptied when the session ends.
  const std::vector<std::string>& Capabilities() const { return Capabilities_; }
  // True when a capability line's first word is keyword (ASCII
  // case-insensitive).
  bool HasCapability(std::string_view keyword) const;
  // Sends CAPA once per logged-in session; false when not logged in or the
  // session ended (a refusal is not a failure: the list stays empty).
  void ReadCapabilities(TDone done);
  // True once CAPA listed TOP or a TOP worked in this session.
  bool TopKnownToWork() const { return Top_ == TTop::Works; }

  // UIDL (RFC 1939 section 7): entry n holds the unique-id of message n, for
  // n from 0 to MessageCount() (entry 0 is empty). An empty entry means no
  // cacheable id: an id outside 1 to 70 characters 0x21 to 0x7E, an id that
  // two messages share, a number that LIST did not list or that UIDL gave
  // twice, or a number that UIDL did not list. False, with every entry
  // empty, when UIDL was refused or failed, or before a listing was read.
  //
  // A digest of this session's LIST and UIDL replies' bytes, and what a
  // caller may hand the next session of the same account: when its replies
  // have the same digest, the ids are not read again (UniqueIds() stays
  // empty, UniqueIdsUnchanged() is true): nothing in the mailbox changed.
  void ReadUniqueIds(TDone done);
  std::uint64_t UniqueIdsDigest() const { return UniqueIdsDigest_; }
  std::uint64_t KnownUniqueIdsDigest = 0;  // 0: none known
  bool UniqueIdsUnchanged() const { return UniqueIdsUnchanged_; }
  const std::vector<std::string>& UniqueIds() const { return UniqueIds_; }
  // Moves the ids out (UniqueIds() is then empty), for an owner that keeps them.
  std::vector<std::string> TakeUniqueIds() { return std::exchange(UniqueIds_, {}); }
  // "UIDL n": true and the id when the server gave a valid id for Number.
  void UniqueId(int Number, TIdDone done);

  // The header of a message: "TOP n 0" fills LastMessage() (the header and
  // its blank line). Never RETR, which marks the message read on many
  // servers: a server without TOP fails it (Refused). Once the server is
  // known to have no TOP (CAPA did not list it and it was refused, or CAPA
  // answered without it, or Peek had to take RETR) nothing is sent: it fails
  // as refused. Never deletes.
  void RetrieveHeader(int Number, TDone done);
  // Batches: for each number in order, onEach(number, success) runs right
  // after LastMessage() was filled for it. Pipelined (at most
  // kPipelineRequests numbers or Limits.PipelineBytes bytes of commands in
  // flight) when the server announces PIPELINING and OneRequestAtATime is
  // false, one request at a time otherwise; with DeleteOnRetrieve,
  // RetrieveMessages goes one at a time. Pipelined, each TOP or RETR is
  // followed by "LIST n", whose reply must be "+OK n ..." (or a refusal
  // when the retrieval was refused): a reply taken for another one, as an
  // unasked-for or reordered reply would make it, ends the session as
  // Protocol before onEach runs for that number. So do reply bytes left
  // after the batch's last reply, in either mode: a caller that keeps what
  // onEach gave must drop it when the batch fails as Protocol. A refusal
  // (-ERR) fails that number only. False when the session ended (closed,
  // time-out, bound, protocol, not logged in); the numbers not reached get
  // no call. A pipelined batch that times out after a reply came sets
  // PipelineStalled(): the server announced PIPELINING but does not take
  // requests ahead. onEach never runs inside the call that started the batch; it may
  // call Abort or Quit (then no further number is reached), but must not
  // destroy the client. onEach should not throw: an exception of onEach
  // aborts the session (done never runs) and goes on up the stack that
  // delivered the reply (for a reply read from the socket, the socket layer
  // hands it to the handler set with SetAsyncErrorHandler; for a number
  // that failed without a request, it reaches the event loop, which Qt does
  // not support). RetrieveHeaders sends TOP only (see
  // RetrieveHeader): once the server is known to have no TOP, every number
  // left fails as refused without a request.
  void RetrieveHeaders(const std::vector<int>& Numbers, TBatchEvent onEach, TDone done);
  void RetrieveMessages(const std::vector<int>& Numbers, TBatchEvent onEach, TDone done);
  // The whole message without marking it read on the server where that can
  // be helped: "TOP n L" with L above any line count of its listed size when
  // TOP is there, RETR otherwise (a server that did not announce TOP and
  // refuses it; PeekUsedRetrieve() then says so). Never deletes.
  void Peek(int Number, TDone done);
  // True when the last Peek sent RETR: the server may count the message as
  // read.
  bool PeekUsedRetrieve() const { return PeekUsedRetrieve_; }
  static constexpr int kPipelineRequests = 1024;
  // Never pipelines, even where the server announces PIPELINING.
  bool OneRequestAtATime = false;
  // The last batch was pipelined and timed out after some reply had come.
  bool PipelineStalled() const { return PipelineStalled_; }

  // Frees the last retrieved message and the conversation's reply buffers,
  // then, when the session received kTrimAfterBytes or more, gives the free
  // heap back to the system (glibc), so that nothing of a session stays
  // resident.
  void ReleaseMessage();
  // Sends QUIT when connected, then always closes the connection and resets
  // the state, so the session is ended whatever happened before. True only
  // when QUIT was answered "+OK". While another operation is pending no QUIT
  // is sent: the connection is closed, the pending operation fails (Closed)
  // and this one is refused (NotReady), both dones running as usual.
  void Quit(TDone done);
  // Closes the connection (or the attempt) at once without sending anything,
  // and resets the state; the pending operation's done never runs.
  // LastFailure() and LastError() stay as they were.
  void Abort();

  // An operation is pending (its done has not run yet).
  bool Busy() const;
  bool Connected() const { return Connected_; }
  bool LoggedIn() const { return LoggedIn_; }
  // Number of the last message listed; 0 for an empty mailbox; -1 while no
  // listing has been read (or its last line had no usable number).
  int MessageCount() const { return MessageCount_; }
  // Size in octets by message number; entry 0 holds 0; numbers not listed
  // hold 0; empty until a listing with MessageCount > 0 was read.
  const std::vector<std::int32_t>& MessageSizes() const { return MessageSizes_; }
  // The last retrieved message (bytes).
  const std::string& LastMessage() const { return LastMessage_; }
  // True when the last retrieval (Retrieve, Peek, a RetrieveMessages
  // request) failed for a message over Limits.MessageReply and LastMessage()
  // holds its header only.
  bool LastMessageCut() const { return LastMessageCut_; }

  TPop3Failure LastFailure() const { return LastFailure_; }
  // The last request was refused for the user name or the password: its
  // refusal carries the response code [AUTH] (RFC 3206) or no response code
  // (RFC 2449 section 8) at all. Meaningful after a refused USER or PASS.
  bool RefusalNamesCredentials() const;
  // Readable reason of the last failure (French, for the user); empty after a
  // success. Never holds the password or the server's reply text.
  QString LastError() const { return LastError_; }

  // The conversation, created and owned by the client.
  TSocketConversation* Talk() const { return Talk_.get(); }

 private:
  // Unknown: neither CAPA nor any TOP told; Works: CAPA listed it or a TOP
  // worked; Refused: CAPA did not list it, or the server refused TOP when
  // CAPA did not list it, or refused TOP for a message that RETR then gave.
  enum class TTop { Unknown, Works, Refused };
  // Idle: no operation; Running: its requests are under way; Ending: its
  // done is posted and has not run yet.
  enum class TPhase { Idle, Running, Ending };
  // What follows a request or a step: success as the request's outcome (a
  // failure already in LastFailure()).
  using TThen = std::function<void(bool success)>;
  struct TBatch;

  void CheckReply(std::uint8_t Kind, const std::string& Reply, bool& Success);
  void TalkFailure(std::uint8_t Kind, std::uint8_t Status);
  void TalkClosed();
  // The conversation's request ended: runs what follows it.
  void TalkEnded();

  // Starts an operation with ClearFailure(); false (done refused) when
  // another one is pending.
  bool Begin(TDone done);
  // Ends the running operation: its done is posted.
  void Finish(bool success);
  // After an accepted reply: true while the connection is still open;
  // otherwise the operation finishes as Closed and false.
  bool StillOpen();
  // Another operation is pending: done runs later with false, while
  // LastFailure() says NotReady; the pending operation's failure is left as
  // it was.
  void Refuse(TDone done);

  // Sends the command of kind (with its argument, when not empty); then
  // runs from the event loop once its reply ended, with the failure set when
  // it failed. The row of kind gives the terminator and the bound.
  void Exchange(std::uint8_t kind, std::string_view argument, int number, TThen then);
  // Prepares the conversation for the reply of a request of this kind.
  void ExpectKind(const TPop3Request& row, int number);
  // Ends a failed request: the failure from the callbacks, or Refused.
  // Always false.
  bool RequestFailed(std::uint8_t kind);
  void Greeted(bool success);
  // Login with Authentication OAuth2: CAPA, then AUTH.
  void LoginOAuth2();
  // The reply to AUTH or to a response line: "+OK", a "+ " continuation
  // (the response is due, or the server's failure came), or a failure.
  void AuthReplied(bool success);
  // Zeroes and frees the base64 response that waits for its continuation.
  void ForgetSaslResponse();
  void StartTlsSession();
  // Ends a failed Connect: nothing is left open.
  void FailConnect();
  void ReadListing(const std::string& reply);
  bool SessionOpen() const;
  bool Ready() const;
  void ResetState();
  // Closes the connection (or the attempt) without sending anything and
  // resets the state; what the conversation waited for is dropped.
  void CloseConnection();
  void SetFailure(TPop3Failure failure, std::uint8_t kind = 0);
  void ClearFailure();
  // Takes the multi-line reply just received as LastMessage().
  void TakeMessage();
  // Empties LastMessage() before a retrieval.
  void ForgetMessage();
  // After a failed retrieval: the header of a message over its bound, if any.
  void KeepCutHeader();
  // The steps under the operations. Each one starts with ClearFailure() and
  // runs then once; then runs inside the call only when nothing was sent.
  // One retrieval of kind Retr, Top or TopAll, without DELE; the fall-back
  // of TopAll to RETR included.
  void RetrieveKind(std::uint8_t kind, int Number, TThen then);
  void RetrieveByRetr(int Number, bool peek, TThen then);
  // RETR, then DELE with DeleteOnRetrieve.
  void RetrieveStep(int Number, TThen then);
  void DeleteStep(int Number, TThen then);
  void CapabilitiesStep(TThen then);
  // A refused TOP when CAPA was read and did not list it: the server has none.
  void NoteTopRefused();
  void RunBatch(std::uint8_t kind, const std::vector<int>& Numbers, TBatchEvent onEach, TDone done);
  // Runs the batch on from its next number until it must wait for a reply.
  void BatchStep();
  // The outcome of the batch's next number: ends the batch when it failed
  // the session, else runs onEach. False when the batch is over (ended,
  // aborted, or ended from onEach).
  bool BatchEach(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation);
  // A pipelined retrieval's reply ended: its LIST n reply is read next.
  // False when the batch is over or its next reply has not come yet.
  bool QueuedReply(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation);
  // The LIST n reply after a pipelined retrieval ended: the retrieval's
  // outcome goes to BatchEach when it is the reply asked for, else the
  // session ends as Protocol. As BatchEach.
  bool PlaceChecked(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation);
  // Ends the running operation on a reply out of place: closes the
  // connection, fails as Protocol.
  void FailProtocol();
  std::string ArgumentOf(std::uint8_t kind, int number) const;

  std::unique_ptr<TSocketConversation> Talk_;
  QList<QSslCertificate> CaCertificates_;
  bool Connected_ = false;
  bool LoggedIn_ = false;
  int MessageCount_ = -1;
  std::vector<std::int32_t> MessageSizes_;
  std::vector<bool> Listed_;  // by number: given by a line of the last listing
  bool ListingTooLong_ = false;  // the last listing went past Limits.MessageCount
  std::string LastMessage_;
  bool LastMessageCut_ = false;
  std::string CutHeader_;  // the header of a message that outgrew its bound
  std::vector<std::string> Capabilities_;
  bool CapabilitiesRead_ = false;
  TTop Top_ = TTop::Unknown;
  bool PeekUsedRetrieve_ = false;
  std::uint64_t ReceivedAtRelease_ = 0;  // Talk_->ReceivedBytes() at the last ReleaseMessage
  bool PipelineStalled_ = false;
  std::vector<std::string> UniqueIds_;
  std::uint64_t ListingDigest_ = 0;    // of the last LIST reply
  std::uint64_t UniqueIdsDigest_ = 0;  // of the last LIST and UIDL replies
  bool UniqueIdsUnchanged_ = false;
  std::string Id_;  // the id of the last "UIDL n"
  // OAuth2 login: where AUTH is in its exchange.
  enum class TSaslStep { None, ResponseDue, ResponseSent, Acknowledged };
  TSaslStep SaslStep_ = TSaslStep::None;
  std::string SaslResponse_;  // the base64 response while it waits for "+ "; zeroed
  std::string SaslMechanism_;
  sasl::TSaslFailure SaslFailure_;
  TPop3Failure LastFailure_ = TPop3Failure::None;
  TPop3Failure PendingFailure_ = TPop3Failure::None;  // set by the callbacks during a request
  QString LastError_;

  TPhase Phase_ = TPhase::Idle;
  TDone Done_;                    // of the running operation
  TThen Then_;                    // what follows the request the conversation has under way
  std::shared_ptr<TBatch> Batch_;  // the running batch; shared with the steps that run it
  std::uint64_t Generation_ = 0;   // bumped by Abort and the destructor: drops every posted done
};

}  // namespace mavik
