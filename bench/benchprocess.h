// What the benchmarks that drive the engine share: the process's own memory
// and CPU time as Linux tells them, a while of the event loop between their
// phases, the small messages of their mailboxes and the median of rounds.
#pragma once
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace mavik::bench {

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 when missing.
inline double StatusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

// Sets VmHWM back to the current VmRSS; false when the system refuses.
inline bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Runs the event loop for ms: the work posted for later (deferred deletes,
// the engine's posted calls, painting) is done. Between the phases of a
// benchmark only, never inside a callback of the engine.
inline void RunEventLoop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// User + system CPU time, in ms, of the process (every thread) or of the
// calling thread (RUSAGE_THREAD).
inline double CpuMilliseconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The middle value (the upper one of an even count); values not empty.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Message n of user's mailbox: a few header lines and a line of body, whose
// length varies from one message to the next (0 to 399 bytes more), as sizes
// do in a real mailbox (and as Dovecot's index wants of the names that
// DovecotServer::SetDeliveredMailbox gives).
inline std::string SmallMessage(const std::string& user, int n) {
  const std::string serial = std::to_string(n);
  return "From: Expediteur " + serial + " <expediteur" + serial + "@exemple.fr>\r\nTo: " + user +
         "@exemple.fr\r\nSubject: Message " + serial + " pour " + user +
         "\r\nDate: Fri, 01 Jan 2027 08:00:00 +0100\r\nMessage-ID: <" + serial + "." + user +
         "@exemple.fr>\r\n\r\nBonjour, ceci est le message " + serial + "." +
         std::string(static_cast<std::size_t>(n) * 7919 % 400, '.') + "\r\n";
}

}  // namespace mavik::bench
