#include "engine/retryrule.h"

namespace mavik {

std::optional<std::chrono::milliseconds> RetryDelay(const TCheckResult& result, int failures,
                                                    std::chrono::milliseconds interval,
                                                    std::chrono::milliseconds first) {
  if (result.Display != TCheckResult::TDisplay::Failure || !result.Refused.Certificate.isNull()) return std::nullopt;
  if (failures < 1 || first.count() <= 0) return std::nullopt;
  std::chrono::milliseconds delay = first;
  for (int n = 1; n < failures && delay < interval; ++n) delay *= 2;
  if (delay >= interval) return std::nullopt;
  return delay;
}

bool CheckFailed(const TCheckResult& result) {
  return result.Display == TCheckResult::TDisplay::Failure || result.Display == TCheckResult::TDisplay::LoginRefused;
}

bool FailureLasts(const TCheckResult& result, int failures) {
  if (result.Display == TCheckResult::TDisplay::LoginRefused) return true;
  return result.Display == TCheckResult::TDisplay::Failure && failures >= kLastingFailures;
}

}  // namespace mavik
