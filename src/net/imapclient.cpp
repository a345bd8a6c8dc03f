#include "net/imapclient.h"

#include "net/failuretexts.h"


#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace mavik {

namespace {

// Request kinds handed to the conversation.
constexpr std::uint8_t kRead = 1;       // waits for the next bytes, whatever they are
constexpr std::uint8_t kHandshake = 2;  // STARTTLS's handshake

constexpr std::string_view kCrLf = "\r\n";

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// An astring argument (RFC 3501 section 9): a quoted string when every
// byte is 7-bit, a literal otherwise (the caller sends its bytes after the
// server's continuation request).
bool Quotable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

bool ReadUint32(std::string_view text, std::uint32_t& value) {
  std::uint64_t n = 0;
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
  value = static_cast<std::uint32_t>(n);
  return true;
}

// "1:4,7,9:10" of ascending distinct UIDs (RFC 3501 section 9, sequence-set).
std::string UidSet(const std::vector<std::uint32_t>& uids) {
  std::string set;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += std::to_string(uids[i]);
    if (j > i) set += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return set;
}

// The value of a FETCH item whose key is key or starts with prefix; null
// when absent.
// Whether a sequence-set ("3:5,9") holds uid; "*" is never taken for it.
bool UidSetHas(std::string_view set, std::uint32_t uid) {
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    std::string_view range = set.substr(0, comma);
    const std::size_t colon = range.find(':');
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (ReadUint32(range.substr(0, colon), low)) {
      high = low;
      if (colon == std::string_view::npos || ReadUint32(range.substr(colon + 1), high)) {
        if (high < low) std::swap(low, high);
        if (uid >= low && uid <= high) return true;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  return false;
}

TImapValue* FetchItem(TImapResponse& r, std::string_view key, bool prefix = false) {
  if (r.Items.empty() || r.Items[0].Kind != TImapValue::TKind::List) return nullptr;
  std::vector<TImapValue>& items = r.Items[0].Items;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].Kind != TImapValue::TKind::Atom) continue;
    const std::string_view name = items[i].Text;
    if (prefix ? name.size() >= key.size() && ImapAtomIs(name.substr(0, key.size()), key) : ImapAtomIs(name, key)) {
      return &items[i + 1];
    }
  }
  return nullptr;
}

bool FetchUid(TImapResponse& r, std::uint32_t& uid) {
  const TImapValue* v = FetchItem(r, "UID");
  if (v == nullptr || v->Kind != TImapValue::TKind::Number || v->Number == 0 ||
      v->Number > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  uid = static_cast<std::uint32_t>(v->Number);
  return true;
}

std::int64_t FetchSize(TImapResponse& r) {
  const TImapValue* v = FetchItem(r, "RFC822.SIZE");
  if (v == nullptr || v->Kind != TImapValue::TKind::Number ||
      v->Number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(v->Number);
}

}  // namespace

// The command in flight.
struct TImapClient::TCommand {
  std::string Tag;
  std::string Name;                // the command word, for the failure's text
  std::vector<std::string> Parts;  // sent one per continuation request, from NextPart
  std::size_t NextPart = 1;
  std::function<void(TImapResponse&)> OnUntagged;
  // A continuation request with no part left to send; without it, one is
  // a protocol error.
  std::function<void(TImapResponse&)> OnContinuation;
  std::function<void(TImapResponse&)> OnTagged;
  ~TCommand() {
    for (std::string& part : Parts) Wipe(part);
  }
};

TImapClient::TImapClient(QObject* parent)
    : QObject(parent), Talk_(std::make_unique<TSocketConversation>(this)) {
  Talk_->OnReply = [this](TSocketConversation*, std::uint8_t kind, const std::string& reply, bool& success) {
    In_.append(reply);
    success = true;
    if (kind != 0) return;
    // Bytes while nothing was awaited: the conversation keeps adding to its
    // reply until it is taken.
    Talk_->TakeReply();
    Pump();
  };
  Talk_->OnFailure = [this](TSocketConversation*, std::uint8_t, std::uint8_t status) { TalkFailure(status); };
  Talk_->OnClosed = [this](TSocketConversation*) {
    if (PendingFailure_ == TImapFailure::None) PendingFailure_ = TImapFailure::Closed;
    // Closed while nothing was awaited: the next operation finds it so.
    if (Wait_ == TWait::Nothing) ResetState();
  };
  Talk_->OnEnded = [this](TSocketConversation*) { TalkEnded(); };
  DoneTimer_.setSingleShot(true);
  connect(&DoneTimer_, &QTimer::timeout, this, [this] {
    if (Idle_ == TIdle::Done) FailSession(TImapFailure::TimeOut);
  });
}

TImapClient::~TImapClient() {
  ++Generation_;
  Talk_->OnReply = nullptr;
  Talk_->OnData = nullptr;
  Talk_->OnFailure = nullptr;
  Talk_->OnClosed = nullptr;
  Talk_->OnEnded = nullptr;
  Talk_->OnProgress = nullptr;
}

void TImapClient::AddCaCertificates(const QList<QSslCertificate>& certificates) {
  CaCertificates_ += certificates;
}

bool TImapClient::HasCapability(std::string_view name) const {
  return std::any_of(Capabilities_.begin(), Capabilities_.end(),
                     [name](const std::string& c) { return ImapAtomIs(c, name); });
}

// --- The queue ----------------------------------------------------------------

void TImapClient::Enqueue(std::function<void()> start, TDone done) {
  Queue_.push_back(TJob{std::move(start), std::move(done)});
  // An idle session is stopped for the operation (RFC 2177: DONE, then the
  // next command).
  if (Idle_ == TIdle::Accepted) {
    SendDone();
  } else if (Idle_ == TIdle::Requested) {
    StopIdleAsked_ = true;
  }
  StartNext();
}

void TImapClient::StartNext() {
  if (Current_ != nullptr || Ending_ || Queue_.empty()) return;
  Current_ = std::make_unique<TJob>(std::move(Queue_.front()));
  Queue_.pop_front();
  ClearFailure();
  Current_->Start();
}

void TImapClient::Finish(bool success) {
  if (Current_ == nullptr) return;
  TDone done = std::move(Current_->Done);
  Current_.reset();
  Ending_ = true;
  const std::uint64_t generation = Generation_;
  // The done may destroy the client: nothing of it is touched afterwards.
  QMetaObject::invokeMethod(
      this,
      [this, generation, done = std::move(done), success] {
        if (generation != Generation_) return;
        Ending_ = false;
        const QPointer<TImapClient> self(this);
        if (done) done(success);
        if (self == nullptr || generation != Generation_) return;
        StartNext();
      },
      Qt::QueuedConnection);
}

bool TImapClient::Check(bool condition) {
  if (condition && SessionOpen() && Command_ == nullptr) return true;
  SetFailure(TImapFailure::NotReady);
  Finish(false);
  return false;
}

// --- Sending and reading --------------------------------------------------------

void TImapClient::Send(std::string_view name, std::vector<std::string> parts, std::unique_ptr<TCommand> command) {
  command->Tag = "A" + std::to_string(NextTag_++);
  command->Name.assign(name);
  std::string line = command->Tag + " " + parts.front() + std::string(kCrLf);
  command->Parts = std::move(parts);
  Command_ = std::move(command);
  Talk_->TimeOut = TimeOut_;
  Wait_ = TWait::Read;
  Talk_->Send(line, {}, kRead);
  // The line may hold the password.
  Wipe(line);
}

void TImapClient::WaitForMore() {
  if (Wait_ != TWait::Nothing || Talk_->Busy()) return;
  if (!Greeting_ && Command_ == nullptr) return;
  if (!SessionOpen()) {
    FailSession(PendingFailure_ != TImapFailure::None ? PendingFailure_ : TImapFailure::Closed);
    return;
  }
  // Idle, the server may stay silent for as long as it likes.
  Talk_->TimeOut = Idle_ == TIdle::Accepted ? 0 : TimeOut_;
  Wait_ = TWait::Read;
  Talk_->ExpectReply(kRead, {});
}

void TImapClient::TalkFailure(std::uint8_t status) {
  TImapFailure failure = TImapFailure::Connection;
  if (Talk_->TimedOut()) {
    failure = TImapFailure::TimeOut;
  } else if (status == static_cast<std::uint8_t>(TErrorEvent::eeLookup)) {
    failure = TImapFailure::Lookup;
  } else if (!Talk_->ClientSocket()->Socket()->TlsError().isEmpty()) {
    failure = TImapFailure::Tls;
  }
  if (PendingFailure_ == TImapFailure::None) PendingFailure_ = failure;
}

void TImapClient::TalkEnded() {
  const TWait wait = Wait_;
  Wait_ = TWait::Nothing;
  if (wait == TWait::Nothing) return;
  if (wait == TWait::Handshake) {
    if (Talk_->Success() && Talk_->ClientSocket()->Socket()->IsEncrypted()) {
      Secured();
    } else {
      FailSession(PendingFailure_ != TImapFailure::None ? PendingFailure_ : TImapFailure::Tls);
    }
    return;
  }
  if (!Talk_->Success()) {
    FailSession(PendingFailure_ != TImapFailure::None ? PendingFailure_ : TImapFailure::Closed);
    return;
  }
  Pump();
}

void TImapClient::Pump() {
  const std::uint64_t epoch = Epoch_;
  for (;;) {
    const std::size_t available = In_.size() - InPos_;
    if (available == 0) break;
    if (Needed_ > 0) {
      // The reader said what it needs before it can get further.
      if (available < Needed_) break;
      if (NeedLineEnd_) {
        const std::size_t from = std::max(Needed_ - 1, LineEndScan_);
        const char* at = static_cast<const char*>(std::memchr(In_.data() + InPos_ + from, '\n', available - from));
        if (at == nullptr && available - (Needed_ - 1) <= Limits.ResponseLine) {
          LineEndScan_ = available;
          break;
        }
      }
    }
    TImapParse parse = ParseImapResponse(std::string_view(In_).substr(InPos_), Limits);
    if (parse.Status == TImapParseStatus::NeedMore) {
      Needed_ = parse.Needed;
      NeedLineEnd_ = parse.NeedLineEnd;
      LineEndScan_ = 0;
      break;
    }
    Needed_ = 0;
    if (parse.Status != TImapParseStatus::Complete) {
      FailSession(parse.Status == TImapParseStatus::Malformed ? TImapFailure::Protocol : TImapFailure::TooLarge);
      return;
    }
    InPos_ += parse.Consumed;
    Dispatch(parse.Response);
    if (epoch != Epoch_) return;
  }
  if (InPos_ == In_.size()) {
    In_.clear();
    InPos_ = 0;
  } else if (InPos_ > 65536 && InPos_ > In_.size() / 2) {
    In_.erase(0, InPos_);
    InPos_ = 0;
  }
  WaitForMore();
}

void TImapClient::Dispatch(TImapResponse& r) {
  switch (r.Kind) {
    case TImapResponseKind::Untagged: Untagged(r); return;
    case TImapResponseKind::Continuation: {
      if (Command_ == nullptr || Greeting_) {
        FailSession(TImapFailure::Protocol);
        return;
      }
      if (Command_->NextPart < Command_->Parts.size()) {
        std::string part = std::move(Command_->Parts[Command_->NextPart++]);
        part += kCrLf;
        Talk_->TimeOut = TimeOut_;
        Wait_ = TWait::Read;
        Talk_->Send(part, {}, kRead);
        Wipe(part);
        return;
      }
      if (!Command_->OnContinuation) {
        FailSession(TImapFailure::Protocol);
        return;
      }
      // Copied: the handler may end the session, and the command with it.
      const auto handler = Command_->OnContinuation;
      handler(r);
      return;
    }
    case TImapResponseKind::Tagged: {
      if (Command_ == nullptr || Greeting_ || r.Tag != Command_->Tag) {
        FailSession(TImapFailure::Protocol);
        return;
      }
      ReadCode(r);
      const std::unique_ptr<TCommand> command = std::move(Command_);
      if (command->OnTagged) command->OnTagged(r);
      return;
    }
  }
}

void TImapClient::ReadCode(const TImapResponse& r) {
  if (r.Code == "CAPABILITY") {
    Capabilities_.clear();
    std::string_view rest = r.CodeText;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      if (space != 0) Capabilities_.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    CapabilitiesKnown_ = true;
  } else if (r.Code == "UIDVALIDITY") {
    ReadUint32(r.CodeText, UidValidity_);
  } else if (r.Code == "UIDNEXT") {
    ReadUint32(r.CodeText, UidNext_);
  }
}

void TImapClient::Untagged(TImapResponse& r) {
  if (Greeting_) {
    Greeted(r);
    return;
  }
  ReadCode(r);
  if (r.Name == "BYE") {
    // LOGOUT's tagged OK follows (RFC 3501 section 6.1.3).
    if (Command_ != nullptr && Command_->Name == "LOGOUT") return;
    FailSession(TImapFailure::Closed);
    return;
  }
  if (r.Name == "CAPABILITY") {
    Capabilities_.clear();
    for (const TImapValue& v : r.Items) {
      if (v.Kind == TImapValue::TKind::Atom) Capabilities_.push_back(v.Text);
    }
    CapabilitiesKnown_ = true;
  }
  std::optional<TImapIdleEvent> event;
  if (r.HasNumber && r.Name == "EXISTS") {
    Exists_ = static_cast<std::int64_t>(std::min<std::uint64_t>(r.Number, std::numeric_limits<std::int64_t>::max()));
    event = TImapIdleEvent{TImapIdleEvent::TKind::Exists, r.Number};
  } else if (r.HasNumber && r.Name == "EXPUNGE") {
    if (Exists_ > 0) --Exists_;
    event = TImapIdleEvent{TImapIdleEvent::TKind::Expunge, r.Number};
  } else if (r.HasNumber && r.Name == "FETCH") {
    event = TImapIdleEvent{TImapIdleEvent::TKind::Fetch, r.Number};
  }
  const std::uint64_t epoch = Epoch_;
  if (event && Idle_ != TIdle::None && OnIdle_) {
    // Copied: the handler may end the session.
    const TImapIdleHandler handler = OnIdle_;
    handler(*event);
    if (epoch != Epoch_) return;
  }
  if (Command_ != nullptr && Command_->OnUntagged) {
    const auto handler = Command_->OnUntagged;
    handler(r);
  }
}

// --- Connect ----------------------------------------------------------------------

void TImapClient::Connect(TDone done) {
  Enqueue(
      [this] {
        if (Connected_ || SessionOpen() || Host.isEmpty()) {
          SetFailure(TImapFailure::NotReady);
          Finish(false);
          return;
        }
        TAsyncSocket* socket = Talk_->ClientSocket();
        AimAtServer(*socket, Host, Port, Security, CaCertificates_);
        ResetState();
        PendingFailure_ = TImapFailure::None;
        Greeting_ = true;
        Talk_->TimeOut = TimeOut_;
        Talk_->MaxReplySize = 0;  // the reader bounds the responses
        Wait_ = TWait::Read;
        Talk_->ExpectReply(kRead, {});
        try {
          socket->SetActive(true);
        } catch (const ESocketError& error) {
          CloseConnection();
          SetFailure(TImapFailure::Connection);
          LastError_ = QString::fromUtf8(error.what());
          Finish(false);
        }
      },
      std::move(done));
}

void TImapClient::Greeted(const TImapResponse& r) {
  Greeting_ = false;
  ReadCode(r);
  if (r.Name == "BYE") {
    SetFailure(TImapFailure::Refused, "greeting");
    CloseConnection();
    Finish(false);
    return;
  }
  if (r.Name == "PREAUTH") {
    // Authenticated before any TLS: STARTTLS is no longer allowed (RFC 3501
    // section 6.2.1).
    if (Security == TSecurity::StartTls) {
      SetFailure(TImapFailure::NoStartTls);
      CloseConnection();
      Finish(false);
      return;
    }
    LoggedIn_ = true;
  } else if (r.Name != "OK") {
    FailSession(TImapFailure::Protocol);
    return;
  }
  AfterGreeting();
}

void TImapClient::AfterGreeting() {
  if (Security == TSecurity::StartTls) {
    StartTlsSession();
    return;
  }
  const auto connected = [this] {
    Connected_ = true;
    Finish(true);
  };
  if (CapabilitiesKnown_) {
    connected();
  } else {
    ReadCapabilities(connected);
  }
}

void TImapClient::ReadCapabilities(std::function<void()> then) {
  auto command = std::make_unique<TCommand>();
  command->OnTagged = [this, then = std::move(then)](TImapResponse& r) {
    if (r.Name != "OK" || !CapabilitiesKnown_) {
      Refuse(r, "CAPABILITY");
      CloseConnection();
      Finish(false);
      return;
    }
    then();
  };
  CapabilitiesKnown_ = false;
  Send("CAPABILITY", {"CAPABILITY"}, std::move(command));
}

void TImapClient::StartTlsSession() {
  const auto startTls = [this] {
    if (!HasCapability("STARTTLS")) {
      SetFailure(TImapFailure::NoStartTls);
      CloseConnection();
      Finish(false);
      return;
    }
    auto command = std::make_unique<TCommand>();
    command->OnTagged = [this](TImapResponse& r) {
      if (r.Name != "OK") {
        SetFailure(TImapFailure::NoStartTls);
        CloseConnection();
        Finish(false);
        return;
      }
      // Bytes after the OK came before TLS: nobody can tell who sent them
      // (RFC 2595 section 3.1), and nothing said before TLS is kept.
      In_.clear();
      InPos_ = 0;
      Needed_ = 0;
      Capabilities_.clear();
      CapabilitiesKnown_ = false;
      PendingFailure_ = TImapFailure::None;
      Wait_ = TWait::Handshake;
      Talk_->StartTls(kHandshake);
    };
    Send("STARTTLS", {"STARTTLS"}, std::move(command));
  };
  if (CapabilitiesKnown_) {
    startTls();
  } else {
    ReadCapabilities(startTls);
  }
}

void TImapClient::Secured() {
  ReadCapabilities([this] {
    Connected_ = true;
    Finish(true);
  });
}

// --- Login -----------------------------------------------------------------------

void TImapClient::Login(TDone done) {
  Enqueue([this] { LoginStep(); }, std::move(done));
}

void TImapClient::LoginStep() {
  if (!Check(Connected_)) return;
  if (LoggedIn_) {
    Finish(true);
    return;
  }
  if (Security != TSecurity::None && !Talk_->ClientSocket()->Socket()->IsEncrypted()) {
    SetFailure(TImapFailure::Tls);
    Finish(false);
    return;
  }
  if (Authentication == TAuthentication::OAuth2) {
    LoginOAuth2();
    return;
  }
  // A line break would end the command early and start another one.
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    SetFailure(TImapFailure::NotReady);
    LastError_ = QStringLiteral("Identifiant ou mot de passe invalide : fin de ligne interdite");
    Finish(false);
    return;
  }
  auto command = std::make_unique<TCommand>();
  const bool plain = HasCapability("AUTH=PLAIN");
  command->OnTagged = [this, plain](TImapResponse& r) {
    if (r.Name != "OK") {
      Refuse(r, plain ? "AUTHENTICATE" : "LOGIN");
      Finish(false);
      return;
    }
    SignedIn();
  };
  std::vector<std::string> parts;
  if (plain) {
    // RFC 4616: authorization id (empty), NUL, user, NUL, password.
    std::string message;
    message.append(1, '\0').append(UserName).append(1, '\0').append(Password);
    QByteArray encoded = QByteArray::fromRawData(message.data(), qsizetype(message.size())).toBase64();
    std::string response(encoded.constData(), std::size_t(encoded.size()));
    encoded.fill('\0');
    Wipe(message);
    if (HasCapability("SASL-IR")) {
      parts.push_back("AUTHENTICATE PLAIN " + response);
    } else {
      parts.push_back("AUTHENTICATE PLAIN");
      parts.push_back(response);
    }
    Wipe(response);
    // The server asks for more than PLAIN has: the exchange is cancelled
    // (RFC 3501 section 6.2.2), and the server answers BAD.
    command->OnContinuation = [this](TImapResponse&) {
      Talk_->TimeOut = TimeOut_;
      Wait_ = TWait::Read;
      Talk_->Send("*\r\n", {}, kRead);
    };
  } else if (HasCapability("LOGINDISABLED")) {
    SetFailure(TImapFailure::LoginDisabled);
    Finish(false);
    return;
  } else {
    // Each 8-bit argument goes as a literal, after a continuation request.
    std::string line = "LOGIN ";
    for (const std::string* argument : {&UserName, &Password}) {
      if (argument == &Password) line += ' ';
      if (Quotable(*argument)) {
        line += Quoted(*argument);
      } else {
        line += "{" + std::to_string(argument->size()) + "}";
        parts.push_back(std::move(line));
        line = *argument;
      }
    }
    parts.push_back(std::move(line));
  }
  CapabilitiesKnown_ = false;
  Send(plain ? "AUTHENTICATE" : "LOGIN", std::move(parts), std::move(command));
}

void TImapClient::SignedIn() {
  LoggedIn_ = true;
  // The capabilities may change with the login (RFC 3501 section 7.1).
  if (CapabilitiesKnown_) {
    Finish(true);
    return;
  }
  ReadCapabilities([this] { Finish(true); });
}

void TImapClient::LoginOAuth2() {
  SaslFailure_ = {};
  SaslMechanism_.clear();
  if (AccessToken.empty() || !sasl::FitsSaslResponse(UserName, AccessToken)) {
    SetFailure(TImapFailure::NotReady);
    LastError_ = FailureText(AccessToken.empty() ? TFailureText::NoAccessToken : TFailureText::BadOAuthField, Host);
    Finish(false);
    return;
  }
  std::vector<std::string> offered;
  constexpr std::string_view kAuth = "AUTH=";
  for (const std::string& capability : Capabilities_) {
    if (capability.size() > kAuth.size() && ImapAtomIs(std::string_view(capability).substr(0, kAuth.size()), kAuth)) {
      offered.push_back(capability.substr(kAuth.size()));
    }
  }
  SaslMechanism_ = sasl::ChooseOAuthMechanism(offered);
  if (SaslMechanism_.empty()) {
    SetFailure(TImapFailure::NoSasl);
    Finish(false);
    return;
  }
  std::string response = SaslMechanism_ == sasl::kXOAuth2
                             ? sasl::XOAuth2Response(UserName, AccessToken)
                             : sasl::OAuthBearerResponse(UserName, Host.toStdString(), Port, AccessToken);
  std::string encoded = sasl::EncodeBase64(response);
  Wipe(response);
  std::vector<std::string> parts;
  if (HasCapability("SASL-IR")) {
    parts.push_back("AUTHENTICATE " + SaslMechanism_ + " " + encoded);
  } else {
    parts.push_back("AUTHENTICATE " + SaslMechanism_);
    parts.push_back(encoded);
  }
  Wipe(encoded);
  auto command = std::make_unique<TCommand>();
  // A continuation once the response is sent is the server's failure.
  enum class TStep { Sent, Acknowledged, Cancelled };
  auto step = std::make_shared<TStep>(TStep::Sent);
  command->OnContinuation = [this, step](TImapResponse& r) {
    Talk_->TimeOut = TimeOut_;
    Wait_ = TWait::Read;
    if (*step != TStep::Sent) {
      // The mechanisms have no second challenge: the exchange is cancelled.
      *step = TStep::Cancelled;
      Talk_->Send("*\r\n", {}, kRead);
      return;
    }
    *step = TStep::Acknowledged;
    SaslFailure_ = sasl::ReadSaslFailure(r.Text);
    Talk_->Send(sasl::EncodeBase64(sasl::FailureAcknowledgement(SaslMechanism_)) + std::string(kCrLf), {}, kRead);
  };
  command->OnTagged = [this, step](TImapResponse& r) {
    if (r.Name != "OK") {
      Refuse(r, "AUTHENTICATE");
      if (LastFailure_ == TImapFailure::Refused) {
        if (*step == TStep::Acknowledged && SaslFailure_.Verdict == sasl::TSaslVerdict::TokenRejected) {
          SetFailure(TImapFailure::TokenRejected);
        } else {
          LastError_ = FailureText(TFailureText::RefusedOAuth, Host);
        }
      }
      Finish(false);
      return;
    }
    SignedIn();
  };
  CapabilitiesKnown_ = false;
  Send("AUTHENTICATE", std::move(parts), std::move(command));
}

// --- The mailbox -------------------------------------------------------------------

void TImapClient::ExamineInbox(TDone done) { OpenInbox(false, std::move(done)); }

void TImapClient::SelectInbox(TDone done) { OpenInbox(true, std::move(done)); }

void TImapClient::OpenInbox(bool readWrite, TDone done) {
  Enqueue(
      [this, readWrite] {
        if (!Check(LoggedIn_)) return;
        Examined_ = false;
        Selected_ = false;
        UidValidity_ = 0;
        UidNext_ = 0;
        Exists_ = -1;
        const std::string_view name = readWrite ? "SELECT" : "EXAMINE";
        auto command = std::make_unique<TCommand>();
        command->OnTagged = [this, readWrite, name](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, name);
            Finish(false);
            return;
          }
          // Both are required answers of SELECT and EXAMINE (RFC 3501
          // section 6.3.1).
          if (Exists_ < 0 || UidValidity_ == 0) {
            FailSession(TImapFailure::Protocol);
            return;
          }
          Examined_ = true;
          if (readWrite && r.Code == "READ-ONLY") {
            // The server gave the mailbox read-only (section 7.1): nothing
            // can be changed in it.
            SetFailure(TImapFailure::Refused, name);
            Finish(false);
            return;
          }
          Selected_ = readWrite;
          Finish(true);
        };
        Send(name, {std::string(name) + " INBOX"}, std::move(command));
      },
      std::move(done));
}

void TImapClient::SearchUnseen(TDone done) {
  Enqueue(
      [this] {
        if (!Check(Examined_)) return;
        std::vector<std::uint32_t>().swap(Uids_);
        auto command = std::make_unique<TCommand>();
        command->OnUntagged = [this](TImapResponse& r) {
          if (r.Name != "SEARCH") return;
          for (const std::uint64_t n : r.Numbers) {
            if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) {
              FailSession(TImapFailure::Protocol);
              return;
            }
            Uids_.push_back(static_cast<std::uint32_t>(n));
          }
        };
        command->OnTagged = [this](TImapResponse& r) {
          if (r.Name != "OK") {
            std::vector<std::uint32_t>().swap(Uids_);
            Refuse(r, "SEARCH");
            Finish(false);
            return;
          }
          std::sort(Uids_.begin(), Uids_.end());
          Uids_.erase(std::unique(Uids_.begin(), Uids_.end()), Uids_.end());
          Finish(true);
        };
        Send("SEARCH", {"UID SEARCH UNSEEN"}, std::move(command));
      },
      std::move(done));
}

// A running FetchHeaders.
struct TImapClient::THeaderFetch {
  std::vector<std::uint32_t> Uids;  // ascending, distinct
  std::size_t Next = 0;             // the first UID of the next command
  TImapHeaderEvent OnEach;
};

void TImapClient::FetchHeaders(const std::vector<std::uint32_t>& uids, TImapHeaderEvent onEach, TDone done) {
  auto fetch = std::make_shared<THeaderFetch>();
  fetch->Uids = uids;
  std::sort(fetch->Uids.begin(), fetch->Uids.end());
  fetch->Uids.erase(std::unique(fetch->Uids.begin(), fetch->Uids.end()), fetch->Uids.end());
  fetch->Uids.erase(std::remove(fetch->Uids.begin(), fetch->Uids.end(), 0u), fetch->Uids.end());
  fetch->OnEach = std::move(onEach);
  Enqueue(
      [this, fetch] {
        if (!Check(Examined_)) return;
        FetchHeaderChunk(fetch);
      },
      std::move(done));
}

void TImapClient::FetchHeaderChunk(const std::shared_ptr<THeaderFetch>& fetch) {
  if (fetch->Next >= fetch->Uids.size()) {
    Finish(true);
    return;
  }
  const std::size_t from = fetch->Next;
  const std::size_t to = std::min(fetch->Uids.size(), from + kUidsPerFetch);
  fetch->Next = to;
  std::vector<std::uint32_t> chunk(fetch->Uids.begin() + std::ptrdiff_t(from),
                                   fetch->Uids.begin() + std::ptrdiff_t(to));
  const std::string set = UidSet(chunk);
  auto command = std::make_unique<TCommand>();
  command->OnUntagged = [fetch, chunk = std::move(chunk)](TImapResponse& r) {
    if (r.Name != "FETCH") return;
    TImapHeader header;
    // Flag changes of other messages come as FETCH too.
    if (!FetchUid(r, header.Uid) || !std::binary_search(chunk.begin(), chunk.end(), header.Uid)) return;
    TImapValue* fields = FetchItem(r, "BODY[HEADER", true);
    if (fields == nullptr || fields->Kind != TImapValue::TKind::String) return;
    header.Size = FetchSize(r);
    header.Header = std::move(fields->Text);
    if (fetch->OnEach) fetch->OnEach(header);
  };
  command->OnTagged = [this, fetch](TImapResponse& r) {
    if (r.Name != "OK") {
      Refuse(r, "FETCH");
      Finish(false);
      return;
    }
    FetchHeaderChunk(fetch);
  };
  Send("FETCH",
       {"UID FETCH " + set + " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + std::string(kImapHeaderFields) + ")])"},
       std::move(command));
}

void TImapClient::FetchMessage(std::uint32_t uid, TDone done) {
  Enqueue(
      [this, uid] {
        std::string().swap(LastMessage_);
        LastMessageCut_ = false;
        if (!Check(Examined_ && uid != 0)) return;
        const std::size_t bound = std::max<std::size_t>(Limits.MessageLiteral, 1);
        struct TFound {
          bool Body = false;
          std::int64_t Size = -1;
        };
        auto found = std::make_shared<TFound>();
        auto command = std::make_unique<TCommand>();
        command->OnUntagged = [this, uid, found](TImapResponse& r) {
          std::uint32_t given = 0;
          if (r.Name != "FETCH" || !FetchUid(r, given) || given != uid) return;
          TImapValue* body = FetchItem(r, "BODY[]", true);
          if (body == nullptr) return;
          found->Body = true;
          found->Size = FetchSize(r);
          if (body->Kind == TImapValue::TKind::String) LastMessage_ = std::move(body->Text);
        };
        command->OnTagged = [this, found, bound](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, "FETCH");
            Finish(false);
            return;
          }
          if (!found->Body) {
            SetFailure(TImapFailure::Gone);
            Finish(false);
            return;
          }
          LastMessageCut_ = found->Size > std::int64_t(bound) ||
                            (found->Size < 0 && LastMessage_.size() >= bound);
          Finish(true);
        };
        Send("FETCH",
             {"UID FETCH " + std::to_string(uid) + " (UID RFC822.SIZE BODY.PEEK[]<0." + std::to_string(bound) + ">)"},
             std::move(command));
      },
      std::move(done));
}

// --- Actions on one message ------------------------------------------------------

void TImapClient::AddFlag(std::uint32_t uid, std::string_view flag, TDone done) {
  StoreFlag(uid, "+FLAGS", flag, true, std::move(done));
}

void TImapClient::RemoveFlag(std::uint32_t uid, std::string_view flag, TDone done) {
  StoreFlag(uid, "-FLAGS.SILENT", flag, false, std::move(done));
}

void TImapClient::StoreFlag(std::uint32_t uid, std::string_view change, std::string_view flag, bool requireFetch,
                            TDone done) {
  Enqueue(
      [this, uid, line = "UID STORE " + std::to_string(uid) + " " + std::string(change) + " (" + std::string(flag) +
                         ")",
       requireFetch] {
        if (!Check(Selected_ && uid != 0)) return;
        auto answered = std::make_shared<bool>(false);
        auto command = std::make_unique<TCommand>();
        command->OnUntagged = [uid, answered](TImapResponse& r) {
          std::uint32_t given = 0;
          if (r.Name == "FETCH" && FetchUid(r, given) && given == uid) *answered = true;
        };
        command->OnTagged = [this, answered, requireFetch](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, "STORE");
            Finish(false);
            return;
          }
          if (requireFetch && !*answered) {
            SetFailure(TImapFailure::Gone);
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("STORE", {line}, std::move(command));
      },
      std::move(done));
}

void TImapClient::ExpungeUid(std::uint32_t uid, TDone done) {
  Enqueue(
      [this, uid] {
        if (!Check(Selected_ && uid != 0 && HasCapability("UIDPLUS"))) return;
        auto command = std::make_unique<TCommand>();
        command->OnTagged = [this](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, "EXPUNGE");
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("EXPUNGE", {"UID EXPUNGE " + std::to_string(uid)}, std::move(command));
      },
      std::move(done));
}

void TImapClient::FindTrash(TDone done) {
  Enqueue(
      [this] {
        TrashMailbox_.clear();
        if (!Check(LoggedIn_ && HasCapability("SPECIAL-USE"))) return;
        auto command = std::make_unique<TCommand>();
        // mailbox-list (RFC 3501 section 7.2.2): (attributes) delimiter name.
        command->OnUntagged = [this](TImapResponse& r) {
          if (r.Name != "LIST" || r.Items.size() < 3 || !TrashMailbox_.empty()) return;
          const TImapValue& attributes = r.Items[0];
          const TImapValue& name = r.Items[2];
          if (attributes.Kind != TImapValue::TKind::List ||
              (name.Kind != TImapValue::TKind::Atom && name.Kind != TImapValue::TKind::String) || name.Text.empty() ||
              HasLineBreakOrNul(name.Text) || ImapAtomIs(name.Text, "INBOX")) {
            return;
          }
          const bool trash = std::any_of(attributes.Items.begin(), attributes.Items.end(), [](const TImapValue& a) {
            return a.Kind == TImapValue::TKind::Atom && ImapAtomIs(a.Text, "\\Trash");
          });
          const bool selectable = std::none_of(attributes.Items.begin(), attributes.Items.end(), [](const TImapValue& a) {
            return a.Kind == TImapValue::TKind::Atom &&
                   (ImapAtomIs(a.Text, "\\Noselect") || ImapAtomIs(a.Text, "\\NonExistent"));
          });
          if (trash && selectable) TrashMailbox_ = name.Text;
        };
        command->OnTagged = [this](TImapResponse& r) {
          if (r.Name != "OK") {
            TrashMailbox_.clear();
            Refuse(r, "LIST");
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("LIST", {HasCapability("LIST-EXTENDED") ? "LIST (SPECIAL-USE) \"\" \"*\"" : "LIST \"\" \"*\""},
             std::move(command));
      },
      std::move(done));
}

void TImapClient::MoveUid(std::uint32_t uid, const std::string& mailbox, TDone done) {
  Enqueue(
      [this, uid, mailbox] {
        if (!Check(Selected_ && uid != 0 && HasCapability("MOVE") && !mailbox.empty() && !HasLineBreakOrNul(mailbox))) {
          return;
        }
        // The mailbox's name is the server's: a quoted string, or a literal
        // for 8-bit bytes, never bytes of the command itself.
        std::vector<std::string> parts;
        std::string line = "UID MOVE " + std::to_string(uid) + " ";
        if (Quotable(mailbox)) {
          parts.push_back(line + Quoted(mailbox));
        } else {
          parts.push_back(line + "{" + std::to_string(mailbox.size()) + "}");
          parts.push_back(mailbox);
        }
        // COPYUID (RFC 4315 section 3) names the UIDs moved; without it, an
        // EXPUNGE during the command tells that something was.
        struct TMoved {
          bool Copied = false;
          bool CopyUidSeen = false;
          bool Expunged = false;
        };
        auto moved = std::make_shared<TMoved>();
        auto readCode = [uid, moved](const TImapResponse& r) {
          if (r.Code != "COPYUID") return;
          moved->CopyUidSeen = true;
          // "<uidvalidity> <source set> <destination set>"
          std::string_view rest = r.CodeText;
          const std::size_t first = rest.find(' ');
          if (first == std::string_view::npos) return;
          rest.remove_prefix(first + 1);
          rest = rest.substr(0, rest.find(' '));
          moved->Copied = moved->Copied || UidSetHas(rest, uid);
        };
        auto command = std::make_unique<TCommand>();
        command->OnUntagged = [moved, readCode](TImapResponse& r) {
          if (r.Name == "OK") readCode(r);
          if (r.HasNumber && r.Name == "EXPUNGE") moved->Expunged = true;
        };
        command->OnTagged = [this, moved, readCode](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, "MOVE");
            Finish(false);
            return;
          }
          readCode(r);
          if (moved->CopyUidSeen ? !moved->Copied : !moved->Expunged) {
            SetFailure(TImapFailure::Gone);
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("MOVE", std::move(parts), std::move(command));
      },
      std::move(done));
}

// --- Idle ----------------------------------------------------------------------------

void TImapClient::Idle(TImapIdleHandler onEvent, TDone done) {
  Enqueue(
      [this, onEvent = std::move(onEvent)] {
        if (!Check(LoggedIn_ && HasCapability("IDLE"))) return;
        OnIdle_ = onEvent;
        Idle_ = TIdle::Requested;
        StopIdleAsked_ = !Queue_.empty();
        auto command = std::make_unique<TCommand>();
        command->OnContinuation = [this](TImapResponse&) {
          if (Idle_ != TIdle::Requested) {
            FailSession(TImapFailure::Protocol);
            return;
          }
          Idle_ = TIdle::Accepted;
          if (StopIdleAsked_ || !Queue_.empty()) SendDone();
        };
        command->OnTagged = [this](TImapResponse& r) {
          DoneTimer_.stop();
          Idle_ = TIdle::None;
          OnIdle_ = nullptr;
          if (r.Name != "OK") {
            Refuse(r, "IDLE");
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("IDLE", {"IDLE"}, std::move(command));
      },
      std::move(done));
}

void TImapClient::StopIdle() {
  if (Idle_ == TIdle::Accepted) {
    SendDone();
  } else if (Idle_ == TIdle::Requested) {
    StopIdleAsked_ = true;
  }
}

void TImapClient::SendDone() {
  if (Idle_ != TIdle::Accepted) return;
  Idle_ = TIdle::Done;
  Talk_->TimeOut = TimeOut_;
  Wait_ = TWait::Read;
  Talk_->Send("DONE\r\n", {}, kRead);
  if (Limits.DoneSeconds > 0) DoneTimer_.start(Limits.DoneSeconds * 1000);
}

// --- Noop, logout, the end -------------------------------------------------------------

void TImapClient::Noop(TDone done) {
  Enqueue(
      [this] {
        if (!Check(Connected_)) return;
        auto command = std::make_unique<TCommand>();
        command->OnTagged = [this](TImapResponse& r) {
          if (r.Name != "OK") {
            Refuse(r, "NOOP");
            Finish(false);
            return;
          }
          Finish(true);
        };
        Send("NOOP", {"NOOP"}, std::move(command));
      },
      std::move(done));
}

void TImapClient::Logout(TDone done) {
  Enqueue(
      [this] {
        if (!Connected_ || !SessionOpen() || Command_ != nullptr) {
          SetFailure(TImapFailure::NotReady);
          CloseConnection();
          Finish(false);
          return;
        }
        auto command = std::make_unique<TCommand>();
        command->OnTagged = [this](TImapResponse& r) {
          const bool answered = r.Name == "OK";
          if (!answered) Refuse(r, "LOGOUT");
          CloseConnection();
          Finish(answered);
        };
        Send("LOGOUT", {"LOGOUT"}, std::move(command));
      },
      std::move(done));
}

void TImapClient::Abort() {
  ++Generation_;
  Queue_.clear();
  Current_.reset();
  Ending_ = false;
  CloseConnection();
}

void TImapClient::FailSession(TImapFailure failure) {
  SetFailure(failure);
  CloseConnection();
  Finish(false);
}

void TImapClient::Refuse(const TImapResponse& r, std::string_view command) {
  if (r.Code == "UNAVAILABLE" || r.Code == "INUSE") {
    SetFailure(TImapFailure::Temporary, command);
  } else {
    SetFailure(TImapFailure::Refused, command);
  }
}

bool TImapClient::SessionOpen() const {
  return Talk_->ClientSocket()->Active();
}

void TImapClient::ResetState() {
  Connected_ = false;
  LoggedIn_ = false;
  Examined_ = false;
  Selected_ = false;
  Greeting_ = false;
  Idle_ = TIdle::None;
  StopIdleAsked_ = false;
  OnIdle_ = nullptr;
  DoneTimer_.stop();
  std::vector<std::string>().swap(Capabilities_);
  CapabilitiesKnown_ = false;
  UidValidity_ = 0;
  UidNext_ = 0;
  Exists_ = -1;
}

void TImapClient::CloseConnection() {
  ++Epoch_;
  // Cancelled first, so that the close ends no request.
  Talk_->Cancel();
  Wait_ = TWait::Nothing;
  TAsyncSocket* socket = Talk_->ClientSocket();
  if (socket->Active()) socket->SetActive(false);
  // Also ends a lookup or a connection attempt.
  socket->Socket()->Abort();
  Talk_->Cancel();
  Talk_->Release();
  Command_.reset();
  std::string().swap(In_);
  InPos_ = 0;
  Needed_ = 0;
  ResetState();
  PendingFailure_ = TImapFailure::None;
}

void TImapClient::ClearFailure() {
  LastFailure_ = TImapFailure::None;
  PendingFailure_ = TImapFailure::None;
  LastError_.clear();
}

void TImapClient::SetFailure(TImapFailure failure, std::string_view command) {
  LastFailure_ = failure;
  switch (failure) {
    case TImapFailure::None: LastError_.clear(); break;
    case TImapFailure::NotReady: LastError_ = FailureText(TFailureText::NotReady, Host, u"IMAP"); break;
    case TImapFailure::Lookup: LastError_ = FailureText(TFailureText::Lookup, Host); break;
    case TImapFailure::Connection: LastError_ = FailureText(TFailureText::Connection, Host); break;
    case TImapFailure::Tls: {
      QString why = Talk_->ClientSocket()->Socket()->TlsError();
      if (why.isEmpty()) why = QStringLiteral("connexion non chiffrée");
      LastError_ = FailureText(TFailureText::Tls, Host, why);
      break;
    }
    case TImapFailure::NoStartTls:
      LastError_ = QStringLiteral("Le serveur %1 ne permet pas STARTTLS").arg(Host);
      break;
    case TImapFailure::LoginDisabled:
      LastError_ = QStringLiteral("Le serveur %1 refuse l'identification sans connexion sécurisée").arg(Host);
      break;
    case TImapFailure::TimeOut: LastError_ = FailureText(TFailureText::TimeOut, Host); break;
    case TImapFailure::Refused:
      if (command == "greeting") {
        LastError_ = FailureText(TFailureText::RefusedGreeting, Host);
      } else {
        LastError_ = FailureText(TFailureText::RefusedCommand, Host,
                                 QString::fromLatin1(command.data(), qsizetype(command.size())));
      }
      break;
    case TImapFailure::Temporary: LastError_ = FailureText(TFailureText::Temporary, Host); break;
    case TImapFailure::Gone:
      LastError_ = QStringLiteral("Le message n'est plus sur le serveur %1").arg(Host);
      break;
    case TImapFailure::Closed: LastError_ = FailureText(TFailureText::Closed, Host); break;
    case TImapFailure::TooLarge: LastError_ = FailureText(TFailureText::TooLarge, Host); break;
    case TImapFailure::Protocol: LastError_ = FailureText(TFailureText::Protocol, Host); break;
    case TImapFailure::TokenRejected: LastError_ = FailureText(TFailureText::TokenRejected, Host); break;
    case TImapFailure::NoSasl: LastError_ = FailureText(TFailureText::NoOAuth, Host); break;
  }
}

}  // namespace mavik
