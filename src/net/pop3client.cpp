#include "net/pop3client.h"

#include "mail/mailunit.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace mavik {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kMultiLineEnd = "\r\n.\r\n";

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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

// Lines as a string list splits a text: CR LF, CR or LF end a line, a NUL
// byte ends the text, and a final line break adds no empty line.
class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : Text_(text.substr(0, text.find('\0'))), Cut_(Text_.size() != text.size()) {}
  // True when a NUL byte ended the text early.
  bool Cut() const { return Cut_; }
  bool Next(std::string_view& line) {
    if (Pos_ >= Text_.size()) return false;
    const std::size_t end = Text_.find_first_of("\r\n", Pos_);
    if (end == std::string_view::npos) {
      line = Text_.substr(Pos_);
      Pos_ = Text_.size();
      return true;
    }
    line = Text_.substr(Pos_, end - Pos_);
    Pos_ = end + 1;
    if (Text_[end] == '\r' && Pos_ < Text_.size() && Text_[Pos_] == '\n') ++Pos_;
    return true;
  }

 private:
  std::string_view Text_;
  bool Cut_;
  std::size_t Pos_ = 0;
};

// The text before the first space of a trimmed listing line as a message
// number; false when it is none.
bool MessageNumber(std::string_view trimmed, std::int32_t& number) {
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return false;
  return ParseInt(trimmed.substr(0, space), number);
}

const char* CommandName(std::uint8_t kind) {
  switch (kind) {
    case pop3kind::User: return "USER";
    case pop3kind::Pass: return "PASS";
    case pop3kind::List: return "LIST";
    case pop3kind::Retr: return "RETR";
    case pop3kind::Dele: return "DELE";
    case pop3kind::Quit: return "QUIT";
    case pop3kind::Capa: return "CAPA";
    case pop3kind::Stls: return "STLS";
    default: return "";
  }
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

TPop3Client::TPop3Client(QObject* parent)
    : QObject(parent), Talk_(std::make_unique<TSocketConversation>(this)) {
  Talk_->OnReply = [this](TSocketConversation*, std::uint8_t kind, const std::string& reply, bool& success) {
    CheckReply(kind, reply, success);
  };
  Talk_->OnData = [this](TSocketConversation*, std::uint8_t kind, std::string_view data, bool& success) {
    CheckData(kind, data, success);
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
  const bool ours =
      (Kind >= 1 && Kind <= 8) || Kind == pop3kind::Quit || Kind == pop3kind::Capa || Kind == pop3kind::Stls;
  if (ours && StartsWith(Reply, "+OK")) Success = true;
}

void TPop3Client::CheckData(std::uint8_t, std::string_view, bool& Success) {
  // A negative reply is one line; it ends the exchange without waiting for a
  // multi-line terminator, but only when it is what the reply starts with.
  const std::string& reply = Talk_->Reply();
  if (StartsWith(reply, "-ERR") && EndsWith(reply, kCrLf)) {
    Success = false;
    Talk_->Cancel();
  }
}

void TPop3Client::TalkFailure(std::uint8_t, std::uint8_t Status) {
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
}

bool TPop3Client::SessionOpen() const {
  return Talk_->ClientSocket()->Active();
}

void TPop3Client::ClearFailure() {
  LastFailure_ = TPop3Failure::None;
  PendingFailure_ = TPop3Failure::None;
  LastError_.clear();
}

void TPop3Client::SetFailure(TPop3Failure failure) {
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
    case TPop3Failure::Refused:
      LastError_ = QStringLiteral("Le serveur %1 a refusé la commande").arg(Host);
      break;
    case TPop3Failure::Closed:
      LastError_ = QStringLiteral("Le serveur %1 a fermé la connexion").arg(Host);
      break;
    case TPop3Failure::TooLarge:
      LastError_ = QStringLiteral("Réponse trop longue du serveur %1 : connexion fermée").arg(Host);
      break;
  }
}

bool TPop3Client::Exchange(std::string_view request, std::string_view terminator, std::uint8_t kind,
                           std::int64_t maxSize) {
  PendingFailure_ = TPop3Failure::None;
  Talk_->MaxReplySize = maxSize;
  Talk_->Send(request, terminator, kind);
  Talk_->WaitReply();
  if (Talk_->Success()) return true;
  // A request sent on a connection that is already gone ends without a
  // callback.
  if (PendingFailure_ == TPop3Failure::None && !SessionOpen()) PendingFailure_ = TPop3Failure::Closed;
  SetFailure(PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Refused);
  if (LastFailure_ == TPop3Failure::Refused && kind != pop3kind::Greeting) {
    LastError_ =
        QStringLiteral("Le serveur %1 a refusé la commande %2").arg(Host, QLatin1String(CommandName(kind)));
  }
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
  Talk_->MaxReplySize = kMaxSingleLineReply;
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
    SetFailure(PendingFailure_ != TPop3Failure::None ? PendingFailure_ : TPop3Failure::Refused);
    if (LastFailure_ == TPop3Failure::Refused) {
      LastError_ = QStringLiteral("Le serveur %1 a refusé la connexion").arg(Host);
    }
    const TPop3Failure failure = LastFailure_;
    const QString error = LastError_;
    Abort();
    LastFailure_ = failure;
    LastError_ = error;
    return false;
  }
  if (Security == TSecurity::StartTls && !StartTlsSession()) {
    const TPop3Failure failure = LastFailure_;
    const QString error = LastError_;
    Abort();
    LastFailure_ = failure;
    LastError_ = error;
    return false;
  }
  Connected_ = true;
  return true;
}

bool TPop3Client::StartTlsSession() {
  if (!Exchange("CAPA\r\n", kMultiLineEnd, pop3kind::Capa, kMaxMultiLineExtra)) {
    if (LastFailure_ == TPop3Failure::Refused) SetFailure(TPop3Failure::NoStls);
    return false;
  }
  bool offered = false;
  {
    LineReader lines(Talk_->Reply());
    std::string_view line;
    lines.Next(line);  // status line
    while (lines.Next(line)) {
      line = TrimSpaceView(line);
      const std::string_view name = line.substr(0, line.find(' '));
      if (name.size() == 4 && std::equal(name.begin(), name.end(), "STLS", [](char a, char b) {
            return (a >= 'a' && a <= 'z' ? char(a - 32) : a) == b;
          })) {
        offered = true;
      }
    }
  }
  if (!offered) {
    SetFailure(TPop3Failure::NoStls);
    return false;
  }
  if (!Exchange("STLS\r\n", kCrLf, pop3kind::Stls, kMaxSingleLineReply)) {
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
  std::string command = "USER " + UserName + "\r\n";
  if (!Exchange(command, kCrLf, pop3kind::User, kMaxSingleLineReply)) return LoggedIn_;
  command.assign("PASS ").append(Password).append("\r\n");
  const bool accepted = Exchange(command, kCrLf, pop3kind::Pass, kMaxSingleLineReply);
  std::fill(command.begin(), command.end(), '\0');
  if (!accepted) return LoggedIn_;
  // A close handled in the same pass as the reply has reset the state.
  if (!SessionOpen()) {
    SetFailure(TPop3Failure::Closed);
    return LoggedIn_;
  }
  LoggedIn_ = true;
  if (!Exchange("LIST\r\n", kMultiLineEnd, pop3kind::List, kMaxMultiLineExtra)) return LoggedIn_;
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
    LineReader lines(reply);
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
    return;
  }
  std::int32_t highest = -1;
  if (!MessageNumber(TrimSpaceView(previous), highest) || highest > kMaxMessageNumber) highest = -1;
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
    LineReader lines(reply);
    std::string_view line;
    lines.Next(line);  // status line
    for (std::size_t i = 1; i + 1 < count && lines.Next(line); ++i) {
      std::int32_t number = 0;
      // Lines without a usable number are skipped.
      if (!MessageNumber(TrimSpaceView(line), number) || number < 0 || number > kMaxMessageNumber) continue;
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
  std::int32_t cut = -1;  // the last line whose number is below the entry's
  for (std::size_t j = 1; j < result.size(); ++j) {
    cut = std::max(cut, lastLineOf[j - 1]);
    if (writtenBy[j] > cut) {
      result[j] = sizes[j];
    } else if (writtenBy[j] == -1 && cut == -1 && j < MessageSizes_.size()) {
      result[j] = MessageSizes_[j];
    }
  }
  MessageSizes_ = std::move(result);
}

bool TPop3Client::Retrieve(int Number) {
  ClearFailure();
  std::string().swap(LastMessage_);
  if (!Connected_ || !LoggedIn_ || !SessionOpen() || Talk_->Busy()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  std::int64_t listed = 0;
  if (Number >= 0 && static_cast<std::size_t>(Number) < MessageSizes_.size()) {
    listed = MessageSizes_[static_cast<std::size_t>(Number)];
  }
  Talk_->ExpectedSize = listed;
  const std::string command = "RETR " + std::to_string(Number) + "\r\n";
  if (!Exchange(command, kMultiLineEnd, pop3kind::Retr,
                std::max<std::int64_t>(listed, 0) + kMaxMultiLineExtra)) {
    return false;
  }

  // Every line but the status line and the final ".", dot-unstuffed
  // (RFC 1939 section 3), each followed by CR LF.
  const std::string& reply = Talk_->Reply();
  // A NUL byte ends the message: the line it cuts is kept, there is no
  // final "." line to drop.
  std::size_t count = 0;
  LineReader lines(reply);
  {
    LineReader counter(reply);
    std::string_view line;
    while (counter.Next(line)) ++count;
  }
  const std::size_t end = lines.Cut() ? count : count - std::min<std::size_t>(count, 1);
  std::string message;
  message.reserve(reply.size());
  std::string_view line;
  lines.Next(line);
  for (std::size_t i = 1; i < end && lines.Next(line); ++i) {
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    message.append(line).append(kCrLf);
  }
  LastMessage_ = std::move(message);

  if (MailMessage != nullptr) {
    MailMessage->Reset();
    MailMessage->Fill(LastMessage_, true);
  }
  if (DeleteOnRetrieve) Delete(Number);
  return true;
}

bool TPop3Client::Delete(int Number) {
  ClearFailure();
  if (!Connected_ || !LoggedIn_ || !SessionOpen() || Talk_->Busy()) {
    SetFailure(TPop3Failure::NotReady);
    return false;
  }
  return Exchange("DELE " + std::to_string(Number) + "\r\n", kCrLf, pop3kind::Dele, kMaxSingleLineReply);
}

bool TPop3Client::Quit() {
  ClearFailure();
  bool answered = false;
  if (Connected_ && SessionOpen() && !Talk_->Busy()) {
    answered = Exchange("QUIT\r\n", kCrLf, pop3kind::Quit, kMaxSingleLineReply);
  } else {
    SetFailure(TPop3Failure::NotReady);
  }
  const TPop3Failure failure = LastFailure_;
  const QString error = LastError_;
  Abort();
  LastFailure_ = failure;
  LastError_ = error;
  return answered;
}

void TPop3Client::Abort() {
  TAsyncSocket* socket = Talk_->ClientSocket();
  if (socket->Active()) socket->SetActive(false);
  socket->Socket()->Abort();
  // Ends a wait that the close did not end (a lookup or an attempt).
  if (Talk_->Busy()) Talk_->Cancel();
  ResetState();
  PendingFailure_ = TPop3Failure::None;
}

}  // namespace mavik
