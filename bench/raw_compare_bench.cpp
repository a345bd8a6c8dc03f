// The check engine beside a raw client, on a private Dovecot whose mailbox is
// the SpamAssassin corpus repeated to each size, in one table:
//   repeat check, nothing new: the engine (TCheckEngine with the cache of its
//     first check) against a raw client that sends USER, PASS, STAT, UIDL,
//     QUIT, and one that sends LIST instead of STAT (every message's size);
//   first check with a sender filter (every header read): the engine with
//     an empty cache against a raw client that sends USER, PASS, STAT,
//     UIDL, every TOP n 0 at once, QUIT;
//   the engine's resident memory after a check, above its idle one, per
//   message.
// Each client runs in a process of its own, started from this program
// (/proc/self/exe), which measures itself around the session only: wall
// time from the connection to the end of QUIT (for the engine, from Check to
// its done), CPU time (user + system, getrusage) over the same span. The
// bytes each receives are counted by a DelayProxy without delay inside the
// client's process, in a run of their own that is not timed. Figures are
// medians; the engine's repeat checks run in the process of each first
// check, the raw clients' between those processes.
//
// Usage: raw_compare_bench [--messages 1000,10000,100000] [--rounds N (3)]
//                          [--repeats N (3 per round)] [--filter TEXT ("e")]
//                          [--corpus DIR (*.txt below it)] [--vsz-mb N] [--deadline-min N (60)]
//   1,000,000 by hand: raw_compare_bench --messages 1000000 (--vsz-mb is then
//   4096 unless given: Dovecot's own 256 MB does not hold its session).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchprocess.h"
#include "corpus.h"
#include "engine/checkengine.h"
#include "pop3/peers.h"
#include "support/dovecotserver.h"

namespace {

using mavik::bench::CpuMilliseconds;
using mavik::bench::Median;
using mavik::bench::StatusMegabytes;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "secret";

// What one check of one client measured in its own process.
struct Measure {
  double WallMs = 0;
  double CpuMs = 0;
  double Bytes = -1;  // received; -1 when not counted
};

std::string Line(const char* kind, const Measure& m) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.3f %.3f %.0f\n", kind, m.WallMs, m.CpuMs, m.Bytes);
  return text;
}

// --- The client processes -----------------------------------------------------

// One raw session: "stat", "list" or "headers". Prints "raw WALL CPU BYTES".
int RawClientMain(int port, const std::string& what, bool countBytes) {
  std::optional<mavik::bench::DelayProxy> proxy;
  if (countBytes) proxy.emplace(port, 0);
  mavik::bench::Endpoint endpoint;
  endpoint.Port = proxy ? proxy->Port() : port;
  endpoint.UserName = kUser;
  endpoint.Password = kPassword;
  mavik::bench::RawCheck check;
  check.Stat = what != "list";
  check.Headers = what == "headers";
  const double cpu = CpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  const mavik::bench::Transfer transfer = mavik::bench::RunRawCheck(endpoint, check);
  Measure m;
  m.WallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m.CpuMs = CpuMilliseconds() - cpu;
  if (check.Headers && transfer.Messages == 0) throw std::runtime_error("raw: no header came");
  if (proxy) m.Bytes = static_cast<double>(proxy->ReceivedBytes());
  std::fputs(Line("raw", m).c_str(), stdout);
  return 0;
}

// The engine's first filtered check with an empty cache, then repeats
// repeat checks. Prints "first ...", "repeat ..." per check, and "memory
// IDLE AFTER_FIRST AFTER_REPEATS" (MB of VmRSS).
int EngineClientMain(int port, int repeats, const QString& filter, int deadlineMin, bool countBytes) {
  std::optional<mavik::bench::DelayProxy> proxy;
  if (countBytes) proxy.emplace(port, 0);
  QTemporaryDir cache;
  mavik::TCheckEngine engine;
  engine.CacheFolder = cache.path();
  engine.Deadline = std::chrono::minutes(deadlineMin);
  mavik::TCheckSettings settings;
  settings.Exists = true;
  settings.Host = QStringLiteral("127.0.0.1");
  settings.Port = proxy ? proxy->Port() : port;
  settings.UserName = QString::fromUtf8(kUser);
  settings.Password = QString::fromUtf8(kPassword);
  settings.FilterMode = 1;
  settings.FilterText = filter;

  auto check = [&](int lastCount, mavik::TCheckResult& result) {
    const double received = proxy ? static_cast<double>(proxy->ReceivedBytes()) : 0;
    std::optional<mavik::TCheckResult> done;
    QEventLoop loop;
    const double cpu = CpuMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    engine.Check(settings, lastCount, true, {}, [&](const mavik::TCheckResult& r) {
      done = r;
      loop.quit();
    });
    if (!done) loop.exec();
    Measure m;
    m.WallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    m.CpuMs = CpuMilliseconds() - cpu;
    if (!done || done->Display == mavik::TCheckResult::TDisplay::Failure ||
        done->Display == mavik::TCheckResult::TDisplay::Unchanged) {
      throw std::runtime_error("engine: the check failed: " + (done ? done->Tip.toStdString() : std::string()));
    }
    if (proxy) m.Bytes = static_cast<double>(proxy->ReceivedBytes()) - received;
    result = *done;
    return m;
  };

  mavik::bench::RunEventLoop(200);
  const double idle = StatusMegabytes("VmRSS");
  mavik::TCheckResult result;
  std::string out = Line("first", check(0, result));
  const int count = result.Display == mavik::TCheckResult::TDisplay::Announced ? result.Count : 0;
  mavik::bench::RunEventLoop(200);
  const double afterFirst = StatusMegabytes("VmRSS");
  for (int n = 0; n < repeats; ++n) {
    out += Line("repeat", check(count, result));
    if (result.Display != mavik::TCheckResult::TDisplay::Kept) {
      throw std::runtime_error("engine: a repeat check found something new");
    }
    mavik::bench::RunEventLoop(100);
  }
  const double afterRepeats = StatusMegabytes("VmRSS");
  char memory[120];
  std::snprintf(memory, sizeof memory, "memory %.3f %.3f %.3f\n", idle, afterFirst, afterRepeats);
  out += memory;
  std::fputs(out.c_str(), stdout);
  return 0;
}

// --- The parent ----------------------------------------------------------------

// The lines of a child's output by their first word, the rest as numbers.
std::multimap<std::string, std::vector<double>> Run(const std::vector<std::string>& argv) {
  const mavik::bench::ChildRun run = mavik::bench::RunChild(argv);
  if (run.ExitCode != 0) throw std::runtime_error("a client process failed (" + argv[1] + " " + argv[3] + ")");
  std::multimap<std::string, std::vector<double>> lines;
  std::istringstream in(run.Output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::vector<double> values;
    for (double v; words >> v;) values.push_back(v);
    lines.emplace(kind, values);
  }
  return lines;
}

// The corpus's messages, CR LF, each once.
std::vector<std::string> LoadCorpus(const std::filesystem::path& folder) {
  std::vector<std::string> corpus;
  for (corpus::Message& message : corpus::LoadFolder(folder, "corpus")) corpus.push_back(std::move(message.text));
  if (corpus.empty()) throw std::runtime_error("no messages in " + folder.string());
  return corpus;
}

struct Samples {
  std::vector<double> Wall, Cpu, Bytes;
  void Add(const std::vector<double>& v) {
    Wall.push_back(v.at(0));
    Cpu.push_back(v.at(1));
  }
};

struct Figures {
  int Messages = 0;
  Samples EngineFirst, EngineRepeat, RawHeaders, RawStat, RawList;
  std::vector<double> GrowthFirst, GrowthRepeat;  // bytes per message above idle
};

double MedianOf(const std::vector<double>& v) { return v.empty() ? -1 : Median(v); }

Figures MeasureMailbox(const std::string& self, const std::vector<std::string>& corpus, int messages, int rounds,
                       int repeats, const std::string& filter, int vszMb, int deadlineMin) {
  mavik::test::DovecotOptions options;
  options.RawLog = false;
  options.Users = {{kUser, kPassword}};
  options.VszLimitMb = vszMb;
  mavik::test::DovecotServer server(options);
  server.SetDeliveredMailbox(kUser, static_cast<std::size_t>(messages),
                             [&](std::size_t i) { return std::string_view(corpus[i % corpus.size()]); });
  // Dovecot reads a folder changed within the last second again at every
  // session; then its index is built by a session that is not measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string port = std::to_string(server.PlainPort());
  const std::vector<std::string> statArgs{self, "--raw-client", port, "stat"};
  const std::vector<std::string> listArgs{self, "--raw-client", port, "list"};
  const std::vector<std::string> headersArgs{self, "--raw-client", port, "headers"};
  const std::vector<std::string> engineArgs{self,         "--engine-client",           port,
                                            std::to_string(repeats), "--filter", filter,
                                            "--deadline-min", std::to_string(deadlineMin)};
  Run(headersArgs);
  Run(listArgs);

  Figures f;
  f.Messages = messages;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [kind, values] : Run(engineArgs)) {
      if (kind == "first") f.EngineFirst.Add(values);
      if (kind == "repeat") f.EngineRepeat.Add(values);
      if (kind == "memory") {
        f.GrowthFirst.push_back((values.at(1) - values.at(0)) * 1048576.0 / messages);
        f.GrowthRepeat.push_back((values.at(2) - values.at(0)) * 1048576.0 / messages);
      }
    }
    f.RawHeaders.Add(Run(headersArgs).begin()->second);
    for (int n = 0; n < repeats; ++n) {
      f.RawStat.Add(Run(statArgs).begin()->second);
      f.RawList.Add(Run(listArgs).begin()->second);
    }
  }
  // The bytes, through the counting proxy, once each.
  auto counted = [](std::vector<std::string> argv) {
    argv.push_back("--count-bytes");
    return Run(argv);
  };
  for (const auto& [kind, values] : counted(engineArgs)) {
    if (kind == "first") f.EngineFirst.Bytes.push_back(values.at(2));
    if (kind == "repeat") f.EngineRepeat.Bytes.push_back(values.at(2));
  }
  f.RawHeaders.Bytes.push_back(counted(headersArgs).begin()->second.at(2));
  f.RawStat.Bytes.push_back(counted(statArgs).begin()->second.at(2));
  f.RawList.Bytes.push_back(counted(listArgs).begin()->second.at(2));
  return f;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Row(int messages, const char* measure, double engine, double raw, double list, const char* goal,
         double bound, const char* format = "%12.1f") {
  char e[32], r[32], l[32];
  std::snprintf(e, sizeof e, format, engine);
  std::snprintf(r, sizeof r, format, raw);
  if (list >= 0) std::snprintf(l, sizeof l, format, list);
  else std::snprintf(l, sizeof l, "%12s", "-");
  const double ratio = raw > 0 ? engine / raw : 0;
  char met[8] = "";
  if (bound > 0) std::snprintf(met, sizeof met, "%s", ratio <= bound ? "yes" : "NO");
  char listRatio[16] = "-";
  if (list > 0) std::snprintf(listRatio, sizeof listRatio, "%.2f", engine / list);
  std::printf("%9d  %-30s %s %s %7.2f %-14s %-4s %s %9s\n", messages, measure, e, r, ratio, goal, met, l, listRatio);
}

void Print(const std::vector<Figures>& all) {
  std::printf("\n%9s  %-30s %12s %12s %7s %-14s %-4s %12s %9s\n", "messages", "measure", "engine", "raw", "ratio",
              "goal", "met", "raw LIST", "e/LIST");
  for (const Figures& f : all) {
    const int n = f.Messages;
    Row(n, "repeat: wall ms", MedianOf(f.EngineRepeat.Wall), MedianOf(f.RawStat.Wall), MedianOf(f.RawList.Wall),
        "<= 1.1x", 1.1, "%12.2f");
    Row(n, "repeat: CPU ms", MedianOf(f.EngineRepeat.Cpu), MedianOf(f.RawStat.Cpu), MedianOf(f.RawList.Cpu),
        "<= 1.3x", 1.3, "%12.2f");
    {
      const double engine = MedianOf(f.EngineRepeat.Bytes), raw = MedianOf(f.RawStat.Bytes);
      Row(n, "repeat: bytes received", engine, raw, MedianOf(f.RawList.Bytes), "<= raw + 50",
          raw > 0 ? (raw + 50) / raw : 0, "%12.0f");
    }
    Row(n, "first filtered: wall ms", MedianOf(f.EngineFirst.Wall), MedianOf(f.RawHeaders.Wall), -1, "", 0,
        "%12.2f");
    Row(n, "first filtered: CPU ms", MedianOf(f.EngineFirst.Cpu), MedianOf(f.RawHeaders.Cpu), -1, "<= 3x", 3,
        "%12.2f");
    Row(n, "first filtered: bytes", MedianOf(f.EngineFirst.Bytes), MedianOf(f.RawHeaders.Bytes), -1, "", 0,
        "%12.0f");
    std::printf("%9d  %-30s %12.1f %12s %7s %-14s %-4s\n", n, "RSS after first, B/message", MedianOf(f.GrowthFirst),
                "-", "", "<= 200 at 1M", n >= 1000000 ? (MedianOf(f.GrowthFirst) <= 200 ? "yes" : "NO") : "");
    std::printf("%9d  %-30s %12.1f %12s %7s %-14s %-4s\n", n, "RSS after repeats, B/message",
                MedianOf(f.GrowthRepeat), "-", "", "<= 200 at 1M",
                n >= 1000000 ? (MedianOf(f.GrowthRepeat) <= 200 ? "yes" : "NO") : "");
  }
  bool header = false;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].Messages != all[i - 1].Messages * 10) continue;
    if (!header) {
      std::printf("\nrepeat check's CPU per tenfold mailbox (goal <= 11x)\n%-22s %10s %10s %10s %4s\n", "messages",
                  "engine", "raw", "raw LIST", "met");
      header = true;
    }
    const double engine = MedianOf(all[i].EngineRepeat.Cpu) / MedianOf(all[i - 1].EngineRepeat.Cpu);
    const double raw = MedianOf(all[i].RawStat.Cpu) / MedianOf(all[i - 1].RawStat.Cpu);
    const double list = MedianOf(all[i].RawList.Cpu) / MedianOf(all[i - 1].RawList.Cpu);
    char span[32];
    std::snprintf(span, sizeof span, "%d -> %d", all[i - 1].Messages, all[i].Messages);
    std::printf("%-22s %9.2fx %9.2fx %9.2fx %4s\n", span, engine, raw, list, engine <= 11 ? "yes" : "NO");
  }
  std::printf(
      "\nraw: USER, PASS, STAT, UIDL, QUIT (repeat) and USER, PASS, STAT, UIDL, every TOP n 0 at once, QUIT "
      "(first);\nraw LIST: LIST instead of STAT; ratio: engine / raw; wall and CPU: medians, each client in a "
      "process\nof its own measured around its session; bytes: received, through a counting proxy; RSS: the "
      "engine's\nVmRSS after the check minus its idle VmRSS, divided by the messages.\n");
}

std::vector<int> Sizes(const std::string& list) {
  std::vector<int> sizes;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    auto value = [&](const char* flag, const std::string& fallback) {
      const auto at = std::find(args.begin(), args.end(), flag);
      return at != args.end() && at + 1 != args.end() ? *(at + 1) : fallback;
    };
    if (args.size() >= 3 && args[0] == "--raw-client") {
      return RawClientMain(std::stoi(args[1]), args[2], has("--count-bytes"));
    }
    QCoreApplication app(argc, argv);
    const QString filter = QString::fromStdString(value("--filter", "e"));
    const int deadlineMin = std::stoi(value("--deadline-min", "60"));
    if (args.size() >= 3 && args[0] == "--engine-client") {
      return EngineClientMain(std::stoi(args[1]), std::stoi(args[2]), filter, deadlineMin, has("--count-bytes"));
    }
    const std::vector<int> sizes = Sizes(value("--messages", "1000,10000,100000"));
    const int rounds = std::stoi(value("--rounds", "3"));
    const int repeats = std::stoi(value("--repeats", "3"));
    const std::vector<std::string> corpus =
        LoadCorpus(has("--corpus") ? std::filesystem::path(value("--corpus", "")) : corpus::SpamAssassinFolder());
    const std::string self = "/proc/self/exe";
    std::printf("raw_compare_bench: %zu corpus messages repeated; %d rounds, %d repeat checks each; filter "
                "Filtre=1 \"%s\"; load average %s; %u processors\n",
                corpus.size(), rounds, repeats, filter.toStdString().c_str(), LoadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    std::vector<Figures> all;
    for (int messages : sizes) {
      const int vszMb = std::stoi(value("--vsz-mb", messages >= 500000 ? "4096" : "0"));
      all.push_back(MeasureMailbox(self, corpus, messages, rounds, repeats, filter.toStdString(), vszMb,
                                   deadlineMin));
      std::fprintf(stderr, "raw_compare_bench: %d messages measured, load average %s\n", messages,
                   LoadAverage().c_str());
    }
    Print(all);
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "raw_compare_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
