#include "net/pop3client.h"

#include "mail/asciicase.h"
#include "mail/linesplitter.h"
#include "mail/mailunit.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace mavik {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kMultiLineEnd = "\r\n.\r\n";

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

std::string_view TrimSpaceView(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional sign and nothing else, in 32 bits.
bool ParseInt(std::string_view text, std::int32_t& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Replies split into lines as a string list splits a text: CR LF, CR or LF
// end a line, a NUL byte ends the text.
std::string_view BeforeNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

mail::TLineSplitter ReplyLines(std::string_view text) {
  return mail::TLineSplitter(BeforeNul(text), mail::TLineRule::AnyBreak);
}

// An id of UIDL (RFC 1939 section 7): 1 to 70 characters 0x21 to 0x7E.
bool ValidUniqueId(std::string_view id) {
  if (id.empty() || id.size() > 70) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The keyword lines of a CAPA reply, trimmed, empty lines left out.
std::vector<std::string> ParseCapabilities(std::string_view reply) {
  std::vector<std::string> keywords;
  mail::TLineSplitter lines = ReplyLines(reply);
  std::string_view line;
  lines.Next(line);  // status line
  while (lines.Next(line)) {
    line = TrimSpaceView(line);
    if (line == "." && !lines.Valid()) break;
    if (!line.empty()) keywords.emplace_back(line);
  }
  return keywords;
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

// The text before the first space of a trimmed listing line as a message
// number; false when it is none.
bool MessageNumber(std::string_view trimmed, std::int32_t& number) {
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return false;
  return ParseInt(trimmed.substr(0, space), number);
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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

TPop3Client::TPop3Client(QObject* parent)
    : QObject(parent), Talk_(std::make_unique<TSocketConversation>(this)) {
  Talk_->OnReply = [this](TSocketConversation*, std::uint8_t kind, const std::string& reply, bool& success) {
    CheckReply(kind, reply, success);
  };
  Talk_->OnFailure = [this](TSocketConversation*, std::uint8_t kind, std::uint8_t status) {
    TalkFailure(kind, status);
  };
  Talk_->OnClosed = [this](TSocketConversation*) { TalkClosed(); };
}

TPop3Client::~TPop3Client() {
  Talk_->OnReply = nullptr;
  Talk_->OnData = nullptr;
  Talk_->OnFailure = nullptr;
  Talk_->OnClosed = nullptr;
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

// --- Handlers of the conversation ------------------------------------------

void TPop3Client::CheckReply(std::uint8_t Kind, const std::string& Reply, bool& Success) {
  if (FindPop3Request(Kind) != nullptr && StartsWith(Reply, "+OK")) Success = true;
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
  Talk_->Cancel();
}

void TPop3Client::TalkClosed() {
  ResetState();
  if (PendingFailure_ == TPop3Failure::None) PendingFailure_ = TPop3Failure::Closed;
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

void TPop3Client::SetFailure(TPop3Failure failure, std::uint8_t kind) {
  LastFailure_ = failure;
  switch (failure) {
    case TPop3Failure::None: LastError_.clear(); break;
    case TPop3Failure::NotReady:
      LastError_ = QStringLiteral("Opération impossible dans l'état de la session POP3");
      break;
    case TPop3Failure::Lookup: LastError_ = QStringLiteral("Serveur introuvable : %1").arg(Host); break;
    case TPop3Failure::Connection:
      LastError_ = QStringLiteral("Connexion au serveur %1 impossible").arg(Host);
      break;
    case TPop3Failure::Tls: {
      const QString why = Talk_->ClientSocket()->Socket()->TlsError();
      LastError_ = QStringLiteral("Connexion sécurisée au serveur %1 refusée : %2").arg(Host, why);
      break;
    }
    case TPop3Failure::NoStls:
      LastError_ = QStringLiteral("Le serveur %1 ne permet pas STARTTLS (STLS)").arg(Host);
      break;
    case TPop3Failure::TimeOut:
      LastError_ = QStringLiteral("Le serveur %1 ne répond pas (délai dépassé)").arg(Host);
      break;
    case TPop3Failure::Refused: {
      const TPop3Request* row = FindPop3Request(kind);
      if (kind == pop3kind::Greeting) {
        LastError_ = QStringLiteral("Le serveur %1 a refusé la connexion").arg(Host);
      } else if (row != nullptr && !row->Command.empty()) {
        LastError_ = QStringLiteral("Le serveur %1 a refusé la commande %2")
                         .arg(Host, QLatin1String(row->Command.data(), qsizetype(row->Command.size())));
      } else {
        LastError_ = QStringLiteral("Le serveur %1 a refusé la commande").arg(Host);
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
        LastError_ = QStringLiteral("Le serveur %1 est momentanément indisponible").arg(Host);
      }
      break;
    }
    case TPop3Failure::Closed:
      LastError_ = QStringLiteral("Le serveur %1 a fermé la connexion").arg(Host);
      break;
    case TPop3Failure::TooLarge:
      LastError_ = QStringLiteral("Réponse trop longue du serveur %1 : connexion fermée").arg(Host);
      break;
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

bool TPop3Client::Exchange(std::uint8_t kind, std::string_view argument, int number) {
  const TPop3Request& row = *FindPop3Request(kind);
  ExpectKind(row, number);
  std::string line(row.Command);
  if (!argument.empty()) line.append(" ").append(argument);
  line.append(kCrLf);
  Talk_->Send(line, row.MultiLine ? kMultiLineEnd : kCrLf, kind);
  // The line may hold the password.
  std::fill(line.begin(), line.end(), '\0');
  Talk_->WaitReply();
  if (Talk_->Success()) return true;
  return RequestFailed(kind);
}

bool TPop3Client::RequestFailed(std::uint8_t kind) {
  // A request sent on a connection that is already gone ends without a
  // callback.
  if (PendingFailure_ == TPop3Failure::None && !SessionOpen()) PendingFailure_ = TPop3Failure::Closed;
  TPop3Failure failure = PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Refused;
  if (failure == TPop3Failure::Refused && (kind == pop3kind::User || kind == pop3kind::Pass)) {
    const std::string& reply = Talk_->Reply();
    if (std::any_of(std::begin(kTemporaryCodes), std::end(kTemporaryCodes),
                    [&reply](std::string_view code) { return HasResponseCode(reply, code); })) {
      failure = TPop3Failure::Temporary;
    }
  }
  SetFailure(failure, kind);
  return false;
}

// --- Operations -------------------------------------------------------------

bool TPop3Client::Connect() {
  ClearFailure();
  if (Connected_ || SessionOpen() || Talk_->Busy() || Host.isEmpty()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  TAsyncSocket* socket = Talk_->ClientSocket();
  const std::string host = Host.toStdString();
  if (mail::IsIPAddress(host)) {
    socket->SetHost(QString());
    socket->SetAddress(Host);
  } else {
    socket->SetHost(Host);
    socket->SetAddress(QString());
  }
  socket->SetPort(Port);
  socket->Socket()->UseTls = Security == TSecurity::Tls;
  socket->Socket()->ExtraCaCertificates = CaCertificates_;

  // The greeting ends at its line end, however many reads bring it.
  ExpectKind(*FindPop3Request(pop3kind::Greeting), 0);
  Talk_->ExpectReply(pop3kind::Greeting, kCrLf);
  try {
    socket->SetActive(true);
  } catch (...) {
    Talk_->Cancel();
    socket->Socket()->Abort();
    ResetState();
    throw;
  }
  Talk_->WaitReply();
  // The close may be handled in the same pass as the greeting.
  if (!Talk_->Success() || !SessionOpen()) {
    RequestFailed(pop3kind::Greeting);
    Abort();
    return false;
  }
  if (Security == TSecurity::StartTls && !StartTlsSession()) {
    Abort();
    return false;
  }
  Connected_ = true;
  return true;
}

bool TPop3Client::StartTlsSession() {
  if (!Exchange(pop3kind::Capa)) {
    if (LastFailure_ == TPop3Failure::Refused) SetFailure(TPop3Failure::NoStls);
    return false;
  }
  // What CAPA said before TLS is not kept (RFC 2595 section 4).
  const std::vector<std::string> offered = ParseCapabilities(Talk_->Reply());
  if (std::none_of(offered.begin(), offered.end(),
                   [](const std::string& line) { return FirstWordIs(line, "STLS"); })) {
    SetFailure(TPop3Failure::NoStls);
    return false;
  }
  if (!Exchange(pop3kind::Stls)) {
    if (LastFailure_ == TPop3Failure::Refused) SetFailure(TPop3Failure::NoStls);
    return false;
  }
  PendingFailure_ = TPop3Failure::None;
  Talk_->StartTls(pop3kind::Handshake);
  Talk_->WaitReply();
  if (!Talk_->Success() || !Talk_->ClientSocket()->Socket()->IsEncrypted()) {
    SetFailure(PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Tls);
    return false;
  }
  return true;
}

bool TPop3Client::Login() {
  ClearFailure();
  if (!Connected_ || !SessionOpen() || Talk_->Busy()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  if (Security != TSecurity::None && !Talk_->ClientSocket()->Socket()->IsEncrypted()) {
    SetFailure(TPop3Failure::Tls);
    return false;
  }
  // A line break would end the command early and start another one.
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    SetFailure(TPop3Failure::NotReady);
    LastError_ = QStringLiteral("Identifiant ou mot de passe invalide : fin de ligne interdite");
    return false;
  }
  if (!Exchange(pop3kind::User, UserName)) return LoggedIn_;
  if (!Exchange(pop3kind::Pass, Password)) return LoggedIn_;
  // A close handled in the same pass as the reply has reset the state.
  if (!SessionOpen()) {
    SetFailure(TPop3Failure::Closed);
    return LoggedIn_;
  }
  LoggedIn_ = true;
  if (!Exchange(pop3kind::List)) return LoggedIn_;
  if (!SessionOpen()) {
    SetFailure(TPop3Failure::Closed);
    return LoggedIn_;
  }
  ReadListing(Talk_->Reply());
  return true;
}

void TPop3Client::ReadListing(const std::string& reply) {
  // First pass: the number of lines and the last listing line.
  std::size_t count = 0;
  std::string_view previous;
  std::string_view last;
  {
    mail::TLineSplitter lines = ReplyLines(reply);
    std::string_view line;
    while (lines.Next(line)) {
      previous = last;
      last = line;
      ++count;
    }
  }
  if (count < 3) {
    MessageCount_ = 0;
    std::vector<std::int32_t>().swap(MessageSizes_);
    std::vector<bool>().swap(Listed_);
    return;
  }
  std::int32_t highest = -1;
  if (!MessageNumber(TrimSpaceView(previous), highest) || highest > Limits.MessageCount) highest = -1;
  MessageCount_ = highest;
  if (MessageCount_ <= 0) return;

  // Each listing line resizes MessageSizes to its number + 1 (a smaller
  // number cuts the entries above it) and then stores its size. Replaying the
  // resizes costs up to the array's length per line, so a listing that swings
  // between a high and a low number would keep the client busy for hours.
  // The same result in one pass: an entry keeps the size of the last line
  // that wrote it when no later line had a smaller number; an entry that no
  // line wrote keeps its old value when no line had a smaller number at all.
  std::vector<std::int32_t> sizes;       // by number: the size last written
  std::vector<std::int32_t> writtenBy;   // by number: the line that wrote it, -1 none
  std::vector<std::int32_t> lastLineOf;  // by number: the last line with it, -1 none
  std::int32_t lastNumber = -1;
  {
    mail::TLineSplitter lines = ReplyLines(reply);
    std::string_view line;
    lines.Next(line);  // status line
    for (std::size_t i = 1; i + 1 < count && lines.Next(line); ++i) {
      std::int32_t number = 0;
      // Lines without a usable number are skipped.
      if (!MessageNumber(TrimSpaceView(line), number) || number < 0 || number > Limits.MessageCount) continue;
      const auto n = static_cast<std::size_t>(number);
      if (n >= lastLineOf.size()) {
        lastLineOf.resize(n + 1, -1);
        writtenBy.resize(n + 1, -1);
        sizes.resize(n + 1, 0);
      }
      const auto index = static_cast<std::int32_t>(i);
      lastLineOf[n] = index;
      if (number > 0) {
        std::int32_t size = 0;
        const std::size_t space = line.find(' ');
        if (!ParseInt(line.substr(space + 1, 99), size)) size = 0;
        sizes[n] = size;
        writtenBy[n] = index;
      }
      lastNumber = number;
    }
  }
  std::vector<std::int32_t> result(static_cast<std::size_t>(std::max(lastNumber, 0)) + 1, 0);
  std::vector<bool> listed(result.size(), false);
  std::int32_t cut = -1;  // the last line whose number is below the entry's
  for (std::size_t j = 1; j < result.size(); ++j) {
    cut = std::max(cut, lastLineOf[j - 1]);
    if (writtenBy[j] > cut) {
      result[j] = sizes[j];
      listed[j] = true;
    } else if (writtenBy[j] == -1 && cut == -1 && j < MessageSizes_.size()) {
      result[j] = MessageSizes_[j];
    }
  }
  MessageSizes_ = std::move(result);
  Listed_ = std::move(listed);
}

void TPop3Client::TakeMessage() {
  // The reply is freed before the message is parsed.
  LastMessage_ = MessageOfReply(Talk_->TakeReply());
  if (MailMessage != nullptr) {
    MailMessage->Reset();
    MailMessage->Fill(LastMessage_, true);
  }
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

bool TPop3Client::RetrieveKind(std::uint8_t kind, int Number) {
  ClearFailure();
  ForgetMessage();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  if (kind != pop3kind::Retr && Top_ != TTop::Refused) {
    if (Exchange(kind, ArgumentOf(kind, Number), Number)) {
      if (Top_ == TTop::Unknown) Top_ = TTop::Works;
      TakeMessage();
      return true;
    }
    // A server that did not announce TOP may not have it (RFC 1939 lists it
    // as optional): RETR in its place, for good once that worked.
    if (LastFailure_ != TPop3Failure::Refused || Top_ == TTop::Works || !SessionOpen()) {
      KeepCutHeader();
      return false;
    }
    ClearFailure();
    if (!Exchange(pop3kind::Retr, ArgumentOf(pop3kind::Retr, Number), Number)) {
      KeepCutHeader();
      return false;
    }
    Top_ = TTop::Refused;
    TakeMessage();
    return true;
  }
  if (!Exchange(pop3kind::Retr, ArgumentOf(pop3kind::Retr, Number), Number)) {
    KeepCutHeader();
    return false;
  }
  TakeMessage();
  return true;
}

bool TPop3Client::Retrieve(int Number) {
  if (!RetrieveKind(pop3kind::Retr, Number)) return false;
  if (DeleteOnRetrieve) Delete(Number);
  return true;
}

bool TPop3Client::RetrieveHeader(int Number) {
  return RetrieveKind(pop3kind::Top, Number);
}

bool TPop3Client::Peek(int Number) {
  return RetrieveKind(pop3kind::TopAll, Number);
}

bool TPop3Client::Delete(int Number) {
  ClearFailure();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  return Exchange(pop3kind::Dele, ArgumentOf(pop3kind::Dele, Number), Number);
}

bool TPop3Client::HasCapability(std::string_view keyword) const {
  return std::any_of(Capabilities_.begin(), Capabilities_.end(),
                     [keyword](const std::string& line) { return FirstWordIs(line, keyword); });
}

bool TPop3Client::ReadCapabilities() {
  ClearFailure();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  if (CapabilitiesRead_) return true;
  if (!Exchange(pop3kind::Capa)) {
    // A server without CAPA has no capabilities to tell.
    if (LastFailure_ != TPop3Failure::Refused || !SessionOpen()) return false;
    ClearFailure();
    CapabilitiesRead_ = true;
    return true;
  }
  Capabilities_ = ParseCapabilities(Talk_->Reply());
  CapabilitiesRead_ = true;
  if (Top_ == TTop::Unknown) Top_ = HasCapability("TOP") ? TTop::Works : TTop::Refused;
  return true;
}

bool TPop3Client::ReadUniqueIds() {
  ClearFailure();
  const std::size_t count = static_cast<std::size_t>(std::max(MessageCount_, 0)) + 1;
  std::vector<std::string>(MessageCount_ < 0 ? 0 : count).swap(UniqueIds_);
  if (!Ready() || MessageCount_ < 0) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  if (!Exchange(pop3kind::Uidl)) return false;
  std::vector<std::string> ids(count);
  std::vector<bool> uncacheable(count, false);
  std::unordered_map<std::string_view, std::size_t> owner;  // id -> first number that gave it
  owner.reserve(count);
  const std::string& reply = Talk_->Reply();
  mail::TLineSplitter lines = ReplyLines(reply);
  const std::size_t end = reply.size() - std::min<std::size_t>(reply.size(), 3);
  std::string_view line;
  lines.Next(line);  // status line
  while (lines.Start() < end && lines.Next(line)) {
    line = TrimSpaceView(line);
    std::int32_t number = 0;
    // A line without a number in the listing tells nothing about any message.
    if (!MessageNumber(line, number) || number <= 0 || static_cast<std::size_t>(number) >= count) continue;
    const auto n = static_cast<std::size_t>(number);
    const std::string_view id = line.substr(line.find(' ') + 1);
    if (!ids[n].empty() || uncacheable[n] || !ValidUniqueId(id)) {
      uncacheable[n] = true;
      continue;
    }
    ids[n] = id;
    const auto [at, added] = owner.emplace(ids[n], n);
    if (!added) {
      uncacheable[n] = true;
      uncacheable[at->second] = true;
    }
  }
  for (std::size_t n = 0; n < count; ++n) {
    const bool listed = n < Listed_.size() && Listed_[n];
    if (uncacheable[n] || !listed) ids[n].clear();
  }
  UniqueIds_ = std::move(ids);
  return true;
}

bool TPop3Client::UniqueId(int Number, std::string& id) {
  ClearFailure();
  if (!Ready()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  if (!Exchange(pop3kind::UidlOne, ArgumentOf(pop3kind::UidlOne, Number), Number)) return false;
  // "+OK n id" (RFC 1939 section 7).
  std::string_view reply = Talk_->Reply();
  reply = TrimSpaceView(reply.substr(3, reply.size() - 5));
  std::int32_t number = 0;
  const std::string_view given = reply.substr(std::min(reply.find(' '), reply.size() - 1) + 1);
  if (!MessageNumber(reply, number) || number != Number || !ValidUniqueId(given)) {
    SetFailure(TPop3Failure::Refused, pop3kind::UidlOne);
    return false;
  }
  id.assign(given);
  return true;
}

bool TPop3Client::RetrieveHeaders(const std::vector<int>& Numbers, const TBatchEvent& onEach) {
  return RunBatch(pop3kind::Top, Numbers, onEach);
}

bool TPop3Client::RetrieveMessages(const std::vector<int>& Numbers, const TBatchEvent& onEach) {
  return RunBatch(pop3kind::Retr, Numbers, onEach);
}

bool TPop3Client::RunBatch(std::uint8_t kind, const std::vector<int>& Numbers, const TBatchEvent& onEach) {
  if (!ReadCapabilities()) return false;
  try {
    const bool pipelined = HasCapability("PIPELINING") && !(kind == pop3kind::Retr && DeleteOnRetrieve);
    std::size_t next = 0;  // the next number to send (pipelined)
    std::size_t bytesInFlight = 0;
    std::vector<std::size_t> lengths(Numbers.size(), 0);
    for (std::size_t done = 0; done < Numbers.size(); ++done) {
      const int number = Numbers[done];
      // TOP is pipelined once it is known to work; until then each header
      // goes alone, so that the fall-back to RETR keeps the order.
      const bool queue = pipelined && (kind == pop3kind::Retr || Top_ != TTop::Unknown);
      bool success = false;
      if (!queue) {
        success = kind == pop3kind::Retr ? Retrieve(number) : RetrieveHeader(number);
        if (next <= done) next = done + 1;
      } else {
        const std::uint8_t sent = Top_ == TTop::Refused ? pop3kind::Retr : kind;
        const TPop3Request& row = *FindPop3Request(sent);
        // The window is refilled once half of it was answered, in one write:
        // one segment (one TLS record) for many commands.
        if (next == done || next - done <= std::size_t(kPipelineRequests) / 2) {
          std::string commands;
          int count = 0;
          while (next < Numbers.size() && next - done < std::size_t(kPipelineRequests)) {
            std::string line(row.Command);
            line.append(" ").append(ArgumentOf(sent, Numbers[next])).append(kCrLf);
            if (next > done && bytesInFlight + line.size() > kPipelineBytes) break;
            commands += line;
            lengths[next] = line.size();
            bytesInFlight += line.size();
            ++next;
            ++count;
          }
          if (count > 0 && !Talk_->Queue(commands, count)) {
            SetFailure(SessionOpen() ? TPop3Failure::TimeOut : TPop3Failure::Closed);
            Abort();
            return false;
          }
        }
        ClearFailure();
        ForgetMessage();
        ExpectKind(row, number);
        Talk_->ExpectQueued(sent, row.MultiLine ? kMultiLineEnd : kCrLf);
        Talk_->WaitReply();
        bytesInFlight -= lengths[done];
        success = Talk_->Success() || RequestFailed(sent);
        if (success) {
          TakeMessage();
        } else {
          KeepCutHeader();
        }
      }
      if (!success && (LastFailure_ != TPop3Failure::Refused || !SessionOpen())) {
        // Replies still on their way would be taken for the next ones.
        Abort();
        return false;
      }
      if (onEach) onEach(number, success);
    }
    if (!Ready()) return false;
    ClearFailure();
    return true;
  } catch (...) {
    Abort();
    throw;
  }
}

void TPop3Client::ReleaseMessage() {
  ForgetMessage();
  Talk_->Release();
  if (MailMessage != nullptr) {
    MailMessage->Reset();
    // Reset empties the texts but keeps their memory.
    std::string().swap(MailMessage->Body);
    std::string().swap(MailMessage->Decoded);
  }
#ifdef __GLIBC__
  // glibc keeps freed heap memory for the process; the check is over.
  ::malloc_trim(0);
#endif
}

bool TPop3Client::Quit() {
  ClearFailure();
  bool answered = false;
  if (Connected_ && SessionOpen() && !Talk_->Busy()) {
    answered = Exchange(pop3kind::Quit);
  } else {
    SetFailure(TPop3Failure::NotReady);
  }
  Abort();
  return answered;
}

void TPop3Client::Abort() {
  TAsyncSocket* socket = Talk_->ClientSocket();
  if (socket->Active()) socket->SetActive(false);
  socket->Socket()->Abort();
  // Ends a wait that the close did not end (a lookup or an attempt).
  if (Talk_->Busy()) Talk_->Cancel();
  Talk_->Release();
  ResetState();
  PendingFailure_ = TPop3Failure::None;
}

}  // namespace mavik
