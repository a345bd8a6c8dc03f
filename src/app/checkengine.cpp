#include "app/checkengine.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

#include "app/displaytext.h"
#include "app/mailcheck.h"
#include "app/messagetext.h"
#include "mail/mailerror.h"
#include "mail/message.h"

namespace mavik {

// --- TPop3Mailbox -------------------------------------------------------------

namespace {

// Detaches the client's message component for as long as it lives: the engine
// parses what it fetches itself, so that a message that fails to parse
// cannot end a batch.
class TNoMailMessage : public TScopedValue<mail::TMailMessage*> {
 public:
  explicit TNoMailMessage(TPop3Client& client) : TScopedValue(client.MailMessage, nullptr) {}
};

}  // namespace

void TPop3Mailbox::SetAccount(const TAccount& account) {
  Account_ = account;
  Client_->Host = account.Host;
  Client_->Port = account.Port;
  Client_->UserName = account.UserName;
  Client_->Password = account.Password;
  Client_->Security = account.Security;
  Client_->Talk()->ClientSocket()->Socket()->TrustedCertificate = account.TrustedCertificate;
}

bool TPop3Mailbox::Connect() {
  const bool wasOpen = Client_->Connected();
  try {
    return Client_->Connect();
  } catch (...) {
    if (!wasOpen) Client_->Abort();
    throw;
  }
}

bool TPop3Mailbox::Login() { return Client_->Login(); }

int TPop3Mailbox::MessageCount() const { return Client_->MessageCount(); }

bool TPop3Mailbox::ReadUniqueIds() { return Client_->ReadUniqueIds(); }

const std::vector<std::string>& TPop3Mailbox::UniqueIds() const { return Client_->UniqueIds(); }

bool TPop3Mailbox::UniqueId(int number, std::string& id) { return Client_->UniqueId(number, id); }

bool TPop3Mailbox::RetrieveHeaders(const std::vector<int>& numbers, const THeaderEvent& onEach) {
  TNoMailMessage detached(*Client_);
  return Client_->RetrieveHeaders(numbers, [&](int number, bool success) {
    onEach(number, success ? &Client_->LastMessage() : nullptr);
  });
}

bool TPop3Mailbox::Peek(int number, std::string& message) {
  TNoMailMessage detached(*Client_);
  if (!Client_->Peek(number) && !Client_->LastMessageCut()) return false;
  message = Client_->LastMessage();
  return true;
}

bool TPop3Mailbox::LastMessageCut() const { return Client_->LastMessageCut(); }

void TPop3Mailbox::Quit() {
  try {
    Client_->Quit();
  } catch (...) {
    Client_->Abort();
  }
  // Nothing of a session stays resident (a large message, the reply buffers).
  TNoMailMessage detached(*Client_);
  Client_->ReleaseMessage();
}

void TPop3Mailbox::Abort() { Client_->Abort(); }

bool TPop3Mailbox::Connected() const { return Client_->Connected(); }

TPop3Failure TPop3Mailbox::LastFailure() const { return Client_->LastFailure(); }

QString TPop3Mailbox::LastError() const { return Client_->LastError(); }

TRefusedCertificate TPop3Mailbox::RefusedCertificate() const {
  const TClientConnection* socket = Client_->Talk()->ClientSocket()->Socket();
  if (!IsCertificateFailure(socket->TlsFailure())) return {};
  return {Client_->Host, socket->PeerCertificate(), socket->TlsError()};
}

// --- Headlines ------------------------------------------------------------------

THeadline HeadlineOf(const std::string& header) {
  mail::TMailMessage message;
  bool complete = true;
  try {
    message.Fill(header, true);
  } catch (const mail::EMailError&) {
    complete = false;  // what was read before the fault is kept
  }
  return {SenderNameText(message), SubjectText(message), complete};
}

// --- THeadlineCache ---------------------------------------------------------------

namespace {

constexpr char kCacheMagic[] = "MAVIKHC";
constexpr quint32 kCacheVersion = 1;
constexpr auto kStreamVersion = QDataStream::Qt_6_0;

QString AccountKey(const TAccount& account) {
  return account.Host + u'\n' + QString::number(account.Port) + u'\n' +
         QString::fromStdString(account.UserName);
}

// What tells a damaged file: a digest of its payload (BLAKE2b, the fastest
// of Qt's; the file is the user's own, so no key is needed).
QByteArray Digest(const QByteArray& payload) {
  return QCryptographicHash::hash(payload, QCryptographicHash::Blake2b_256);
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

QString THeadlineCache::DefaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Mavik");
}

QString THeadlineCache::FilePath(const QString& folder, const TAccount& account) {
  const QByteArray hash =
      QCryptographicHash::hash(AccountKey(account).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
  return QDir(folder).filePath(QStringLiteral("headlines-") + QString::fromLatin1(hash) +
                               QStringLiteral(".cache"));
}

void THeadlineCache::Load(const QString& folder, const TAccount& account) {
  Headlines_.clear();
  Seen.clear();
  Path_ = FilePath(folder, account);
  Key_ = AccountKey(account);
  QFile file(Path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  // The payload is checked whole before a byte of it is believed.
  QDataStream in(&file);
  in.setVersion(kStreamVersion);
  QByteArray magic, payload, digest;
  quint32 version = 0;
  in >> magic >> version >> payload >> digest;
  if (in.status() != QDataStream::Ok || magic != kCacheMagic || version != kCacheVersion ||
      digest != Digest(payload)) {
    return;
  }
  QDataStream data(payload);
  data.setVersion(kStreamVersion);
  QString key;
  quint32 count = 0;
  data >> key >> count;
  if (data.status() != QDataStream::Ok || key != Key_) return;
  std::map<std::string, THeadline> headlines;
  for (quint32 i = 0; i < count && data.status() == QDataStream::Ok; ++i) {
    QByteArray id;
    THeadline headline;
    data >> id >> headline.Name >> headline.Subject >> headline.Complete;
    headlines[id.toStdString()] = headline;
  }
  std::set<std::string> seen;
  quint32 seenCount = 0;
  data >> seenCount;
  for (quint32 i = 0; i < seenCount && data.status() == QDataStream::Ok; ++i) {
    QByteArray id;
    data >> id;
    seen.insert(id.toStdString());
  }
  if (data.status() != QDataStream::Ok) return;
  Headlines_ = std::move(headlines);
  Seen = std::move(seen);
}

bool THeadlineCache::Save() const {
  if (Path_.isEmpty()) return false;
  const QString folder = QFileInfo(Path_).absolutePath();
  if (!QDir().mkpath(folder)) return false;
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QByteArray payload;
  {
    QDataStream data(&payload, QIODevice::WriteOnly);
    data.setVersion(kStreamVersion);
    data << Key_ << static_cast<quint32>(Headlines_.size());
    for (const auto& [id, headline] : Headlines_) {
      data << Bytes(id) << headline.Name << headline.Subject << headline.Complete;
    }
    data << static_cast<quint32>(Seen.size());
    for (const std::string& id : Seen) data << Bytes(id);
  }
  QSaveFile file(Path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  QDataStream out(&file);
  out.setVersion(kStreamVersion);
  out << QByteArray(kCacheMagic) << kCacheVersion << payload << Digest(payload);
  return out.status() == QDataStream::Ok && file.commit();
}

void THeadlineCache::KeepOnly(const std::unordered_set<std::string>& ids) {
  std::erase_if(Headlines_, [&](const auto& entry) { return !ids.contains(entry.first); });
  std::erase_if(Seen, [&](const std::string& id) { return !ids.contains(id); });
}

const THeadline* THeadlineCache::Find(const std::string& id) const {
  const auto found = Headlines_.find(id);
  return found == Headlines_.end() ? nullptr : &found->second;
}

void THeadlineCache::Put(const std::string& id, const THeadline& headline) { Headlines_[id] = headline; }

// --- TCheckEngine -------------------------------------------------------------------

namespace {

// Ends the session that this handler opened, whichever way the handler is
// left; never a session that another handler has open.
class TSession {
 public:
  explicit TSession(TMailbox& mailbox) : Mailbox_(mailbox) {}
  ~TSession() { End(); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  bool Open() {
    Open_ = Mailbox_.Connect();
    return Open_;
  }
  void End() noexcept {
    if (!Open_) return;
    Open_ = false;
    Mailbox_.Quit();
  }

 private:
  TMailbox& Mailbox_;
  bool Open_ = false;
};

bool IsSecurityFailure(TPop3Failure failure) {
  return failure == TPop3Failure::Tls || failure == TPop3Failure::NoStls;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

TCheckResult Result(TCheckResult::TDisplay display, bool reached = false, const QString& tip = {}) {
  TCheckResult result;
  result.Display = display;
  result.Reached = reached;
  result.Tip = tip;
  return result;
}

}  // namespace

// The listing of one check: the ids by number (empty: none that can be
// trusted) and the numbers still to announce.
struct TCheckEngine::TListing {
  int Total = 0;
  bool HasIds = false;
  // By number, entry 0 unused: the mailbox's, valid until its next UIDL.
  const std::vector<std::string>* Ids = nullptr;
  std::vector<int> Pending;      // numbers, ascending

  const std::string& Id(int number) const {
    static const std::string none;
    if (Ids == nullptr || number < 0 || static_cast<std::size_t>(number) >= Ids->size()) return none;
    return (*Ids)[static_cast<std::size_t>(number)];
  }
};

TCheckEngine::TCheckEngine(std::unique_ptr<TMailbox> mailbox)
    : CacheFolder(THeadlineCache::DefaultFolder()), Mailbox_(std::move(mailbox)) {}

TCheckEngine::~TCheckEngine() = default;

void TCheckEngine::UseAccount(const TCheckSettings& settings) {
  TAccount account = Mailbox_->Account();
  if (settings.Exists) {
    if (!settings.Host.isEmpty()) account.Host = settings.Host;
    if (!settings.UserName.isEmpty()) account.UserName = Utf8(settings.UserName);
    if (!settings.Password.isEmpty()) account.Password = Utf8(settings.Password);
    account.Security = settings.Security;
    account.Port = settings.Port;
    account.TrustedCertificate = settings.TrustedCertificate;
    OnlyNew_ = settings.OnlyNew;
  }
  Mailbox_->SetAccount(account);
}

TCheckResult TCheckEngine::Check(const TCheckSettings& settings, int lastCount, bool online,
                                 const TAnnounce& announce) {
  UseAccount(settings);
  const int mode = settings.Exists ? settings.FilterMode : 0;
  if (mode < 0 || mode > 2 || !online || Mailbox_->Account().Host.isEmpty()) return {};
  if (Mailbox_->Account().Password.empty()) {
    return Result(TCheckResult::TDisplay::Failure, false, TipPasswordMissing());
  }
  TPhaseScope phase(*this, TCheckPhase::WaitingOnServer);
  // Past the deadline the session is ended: the wait in progress returns, and
  // every later request fails at once.
  bool pastDeadline = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    pastDeadline = true;
    Mailbox_->Abort();
  });
  deadline.start(Deadline);
  TCheckResult result = Run(settings, lastCount, announce);
  if (!pastDeadline) return result;
  // The announcement has been made: its items stay, with what came.
  if (result.Display == TCheckResult::TDisplay::Announced) {
    result.Failure = Unreached(true).Tip;
    return result;
  }
  return Unreached(true);
}

TCheckResult TCheckEngine::Unreached(bool deadline) const {
  TCheckResult result = Result(TCheckResult::TDisplay::Failure);
  const QString& host = Mailbox_->Account().Host;
  if (deadline) {
    result.Tip = TipCheckTooLong(host);
  } else if (IsSecurityFailure(Mailbox_->LastFailure())) {
    result.Tip = TipSecureConnectionFailed(Mailbox_->LastError());
    result.Refused = Mailbox_->RefusedCertificate();
  } else {
    result.Tip = TipServerUnreachable(host, Mailbox_->LastFailure(), Mailbox_->LastError());
  }
  return result;
}

TCheckResult TCheckEngine::Run(const TCheckSettings& settings, int lastCount, const TAnnounce& announce) {
  using TDisplay = TCheckResult::TDisplay;
  const int mode = settings.Exists ? settings.FilterMode : 0;
  const QString filterText = settings.Exists ? settings.FilterText : QString();

  TSession session(*Mailbox_);
  if (!session.Open()) {
    // A session still open is another handler's (a preview, a check that
    // this one runs inside): nothing changes.
    if (Mailbox_->LastFailure() == TPop3Failure::NotReady) return {};
    return Unreached(false);
  }
  if (!Mailbox_->Login()) {
    // Only a refused user name or password is a failed login; a session
    // that ended on the way never reached the mailbox.
    switch (Mailbox_->LastFailure()) {
      case TPop3Failure::Temporary:
      case TPop3Failure::TimeOut:
      case TPop3Failure::Closed:
      case TPop3Failure::Connection:
      case TPop3Failure::TooLarge:
        return Unreached(false);
      default:
        break;
    }
    TCheckResult refused = Result(TDisplay::LoginRefused, true, TipT6());
    refused.IconFile = mode == 2;
    return refused;
  }

  // The listing, with the ids that let the cache answer for a message.
  TListing listing;
  listing.Total = Mailbox_->MessageCount();
  const QString key = THeadlineCache::FilePath(CacheFolder, Mailbox_->Account());
  if (key != CacheAccountKey_) {
    Cache_.Load(CacheFolder, Mailbox_->Account());
    CacheAccountKey_ = key;
  }
  bool cacheChanged = false;
  if (listing.Total > 0 && Mailbox_->ReadUniqueIds()) {
    listing.Ids = &Mailbox_->UniqueIds();
    listing.HasIds = true;
  }
  if (listing.Total == 0 || listing.HasIds) {
    std::unordered_set<std::string> present;
    present.reserve(static_cast<std::size_t>(listing.Total));
    for (int n = 1; n <= listing.Total; ++n) {
      if (!listing.Id(n).empty()) present.insert(listing.Id(n));
    }
    const std::size_t before = Cache_.Size() + Cache_.Seen.size();
    Cache_.KeepOnly(present);
    cacheChanged = Cache_.Size() + Cache_.Seen.size() != before;
  }
  for (int n = 1; n <= listing.Total; ++n) {
    if (OnlyNew_ && Cache_.Seen.contains(listing.Id(n))) continue;
    listing.Pending.push_back(n);
  }

  TCheckResult result = Result(TDisplay::Kept, true);
  std::vector<int> counted;
  if (mode == 0) {
    counted = listing.Pending;
    const int total = static_cast<int>(counted.size());
    if (listing.Total <= 0 || total == 0) {
      result = Result(TDisplay::NothingPending, true, TipT2());
    } else if (lastCount == 0 || total > lastCount) {
      result.Display = TDisplay::Announced;
      result.Tip = TipT1(total);
      if (announce) announce(total, result.Tip);
      const std::vector<int> shown(counted.end() - std::min(total, kMaxPendingItems), counted.end());
      const std::size_t cached = Cache_.Size();
      const auto headlines = Headlines(shown, listing);
      cacheChanged = cacheChanged || Cache_.Size() != cached;
      result.Items = Items(counted, listing, headlines, lastCount == 0 ? kSeparatorFirst : kSeparatorOther);
    }
  } else if (listing.Total <= 0) {
    result = Result(TDisplay::NothingPending, true, TipT4(filterText));
  } else {
    const std::size_t cached = Cache_.Size();
    const auto headlines = Headlines(listing.Pending, listing);
    cacheChanged = cacheChanged || Cache_.Size() != cached;
    std::map<int, THeadline> matching;
    for (const auto& [number, headline] : headlines) {
      if (FilterMatches(mode == 1 ? headline.Name : headline.Subject, filterText)) {
        counted.push_back(number);
        matching.emplace(number, headline);
      }
    }
    const int matches = static_cast<int>(counted.size());
    if (matches != 0 && (lastCount == 0 || matches > lastCount)) {
      result.Display = TDisplay::Announced;
      result.Tip = TipT3(matches, filterText);
      if (announce) announce(matches, result.Tip);
      result.Items = Items(counted, listing, matching, kSeparatorOther);
    } else if (matches == 0) {
      result = Result(TDisplay::NothingPending, true, mode == 1 ? TipT4(filterText) : TipT5(filterText));
    }
  }

  Counted_.clear();
  for (int n : counted) {
    if (!listing.Id(n).empty()) Counted_.insert(listing.Id(n));
  }
  if (cacheChanged) Cache_.Save();
  return result;
}

std::map<int, THeadline> TCheckEngine::Headlines(const std::vector<int>& numbers, const TListing& listing) {
  std::map<int, THeadline> headlines;
  std::vector<int> missing;
  for (int n : numbers) {
    const std::string& id = listing.Id(n);
    if (const THeadline* cached = id.empty() ? nullptr : Cache_.Find(id)) {
      headlines.emplace(n, *cached);
    } else {
      headlines.emplace(n, THeadline{});  // unknown until fetched
      missing.push_back(n);
    }
  }
  if (missing.empty()) return headlines;
  Mailbox_->RetrieveHeaders(missing, [&](int number, const std::string* header) {
    if (header == nullptr || !headlines.contains(number)) return;
    THeadline headline = HeadlineOf(*header);
    if (const std::string& id = listing.Id(number); !id.empty()) Cache_.Put(id, headline);
    headlines[number] = std::move(headline);
  });
  return headlines;
}

std::vector<TPendingItem> TCheckEngine::Items(const std::vector<int>& numbers, const TListing& listing,
                                              const std::map<int, THeadline>& headlines,
                                              const char* separator) {
  const int count = static_cast<int>(numbers.size());
  const int shown = std::min(count, kMaxPendingItems);
  std::vector<TPendingItem> items;
  items.reserve(static_cast<std::size_t>(shown) + 1);
  for (auto n = numbers.end() - shown; n != numbers.end(); ++n) {
    const auto found = headlines.find(*n);
    const THeadline headline = found == headlines.end() ? THeadline{} : found->second;
    items.push_back({PendingCaption(headline.Name, separator, headline.Subject), *n, listing.Id(*n), true,
                     PendingLine(headline.Name, separator, headline.Subject)});
  }
  if (count > shown) items.push_back({MoreMessagesCaption(count - shown), 0, {}, false, {}});
  return items;
}

void TCheckEngine::MailProgramStarted() {
  if (OnlyNew_ && !Counted_.empty()) {
    Cache_.Seen.insert(Counted_.begin(), Counted_.end());
    Cache_.Save();
  }
  TPhaseScope phase(*this, TCheckPhase::WaitingOnServer);
  TSession session(*Mailbox_);
  session.Open();
}

TCheckEngine::TPreview::TPreview(TCheckEngine& engine, int number, const std::string& uniqueId)
    : Engine_(engine) {
  TPhaseScope phase(engine, TCheckPhase::WaitingOnServer);
  TMailbox& mailbox = *engine.Mailbox_;
  if (!mailbox.Connect()) return;
  Open_ = true;
  if (!mailbox.Login()) return;
  if (!uniqueId.empty()) {
    // The item's number may name another message by now: the id tells.
    std::string id;
    if (!mailbox.UniqueId(number, id) || id != uniqueId) {
      if (!mailbox.ReadUniqueIds()) return;
      const auto& ids = mailbox.UniqueIds();
      const auto found = std::find(ids.begin(), ids.end(), uniqueId);
      if (found == ids.end()) return;
      number = static_cast<int>(found - ids.begin());
    }
  }
  Fetched_ = mailbox.Peek(number, Message_);
  TooLarge_ = Fetched_ && mailbox.LastMessageCut();
}

TCheckEngine::TPreview::~TPreview() {
  if (Open_) Engine_.Mailbox_->Quit();
}

void TCheckEngine::Abort() { Mailbox_->Abort(); }

}  // namespace mavik
