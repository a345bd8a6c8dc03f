#include "engine/oauthtoken.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace mavik {

void ForgetSecret(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

namespace {

const QString& SignInText() {
  static const QString text = QStringLiteral("reconnexion nécessaire");
  return text;
}

}  // namespace

TOAuthToken::TOAuthToken(IOAuthRefresher* refresher, TClock clock, QObject* parent)
    : QObject(parent), Refresher_(refresher), Clock_(std::move(clock)) {
  if (!Clock_) Clock_ = [] { return std::chrono::steady_clock::now(); };
}

TOAuthToken::~TOAuthToken() {
  ++Generation_;
  if (Refreshing_) Refresher_->Abort();
  DropAccessToken();
  ForgetSecret(RefreshToken_);
}

void TOAuthToken::DropAccessToken() {
  ForgetSecret(AccessToken_);
  Expiry_ = {};
}

void TOAuthToken::SetRefreshToken(std::string refreshToken) {
  ForgetSecret(RefreshToken_);
  RefreshToken_ = std::move(refreshToken);
  Refused_ = false;
  RetriedOnce_ = false;
}

void TOAuthToken::SignedIn(const TTokenReply& tokens) {
  if (!tokens.RefreshToken.empty()) SetRefreshToken(tokens.RefreshToken);
  Refused_ = false;
  RetriedOnce_ = false;
  DropAccessToken();
  AccessToken_ = tokens.AccessToken;
  Expiry_ = Clock_() + (tokens.ExpiresIn >= 0 ? std::chrono::seconds(tokens.ExpiresIn) : kTokenDefaultLife);
}

bool TOAuthToken::SignInNeeded() const {
  return Refused_ || (RefreshToken_.empty() && AccessToken_.empty());
}

void TOAuthToken::Answer(TTokenDone done, const TTokenAnswer& answer) {
  const std::uint64_t generation = Generation_;
  QMetaObject::invokeMethod(
      this,
      [this, generation, done = std::move(done), answer = answer]() mutable {
        if (generation != Generation_) return;
        if (done) done(answer);
        ForgetSecret(answer.Token);
      },
      Qt::QueuedConnection);
}

void TOAuthToken::Acquire(TTokenDone done) {
  if (!AccessToken_.empty() && Clock_() + kTokenRefreshMargin < Expiry_) {
    Answer(std::move(done), {TTokenOutcome::Ready, AccessToken_, {}});
    return;
  }
  if (Refused_ || RefreshToken_.empty()) {
    DropAccessToken();
    Answer(std::move(done), {TTokenOutcome::SignInNeeded, {}, SignInText()});
    return;
  }
  Waiting_.push_back(std::move(done));
  if (Refreshing_) return;
  Refreshing_ = true;
  const std::uint64_t generation = Generation_;
  const QPointer<TOAuthToken> self(this);
  Refresher_->Refresh(RefreshToken_, [self, generation](const TOAuthResult& result) {
    if (self == nullptr || generation != self->Generation_) return;
    self->Refreshed(result);
  });
}

void TOAuthToken::Refreshed(const TOAuthResult& result) {
  Refreshing_ = false;
  TTokenAnswer answer;
  switch (result.Failure) {
    case TOAuthFailure::None:
      DropAccessToken();
      AccessToken_ = result.Tokens.AccessToken;
      Expiry_ = Clock_() + (result.Tokens.ExpiresIn >= 0 ? std::chrono::seconds(result.Tokens.ExpiresIn)
                                                         : kTokenDefaultLife);
      if (!result.Tokens.RefreshToken.empty() && result.Tokens.RefreshToken != RefreshToken_) {
        ForgetSecret(RefreshToken_);
        RefreshToken_ = result.Tokens.RefreshToken;
        if (OnRefreshTokenChanged) OnRefreshTokenChanged(RefreshToken_);
      }
      answer = {TTokenOutcome::Ready, AccessToken_, {}};
      break;
    case TOAuthFailure::Refused:
    case TOAuthFailure::InvalidClient:
    case TOAuthFailure::Denied:
    case TOAuthFailure::NotConfigured:
      // Asking again would be refused again: only a new sign-in helps.
      Refused_ = true;
      DropAccessToken();
      ForgetSecret(RefreshToken_);
      if (OnRefreshTokenChanged) OnRefreshTokenChanged({});
      answer = {TTokenOutcome::SignInNeeded, {}, SignInText()};
      break;
    default:
      answer = {TTokenOutcome::Unavailable, {}, result.Error};
      break;
  }
  std::vector<TTokenDone> waiting = std::move(Waiting_);
  Waiting_.clear();
  for (TTokenDone& done : waiting) Answer(std::move(done), answer);
  ForgetSecret(answer.Token);
}

bool TOAuthToken::Rejected() {
  DropAccessToken();
  if (RetriedOnce_) return false;
  RetriedOnce_ = true;
  return !SignInNeeded();
}

void TOAuthToken::Accepted() {
  RetriedOnce_ = false;
}

}  // namespace mavik
