// Several accounts checked side by side: one TCheckEngine per account, all on
// the one event loop of the process, each with its own POP3 session and its
// own cache folder, against one private Dovecot where each account is a user
// of its own with a mailbox of 10,000 small messages.
//
//   memory and idle  for 1, 5 and 20 accounts: every engine's first check
//                    (unfiltered, empty cache) started at once, then the
//                    event loop runs on for 10 s with nothing to do. Figures:
//                    resident memory (VmRSS) after the checks and after the
//                    idle period, and the CPU time (user + system) that the
//                    process used during the idle period. Each row's engines
//                    are made for it and destroyed after it (the heap
//                    trimmed), so "RSS before" is where each row starts.
//   repeat check     1 and 20 accounts through a proxy that delays each
//                    direction by 5 ms (a 10 ms round trip): every engine's
//                    repeat check (nothing new) started at once, timed until
//                    the last one's result; the medians of the rounds (wall
//                    time, and the CPU time of the thread of the event loop,
//                    where every engine runs), and the ratio of 20 accounts
//                    to one; beside it, the same repeat check made by 1 and
//                    by 20 raw clients at once (a thread each), what the
//                    link and the server allow.
//
// --prestarted 1 runs Dovecot in its high-performance configuration
// (DovecotOptions::Prestarted): no process starts per connection, which on
// this machine would be charged to the 20 accounts sharing its processors,
// where 20 real accounts have their servers elsewhere.
//
// Usage: accounts_bench [--messages N (10000)] [--idle-s N (10)]
//                       [--rounds N (5)] [--delay MS (5)] [--prestarted 0|1 (0)]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchprocess.h"
#include "engine/checkengine.h"
#include "pop3/peers.h"
#include "settings/checksettings.h"
#include "support/dovecotserver.h"

namespace {

using mavik::TCheckResult;
using TDisplay = mavik::TCheckResult::TDisplay;

constexpr int kMaxAccounts = 20;
constexpr const char* kPassword = "secret";
// No phase of the run takes this long unless something is stuck.
constexpr int kPhaseDeadlineMs = 300000;

std::string UserName(int account) {
  char name[32];
  std::snprintf(name, sizeof name, "compte%02d", account);
  return name;
}

double ResidentMegabytes() { return mavik::bench::StatusMegabytes("VmRSS"); }

using mavik::bench::CpuMilliseconds;

void TrimHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

using mavik::bench::RunEventLoop;

// One account: its engine, its cache folder and the settings of its checks.
struct Account {
  Account(int number, int port) {
    Engine.CacheFolder = Cache.path();
    Settings.Exists = true;
    Settings.Host = QStringLiteral("127.0.0.1");
    Settings.Port = port;
    Settings.UserName = QString::fromStdString(UserName(number));
    Settings.Password = QString::fromUtf8(kPassword);
    Settings.Security = mavik::TSecurity::None;
    Settings.FilterMode = 0;
  }
  QTemporaryDir Cache;
  mavik::TCheckEngine Engine;
  mavik::TCheckSettings Settings;
  std::optional<TCheckResult> Result;
};

using Accounts = std::vector<std::unique_ptr<Account>>;

Accounts MakeAccounts(int count, int port) {
  Accounts accounts;
  for (int n = 1; n <= count; ++n) accounts.push_back(std::make_unique<Account>(n, port));
  return accounts;
}

// Starts every account's check at once, with lastCount as the tray has it,
// and runs the event loop until the last result has come; the seconds from
// the first start to the last result. Each result must be expected.
double CheckAll(Accounts& accounts, int lastCount, TDisplay expected) {
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  std::size_t pending = accounts.size();
  QElapsedTimer wall;
  wall.start();
  double seconds = 0;
  for (const std::unique_ptr<Account>& account : accounts) {
    account->Result.reset();
    account->Engine.Check(account->Settings, lastCount, true, {}, [&, a = account.get()](const TCheckResult& done) {
      a->Result = done;
      if (--pending == 0) {
        seconds = wall.nsecsElapsed() / 1e9;
        loop.quit();
      }
    });
  }
  deadline.start(kPhaseDeadlineMs);
  loop.exec();
  if (pending != 0) throw std::runtime_error(std::to_string(pending) + " checks did not end");
  for (const std::unique_ptr<Account>& account : accounts) {
    if (account->Result->Display != expected) {
      throw std::runtime_error("the check of " + account->Settings.UserName.toStdString() + " gave display " +
                               std::to_string(static_cast<int>(account->Result->Display)) + " (" +
                               account->Result->Tip.toStdString() + ")");
    }
  }
  return seconds;
}

struct MemoryRow {
  int Count = 0;
  double Before = 0;
  double AfterChecks = 0;
  double AfterIdle = 0;
  double IdleCpuMs = 0;
};

MemoryRow MeasureMemory(int count, int port, int messages, int idleMs) {
  MemoryRow row{count};
  TrimHeap();
  RunEventLoop(200);
  row.Before = ResidentMegabytes();
  Accounts accounts = MakeAccounts(count, port);
  CheckAll(accounts, 0, TDisplay::Announced);
  for (const std::unique_ptr<Account>& account : accounts) {
    if (account->Result->Count != messages) throw std::runtime_error("a first check counted another number of messages");
  }
  row.AfterChecks = ResidentMegabytes();
  const double cpu = CpuMilliseconds();
  RunEventLoop(idleMs);
  row.IdleCpuMs = CpuMilliseconds() - cpu;
  row.AfterIdle = ResidentMegabytes();
  return row;
}

using mavik::bench::Median;

struct RepeatFigures {
  double Seconds = 0;   // wall, until the last result
  double CpuMs = 0;     // the CPU time of the event loop's thread meanwhile (the proxy's threads left out)
};

// The medians over rounds of the repeat check of count accounts (their
// first check, not timed, fills their caches through the same port).
RepeatFigures MeasureRepeat(int count, int port, int messages, int rounds) {
  Accounts accounts = MakeAccounts(count, port);
  CheckAll(accounts, 0, TDisplay::Announced);
  std::vector<double> seconds;
  std::vector<double> cpu;
  for (int round = 0; round < rounds; ++round) {
    const double before = CpuMilliseconds(RUSAGE_THREAD);
    seconds.push_back(CheckAll(accounts, messages, TDisplay::Kept));
    cpu.push_back(CpuMilliseconds(RUSAGE_THREAD) - before);
  }
  return {Median(seconds), Median(cpu)};
}

// The same repeat check made by count raw clients at once, each a thread
// of its own sending USER, PASS, STAT, UIDL and QUIT: what the link and the
// server allow, beside which the engines' ratio is read. The median of the
// rounds' wall times, until the last client's QUIT was answered.
double RawRepeat(int count, int port, int rounds) {
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> clients;
    QElapsedTimer wall;
    wall.start();
    std::atomic<int> failed{0};
    for (int n = 1; n <= count; ++n) {
      clients.emplace_back([n, port, &failed] {
        mavik::bench::Endpoint endpoint;
        endpoint.Port = port;
        endpoint.UserName = UserName(n);
        endpoint.Password = kPassword;
        try {
          mavik::bench::RunRawCheck(endpoint, mavik::bench::RawCheck{});
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    if (failed != 0) throw std::runtime_error(std::to_string(failed.load()) + " raw clients failed");
    seconds.push_back(wall.nsecsElapsed() / 1e9);
  }
  return Median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int messages = 10000;
  int idleSeconds = 10;
  int rounds = 5;
  int delay = 5;
  bool prestarted = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--messages") messages = value;
    else if (option == "--idle-s") idleSeconds = value;
    else if (option == "--rounds") rounds = value;
    else if (option == "--delay") delay = value;
    else if (option == "--prestarted") prestarted = value != 0;
  }
  try {
    QElapsedTimer setup;
    setup.start();
    mavik::test::DovecotOptions options;
    options.RawLog = false;
    options.Prestarted = prestarted;
    options.Users.clear();
    for (int n = 1; n <= kMaxAccounts; ++n) options.Users.push_back({UserName(n), kPassword});
    mavik::test::DovecotServer server(options);
    for (int n = 1; n <= kMaxAccounts; ++n) {
      std::vector<std::string> mailbox;
      mailbox.reserve(static_cast<std::size_t>(messages));
      for (int m = 1; m <= messages; ++m) mailbox.push_back(mavik::bench::SmallMessage(UserName(n), m));
      server.SetDeliveredMailbox(UserName(n), mailbox);
    }
    std::printf("Dovecot: %d users of %d messages each, written in %.1f s\n", kMaxAccounts, messages,
                setup.nsecsElapsed() / 1e9);

    std::printf("\nfirst check of every account at once, then %d s of idle event loop\n", idleSeconds);
    std::printf("%4s | %18s | %16s | %12s | %12s\n", "N", "RSS after checks", "RSS after idle", "idle CPU ms",
                "RSS before");
    for (const int count : {1, 5, 20}) {
      const MemoryRow row = MeasureMemory(count, server.PlainPort(), messages, idleSeconds * 1000);
      std::printf("%4d | %15.1f MB | %13.1f MB | %12.1f | %9.1f MB\n", row.Count, row.AfterChecks, row.AfterIdle,
                  row.IdleCpuMs, row.Before);
      std::fflush(stdout);
    }

    mavik::bench::DelayProxy proxy(server.PlainPort(), delay);
    std::printf("\nrepeat check, nothing new, every account at once, through a proxy delaying each direction by "
                "%d ms (median of %d rounds, until the last result)\n",
                delay, rounds);
    std::printf("%8s | %10s | %17s\n", "accounts", "wall s", "event loop CPU ms");
    const RepeatFigures one = MeasureRepeat(1, proxy.Port(), messages, rounds);
    std::printf("%8d | %10.3f | %17.1f\n", 1, one.Seconds, one.CpuMs);
    std::fflush(stdout);
    const RepeatFigures all = MeasureRepeat(kMaxAccounts, proxy.Port(), messages, rounds);
    std::printf("%8d | %10.3f | %17.1f\n", kMaxAccounts, all.Seconds, all.CpuMs);
    std::printf("ratio of the wall times, %d accounts to 1: %.2f (goal: at most 1.5)\n", kMaxAccounts,
                all.Seconds / one.Seconds);
    const double rawOne = RawRepeat(1, proxy.Port(), rounds);
    const double rawAll = RawRepeat(kMaxAccounts, proxy.Port(), rounds);
    std::printf("raw clients (USER, PASS, STAT, UIDL, QUIT; a thread each) through the same proxy: "
                "1: %.3f s, %d: %.3f s, ratio %.2f\n",
                rawOne, kMaxAccounts, rawAll, rawAll / rawOne);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "accounts_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
