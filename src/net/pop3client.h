// The POP3 session (RFC 1939: USER, PASS, LIST, RETR, DELE, QUIT, and the
// optional UIDL and TOP), with TLS from the first byte (RFC 8314) or STARTTLS
// (CAPA, STLS; RFC 2449, RFC 2595), and batches of retrievals pipelined when
// the server announces PIPELINING (RFC 2449 section 6.6).
//
// Every operation sends its commands through the conversation, waits for the
// replies (the event loop keeps running meanwhile) and returns a success
// flag: server refusals, time-outs, TLS failures and lost connections are
// reported through that flag and LastFailure()/LastError(), never as
// exceptions. The only exceptions are those of the socket layer when opening
// fails at once (ESocketError) and those of the message component's Fill.
// One operation at a time: do not call into the client from a handler that
// runs during a wait.
//
// The password is sent only after the server's certificate was verified
// (Tls, StartTls) and never appears in LastError() or any other text.
#pragma once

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
#include <vector>

namespace mail {
class TMailMessage;
}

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
    {pop3kind::Retr, "RETR", true, TReplyBound::Message},
    {pop3kind::Dele, "DELE", false, TReplyBound::SingleLine},
    {pop3kind::Quit, "QUIT", false, TReplyBound::SingleLine},
    {pop3kind::Capa, "CAPA", true, TReplyBound::Listing},
    {pop3kind::Stls, "STLS", false, TReplyBound::SingleLine},
    {pop3kind::Uidl, "UIDL", true, TReplyBound::Listing},
    {pop3kind::UidlOne, "UIDL", false, TReplyBound::SingleLine},
    {pop3kind::Top, "TOP", true, TReplyBound::Header},
    {pop3kind::TopAll, "TOP", true, TReplyBound::Message},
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

// Called for each number of a batch, in order, once LastMessage() and the
// MailMessage were filled for it (Success true) or its request failed.
using TBatchEvent = std::function<void(int Number, bool Success)>;

class TPop3Client : public QObject {
  Q_OBJECT
 public:
  using TBatchEvent = mavik::TBatchEvent;

  explicit TPop3Client(QObject* parent = nullptr);
  // Closes an open connection without sending anything.
  ~TPop3Client() override;

  // Settings, read by the next Connect / Login.
  QString Host;          // host name or numeric IPv4 address
  int Port = 110;        // TCP port; see DefaultPort()
  std::string UserName;  // argument of USER, sent as stored
  std::string Password;  // argument of PASS, sent as stored, never shown
  TSecurity Security = TSecurity::None;
  bool DeleteOnRetrieve = false;  // DELE after each successful RETR
  // Receives each retrieved message (Reset, then Fill); not owned; may be null.
  mail::TMailMessage* MailMessage = nullptr;
  // Bounds of the replies and of their time; read by every request.
  TPop3Limits Limits;

  // 110, or 995 for Tls.
  static int DefaultPort(TSecurity security) { return mavik::DefaultPort(security); }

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
  // Raises ESocketError only when the socket layer fails at once.
  bool Connect();
  // USER, PASS, then LIST (MessageCount, MessageSizes). Returns LoggedIn():
  // true once the password was accepted, even when LIST then failed (then
  // MessageCount and MessageSizes are unchanged).
  bool Login();
  // RETR Number: LastMessage() gets the message without its status line and
  // terminator, dot-unstuffed, lines ending in CR LF; then MailMessage (when
  // set) is Reset and Filled with it (exceptions of Fill propagate). With
  // DeleteOnRetrieve, DELE follows; its outcome does not change the result
  // (LastFailure() then tells whether DELE failed).
  // False: LastMessage() empty, MailMessage untouched; except a message over
  // Limits.MessageReply (TooLarge, the connection closed): LastMessage() then
  // holds its header when the bytes received held all of it, and
  // LastMessageCut() is true.
  bool Retrieve(int Number);
  // DELE Number.
  bool Delete(int Number);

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
  bool ReadCapabilities();

  // UIDL (RFC 1939 section 7): entry n holds the unique-id of message n, for
  // n from 0 to MessageCount() (entry 0 is empty). An empty entry means no
  // cacheable id: an id outside 1 to 70 characters 0x21 to 0x7E, an id that
  // two messages share, a number that LIST did not list or that UIDL gave
  // twice, or a number that UIDL did not list. False, with every entry
  // empty, when UIDL was refused or failed, or before a listing was read.
  bool ReadUniqueIds();
  const std::vector<std::string>& UniqueIds() const { return UniqueIds_; }
  // "UIDL n": true and id set when the server gave a valid id for Number.
  bool UniqueId(int Number, std::string& id);

  // The header of a message: "TOP n 0" fills LastMessage() (the header and
  // its blank line) and MailMessage like Retrieve. When TOP is refused by a
  // server whose CAPA did not announce it, or CAPA did not list it, RETR
  // takes its place for the rest of the session (remembered once a RETR so
  // taken succeeded). Never deletes.
  bool RetrieveHeader(int Number);
  // Batches: for each number in order, onEach(number, success) runs right
  // after LastMessage() and MailMessage were filled for it. Pipelined (at
  // most kPipelineRequests requests or kPipelineBytes bytes of commands in
  // flight) when the server announces PIPELINING, one request at a time
  // otherwise; with DeleteOnRetrieve, RetrieveMessages goes one at a time.
  // A refusal (-ERR) fails that number only. False when the session ended
  // (closed, time-out, bound, not logged in); the numbers not reached get no
  // call. Exceptions of Fill and of onEach propagate (the session is then
  // aborted).
  bool RetrieveHeaders(const std::vector<int>& Numbers, const TBatchEvent& onEach);
  bool RetrieveMessages(const std::vector<int>& Numbers, const TBatchEvent& onEach);
  // The whole message without marking it read on the server: "TOP n L" with
  // L above any line count of its listed size when TOP is there (as for
  // RetrieveHeader), RETR otherwise. Never deletes.
  bool Peek(int Number);
  static constexpr int kPipelineRequests = 1024;
  static constexpr std::size_t kPipelineBytes = 16 * 1024;

  // Frees the last retrieved message, the conversation's reply buffers and
  // resets MailMessage (when set, its texts' memory freed too), then gives
  // the free heap back to the system (glibc), so that nothing of a check
  // stays resident.
  void ReleaseMessage();
  // Sends QUIT when connected, then always closes the connection and resets
  // the state, so the session is ended whatever happened before. True only
  // when QUIT was answered "+OK".
  bool Quit();
  // Closes the connection (or the attempt) at once without sending anything,
  // and resets the state; LastFailure() and LastError() stay as they were.
  void Abort();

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
  // Readable reason of the last failure (French, for the user); empty after a
  // success. Never holds the password or the server's reply text.
  QString LastError() const { return LastError_; }

  // The conversation, created and owned by the client.
  TSocketConversation* Talk() const { return Talk_.get(); }

 private:
  enum class TTop { Unknown, Works, Refused };

  void CheckReply(std::uint8_t Kind, const std::string& Reply, bool& Success);
  void TalkFailure(std::uint8_t Kind, std::uint8_t Status);
  void TalkClosed();

  // Sends the command of kind (with its argument, when not empty) and waits
  // for its reply; the row of kind gives the terminator and the bound.
  bool Exchange(std::uint8_t kind, std::string_view argument = {}, int number = 0);
  // Prepares the conversation for the reply of a request of this kind.
  void ExpectKind(const TPop3Request& row, int number);
  // Ends a failed request: the failure from the callbacks, or Refused.
  bool RequestFailed(std::uint8_t kind);
  bool StartTlsSession();
  void ReadListing(const std::string& reply);
  bool SessionOpen() const;
  bool Ready() const;
  void ResetState();
  void SetFailure(TPop3Failure failure, std::uint8_t kind = 0);
  void ClearFailure();
  // Takes the multi-line reply just received as LastMessage() and fills
  // MailMessage.
  void TakeMessage();
  // Empties LastMessage() before a retrieval.
  void ForgetMessage();
  // After a failed retrieval: the header of a message over its bound, if any.
  void KeepCutHeader();
  // One retrieval of kind Retr, Top or TopAll, without DELE; the fall-back
  // from TOP to RETR included.
  bool RetrieveKind(std::uint8_t kind, int Number);
  bool RunBatch(std::uint8_t kind, const std::vector<int>& Numbers, const TBatchEvent& onEach);
  std::string ArgumentOf(std::uint8_t kind, int number) const;

  std::unique_ptr<TSocketConversation> Talk_;
  QList<QSslCertificate> CaCertificates_;
  bool Connected_ = false;
  bool LoggedIn_ = false;
  int MessageCount_ = -1;
  std::vector<std::int32_t> MessageSizes_;
  std::vector<bool> Listed_;  // by number: given by a line of the last listing
  std::string LastMessage_;
  bool LastMessageCut_ = false;
  std::string CutHeader_;  // the header of a message that outgrew its bound
  std::vector<std::string> Capabilities_;
  bool CapabilitiesRead_ = false;
  TTop Top_ = TTop::Unknown;
  std::vector<std::string> UniqueIds_;
  TPop3Failure LastFailure_ = TPop3Failure::None;
  TPop3Failure PendingFailure_ = TPop3Failure::None;  // set by the callbacks during a wait
  QString LastError_;
};

}  // namespace mavik
