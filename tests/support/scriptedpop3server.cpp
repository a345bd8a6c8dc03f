#include "support/scriptedpop3server.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <charconv>
#include <deque>
#include <stdexcept>

namespace mavik::test {

namespace {

struct Step {
  enum Kind {
    Send,
    Expect,
    Split,
    Gap,
    Trickle,
    Whole,
    Pause,
    Quiet,
    Silence,
    Close,
    Stls,
    Fill,
    Endless,
    Garbage,
    Listing,
    Seesaw
  };
  Kind kind;
  std::string text = {};
  long long n = 0;
};

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        unsigned value = 0;
        if (i + 2 < text.size()) {
          std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
          i += 2;
        }
        out += static_cast<char>(value);
        break;
      }
      default:
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

long long Number(std::string_view text, std::string_view line) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw std::runtime_error("script: bad number in '" + std::string(line) + "'");
  }
  return value;
}

std::vector<Step> Parse(std::string_view script) {
  std::vector<Step> steps;
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line[1] == ':' && (line[0] == 'S' || line[0] == 'R' || line[0] == 'C')) {
      std::string_view text = line.substr(2);
      if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      if (line[0] == 'C') {
        steps.push_back({Step::Expect, std::string(text)});
      } else {
        std::string bytes = Unescape(text);
        if (line[0] == 'S') bytes += "\r\n";
        steps.push_back({Step::Send, std::move(bytes)});
      }
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view arg =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "split")
      steps.push_back({Step::Split, {}, Number(arg, line)});
    else if (word == "bytes")
      steps.push_back({Step::Split, {}, 1});
    else if (word == "gap")
      steps.push_back({Step::Gap, {}, Number(arg, line)});
    else if (word == "trickle")
      steps.push_back({Step::Trickle, {}, Number(arg, line)});
    else if (word == "whole")
      steps.push_back({Step::Whole});
    else if (word == "pause")
      steps.push_back({Step::Pause, {}, Number(arg, line)});
    else if (word == "quiet")
      steps.push_back({Step::Quiet, {}, Number(arg, line)});
    else if (word == "silence")
      steps.push_back({Step::Silence});
    else if (word == "close")
      steps.push_back({Step::Close});
    else if (word == "stls")
      steps.push_back({Step::Stls});
    else if (word == "fill")
      steps.push_back({Step::Fill, {}, Number(arg, line)});
    else if (word == "endless")
      steps.push_back({Step::Endless});
    else if (word == "listing")
      steps.push_back({Step::Listing, {}, Number(arg, line)});
    else if (word == "seesaw")
      steps.push_back({Step::Seesaw, {}, Number(arg, line)});
    else if (word == "garbage")
      steps.push_back({Step::Garbage, {}, Number(arg, line)});
    else
      throw std::runtime_error("script: unknown directive '" + std::string(line) + "'");
  }
  return steps;
}

bool Matches(std::string_view pattern, std::string_view line) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return line.substr(0, pattern.size()) == pattern;
  }
  return line == pattern;
}

constexpr qint64 kOutputHighWater = 1 << 20;
constexpr std::size_t kGeneratedChunk = 64 * 1024;

}  // namespace

class ScriptedSession : public QObject {
 public:
  ScriptedSession(ScriptedPop3Server* server, qintptr handle, std::vector<Step> steps)
      : Server_(server), Steps_(std::move(steps)) {
    Socket_ = new QSslSocket(this);
    Socket_->setSocketDescriptor(handle);
    Socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    PieceTimer_.setSingleShot(true);
    PauseTimer_.setSingleShot(true);
    connect(&PieceTimer_, &QTimer::timeout, this, [this] {
      if (Pump()) Advance();
    });
    connect(&PauseTimer_, &QTimer::timeout, this, [this] {
      Quiet_ = false;
      Advance();
    });
    connect(Socket_, &QIODevice::readyRead, this, [this] { Read(); });
    // Generated output is paced by polling the socket's queue: bytesWritten
    // is not reported for bytes written from inside its own handler.
    GenerateTimer_.setSingleShot(true);
    connect(&GenerateTimer_, &QTimer::timeout, this, [this] { Advance(); });
    connect(Socket_, &QAbstractSocket::disconnected, this, [this] { Finish(); });
    connect(Socket_, &QSslSocket::encrypted, this, [this] {
      WaitingTls_ = false;
      Advance();
    });
    connect(Socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
      for (const QSslError& e : errors) Error("server TLS: " + e.errorString().toStdString());
    });
    connect(Socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (WaitingTls_ && e != QAbstractSocket::RemoteHostClosedError) {
        Error("server TLS: " + Socket_->errorString().toStdString());
      }
    });
  }

  void Start(bool implicitTls) {
    if (implicitTls) {
      StartTls();
    } else {
      Advance();
    }
  }

  bool Done() const { return Done_; }
  bool Open() const { return !Closed_; }

 private:
  enum Generator { None, FillLines, EndlessLine, GarbageBytes, ListingLines, SeesawLines };
  struct Piece {
    std::string bytes;
    int delay = 0;
  };

  void Error(const std::string& text) {
    Server_->Errors_ += text;
    Server_->Errors_ += '\n';
  }

  void Finish() {
    Closed_ = true;
    PieceTimer_.stop();
    PauseTimer_.stop();
    GenerateTimer_.stop();
  }

  void StartTls() {
    WaitingTls_ = true;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(Server_->Certificate_);
    config.setPrivateKey(Server_->Key_);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    Socket_->setSslConfiguration(config);
    Socket_->startServerEncryption();
  }

  void Read() {
    In_ += Socket_->readAll().toStdString();
    std::size_t end;
    while ((end = In_.find('\n')) != std::string::npos) {
      std::string line = In_.substr(0, end);
      In_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Quiet_) Error("expected nothing during 'quiet', got '" + line + "'");
      Server_->Received_.push_back(line);
      Lines_.push_back(std::move(line));
    }
    Advance();
  }

  void Enqueue(const std::string& bytes) {
    if (Chunk_ == 0) {
      Pieces_.push_back({bytes, 0});
      return;
    }
    for (std::size_t i = 0; i < bytes.size(); i += Chunk_) Pieces_.push_back({bytes.substr(i, Chunk_), Gap_});
  }

  // Writes the queued pieces, waiting before those that ask for it; true
  // when the queue is empty.
  bool Pump() {
    if (PieceTimer_.isActive()) return false;
    while (!Pieces_.empty() && !Closed_) {
      Piece& piece = Pieces_.front();
      if (piece.delay > 0) {
        PieceTimer_.start(piece.delay);
        piece.delay = 0;
        return false;
      }
      Socket_->write(piece.bytes.data(), static_cast<qint64>(piece.bytes.size()));
      Socket_->flush();
      Pieces_.pop_front();
    }
    return true;
  }

  // Writes generated bytes until the socket holds enough; true when the
  // generator has finished.
  bool Generate() {
    while (Socket_->bytesToWrite() < kOutputHighWater) {
      std::string chunk;
      switch (Generating_) {
        case FillLines: {
          while (Remaining_ > 0 && chunk.size() < kGeneratedChunk) {
            const long long line = std::min<long long>(Remaining_, 78);
            chunk.append(static_cast<std::size_t>(std::max<long long>(line - 2, 0)), 'x');
            chunk += "\r\n";
            Remaining_ -= line;
          }
          break;
        }
        case EndlessLine: chunk.assign(kGeneratedChunk, 'A'); break;
        case ListingLines:
          while (Remaining_ > 0 && chunk.size() < kGeneratedChunk) {
            chunk += std::to_string(++Listed_);
            chunk += " 100\r\n";
            --Remaining_;
          }
          break;
        case SeesawLines:
          while (Remaining_ > 0 && chunk.size() < kGeneratedChunk) {
            chunk += "1000000 1\r\n1 1\r\n";
            --Remaining_;
          }
          break;
        case GarbageBytes:
          while (Remaining_ > 0 && chunk.size() < kGeneratedChunk) {
            Seed_ = Seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
            chunk += static_cast<char>(Seed_ >> 56);
            --Remaining_;
          }
          break;
        case None: return true;
      }
      if (!chunk.empty()) Socket_->write(chunk.data(), static_cast<qint64>(chunk.size()));
      if (Generating_ != EndlessLine && Remaining_ <= 0) {
        Generating_ = None;
        Socket_->flush();
        return true;
      }
    }
    Socket_->flush();
    return false;
  }

  // Runs the script as far as it can go now. A call from inside (Qt reports
  // written bytes synchronously) makes the outer call run once more.
  void Advance() {
    if (InAdvance_) {
      Again_ = true;
      return;
    }
    InAdvance_ = true;
    do {
      Again_ = false;
      Run();
    } while (Again_ && !Closed_);
    InAdvance_ = false;
  }

  void Run() {
    while (!Closed_) {
      if (!Pieces_.empty() && !Pump()) return;
      if (PauseTimer_.isActive() || WaitingTls_ || Silent_) return;
      if (Generating_ != None && !Generate()) {
        GenerateTimer_.start(1);
        return;
      }
      if (Index_ >= Steps_.size()) {
        Done_ = true;
        return;
      }
      const Step& step = Steps_[Index_];
      switch (step.kind) {
        case Step::Send: Enqueue(step.text); break;
        case Step::Expect: {
          if (Lines_.empty()) return;
          const std::string line = std::move(Lines_.front());
          Lines_.pop_front();
          if (!Matches(step.text, line)) {
            Error("expected 'C: " + step.text + "', got '" + line + "'");
            Socket_->disconnectFromHost();
            return;
          }
          break;
        }
        case Step::Split: Chunk_ = static_cast<std::size_t>(std::max<long long>(step.n, 1)); break;
        case Step::Gap: Gap_ = static_cast<int>(step.n); break;
        case Step::Trickle:
          Chunk_ = 1;
          Gap_ = static_cast<int>(step.n);
          break;
        case Step::Whole: Chunk_ = 0; break;
        case Step::Pause:
        case Step::Quiet:
          ++Index_;
          Quiet_ = step.kind == Step::Quiet;
          if (Quiet_ && !Lines_.empty()) Error("expected nothing during 'quiet', got '" + Lines_.front() + "'");
          PauseTimer_.start(static_cast<int>(step.n));
          return;
        case Step::Silence:
          ++Index_;
          Silent_ = true;
          return;
        case Step::Close:
          ++Index_;
          Socket_->disconnectFromHost();
          return;
        case Step::Stls:
          ++Index_;
          StartTls();
          return;
        case Step::Fill:
          Generating_ = FillLines;
          Remaining_ = step.n;
          break;
        case Step::Endless: Generating_ = EndlessLine; break;
        case Step::Listing:
          Generating_ = ListingLines;
          Remaining_ = step.n;
          Listed_ = 0;
          break;
        case Step::Seesaw:
          Generating_ = SeesawLines;
          Remaining_ = step.n;
          break;
        case Step::Garbage:
          Generating_ = GarbageBytes;
          Remaining_ = step.n;
          break;
      }
      ++Index_;
    }
  }

  ScriptedPop3Server* Server_;
  std::vector<Step> Steps_;
  std::size_t Index_ = 0;
  QSslSocket* Socket_ = nullptr;
  QTimer PieceTimer_;
  QTimer PauseTimer_;
  QTimer GenerateTimer_;
  std::string In_;
  std::deque<std::string> Lines_;
  std::deque<Piece> Pieces_;
  std::size_t Chunk_ = 0;
  int Gap_ = 30;
  Generator Generating_ = None;
  long long Remaining_ = 0;
  long long Listed_ = 0;
  unsigned long long Seed_ = 0x2545F4914F6CDD1DULL;
  bool Silent_ = false;
  bool Quiet_ = false;
  bool WaitingTls_ = false;
  bool Closed_ = false;
  bool Done_ = false;
  bool InAdvance_ = false;
  bool Again_ = false;
};

ScriptedPop3Server::ScriptedPop3Server(std::string_view script, QObject* parent) : QTcpServer(parent) {
  SetScript(script);
  if (!listen(QHostAddress::LocalHost, 0)) {
    throw std::runtime_error("scripted server: cannot listen: " + errorString().toStdString());
  }
}

ScriptedPop3Server::~ScriptedPop3Server() {
  close();
}

void ScriptedPop3Server::SetScript(std::string_view script) {
  SetScripts({std::string(script)});
}

void ScriptedPop3Server::SetScripts(std::vector<std::string> scripts) {
  for (const std::string& s : scripts) Parse(s);  // reject bad scripts now
  Scripts_ = std::move(scripts);
  NextScript_ = 0;
}

void ScriptedPop3Server::SetCertificate(const QSslCertificate& certificate, const QSslKey& key) {
  Certificate_ = certificate;
  Key_ = key;
}

bool ScriptedPop3Server::Received(std::string_view prefix) const {
  for (const std::string& line : Received_) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool ScriptedPop3Server::ScriptDone() const {
  return !Sessions_.empty() && Sessions_.back()->Done();
}

bool ScriptedPop3Server::ConnectionOpen() const {
  return !Sessions_.empty() && Sessions_.back()->Open();
}

void ScriptedPop3Server::incomingConnection(qintptr handle) {
  ++Connections_;
  std::string script;
  if (!Scripts_.empty()) script = Scripts_[std::min(NextScript_, Scripts_.size() - 1)];
  ++NextScript_;
  Sessions_.push_back(std::make_unique<ScriptedSession>(this, handle, Parse(script)));
  Sessions_.back()->Start(ImplicitTls_);
}

}  // namespace mavik::test
