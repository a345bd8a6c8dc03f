// Waits of the tests on the event loop, each with a deadline: a request's
// completion, or a condition.
#pragma once
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <optional>

#include "net/done.h"

namespace mavik::test {

// Starts op and runs the event loop until the done op was handed ran, or ms
// passed; then client.Abort() ends the session, so that the done never runs
// afterwards. The done's success, or nullopt past the deadline.
template <class TClient>
std::optional<bool> RunUntilDone(TClient& client, const std::function<void(TDone)>& op, int ms = 10000) {
  std::optional<bool> result;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  op([&](bool success) {
    result = success;
    loop.quit();
  });
  if (!result) {
    deadline.start(ms);
    loop.exec();
  }
  if (!result) client.Abort();
  return result;
}

// Runs the event loop until condition holds or ms pass; whether it held.
inline bool RunUntil(const std::function<bool()>& condition, int ms = 10000) {
  if (condition()) return true;
  QEventLoop loop;
  QTimer deadline;
  QTimer poll;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition()) loop.quit();
  });
  deadline.start(ms);
  poll.start(5);
  loop.exec();
  return condition();
}

}  // namespace mavik::test
