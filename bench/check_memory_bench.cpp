// The memory of a filtered check of a mailbox whose subjects are large: a
// private Dovecot holds 10,000 messages whose Subject is 50 KB each (folded
// lines of words), TCheckEngine checks it once in filter mode "subject"
// (every header fetched) with an empty headline cache. It prints, in MB, the
// resident memory before the check (idle), its peak during the check (VmHWM,
// reset before) and what stays once the check has ended and the event loop
// has run on (VmRSS), the same after malloc_trim (what the process freed
// but glibc kept), and the size of the headline cache file written.
//   build/bench/check_memory_bench [--messages N (10000)] [--subject-kb N (50)]
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchprocess.h"
#include "engine/checkengine.h"
#include "settings/checksettings.h"
#include "support/dovecotserver.h"

namespace {

// Message n with a Subject of about kb KB in folded lines of 72 bytes.
std::string LargeSubjectMessage(int n, int kb) {
  std::string subject = "Subject: Rapport " + std::to_string(n);
  const std::size_t size = static_cast<std::size_t>(kb) * 1024;
  std::size_t lineStart = 0;
  for (int word = 0; subject.size() < size; ++word) {
    if (subject.size() - lineStart > 72) {
      subject += "\r\n";
      lineStart = subject.size();
    }
    subject += " semaine" + std::to_string(word);
  }
  return "From: Service <service" + std::to_string(n) + "@exemple.fr>\r\n" + subject +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBonjour.\r\n";
}

using mavik::bench::ResetPeak;
using mavik::bench::StatusMegabytes;

using mavik::bench::RunEventLoop;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int messages = 10000;
  int kb = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--messages") messages = std::atoi(argv[i + 1]);
    else if (option == "--subject-kb") kb = std::atoi(argv[i + 1]);
  }
  try {
    mavik::test::DovecotOptions options;
    options.RawLog = false;
    options.Users = {{"alice", "secret"}};
    mavik::test::DovecotServer server(options);
    {
      std::vector<std::string> mailbox;
      for (int n = 1; n <= messages; ++n) mailbox.push_back(LargeSubjectMessage(n, kb));
      server.SetMailbox("alice", mailbox);
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    QTemporaryDir cache;
    mavik::TCheckEngine engine;
    engine.CacheFolder = cache.path();
    mavik::TCheckSettings settings;
    settings.Exists = true;
    settings.Host = QStringLiteral("127.0.0.1");
    settings.UserName = QStringLiteral("alice");
    settings.Password = QStringLiteral("secret");
    settings.Port = server.PlainPort();
    settings.FilterMode = 2;
    settings.FilterText = QStringLiteral("e");
    RunEventLoop(200);
    const double idle = StatusMegabytes("VmRSS");
    if (!ResetPeak()) std::fprintf(stderr, "check_memory_bench: VmHWM not reset, the peak is the process's\n");
    std::optional<mavik::TCheckResult> result;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(600000);
    engine.Check(settings, 0, true, {}, [&](const mavik::TCheckResult& done) {
      result = done;
      loop.quit();
    });
    loop.exec();
    if (!result || result->Display == mavik::TCheckResult::TDisplay::Failure) {
      throw std::runtime_error("the check failed or did not end");
    }
    const double peak = StatusMegabytes("VmHWM");
    RunEventLoop(500);
    const double kept = StatusMegabytes("VmRSS");
    // What of it is the heap the process freed but glibc kept.
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    const double trimmed = StatusMegabytes("VmRSS");
    qint64 cacheBytes = 0;
    for (const QFileInfo& file : QDir(cache.path()).entryInfoList(QDir::Files | QDir::Hidden)) cacheBytes += file.size();
    std::printf("filtered check of %d messages with a %d KB Subject (MB of resident memory)\n", messages, kb);
    std::printf("%8s %8s %8s %12s %12s %14s %10s %8s\n", "idle", "peak", "kept", "peak-idle", "kept-idle",
                "trimmed-idle", "cache MB", "items");
    std::printf("%8.1f %8.1f %8.1f %12.1f %12.1f %14.1f %10.1f %8zu\n", idle, peak, kept, peak - idle, kept - idle,
                trimmed - idle, static_cast<double>(cacheBytes) / (1 << 20), result->Items.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "check_memory_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
