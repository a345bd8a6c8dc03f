// The mail check against a private Dovecot holding a large mailbox (the
// SpamAssassin corpus repeated to 10,000 messages), side by side in the same
// run:
//   full retrieval   every message by RETR, sender and subject read from each
//                    (the check as it was: nothing survives a check), one
//                    round trip per message, and pipelined (one batch of
//                    TPop3Client, every RETR sent ahead), and the raw
//                    pipelined retrieval of bench/pop3/peers.h (bytes thrown
//                    away): its limit
//   engine           TCheckEngine with its headline cache: first check
//                    (empty cache), repeat check with nothing new, and the
//                    check after one new message
//   raw pipelined    a raw client sending the engine's commands (STAT, UIDL,
//                    every TOP n 0 at once), bytes thrown away: the limit
// directly on loopback and through a proxy that delays each direction by
// 5 ms (a 10 ms round trip). Figures: bytes the server sent (as the client
// read them) and wall time, the median of the rounds; the ratios are those
// of each full retrieval (one round trip per message, pipelined) to the row.
//
// Usage: check_bench [--corpus DIR (*.txt below it)] [--messages N] [--rounds N (3)]
//                    [--delay MS (5)] [--delayed-rounds N (3)]
//                    [--delayed-full-rounds N (3; of the full retrieval by round trips)]
// --delay 0 leaves the delayed link out.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "corpus.h"
#include "engine/checkengine.h"
#include "text/messagetext.h"
#include "mail/message.h"
#include "net/pop3client.h"
#include "pop3/peers.h"
#include "support/blockingpop3.h"
#include "support/dovecotserver.h"

namespace {

using mavik::test::DovecotOptions;
using mavik::test::DovecotServer;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "secret";

struct Sample {
  double Seconds = 0;
  std::int64_t Bytes = 0;
};

struct Row {
  std::string Name;
  std::vector<Sample> Samples;
  Sample Median() const {
    std::vector<double> seconds;
    std::vector<std::int64_t> bytes;
    for (const Sample& s : Samples) {
      seconds.push_back(s.Seconds);
      bytes.push_back(s.Bytes);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(bytes.begin(), bytes.end());
    if (Samples.empty()) return {};
    return {seconds[seconds.size() / 2], bytes[bytes.size() / 2]};
  }
};

// The corpus's messages (CR LF), repeated to count.
std::vector<std::string> LoadCorpus(const std::filesystem::path& folder, int count) {
  const std::vector<corpus::Message> corpus = corpus::LoadFolder(folder, "corpus");
  if (corpus.empty()) throw std::runtime_error("no messages in " + folder.string());
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(corpus[static_cast<std::size_t>(i) % corpus.size()].text);
  return messages;
}

// Counts what the client reads: the conversation's OnData sees every read.
void CountBytes(mavik::TPop3Client& client, std::int64_t& bytes) {
  client.Talk()->OnData = [&bytes](mavik::TSocketConversation*, std::uint8_t, std::string_view data, bool&) {
    bytes += static_cast<std::int64_t>(data.size());
  };
}

void Configure(mavik::TPop3Client& client, int port) {
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = port;
  client.UserName = kUser;
  client.Password = kPassword;
}

// The check as it was: every message retrieved whole, its sender and subject
// read; one round trip per message, or every RETR in one pipelined batch.
Sample FullRetrieval(int port, bool pipelined) {
  mail::TMailMessage message;
  mavik::test::TBlockingPop3Client client;
  Configure(client, port);
  Sample sample;
  CountBytes(client, sample.Bytes);
  QElapsedTimer wall;
  wall.start();
  if (!client.Connect() || !client.Login()) throw std::runtime_error("full retrieval: no session");
  std::size_t seen = 0;
  const auto take = [&](int, bool success) {
    if (!success) return;
    message.Reset();
    message.Fill(client.LastMessage(), true);
    seen += static_cast<std::size_t>(mavik::SenderNameText(message).size() + mavik::SubjectText(message).size());
  };
  if (pipelined) {
    std::vector<int> numbers;
    for (int n = 1; n <= client.MessageCount(); ++n) numbers.push_back(n);
    if (!client.RetrieveMessages(numbers, take)) throw std::runtime_error("full retrieval: the batch failed");
  } else {
    for (int n = 1; n <= client.MessageCount(); ++n) take(n, client.Retrieve(n));
  }
  client.Quit();
  sample.Seconds = wall.nsecsElapsed() / 1e9;
  if (seen == 0) throw std::runtime_error("full retrieval: nothing read");
  return sample;
}

// The raw pipelined retrieval of every message (bench/pop3/peers.h).
Sample RawFullRetrieval(int port) {
  mavik::bench::Endpoint endpoint;
  endpoint.Port = port;
  endpoint.UserName = kUser;
  endpoint.Password = kPassword;
  QElapsedTimer wall;
  wall.start();
  const mavik::bench::Transfer transfer = mavik::bench::RunRawClient(endpoint, mavik::bench::RawMode::Pipelined);
  return {wall.nsecsElapsed() / 1e9, transfer.Received};
}

// One engine with a private cache folder; each session's bytes are counted.
class EngineRun {
 public:
  explicit EngineRun(int port) {
    Engine_ = std::make_unique<mavik::TCheckEngine>([this](const mavik::TAccount& account) {
      auto source = std::make_unique<mavik::TPop3Source>(account, mavik::TPop3Options{});
      CountBytes(source->Client(), Bytes_);
      return source;
    });
    Engine_->CacheFolder = Cache_.path();
    Settings_.Exists = true;
    Settings_.Host = QStringLiteral("127.0.0.1");
    Settings_.UserName = QString::fromUtf8(kUser);
    Settings_.Password = QString::fromUtf8(kPassword);
    Settings_.Port = port;
  }
  // One check in mode (0 none, 2 subject); lastCount as the tray has it.
  Sample Check(int mode, int lastCount) {
    Settings_.FilterMode = mode;
    Settings_.FilterText = QStringLiteral("e");
    Bytes_ = 0;
    QElapsedTimer wall;
    wall.start();
    std::optional<mavik::TCheckResult> result;
    QEventLoop loop;
    Engine_->Check(Settings_, lastCount, true, {}, [&](const mavik::TCheckResult& done) {
      result = done;
      loop.quit();
    });
    loop.exec();
    const Sample sample{wall.nsecsElapsed() / 1e9, Bytes_};
    if (!result || result->Display == mavik::TCheckResult::TDisplay::Failure) {
      throw std::runtime_error("engine: check failed");
    }
    return sample;
  }

 private:
  QTemporaryDir Cache_;
  std::unique_ptr<mavik::TCheckEngine> Engine_;
  mavik::TCheckSettings Settings_;
  std::int64_t Bytes_ = 0;
};

// STAT, UIDL and, when headers, every TOP n 0 pipelined; then TOP one 0 when
// one is not 0 (RunRawCheck of bench/pop3/peers.h).
Sample RawPipelined(int port, bool headers, int one) {
  mavik::bench::Endpoint endpoint;
  endpoint.Port = port;
  endpoint.UserName = kUser;
  endpoint.Password = kPassword;
  mavik::bench::RawCheck check;
  check.Headers = headers;
  check.Header = one;
  QElapsedTimer wall;
  wall.start();
  const mavik::bench::Transfer transfer = mavik::bench::RunRawCheck(endpoint, check);
  return {wall.nsecsElapsed() / 1e9, transfer.Received};
}

// --- The run ------------------------------------------------------------------

// Names the Maildir files as Dovecot's own delivery does, with the size and
// the size in CR LF lines (",S=<size>,W=<vsize>"), so that LIST reads the
// sizes from the names instead of every file.
QString DeliveredName(const QString& base, const std::string& text) {
  std::int64_t crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++crlf;
  }
  return base + QStringLiteral(",S=%1,W=%2").arg(text.size()).arg(static_cast<qint64>(text.size()) + crlf);
}

void NameAsDelivered(const DovecotServer& server) {
  const QDir dir(server.Directory() + QStringLiteral("/home/alice/Maildir/new"));
  for (const QString& name : dir.entryList(QDir::Files)) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const std::string text = file.readAll().toStdString();
    file.close();
    file.rename(dir.filePath(DeliveredName(name, text)));
  }
}

// Puts one more message in alice's Maildir, beside the others (their ids stay).
QString AddMessage(const DovecotServer& server, const std::string& text, int serial) {
  const QString path = server.Directory() + QStringLiteral("/home/alice/Maildir/new/") +
                       DeliveredName(QStringLiteral("%1.M0P%2.bench").arg(2000000000 + serial).arg(serial), text);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot add a message");
  file.write(text.data(), static_cast<qint64>(text.size()));
  return path;
}

void RemoveMessage(const DovecotServer& server, const QString& added) {
  const QString name = QFileInfo(added).fileName().section(u',', 0, 0);
  for (const char* sub : {"new", "cur"}) {
    const QDir dir(server.Directory() + QStringLiteral("/home/alice/Maildir/") + QLatin1String(sub));
    for (const QString& file : dir.entryList({name + QStringLiteral("*")}, QDir::Files)) QFile::remove(dir.filePath(file));
  }
}

// The full retrieval by round trips runs in the first fullRounds rounds
// only: through the delaying proxy one takes minutes.
std::vector<Row> Measure(const DovecotServer& server, int port, int rounds, int messages,
                         const std::string& extra, int fullRounds) {
  Row full{"full retrieval (RETR every message, one by one)", {}};
  Row fullPipelined{"full retrieval, pipelined (one RETR batch)", {}};
  Row rawFull{"raw pipelined: LIST, every RETR", {}};
  Row engineFirst0{"engine, first check, unfiltered (30 newest headers)", {}};
  Row engineFirst{"engine, first check, filtered (every header)", {}};
  Row engineRepeat{"engine, repeat check, nothing new", {}};
  Row engineNew{"engine, after one new message (filtered)", {}};
  Row rawFirst{"raw pipelined: STAT, UIDL, every TOP n 0", {}};
  Row rawRepeat{"raw pipelined: STAT, UIDL", {}};
  Row rawNew{"raw pipelined, one new message: STAT, UIDL, its TOP", {}};
  static int serial = 0;
  // A message comes and goes; Dovecot rescans its Maildir at the next
  // session, which a session that is not measured absorbs.
  auto withNewMessage = [&](const std::function<Sample()>& measure) {
    const QString added = AddMessage(server, extra, ++serial);
    RawPipelined(port, false, 0);  // Dovecot takes the new file in
    const Sample sample = measure();
    RemoveMessage(server, added);
    RawPipelined(port, false, 0);
    return sample;
  };
  for (int round = 0; round < rounds; ++round) {
    if (round < fullRounds) full.Samples.push_back(FullRetrieval(port, false));
    fullPipelined.Samples.push_back(FullRetrieval(port, true));
    rawFull.Samples.push_back(RawFullRetrieval(port));
    {
      EngineRun run(port);
      engineFirst0.Samples.push_back(run.Check(0, 0));
    }
    EngineRun run(port);
    engineFirst.Samples.push_back(run.Check(2, 0));
    engineRepeat.Samples.push_back(run.Check(2, messages));
    engineNew.Samples.push_back(withNewMessage([&] { return run.Check(2, messages); }));
    rawFirst.Samples.push_back(RawPipelined(port, true, 0));
    rawRepeat.Samples.push_back(RawPipelined(port, false, 0));
    rawNew.Samples.push_back(withNewMessage([&] { return RawPipelined(port, false, messages + 1); }));
  }
  return {full, fullPipelined, rawFull, engineFirst0, engineFirst, engineRepeat, engineNew, rawFirst, rawRepeat, rawNew};
}

// rows: the full retrieval by round trips first, pipelined second.
void Print(const std::string& link, const std::vector<Row>& rows) {
  const Sample full = rows[0].Median();
  const Sample pipelined = rows[1].Median();
  const auto ratio = [](double full, double row) { return row > 0 ? full / row : 0.0; };
  std::printf("\n%s\n", link.c_str());
  std::printf("%-54s %14s %10s %8s %12s %10s %12s %10s\n", "check", "server bytes", "wall s", "rounds",
              "bytes ratio", "time ratio", "bytes ratio", "time ratio");
  std::printf("%-54s %14s %10s %8s %23s %23s\n", "", "", "", "", "(one by one / row)", "(pipelined / row)");
  for (const Row& row : rows) {
    const Sample m = row.Median();
    std::printf("%-54s %14lld %10.3f %8zu %12.1f %10.1f %12.1f %10.1f\n", row.Name.c_str(),
                static_cast<long long>(m.Bytes), m.Seconds, row.Samples.size(),
                ratio(static_cast<double>(full.Bytes), static_cast<double>(m.Bytes)), ratio(full.Seconds, m.Seconds),
                ratio(static_cast<double>(pipelined.Bytes), static_cast<double>(m.Bytes)),
                ratio(pipelined.Seconds, m.Seconds));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::filesystem::path corpus = corpus::SpamAssassinFolder();
  int messages = 10000;
  int rounds = 3;
  int delayedRounds = 3;
  int delay = 5;
  int delayedFullRounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--corpus") corpus = value;
    else if (option == "--messages") messages = std::stoi(value);
    else if (option == "--rounds") rounds = std::stoi(value);
    else if (option == "--delayed-rounds") delayedRounds = std::stoi(value);
    else if (option == "--delay") delay = std::stoi(value);
    else if (option == "--delayed-full-rounds") delayedFullRounds = std::stoi(value);
  }
  try {
    const std::vector<std::string> mailbox = LoadCorpus(corpus, messages + 1);
    DovecotOptions options;
    options.RawLog = false;
    options.Users = {{kUser, kPassword}};
    DovecotServer server(options);
    server.SetMailbox(kUser, std::vector<std::string>(mailbox.begin(), mailbox.end() - 1));
    NameAsDelivered(server);
    std::printf("Dovecot mailbox: %d messages\n", server.MailboxSize(kUser));
    Print("direct (loopback)", Measure(server, server.PlainPort(), rounds, messages, mailbox.back(), rounds));
    if (delay > 0) {
      mavik::bench::DelayProxy proxy(server.PlainPort(), delay);
      Print("through a proxy delaying each direction by " + std::to_string(delay) + " ms",
            Measure(server, proxy.Port(), delayedRounds, messages, mailbox.back(), delayedFullRounds));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "check_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
