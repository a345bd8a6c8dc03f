#include "engine/checkengine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/checktexts.h"
#include "engine/retryrule.h"
#include "engine/sourcefactory.h"
#include "text/displaytext.h"

namespace mavik {

namespace {

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The tip of total pending messages counted with the filter (mode, text).
QString PendingTip(int mode, const QString& filterText, int total) {
  return mode == 0 ? TipPending(total) : TipPendingFiltered(total, filterText);
}

// The tip when nothing is pending with the filter (mode, text).
QString NothingPendingTip(int mode, const QString& filterText) {
  return mode == 0 ? TipNothingPending() : mode == 1 ? TipNothingMatching(filterText) : TipNothingMatchingSubject(filterText);
}

// Why a session of source did not do what it was asked, for the preview:
// the client's sentence, else the tip's reason.
QString RefusalReason(const TMailSource& source) {
  const TSourceError& error = source.Error();
  return error.Reason.isEmpty() ? TipServerUnreachable(source.Account().Host, error) : error.Reason;
}

// The login was refused in a way that trying again will not change: the
// user must act (the settings, a new sign-in).
bool LoginRefusal(TSourceFailure failure) {
  return failure == TSourceFailure::CredentialsRefused || failure == TSourceFailure::TokenRejected ||
         failure == TSourceFailure::NoOAuth || failure == TSourceFailure::SignInNeeded;
}

TCheckResult Result(TCheckResult::TDisplay display, bool reached = false, const QString& tip = {}) {
  TCheckResult result;
  result.Display = display;
  result.Reached = reached;
  result.Tip = tip;
  return result;
}

}  // namespace

// One check in progress.
struct TCheckEngine::TRun {
  std::unique_ptr<TMailSource> Source;
  int Mode = 0;
  QString FilterText;
  int LastCount = 0;
  TAnnounce Announce;
  TCheckDone Done;
  bool Stale = false;         // the tray's click came: what this check found is old
  bool PastDeadline = false;
  bool Announced = false;
  bool CacheChanged = false;
  bool HeadlinesFailed = false;  // the session ended while headlines came
  bool HeadlinesMisplaced = false;  // ...on replies out of place: none was kept
  bool Listed = false;  // the listing was compared with what the engine keeps
  // While headlines are fetched: what came so far, and what follows.
  std::vector<THeadline> Fetched;
  std::vector<std::size_t> FetchedIndexes;  // the indexes of the ids asked for that came
  std::function<void(TRun&)> AfterHeadlines;
  TCheckResult Result;

  const std::string& Id(std::size_t position) const { return Source->Listing().Ids[position]; }
};

struct TCheckEngine::TPreviewRun {
  std::unique_ptr<TMailSource> Source;
  TPreviewDone Done;
  TPreviewResult Result;
};

struct TCheckEngine::TActionRun {
  TMessageAction Action = TMessageAction::MarkRead;
  std::string Id;
  int Hint = 0;
  TActionDone Done;
  std::unique_ptr<TMailSource> Source;
  TActionResult Result;
};

TCheckEngine::TCheckEngine(TSourceFactory factory)
    : CacheFolder(THeadlineCache::DefaultFolder()), Factory_(std::move(factory)) {
  DeadlineTimer_.setSingleShot(true);
  connect(&DeadlineTimer_, &QTimer::timeout, this, [this] { PastDeadline(); });
  PushTimer_.setSingleShot(true);
  connect(&PushTimer_, &QTimer::timeout, this, [this] { emit PushedChange(); });
  ReconnectTimer_.setSingleShot(true);
  ReconnectTimer_.setTimerType(Qt::PreciseTimer);
  connect(&ReconnectTimer_, &QTimer::timeout, this, [this] { emit PushedChange(); });
}

TCheckEngine::~TCheckEngine() { Abort(); }

std::unique_ptr<TMailSource> TCheckEngine::MakeSource(const TAccount& account) {
  auto make = [this](const TAccount& a) {
    return Factory_ ? Factory_(a) : MakeMailSource(a, Pop3Options, ImapOptions);
  };
  std::unique_ptr<TMailSource> source = account.Authentication == TAuthentication::OAuth2 && OAuth_
                                            ? std::make_unique<TOAuthSource>(account, OAuth_, make)
                                            : make(account);
  if (OneAtATime_) source->SendOneAtATime();
  return source;
}

std::shared_ptr<TOAuthAccess> TCheckEngine::MakeOAuthAccess(const TOAuthEndpoints& endpoints) {
  std::shared_ptr<TOAuthAccess> access;
  if (RefresherFactory) {
    access = std::make_shared<TOAuthAccess>();
    access->Refresher = RefresherFactory(endpoints);
    access->Token = std::make_unique<TOAuthToken>(access->Refresher.get(), TokenClock);
  } else {
    access = mavik::MakeOAuthAccess(endpoints, Network, TokenClock);
  }
  const QPointer<TCheckEngine> self(this);
  const TOAuthAccess* current = access.get();
  access->Token->OnRefreshTokenChanged = [self, current](const std::string& refreshToken) {
    if (self != nullptr && self->OAuth_.get() == current) emit self->RefreshTokenChanged(refreshToken);
  };
  return access;
}

void TCheckEngine::TakeOAuth(const TCheckSettings& settings) {
  if (Account_.Authentication != TAuthentication::OAuth2) {
    OAuth_.reset();
    RefreshDigest_.clear();
    return;
  }
  const TOAuthEndpoints endpoints = OAuthEndpointsOf(Account_.OAuth);
  const bool same = OAuth_ && endpoints.Token == OAuthEndpoints_.Token &&
                    endpoints.ClientId == OAuthEndpoints_.ClientId &&
                    endpoints.ClientSecret == OAuthEndpoints_.ClientSecret;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(settings.RefreshToken.data(), qsizetype(settings.RefreshToken.size())));
  const QByteArray digest = hash.result();
  if (same && digest == RefreshDigest_) return;
  if (!same) {
    OAuth_ = MakeOAuthAccess(endpoints);
    OAuthEndpoints_ = endpoints;
  }
  RefreshDigest_ = digest;
  OAuth_->Token->SetRefreshToken(settings.RefreshToken);
}

void TCheckEngine::Later(std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); }

void TCheckEngine::Check(const TCheckSettings& settings, int lastCount, bool online, TAnnounce announce,
                         TCheckDone done) {
  if (Check_) {
    Later([done] { done({}); });
    return;
  }
  if (settings.Exists) {
    const TAccount before = Account_;
    if (!settings.Host.isEmpty()) Account_.Host = settings.Host;
    if (!settings.UserName.isEmpty()) Account_.UserName = Utf8(settings.UserName);
    if (!settings.Password.isEmpty()) Account_.Password = Utf8(settings.Password);
    Account_.Protocol = settings.Protocol;
    Account_.Security = settings.Security;
    Account_.Port = settings.Port;
    Account_.TrustedCertificate = settings.TrustedCertificate;
    Account_.Authentication = settings.Authentication;
    Account_.OAuth = settings.OAuth;
    TakeOAuth(settings);
    OnlyNew_.Enabled = settings.OnlyNew;
    Interval_ = settings.Interval;
    // What was learnt of a server holds for that server.
    const bool server = Account_.Host != before.Host || Account_.Port != before.Port || Account_.Protocol != before.Protocol;
    if (server) OneAtATime_ = false;
    if (server || Account_.UserName != before.UserName) Repeat_.reset();
  }
  const int mode = settings.Exists ? settings.FilterMode : 0;
  if (mode < 0 || mode > 2 || !online || Account_.Host.isEmpty()) {
    Later([done] { done({}); });
    return;
  }
  if (Account_.Authentication == TAuthentication::Password && Account_.Password.empty()) {
    const QString tip = settings.CredentialStoreSilent ? TipCredentialStoreSilent() : TipPasswordMissing();
    TCheckResult missing = Result(TCheckResult::TDisplay::Failure, false, tip);
    missing.LastSuccess = LastSuccess_;
    Later([done, missing] { done(missing); });
    return;
  }
  // The watching session goes on when its account is still the one checked.
  std::unique_ptr<TMailSource> watched = std::move(Watched_);
  PushTimer_.stop();
  ReconnectTimer_.stop();
  if (watched) {
    const TAccount& a = watched->Account();
    const bool same = a.Protocol == Account_.Protocol && a.Host == Account_.Host && a.Port == Account_.Port &&
                      a.UserName == Account_.UserName && a.Password == Account_.Password &&
                      a.Security == Account_.Security && a.TrustedCertificate == Account_.TrustedCertificate &&
                      a.Authentication == Account_.Authentication;
    if (!same) {
      watched->Abort();
      watched.reset();
    }
  }
  Check_ = std::make_unique<TRun>();
  TRun& run = *Check_;
  const bool open = watched != nullptr;
  run.Source = open ? std::move(watched) : MakeSource(Account_);
  run.Mode = mode;
  run.FilterText = settings.Exists ? settings.FilterText : QString();
  run.LastCount = lastCount;
  if (Repeat_ && Repeat_->Mode == run.Mode && Repeat_->FilterText == run.FilterText && Repeat_->LastCount == lastCount) {
    run.Source->ExpectListing(Repeat_->Digest);
  }
  run.Announce = std::move(announce);
  run.Done = std::move(done);
  DeadlineTimer_.start(Deadline);
  auto opened = [this](bool opened) {
    TRun& run = *Check_;
    if (!opened) {
      const TSourceError& error = run.Source->Error();
      if (LoginRefusal(error.Failure)) {
        // Reached: the server answered, unless no token came to ask it with.
        TCheckResult refused = Result(TCheckResult::TDisplay::LoginRefused,
                                      error.Failure != TSourceFailure::SignInNeeded,
                                      TipLoginRefusedOf(run.Source->Account(), error));
        refused.IconFile = run.Mode == 2;
        Finish(run, refused);
      } else {
        TCheckResult failure = Result(TCheckResult::TDisplay::Failure, false,
                                      TipServerUnreachable(run.Source->Account().Host, error));
        if (error.Failure == TSourceFailure::SecurityRefused) failure.Refused = error.Refused;
        Finish(run, failure);
      }
      return;
    }
    run.Source->List([this](bool listed) {
      TRun& run = *Check_;
      if (!listed) {
        Finish(run, Result(TCheckResult::TDisplay::Failure, false,
                           TipServerUnreachable(run.Source->Account().Host, run.Source->Error())));
        return;
      }
      Listed(run);
    });
  };
  if (open) {
    // At once: the request ends the watch before the server's next word.
    opened(true);
  } else {
    run.Source->Open(opened);
  }
}

void TCheckEngine::Listed(TRun& run) {
  using TDisplay = TCheckResult::TDisplay;
  const TListing& listing = run.Source->Listing();
  const std::string protocol = run.Source->CacheProtocol();
  const QString key = THeadlineCache::FilePath(CacheFolder, run.Source->Account(), protocol);
  if (key != CacheAccountKey_) {
    // The mailbox of the same account has new ids (IMAP: a new
    // UIDVALIDITY): the cache of the old ones starts again.
    const QString owner =
        THeadlineCache::FilePath(CacheFolder, run.Source->Account(), protocol.substr(0, protocol.find(' ')));
    if (!CacheAccountKey_.isEmpty() && owner == CacheOwner_) QFile::remove(CacheAccountKey_);
    CacheOwner_ = owner;
    Cache_.Load(CacheFolder, run.Source->Account(), protocol);
    CacheAccountKey_ = key;
    Repeat_.reset();
  }
  // The server's listing is the last check's, and so is everything else the
  // check reads: it ends as the last one did, without a step per message.
  if (listing.Unchanged) {
    // (A click since the check started dropped Repeat_: the check is stale.)
    Finish(run, Repeat_ && Repeat_->Digest == listing.Digest ? Repeat_->Result : TCheckResult{});
    return;
  }
  run.Listed = true;
  // The cache follows the listing when the server vouches for its ids.
  const bool serverIds = std::any_of(listing.Ids.begin(), listing.Ids.end(),
                                     [](const std::string& id) { return !IsSessionId(id); });
  if (listing.Count() == 0 || serverIds) {
    std::unordered_set<std::string_view> present;
    present.reserve(listing.Count());
    for (const std::string& id : listing.Ids) {
      if (!IsSessionId(id)) present.insert(id);
    }
    run.CacheChanged = Cache_.KeepOnly(present);
  }
  std::vector<std::size_t> pending;
  pending.reserve(listing.Count());
  for (std::size_t i = 0; i < listing.Count(); ++i) {
    if (!OnlyNew_.Acknowledged(listing.Ids[i]) && !Cache_.Read.contains(listing.Ids[i])) pending.push_back(i);
  }

  if (run.Mode == 0) {
    if (listing.Count() == 0 || pending.empty()) {
      Decide(run, {}, {});
      return;
    }
    Decide(run, pending, {});
    return;
  }
  if (listing.Count() == 0) {
    Shown_.clear();
    OnlyNew_.Counted({});
    Finish(run, Result(TDisplay::NothingPending, true, TipNothingMatching(run.FilterText)));
    return;
  }
  Headlines(run, pending, [this, pending](TRun& run) {
    // A count from part of the headlines would be a wrong count.
    if (run.HeadlinesFailed && !run.PastDeadline) {
      Finish(run, Result(TCheckResult::TDisplay::Failure, false,
                         TipServerUnreachable(run.Source->Account().Host, run.Source->Error())));
      return;
    }
    std::vector<std::size_t> counted;
    std::vector<THeadline> matching;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const THeadline& headline = run.Fetched[i];
      if (FilterMatches(run.Mode == 1 ? headline.Name : headline.Subject, run.FilterText)) {
        counted.push_back(pending[i]);
        matching.push_back(headline);
      }
    }
    Decide(run, counted, std::move(matching));
  });
}

void TCheckEngine::Decide(TRun& run, const std::vector<std::size_t>& counted, std::vector<THeadline> headlines) {
  using TDisplay = TCheckResult::TDisplay;
  // Ids compare only where the server vouches for them; without any, the
  // count alone tells. The set shown is made again only when it changes.
  std::size_t known = 0;
  bool arrived = false;
  std::vector<std::string> countedIds;
  for (std::size_t position : counted) {
    const std::string& id = run.Id(position);
    if (IsSessionId(id)) continue;
    if (Shown_.contains(id)) {
      ++known;
    } else {
      arrived = true;
    }
    if (OnlyNew_.Enabled) countedIds.push_back(id);
  }
  OnlyNew_.Counted(std::move(countedIds));
  const bool left = known < Shown_.size();
  const int total = static_cast<int>(counted.size());
  if (total == 0) {
    Shown_.clear();
    Finish(run, Result(TDisplay::NothingPending, true, NothingPendingTip(run.Mode, run.FilterText)));
    return;
  }
  const bool announce = run.LastCount == 0 || total > run.LastCount || (arrived && !Shown_.empty());
  const bool update = !announce && left;
  if (!announce && !update) {
    Finish(run, Result(TDisplay::Kept, true));
    return;
  }
  if (!run.Stale) {
    Shown_.clear();
    for (std::size_t position : counted) {
      if (!IsSessionId(run.Id(position))) Shown_.insert(run.Id(position));
    }
  }
  TCheckResult result = Result(announce ? TDisplay::Announced : TDisplay::Updated, true,
                               PendingTip(run.Mode, run.FilterText, total));
  result.Count = total;
  if (announce && !run.Stale) {
    run.Announced = true;
    if (run.Announce) run.Announce(total, result.Tip);
  }
  if (run.Mode != 0) {
    result.Items = Items(run, counted, headlines);
    Finish(run, result);
    return;
  }
  // The headers of the shown ones come after the announcement: the sound and
  // the tip first.
  run.Result = result;
  const std::vector<std::size_t> shownPositions(counted.end() - std::min(total, kMaxPendingItems), counted.end());
  Headlines(run, shownPositions, [this, counted](TRun& run) {
    TCheckResult done = run.Result;
    done.Items = Items(run, counted, run.Fetched);
    if (run.HeadlinesMisplaced) done.Failure = TipServerUnreachable(run.Source->Account().Host, run.Source->Error());
    Finish(run, done);
  });
}

void TCheckEngine::Headlines(TRun& run, const std::vector<std::size_t>& positions, std::function<void(TRun&)> next) {
  run.Fetched.assign(positions.size(), THeadline{});  // unknown until fetched
  std::vector<std::string> missing;
  std::vector<std::size_t> slotOf;  // by index of missing: its index in positions
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::string& id = run.Id(positions[i]);
    if (const THeadline* cached = IsSessionId(id) ? nullptr : Cache_.Find(id)) {
      run.Fetched[i] = *cached;
    } else {
      missing.push_back(id);
      slotOf.push_back(i);
    }
  }
  run.AfterHeadlines = std::move(next);
  if (missing.empty()) {
    auto after = std::move(run.AfterHeadlines);
    after(run);
    return;
  }
  std::vector<std::string> ids = missing;
  run.Source->FetchHeaders(
      ids,
      [this, slotOf](std::size_t index, const std::string* header) {
        TRun& run = *Check_;
        if (header == nullptr || index >= slotOf.size()) return;
        run.Fetched[slotOf[index]] = HeadlineOf(*header);
        run.FetchedIndexes.push_back(index);
      },
      [this, missing = std::move(missing), slotOf](bool ok) {
        TRun& run = *Check_;
        run.HeadlinesFailed = !ok;
        const TSourceError& error = run.Source->Error();
        if (error.PipelineStalled) OneAtATime_ = true;
        if (!ok && error.Failure == TSourceFailure::Protocol) {
          // Replies out of place: any headline may be another message's.
          run.HeadlinesMisplaced = true;
          for (std::size_t index : run.FetchedIndexes) run.Fetched[slotOf[index]] = THeadline{};
        } else {
          // A session that ended on the way leaves the rest unknown; what
          // came is the server's word.
          for (std::size_t index : run.FetchedIndexes) {
            const std::string& id = missing[index];
            if (IsSessionId(id)) continue;
            run.CacheChanged = run.CacheChanged || Cache_.Find(id) == nullptr;
            Cache_.Put(id, run.Fetched[slotOf[index]]);
          }
        }
        run.FetchedIndexes.clear();
        auto after = std::move(run.AfterHeadlines);
        if (after) after(run);
      });
}

std::vector<TPendingItem> TCheckEngine::Items(const TRun& run, const std::vector<std::size_t>& positions,
                                              const std::vector<THeadline>& headlines) const {
  const std::size_t count = positions.size();
  const std::size_t shown = std::min(count, static_cast<std::size_t>(kMaxPendingItems));
  std::vector<TPendingItem> items;
  items.reserve(shown + 1);
  const std::size_t first = count - std::min(count, headlines.size());  // the position of headlines[0]
  for (std::size_t i = count - shown; i < count; ++i) {
    const THeadline headline = i >= first ? headlines[i - first] : THeadline{};
    items.push_back({PendingCaption(headline.Name, headline.Subject), static_cast<int>(positions[i]) + 1,
                     run.Id(positions[i]), true, PendingLine(headline.Name, headline.Subject)});
  }
  if (count > shown) items.push_back({MoreMessagesCaption(static_cast<int>(count - shown)), 0, {}, false, {}});
  return items;
}

void TCheckEngine::RememberRepeat(const TRun& run, const TCheckResult& result) {
  using TDisplay = TCheckResult::TDisplay;
  const TListing& listing = run.Source->Listing();
  // A check that ended as the last one did leaves what the next one expects.
  if (listing.Unchanged && !run.Stale && !run.PastDeadline && Repeat_ && Repeat_->Digest == listing.Digest) return;
  Repeat_.reset();
  const bool whole = run.Listed && !run.Stale && !run.PastDeadline && !run.HeadlinesFailed && listing.Digest != 0 &&
                     result.Failure.isEmpty();
  if (!whole) return;
  TRepeat repeat{listing.Digest, run.Mode, run.FilterText, run.LastCount, Result(TDisplay::Kept, true)};
  switch (result.Display) {
    case TDisplay::Announced:
    case TDisplay::Updated: repeat.LastCount = result.Count; break;
    case TDisplay::NothingPending:
      repeat.LastCount = 0;
      repeat.Result = result;
      break;
    case TDisplay::Kept: break;
    default: return;
  }
  Repeat_ = std::move(repeat);
}

void TCheckEngine::Finish(TRun& run, TCheckResult result) {
  RememberRepeat(run, result);
  if (run.CacheChanged) {
    Cache_.Save();
    run.CacheChanged = false;
  }
  if (run.PastDeadline) {
    const QString tip = TipCheckTooLong(run.Source->Account().Host);
    if (result.Display == TCheckResult::TDisplay::Announced) {
      // The announcement has been made: its items stay, with what came.
      result.Failure = tip;
    } else {
      result = Result(TCheckResult::TDisplay::Failure, false, tip);
    }
  }
  if (run.Stale) result = {};
  const bool watch = result.Reached && run.Listed && !run.PastDeadline && result.Failure.isEmpty() &&
                     run.Source->Connected();
  run.Result = std::move(result);
  auto changed = [this] {
    WatchLosses_ = 0;
    if (!PushTimer_.isActive()) PushTimer_.start(kPushDelay);
  };
  if (watch && run.Source->Watch(changed, [this] { WatchLost(); })) {
    StartWatch(std::move(run.Source));
    Deliver();
    return;
  }
  if (run.Source->Connected() && !run.PastDeadline) {
    run.Source->Close([this](bool) { Deliver(); });
  } else {
    run.Source->Abort();
    Deliver();
  }
}

void TCheckEngine::StartWatch(std::unique_ptr<TMailSource> source) {
  Watched_ = std::move(source);
  WatchSince_.start();
}

void TCheckEngine::WatchLost() {
  if (!Watched_) return;
  // The source is the caller: it goes once its handler has returned.
  std::shared_ptr<TMailSource> lost(std::move(Watched_));
  Later([lost] {});
  PushTimer_.stop();
  // A watch that lasted a renewal was no loss in a row.
  if (WatchSince_.isValid() && std::chrono::milliseconds(WatchSince_.elapsed()) >= ImapOptions.IdleRenewal) WatchLosses_ = 0;
  ++WatchLosses_;
  TCheckResult failure = Result(TCheckResult::TDisplay::Failure);
  const auto interval = Interval_ ? std::chrono::milliseconds(std::chrono::minutes(*Interval_))
                                  : std::chrono::milliseconds::max();
  if (const auto delay = RetryDelay(failure, WatchLosses_, interval, FirstRetry)) ReconnectTimer_.start(*delay);
}

void TCheckEngine::Deliver() {
  DeadlineTimer_.stop();
  // The run goes once this handler has returned: its source may be the
  // caller.
  std::shared_ptr<TRun> run(std::move(Check_));
  Later([run] {});
  TCheckResult& result = run->Result;
  switch (result.Display) {
    case TCheckResult::TDisplay::Announced:
    case TCheckResult::TDisplay::Updated:
      View_ = {result.Count, result.Items, run->Mode, run->FilterText};
      break;
    case TCheckResult::TDisplay::NothingPending:
    case TCheckResult::TDisplay::LoginRefused:
      View_ = {0, {}, run->Mode, run->FilterText};
      break;
    default: break;
  }
  if (result.Display != TCheckResult::TDisplay::Unchanged) {
    if (!CheckFailed(result) && result.Failure.isEmpty()) LastSuccess_ = QDateTime::currentDateTime();
    result.LastSuccess = LastSuccess_;
  }
  if (run->Done) run->Done(run->Result);
}

void TCheckEngine::PastDeadline() {
  if (!Check_) return;
  TRun& run = *Check_;
  run.PastDeadline = true;
  // The session ends; what came so far is what the check found.
  run.Source->Abort();
  if (auto after = std::move(run.AfterHeadlines)) {
    after(run);
    return;
  }
  Finish(run, Result(TCheckResult::TDisplay::Failure));
}

void TCheckEngine::MailProgramStarted() {
  View_.Count = 0;
  View_.Items.clear();
  Repeat_.reset();
  OnlyNew_.MailProgramStarted();
  Shown_.clear();
  if (Check_) Check_->Stale = true;
}

void TCheckEngine::Preview(const std::string& id, int hint, TPreviewDone done) {
  auto owned = std::make_unique<TPreviewRun>();
  TPreviewRun* run = owned.get();
  run->Source = MakeSource(Account_);
  run->Done = std::move(done);
  Previews_.push_back(std::move(owned));
  // Ends the preview's session, then reports.
  auto finish = [this, run] {
    auto report = [this, run] {
      const auto found = std::find_if(Previews_.begin(), Previews_.end(),
                                      [run](const auto& p) { return p.get() == run; });
      if (found == Previews_.end()) return;
      std::shared_ptr<TPreviewRun> ended(std::move(*found));
      Previews_.erase(found);
      Later([ended] {});
      ended->Done(std::move(ended->Result));
    };
    if (run->Source->Connected()) {
      run->Source->Close([report](bool) { report(); });
    } else {
      report();
    }
  };
  // A message that is gone shows nothing; any other failure says why.
  auto refused = [run] {
    const TSourceError& error = run->Source->Error();
    if (error.Failure == TSourceFailure::Protocol) {
      run->Result.Outcome = TPreviewResult::TOutcome::Gone;
    } else {
      run->Result.Outcome = TPreviewResult::TOutcome::Refused;
      run->Result.Reason = RefusalReason(*run->Source);
    }
  };
  if (Account_.Host.isEmpty()) {
    Later(finish);
    return;
  }
  run->Source->Open([run, id, hint, finish, refused](bool opened) {
    if (!opened) {
      refused();
      finish();
      return;
    }
    run->Source->FetchMessage(id, hint, [run, finish, refused](bool ok, TFetchedMessage message) {
      if (ok) {
        run->Result.Outcome = TPreviewResult::TOutcome::Shown;
        run->Result.Message = std::move(message);
      } else {
        refused();
      }
      finish();
    });
  });
}

void TCheckEngine::Act(TMessageAction action, const std::string& id, int hint, TActionDone done) {
  auto run = std::make_unique<TActionRun>();
  run->Action = action;
  run->Id = id;
  run->Hint = hint;
  run->Done = std::move(done);
  Actions_.push_back(std::move(run));
  NextAction();
}

void TCheckEngine::NextAction() {
  if (ActionRunning_ || Actions_.empty()) return;
  ActionRunning_ = true;
  TActionRun* run = Actions_.front().get();
  // Reports, then the next action; the run goes once its handler returned.
  auto report = [this, run] {
    if (Actions_.empty() || Actions_.front().get() != run) return;
    std::shared_ptr<TActionRun> ended(std::move(Actions_.front()));
    Actions_.pop_front();
    ActionRunning_ = false;
    Later([ended] {});
    if (ended->Result.Outcome == TActionResult::TOutcome::Done) {
      // The listing, the counts and what the tray shows have changed.
      Repeat_.reset();
      Shown_.erase(ended->Id);
      ended->Result.View = ViewWithout(ended->Id);
    }
    ended->Done(ended->Result);
    NextAction();
  };
  if (IsSessionId(run->Id)) {
    // Nothing tells that a number names the same message in another
    // session: neither its deletion nor its read state can be sure.
    run->Result.Reason = QStringLiteral("Le serveur %1 ne donne pas d'identifiant à ses messages : "
                                        "Mavik ne peut pas agir sur celui-ci")
                             .arg(Account_.Host);
    Later(report);
    return;
  }
  const bool markRead = run->Action == TMessageAction::MarkRead;
  if (markRead && (Account_.Host.isEmpty() || !KeepsReadState(Account_.Protocol))) {
    // No read state on the server (POP3): the account keeps its own.
    Cache_.Read.insert(run->Id);
    Cache_.Save();
    run->Result.Outcome = TActionResult::TOutcome::Done;
    Later(report);
    return;
  }
  if (Account_.Host.isEmpty()) {
    run->Result.Reason = TipWithoutTitle(TipPasswordMissing());
    Later(report);
    return;
  }
  run->Source = MakeSource(Account_);
  auto refused = [run, markRead] {
    if (run->Source->Error().Failure == TSourceFailure::Protocol) {
      run->Result.Outcome = TActionResult::TOutcome::Gone;
      run->Result.Reason = markRead ? QStringLiteral("Ce message n'est plus sur le serveur : rien n'a été marqué comme lu")
                                    : QStringLiteral("Ce message n'est plus sur le serveur : rien n'a été supprimé");
    } else {
      run->Result.Outcome = TActionResult::TOutcome::Refused;
      run->Result.Reason = RefusalReason(*run->Source);
    }
  };
  // What the action does once the session is open; its ok means done, or
  // (a deletion the server confirms at the session's end) about to be.
  auto act = [run, markRead](TMailSource::TDone done) {
    if (markRead) {
      run->Source->MarkMessageRead(run->Id, run->Hint, std::move(done));
    } else {
      run->Source->DeleteMessage(run->Id, run->Hint, std::move(done));
    }
  };
  run->Source->Open([run, report, refused, act, markRead](bool opened) {
    if (!opened) {
      refused();
      report();
      return;
    }
    act([run, report, refused, markRead](bool acted) {
      if (!acted) {
        refused();
        // Nothing was changed: the session ends either way.
        if (!run->Source->Connected()) {
          report();
          return;
        }
        run->Source->Close([report](bool) { report(); });
        return;
      }
      const bool held = markRead || run->Source->DeletesAtOnce();
      run->Source->Close([run, report, refused, held](bool committed) {
        if (committed || held) {
          run->Result.Outcome = TActionResult::TOutcome::Done;
        } else {
          refused();
          if (run->Result.Outcome == TActionResult::TOutcome::Gone) run->Result.Outcome = TActionResult::TOutcome::Refused;
          run->Result.Reason = QStringLiteral("Le serveur %1 n'a pas confirmé la suppression : rien n'a été supprimé")
                                   .arg(run->Source->Account().Host);
        }
        report();
      });
    });
  });
}

TCheckResult TCheckEngine::ViewWithout(const std::string& id) {
  using TDisplay = TCheckResult::TDisplay;
  const auto found = std::find_if(View_.Items.begin(), View_.Items.end(),
                                  [&](const TPendingItem& item) { return item.Number != 0 && item.Id == id; });
  if (found == View_.Items.end() || View_.Count <= 0) return {};
  View_.Items.erase(found);
  --View_.Count;
  if (View_.Count == 0) {
    View_.Items.clear();
    TCheckResult view = Result(TDisplay::NothingPending, true, NothingPendingTip(View_.Mode, View_.FilterText));
    view.LastSuccess = LastSuccess_;
    return view;
  }
  // "… et N autres messages" follows the count.
  const int shown = static_cast<int>(std::count_if(View_.Items.begin(), View_.Items.end(),
                                                   [](const TPendingItem& item) { return item.Number != 0; }));
  std::erase_if(View_.Items, [](const TPendingItem& item) { return item.Number == 0; });
  if (View_.Count > shown) View_.Items.push_back({MoreMessagesCaption(View_.Count - shown), 0, {}, false, {}});
  TCheckResult view = Result(TDisplay::Updated, true, PendingTip(View_.Mode, View_.FilterText, View_.Count));
  view.Count = View_.Count;
  view.Items = View_.Items;
  view.LastSuccess = LastSuccess_;
  return view;
}

void TCheckEngine::Abort() {
  DeadlineTimer_.stop();
  PushTimer_.stop();
  ReconnectTimer_.stop();
  if (Watched_) Watched_->Abort();
  Watched_.reset();
  if (Check_) Check_->Source->Abort();
  Check_.reset();
  for (auto& preview : Previews_) preview->Source->Abort();
  Previews_.clear();
  for (auto& action : Actions_) {
    if (action->Source) action->Source->Abort();
  }
  Actions_.clear();
  ActionRunning_ = false;
}

void TCheckEngine::RemoveCacheFile() {
  if (Account_.Host.isEmpty()) return;
  QFile::remove(CacheAccountKey_.isEmpty() ? THeadlineCache::FilePath(CacheFolder, Account_) : CacheAccountKey_);
  CacheAccountKey_.clear();
}

bool TCheckEngine::SessionOpen() const {
  if (Check_ && Check_->Source->Connected()) return true;
  if (Watched_ && Watched_->Connected()) return true;
  return std::any_of(Previews_.begin(), Previews_.end(), [](const auto& p) { return p->Source->Connected(); }) ||
         std::any_of(Actions_.begin(), Actions_.end(),
                     [](const auto& a) { return a->Source && a->Source->Connected(); });
}

}  // namespace mavik
