// The IMAP session of a notifier (RFC 3501): the greeting (OK, PREAUTH,
// BYE), CAPABILITY, STARTTLS (RFC 2595, RFC 8314 for TLS from the first
// byte), LOGIN or AUTHENTICATE PLAIN with an initial response (RFC 4959),
// EXAMINE INBOX (read-only), UID SEARCH UNSEEN, UID FETCH of header fields
// and of one message (BODY.PEEK, so no flag changes), IDLE (RFC 2177), NOOP
// and LOGOUT. Those change nothing in the mailbox. The user's actions on one
// message are apart: SELECT INBOX, UID STORE of a flag, UID EXPUNGE (RFC
// 4315) and UID MOVE (RFC 6851) to the Trash that LIST names (RFC 6154);
// never a plain EXPUNGE, which would remove every message flagged \Deleted.
//
// Operations are queued: each one is sent, with its own tag, once the one
// before it has ended, one command in flight at a time. Every operation
// returns at once; its TDone runs exactly once, later, from the event loop
// (never inside the call that started it), unless Abort() or the destructor
// ends the session first: then it never runs. Server refusals, time-outs, TLS
// failures and lost connections are reported through the success flag and
// LastFailure()/LastError(), never as exceptions (a socket that cannot be
// opened at all fails Connect as Connection).
//
// The password is sent only after the server's certificate was verified
// (Tls, StartTls) or when the user chose no security, and never appears in
// LastError() or any other text.
//
// An account that signs in with OAuth2 (Authentication OAuth2) logs in with
// AUTHENTICATE and the SASL mechanism OAUTHBEARER or XOAUTH2 (RFC 7628); its
// access token is as secret as a password and goes under the same rule.
#pragma once

#include "net/done.h"
#include "net/imapresponse.h"
#include "net/netlimits.h"
#include "net/sasl.h"
#include "net/security.h"
#include "net/socketconversation.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mavik {

// What ended the last failed operation; None after a success.
enum class TImapFailure {
  None,
  NotReady,       // not connected / not logged in / no mailbox examined / no host / no IDLE
  Lookup,         // the host name could not be resolved
  Connection,     // refused, reset or otherwise failed at the socket level
  Tls,            // TLS handshake or certificate verification failed
  NoStartTls,     // StartTls: the server does not offer STARTTLS, refused it, or greeted with PREAUTH
  LoginDisabled,  // the server announces LOGINDISABLED and offers no AUTH=PLAIN (RFC 3501 section 6.2.3)
  TimeOut,        // TimeOut seconds without data, or DONE unanswered for Limits.DoneSeconds
  Refused,        // NO or BAD to the command; a greeting BYE
  // NO with the response code UNAVAILABLE or INUSE (RFC 5530): not a
  // judgement of the credentials; the same login may work later.
  Temporary,
  Gone,           // the message asked for is no longer in the mailbox
  Closed,         // the server closed the connection or said BYE
  TooLarge,       // a response outgrew a bound of Limits; the connection was closed
  Protocol,       // bytes that are no response, or a response out of place; the connection was closed
  // OAuth2: the server refused the access token as expired, revoked or
  // invalid (its SASL failure says so, LastSaslFailure()). A new access
  // token may be accepted; the connection stays open.
  TokenRejected,
  // OAuth2: no AUTH=OAUTHBEARER nor AUTH=XOAUTH2 among the capabilities;
  // nothing was sent. The connection stays open.
  NoSasl,
};

// A header fetched by FetchHeaders: what the headline needs.
struct TImapHeader {
  std::uint32_t Uid = 0;
  std::int64_t Size = -1;  // RFC822.SIZE; -1 when the server gave none
  // The fields asked for (kImapHeaderFields), as the server gave them, with
  // the empty line that ends them.
  std::string Header;
};

// The header fields a headline is made from: the sender's name and the
// subject, the charset of 8-bit text, the date and id.
inline constexpr std::string_view kImapHeaderFields = "FROM SUBJECT DATE MESSAGE-ID CONTENT-TYPE";

// What the server said while the session was idle (RFC 2177): "* n EXISTS",
// "* n EXPUNGE", "* n FETCH" (a flag change), with n.
struct TImapIdleEvent {
  enum class TKind { Exists, Expunge, Fetch };
  TKind Kind;
  std::uint64_t Number;
};

using TImapHeaderEvent = std::function<void(const TImapHeader& header)>;
using TImapIdleHandler = std::function<void(const TImapIdleEvent& event)>;

class TImapClient : public QObject {
  Q_OBJECT
 public:
  explicit TImapClient(QObject* parent = nullptr);
  // Closes an open connection without sending anything; no TDone runs.
  ~TImapClient() override;

  // Settings, read by the next Connect / Login.
  QString Host;                  // host name or numeric address
  int Port = kImapPlainPort;     // see DefaultPort(TProtocol::Imap, ...)
  std::string UserName;          // sent as stored
  std::string Password;          // sent as stored, never shown
  TAuthentication Authentication = TAuthentication::Password;
  // OAuth2: the access token, sent inside the SASL response, never shown;
  // the caller zeroes it when the session ends.
  std::string AccessToken;
  TSecurity Security = TSecurity::None;
  TImapLimits Limits;            // read by every response

  // Limit of silence in seconds for an answer (0: none); not applied while
  // the session is idle (IDLE accepted, DONE not sent).
  int TimeOut() const { return TimeOut_; }
  void SetTimeOut(int seconds) { TimeOut_ = seconds; }

  // Trusts these CA certificates too (besides the system's store) for Tls
  // and StartTls. Kept for every later connection. A certificate the user
  // chose to trust goes to Talk()->ClientSocket()->Socket()->TrustedCertificate.
  void AddCaCertificates(const QList<QSslCertificate>& certificates);

  // Opens the connection and reads the greeting: OK (Connected()), PREAUTH
  // (Connected() and LoggedIn()), BYE (Refused). Capabilities() are known
  // when it succeeds (from the greeting's code or CAPABILITY). With
  // StartTls: STARTTLS, the handshake, and CAPABILITY again over TLS, the
  // bytes received before the handshake dropped; a server without STARTTLS
  // fails it (NoStartTls), never falling back to clear text. On failure
  // nothing is left open.
  void Connect(TDone done);
  // AUTHENTICATE PLAIN when the server offers AUTH=PLAIN (its initial
  // response in the command with SASL-IR, RFC 4959), LOGIN otherwise (its
  // arguments as quoted strings, or literals for 8-bit bytes); fails as
  // LoginDisabled when the server announces LOGINDISABLED and no AUTH=PLAIN.
  // Without a verified TLS session and Security not None, nothing is sent
  // (Tls). Capabilities() are read again after the login.
  //
  // With Authentication OAuth2: AUTHENTICATE with the mechanism that
  // sasl::ChooseOAuthMechanism picks among the AUTH= capabilities (NoSasl
  // when neither is offered), its initial response in the command when the
  // server has SASL-IR (RFC 4959), else on its own line after the server's
  // "+". A "+" after the response is the server's failure: it is read
  // (LastSaslFailure()) and answered as the mechanism requires (an empty
  // line for XOAUTH2, "AQ==", a single 0x01, for OAUTHBEARER; RFC 7628
  // section 3.2.3); a second one is cancelled with "*" (RFC 3501 section
  // 6.2.2). The NO that follows fails the login: TokenRejected when the
  // failure says the token is expired or invalid, Temporary for the codes
  // of RFC 5530, Refused otherwise. An empty AccessToken, or a user name or
  // token that sasl::FitsSaslResponse refuses, fails as NotReady without a
  // byte sent.
  void Login(TDone done);
  // The server's SASL failure of the last OAuth2 login; Unknown when none
  // was read.
  const sasl::TSaslFailure& LastSaslFailure() const { return SaslFailure_; }
  // The mechanism of the last OAuth2 login; empty before one was chosen.
  const std::string& SaslMechanism() const { return SaslMechanism_; }
  // EXAMINE INBOX (RFC 3501 section 6.3.2; read-only): UidValidity(),
  // Exists(), UidNext().
  void ExamineInbox(TDone done);
  // UID SEARCH UNSEEN: Uids(), ascending.
  void SearchUnseen(TDone done);
  // UID FETCH of UID, RFC822.SIZE and BODY.PEEK[HEADER.FIELDS (...)] for
  // these UIDs (in commands of at most kUidsPerFetch): onEach runs for each
  // header that comes, in the server's order; UIDs no longer there get
  // none. onEach may call Abort but must not destroy the client.
  void FetchHeaders(const std::vector<std::uint32_t>& uids, TImapHeaderEvent onEach, TDone done);
  static constexpr std::size_t kUidsPerFetch = 500;
  // UID FETCH of RFC822.SIZE and BODY.PEEK[]<0.Limits.MessageLiteral>: the
  // message, or its first Limits.MessageLiteral bytes (LastMessageCut()),
  // in LastMessage(). Gone when the server sent no such message.
  void FetchMessage(std::uint32_t uid, TDone done);
  const std::string& LastMessage() const { return LastMessage_; }
  bool LastMessageCut() const { return LastMessageCut_; }

  // The user's actions on one message; each changes the mailbox.
  // SELECT INBOX (RFC 3501 section 6.3.1; read-write), read as EXAMINE is:
  // Examined() and Selected() once it succeeded.
  void SelectInbox(TDone done);
  // UID STORE uid +FLAGS (flag) (section 6.4.6): not .SILENT, so that the
  // FETCH the server answers with tells the message is there; a UID that no
  // longer is gets none (the server changes nothing) and fails as Gone.
  // Needs Selected().
  void AddFlag(std::uint32_t uid, std::string_view flag, TDone done);
  // UID STORE uid -FLAGS.SILENT (flag): undoes AddFlag. Needs Selected().
  void RemoveFlag(std::uint32_t uid, std::string_view flag, TDone done);
  // UID EXPUNGE uid (RFC 4315 section 2.1): removes that message if it is
  // flagged \Deleted, and no other. Needs UIDPLUS (NotReady otherwise) and
  // Selected().
  void ExpungeUid(std::uint32_t uid, TDone done);
  // The mailbox of the \Trash attribute (RFC 6154) in TrashMailbox(), empty
  // when the server names none: LIST (SPECIAL-USE) "" "*" where the server
  // has LIST-EXTENDED (RFC 5258), LIST "" "*" otherwise. Needs SPECIAL-USE
  // (NotReady otherwise).
  void FindTrash(TDone done);
  const std::string& TrashMailbox() const { return TrashMailbox_; }
  // UID MOVE uid mailbox (RFC 6851): Gone when the server moved nothing
  // (no COPYUID naming uid, no EXPUNGE). Needs MOVE and Selected().
  void MoveUid(std::uint32_t uid, const std::string& mailbox, TDone done);
  // IDLE: once the server accepted it (Idling()), onEvent runs for each
  // EXISTS, EXPUNGE and FETCH it sends; StopIdle() sends DONE, and done runs
  // once the server answered it. An answer that does not come within
  // Limits.DoneSeconds (0: no deadline) ends the session (TimeOut,
  // connection closed). An
  // operation queued meanwhile stops the idle first. Needs the IDLE
  // capability (NotReady otherwise). The caller should stop and start
  // again within 29 minutes (RFC 2177 section 3). onEvent may call
  // StopIdle or Abort but must not destroy the client.
  void Idle(TImapIdleHandler onEvent, TDone done);
  void StopIdle();
  bool Idling() const { return Idle_ == TIdle::Accepted; }
  void Noop(TDone done);
  // LOGOUT when connected, then always closes the connection; true only
  // when the server answered it.
  void Logout(TDone done);
  // Closes the connection at once without sending anything; the pending
  // and queued operations' dones never run. LastFailure() and LastError()
  // stay as they were.
  void Abort();

  // An operation is pending or queued.
  bool Busy() const { return Current_ != nullptr || Ending_ || !Queue_.empty(); }
  bool Connected() const { return Connected_; }
  bool LoggedIn() const { return LoggedIn_; }
  bool Examined() const { return Examined_; }
  // The examined mailbox was opened read-write (SelectInbox).
  bool Selected() const { return Selected_; }
  // Capabilities as sent (RFC 3501 section 7.2.1), the last ones known.
  const std::vector<std::string>& Capabilities() const { return Capabilities_; }
  // ASCII case-insensitive.
  bool HasCapability(std::string_view name) const;
  std::uint32_t UidValidity() const { return UidValidity_; }  // 0: not known
  std::uint32_t UidNext() const { return UidNext_; }          // 0: not known
  // Messages in the examined mailbox, kept up to date by EXISTS and
  // EXPUNGE; -1 before EXAMINE.
  std::int64_t Exists() const { return Exists_; }
  const std::vector<std::uint32_t>& Uids() const { return Uids_; }

  TImapFailure LastFailure() const { return LastFailure_; }
  // Readable reason of the last failure (French, for the user); empty after
  // a success. Never holds the password or the server's text.
  QString LastError() const { return LastError_; }

  // The conversation, created and owned by the client.
  TSocketConversation* Talk() const { return Talk_.get(); }

 private:
  struct TCommand;
  struct THeaderFetch;
  struct TJob {
    std::function<void()> Start;
    TDone Done;
  };
  // Requested: IDLE sent, no "+" yet; Accepted: "+" came, DONE not sent;
  // Done: DONE sent, tagged answer awaited.
  enum class TIdle { None, Requested, Accepted, Done };
  // What the conversation has under way for the client.
  enum class TWait { Nothing, Read, Handshake };

  void Enqueue(std::function<void()> start, TDone done);
  void StartNext();
  // Ends the running operation: its done is posted, then the next one starts.
  void Finish(bool success);
  // Sends a command (without tag and CR LF; more parts go one per
  // continuation request, for literals). The handlers of the command run for
  // its untagged responses and its tagged one.
  void Send(std::string_view name, std::vector<std::string> parts, std::unique_ptr<TCommand> command);
  // Reads more once the bytes received hold no whole answer.
  void WaitForMore();
  void TalkFailure(std::uint8_t status);
  void TalkEnded();
  void Pump();
  void Dispatch(TImapResponse& response);
  void Untagged(TImapResponse& response);
  void ReadCode(const TImapResponse& response);
  void Greeted(const TImapResponse& response);
  void AfterGreeting();
  void StartTlsSession();
  void Secured();
  void ReadCapabilities(std::function<void()> then);
  // EXAMINE INBOX or SELECT INBOX.
  void OpenInbox(bool readWrite, TDone done);
  // UID STORE uid <change> (flag); gone: the server answered without a FETCH of uid.
  void StoreFlag(std::uint32_t uid, std::string_view change, std::string_view flag, bool requireFetch, TDone done);
  void LoginStep();
  // Login with Authentication OAuth2: AUTHENTICATE OAUTHBEARER or XOAUTH2.
  void LoginOAuth2();
  // The login was accepted: the capabilities are read again when it gave none.
  void SignedIn();
  // Sends the UID FETCH of the next UIDs of fetch, or finishes it.
  void FetchHeaderChunk(const std::shared_ptr<THeaderFetch>& fetch);
  void SendDone();
  // Ends the session: the connection closed, the running operation failed.
  void FailSession(TImapFailure failure);
  // The tagged answer was NO or BAD (or BYE): Refused or Temporary.
  void Refuse(const TImapResponse& response, std::string_view command);
  void SetFailure(TImapFailure failure, std::string_view command = {});
  void ClearFailure();
  void CloseConnection();
  void ResetState();
  bool SessionOpen() const;
  // True when ready for a command of the logged-in state; otherwise the
  // operation fails as NotReady.
  bool Check(bool condition);

  std::unique_ptr<TSocketConversation> Talk_;
  QList<QSslCertificate> CaCertificates_;
  int TimeOut_ = 60;
  QTimer DoneTimer_;
  std::string In_;          // received, from InPos_ not read yet
  std::size_t InPos_ = 0;
  std::size_t Needed_ = 0;  // the reader's last hint
  bool NeedLineEnd_ = false;
  std::size_t LineEndScan_ = 0;  // from InPos_: no LF before it since the reader's last NeedMore
  TWait Wait_ = TWait::Nothing;
  std::uint32_t NextTag_ = 1;
  std::unique_ptr<TCommand> Command_;  // the command in flight
  std::unique_ptr<TJob> Current_;      // the running operation
  bool Ending_ = false;                // its done is posted and has not run yet
  std::deque<TJob> Queue_;
  bool Connected_ = false;
  bool LoggedIn_ = false;
  bool Examined_ = false;
  bool Selected_ = false;
  bool Greeting_ = false;  // the greeting is awaited
  TIdle Idle_ = TIdle::None;
  bool StopIdleAsked_ = false;
  TImapIdleHandler OnIdle_;
  std::vector<std::string> Capabilities_;
  bool CapabilitiesKnown_ = false;
  std::uint32_t UidValidity_ = 0;
  std::uint32_t UidNext_ = 0;
  std::int64_t Exists_ = -1;
  std::vector<std::uint32_t> Uids_;
  std::string LastMessage_;
  std::string TrashMailbox_;
  bool LastMessageCut_ = false;
  TImapFailure LastFailure_ = TImapFailure::None;
  TImapFailure PendingFailure_ = TImapFailure::None;  // set by the conversation's callbacks
  QString LastError_;
  sasl::TSaslFailure SaslFailure_;
  std::string SaslMechanism_;
  std::uint64_t Generation_ = 0;  // bumped by Abort and the destructor: drops every posted done
  std::uint64_t Epoch_ = 0;       // bumped by each close of the connection
};

}  // namespace mavik
