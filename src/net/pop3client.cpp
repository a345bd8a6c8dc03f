#include "net/pop3client.h"

#include "net/failuretexts.h"

#include "net/pop3replies.h"

#include "mail/asciicase.h"
#include "mail/linesplitter.h"
#include "mail/mailunit.h"

#include <QMetaObject>
#include <QPointer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

namespace mavik {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kMultiLineEnd = "\r\n.\r\n";

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// The response code that opens the text of a negative reply ("-ERR [CODE]
// text", RFC 2449 section 8) when it is code or one of its sub-codes
// ("[SYS/TEMP/...]"); case-insensitive.
bool HasResponseCode(std::string_view reply, std::string_view code) {
  if (!StartsWith(reply, "-ERR [")) return false;
  reply.remove_prefix(6);
  if (reply.size() <= code.size() || !mail::ascii::EqualNoCase(reply.substr(0, code.size()), code)) return false;
  return reply[code.size()] == ']' || reply[code.size()] == '/';
}

constexpr std::string_view kTemporaryCodes[] = {"IN-USE", "LOGIN-DELAY", "SYS/TEMP"};

bool FirstWordIs(std::string_view line, std::string_view keyword) {
  return mail::ascii::EqualNoCase(line.substr(0, line.find(' ')), keyword);
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsAuthKind(std::uint8_t kind) {
  return kind == pop3kind::Auth || kind == pop3kind::AuthResponse;
}

// A SASL continuation (RFC 5034 section 4): "+" alone or "+ " and base64,
// which "+OK" is not.
bool IsContinuation(std::string_view reply) {
  return StartsWith(reply, "+ ") || StartsWith(reply, "+\r") || StartsWith(reply, "+\n");
}

// The text of a continuation, without "+ " and the line end.
std::string_view ContinuationText(std::string_view reply) {
  reply.remove_prefix(1);
  if (!reply.empty() && reply.front() == ' ') reply.remove_prefix(1);
  const std::size_t end = reply.find_first_of("\r\n");
  return reply.substr(0, end);
}

// The mechanisms of CAPA's "SASL" line (RFC 5034 section 6), as sent.
std::vector<std::string> SaslMechanismsOf(const std::vector<std::string>& capabilities) {
  std::vector<std::string> mechanisms;
  for (const std::string& line : capabilities) {
    if (!FirstWordIs(line, "SASL")) continue;
    std::string_view rest(line);
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) mechanisms.emplace_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (!mechanisms.empty()) mechanisms.erase(mechanisms.begin());  // "SASL" itself
  }
  return mechanisms;
}

void Zero(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

std::string MessageOfReply(std::string_view reply) {
  const std::size_t end = reply.size() - std::min<std::size_t>(reply.size(), 3);
  mail::TLineSplitter lines(reply, mail::TLineRule::AnyBreak);
  std::string message;
  message.reserve(reply.size());
  std::string_view line;
  lines.Next(line);  // status line
  while (lines.Start() < end && lines.Next(line)) {
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    message.append(line).append(kCrLf);
  }
  return message;
}

std::string HeaderOfReply(std::string_view reply) {
  mail::TLineSplitter lines(reply, mail::TLineRule::AnyBreak);
  std::string header;
  std::string_view line;
  lines.Next(line);  // status line
  // A line is whole only when its line end arrived.
  while (lines.Valid() && lines.NextStart() > lines.End() && lines.Next(line)) {
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    header.append(line).append(kCrLf);
    if (line.empty()) return header;
  }
  return {};
}

const TPop3Request* FindPop3Request(std::uint8_t kind) {
  for (const TPop3Request& row : kPop3Requests) {
    if (row.Kind == kind) return &row;
  }
  return nullptr;
}

// The state of a running batch.
struct TPop3Client::TBatch {
  std::uint8_t Kind = 0;  // Top or Retr
  std::vector<int> Numbers;
  TBatchEvent OnEach;
  bool Pipelined = false;
  std::size_t At = 0;    // the number whose outcome comes next
  std::size_t Next = 0;  // the next number to send (pipelined)
  std::size_t BytesInFlight = 0;
  std::vector<std::size_t> Lengths;  // by position: the length of its commands
  int Replies = 0;                   // replies that came in this batch
  // Pipelined: the outcome of the retrieval of At, told once its LIST n
  // reply confirmed its place.
  bool Retrieved = false;
  TPop3Failure RetrievalFailure = TPop3Failure::None;
  QString RetrievalError;
};

TPop3Client::TPop3Client(QObject* parent)
    : QObject(parent), Talk_(std::make_unique<TSocketConversation>(this)) {
  Talk_->OnReply = [this](TSocketConversation*, std::uint8_t kind, const std::string& reply, bool& success) {
    CheckReply(kind, reply, success);
  };
  Talk_->OnFailure = [this](TSocketConversation*, std::uint8_t kind, std::uint8_t status) {
    TalkFailure(kind, status);
  };
  Talk_->OnClosed = [this](TSocketConversation*) { TalkClosed(); };
  Talk_->OnEnded = [this](TSocketConversation*) { TalkEnded(); };
}

TPop3Client::~TPop3Client() {
  ++Generation_;
  Talk_->OnReply = nullptr;
  Talk_->OnData = nullptr;
  Talk_->OnFailure = nullptr;
  Talk_->OnClosed = nullptr;
  Talk_->OnEnded = nullptr;
  Talk_->OnProgress = nullptr;
}

int TPop3Client::TimeOut() const {
  return Talk_->TimeOut;
}
void TPop3Client::SetTimeOut(int seconds) {
  Talk_->TimeOut = seconds;
}
TProgressEvent TPop3Client::OnProgress() const {
  return Talk_->OnProgress;
}
void TPop3Client::SetOnProgress(TProgressEvent handler) {
  Talk_->OnProgress = std::move(handler);
}

void TPop3Client::AddCaCertificates(const QList<QSslCertificate>& certificates) {
  CaCertificates_ += certificates;
}

bool TPop3Client::Busy() const {
  return Phase_ != TPhase::Idle;
}

// --- Handlers of the conversation ------------------------------------------

void TPop3Client::CheckReply(std::uint8_t Kind, const std::string& Reply, bool& Success) {
  if (FindPop3Request(Kind) != nullptr && StartsWith(Reply, "+OK")) Success = true;
  // A continuation is a step of the exchange; AuthReplied reads it.
  if (IsAuthKind(Kind) && IsContinuation(Reply)) Success = true;
}

void TPop3Client::TalkFailure(std::uint8_t Kind, std::uint8_t Status) {
  // The bytes of a message over its bound are still there: its header is
  // what the preview can show.
  const TPop3Request* row = FindPop3Request(Kind);
  if (Status == kStatusTooLarge && row != nullptr && row->Bound == TReplyBound::Message) {
    CutHeader_ = HeaderOfReply(std::string_view(Talk_->Reply()).substr(0, std::size_t(Limits.HeaderReply)));
  }
  TPop3Failure failure = TPop3Failure::Connection;
  if (Talk_->TimedOut()) {
    failure = TPop3Failure::TimeOut;
  } else if (Status == kStatusTooLarge) {
    failure = TPop3Failure::TooLarge;
  } else if (Status == static_cast<std::uint8_t>(TErrorEvent::eeLookup)) {
    failure = TPop3Failure::Lookup;
  } else if (!Talk_->ClientSocket()->Socket()->TlsError().isEmpty()) {
    failure = TPop3Failure::Tls;
  }
  if (PendingFailure_ == TPop3Failure::None) PendingFailure_ = failure;
}

void TPop3Client::TalkClosed() {
  ResetState();
  if (PendingFailure_ == TPop3Failure::None) PendingFailure_ = TPop3Failure::Closed;
}

void TPop3Client::TalkEnded() {
  if (!Then_) return;
  TThen then = std::move(Then_);
  Then_ = nullptr;
  then(Talk_->Success());
}

// --- Operations in progress ----------------------------------------------------

bool TPop3Client::Begin(TDone done) {
  if (Phase_ != TPhase::Idle) {
    Refuse(std::move(done));
    return false;
  }
  Phase_ = TPhase::Running;
  Done_ = std::move(done);
  ClearFailure();
  return true;
}

void TPop3Client::Finish(bool success) {
  if (Phase_ != TPhase::Running) return;
  Phase_ = TPhase::Ending;
  Then_ = nullptr;
  Batch_.reset();
  TDone done = std::move(Done_);
  Done_ = nullptr;
  const std::uint64_t generation = Generation_;
  // The done may destroy the client: nothing of it is touched afterwards.
  QMetaObject::invokeMethod(
      this,
      [this, generation, done = std::move(done), success] {
        if (generation != Generation_) return;
        Phase_ = TPhase::Idle;
        if (done) done(success);
      },
      Qt::QueuedConnection);
}

void TPop3Client::Refuse(TDone done) {
  const std::uint64_t generation = Generation_;
  QMetaObject::invokeMethod(
      this,
      [this, generation, done = std::move(done)] {
        if (generation != Generation_) return;
        const TPop3Failure failure = LastFailure_;
        const QString error = LastError_;
        SetFailure(TPop3Failure::NotReady);
        const QPointer<TPop3Client> self(this);
        if (done) done(false);
        if (self == nullptr || generation != Generation_ || Phase_ == TPhase::Idle) return;
        LastFailure_ = failure;
        LastError_ = error;
      },
      Qt::QueuedConnection);
}

// --- State ------------------------------------------------------------------

void TPop3Client::ResetState() {
  MessageCount_ = -1;
  Connected_ = false;
  LoggedIn_ = false;
  std::vector<std::int32_t>().swap(MessageSizes_);
  std::vector<bool>().swap(Listed_);
  std::vector<std::string>().swap(Capabilities_);
  std::vector<std::string>().swap(UniqueIds_);
  CapabilitiesRead_ = false;
  Top_ = TTop::Unknown;
  ForgetSaslResponse();
  SaslStep_ = TSaslStep::None;
}

void TPop3Client::ForgetSaslResponse() {
  Zero(SaslResponse_);
  std::string().swap(SaslResponse_);
}

bool TPop3Client::SessionOpen() const {
  return Talk_->ClientSocket()->Active();
}

bool TPop3Client::Ready() const {
  return Connected_ && LoggedIn_ && SessionOpen() && !Talk_->Busy();
}

void TPop3Client::ClearFailure() {
  LastFailure_ = TPop3Failure::None;
  PendingFailure_ = TPop3Failure::None;
  LastError_.clear();
}

void TPop3Client::CloseConnection() {
  Then_ = nullptr;
  // Cancelled first, so that the close ends no request.
  Talk_->Cancel();
  TAsyncSocket* socket = Talk_->ClientSocket();
  if (socket->Active()) socket->SetActive(false);
  // Also ends a lookup or a connection attempt.
  socket->Socket()->Abort();
  Talk_->Cancel();
  Talk_->Release();
  ResetState();
  PendingFailure_ = TPop3Failure::None;
}

void TPop3Client::SetFailure(TPop3Failure failure, std::uint8_t kind) {
  LastFailure_ = failure;
  switch (failure) {
    case TPop3Failure::None: LastError_.clear(); break;
    case TPop3Failure::NotReady: LastError_ = FailureText(TFailureText::NotReady, Host, u"POP3"); break;
    case TPop3Failure::Lookup: LastError_ = FailureText(TFailureText::Lookup, Host); break;
    case TPop3Failure::Connection: LastError_ = FailureText(TFailureText::Connection, Host); break;
    case TPop3Failure::Tls:
      LastError_ = FailureText(TFailureText::Tls, Host, Talk_->ClientSocket()->Socket()->TlsError());
      break;
    case TPop3Failure::NoStls:
      LastError_ = QStringLiteral("Le serveur %1 ne permet pas STARTTLS (STLS)").arg(Host);
      break;
    case TPop3Failure::TimeOut: LastError_ = FailureText(TFailureText::TimeOut, Host); break;
    case TPop3Failure::Refused: {
      const TPop3Request* row = FindPop3Request(kind);
      if (kind == pop3kind::Greeting) {
        LastError_ = FailureText(TFailureText::RefusedGreeting, Host);
      } else if (IsAuthKind(kind)) {
        LastError_ = FailureText(TFailureText::RefusedOAuth, Host);
      } else if (row != nullptr && !row->Command.empty()) {
        LastError_ = FailureText(TFailureText::RefusedCommand, Host,
                                 QString::fromLatin1(row->Command.data(), qsizetype(row->Command.size())));
      } else {
        LastError_ = FailureText(TFailureText::RefusedCommand, Host);
      }
      break;
    }
    case TPop3Failure::Temporary: {
      const std::string& reply = Talk_->Reply();
      if (HasResponseCode(reply, "IN-USE")) {
        LastError_ = QStringLiteral("La boîte aux lettres est déjà ouverte par un autre client sur le serveur %1").arg(Host);
      } else if (HasResponseCode(reply, "LOGIN-DELAY")) {
        LastError_ = QStringLiteral("Le serveur %1 demande d'attendre avant une nouvelle connexion").arg(Host);
      } else {
        LastError_ = FailureText(TFailureText::Temporary, Host);
      }
      break;
    }
    case TPop3Failure::Closed: LastError_ = FailureText(TFailureText::Closed, Host); break;
    case TPop3Failure::TooLarge: LastError_ = FailureText(TFailureText::TooLarge, Host); break;
    case TPop3Failure::Protocol: LastError_ = FailureText(TFailureText::Protocol, Host); break;
    case TPop3Failure::TokenRejected: LastError_ = FailureText(TFailureText::TokenRejected, Host); break;
    case TPop3Failure::NoSasl: LastError_ = FailureText(TFailureText::NoOAuth, Host); break;
    case TPop3Failure::TooManyMessages: {
      // Thousands apart by spaces, as French writes them.
      QString count = QString::number(Limits.MessageCount);
      for (qsizetype at = count.size() - 3; at > 0; at -= 3) count.insert(at, u' ');
      LastError_ = QStringLiteral("trop de messages sur le serveur (plus de %1)").arg(count);
      break;
    }
  }
}

void TPop3Client::ExpectKind(const TPop3Request& row, int number) {
  PendingFailure_ = TPop3Failure::None;
  std::int64_t listed = 0;
  if (number >= 0 && static_cast<std::size_t>(number) < MessageSizes_.size()) {
    listed = std::max<std::int64_t>(MessageSizes_[static_cast<std::size_t>(number)], 0);
  }
  switch (row.Bound) {
    case TReplyBound::SingleLine: Talk_->MaxReplySize = Limits.SingleLineReply; break;
    case TReplyBound::Listing: Talk_->MaxReplySize = Limits.MultiLineReply; break;
    case TReplyBound::Message: Talk_->MaxReplySize = Limits.MessageReply; break;
    case TReplyBound::Header: Talk_->MaxReplySize = Limits.HeaderReply; break;
  }
  // Progress is reported for whole messages only.
  Talk_->ExpectedSize = row.Bound == TReplyBound::Message ? listed : 0;
  Talk_->MultiLineStatus = row.MultiLine ? "+OK" : "";
  Talk_->ReplyDeadline = row.MultiLine ? 0 : Talk_->TimeOut;
  Talk_->MinReplyRate = row.MultiLine ? Limits.MinReplyRate : 0;
}

std::string TPop3Client::ArgumentOf(std::uint8_t kind, int number) const {
  std::string argument = std::to_string(number);
  if (kind == pop3kind::Top) {
    argument += " 0";
  } else if (kind == pop3kind::TopAll) {
    // No message that the bound of its reply lets through has more lines.
    argument += ' ';
    argument += std::to_string(std::clamp<std::int64_t>(Limits.MessageReply, 1, INT32_MAX));
  }
  return argument;
}

void TPop3Client::Exchange(std::uint8_t kind, std::string_view argument, int number, TThen then) {
  const TPop3Request& row = *FindPop3Request(kind);
  ExpectKind(row, number);
  std::string line(row.Command);
  if (!argument.empty()) {
    if (!line.empty()) line.append(" ");
    line.append(argument);
  }
  line.append(kCrLf);
  Then_ = [this, kind, then = std::move(then)](bool success) { then(success || RequestFailed(kind)); };
  Talk_->Send(line, row.MultiLine ? kMultiLineEnd : kCrLf, kind);
  // The line may hold the password.
  std::fill(line.begin(), line.end(), '\0');
}

bool TPop3Client::RefusalNamesCredentials() const {
  const std::string& reply = Talk_->Reply();
  if (!StartsWith(reply, "-ERR")) return false;
  return !StartsWith(reply, "-ERR [") || HasResponseCode(reply, "AUTH");
}

bool TPop3Client::RequestFailed(std::uint8_t kind) {
  // A request sent on a connection that is already gone ends without a
  // callback.
  if (PendingFailure_ == TPop3Failure::None && !SessionOpen()) PendingFailure_ = TPop3Failure::Closed;
  TPop3Failure failure = PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Refused;
  if (failure == TPop3Failure::Refused && (kind == pop3kind::User || kind == pop3kind::Pass || IsAuthKind(kind))) {
    const std::string& reply = Talk_->Reply();
    if (std::any_of(std::begin(kTemporaryCodes), std::end(kTemporaryCodes),
                    [&reply](std::string_view code) { return HasResponseCode(reply, code); })) {
      failure = TPop3Failure::Temporary;
    }
  }
  SetFailure(failure, kind);
  return false;
}

// --- Connect and login -------------------------------------------------------

void TPop3Client::Connect(TDone done) {
  if (!Begin(std::move(done))) return;
  if (Connected_ || SessionOpen() || Talk_->Busy() || Host.isEmpty()) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  TAsyncSocket* socket = Talk_->ClientSocket();
  AimAtServer(*socket, Host, Port, Security, CaCertificates_);

  // The greeting ends at its line end, however many reads bring it.
  ExpectKind(*FindPop3Request(pop3kind::Greeting), 0);
  Then_ = [this](bool success) { Greeted(success); };
  Talk_->ExpectReply(pop3kind::Greeting, kCrLf);
  try {
    // A failure reported at once ends the attempt inside this call; its
    // done is posted all the same.
    socket->SetActive(true);
  } catch (...) {
    Abort();
    throw;
  }
}

void TPop3Client::Greeted(bool success) {
  // The close may be handled in the same pass as the greeting.
  if (!success || !SessionOpen()) {
    RequestFailed(pop3kind::Greeting);
    FailConnect();
    return;
  }
  if (Security == TSecurity::StartTls) {
    StartTlsSession();
    return;
  }
  Connected_ = true;
  Finish(true);
}

void TPop3Client::FailConnect() {
  CloseConnection();
  Finish(false);
}

void TPop3Client::StartTlsSession() {
  Exchange(pop3kind::Capa, {}, 0, [this](bool success) {
    if (!success) {
      if (LastFailure_ == TPop3Failure::Refused) SetFailure(TPop3Failure::NoStls);
      FailConnect();
      return;
    }
    // What CAPA said before TLS is not kept (RFC 2595 section 4).
    const std::vector<std::string> offered = CapabilitiesOfReply(Talk_->Reply());
    if (std::none_of(offered.begin(), offered.end(),
                     [](const std::string& line) { return FirstWordIs(line, "STLS"); })) {
      SetFailure(TPop3Failure::NoStls);
      FailConnect();
      return;
    }
    Exchange(pop3kind::Stls, {}, 0, [this](bool success) {
      if (!success) {
        if (LastFailure_ == TPop3Failure::Refused) SetFailure(TPop3Failure::NoStls);
        FailConnect();
        return;
      }
      PendingFailure_ = TPop3Failure::None;
      Then_ = [this](bool secured) {
        if (!secured || !Talk_->ClientSocket()->Socket()->IsEncrypted()) {
          SetFailure(PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Tls);
          FailConnect();
          return;
        }
        Connected_ = true;
        Finish(true);
      };
      Talk_->StartTls(pop3kind::Handshake);
    });
  });
}

void TPop3Client::Login(TDone done) {
  if (!Begin(std::move(done))) return;
  if (!Connected_ || !SessionOpen() || Talk_->Busy()) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  if (Security != TSecurity::None && !Talk_->ClientSocket()->Socket()->IsEncrypted()) {
    SetFailure(TPop3Failure::Tls);
    Finish(false);
    return;
  }
  if (Authentication == TPop3Authentication::OAuth2) {
    if (AccessToken.empty() || !sasl::FitsSaslResponse(UserName, AccessToken)) {
      SetFailure(TPop3Failure::NotReady);
      LastError_ = FailureText(AccessToken.empty() ? TFailureText::NoAccessToken : TFailureText::BadOAuthField, Host);
      Finish(false);
      return;
    }
    LoginOAuth2();
    return;
  }
  // A line break would end the command early and start another one.
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    SetFailure(TPop3Failure::NotReady);
    LastError_ = QStringLiteral("Identifiant ou mot de passe invalide : fin de ligne interdite");
    Finish(false);
    return;
  }
  Exchange(pop3kind::User, UserName, 0, [this](bool success) {
    if (!success) {
      Finish(false);
      return;
    }
    Exchange(pop3kind::Pass, Password, 0, [this](bool accepted) {
      if (!accepted || !StillOpen()) {
        if (!accepted) Finish(false);
        return;
      }
      LoggedIn_ = true;
      Finish(true);
    });
  });
}

void TPop3Client::LoginOAuth2() {
  SaslFailure_ = {};
  SaslMechanism_.clear();
  Exchange(pop3kind::Capa, {}, 0, [this](bool success) {
    if (!success && LastFailure_ != TPop3Failure::Refused) {
      Finish(false);
      return;
    }
    if (!StillOpen()) return;
    const std::vector<std::string> mechanisms =
        success ? SaslMechanismsOf(CapabilitiesOfReply(Talk_->Reply())) : std::vector<std::string>();
    ClearFailure();
    SaslMechanism_ = sasl::ChooseOAuthMechanism(mechanisms);
    if (SaslMechanism_.empty()) {
      SetFailure(TPop3Failure::NoSasl);
      Finish(false);
      return;
    }
    std::string response = SaslMechanism_ == sasl::kXOAuth2
                               ? sasl::XOAuth2Response(UserName, AccessToken)
                               : sasl::OAuthBearerResponse(UserName, Host.toStdString(), Port, AccessToken);
    SaslResponse_ = sasl::EncodeBase64(response);
    Zero(response);
    std::string argument = SaslMechanism_;
    // "AUTH " + mechanism + " " + response + CR LF within 255 octets.
    if (SaslMechanism_ == sasl::kOAuthBearer && 5 + argument.size() + 1 + SaslResponse_.size() + 2 <= 255) {
      argument.append(" ").append(SaslResponse_);
      ForgetSaslResponse();
      SaslStep_ = TSaslStep::ResponseSent;
    } else {
      SaslStep_ = TSaslStep::ResponseDue;
    }
    Exchange(pop3kind::Auth, argument, 0, [this](bool replied) { AuthReplied(replied); });
    Zero(argument);
  });
}

void TPop3Client::AuthReplied(bool success) {
  if (!success) {
    ForgetSaslResponse();
    // The failure challenge told why the token was refused.
    if (SaslStep_ == TSaslStep::Acknowledged && LastFailure_ == TPop3Failure::Refused &&
        SaslFailure_.Verdict == sasl::TSaslVerdict::TokenRejected) {
      SetFailure(TPop3Failure::TokenRejected);
    }
    SaslStep_ = TSaslStep::None;
    Finish(false);
    return;
  }
  if (!StillOpen()) return;
  const std::string& reply = Talk_->Reply();
  if (!IsContinuation(reply)) {  // "+OK"
    if (SaslStep_ != TSaslStep::ResponseSent) {
      // Signed in without the token, or after the failure: not this exchange.
      FailProtocol();
      return;
    }
    SaslStep_ = TSaslStep::None;
    LoggedIn_ = true;
    Finish(true);
    return;
  }
  switch (SaslStep_) {
    case TSaslStep::ResponseDue: {
      SaslStep_ = TSaslStep::ResponseSent;
      std::string response = std::move(SaslResponse_);
      ForgetSaslResponse();
      Exchange(pop3kind::AuthResponse, response, 0, [this](bool replied) { AuthReplied(replied); });
      Zero(response);
      return;
    }
    case TSaslStep::ResponseSent: {
      SaslFailure_ = sasl::ReadSaslFailure(ContinuationText(reply));
      SaslStep_ = TSaslStep::Acknowledged;
      const std::string acknowledgement = sasl::EncodeBase64(sasl::FailureAcknowledgement(SaslMechanism_));
      // An empty response is an empty line (RFC 5034 section 4).
      Exchange(pop3kind::AuthResponse, acknowledgement, 0, [this](bool replied) { AuthReplied(replied); });
      return;
    }
    case TSaslStep::None:
    case TSaslStep::Acknowledged:
      // A second challenge: the mechanisms have none; no loop.
      FailProtocol();
      return;
  }
}

bool TPop3Client::StillOpen() {
  // A close handled in the same pass as the reply has reset the state.
  if (SessionOpen()) return true;
  SetFailure(TPop3Failure::Closed);
  Finish(false);
  return false;
}

void TPop3Client::List(TDone done) {
  if (!Begin(std::move(done))) return;
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  Exchange(pop3kind::List, {}, 0, [this](bool success) {
    if (!success || !StillOpen()) {
      if (!success) Finish(false);
      return;
    }
    ReadListing(Talk_->Reply());
    if (ListingTooLong_) {
      SetFailure(TPop3Failure::TooManyMessages);
      Finish(false);
      return;
    }
    Finish(true);
  });
}

void TPop3Client::Stat(TDone done) {
  if (!Begin(std::move(done))) return;
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  Exchange(pop3kind::Stat, {}, 0, [this](bool success) {
    if (!success || !StillOpen()) {
      if (!success) Finish(false);
      return;
    }
    std::int32_t count = 0;
    if (!DropCountOfReply(Talk_->Reply(), count)) {
      FailProtocol();
      return;
    }
    ListingDigest_ = std::hash<std::string_view>{}(Talk_->Reply());
    std::vector<std::int32_t>().swap(MessageSizes_);
    if (count > Limits.MessageCount) {
      MessageCount_ = -1;
      ListingTooLong_ = true;
      std::vector<bool>().swap(Listed_);
      SetFailure(TPop3Failure::TooManyMessages);
      Finish(false);
      return;
    }
    ListingTooLong_ = false;
    MessageCount_ = count;
    Listed_.assign(static_cast<std::size_t>(count) + 1, true);
    Listed_[0] = false;
    Finish(true);
  });
}

void TPop3Client::ReadListing(const std::string& reply) {
  ListingDigest_ = std::hash<std::string_view>{}(reply);
  TScanListing listing{MessageCount_, ListingTooLong_, std::move(MessageSizes_), std::move(Listed_)};
  ReadScanListing(reply, Limits.MessageCount, listing);
  MessageCount_ = listing.Count;
  ListingTooLong_ = listing.TooLong;
  MessageSizes_ = std::move(listing.Sizes);
  Listed_ = std::move(listing.Listed);
}

void TPop3Client::TakeMessage() {
  LastMessage_ = MessageOfReply(Talk_->TakeReply());
}

void TPop3Client::ForgetMessage() {
  std::string().swap(LastMessage_);
  std::string().swap(CutHeader_);
  LastMessageCut_ = false;
}

void TPop3Client::KeepCutHeader() {
  if (LastFailure_ != TPop3Failure::TooLarge || CutHeader_.empty()) return;
  LastMessage_ = std::move(CutHeader_);
  CutHeader_.clear();
  LastMessageCut_ = true;
}

void TPop3Client::NoteTopRefused() {
  if (Top_ != TTop::Works && CapabilitiesRead_ && !HasCapability("TOP")) Top_ = TTop::Refused;
}

// --- Retrieval -----------------------------------------------------------------

void TPop3Client::RetrieveKind(std::uint8_t kind, int Number, TThen then) {
  ClearFailure();
  ForgetMessage();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    then(false);
    return;
  }
  if (kind == pop3kind::Top) {
    if (Top_ == TTop::Refused) {
      SetFailure(TPop3Failure::Refused, pop3kind::Top);
      then(false);
      return;
    }
    Exchange(kind, ArgumentOf(kind, Number), Number, [this, then = std::move(then)](bool success) {
      if (success) {
        if (Top_ == TTop::Unknown) Top_ = TTop::Works;
        TakeMessage();
        then(true);
        return;
      }
      if (LastFailure_ == TPop3Failure::Refused) NoteTopRefused();
      KeepCutHeader();
      then(false);
    });
    return;
  }
  if (kind == pop3kind::TopAll && Top_ != TTop::Refused) {
    Exchange(kind, ArgumentOf(kind, Number), Number, [this, Number, then = std::move(then)](bool success) {
      if (success) {
        if (Top_ == TTop::Unknown) Top_ = TTop::Works;
        TakeMessage();
        then(true);
        return;
      }
      // A server that did not announce TOP may not have it (RFC 1939 lists
      // it as optional): RETR in its place, for good once that worked.
      if (LastFailure_ != TPop3Failure::Refused || Top_ == TTop::Works || !SessionOpen()) {
        KeepCutHeader();
        then(false);
        return;
      }
      ClearFailure();
      RetrieveByRetr(Number, true, then);
    });
    return;
  }
  RetrieveByRetr(Number, kind == pop3kind::TopAll, std::move(then));
}

void TPop3Client::RetrieveByRetr(int Number, bool peek, TThen then) {
  if (peek) PeekUsedRetrieve_ = true;
  Exchange(pop3kind::Retr, ArgumentOf(pop3kind::Retr, Number), Number,
           [this, peek, then = std::move(then)](bool success) {
             if (!success) {
               KeepCutHeader();
               then(false);
               return;
             }
             if (peek) Top_ = TTop::Refused;
             TakeMessage();
             then(true);
           });
}

void TPop3Client::RetrieveStep(int Number, TThen then) {
  RetrieveKind(pop3kind::Retr, Number, [this, Number, then = std::move(then)](bool success) {
    if (!success || !DeleteOnRetrieve) {
      then(success);
      return;
    }
    DeleteStep(Number, [then](bool) { then(true); });
  });
}

void TPop3Client::DeleteStep(int Number, TThen then) {
  ClearFailure();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    then(false);
    return;
  }
  Exchange(pop3kind::Dele, ArgumentOf(pop3kind::Dele, Number), Number, std::move(then));
}

void TPop3Client::Retrieve(int Number, TDone done) {
  if (!Begin(std::move(done))) return;
  RetrieveStep(Number, [this](bool success) { Finish(success); });
}

void TPop3Client::RetrieveHeader(int Number, TDone done) {
  if (!Begin(std::move(done))) return;
  RetrieveKind(pop3kind::Top, Number, [this](bool success) { Finish(success); });
}

void TPop3Client::Peek(int Number, TDone done) {
  if (!Begin(std::move(done))) return;
  PeekUsedRetrieve_ = false;
  RetrieveKind(pop3kind::TopAll, Number, [this](bool success) { Finish(success); });
}

void TPop3Client::Delete(int Number, TDone done) {
  if (!Begin(std::move(done))) return;
  DeleteStep(Number, [this](bool success) { Finish(success); });
}

// --- CAPA and UIDL ---------------------------------------------------------------

bool TPop3Client::HasCapability(std::string_view keyword) const {
  return std::any_of(Capabilities_.begin(), Capabilities_.end(),
                     [keyword](const std::string& line) { return FirstWordIs(line, keyword); });
}

void TPop3Client::CapabilitiesStep(TThen then) {
  ClearFailure();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    then(false);
    return;
  }
  if (CapabilitiesRead_) {
    then(true);
    return;
  }
  Exchange(pop3kind::Capa, {}, 0, [this, then = std::move(then)](bool success) {
    if (!success) {
      // A server without CAPA has no capabilities to tell.
      if (LastFailure_ != TPop3Failure::Refused || !SessionOpen()) {
        then(false);
        return;
      }
      ClearFailure();
      CapabilitiesRead_ = true;
      then(true);
      return;
    }
    Capabilities_ = CapabilitiesOfReply(Talk_->Reply());
    CapabilitiesRead_ = true;
    if (Top_ == TTop::Unknown) Top_ = HasCapability("TOP") ? TTop::Works : TTop::Refused;
    then(true);
  });
}

void TPop3Client::ReadCapabilities(TDone done) {
  if (!Begin(std::move(done))) return;
  CapabilitiesStep([this](bool success) { Finish(success); });
}

void TPop3Client::ReadUniqueIds(TDone done) {
  if (!Begin(std::move(done))) return;
  const std::size_t count = static_cast<std::size_t>(std::max(MessageCount_, 0)) + 1;
  std::vector<std::string>(MessageCount_ < 0 ? 0 : count).swap(UniqueIds_);
  if (!Ready() || MessageCount_ < 0) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  UniqueIdsDigest_ = 0;
  UniqueIdsUnchanged_ = false;
  Exchange(pop3kind::Uidl, {}, 0, [this, count](bool success) {
    if (!success) {
      Finish(false);
      return;
    }
    // The listing and the ids as bytes: the same bytes, the same mailbox.
    UniqueIdsDigest_ = ListingDigest_ ^ (std::hash<std::string_view>{}(Talk_->Reply()) * 0x9E3779B97F4A7C15ull);
    if (UniqueIdsDigest_ == 0) UniqueIdsDigest_ = 1;
    if (KnownUniqueIdsDigest != 0 && UniqueIdsDigest_ == KnownUniqueIdsDigest) {
      UniqueIdsUnchanged_ = true;
      std::vector<std::string>().swap(UniqueIds_);
      Finish(true);
      return;
    }
    std::vector<std::string> ids = UniqueIdsOfReply(Talk_->Reply(), count, Listed_);
    UniqueIds_ = std::move(ids);
    Finish(true);
  });
}

void TPop3Client::UniqueId(int Number, TIdDone done) {
  TDone finished;
  if (done) {
    finished = [this, done = std::move(done)](bool success) {
      // The done may destroy the client: the id is copied first.
      const std::string id = success ? Id_ : std::string();
      done(success, id);
    };
  }
  if (!Begin(std::move(finished))) return;
  Id_.clear();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    Finish(false);
    return;
  }
  Exchange(pop3kind::UidlOne, ArgumentOf(pop3kind::UidlOne, Number), Number, [this, Number](bool success) {
    if (!success) {
      Finish(false);
      return;
    }
    // "+OK n id" (RFC 1939 section 7).
    std::int32_t number = 0;
    std::string_view given;
    if (!OneMessageOfReply(Talk_->Reply(), number, given) || number != Number || !ValidUniqueId(given)) {
      SetFailure(TPop3Failure::Refused, pop3kind::UidlOne);
      Finish(false);
      return;
    }
    Id_.assign(given);
    Finish(true);
  });
}

// --- Batches ---------------------------------------------------------------------

void TPop3Client::RetrieveHeaders(const std::vector<int>& Numbers, TBatchEvent onEach, TDone done) {
  RunBatch(pop3kind::Top, Numbers, std::move(onEach), std::move(done));
}

void TPop3Client::RetrieveMessages(const std::vector<int>& Numbers, TBatchEvent onEach, TDone done) {
  RunBatch(pop3kind::Retr, Numbers, std::move(onEach), std::move(done));
}

void TPop3Client::RunBatch(std::uint8_t kind, const std::vector<int>& Numbers, TBatchEvent onEach,
                           TDone done) {
  if (!Begin(std::move(done))) return;
  auto batch = std::make_shared<TBatch>();
  batch->Kind = kind;
  batch->Numbers = Numbers;
  batch->OnEach = std::move(onEach);
  batch->Lengths.assign(Numbers.size(), 0);
  Batch_ = batch;
  PipelineStalled_ = false;
  // CAPA may be known already, and the numbers may all fail without a
  // request: onEach never runs inside this call.
  const std::uint64_t generation = Generation_;
  QMetaObject::invokeMethod(
      this,
      [this, generation, batch] {
        if (generation != Generation_ || Batch_ != batch) return;
        CapabilitiesStep([this, batch](bool success) {
          if (Batch_ != batch) return;
          if (!success) {
            Finish(false);
            return;
          }
          batch->Pipelined = HasCapability("PIPELINING") && !OneRequestAtATime &&
                             !(batch->Kind == pop3kind::Retr && DeleteOnRetrieve);
          BatchStep();
        });
      },
      Qt::QueuedConnection);
}

bool TPop3Client::BatchEach(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation) {
  if (!success && (LastFailure_ != TPop3Failure::Refused || !SessionOpen())) {
    // Replies still on their way would be taken for the next ones.
    CloseConnection();
    Finish(false);
    return false;
  }
  if (batch->OnEach) {
    try {
      batch->OnEach(batch->Numbers[batch->At], success);
    } catch (...) {
      Abort();
      throw;
    }
    // onEach ended the batch (Abort, Quit).
    if (generation != Generation_ || Batch_ != batch) return false;
  }
  ++batch->At;
  return true;
}

bool TPop3Client::QueuedReply(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation) {
  if (!success && (LastFailure_ != TPop3Failure::Refused || !SessionOpen())) {
    PipelineStalled_ = LastFailure_ == TPop3Failure::TimeOut && batch->Replies > 0;
    ForgetMessage();
    return BatchEach(batch, false, generation);
  }
  ++batch->Replies;
  if (success) {
    TakeMessage();
  } else {
    KeepCutHeader();
  }
  batch->Retrieved = success;
  batch->RetrievalFailure = LastFailure_;
  batch->RetrievalError = LastError_;
  const int number = batch->Numbers[batch->At];
  ExpectKind(*FindPop3Request(pop3kind::ListOne), number);
  Then_ = [this, batch, generation](bool checked) {
    if (Batch_ == batch && PlaceChecked(batch, checked || RequestFailed(pop3kind::ListOne), generation)) BatchStep();
  };
  if (!Talk_->ExpectQueued(pop3kind::ListOne, kCrLf)) return false;
  Then_ = nullptr;
  return PlaceChecked(batch, Talk_->Success() || RequestFailed(pop3kind::ListOne), generation);
}

bool TPop3Client::PlaceChecked(const std::shared_ptr<TBatch>& batch, bool success, std::uint64_t generation) {
  batch->BytesInFlight -= batch->Lengths[batch->At];
  if (!success && (LastFailure_ != TPop3Failure::Refused || !SessionOpen())) {
    PipelineStalled_ = LastFailure_ == TPop3Failure::TimeOut;
    ForgetMessage();
    return BatchEach(batch, false, generation);
  }
  ++batch->Replies;
  // A refused retrieval may be followed by a refused LIST n (a server that
  // lost the message); anything else is a reply out of place.
  std::int32_t number = 0;
  std::string_view rest;
  const bool inPlace = success ? OneMessageOfReply(Talk_->Reply(), number, rest) &&
                                     number == batch->Numbers[batch->At]
                               : !batch->Retrieved;
  if (!inPlace) {
    FailProtocol();
    return false;
  }
  LastFailure_ = batch->RetrievalFailure;
  LastError_ = batch->RetrievalError;
  return BatchEach(batch, batch->Retrieved, generation);
}

void TPop3Client::FailProtocol() {
  ForgetMessage();
  SetFailure(TPop3Failure::Protocol);
  CloseConnection();
  Finish(false);
}

void TPop3Client::BatchStep() {
  // Kept alive here: onEach may end the batch.
  const std::shared_ptr<TBatch> batch = Batch_;
  const std::uint64_t generation = Generation_;
  const std::size_t size = batch->Numbers.size();
  while (batch->At < size) {
    const std::size_t done = batch->At;
    const int number = batch->Numbers[done];
    if (!Ready()) {
      ClearFailure();
      ForgetMessage();
      SetFailure(TPop3Failure::NotReady);
      CloseConnection();
      Finish(false);
      return;
    }
    if (batch->Kind == pop3kind::Top && Top_ == TTop::Refused) {
      // The server has no TOP: the numbers left fail without a request.
      ClearFailure();
      ForgetMessage();
      SetFailure(TPop3Failure::Refused, pop3kind::Top);
      if (!BatchEach(batch, false, generation)) return;
      continue;
    }
    // TOP is pipelined once it is known to work.
    const bool queue = batch->Pipelined && (batch->Kind == pop3kind::Retr || Top_ != TTop::Unknown);
    if (!queue) {
      batch->Next = std::max(batch->Next, done + 1);
      TThen then = [this, batch, generation](bool success) {
        if (Batch_ == batch && BatchEach(batch, success, generation)) BatchStep();
      };
      if (batch->Kind == pop3kind::Retr) {
        RetrieveStep(number, std::move(then));
      } else {
        RetrieveKind(pop3kind::Top, number, std::move(then));
      }
      return;
    }
    const std::uint8_t sent = batch->Kind;
    const TPop3Request& row = *FindPop3Request(sent);
    std::size_t& next = batch->Next;
    // The window is refilled once half of it was answered, in one write:
    // one segment (one TLS record) for many commands.
    if (next == done || next - done <= std::size_t(kPipelineRequests) / 2) {
      std::string commands;
      int count = 0;
      while (next < size && next - done < std::size_t(kPipelineRequests)) {
        const std::string number = std::to_string(batch->Numbers[next]);
        std::string line(row.Command);
        line.append(" ").append(ArgumentOf(sent, batch->Numbers[next])).append(kCrLf);
        line.append("LIST ").append(number).append(kCrLf);
        if (next > done && batch->BytesInFlight + line.size() > Limits.PipelineBytes) break;
        commands += line;
        batch->Lengths[next] = line.size();
        batch->BytesInFlight += line.size();
        ++next;
        ++count;
      }
      if (count > 0 && !Talk_->Queue(commands, 2 * count)) {
        SetFailure(SessionOpen() ? TPop3Failure::TimeOut : TPop3Failure::Closed);
        CloseConnection();
        Finish(false);
        return;
      }
    }
    ClearFailure();
    ForgetMessage();
    ExpectKind(row, number);
    Then_ = [this, batch, generation, sent](bool success) {
      if (Batch_ == batch && QueuedReply(batch, success || RequestFailed(sent), generation)) BatchStep();
    };
    // A reply among the bytes already received ends at once: the loop
    // goes on without waiting for the event loop.
    if (!Talk_->ExpectQueued(sent, row.MultiLine ? kMultiLineEnd : kCrLf)) return;
    Then_ = nullptr;
    if (!QueuedReply(batch, Talk_->Success() || RequestFailed(sent), generation)) return;
  }
  if (!Ready()) {
    Finish(false);
    return;
  }
  ClearFailure();
  // Bytes after the last reply answer nothing that was asked: the replies
  // taken before them may have been shifted too.
  if (Talk_->HasUnread()) {
    FailProtocol();
    return;
  }
  Finish(true);
}

// --- Ending ------------------------------------------------------------------------

void TPop3Client::ReleaseMessage() {
  // What the session received: a check of many headers churns the heap as
  // a large message does.
  const std::uint64_t held = Talk_->ReceivedBytes() - ReceivedAtRelease_ + LastMessage_.capacity();
  ReceivedAtRelease_ = Talk_->ReceivedBytes();
  ForgetMessage();
  Talk_->Release();
#ifdef __GLIBC__
  // glibc keeps freed heap memory for the process; the session is over.
  if (held >= kTrimAfterBytes) ::malloc_trim(0);
#else
  static_cast<void>(held);
#endif
}

void TPop3Client::Quit(TDone done) {
  if (Phase_ != TPhase::Idle) {
    // QUIT would be mixed into the pending exchange: the session ends under
    // the pending operation instead.
    if (Phase_ == TPhase::Running) {
      CloseConnection();
      SetFailure(TPop3Failure::Closed);
      Finish(false);
    } else {
      CloseConnection();
    }
    Refuse(std::move(done));
    return;
  }
  Begin(std::move(done));
  if (Connected_ && SessionOpen() && !Talk_->Busy()) {
    Exchange(pop3kind::Quit, {}, 0, [this](bool answered) {
      CloseConnection();
      Finish(answered);
    });
    return;
  }
  SetFailure(TPop3Failure::NotReady);
  CloseConnection();
  Finish(false);
}

void TPop3Client::Abort() {
  ++Generation_;
  Phase_ = TPhase::Idle;
  Done_ = nullptr;
  Batch_.reset();
  CloseConnection();
}

}  // namespace mavik
