// The access token's rules as tables: a fake clock and a fake token
// endpoint that answers each refresh with the next scripted result.

#include "engine/oauthtoken.h"

#include "support/fakerefresher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace mavik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Granted;
using test::TFakeRefresher;

TOAuthResult Failed(TOAuthFailure failure) { return {failure, QStringLiteral("Le fournisseur OAuth2 ne répond pas"), {}}; }

struct Fixture {
  Clock::time_point Now = Clock::time_point(1000h);
  TFakeRefresher Refresher;
  TOAuthToken Token{&Refresher, [this] { return Now; }};
  std::vector<std::string> Stored;  // what OnRefreshTokenChanged gave

  Fixture() {
    Token.OnRefreshTokenChanged = [this](const std::string& t) { Stored.push_back(t); };
  }
  // Acquire, then the event loop until its done ran.
  TTokenAnswer Acquire() {
    std::optional<TTokenAnswer> answer;
    Token.Acquire([&](const TTokenAnswer& a) { answer = a; });
    EXPECT_FALSE(answer);  // never inside the call
    QEventLoop loop;
    QTimer deadline;
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(5000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (answer) loop.quit();
    });
    poll.start(1);
    loop.exec();
    EXPECT_TRUE(answer);
    return answer.value_or(TTokenAnswer{});
  }
};

TEST(OAuthToken, Lifetimes) {
  struct Row {
    const char* Name;
    std::int64_t ExpiresIn;      // of the sign-in's access token
    std::chrono::seconds Later;  // when the token is asked for
    bool Refreshes;
  };
  const Row rows[] = {
      {"fresh", 3600, 0s, false},
      {"121 s left", 3600, 3479s, false},
      {"120 s left: within the margin", 3600, 3480s, true},
      {"expired", 3600, 7200s, true},
      {"no expires_in: an hour", -1, 3479s, false},
      {"no expires_in, within the margin", -1, 3480s, true},
      {"already within the margin", 60, 0s, true},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.Refresher.Script.push_back(Granted("at-2", 3600));
    TTokenReply signIn;
    signIn.Status = TTokenStatus::Granted;
    signIn.AccessToken = "at-1";
    signIn.RefreshToken = "rt-1";
    signIn.ExpiresIn = row.ExpiresIn;
    f.Token.SignedIn(signIn);
    f.Now += row.Later;
    const TTokenAnswer answer = f.Acquire();
    EXPECT_EQ(answer.Outcome, TTokenOutcome::Ready) << row.Name;
    EXPECT_EQ(answer.Token, row.Refreshes ? "at-2" : "at-1") << row.Name;
    EXPECT_EQ(f.Refresher.Asked, row.Refreshes ? std::vector<std::string>{"rt-1"} : std::vector<std::string>{})
        << row.Name;
  }
}

TEST(OAuthToken, RefreshOutcomes) {
  struct Row {
    const char* Name;
    TOAuthResult Result;
    TTokenOutcome Outcome;
    bool SignInNeeded;
    std::vector<std::string> Stored;
    // A second Acquire a minute later asks the endpoint again.
    bool AsksAgain;
  };
  const Row rows[] = {
      {"granted", Granted("at-2", 3600), TTokenOutcome::Ready, false, {}, false},
      {"granted with a new refresh token", Granted("at-2", 3600, "rt-2"), TTokenOutcome::Ready, false, {"rt-2"}, false},
      {"refused", Failed(TOAuthFailure::Refused), TTokenOutcome::SignInNeeded, true, {""}, false},
      {"client refused", Failed(TOAuthFailure::InvalidClient), TTokenOutcome::SignInNeeded, true, {""}, false},
      {"unreachable", Failed(TOAuthFailure::Network), TTokenOutcome::Unavailable, false, {}, true},
      {"unreadable answer", Failed(TOAuthFailure::BadResponse), TTokenOutcome::Unavailable, false, {}, true},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.Token.SetRefreshToken("rt-1");
    f.Refresher.Script.push_back(row.Result);
    const TTokenAnswer answer = f.Acquire();
    EXPECT_EQ(answer.Outcome, row.Outcome) << row.Name;
    EXPECT_EQ(answer.Token, row.Outcome == TTokenOutcome::Ready ? "at-2" : "") << row.Name;
    EXPECT_EQ(answer.Error, row.Outcome == TTokenOutcome::SignInNeeded ? QStringLiteral("reconnexion nécessaire")
                            : row.Outcome == TTokenOutcome::Unavailable
                                ? QStringLiteral("Le fournisseur OAuth2 ne répond pas")
                                : QString())
        << row.Name;
    EXPECT_EQ(f.Token.SignInNeeded(), row.SignInNeeded) << row.Name;
    EXPECT_EQ(f.Stored, row.Stored) << row.Name;
    f.Now += 60s;
    f.Refresher.Script.push_back(Granted("at-3", 3600));
    const TTokenAnswer again = f.Acquire();
    EXPECT_EQ(f.Refresher.Asked.size(), row.AsksAgain ? 2u : 1u) << row.Name;
    // A refused refresh stays refused, without a request, until a sign-in.
    if (row.SignInNeeded) {
      EXPECT_EQ(again.Outcome, TTokenOutcome::SignInNeeded) << row.Name;
    }
    if (row.Stored == std::vector<std::string>{"rt-2"}) {
      // The rotated token is the one sent next.
      f.Token.Rejected();
      f.Acquire();
      EXPECT_EQ(f.Refresher.Asked.back(), "rt-2") << row.Name;
    }
  }
}

TEST(OAuthToken, SignInAgainEndsTheStop) {
  Fixture f;
  EXPECT_TRUE(f.Token.SignInNeeded());
  EXPECT_EQ(f.Acquire().Outcome, TTokenOutcome::SignInNeeded);  // never signed in
  f.Token.SetRefreshToken("rt-1");
  f.Refresher.Script.push_back(Failed(TOAuthFailure::Refused));
  EXPECT_EQ(f.Acquire().Outcome, TTokenOutcome::SignInNeeded);
  for (int check = 0; check < 3; ++check) EXPECT_EQ(f.Acquire().Outcome, TTokenOutcome::SignInNeeded);
  EXPECT_EQ(f.Refresher.Asked.size(), 1u);
  TTokenReply signIn;
  signIn.AccessToken = "at-9";
  signIn.RefreshToken = "rt-9";
  signIn.ExpiresIn = 3600;
  f.Token.SignedIn(signIn);
  EXPECT_FALSE(f.Token.SignInNeeded());
  const TTokenAnswer answer = f.Acquire();
  EXPECT_EQ(answer.Outcome, TTokenOutcome::Ready);
  EXPECT_EQ(answer.Token, "at-9");
}

TEST(OAuthToken, OneRefreshForCallsThatWait) {
  Fixture f;
  f.Token.SetRefreshToken("rt-1");
  f.Refresher.Script.push_back(Granted("at-2", 3600));
  std::vector<std::string> tokens;
  f.Token.Acquire([&](const TTokenAnswer& a) { tokens.push_back(a.Token); });
  f.Token.Acquire([&](const TTokenAnswer& a) { tokens.push_back(a.Token); });
  const TTokenAnswer third = f.Acquire();
  EXPECT_EQ(third.Token, "at-2");
  EXPECT_EQ(tokens, (std::vector<std::string>{"at-2", "at-2"}));
  EXPECT_EQ(f.Refresher.Asked.size(), 1u);
}

TEST(OAuthToken, RefusalOfTheServer) {
  Fixture f;
  TTokenReply signIn;
  signIn.AccessToken = "at-1";
  signIn.RefreshToken = "rt-1";
  signIn.ExpiresIn = 3600;
  f.Token.SignedIn(signIn);
  EXPECT_EQ(f.Acquire().Token, "at-1");
  // The first refusal: a refresh, though the token had time left.
  EXPECT_TRUE(f.Token.Rejected());
  f.Refresher.Script.push_back(Granted("at-2", 3600));
  EXPECT_EQ(f.Acquire().Token, "at-2");
  // Refused again: no second refresh for it; the caller reports the refusal.
  EXPECT_FALSE(f.Token.Rejected());
  EXPECT_EQ(f.Refresher.Asked.size(), 1u);
  // An accepted login resets the rule.
  f.Refresher.Script.push_back(Granted("at-3", 3600));
  EXPECT_EQ(f.Acquire().Token, "at-3");
  f.Token.Accepted();
  EXPECT_TRUE(f.Token.Rejected());
}

TEST(OAuthToken, DestroyedWhileRefreshing) {
  TFakeRefresher refresher;
  refresher.Script.push_back(Granted("at-2", 3600));
  bool ran = false;
  {
    TOAuthToken token(&refresher);
    token.SetRefreshToken("rt-1");
    token.Acquire([&](const TTokenAnswer&) { ran = true; });
  }
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_EQ(refresher.Aborts, 1);
}

}  // namespace
}  // namespace mavik
