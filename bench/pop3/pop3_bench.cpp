// POP3 benchmark: one mailbox on a private Dovecot, read by several clients
// side by side in the same run. Each client logs in, lists, retrieves every
// message and quits:
//   mavik       TPop3Client, each message parsed into a TMailMessage for its
//               sender and subject, every message in one RetrieveMessages
//               batch (pipelined); the bench waits through the blocking
//               calls of tests/support
//   mavik-one   the same, one Retrieve (one round trip) per message
//   poplib      Python's poplib + email, reading sender and subject
//   mpop        Debian's mpop, delivering to an mbox on tmpfs (/dev/shm)
//   raw-rtt     raw client, one RETR per round trip, bytes thrown away
//   raw-pipe    raw client, all RETRs pipelined, bytes thrown away
// over plain POP3 and over implicit TLS. Then the CPU time that TPop3Client
// spends in a 5-second wait for a server that says nothing.
//
// Usage: pop3_bench [--corpus DIR] [--rounds N] [--clients a,b,...] [--delay-ms N]
// DIR defaults to the SpamAssassin corpus fetched by scripts/fetch-corpora.
// --memory MB: only the memory that TPop3Client takes for one message of MB
// MiB, at its peak and after ReleaseMessage.
// --delay-ms N: every client talks to Dovecot through a loopback proxy that
// holds each byte N ms in each direction (a round trip of 2N ms).
// Wall and CPU times are the medians of N rounds (default 3). CPU is the
// client's own (user + system): the process for mavik and the raw clients,
// the child process for poplib and mpop; the server's is shown apart.
#include "peers.h"
#include "support/blockingpop3.h"
#include "support/dovecotserver.h"

#include "mail/message.h"
#include "net/pop3client.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef MAVIK_CORPORA
#define MAVIK_CORPORA ".cache/corpora"
#endif
#ifndef POPLIB_CLIENT
#define POPLIB_CLIENT "poplib_client.py"
#endif

namespace {

using mavik::bench::Endpoint;
using mavik::bench::RawMode;
using mavik::bench::Transfer;

double CpuOfThisProcess() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of a process and of its children that it has waited for, from /proc.
double CpuOfProcessTree(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t start = end + 2;
  while (start < text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    fields.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  // Fields after the name, from "state": utime is the 12th, then stime, cutime, cstime.
  if (fields.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stod(fields[static_cast<std::size_t>(i)]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
  double Wall = 0;
  double Cpu = 0;
  double ServerCpu = 0;
  Transfer Moved;
};

struct Result {
  std::string Client;
  bool Tls = false;
  std::vector<Sample> Samples;
  double Median(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& s : Samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  }
};

std::vector<std::string> LoadCorpus(const QString& folder, std::int64_t& bytes) {
  QStringList files;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  files.sort();
  std::vector<std::string> messages;
  bytes = 0;
  for (const QString& path : files) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    std::string text = file.readAll().toStdString();
    // The corpus keeps the mbox separator line; a mailbox does not.
    if (text.rfind("From ", 0) == 0) text.erase(0, text.find('\n') + 1);
    bytes += static_cast<std::int64_t>(text.size());
    messages.push_back(std::move(text));
  }
  return messages;
}

Transfer RunMavik(const Endpoint& endpoint, bool batch) {
  mail::TMailMessage message;
  mavik::test::TBlockingPop3Client client;
  client.Host = QString::fromStdString(endpoint.Address);
  client.Port = endpoint.Port;
  client.UserName = endpoint.UserName;
  client.Password = endpoint.Password;
  client.Security = endpoint.Tls ? mavik::TSecurity::Tls : mavik::TSecurity::None;
  if (endpoint.Tls) client.AddCaCertificates(QSslCertificate::fromPath(QString::fromStdString(endpoint.CaFile)));
  if (!client.Connect()) throw std::runtime_error("mavik: Connect: " + client.LastError().toStdString());
  if (!client.Login()) throw std::runtime_error("mavik: Login: " + client.LastError().toStdString());
  Transfer moved;
  std::size_t seen = 0;
  const auto take = [&](int number, bool success) {
    if (!success)
      throw std::runtime_error("mavik: Retrieve " + std::to_string(number) + ": " + client.LastError().toStdString());
    message.Reset();
    message.Fill(client.LastMessage(), true);
    seen += message.GetFromName().size() + message.GetSubject().size();
    ++moved.Messages;
    moved.Bytes += static_cast<std::int64_t>(client.LastMessage().size());
  };
  std::vector<int> numbers;
  for (int number = 1; number <= client.MessageCount(); ++number) numbers.push_back(number);
  if (batch) {
    if (!client.RetrieveMessages(numbers, take))
      throw std::runtime_error("mavik: RetrieveMessages: " + client.LastError().toStdString());
  } else {
    for (int number : numbers) take(number, client.Retrieve(number));
  }
  client.Quit();
  if (seen == 0) throw std::runtime_error("mavik: no sender or subject read");
  return moved;
}

Transfer ParseCount(const mavik::bench::ChildRun& run, const std::string& name) {
  if (run.ExitCode != 0) throw std::runtime_error(name + " failed with exit code " + std::to_string(run.ExitCode));
  Transfer moved;
  std::sscanf(run.Output.c_str(), "%d %lld", &moved.Messages, reinterpret_cast<long long*>(&moved.Bytes));
  return moved;
}

class MpopRunner {
 public:
  MpopRunner() {
    char pattern[] = "/dev/shm/mavik-pop3-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder on /dev/shm");
    Folder_ = pattern;
  }
  ~MpopRunner() { QDir(QString::fromStdString(Folder_)).removeRecursively(); }

  mavik::bench::ChildRun Run(const Endpoint& endpoint) {
    const std::string config = Folder_ + "/mpoprc";
    const std::string mbox = Folder_ + "/mbox";
    {
      std::ofstream out(config, std::ios::trunc);
      out << "defaults\n"
          << "account bench\n"
          << "host " << endpoint.Address << "\n"
          << "port " << endpoint.Port << "\n"
          << "user " << endpoint.UserName << "\n"
          << "password " << endpoint.Password << "\n"
          << "auth user\n"
          << "timeout 60\n"
          << "tls " << (endpoint.Tls ? "on" : "off") << "\n"
          << "tls_starttls off\n";
      if (endpoint.Tls)
        out << "tls_trust_file " << endpoint.CaFile << "\n"
            << "tls_host_override localhost\n";
      out << "delivery mbox " << mbox << "\n"
          << "keep on\n"
          << "only_new off\n"
          << "uidls_file " << Folder_ << "/uidls\n";
    }
    ::chmod(config.c_str(), 0600);
    std::remove(mbox.c_str());
    std::remove((Folder_ + "/uidls").c_str());
    auto run = mavik::bench::RunChild({"mpop", "-C", config, "-q", "bench"});
    // mpop prints nothing when all goes well: count what it delivered.
    std::ifstream in(mbox, std::ios::binary);
    int messages = 0;
    std::int64_t bytes = 0;
    for (std::string line; std::getline(in, line);) {
      bytes += static_cast<std::int64_t>(line.size()) + 1;
      if (line.rfind("From ", 0) == 0) ++messages;
    }
    run.Output = std::to_string(messages) + " " + std::to_string(bytes);
    return run;
  }

 private:
  std::string Folder_;
};

// TPop3Client waiting for a greeting that never comes: the listening socket
// takes the connection in the kernel's backlog and never sends anything.
void MeasureSilentWait() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  mavik::test::TBlockingPop3Client client;
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = ntohs(address.sin_port);
  client.SetTimeOut(5);
  const double cpu = CpuOfThisProcess();
  const auto start = std::chrono::steady_clock::now();
  const bool connected = client.Connect();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = CpuOfThisProcess() - cpu;
  ::close(fd);
  std::printf("\nSilent server, TimeOut 5 s: Connect %s after %.2f s wall, %.4f s CPU (%.2f %% of one core)\n",
              connected ? "succeeded (unexpected)" : "failed as expected", wall, used, 100.0 * used / wall);
}

// Resident set and its peak, in MiB, from /proc/self/status.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// One message of the given size retrieved from a private Dovecot: the peak
// of memory during the retrieval and what stays once ReleaseMessage ran,
// both above what the process held before, against the message's size.
void MeasureMemory(int megabytes) {
  mavik::test::DovecotOptions options;
  options.Users = {{"bench", "bench-secret"}};
  options.RawLog = false;
  mavik::test::DovecotServer server(options);
  {
    std::string message = "From: Big <big@example.org>\r\nSubject: big\r\n\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (message.size() < std::size_t(megabytes) * 1024 * 1024) message += line;
    server.SetMailbox("bench", {message});
  }
  mail::TMailMessage parsed;
  mavik::test::TBlockingPop3Client client;
  client.Host = QStringLiteral("127.0.0.1");
  client.Port = server.PlainPort();
  client.UserName = "bench";
  client.Password = "bench-secret";
  client.Limits.MessageReply = std::int64_t(megabytes + 16) * 1024 * 1024;
  if (!client.Connect() || !client.Login()) throw std::runtime_error("memory: " + client.LastError().toStdString());
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current resident set
  const double before = StatusMiB("VmRSS:");
  if (!client.Retrieve(1)) throw std::runtime_error("memory: Retrieve: " + client.LastError().toStdString());
  // What a check holds of it: the message parsed as the preview reads it.
  parsed.Fill(client.LastMessage(), true);
  const double size = static_cast<double>(client.LastMessage().size()) / (1024.0 * 1024.0);
  const double peak = StatusMiB("VmHWM:") - before;
  const double held = StatusMiB("VmRSS:") - before;
  parsed.Reset();
  // Reset empties the texts but keeps their memory.
  std::string().swap(parsed.Body);
  std::string().swap(parsed.Decoded);
  client.ReleaseMessage();
  const double released = StatusMiB("VmRSS:") - before;
  client.Quit();
  std::printf("\nOne message of %.1f MiB: peak during Retrieve +%.1f MiB (%.2f times the message), "
              "held after it +%.1f MiB, after ReleaseMessage +%.1f MiB\n",
              size, peak, peak / size, held, released);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString corpus = QStringLiteral(MAVIK_CORPORA "/spamassassin/data");
  int rounds = 3;
  int delayMs = 0;
  int memoryMegabytes = 0;
  std::vector<std::string> clients{"mavik", "mavik-one", "poplib", "mpop", "raw-rtt", "raw-pipe"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--corpus" && i + 1 < argc) {
      corpus = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--memory" && i + 1 < argc) {
      memoryMegabytes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      delayMs = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--clients" && i + 1 < argc) {
      clients.clear();
      for (const QString& name : QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','))) clients.push_back(name.toStdString());
    } else {
      std::fprintf(stderr,
                   "usage: %s [--corpus DIR] [--rounds N] [--clients mavik,mavik-one,poplib,mpop,raw-rtt,raw-pipe] "
                   "[--delay-ms N] | --memory MB\n",
                   argv[0]);
      return 2;
    }
  }

  try {
    if (memoryMegabytes > 0) {
      MeasureMemory(memoryMegabytes);
      return 0;
    }
    std::int64_t corpusBytes = 0;
    const std::vector<std::string> messages = LoadCorpus(corpus, corpusBytes);
    if (messages.empty()) {
      std::fprintf(stderr, "no messages under %s (run scripts/fetch-corpora)\n", qPrintable(corpus));
      return 1;
    }
    mavik::test::DovecotOptions options;
    options.Users = {{"bench", "bench-secret"}};
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
    server.SetMailbox("bench", messages);
    const qint64 serverPid = [&] {
      std::ifstream pidFile((server.Directory() + QStringLiteral("/base/master.pid")).toStdString());
      qint64 pid = 0;
      pidFile >> pid;
      return pid;
    }();
    std::printf("Mailbox: %zu messages, %.1f MB as stored (%s), Dovecot on 127.0.0.1:%d (plain) and :%d (TLS)\n",
                messages.size(), static_cast<double>(corpusBytes) / 1e6, qPrintable(corpus), server.PlainPort(),
                server.TlsPort());
    std::printf("Rounds: %d (medians shown)\n", rounds);
    std::unique_ptr<mavik::bench::DelayProxy> plainProxy, tlsProxy;
    if (delayMs > 0) {
      plainProxy = std::make_unique<mavik::bench::DelayProxy>(server.PlainPort(), delayMs);
      tlsProxy = std::make_unique<mavik::bench::DelayProxy>(server.TlsPort(), delayMs);
      std::printf("Through a loopback proxy that holds each byte %d ms in each direction (round trip %d ms)\n", delayMs,
                  2 * delayMs);
    }
    std::printf("\n");
    std::fflush(stdout);

    MpopRunner mpop;
    std::map<std::string, std::function<Sample(const Endpoint&)>> runners;
    auto inProcess = [](std::function<Transfer(const Endpoint&)> body) {
      return [body](const Endpoint& endpoint) {
        Sample sample;
        const double cpu = CpuOfThisProcess();
        const auto start = std::chrono::steady_clock::now();
        sample.Moved = body(endpoint);
        sample.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sample.Cpu = CpuOfThisProcess() - cpu;
        return sample;
      };
    };
    runners["mavik"] = inProcess([](const Endpoint& e) { return RunMavik(e, true); });
    runners["mavik-one"] = inProcess([](const Endpoint& e) { return RunMavik(e, false); });
    runners["raw-rtt"] = inProcess([](const Endpoint& e) { return mavik::bench::RunRawClient(e, RawMode::RoundTrip); });
    runners["raw-pipe"] = inProcess([](const Endpoint& e) { return mavik::bench::RunRawClient(e, RawMode::Pipelined); });
    runners["poplib"] = [](const Endpoint& e) {
      auto run = mavik::bench::RunChild({"/usr/bin/python3", POPLIB_CLIENT, e.Address, std::to_string(e.Port),
                                         e.UserName, e.Tls ? "tls" : "plain", e.CaFile},
                                        {"POP3_PASSWORD=" + e.Password});
      return Sample{run.WallSeconds, run.CpuSeconds, 0, ParseCount(run, "poplib")};
    };
    runners["mpop"] = [&mpop](const Endpoint& e) {
      auto run = mpop.Run(e);
      return Sample{run.WallSeconds, run.CpuSeconds, 0, ParseCount(run, "mpop")};
    };

    std::vector<Result> results;
    std::int64_t listed = 0;
    for (bool tls : {false, true}) {
      Endpoint endpoint;
      endpoint.Port = tls ? server.TlsPort() : server.PlainPort();
      if (delayMs > 0) endpoint.Port = tls ? tlsProxy->Port() : plainProxy->Port();
      endpoint.Tls = tls;
      endpoint.CaFile = server.CaFile().toStdString();
      endpoint.UserName = "bench";
      endpoint.Password = "bench-secret";
      // Warm Dovecot's index and the page cache before anything is timed.
      listed = mavik::bench::RunRawClient(endpoint, RawMode::Pipelined).Listed;
      for (int round = 0; round < rounds; ++round) {
        for (const std::string& name : clients) {
          if (runners.count(name) == 0) throw std::runtime_error("unknown client " + name);
          auto found = std::find_if(results.begin(), results.end(),
                                    [&](const Result& r) { return r.Client == name && r.Tls == tls; });
          if (found == results.end()) {
            results.push_back({name, tls, {}});
            found = results.end() - 1;
          }
          const double serverCpu = CpuOfProcessTree(serverPid);
          Sample sample = runners[name](endpoint);
          // Dovecot accounts a session's CPU once it has reaped its process.
          QThread::msleep(150);
          sample.ServerCpu = CpuOfProcessTree(serverPid) - serverCpu;
          if (sample.Moved.Messages != static_cast<int>(messages.size()))
            throw std::runtime_error(name + " retrieved " + std::to_string(sample.Moved.Messages) + " messages");
          found->Samples.push_back(sample);
        }
      }
    }

    const double megabytes = static_cast<double>(listed) / 1e6;
    std::printf("Mailbox as listed by the server: %.1f MB\n\n", megabytes);
    std::printf("%-9s %-5s %6s %8s %8s %9s %9s %9s %9s\n", "client", "link", "msgs", "wall s", "MB/s", "CPU s",
                "CPU/wall", "srv CPU s", "vs mavik");
    for (const Result& result : results) {
      const auto mavik = std::find_if(results.begin(), results.end(),
                                      [&](const Result& r) { return r.Client == "mavik" && r.Tls == result.Tls; });
      const double wall = result.Median(&Sample::Wall);
      const double cpu = result.Median(&Sample::Cpu);
      std::printf("%-9s %-5s %6d %8.3f %8.1f %9.3f %8.0f%% %9.3f", result.Client.c_str(), result.Tls ? "TLS" : "plain",
                  result.Samples.front().Moved.Messages, wall, megabytes / wall, cpu, 100.0 * cpu / wall,
                  result.Median(&Sample::ServerCpu));
      if (mavik != results.end()) std::printf(" %8.2fx", mavik->Median(&Sample::Wall) / wall);
      std::printf("\n");
    }
    std::printf("(MB/s: listed size / wall time; \"vs mavik\": mavik's wall time / this client's)\n");
    if (std::find(clients.begin(), clients.end(), "mavik") != clients.end()) MeasureSilentWait();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pop3_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
