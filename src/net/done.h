// The completion of the network clients' asynchronous operations, shared by
// TPop3Client and TImapClient.
#pragma once
#include <functional>

namespace mavik {

// Completion of an asynchronous operation: success tells whether it did
// what it says; the client's LastFailure()/LastError() tell why not.
using TDone = std::function<void(bool success)>;

}  // namespace mavik
