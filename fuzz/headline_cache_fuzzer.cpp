// Feeds one input to THeadlineCache::Load as the file of a fixed account in a
// private folder (mode 0700, file 0600, so the cache trusts both), then
// saves what was read and reads it again. The first byte chooses what the
// file holds: even, the rest of the input as it is; odd, the rest as the
// payload of a file whose envelope (magic, version, digest) is right, so that
// the reading of the entries is reached. Checked for every input: the entries
// read are no more than the bytes can hold, the save succeeds, and reading
// what it wrote gives the same entries, which the next save writes to the
// same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/headlinecache.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The smallest entry: the lengths of its id, name and subject, and its flag.
constexpr std::size_t kMinEntryBytes = 4 + 4 + 4 + 1;
// The smallest announced id: its length.
constexpr std::size_t kMinSeenBytes = 4;

const mavik::TAccount& Account() {
  static const mavik::TAccount account = [] {
    mavik::TAccount a;
    a.Host = QStringLiteral("pop.example.org");
    a.Port = 110;
    a.UserName = "alice";
    return a;
  }();
  return account;
}

// The private folder, made once for the whole run (mode 0700 whatever the
// umask) and removed with the account's file at exit. Both paths live until
// then: they are never destroyed, so the exit handler can still read them.
struct TPaths {
  QString Folder;
  QString File;
};

const TPaths& Paths() {
  static const TPaths* paths = [] {
    std::string folder = "/tmp/headline-cache-fuzz-XXXXXX";
    Check(::mkdtemp(folder.data()) != nullptr);
    Check(::chmod(folder.c_str(), 0700) == 0);
    auto* made = new TPaths{QString::fromStdString(folder), {}};
    made->File = mavik::THeadlineCache::FilePath(made->Folder, Account());
    std::atexit([] {
      QFile::remove(Paths().File);
      ::rmdir(QFile::encodeName(Paths().Folder).constData());
    });
    return made;
  }();
  return *paths;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(::fchmod(fd, 0600) == 0);
  Check(::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size());
  Check(::close(fd) == 0);
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  Check(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

// A file with a right envelope around payload, as QDataStream (Qt 6.0,
// big-endian) writes it.
QByteArray Enveloped(const QByteArray& payload) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << QByteArray("MAVIKHC") << quint32{1} << payload
      << QCryptographicHash::hash(payload, QCryptographicHash::Blake2b_256);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  const QByteArray file = (data[0] & 1) ? Enveloped(rest) : rest;
  const QString& path = Paths().File;
  WriteFile(path, file);

  mavik::THeadlineCache first;
  first.Load(Paths().Folder, Account());
  const std::size_t bytes = static_cast<std::size_t>(file.size());
  Check(first.Size() <= bytes / kMinEntryBytes);
  Check(first.Seen.size() <= bytes / kMinSeenBytes);
  Check(first.Save());
  const QByteArray saved = ReadFile(path);

  mavik::THeadlineCache second;
  second.Load(Paths().Folder, Account());
  Check(second.Size() == first.Size());
  Check(second.Seen == first.Seen);
  Check(second.Save());
  Check(ReadFile(path) == saved);
  return 0;
}
