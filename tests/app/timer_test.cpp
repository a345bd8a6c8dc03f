#include "app/timer.h"

#include <QTest>
#include <gtest/gtest.h>

namespace mavik {
namespace {

struct TickCounter {
  int ticks = 0;
  QObject* sender = nullptr;
  TNotifyEvent Handler() {
    return [this](QObject* s) {
      ++ticks;
      sender = s;
    };
  }
};

TEST(TTimer, TicksWithItselfAsSenderWhileEnabledWithAnInterval) {
  TTimer timer;
  TickCounter counter;
  timer.SetInterval(5);
  timer.SetOnTimer(counter.Handler());
  EXPECT_TRUE(timer.Running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks >= 2; }, 5000));
  EXPECT_EQ(counter.sender, &timer);

  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Running());
}

TEST(TTimer, WithoutHandlerDoesNotRun) {
  TTimer timer;
  timer.SetInterval(5);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_FALSE(timer.Running());
}

TEST(TTimer, IntervalZeroStopsTheTicksButKeepsEnabled) {
  TTimer timer;
  TickCounter counter;
  timer.SetInterval(5);
  timer.SetOnTimer(counter.Handler());
  timer.SetInterval(0);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_FALSE(timer.Running());
  // Nothing else ever fires it: a longer-running timer ticks meanwhile.
  TTimer witness;
  TickCounter witnessTicks;
  witness.SetInterval(5);
  witness.SetOnTimer(witnessTicks.Handler());
  ASSERT_TRUE(QTest::qWaitFor([&] { return witnessTicks.ticks >= 3; }, 5000));
  EXPECT_EQ(counter.ticks, 0);

  timer.SetInterval(5);
  EXPECT_TRUE(timer.Running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks >= 1; }, 5000));
}

TEST(TTimer, UnchangedIntervalKeepsTheCountdownAndAChangedOneRestartsIt) {
  TTimer timer;
  timer.SetInterval(60000);
  timer.SetOnTimer([](QObject*) {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return timer.RemainingTime() < 59950; }, 5000));
  const int before = timer.RemainingTime();
  timer.SetInterval(60000);
  EXPECT_LE(timer.RemainingTime(), before);

  // A coarse timer may fire up to 5 % early.
  timer.SetInterval(30000);
  EXPECT_GT(timer.RemainingTime(), 28000);
  EXPECT_LE(timer.RemainingTime(), 30000);
}

TEST(TTimer, EnablingARunningTimerKeepsItsCountdown) {
  TTimer timer;
  timer.SetInterval(60000);
  timer.SetOnTimer([](QObject*) {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return timer.RemainingTime() < 59950; }, 5000));
  const int before = timer.RemainingTime();
  timer.SetEnabled(true);
  EXPECT_LE(timer.RemainingTime(), before);
}

}  // namespace
}  // namespace mavik
