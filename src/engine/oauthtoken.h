// The rules of an OAuth2 account's access token, below the widgets (Qt Core
// only): the access token lives in memory with its expiry and is refreshed
// before it expires (kTokenRefreshMargin); after a refusal of the server it
// is refreshed once more; a refresh that the provider refuses (revoked,
// expired) stops every request until the user signs in again. Nothing here
// retries by itself: a request is made only when a caller asks for a token,
// so a failing provider sees one refresh per check, at the check's pace.
//
// The tokens are secrets: never logged, shown, or put in a text.
#pragma once

#include "net/oauth2.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mavik {

// Overwrites a secret's bytes, then empties it.
void ForgetSecret(std::string& secret);

// An access token is refreshed when it has less than this left.
inline constexpr std::chrono::seconds kTokenRefreshMargin{120};
// The life of an access token whose answer gave no expires_in.
inline constexpr std::chrono::seconds kTokenDefaultLife{3600};

// The token endpoint as the rules use it: TOAuthTokenClient in the
// program, a fake in the tests.
class IOAuthRefresher {
 public:
  virtual ~IOAuthRefresher() = default;
  // grant_type=refresh_token; done from the event loop, exactly once
  // unless Abort() came first.
  virtual void Refresh(const std::string& refreshToken, TOAuthDone done) = 0;
  virtual void Abort() = 0;
};

// TOAuthTokenClient as an IOAuthRefresher.
class TOAuthClientRefresher : public IOAuthRefresher {
 public:
  explicit TOAuthClientRefresher(TOAuthTokenClient* client) : Client_(client) {}
  void Refresh(const std::string& refreshToken, TOAuthDone done) override { Client_->Refresh(refreshToken, std::move(done)); }
  void Abort() override { Client_->Abort(); }

 private:
  TOAuthTokenClient* Client_;  // not owned
};

// Why Acquire gave no token.
enum class TTokenOutcome {
  Ready,         // Token holds an access token valid for kTokenRefreshMargin at least
  SignInNeeded,  // no refresh token, or the provider refused it: the user must sign in again
  Unavailable,   // the token endpoint could not be reached or answered otherwise: try at the next check
};

struct TTokenAnswer {
  TTokenOutcome Outcome = TTokenOutcome::Unavailable;
  std::string Token;  // the access token when Ready; a secret
  QString Error;      // French, for the tip; empty when Ready
};
using TTokenDone = std::function<void(const TTokenAnswer& answer)>;

class TOAuthToken : public QObject {
  Q_OBJECT
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // refresher: used, not owned; it must outlive this object. clock: the
  // steady clock unless a test gives its own.
  explicit TOAuthToken(IOAuthRefresher* refresher, TClock clock = {}, QObject* parent = nullptr);
  // Aborts a refresh under way; no done runs.
  ~TOAuthToken() override;

  // The refresh token of the account (from the credential store, or from a
  // sign-in); ends SignInNeeded. An empty one means no sign-in yet.
  void SetRefreshToken(std::string refreshToken);
  // The tokens of a sign-in: the access token with its life
  // (TTokenReply::ExpiresIn, -1: kTokenDefaultLife), and the refresh token.
  void SignedIn(const TTokenReply& tokens);

  // An access token for a login: from memory when it has more than
  // kTokenRefreshMargin left, else after a refresh. done runs from the
  // event loop, never inside the call. Calls while a refresh is under way
  // wait for that one refresh.
  void Acquire(TTokenDone done);
  // The server refused the last access token given: it is dropped. True
  // when the caller should Acquire and log in once more (the first refusal
  // since the last accepted login); false for a second refusal in a row,
  // which the caller reports as a refused login.
  bool Rejected();
  // The server accepted a login with the token.
  void Accepted();

  // The provider refused the refresh token (or there is none): nothing is
  // asked of it until SetRefreshToken or SignedIn.
  bool SignInNeeded() const;
  // Runs when a refresh gave another refresh token (rotation), which the
  // caller stores where the old one was; and when the provider refused the
  // refresh token (empty), which the caller removes.
  std::function<void(const std::string& refreshToken)> OnRefreshTokenChanged;

 private:
  void Refreshed(const TOAuthResult& result);
  void Answer(TTokenDone done, const TTokenAnswer& answer);
  void DropAccessToken();

  IOAuthRefresher* Refresher_;
  TClock Clock_;
  std::string RefreshToken_;
  std::string AccessToken_;
  std::chrono::steady_clock::time_point Expiry_{};
  bool Refused_ = false;        // the provider refused the refresh token
  bool RetriedOnce_ = false;    // a refusal of the server was answered by a refresh
  bool Refreshing_ = false;
  std::vector<TTokenDone> Waiting_;
  std::uint64_t Generation_ = 0;
};

}  // namespace mavik
