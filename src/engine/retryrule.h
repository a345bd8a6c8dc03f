// When a check that failed in a way that may pass is tried again, before its
// regular tick: the rule of the tray form, without it.
#pragma once
#include <chrono>
#include <optional>

#include "engine/checkengine.h"

namespace mavik {

// result: the check's; failures: the checks in a row that failed so, this one
// included (1 for the first). A failure that may pass (the server not
// reached, no answer in time, refused for now, a reply outside the protocol)
// is tried again after first, then twice as long each time; none once that
// reaches interval, where the regular checks take over, so a server never
// sees more than the interval's checks. A refused login and a refused
// certificate wait for the user (the settings) or the next interval; every
// other result ends the tries.
std::optional<std::chrono::milliseconds> RetryDelay(const TCheckResult& result, int failures,
                                                    std::chrono::milliseconds interval,
                                                    std::chrono::milliseconds first = kFirstRetry);

// Checks in a row that failed, after which the failure is told as lasting.
inline constexpr int kLastingFailures = 3;

// The check's result is a failure (the server not reached or answering out
// of the way, or the login refused).
bool CheckFailed(const TCheckResult& result);
// A failure that lasts: failures checks in a row failed (this one included),
// kLastingFailures of them, or the login was refused (it will not pass by
// itself).
bool FailureLasts(const TCheckResult& result, int failures);

}  // namespace mavik
