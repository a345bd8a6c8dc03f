// Asynchronous request/reply exchanges over TAsyncSocket.
//
// A request sends its bytes (or nothing, for a greeting) and returns at once;
// it ends when the received bytes hold the request's terminator, when
// TimeOut seconds pass without any data, when a deadline passes, when a
// socket error is reported or when the connection drops. A reply ends at the
// first occurrence of its terminator; bytes after it are kept for a queued
// request (pipelining, RFC 2449) and dropped by the next Send. Whether a
// reply means success is decided by the owner through OnReply; OnEnded then
// tells it that the request is over. Nothing here waits: every outcome
// arrives from the event loop.
#pragma once

#include "net/asyncsocket.h"
#include "net/security.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mavik {

class TSocketConversation;

// Progress while a reply arrives: Sender is the conversation's owner.
using TProgressEvent = std::function<void(QObject* Sender, std::int32_t Total, std::int32_t Current)>;

// Values of Status.
inline constexpr std::uint8_t kStatusNone = 7;      // no failure
inline constexpr std::uint8_t kStatusTimeOut = 6;   // the silence time-out ended the request
inline constexpr std::uint8_t kStatusTooLarge = 8;  // the reply outgrew MaxReplySize
// 0 to 6 otherwise: the TErrorEvent ordinal of the socket error that ended it.

// When a request ends, OnEnded runs once, after the conversation's state is
// settled (Busy() false; Success(), Status(), Reply() final). An event that
// ends it (a read, the time-out or a deadline, a socket error, the close,
// the handshake) runs OnEnded as the last thing its handling does. Never
// does OnEnded run from inside a call of the owner (Send, Queue,
// ExpectQueued, ExpectReply, StartTls, Cancel): a request that ends during
// such a call is reported by ExpectQueued's result, or else by OnEnded from a
// later pass of the event loop. A request ended by Cancel, or followed by
// another request before its OnEnded ran, gets no OnEnded. OnReply,
// OnFailure, OnData, OnClosed and OnProgress run where the event happens,
// also inside those calls.
// Aims socket at a mail server for the next SetActive(true): host as a
// name to resolve, or as the address it is (no lookup); TLS from the first
// byte with TSecurity::Tls (STARTTLS starts later, on the client's word);
// extraCa trusted besides the system's store. The one setup of the POP3
// and the IMAP client.
void AimAtServer(TAsyncSocket& socket, const QString& host, int port, TSecurity security,
                 const QList<QSslCertificate>& extraCa);

class TSocketConversation : public QObject {
  Q_OBJECT
 public:
  // owner: the protocol component that creates and owns the conversation;
  // it is the Sender of progress events (not a Qt parent).
  explicit TSocketConversation(QObject* owner);
  // Frees the socket (an open connection is closed, nothing is sent); no
  // callback runs.
  ~TSocketConversation() override;

  // Starts a request: drops the bytes kept from earlier replies and any
  // queued request, hands Request to the socket and starts the silence
  // timer; the reply ends at the first occurrence of Terminator (empty: the
  // first read ends it). Returns before any reply. Bytes that find no room
  // in the socket's send buffer wait there, in order, and go out as it
  // drains; no call waits for that. On a connection that is already closed
  // the request ends at once, failed (OnEnded from the event loop).
  void Send(std::string_view Request, std::string_view Terminator, std::uint8_t Kind);
  // Pipelining: hands Requests (Count requests, one after the other) to the
  // socket without starting a request; their replies are read, in order, by
  // ExpectQueued. Until then the bytes that arrive are kept (and count
  // against MaxReplySize). Bytes without room wait as for Send. False when
  // the connection is gone.
  bool Queue(std::string_view Requests, int Count = 1);
  // Starts the request of the oldest queued one: its reply begins with the
  // bytes kept after the previous reply. True when it ended within this call
  // (its whole reply was among the kept bytes, or they outgrew their bound):
  // OnReply or OnFailure has run, and no OnEnded follows for it; false while
  // it is pending (OnEnded follows).
  bool ExpectQueued(std::uint8_t Kind, std::string_view Terminator);
  // Requests queued whose replies were not started yet.
  int Queued() const { return Queued_; }
  // Bytes received after the end of the last reply that no request has
  // taken yet.
  bool HasUnread() const { return UnreadPos_ < Unread_.size(); }
  // Starts a request that sends nothing (a greeting) and starts the timer at
  // once. The reply ends at Terminator; empty: the first read ends it.
  void ExpectReply(std::uint8_t Kind, std::string_view Terminator = {});
  // Starts the TLS handshake on the open plain connection (STARTTLS) as a
  // request: it ends with Success true when the handshake succeeded; a
  // handshake failure is a socket error (eeConnect). Bytes received before
  // are discarded, Reply included. When the handshake cannot start (no plain
  // connection) the request ends at once, failed.
  void StartTls(std::uint8_t Kind);
  // Ends the pending request as failed without any callback; an OnEnded not
  // run yet is dropped. Bytes handed to the socket still go out.
  void Cancel();
  // Moves the reply out (Reply() is then empty), for an owner that keeps it.
  std::string TakeReply();
  // Frees the memory of the reply and of the bytes kept for later replies.
  void Release();
  // Bytes received since the conversation was made.
  std::uint64_t ReceivedBytes() const { return Received_; }

  // Limit of silence for a pending request, in seconds; 0: no limit. It also
  // bounds how long bytes may wait for room in the socket's send buffer.
  int TimeOut = 60;
  // Announced size of the reply in bytes, for progress only; the caller sets
  // it before Send. Send keeps it; completion and failures reset it to 0.
  std::int64_t ExpectedSize = 0;
  // Largest reply accepted, in bytes; 0: no limit. A reply that grows past
  // it ends the request as failed (Status kStatusTooLarge, OnFailure) and
  // closes the connection; so do unsolicited bytes that grow past it while
  // no request is pending. The caller sets it before Send; kept by Send.
  std::int64_t MaxReplySize = 0;
  // Deadlines of a request on top of the silence limit, set before Send and
  // kept by it; 0: none. They end the request as the silence limit does
  // (Status kStatusTimeOut, TimedOut()). The whole reply must have arrived
  // within ReplyDeadline seconds of the request's start...
  int ReplyDeadline = 0;
  // ...and, from TimeOut seconds after its start on, it must average at
  // least MinReplyRate bytes a second since then (TimeOut 0: no check).
  std::int64_t MinReplyRate = 0;
  // When not empty, a reply whose first line (up to CR LF) does not start
  // with it ends with that line, whatever the terminator: the one-line
  // refusal of a multi-line request (POP3: "+OK"). Set before Send; kept.
  std::string MultiLineStatus;

  // Every byte received since the pending request started, up to the end of
  // its reply.
  const std::string& Reply() const { return Reply_; }
  // The reply ends with this; empty: the first read ends the request.
  const std::string& Terminator() const { return Terminator_; }
  std::uint8_t Status() const { return Status_; }
  // Request kind of the pending request; 0 when none.
  std::uint8_t Kind() const { return Kind_; }
  bool Busy() const { return Busy_; }
  // A request has ended and its OnEnded has not run yet.
  bool EndPending() const { return EndPending_ != 0; }
  // Outcome of the last request.
  bool Success() const { return Success_; }
  bool TimerActive() const { return Timer_.isActive(); }
  // True when the last request was ended by the time-out (Status 6 is also
  // the ordinal of eeLookup).
  bool TimedOut() const { return TimedOut_; }
  // Bytes handed over that wait for room in the socket's send buffer.
  std::size_t Unsent() const { return Outgoing_.size(); }

  // The socket, created and owned by the conversation; the owner configures,
  // opens and closes it.
  TAsyncSocket* ClientSocket() const { return ClientSocket_.get(); }

  TProgressEvent OnProgress;
  // A complete reply arrived; sets Success.
  std::function<void(TSocketConversation* Sender, std::uint8_t Kind, const std::string& Reply, bool& Success)>
      OnReply;
  // Sees the bytes of every single read; may end the request early (Cancel).
  std::function<void(TSocketConversation* Sender, std::uint8_t Kind, std::string_view Data, bool& Success)>
      OnData;
  // A socket error, the time-out or an oversized reply ended the request.
  std::function<void(TSocketConversation* Sender, std::uint8_t Kind, std::uint8_t Status)> OnFailure;
  // The connection was closed.
  std::function<void(TSocketConversation* Sender)> OnClosed;
  // The pending request has ended (see the class comment). The handler may
  // start the next request; it must not destroy the conversation (the
  // socket's own handlers may be below it on the stack).
  std::function<void(TSocketConversation* Sender)> OnEnded;

 private:
  // Every call of the owner and every event handler runs inside one; the
  // outermost one reports a request that ended inside it: an event delivers
  // OnEnded as its last act, a call of the owner posts it.
  class TScope;
  enum class TEntry { Owner, Event };

  void SocketRead();
  void SocketClosed();
  // Ends the pending request as the end of the connection does.
  void EndClosed();
  void SocketSecured();
  void SocketError(TErrorEvent ErrorEvent, int& ErrorCode);
  void TimerTick();
  // Resets the reply state for a new request of this kind.
  void BeginRequest(std::uint8_t Kind, std::string_view Terminator, bool AwaitingTls);
  void SetInterval();
  void Fail(std::uint8_t status);
  // Starts the deadline timer for the first moment at which the pending
  // request could miss a deadline; stops it when it cannot.
  void ArmDeadline();
  void DeadlineTick();
  void StopTimers();
  // Hands all of Request to the socket, after the bytes still waiting for
  // room; what the socket cannot take now waits in Outgoing_. False when the
  // connection is gone (then a pending request has ended).
  bool Write(std::string_view Request);
  // Offers the waiting bytes to the socket again; past TimeOut seconds
  // without room they are dropped and the pending request times out (with
  // none pending, the connection is closed).
  void DrainTick();
  // Drops the bytes waiting for room, zeroed first (they may hold a password).
  void DropOutgoing();
  // The length of the pending reply at the start of text, which holds its
  // bytes from the reply's first one; npos while its end is not there. Only
  // the bytes from ScanFrom_ on are looked at.
  std::size_t FindEnd(std::string_view text);
  // After Reply_ grew: checks the bounds, reports progress, and ends the
  // request when complete.
  void Settle(bool complete);
  void Complete();
  // The request of this generation has ended: OnEnded is due, unless another
  // request began meanwhile.
  void MarkEnded(std::uint64_t generation);
  void Leave(TEntry entry);
  void RunPosted(std::uint64_t generation);

  QObject* Owner_;
  std::unique_ptr<TAsyncSocket> ClientSocket_;
  QTimer Timer_;
  QTimer Deadline_;
  QTimer Drain_;               // retries the bytes that wait for room
  QElapsedTimer Began_;        // the pending request's start
  QElapsedTimer DrainStalled_;  // since the socket last took bytes
  std::string Reply_;
  std::string Unread_;         // from UnreadPos_: received after the end of the last reply
  std::size_t UnreadPos_ = 0;
  std::uint64_t Received_ = 0;  // ReceivedBytes
  std::string Outgoing_;       // handed over, not taken by the socket yet
  std::size_t ScanFrom_ = 0;  // the terminator cannot start before this
  bool StatusRead_ = false;   // the first line of the reply has ended
  int Queued_ = 0;
  std::string Terminator_;
  std::uint8_t Status_ = kStatusNone;
  std::uint8_t Kind_ = 0;
  bool Busy_ = false;
  bool Success_ = false;
  bool AwaitingTls_ = false;
  bool TimedOut_ = false;
  std::uint64_t Generation_ = 1;  // of the pending or last request; bumped by each start and Cancel
  std::uint64_t EndPending_ = 0;  // the generation whose OnEnded is due; 0: none
  int Depth_ = 0;                 // scopes entered and not left
};

}  // namespace mavik
