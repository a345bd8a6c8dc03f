#include "engine/headlinecache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>

#include "mail/mailerror.h"
#include "mail/message.h"
#include "text/messagetext.h"

namespace mavik {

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

// POP3's key is the one written before the protocol was part of it, so that
// those files are still read; any other protocol leads its key.
QString AccountKey(const TAccount& account, std::string_view protocol) {
  QString key = account.Host + u'\n' + QString::number(account.Port) + u'\n' + QString::fromStdString(account.UserName);
  if (protocol != kPop3Protocol) key.prepend(QString::fromLatin1(protocol.data(), qsizetype(protocol.size())) + u'\n');
  return key;
}

// What tells a damaged file: a digest of its payload (BLAKE2b, the fastest
// of Qt's; the file is the user's own, so no key is needed).
QByteArray Digest(const QByteArray& payload) {
  return QCryptographicHash::hash(payload, QCryptographicHash::Blake2b_256);
}

// Writes what QDataStream (kStreamVersion, big-endian) writes for the same
// values, straight into one buffer: a QDataStream on a buffer costs a device
// write per value, which made saving a large mailbox's cache slower than
// its check.
class TStreamWriter {
 public:
  explicit TStreamWriter(QByteArray& out) : Out_(out) {}
  void Number(quint32 value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    Out_.append(bytes, 4);
  }
  void Flag(bool value) { Out_.append(value ? '\1' : '\0'); }
  void Bytes(const char* data, std::size_t size) {
    Number(static_cast<quint32>(size));
    Out_.append(data, static_cast<qsizetype>(size));
  }
  void Text(const QString& text) {
    if (text.isNull()) return Number(kNull);
    Number(static_cast<quint32>(text.size()) * 2);
    const qsizetype at = Out_.size();
    Out_.resize(at + text.size() * 2);
    char* to = Out_.data() + at;
    for (const QChar c : text) {
      *to++ = static_cast<char>(c.unicode() >> 8);
      *to++ = static_cast<char>(c.unicode() & 0xff);
    }
  }

 private:
  static constexpr quint32 kNull = 0xffffffff;
  QByteArray& Out_;
};

}  // namespace

QString THeadlineCache::DefaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Mavik");
}

QString THeadlineCache::FilePath(const QString& folder, const TAccount& account, std::string_view protocol) {
  const QByteArray hash =
      QCryptographicHash::hash(AccountKey(account, protocol).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
  return QDir(folder).filePath(QStringLiteral("headlines-") + QString::fromLatin1(hash) +
                               QStringLiteral(".cache"));
}

void THeadlineCache::Load(const QString& folder, const TAccount& account, std::string_view protocol) {
  Headlines_.clear();
  Seen.clear();
  Path_ = FilePath(folder, account, protocol);
  Key_ = AccountKey(account, protocol);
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
  payload.reserve(static_cast<qsizetype>(Headlines_.size()) * 128);
  TStreamWriter data(payload);
  data.Text(Key_);
  data.Number(static_cast<quint32>(Headlines_.size()));
  for (const auto& [id, headline] : Headlines_) {
    data.Bytes(id.data(), id.size());
    data.Text(headline.Name);
    data.Text(headline.Subject);
    data.Flag(headline.Complete);
  }
  data.Number(static_cast<quint32>(Seen.size()));
  for (const std::string& id : Seen) data.Bytes(id.data(), id.size());
  QByteArray bytes;
  TStreamWriter out(bytes);
  out.Bytes(kCacheMagic, sizeof kCacheMagic - 1);
  out.Number(kCacheVersion);
  out.Bytes(payload.constData(), static_cast<std::size_t>(payload.size()));
  const QByteArray digest = Digest(payload);
  out.Bytes(digest.constData(), static_cast<std::size_t>(digest.size()));
#ifdef Q_OS_UNIX
  // Written beside the file and renamed over it: a reader sees the old file
  // or the new one, never a part. Not synced to disk, which would hold the
  // check for the disk's time at every change: after a system crash the file
  // may be the old one or empty, which its digest tells (the cache is
  // rebuilt).
  QTemporaryFile file(Path_ + QStringLiteral(".XXXXXX"));  // mode 0600
  if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) return false;
  if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(Path_).constData()) != 0) {
    return false;
  }
  file.setAutoRemove(false);
  return true;
#else
  QSaveFile file(Path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return file.write(bytes) == bytes.size() && file.commit();
#endif
}

bool THeadlineCache::KeepOnly(const std::unordered_set<std::string_view>& ids) {
  const std::size_t dropped = std::erase_if(Headlines_, [&](const auto& entry) { return !ids.contains(entry.first); }) +
                              std::erase_if(Seen, [&](const std::string& id) { return !ids.contains(id); });
  return dropped != 0;
}

const THeadline* THeadlineCache::Find(const std::string& id) const {
  const auto found = Headlines_.find(id);
  return found == Headlines_.end() ? nullptr : &found->second;
}

void THeadlineCache::Put(const std::string& id, const THeadline& headline) { Headlines_[id] = headline; }

// --- TOnlyNew -----------------------------------------------------------------------

void TOnlyNew::Counted(std::vector<std::string> ids) {
  Counted_.clear();
  if (!Enabled) return;
  for (std::string& id : ids) Counted_.insert(std::move(id));
}

bool TOnlyNew::MailProgramStarted() {
  if (!Enabled || Counted_.empty()) return false;
  Cache_.Seen.insert(Counted_.begin(), Counted_.end());
  Cache_.Save();
  return true;
}

}  // namespace mavik
