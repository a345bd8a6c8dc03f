#include "engine/headlinecache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <optional>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

#include "mail/mailerror.h"
#include "mail/headerutil.h"
#include "mail/message.h"
#include "text/messagetext.h"

namespace mavik {

// --- Headlines ------------------------------------------------------------------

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

// text cut to at most bound code units, a surrogate pair across the bound
// dropped whole; a null text stays null.
QString Bounded(const QString& text, qsizetype bound) {
  if (text.size() <= bound) return text;
  qsizetype cut = bound;
  if (cut > 0 && text[cut - 1].isHighSurrogate() && text[cut].isLowSurrogate()) --cut;
  return text.left(cut);
}

THeadline Bounded(const THeadline& headline) {
  return {Bounded(headline.Name, kMaxHeadlineName), Bounded(headline.Subject, kMaxHeadlineSubject),
          headline.Complete};
}

}  // namespace

THeadline HeadlineOf(const std::string& header) {
  mail::TMailMessage message;
  // The entries a headline reads (and the one that tells how the parser
  // goes on after the header): the others, often most of a header, are not
  // made. Past the header bound the parser cuts the header: then the whole
  // is read, as the parser cuts it.
  static constexpr std::string_view kHeadlineEntries[] = {"From", "Subject", "Content-Type"};
  const std::string entries = header.size() <= message.ParseLimits.MaxHeaderBytes
                                  ? mail::HeaderEntriesNamed(header, kHeadlineEntries)
                                  : header;
  bool complete = true;
  try {
    message.Fill(entries, true);
  } catch (const mail::EMailError&) {
    complete = false;  // what was read before the fault is kept
  }
  return Bounded(THeadline{SenderNameText(message), SubjectText(message), complete});
}

namespace {

#ifndef _WIN32
class TFd {
 public:
  explicit TFd(int fd) : Fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd_ >= 0) ::close(Fd_);
  }
  int Get() const { return Fd_; }
  explicit operator bool() const { return Fd_ >= 0; }

 private:
  int Fd_;
};

// As OpenSSH trusts its files: the user's own, writable by nobody else.
bool Trusted(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder opened as a directory, never through a symlink; -1 when it
// cannot be.
int OpenFolder(const QByteArray& folder) {
  return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool TrustedFolder(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && Trusted(st);
}

// The bytes of the file name in the trusted folder, or nothing when the
// folder or the file is not trusted, is not a regular file or is over
// kMaxCacheFileBytes.
std::optional<QByteArray> ReadCacheFile(const QString& folder, const QString& name) {
  const TFd dir(OpenFolder(QFile::encodeName(folder)));
  if (!dir || !TrustedFolder(dir.Get())) return std::nullopt;
  const TFd file(::openat(dir.Get(), QFile::encodeName(name).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st) ||
      st.st_size > kMaxCacheFileBytes) {
    return std::nullopt;
  }
  // Never more than the size fstat gave: a file that grows meanwhile is cut
  // there (and its digest then tells).
  QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
  qsizetype read = 0;
  while (read < bytes.size()) {
    const ssize_t got = ::read(file.Get(), bytes.data() + read, static_cast<std::size_t>(bytes.size() - read));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read += got;
  }
  bytes.truncate(read);
  return bytes;
}

// True for name + "." + six letters or digits.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 7 || !entry.starts_with(name) || entry[name.size()] != '.') return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, entry.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the temporary files of name in the trusted folder dir that a
// killed save left: regular files of the user's older than
// kStaleTemporarySeconds.
void RemoveStaleTemporaries(int dir, std::string_view name) {
  const int listed = ::dup(dir);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  ::rewinddir(entries);
  const std::time_t before = std::time(nullptr) - kStaleTemporarySeconds;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    if (!IsTemporaryOf(entry->d_name, name)) continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_mtime < before) {
      stale.emplace_back(entry->d_name);
    }
  }
  ::closedir(entries);
  for (const std::string& entry : stale) ::unlinkat(dir, entry.c_str(), 0);
}

// A new temporary file of name in dir, mode 0600; its name in temporary.
int CreateTemporary(int dir, const std::string& name, std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = name + '.';
    for (int i = 0; i < 6; ++i) temporary += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // whatever the umask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool WriteAll(int fd, const QByteArray& bytes) {
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t put =
        ::write(fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += put;
  }
  return true;
}
#else
std::optional<QByteArray> ReadCacheFile(const QString& folder, const QString& name) {
  QFile file(QDir(folder).filePath(name));
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCacheFileBytes) return std::nullopt;
  return file.readAll();
}
#endif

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
  Read.clear();
  Path_ = FilePath(folder, account, protocol);
  Key_ = AccountKey(account, protocol);
  const QFileInfo path(Path_);
  const std::optional<QByteArray> bytes = ReadCacheFile(path.absolutePath(), path.fileName());
  if (!bytes) return;
  // The payload is checked whole before a byte of it is believed.
  QDataStream in(*bytes);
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
    headlines[id.toStdString()] = Bounded(headline);
  }
  std::set<std::string> seen;
  quint32 seenCount = 0;
  data >> seenCount;
  for (quint32 i = 0; i < seenCount && data.status() == QDataStream::Ok; ++i) {
    QByteArray id;
    data >> id;
    seen.insert(id.toStdString());
  }
  // The read ids come last: a file of a version without them has none.
  std::set<std::string> read;
  if (!data.atEnd()) {
    quint32 readCount = 0;
    data >> readCount;
    for (quint32 i = 0; i < readCount && data.status() == QDataStream::Ok; ++i) {
      QByteArray id;
      data >> id;
      read.insert(id.toStdString());
    }
  }
  if (data.status() != QDataStream::Ok) return;
  Headlines_ = std::move(headlines);
  Seen = std::move(seen);
  Read = std::move(read);
}

bool THeadlineCache::Save() const {
  if (Path_.isEmpty()) return false;
  const QFileInfo path(Path_);
  const QString folder = path.absolutePath();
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
  if (!Read.empty()) {
    data.Number(static_cast<quint32>(Read.size()));
    for (const std::string& id : Read) data.Bytes(id.data(), id.size());
  }
  QByteArray bytes;
  TStreamWriter out(bytes);
  out.Bytes(kCacheMagic, sizeof kCacheMagic - 1);
  out.Number(kCacheVersion);
  out.Bytes(payload.constData(), static_cast<std::size_t>(payload.size()));
  const QByteArray digest = Digest(payload);
  out.Bytes(digest.constData(), static_cast<std::size_t>(digest.size()));
#ifndef _WIN32
  // Written beside the file and renamed over it: a reader sees the old file
  // or the new one, never a part. Not synced to disk, which would hold the
  // check for the disk's time at every change: after a system crash the file
  // may be the old one or empty, which its digest tells (the cache is
  // rebuilt).
  const QByteArray folderName = QFile::encodeName(folder);
  bool made = false;
  struct stat st;
  if (::lstat(folderName.constData(), &st) != 0) {
    if (errno != ENOENT || !QDir().mkpath(QFileInfo(folder).absolutePath())) return false;
    made = ::mkdir(folderName.constData(), 0700) == 0;
    if (!made && errno != EEXIST) return false;  // another save may have just made it
  }
  const TFd dir(OpenFolder(folderName));
  if (!dir) return false;
  if (made) ::fchmod(dir.Get(), 0700);  // whatever the umask; only a folder made here
  if (!TrustedFolder(dir.Get())) return false;
  const std::string name = QFile::encodeName(path.fileName()).toStdString();
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && !Trusted(st)) {
    return false;
  }
  RemoveStaleTemporaries(dir.Get(), name);
  std::string temporary;
  const int fd = CreateTemporary(dir.Get(), name, temporary);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  if (::close(fd) != 0 || !written || ::renameat(dir.Get(), temporary.c_str(), dir.Get(), name.c_str()) != 0) {
    ::unlinkat(dir.Get(), temporary.c_str(), 0);
    return false;
  }
  return true;
#else
  const bool made = !QFileInfo::exists(folder);
  if (!QDir().mkpath(folder)) return false;
  if (made) QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QSaveFile file(Path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return file.write(bytes) == bytes.size() && file.commit();
#endif
}

bool THeadlineCache::KeepOnly(const std::unordered_set<std::string_view>& ids) {
  const std::size_t dropped = std::erase_if(Headlines_, [&](const auto& entry) { return !ids.contains(entry.first); }) +
                              std::erase_if(Seen, [&](const std::string& id) { return !ids.contains(id); }) +
                              std::erase_if(Read, [&](const std::string& id) { return !ids.contains(id); });
  return dropped != 0;
}

const THeadline* THeadlineCache::Find(const std::string& id) const {
  const auto found = Headlines_.find(id);
  return found == Headlines_.end() ? nullptr : &found->second;
}

void THeadlineCache::Put(const std::string& id, const THeadline& headline) { Headlines_[id] = Bounded(headline); }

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
