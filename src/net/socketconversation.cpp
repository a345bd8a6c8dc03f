#include "net/socketconversation.h"

#include "mail/mailunit.h"

#include <QMetaObject>

#include <algorithm>
#include <limits>

namespace mavik {

void AimAtServer(TAsyncSocket& socket, const QString& host, int port, TSecurity security,
                 const QList<QSslCertificate>& extraCa) {
  if (mail::IsIPAddress(host.toStdString())) {
    socket.SetHost(QString());
    socket.SetAddress(host);
  } else {
    socket.SetHost(host);
    socket.SetAddress(QString());
  }
  socket.SetPort(port);
  socket.Socket()->UseTls = security == TSecurity::Tls;
  socket.Socket()->ExtraCaCertificates = extraCa;
}

namespace {

std::int32_t Clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}

// How often bytes that found no room in the socket's send buffer are offered
// again.
constexpr int kDrainIntervalMs = 10;

}  // namespace

class TSocketConversation::TScope {
 public:
  TScope(TSocketConversation* conversation, TEntry entry) : Conversation_(conversation), Entry_(entry) {
    ++Conversation_->Depth_;
  }
  // May run OnEnded: nothing of the conversation is touched after it.
  ~TScope() { Conversation_->Leave(Entry_); }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;

 private:
  TSocketConversation* Conversation_;
  TEntry Entry_;
};

TSocketConversation::TSocketConversation(QObject* owner)
    : Owner_(owner), ClientSocket_(std::make_unique<TAsyncSocket>()) {
  ClientSocket_->SetClientType(TClientType::ctNonBlocking);
  ClientSocket_->OnRead = [this](TAbstractAsyncSocket*, TCustomConnection*) {
    TScope scope(this, TEntry::Event);
    SocketRead();
  };
  ClientSocket_->OnDisconnect = [this](TAbstractAsyncSocket*, TCustomConnection*) {
    TScope scope(this, TEntry::Event);
    SocketClosed();
  };
  ClientSocket_->OnSecured = [this](TAbstractAsyncSocket*, TCustomConnection*) {
    TScope scope(this, TEntry::Event);
    SocketSecured();
  };
  ClientSocket_->Socket()->ErrorHook = [this](QObject*, TCustomConnection*, TErrorEvent event, int& code) {
    TScope scope(this, TEntry::Event);
    SocketError(event, code);
  };
  Timer_.setSingleShot(false);
  connect(&Timer_, &QTimer::timeout, this, [this] {
    TScope scope(this, TEntry::Event);
    TimerTick();
  });
  Deadline_.setSingleShot(true);
  connect(&Deadline_, &QTimer::timeout, this, [this] {
    TScope scope(this, TEntry::Event);
    DeadlineTick();
  });
  Drain_.setSingleShot(true);
  Drain_.setInterval(kDrainIntervalMs);
  connect(&Drain_, &QTimer::timeout, this, [this] {
    TScope scope(this, TEntry::Event);
    DrainTick();
  });
}

TSocketConversation::~TSocketConversation() {
  StopTimers();
  Drain_.stop();
  DropOutgoing();
  ClientSocket_->OnRead = nullptr;
  ClientSocket_->OnDisconnect = nullptr;
  ClientSocket_->OnSecured = nullptr;
  ClientSocket_->Socket()->ErrorHook = nullptr;
}

// --- Reporting the end of a request -------------------------------------------

void TSocketConversation::MarkEnded(std::uint64_t generation) {
  if (generation == Generation_) EndPending_ = generation;
}

void TSocketConversation::Leave(TEntry entry) {
  if (--Depth_ > 0 || EndPending_ == 0) return;
  if (entry == TEntry::Event) {
    EndPending_ = 0;
    if (OnEnded) OnEnded(this);
    return;
  }
  const std::uint64_t generation = EndPending_;
  QMetaObject::invokeMethod(this, [this, generation] { RunPosted(generation); }, Qt::QueuedConnection);
}

void TSocketConversation::RunPosted(std::uint64_t generation) {
  // Cancelled, followed by another request or already reported; inside a
  // handler that runs an event loop of its own, the handler's scope reports
  // it when it ends.
  if (EndPending_ != generation || Depth_ > 0) return;
  EndPending_ = 0;
  if (OnEnded) OnEnded(this);
}

// --- Requests --------------------------------------------------------------------

void TSocketConversation::SetInterval() {
  const int seconds = std::clamp(TimeOut, 0, std::numeric_limits<int>::max() / 1000);
  const int interval = seconds * 1000;
  if (Timer_.interval() != interval) Timer_.setInterval(interval);
}

void TSocketConversation::Send(std::string_view Request, std::string_view Terminator, std::uint8_t Kind) {
  TScope scope(this, TEntry::Owner);
  const std::int64_t expected = ExpectedSize;
  BeginRequest(Kind, Terminator, false);
  ExpectedSize = expected;
  Write(Request);
}

bool TSocketConversation::Queue(std::string_view Requests, int Count) {
  TScope scope(this, TEntry::Owner);
  Queued_ += Count;
  return Write(Requests);
}

bool TSocketConversation::ExpectQueued(std::uint8_t Kind, std::string_view Terminator) {
  // The result reports an end inside this call, so no scope posts it.
  ++Depth_;
  const std::int64_t expected = ExpectedSize;
  std::string unread = std::move(Unread_);
  const std::size_t from = std::min(UnreadPos_, unread.size());
  const int queued = std::max(Queued_ - 1, 0);
  BeginRequest(Kind, Terminator, false);
  Queued_ = queued;
  ExpectedSize = expected;
  if (from < unread.size()) {
    // Only this reply's bytes are copied: a read that brought many replies is
    // not copied again for each of them.
    const std::string_view rest = std::string_view(unread).substr(from);
    const std::size_t end = FindEnd(rest);
    if (end == std::string_view::npos) {
      Reply_.assign(rest);
    } else {
      Reply_.assign(rest.substr(0, end));
      if (from + end < unread.size()) {
        Unread_ = std::move(unread);
        UnreadPos_ = from + end;
      }
    }
    Settle(end != std::string_view::npos);
  }
  --Depth_;
  // Inside a handler of an event, that handler's scope reports it.
  if (Depth_ > 0 || EndPending_ == 0) return false;
  EndPending_ = 0;
  return true;
}

bool TSocketConversation::Write(std::string_view Request) {
  // Bytes go out in the order they were handed over.
  if (!Outgoing_.empty()) {
    Outgoing_.append(Request);
    return true;
  }
  TCustomConnection* socket = ClientSocket_->Socket();
  std::size_t sent = 0;
  while (sent < Request.size()) {
    const std::size_t chunk = std::min<std::size_t>(Request.size() - sent, 1 << 30);
    const int n = socket->SendData(Request.data() + sent, static_cast<int>(chunk));
    if (n == -1 && socket->IsConnected()) {
      // The socket holds too much unsent data: the rest waits for room.
      Outgoing_.assign(Request.substr(sent));
      DrainStalled_.start();
      Drain_.start();
      return true;
    }
    if (n <= 0) {
      // The connection is gone and its close was reported before this
      // request began: nothing else would end the request.
      if (!socket->IsConnected() && Busy_) EndClosed();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TSocketConversation::DrainTick() {
  TCustomConnection* socket = ClientSocket_->Socket();
  std::size_t sent = 0;
  while (sent < Outgoing_.size()) {
    const std::size_t chunk = std::min<std::size_t>(Outgoing_.size() - sent, 1 << 30);
    const int n = socket->SendData(Outgoing_.data() + sent, static_cast<int>(chunk));
    if (n == -1 && socket->IsConnected()) break;
    if (n <= 0) {
      DropOutgoing();
      if (!socket->IsConnected() && Busy_) EndClosed();
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (sent > 0) {
    std::string rest = Outgoing_.substr(sent);
    DropOutgoing();
    Outgoing_.swap(rest);
    DrainStalled_.start();
  }
  if (Outgoing_.empty()) return;
  if (TimeOut > 0 && DrainStalled_.elapsed() >= std::int64_t(TimeOut) * 1000) {
    // The peer takes nothing: the bytes cannot go out.
    DropOutgoing();
    if (Busy_) {
      TimerTick();
    } else {
      ClientSocket_->Socket()->Abort();
    }
    return;
  }
  Drain_.start();
}

void TSocketConversation::DropOutgoing() {
  std::fill(Outgoing_.begin(), Outgoing_.end(), '\0');
  std::string().swap(Outgoing_);
}

void TSocketConversation::BeginRequest(std::uint8_t Kind, std::string_view Terminator,
                                       bool AwaitingTls) {
  ++Generation_;
  EndPending_ = 0;
  Terminator_.assign(Terminator);
  std::string().swap(Reply_);
  std::string().swap(Unread_);
  UnreadPos_ = 0;
  Queued_ = 0;
  ScanFrom_ = 0;
  StatusRead_ = false;
  SetInterval();
  ExpectedSize = 0;
  Status_ = kStatusNone;
  TimedOut_ = false;
  Kind_ = Kind;
  Busy_ = true;
  Success_ = false;
  AwaitingTls_ = AwaitingTls;
  Began_.start();
  if (TimeOut > 0) {
    Timer_.start();
  } else {
    Timer_.stop();
  }
  ArmDeadline();
}

void TSocketConversation::ArmDeadline() {
  constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  std::int64_t at = never;  // ms after the start
  if (ReplyDeadline > 0) at = std::int64_t(ReplyDeadline) * 1000;
  if (MinReplyRate > 0 && TimeOut > 0) {
    // The average falls below the rate once elapsed > bytes / rate.
    const std::int64_t below = static_cast<std::int64_t>(Reply_.size()) * 1000 / MinReplyRate + 1;
    at = std::min(at, std::max(std::int64_t(TimeOut) * 1000, below));
  }
  if (!Busy_ || at == never) {
    Deadline_.stop();
    return;
  }
  const std::int64_t wait = std::max<std::int64_t>(at - Began_.elapsed(), 0);
  Deadline_.start(static_cast<int>(std::min<std::int64_t>(wait, std::numeric_limits<int>::max())));
}

void TSocketConversation::DeadlineTick() {
  if (!Busy_) return;
  const std::int64_t elapsed = Began_.elapsed();
  const bool late = ReplyDeadline > 0 && elapsed >= std::int64_t(ReplyDeadline) * 1000;
  const bool slow = MinReplyRate > 0 && TimeOut > 0 && elapsed >= std::int64_t(TimeOut) * 1000 &&
                    static_cast<std::int64_t>(Reply_.size()) * 1000 < MinReplyRate * elapsed;
  if (late || slow) {
    TimerTick();
  } else {
    ArmDeadline();
  }
}

void TSocketConversation::StopTimers() {
  Timer_.stop();
  Deadline_.stop();
}

void TSocketConversation::ExpectReply(std::uint8_t Kind, std::string_view Terminator) {
  TScope scope(this, TEntry::Owner);
  BeginRequest(Kind, Terminator, false);
}

void TSocketConversation::StartTls(std::uint8_t Kind) {
  TScope scope(this, TEntry::Owner);
  BeginRequest(Kind, {}, true);
  if (!ClientSocket_->Socket()->StartTls()) {
    StopTimers();
    AwaitingTls_ = false;
    Busy_ = false;
    Kind_ = 0;
    MarkEnded(Generation_);
  }
}

void TSocketConversation::Cancel() {
  ++Generation_;
  EndPending_ = 0;
  StopTimers();
  Status_ = kStatusNone;
  Kind_ = 0;
  Terminator_.clear();
  ExpectedSize = 0;
  Busy_ = false;
  Success_ = false;
  AwaitingTls_ = false;
}

// --- Events ----------------------------------------------------------------------

void TSocketConversation::SocketRead() {
  TCustomConnection* socket = ClientSocket_->Socket();
  const int available = socket->BytesAvailable();
  // Between the replies of queued requests the bytes wait for the next one.
  const bool unread = !Busy_ && Queued_ > 0;
  if (unread && UnreadPos_ > 0) {
    Unread_.erase(0, UnreadPos_);
    UnreadPos_ = 0;
  }
  std::string& into = unread ? Unread_ : Reply_;
  const std::size_t start = into.size();
  int got = 0;
  if (available > 0) {
    // Grown by a quarter at a time, not doubled: a large reply holds at
    // most 1.25 times its bytes.
    const std::size_t needed = start + static_cast<std::size_t>(available);
    if (into.capacity() < needed) into.reserve(std::max(needed, into.capacity() + into.capacity() / 4));
    into.resize(needed);
    got = socket->ReceiveData(into.data() + start, available);
    into.resize(start + static_cast<std::size_t>(std::max(got, 0)));
    Received_ += static_cast<std::uint64_t>(std::max(got, 0));
  }
  if (unread) {
    if (MaxReplySize > 0 && static_cast<std::int64_t>(Unread_.size()) > MaxReplySize * (Queued_ + 1)) {
      std::string().swap(Unread_);
      ClientSocket_->Socket()->Abort();
    }
    return;
  }
  const std::string_view data = std::string_view(Reply_).substr(start);

  Status_ = kStatusNone;
  Timer_.stop();
  if (OnData) OnData(this, Kind_, data, Success_);
  if (!Busy_) {
    // No request is pending (or OnData ended it): the read completes at once.
    if (MaxReplySize > 0 && static_cast<std::int64_t>(Reply_.size()) > MaxReplySize) {
      std::string().swap(Reply_);
      ClientSocket_->Socket()->Abort();
      return;
    }
    if (OnReply) OnReply(this, 0, Reply_, Success_);
    return;
  }
  const std::size_t end = FindEnd(Reply_);
  if (end != std::string::npos && end < Reply_.size()) {
    Unread_.assign(Reply_, end);
    UnreadPos_ = 0;
    Reply_.resize(end);
  }
  Settle(end != std::string::npos);
}

std::size_t TSocketConversation::FindEnd(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  if (Terminator_.empty()) return text.size();
  if (!MultiLineStatus.empty() && !StatusRead_) {
    const std::size_t lineEnd = text.find("\r\n", ScanFrom_);
    if (lineEnd == npos) {
      ScanFrom_ = text.empty() ? 0 : text.size() - 1;
      return npos;
    }
    StatusRead_ = true;
    if (text.compare(0, MultiLineStatus.size(), MultiLineStatus) != 0) return lineEnd + 2;
    ScanFrom_ = lineEnd;  // the terminator may begin with the status line's CR LF
  }
  const std::size_t at = text.find(Terminator_, ScanFrom_);
  if (at == npos) {
    if (text.size() >= Terminator_.size()) ScanFrom_ = text.size() - Terminator_.size() + 1;
    return npos;
  }
  return at + Terminator_.size();
}

void TSocketConversation::Settle(bool complete) {
  // The bound also holds for bytes that nobody asked for.
  const std::size_t unread = Unread_.size() - std::min(UnreadPos_, Unread_.size());
  if (MaxReplySize > 0 && (static_cast<std::int64_t>(Reply_.size()) > MaxReplySize ||
                           static_cast<std::int64_t>(unread) > MaxReplySize * (Queued_ + 1))) {
    Fail(kStatusTooLarge);
    std::string().swap(Reply_);
    std::string().swap(Unread_);
    UnreadPos_ = 0;
    ClientSocket_->Socket()->Abort();
    return;
  }
  if (ExpectedSize > 0 && OnProgress) {
    OnProgress(Owner_, Clamp32(ExpectedSize), Clamp32(static_cast<std::int64_t>(Reply_.size())));
  }
  if (!complete) {
    if (TimeOut > 0) Timer_.start();
    return;
  }
  Complete();
}

void TSocketConversation::Complete() {
  const std::uint64_t generation = Generation_;
  StopTimers();
  Status_ = kStatusNone;
  ExpectedSize = 0;
  Terminator_.clear();
  Busy_ = false;
  if (OnReply) OnReply(this, Kind_, Reply_, Success_);
  if (generation != Generation_) return;  // OnReply began another request
  Kind_ = 0;
  MarkEnded(generation);
}

std::string TSocketConversation::TakeReply() {
  std::string reply = std::move(Reply_);
  Reply_.clear();
  return reply;
}

void TSocketConversation::Release() {
  std::string().swap(Reply_);
  std::string().swap(Unread_);
  UnreadPos_ = 0;
}

void TSocketConversation::Fail(std::uint8_t status) {
  const bool pending = Busy_;
  const std::uint64_t generation = Generation_;
  StopTimers();
  Status_ = status;
  ExpectedSize = 0;
  Terminator_.clear();
  Busy_ = false;
  Success_ = false;
  AwaitingTls_ = false;
  if (OnFailure) OnFailure(this, Kind_, Status_);
  if (generation != Generation_) return;  // OnFailure began another request
  Kind_ = 0;
  if (pending) MarkEnded(generation);
}

void TSocketConversation::TimerTick() {
  TimedOut_ = true;
  Fail(kStatusTimeOut);
}

void TSocketConversation::SocketError(TErrorEvent ErrorEvent, int& ErrorCode) {
  Fail(static_cast<std::uint8_t>(ErrorEvent));
  ErrorCode = 0;
}

void TSocketConversation::SocketClosed() {
  if (OnClosed) OnClosed(this);
  EndClosed();
}

void TSocketConversation::EndClosed() {
  const bool pending = Busy_;
  StopTimers();
  Drain_.stop();
  DropOutgoing();
  Busy_ = false;
  Kind_ = 0;
  Terminator_.clear();
  ExpectedSize = 0;
  AwaitingTls_ = false;
  if (pending) MarkEnded(Generation_);
}

void TSocketConversation::SocketSecured() {
  if (!AwaitingTls_) return;
  AwaitingTls_ = false;
  StopTimers();
  std::string().swap(Reply_);
  Status_ = kStatusNone;
  Terminator_.clear();
  Busy_ = false;
  Success_ = true;
  Kind_ = 0;
  MarkEnded(Generation_);
}

}  // namespace mavik
