// How soon a message delivered to a watched IMAP mailbox comes out of the
// engine: one TCheckEngine on an IMAP account of a private Dovecot, idle
// after its first check; each round delivers one message and times from the
// delivery to the engine's result that holds it (the server's word while
// idle, kPushDelay, the check on the same session: UID SEARCH UNSEEN and the
// new message's header). The engine is started again as the form does, on
// its PushedChange. Figures: the median and the maximum over the rounds,
// directly and through the DelayProxy of pop3/peers.h (each direction
// delayed, 5 ms by default).
//
// --idle-minutes M instead: what watching costs when nothing arrives. One
// engine watches an IMAP account (IDLE, renewed every 9 minutes) for M
// minutes after its first check; another checks the same mailbox over POP3
// once a minute for M minutes, as polling would. Both through the proxy
// without delay, which counts the bytes; figures: the bytes that went over
// the connections and the CPU time of the thread of the event loop after
// the first check, and both per hour.
//
// --mailbox N instead: the check of a mailbox of N unseen messages (small
// ones of varied sizes, written by SetDeliveredMailbox into new/), over IMAP
// and over POP3 from the same Dovecot and the same Maildir, unfiltered (the
// headers of the 30 newest). The first check runs --first-rounds times,
// each on an engine of its own with an empty headline cache; then the last
// engine runs --repeat-rounds repeat checks (nothing new: IMAP goes on in
// its watched session, POP3 signs in again). Figures per check: wall time
// from the start to the result (median and maximum), the CPU time of the
// thread of the event loop meanwhile (median) and the bytes received and
// sent (median), directly and through the DelayProxy. The proxy counts the
// bytes: on the direct link they come from one more first and repeat check
// through a proxy without delay. The checks begin 2 s after the Maildir
// was written, with a check of each protocol that is not counted, so that
// Dovecot's index of it is made and trusted before any figure.
//
// Usage: imap_push_bench [--rounds N (20)] [--delay MS (5)]
//        imap_push_bench --idle-minutes M [--protocol imap|pop3|both (both)]
//        imap_push_bench --mailbox N [--first-rounds N (5)] [--repeat-rounds N (9)]
//                        [--delay MS (5)] [--protocol imap|pop3|both (both)]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

using TDisplay = mavik::TCheckResult::TDisplay;

constexpr int kDeadlineMs = 60000;

std::string Message(int n) {
  return "From: Expediteur " + std::to_string(n) + " <e" + std::to_string(n) +
         "@exemple.fr>\r\nTo: alice@exemple.fr\r\nSubject: Message " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@exemple.fr>\r\n\r\nBonjour.\r\n";
}

// Runs the event loop until done() holds; false past the deadline.
bool RunUntil(const std::function<bool()>& done) {
  QElapsedTimer since;
  since.start();
  while (!done()) {
    if (since.elapsed() > kDeadlineMs) return false;
    QEventLoop loop;
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Alice's account on Dovecot over IMAP or POP3, at port.
mavik::TCheckSettings AliceSettings(bool imap, int port, int interval) {
  mavik::TCheckSettings settings;
  settings.Exists = true;
  settings.Protocol = imap ? mavik::TProtocol::Imap : mavik::TProtocol::Pop3;
  settings.Host = mavik::test::DovecotServer::Address();
  settings.Port = port;
  settings.UserName = QStringLiteral("alice");
  settings.Password = QStringLiteral("secret");
  settings.Interval = interval;
  return settings;
}

// An engine checked as the form checks it: Check() at once, and again on
// each PushedChange. Results counts the results; LastCount is the count the
// tray shows after them.
struct TFormChecks {
  TFormChecks(mavik::TCheckEngine& engine, mavik::TCheckSettings settings)
      : Engine(engine), Settings(std::move(settings)) {
    QObject::connect(&Engine, &mavik::TCheckEngine::PushedChange, &Engine, [this] { Check(); });
  }
  void Check() {
    Engine.Check(Settings, LastCount, true, {}, [this](const mavik::TCheckResult& result) {
      if (result.Display == TDisplay::Announced || result.Display == TDisplay::Updated) LastCount = result.Count;
      ++Results;
    });
  }
  mavik::TCheckEngine& Engine;
  const mavik::TCheckSettings Settings;
  int LastCount = 0;
  int Results = 0;
};

struct TFigures {
  double Median = 0;
  double Max = 0;
};

TFigures Run(mavik::test::DovecotServer& server, int port, int rounds) {
  QTemporaryDir cache;
  mavik::TCheckEngine engine;
  engine.CacheFolder = cache.path();
  server.SetMailbox("alice", {Message(0)});
  TFormChecks checks(engine, AliceSettings(true, port, 5));
  checks.Check();
  if (!RunUntil([&] { return checks.Results == 1 && engine.Watching(); })) throw std::runtime_error("no first check");

  std::vector<double> delays;
  for (int round = 1; round <= rounds; ++round) {
    // Dovecot takes the new IDLE before it tells of a change.
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    QElapsedTimer since;
    since.start();
    server.DeliverMessage("alice", Message(round));
    if (!RunUntil([&] { return checks.LastCount == round + 1 && engine.Watching(); })) {
      throw std::runtime_error("round " + std::to_string(round) + ": no result with the delivered message");
    }
    delays.push_back(static_cast<double>(since.nsecsElapsed()) / 1e6);
  }
  std::sort(delays.begin(), delays.end());
  return {delays[delays.size() / 2], delays.back()};
}

double ThreadCpuMilliseconds() { return mavik::bench::CpuMilliseconds(RUSAGE_THREAD); }

struct TIdleFigures {
  double Bytes = 0;
  double CpuMs = 0;
};

// The cost of minutes of watching (imap) or of polling once a minute (pop3)
// after a first check, nothing arriving.
TIdleFigures Idle(mavik::test::DovecotServer& server, bool imap, int minutes) {
  mavik::bench::DelayProxy proxy(imap ? server.ImapPort() : server.PlainPort(), 0);
  QTemporaryDir cache;
  mavik::TCheckEngine engine;
  engine.CacheFolder = cache.path();
  TFormChecks checks(engine, AliceSettings(imap, proxy.Port(), 1));
  checks.Check();
  if (!RunUntil([&] { return checks.Results == 1 && (!imap || engine.Watching()); })) {
    throw std::runtime_error("no first check");
  }
  const std::uint64_t bytes = proxy.Bytes();
  const double cpu = ThreadCpuMilliseconds();
  QTimer poll;
  if (!imap) {
    QObject::connect(&poll, &QTimer::timeout, &engine, [&checks] { checks.Check(); });
    poll.start(60000);
  }
  QEventLoop wait;
  // Polling: past the last minute's check, so that it is counted whole.
  QTimer::singleShot(minutes * 60000 + (imap ? 0 : 20000), &wait, &QEventLoop::quit);
  wait.exec();
  if (imap && !engine.Watching()) throw std::runtime_error("the watch ended");
  if (!imap && checks.Results != minutes + 1) throw std::runtime_error("the polling checks did not all end");
  return {static_cast<double>(proxy.Bytes() - bytes), ThreadCpuMilliseconds() - cpu};
}

// What one check cost.
struct TCheckCost {
  double WallMs = 0;
  double CpuMs = 0;           // the thread of the event loop
  std::uint64_t Received = 0; // from the server, as the counting proxy passed it on; 0 without one
  std::uint64_t Sent = 0;     // to the server, the same
};

// Runs one check on engine and times it until its result, which must be
// expected (and, when Announced, count count messages); then, over IMAP,
// waits untimed until the session watches again and its IDLE has been
// taken. counter: the proxy of the settings' port, or nullptr.
TCheckCost TimedCheck(mavik::TCheckEngine& engine, const mavik::TCheckSettings& settings, int lastCount,
                      TDisplay expected, int count, const mavik::bench::DelayProxy* counter) {
  TCheckCost cost;
  std::optional<mavik::TCheckResult> result;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  const std::uint64_t received = counter != nullptr ? counter->ReceivedBytes() : 0;
  const std::uint64_t sent = counter != nullptr ? counter->SentBytes() : 0;
  const double cpu = ThreadCpuMilliseconds();
  QElapsedTimer wall;
  wall.start();
  engine.Check(settings, lastCount, true, {}, [&](const mavik::TCheckResult& done) {
    cost.WallMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
    cost.CpuMs = ThreadCpuMilliseconds() - cpu;
    if (counter != nullptr) {
      cost.Received = counter->ReceivedBytes() - received;
      cost.Sent = counter->SentBytes() - sent;
    }
    result = done;
    loop.quit();
  });
  deadline.start(kDeadlineMs);
  if (!result) loop.exec();
  if (!result) throw std::runtime_error("a check did not end");
  if (result->Display != expected || (expected == TDisplay::Announced && result->Count != count)) {
    throw std::runtime_error("a check gave display " + std::to_string(static_cast<int>(result->Display)) +
                             ", count " + std::to_string(result->Count) + " (" + result->Tip.toStdString() + ")");
  }
  if (settings.Protocol == mavik::TProtocol::Imap) {
    if (!RunUntil([&] { return engine.Watching(); })) throw std::runtime_error("no watch after the check");
    mavik::bench::RunEventLoop(50);
  }
  return cost;
}

struct TMailboxCosts {
  std::vector<TCheckCost> First;
  std::vector<TCheckCost> Repeat;
};

// firstRounds first checks of alice's mailbox of count unseen messages at
// port, each on a new engine with an empty headline cache (the one before
// destroyed, its session with it), then repeatRounds repeat checks on the
// last engine. counter as for TimedCheck.
TMailboxCosts MailboxChecks(bool imap, int port, const mavik::bench::DelayProxy* counter, int count,
                            int firstRounds, int repeatRounds) {
  const mavik::TCheckSettings settings = AliceSettings(imap, port, 5);
  TMailboxCosts costs;
  std::unique_ptr<mavik::TCheckEngine> engine;
  std::unique_ptr<QTemporaryDir> cache;
  for (int round = 0; round < firstRounds; ++round) {
    engine.reset();
    cache = std::make_unique<QTemporaryDir>();
    engine = std::make_unique<mavik::TCheckEngine>();
    engine->CacheFolder = cache->path();
    costs.First.push_back(TimedCheck(*engine, settings, 0, TDisplay::Announced, count, counter));
  }
  for (int round = 0; round < repeatRounds; ++round) {
    costs.Repeat.push_back(TimedCheck(*engine, settings, count, TDisplay::Kept, count, counter));
  }
  return costs;
}

// One line of the table: the medians of costs (and the maximum wall time);
// bytes from counted when given, else from costs.
void PrintCosts(const char* link, const char* protocol, const char* check, const std::vector<TCheckCost>& costs,
                const std::vector<TCheckCost>* counted = nullptr) {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> received;
  std::vector<double> sent;
  for (const TCheckCost& cost : costs) {
    wall.push_back(cost.WallMs);
    cpu.push_back(cost.CpuMs);
  }
  for (const TCheckCost& cost : counted != nullptr ? *counted : costs) {
    received.push_back(static_cast<double>(cost.Received));
    sent.push_back(static_cast<double>(cost.Sent));
  }
  std::printf("%-18s %-8s %-7s %10.1f %10.1f %12.1f %14.0f %11.0f\n", link, protocol, check,
              mavik::bench::Median(wall), *std::max_element(wall.begin(), wall.end()), mavik::bench::Median(cpu),
              mavik::bench::Median(received), mavik::bench::Median(sent));
  std::fflush(stdout);
}

// The --mailbox mode; see the comment at the top.
void CompareMailbox(mavik::test::DovecotServer& server, int count, int firstRounds, int repeatRounds, int delay,
                    const std::string& protocols) {
  std::vector<std::string> mailbox;
  mailbox.reserve(static_cast<std::size_t>(count));
  for (int n = 1; n <= count; ++n) mailbox.push_back(mavik::bench::SmallMessage("alice", n));
  server.SetDeliveredMailbox("alice", mailbox);
  std::vector<bool> imaps;
  for (const bool imap : {true, false}) {
    if (protocols == "both" || protocols == (imap ? "imap" : "pop3")) imaps.push_back(imap);
  }
  // Dovecot trusts a Maildir folder's mtime to tell that nothing changed
  // only once it is a second or more in the past; until then every session
  // reads the folder and its UID list again (over 100 ms a check here). The
  // checks begin past that, and a first check of each protocol, not
  // counted, has Dovecot make its index.
  mavik::bench::RunEventLoop(2000);
  for (const bool imap : imaps) MailboxChecks(imap, imap ? server.ImapPort() : server.PlainPort(), nullptr, count, 1, 0);

  std::printf("mailbox of %d unseen messages, unfiltered; %d first checks (each from an empty headline cache), %d "
              "repeat checks (nothing new)\n",
              count, firstRounds, repeatRounds);
  std::printf("%-18s %-8s %-7s %10s %10s %12s %14s %11s\n", "link", "protocol", "check", "wall ms", "max ms",
              "loop CPU ms", "bytes received", "bytes sent");
  for (const bool imap : imaps) {
    const int port = imap ? server.ImapPort() : server.PlainPort();
    const TMailboxCosts direct = MailboxChecks(imap, port, nullptr, count, firstRounds, repeatRounds);
    mavik::bench::DelayProxy counter(port, 0);
    const TMailboxCosts counted = MailboxChecks(imap, counter.Port(), &counter, count, 1, 1);
    const char* name = imap ? "IMAP" : "POP3";
    PrintCosts("direct", name, "first", direct.First, &counted.First);
    PrintCosts("direct", name, "repeat", direct.Repeat, &counted.Repeat);
  }
  if (delay > 0) {
    char link[32];
    std::snprintf(link, sizeof link, "%d ms proxy", delay);
    for (const bool imap : imaps) {
      mavik::bench::DelayProxy proxy(imap ? server.ImapPort() : server.PlainPort(), delay);
      const TMailboxCosts delayed = MailboxChecks(imap, proxy.Port(), &proxy, count, firstRounds, repeatRounds);
      PrintCosts(link, imap ? "IMAP" : "POP3", "first", delayed.First);
      PrintCosts(link, imap ? "IMAP" : "POP3", "repeat", delayed.Repeat);
    }
  }
  std::printf("(medians; direct: the bytes of one more first and repeat check through the proxy without delay; "
              "the %d ms proxy delays each direction)\n",
              delay);
  if (server.SeenCount("alice") != 0) std::printf("warning: %d messages were marked seen\n", server.SeenCount("alice"));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 20;
  int delay = 5;
  int idleMinutes = 0;
  int mailboxSize = 0;
  int firstRounds = 5;
  int repeatRounds = 9;
  std::string protocols = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--protocol") {
      protocols = argv[i + 1];
    } else if (option == "--idle-minutes") {
      idleMinutes = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--mailbox") {
      mailboxSize = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--first-rounds") {
      firstRounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--repeat-rounds") {
      repeatRounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--delay") {
      delay = std::max(0, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--delay MS] | --idle-minutes M [--protocol imap|pop3|both]\n"
                   "       | --mailbox N [--first-rounds N] [--repeat-rounds N] [--delay MS] [--protocol imap|pop3|both]\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    mavik::test::DovecotOptions options;
    options.Imap = true;
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
    if (mailboxSize > 0) {
      CompareMailbox(server, mailboxSize, firstRounds, repeatRounds, delay, protocols);
      return 0;
    }
    if (idleMinutes > 0) {
      server.SetMailbox("alice", {Message(1), Message(2), Message(3)});
      std::printf("nothing arriving for %d minutes after the first check\n%-28s %12s %12s %14s %14s\n", idleMinutes,
                  "", "bytes", "CPU ms", "bytes / hour", "CPU ms / hour");
      for (const bool imap : {true, false}) {
        if (protocols != "both" && protocols != (imap ? "imap" : "pop3")) continue;
        const TIdleFigures idle = Idle(server, imap, idleMinutes);
        const double hour = 60.0 / idleMinutes;
        std::printf("%-28s %12.0f %12.1f %14.0f %14.1f\n", imap ? "IMAP IDLE" : "POP3, a check a minute", idle.Bytes,
                    idle.CpuMs, idle.Bytes * hour, idle.CpuMs * hour);
        std::fflush(stdout);
      }
      return 0;
    }
    std::printf("delivery to result, %d deliveries, ms\n%-24s %10s %10s\n", rounds, "", "median", "max");
    const TFigures direct = Run(server, server.ImapPort(), rounds);
    std::printf("%-24s %10.1f %10.1f\n", "direct", direct.Median, direct.Max);
    mavik::bench::DelayProxy proxy(server.ImapPort(), delay);
    const TFigures delayed = Run(server, proxy.Port(), rounds);
    char name[32];
    std::snprintf(name, sizeof name, "through %d ms proxy", delay);
    std::printf("%-24s %10.1f %10.1f\n", name, delayed.Median, delayed.Max);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "imap_push_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
