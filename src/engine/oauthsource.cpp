#include "engine/oauthsource.h"

#include <QNetworkAccessManager>  // TOAuthAccess::Network

namespace mavik {

std::shared_ptr<TOAuthAccess> MakeOAuthAccess(const TOAuthEndpoints& endpoints, QNetworkAccessManager* network,
                                              TOAuthToken::TClock clock) {
  auto access = std::make_shared<TOAuthAccess>();
  if (network == nullptr) {
    access->Network = std::make_unique<QNetworkAccessManager>();
    network = access->Network.get();
  }
  access->Client = std::make_unique<TOAuthTokenClient>(endpoints, network);
  access->Refresher = std::make_unique<TOAuthClientRefresher>(access->Client.get());
  access->Token = std::make_unique<TOAuthToken>(access->Refresher.get(), std::move(clock));
  return access;
}

TOAuthSource::TOAuthSource(const TAccount& account, std::shared_ptr<TOAuthAccess> access, TMake make)
    : Account_(account), Access_(std::move(access)), Make_(std::move(make)) {}

TOAuthSource::~TOAuthSource() = default;

void TOAuthSource::Open(TDone done) {
  Error_ = {};
  if (Source_ && Source_->Connected()) {
    Source_->Open(std::move(done));
    return;
  }
  SignIn(std::move(done));
}

void TOAuthSource::SignIn(TDone done) {
  const std::weak_ptr<int> life = Life_;
  Access_->Token->Acquire([this, life, done = std::move(done)](const TTokenAnswer& answer) {
    if (life.expired()) return;
    if (answer.Outcome != TTokenOutcome::Ready) {
      Error_ = {};
      Error_.Failure =
          answer.Outcome == TTokenOutcome::SignInNeeded ? TSourceFailure::SignInNeeded : TSourceFailure::TokenUnavailable;
      Error_.Reason = answer.Error;
      done(false);
      return;
    }
    if (Source_) Refused_ = std::move(Source_);
    Source_ = Make_(Account_);
    if (Expected_ != 0) Source_->ExpectListing(Expected_);
    if (OneAtATime_) Source_->SendOneAtATime();
    std::string token = answer.Token;
    Source_->UseAccessToken(std::move(token));
    Source_->Open([this, life, done](bool opened) {
      if (life.expired()) return;
      if (opened) {
        Access_->Token->Accepted();
        done(true);
        return;
      }
      // The token is dropped either way; a first refusal is tried once more.
      if (Source_->Error().Failure == TSourceFailure::TokenRejected && Access_->Token->Rejected()) {
        Source_->Abort();
        SignIn(done);
        return;
      }
      done(false);
    });
  });
}

void TOAuthSource::List(TDone done) { Source_->List(std::move(done)); }

const TListing& TOAuthSource::Listing() const {
  static const TListing kNone;
  return Source_ ? Source_->Listing() : kNone;
}

void TOAuthSource::FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) {
  Source_->FetchHeaders(ids, std::move(onEach), std::move(done));
}

void TOAuthSource::ExpectListing(std::uint64_t digest) {
  Expected_ = digest;
  if (Source_) Source_->ExpectListing(digest);
}

void TOAuthSource::SendOneAtATime() {
  OneAtATime_ = true;
  if (Source_) Source_->SendOneAtATime();
}

void TOAuthSource::FetchMessage(const std::string& id, int hint, TMessageDone done) {
  Source_->FetchMessage(id, hint, std::move(done));
}

void TOAuthSource::DeleteMessage(const std::string& id, int hint, TDone done) {
  Source_->DeleteMessage(id, hint, std::move(done));
}

// Asked once a deletion was answered: the source of the session answers.
bool TOAuthSource::DeletesAtOnce() const { return Source_ && Source_->DeletesAtOnce(); }

void TOAuthSource::MarkMessageRead(const std::string& id, int hint, TDone done) {
  Source_->MarkMessageRead(id, hint, std::move(done));
}

void TOAuthSource::Close(TDone done) { Source_->Close(std::move(done)); }

void TOAuthSource::Abort() {
  Life_ = std::make_shared<int>(0);
  if (Source_) Source_->Abort();
}

bool TOAuthSource::Connected() const { return Source_ && Source_->Connected(); }

const TSourceError& TOAuthSource::Error() const {
  return Error_.Failure != TSourceFailure::None || !Source_ ? Error_ : Source_->Error();
}

std::string TOAuthSource::CacheProtocol() const {
  if (Source_) return Source_->CacheProtocol();
  return std::string(Account_.Protocol == TProtocol::Imap ? kImapProtocol : kPop3Protocol);
}

bool TOAuthSource::Watch(std::function<void()> changed, std::function<void()> lost) {
  return Source_ && Source_->Watch(std::move(changed), std::move(lost));
}

}  // namespace mavik
