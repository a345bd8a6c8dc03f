#pragma once

// Blocking calls over the asynchronous network layer, for tests and
// benchmarks only: each call runs a local event loop until the outcome of
// what it started has arrived. The program itself never waits so.

#include "net/pop3client.h"
#include "net/socketconversation.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mavik::test {

// How long a blocking call waits for its outcome before it gives up.
inline constexpr std::chrono::milliseconds kBlockingDeadline = std::chrono::minutes(10);

// TPop3Client with the synchronous calls it had before it became
// asynchronous, under their former names and results. Each call starts the
// operation, runs a local QEventLoop until its done has run and returns its
// success. Past kBlockingDeadline the session is aborted and the call throws
// std::runtime_error (a test fails loudly, a benchmark stops). The
// asynchronous calls stay available beside them.
class TBlockingPop3Client : public TPop3Client {
 public:
  using TPop3Client::TPop3Client;
  using TPop3Client::Connect;
  using TPop3Client::Delete;
  using TPop3Client::List;
  using TPop3Client::Stat;
  using TPop3Client::Login;
  using TPop3Client::Peek;
  using TPop3Client::Quit;
  using TPop3Client::ReadCapabilities;
  using TPop3Client::ReadUniqueIds;
  using TPop3Client::Retrieve;
  using TPop3Client::RetrieveHeader;
  using TPop3Client::RetrieveHeaders;
  using TPop3Client::RetrieveMessages;
  using TPop3Client::UniqueId;

  bool Connect();
  // USER and PASS, then LIST once the password was accepted; returns
  // LoggedIn(), so true also when LIST failed (LastFailure() tells).
  bool Login();
  // USER and PASS only (the asynchronous Login).
  bool Authenticate();
  bool List();
  bool Stat();
  bool Retrieve(int Number);
  bool Delete(int Number);
  bool ReadCapabilities();
  bool ReadUniqueIds();
  // id: the id given, empty on failure.
  bool UniqueId(int Number, std::string& id);
  bool RetrieveHeader(int Number);
  // An exception of onEach aborts the session and leaves this call once
  // the local loop has returned, never through the event loop.
  bool RetrieveHeaders(const std::vector<int>& Numbers, const TBatchEvent& onEach);
  bool RetrieveMessages(const std::vector<int>& Numbers, const TBatchEvent& onEach);
  bool Peek(int Number);
  bool Quit();

  // The deadline of the following calls.
  std::chrono::milliseconds Deadline = kBlockingDeadline;

 private:
  // Runs start with the done of the wait, then the local loop.
  bool Run(const char* call, const std::function<void(TDone)>& start);
  bool Batch(const char* call, bool headers, const std::vector<int>& Numbers, const TBatchEvent& onEach);
};

// Runs a local event loop until the conversation's pending request has ended
// and its OnEnded has run (the handler in place runs too), or until nothing
// is pending any more (Cancel). Returns at once when no request is pending
// and no OnEnded is due. True when OnEnded ran. Past the deadline it throws
// std::runtime_error.
bool WaitEnded(TSocketConversation& conversation, std::chrono::milliseconds deadline = kBlockingDeadline);

}  // namespace mavik::test
