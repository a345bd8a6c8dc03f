// When a failed check is tried again, as a table.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/retryrule.h"
#include "support/testcertificates.h"

namespace mavik {
namespace {

using namespace std::chrono_literals;
using TDisplay = TCheckResult::TDisplay;

TCheckResult Display(TDisplay display) {
  TCheckResult result;
  result.Display = display;
  return result;
}

TEST(RetryRule, DoublesFromThirtySecondsUpToTheInterval) {
  struct Case {
    const char* name;
    std::chrono::minutes interval;
    std::vector<std::optional<std::chrono::seconds>> delays;  // for 1, 2, 3... failures in a row
  };
  const Case cases[] = {
      {"five minutes", 5min, {30s, 60s, 120s, 240s, std::nullopt, std::nullopt}},
      {"one minute", 1min, {30s, std::nullopt, std::nullopt}},
      // The regular tick comes as soon as the first try would.
      {"half a minute", std::chrono::minutes(0), {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const auto delay = RetryDelay(Display(TDisplay::Failure), static_cast<int>(i) + 1, c.interval);
      EXPECT_EQ(delay.has_value(), c.delays[i].has_value());
      if (delay && c.delays[i]) {
        EXPECT_EQ(*delay, std::chrono::milliseconds(*c.delays[i]));
      }
    }
  }
}

TEST(RetryRule, OnlyAFailureThatMayPassIsTriedAgain) {
  for (const TDisplay display : {TDisplay::LoginRefused, TDisplay::NothingPending, TDisplay::Announced,
                                 TDisplay::Updated, TDisplay::Kept, TDisplay::Unchanged}) {
    EXPECT_FALSE(RetryDelay(Display(display), 1, 5min).has_value()) << static_cast<int>(display);
  }
  // A certificate refused waits for the user to trust it or not.
  TCheckResult refused = Display(TDisplay::Failure);
  const test::TestCertificates certificates;
  refused.Refused.Certificate = certificates.SelfSigned().Certificate;
  EXPECT_FALSE(RetryDelay(refused, 1, 5min).has_value());
}

TEST(RetryRule, AFailureLastsAfterThreeChecksOrARefusedLogin) {
  struct Case {
    TDisplay display;
    int failures;
    bool lasts;
  };
  for (const Case& c : {Case{TDisplay::Failure, 1, false}, Case{TDisplay::Failure, 2, false},
                        Case{TDisplay::Failure, 3, true}, Case{TDisplay::Failure, 7, true},
                        Case{TDisplay::LoginRefused, 1, true}, Case{TDisplay::NothingPending, 5, false}}) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(FailureLasts(Display(c.display), c.failures), c.lasts);
  }
  EXPECT_TRUE(CheckFailed(Display(TDisplay::LoginRefused)));
  EXPECT_FALSE(CheckFailed(Display(TDisplay::Kept)));
}

}  // namespace
}  // namespace mavik
