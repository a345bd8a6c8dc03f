// What the benchmarks that drive the engine share: the process's own memory
// as Linux tells it, and a while of the event loop between their phases.
#pragma once
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace mavik::bench
