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
// Usage: imap_push_bench [--rounds N (20)] [--delay MS (5)]
//        imap_push_bench --idle-minutes M [--protocol imap|pop3|both (both)]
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

struct TFigures {
  double Median = 0;
  double Max = 0;
};

TFigures Run(mavik::test::DovecotServer& server, int port, int rounds) {
  QTemporaryDir cache;
  mavik::TCheckEngine engine;
  engine.CacheFolder = cache.path();
  mavik::TCheckSettings settings;
  settings.Exists = true;
  settings.Protocol = mavik::TProtocol::Imap;
  settings.Host = mavik::test::DovecotServer::Address();
  settings.Port = port;
  settings.UserName = QStringLiteral("alice");
  settings.Password = QStringLiteral("secret");
  settings.Interval = 5;
  server.SetMailbox("alice", {Message(0)});

  int lastCount = 0;
  int results = 0;
  auto check = [&] {
    engine.Check(settings, lastCount, true, {}, [&](const mavik::TCheckResult& result) {
      if (result.Display == TDisplay::Announced || result.Display == TDisplay::Updated) lastCount = result.Count;
      ++results;
    });
  };
  // As the form does: a pushed change is checked at once.
  QObject::connect(&engine, &mavik::TCheckEngine::PushedChange, &engine, check);
  check();
  if (!RunUntil([&] { return results == 1 && engine.Watching(); })) throw std::runtime_error("no first check");

  std::vector<double> delays;
  for (int round = 1; round <= rounds; ++round) {
    // Dovecot takes the new IDLE before it tells of a change.
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    QElapsedTimer since;
    since.start();
    server.DeliverMessage("alice", Message(round));
    if (!RunUntil([&] { return lastCount == round + 1 && engine.Watching(); })) {
      throw std::runtime_error("round " + std::to_string(round) + ": no result with the delivered message");
    }
    delays.push_back(static_cast<double>(since.nsecsElapsed()) / 1e6);
  }
  std::sort(delays.begin(), delays.end());
  return {delays[delays.size() / 2], delays.back()};
}

double ThreadCpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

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
  mavik::TCheckSettings settings;
  settings.Exists = true;
  settings.Protocol = imap ? mavik::TProtocol::Imap : mavik::TProtocol::Pop3;
  settings.Host = mavik::test::DovecotServer::Address();
  settings.Port = proxy.Port();
  settings.UserName = QStringLiteral("alice");
  settings.Password = QStringLiteral("secret");
  settings.Interval = 1;
  int lastCount = 0;
  int results = 0;
  auto check = [&] {
    engine.Check(settings, lastCount, true, {}, [&](const mavik::TCheckResult& result) {
      if (result.Display == TDisplay::Announced || result.Display == TDisplay::Updated) lastCount = result.Count;
      ++results;
    });
  };
  QObject::connect(&engine, &mavik::TCheckEngine::PushedChange, &engine, check);
  check();
  if (!RunUntil([&] { return results == 1 && (!imap || engine.Watching()); })) throw std::runtime_error("no first check");
  const std::uint64_t bytes = proxy.Bytes();
  const double cpu = ThreadCpuMilliseconds();
  QTimer poll;
  if (!imap) {
    QObject::connect(&poll, &QTimer::timeout, &engine, check);
    poll.start(60000);
  }
  QEventLoop wait;
  // Polling: past the last minute's check, so that it is counted whole.
  QTimer::singleShot(minutes * 60000 + (imap ? 0 : 20000), &wait, &QEventLoop::quit);
  wait.exec();
  if (imap && !engine.Watching()) throw std::runtime_error("the watch ended");
  if (!imap && results != minutes + 1) throw std::runtime_error("the polling checks did not all end");
  return {static_cast<double>(proxy.Bytes() - bytes), ThreadCpuMilliseconds() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 20;
  int delay = 5;
  int idleMinutes = 0;
  std::string protocols = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--protocol") {
      protocols = argv[i + 1];
    } else if (option == "--idle-minutes") {
      idleMinutes = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--delay") {
      delay = std::max(0, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--delay MS] | --idle-minutes M [--protocol imap|pop3|both]\n", argv[0]);
      return 2;
    }
  }
  try {
    mavik::test::DovecotOptions options;
    options.Imap = true;
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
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
