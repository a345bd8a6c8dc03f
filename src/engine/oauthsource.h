// The session of an OAuth2 account: before the source of its protocol opens,
// an access token is acquired (TOAuthToken::Acquire, asynchronously) and
// handed to it (TMailSource::UseAccessToken); a token that the server refuses
// the first time (TokenRejected, TOAuthToken::Rejected true) is acquired
// again and the login made once more in a new connection. When no token
// comes, no connection is made: Error() says SignInNeeded or
// TokenUnavailable.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "engine/mailsource.h"
#include "engine/oauthtoken.h"

class QNetworkAccessManager;

namespace mavik {

// An account's access token with the token endpoint it is refreshed from,
// shared by the engine and the sessions signing in with it, so that a
// session under way keeps what it started with when the account's settings
// change. Destroyed in reverse order: the token first (it aborts its
// refresh), the network last.
struct TOAuthAccess {
  std::unique_ptr<QNetworkAccessManager> Network;  // null when the engine was given one
  std::unique_ptr<TOAuthTokenClient> Client;       // null with a refresher of the engine's own making
  std::unique_ptr<IOAuthRefresher> Refresher;
  std::unique_ptr<TOAuthToken> Token;
};

// The access of endpoints: a token client on network (null: a network
// manager of the access's own), its refresher and a token on clock (empty:
// the steady clock), with no refresh token yet.
std::shared_ptr<TOAuthAccess> MakeOAuthAccess(const TOAuthEndpoints& endpoints, QNetworkAccessManager* network,
                                              TOAuthToken::TClock clock = {});

class TOAuthSource : public TMailSource {
 public:
  // Makes the source of one connection with account (the engine's factory).
  using TMake = std::function<std::unique_ptr<TMailSource>(const TAccount& account)>;

  TOAuthSource(const TAccount& account, std::shared_ptr<TOAuthAccess> access, TMake make);
  ~TOAuthSource() override;

  const TAccount& Account() const override { return Account_; }
  // Acquire, then the source's Open with the token; Accepted once it signed
  // in. A source open already (a watched session) goes on: its Open.
  void Open(TDone done) override;
  void List(TDone done) override;
  const TListing& Listing() const override;
  void FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) override;
  void ExpectListing(std::uint64_t digest) override;
  void SendOneAtATime() override;
  void FetchMessage(const std::string& id, int hint, TMessageDone done) override;
  void DeleteMessage(const std::string& id, int hint, TDone done) override;
  bool DeletesAtOnce() const override;
  void MarkMessageRead(const std::string& id, int hint, TDone done) override;
  void Close(TDone done) override;
  void Abort() override;
  bool Connected() const override;
  const TSourceError& Error() const override;
  std::string CacheProtocol() const override;
  bool Watch(std::function<void()> changed, std::function<void()> lost) override;

 private:
  // One sign-in: a token, a new source, its Open.
  void SignIn(TDone done);

  TAccount Account_;
  std::shared_ptr<TOAuthAccess> Access_;
  TMake Make_;
  std::unique_ptr<TMailSource> Source_;  // the connection of the session; null before a token came
  std::unique_ptr<TMailSource> Refused_;  // the connection whose token was refused, ended
  std::uint64_t Expected_ = 0;
  bool OneAtATime_ = false;
  TSourceError Error_;  // the token's failure; None once a source has the word
  // Dropped by Abort: the token's answers for an earlier sign-in are ignored.
  std::shared_ptr<int> Life_ = std::make_shared<int>(0);
};

}  // namespace mavik
