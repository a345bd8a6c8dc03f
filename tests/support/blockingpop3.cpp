#include "support/blockingpop3.h"

#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <stdexcept>

namespace mavik::test {

namespace {

// A local event loop that ends when the done it hands out has run, when
// Stop() is called, or at the deadline.
class TWait {
 public:
  TDone Done() {
    return [this](bool success) {
      Ended_ = true;
      Result_ = success;
      Loop_.quit();
    };
  }
  void Stop() { Loop_.quit(); }
  bool Ended() const { return Ended_; }
  bool Result() const { return Result_; }
  // Runs the loop unless the done has run already; false at the deadline.
  bool Run(std::chrono::milliseconds deadline, const std::function<bool()>& stopped) {
    if (Ended_ || stopped()) return true;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &Loop_, &QEventLoop::quit);
    timer.start(deadline);
    Loop_.exec();
    return Ended_ || stopped();
  }

 private:
  QEventLoop Loop_;
  bool Ended_ = false;
  bool Result_ = false;
};

[[noreturn]] void GiveUp(const char* call, std::chrono::milliseconds deadline) {
  throw std::runtime_error(std::string("TBlockingPop3Client::") + call + ": no outcome within " +
                           std::to_string(deadline.count()) + " ms");
}

}  // namespace

bool TBlockingPop3Client::Run(const char* call, const std::function<void(TDone)>& start) {
  TWait wait;
  start(wait.Done());
  if (!wait.Run(Deadline, [] { return false; })) {
    Abort();
    GiveUp(call, Deadline);
  }
  return wait.Result();
}

bool TBlockingPop3Client::Connect() {
  return Run("Connect", [this](TDone done) { TPop3Client::Connect(std::move(done)); });
}

bool TBlockingPop3Client::Authenticate() {
  return Run("Login", [this](TDone done) { TPop3Client::Login(std::move(done)); });
}

bool TBlockingPop3Client::Login() {
  if (Authenticate()) List();
  return LoggedIn();
}

bool TBlockingPop3Client::List() {
  return Run("List", [this](TDone done) { TPop3Client::List(std::move(done)); });
}

bool TBlockingPop3Client::Retrieve(int Number) {
  return Run("Retrieve", [this, Number](TDone done) { TPop3Client::Retrieve(Number, std::move(done)); });
}

bool TBlockingPop3Client::Delete(int Number) {
  return Run("Delete", [this, Number](TDone done) { TPop3Client::Delete(Number, std::move(done)); });
}

bool TBlockingPop3Client::ReadCapabilities() {
  return Run("ReadCapabilities", [this](TDone done) { TPop3Client::ReadCapabilities(std::move(done)); });
}

bool TBlockingPop3Client::Stat() {
  return Run("Stat", [this](TDone done) { TPop3Client::Stat(std::move(done)); });
}

bool TBlockingPop3Client::ReadUniqueIds() {
  return Run("ReadUniqueIds", [this](TDone done) { TPop3Client::ReadUniqueIds(std::move(done)); });
}

bool TBlockingPop3Client::UniqueId(int Number, std::string& id) {
  std::string given;
  const bool result = Run("UniqueId", [this, Number, &given](TDone done) {
    TPop3Client::UniqueId(Number, [done = std::move(done), &given](bool success, const std::string& value) {
      given = value;
      done(success);
    });
  });
  id = given;
  return result;
}

bool TBlockingPop3Client::RetrieveHeader(int Number) {
  return Run("RetrieveHeader",
             [this, Number](TDone done) { TPop3Client::RetrieveHeader(Number, std::move(done)); });
}

bool TBlockingPop3Client::Peek(int Number) {
  return Run("Peek", [this, Number](TDone done) { TPop3Client::Peek(Number, std::move(done)); });
}

bool TBlockingPop3Client::Quit() {
  return Run("Quit", [this](TDone done) { TPop3Client::Quit(std::move(done)); });
}

bool TBlockingPop3Client::RetrieveHeaders(const std::vector<int>& Numbers, const TBatchEvent& onEach) {
  return Batch("RetrieveHeaders", true, Numbers, onEach);
}

bool TBlockingPop3Client::RetrieveMessages(const std::vector<int>& Numbers, const TBatchEvent& onEach) {
  return Batch("RetrieveMessages", false, Numbers, onEach);
}

bool TBlockingPop3Client::Batch(const char* call, bool headers, const std::vector<int>& Numbers,
                                const TBatchEvent& onEach) {
  TWait wait;
  std::exception_ptr error;
  TBatchEvent each = [this, &onEach, &error, &wait](int number, bool success) {
    if (!onEach) return;
    try {
      onEach(number, success);
    } catch (...) {
      // Kept for the caller: an exception must not cross the event loop.
      error = std::current_exception();
      Abort();
      wait.Stop();
    }
  };
  if (headers) {
    TPop3Client::RetrieveHeaders(Numbers, std::move(each), wait.Done());
  } else {
    TPop3Client::RetrieveMessages(Numbers, std::move(each), wait.Done());
  }
  if (!wait.Run(Deadline, [&error] { return error != nullptr; })) {
    Abort();
    GiveUp(call, Deadline);
  }
  if (error) std::rethrow_exception(error);
  return wait.Result();
}

bool WaitEnded(TSocketConversation& conversation, std::chrono::milliseconds deadline) {
  if (!conversation.Busy() && !conversation.EndPending()) return false;
  QEventLoop loop;
  bool ended = false;
  const auto previous = conversation.OnEnded;
  conversation.OnEnded = [&](TSocketConversation* sender) {
    ended = true;
    if (previous) previous(sender);
    loop.quit();
  };
  // Cancel ends a request without OnEnded: looked for between events.
  QTimer check;
  check.setInterval(10);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (!conversation.Busy() && !conversation.EndPending()) loop.quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start();
  timer.start(deadline);
  loop.exec();
  conversation.OnEnded = previous;
  if (!ended && (conversation.Busy() || conversation.EndPending())) {
    throw std::runtime_error("WaitEnded: the request did not end within " + std::to_string(deadline.count()) +
                             " ms");
  }
  return ended;
}

}  // namespace mavik::test
