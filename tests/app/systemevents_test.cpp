// TSystemEvents against a fake logind and a fake NetworkManager on a private
// system bus (private_system_bus.py starts them before this program, so that
// Qt's NetworkManager backend of QNetworkInformation finds its service when
// it loads). The fakes are driven through their test methods; each sends its
// signals before its reply, so once the reply is here the signals are too.
#include "app/systemevents.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QNetworkInformation>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mavik {
namespace {

using Reachability = QNetworkInformation::Reachability;

// NetworkManager's NMState and NMConnectivityState values.
constexpr std::uint32_t kUnknown = 0;
constexpr std::uint32_t kDisconnected = 20;
constexpr std::uint32_t kLocal = 50;
constexpr std::uint32_t kSite = 60;
constexpr std::uint32_t kGlobal = 70;
constexpr std::uint32_t kUnknownConnectivity = 0;
constexpr std::uint32_t kNoConnectivity = 1;
constexpr std::uint32_t kFullConnectivity = 4;

// Calls a fake's test method on the system bus; true once it has answered
// without an error, within 5 s.
bool CallFake(const char* service, const char* path, const char* interface, const char* method,
              const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                     QString::fromLatin1(interface), QString::fromLatin1(method));
  call.setArguments(arguments);
  QDBusPendingCallWatcher watcher(QDBusConnection::systemBus().asyncCall(call));
  if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, 5000)) return false;
  if (watcher.isError()) ADD_FAILURE() << watcher.error().message().toStdString();
  return !watcher.isError();
}

bool SetNetwork(std::uint32_t state, std::uint32_t connectivity) {
  return CallFake("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                  "org.mavik.test.NetworkManager", "SetState", {state, connectivity});
}

// What Qt's backend says now, once it has had 5 s to come to expected.
Reachability ReachabilityBecomes(Reachability expected) {
  QNetworkInformation* information = QNetworkInformation::instance();
  if (information == nullptr) return Reachability::Unknown;
  (void)QTest::qWaitFor([&] { return information->reachability() == expected; }, 5000);
  return information->reachability();
}

class SystemEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::systemBus().isConnected()) << "run under private_system_bus.py";
  }
};

TEST_F(SystemEventsTest, ResumeFromSuspendIsOneResumed) {
  TSystemEvents events;
  QSignalSpy resumed(&events, &TSystemEvents::Resumed);
  // The match rule went to the bus before this call, on the same connection.
  ASSERT_TRUE(CallFake("org.freedesktop.login1", "/org/freedesktop/login1", "org.mavik.test.Logind",
                       "SleepAndWake"));
  ASSERT_TRUE(resumed.count() == 1 || resumed.wait(5000));
  // PrepareForSleep(true), sent first, emitted nothing; the wake emits once.
  EXPECT_FALSE(resumed.wait(500));
  EXPECT_EQ(resumed.count(), 1);
  ASSERT_TRUE(CallFake("org.freedesktop.login1", "/org/freedesktop/login1", "org.mavik.test.Logind",
                       "SleepAndWake"));
  EXPECT_TRUE(resumed.count() == 2 || resumed.wait(5000));
  EXPECT_EQ(resumed.count(), 2);
}

struct NetworkStep {
  const char* What;
  std::uint32_t State;
  std::uint32_t Connectivity;
  Reachability Seen;  // what Qt's backend makes of it
  int Back;           // NetworkBack signals this step adds
};

// One object through a sequence of network states, starting from the state
// the fake was left in (disconnected): NetworkBack only when Online comes
// after a state that was not.
TEST_F(SystemEventsTest, NetworkBackOnlyWhenOnlineFollowsAnotherState) {
  ASSERT_TRUE(SetNetwork(kDisconnected, kNoConnectivity));
  ASSERT_EQ(ReachabilityBecomes(Reachability::Disconnected), Reachability::Disconnected);
  TSystemEvents events;
  ASSERT_TRUE(events.WatchesNetwork());
  QSignalSpy back(&events, &TSystemEvents::NetworkBack);
  const std::vector<NetworkStep> steps = {
      {"up", kGlobal, kFullConnectivity, Reachability::Online, 1},
      {"still up, announced again", kGlobal, kFullConnectivity, Reachability::Online, 0},
      {"down", kDisconnected, kNoConnectivity, Reachability::Disconnected, 0},
      {"up again", kGlobal, kFullConnectivity, Reachability::Online, 1},
      {"the site only", kSite, kNoConnectivity, Reachability::Site, 0},
      {"the internet from the site", kGlobal, kFullConnectivity, Reachability::Online, 1},
      {"the local link only", kLocal, kNoConnectivity, Reachability::Local, 0},
      {"down from there", kDisconnected, kNoConnectivity, Reachability::Disconnected, 0},
      // NetworkManager does not know (NM_STATE_UNKNOWN): the last known state
      // holds, so what comes next is measured against "down".
      {"not known", kUnknown, kUnknownConnectivity, Reachability::Unknown, 0},
      {"up after not knowing", kGlobal, kFullConnectivity, Reachability::Online, 1},
      {"not known while up", kUnknown, kUnknownConnectivity, Reachability::Unknown, 0},
      {"up again after not knowing", kGlobal, kFullConnectivity, Reachability::Online, 0},
  };
  int expected = 0;
  for (const NetworkStep& step : steps) {
    SCOPED_TRACE(step.What);
    ASSERT_TRUE(SetNetwork(step.State, step.Connectivity));
    ASSERT_EQ(ReachabilityBecomes(step.Seen), step.Seen);
    expected += step.Back;
    if (step.Back > 0) {
      EXPECT_TRUE(back.count() >= expected || back.wait(5000));
    }
    // Nothing more comes for this step.
    EXPECT_FALSE(back.wait(300));
    EXPECT_EQ(back.count(), expected);
  }
}

struct FirstStateCase {
  const char* Name;
  std::uint32_t State;  // when the object is made
  std::uint32_t Connectivity;
  Reachability Seen;
  std::uint32_t NextState;  // announced after it
  std::uint32_t NextConnectivity;
};

class FirstState : public SystemEventsTest, public ::testing::WithParamInterface<FirstStateCase> {};

// The first state known to the object is only recorded: no NetworkBack for
// it, whether it is there when the object is made or comes after Unknown.
TEST_P(FirstState, IsOnlyRecorded) {
  const FirstStateCase& c = GetParam();
  ASSERT_TRUE(SetNetwork(c.State, c.Connectivity));
  ASSERT_EQ(ReachabilityBecomes(c.Seen), c.Seen);
  TSystemEvents events;
  ASSERT_TRUE(events.WatchesNetwork());
  QSignalSpy back(&events, &TSystemEvents::NetworkBack);
  ASSERT_TRUE(SetNetwork(c.NextState, c.NextConnectivity));
  EXPECT_FALSE(back.wait(500));
  EXPECT_EQ(back.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, FirstState,
    ::testing::Values(FirstStateCase{"Online", kGlobal, kFullConnectivity, Reachability::Online, kGlobal,
                                     kFullConnectivity},
                      FirstStateCase{"Disconnected", kDisconnected, kNoConnectivity, Reachability::Disconnected,
                                     kDisconnected, kNoConnectivity},
                      FirstStateCase{"OnlineAfterNotKnown", kUnknown, kUnknownConnectivity, Reachability::Unknown,
                                     kGlobal, kFullConnectivity}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace mavik
