// A fake token endpoint for the access token's rules (IOAuthRefresher):
// each refresh is answered, from the event loop, with the next result of its
// script. Header only: its users link mavengine.
#pragma once

#include "engine/oauthtoken.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace mavik::test {

class TFakeRefresher : public QObject, public IOAuthRefresher {
 public:
  // The answers of the next refreshes; once it is empty, Network.
  std::deque<TOAuthResult> Script;
  // The refresh tokens of the refreshes asked for, in order.
  std::vector<std::string> Asked;
  int Aborts = 0;

  void Refresh(const std::string& refreshToken, TOAuthDone done) override {
    Asked.push_back(refreshToken);
    TOAuthResult result = Script.empty() ? TOAuthResult{TOAuthFailure::Network, QStringLiteral("hors ligne"), {}}
                                         : Script.front();
    if (!Script.empty()) Script.pop_front();
    const int aborts = Aborts;
    QMetaObject::invokeMethod(
        this,
        [this, aborts, done = std::move(done), result] {
          if (aborts == Aborts) done(result);
        },
        Qt::QueuedConnection);
  }
  void Abort() override { ++Aborts; }
};

// A token answer that grants access (living expiresIn seconds) and, when
// given, another refresh token.
inline TOAuthResult Granted(const char* access, std::int64_t expiresIn, const char* refresh = "") {
  TOAuthResult result;
  result.Tokens.Status = TTokenStatus::Granted;
  result.Tokens.AccessToken = access;
  result.Tokens.RefreshToken = refresh;
  result.Tokens.ExpiresIn = expiresIn;
  return result;
}

}  // namespace mavik::test
