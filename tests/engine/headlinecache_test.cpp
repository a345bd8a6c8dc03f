// The headline cache's file as what a neighbour or a hostile server can make
// of it: what stands in the file's place (a FIFO, a symlink, a huge file),
// folders and files that others can write or own, headlines over their
// bounds, and the temporary files a killed save leaves.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "engine/headlinecache.h"
#include "mail/mailerror.h"
#include "mail/message.h"
#include "text/messagetext.h"
#include "qtprint.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace mavik {
namespace {

TAccount Alice() {
  TAccount account;
  account.Host = QStringLiteral("pop.exemple.fr");
  account.UserName = "alice";
  return account;
}

const THeadline kAnne = {QStringLiteral("Anne"), QStringLiteral("Un"), true};

// Writes the cache of alice with one headline (a1, kAnne) into folder, with
// the program's own writer.
void SaveAnne(const QString& folder) {
  THeadlineCache cache;
  cache.Load(folder, Alice());
  cache.Put("a1", kAnne);
  ASSERT_TRUE(cache.Save());
}

QByteArray Contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A cache file as a writer other than the program's would make it (an older
// one, or a hostile one): alice's key and one headline, whatever its length.
QByteArray ForgedFile(const std::string& id, const THeadline& headline) {
  QByteArray payload;
  {
    QDataStream data(&payload, QIODevice::WriteOnly);
    data.setVersion(QDataStream::Qt_6_0);
    data << QStringLiteral("pop.exemple.fr\n110\nalice") << quint32(1) << QByteArray::fromStdString(id) << headline.Name
         << headline.Subject << headline.Complete << quint32(0);
  }
  QByteArray file;
  QDataStream out(&file, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << QByteArray("MAVIKHC") << quint32(1) << payload
      << QCryptographicHash::hash(payload, QCryptographicHash::Blake2b_256);
  return file;
}

// --- Headlines over their bounds ------------------------------------------------

// Sender name 256 code units, subject 1,000, at the bound and one past it,
// cut so that a surrogate pair is kept whole or dropped whole; the same
// whether the headline is put in the cache or read from a file written by
// another writer.
// A headline reads only the From, Subject and Content-Type entries of a
// header: on every message of the corpora it is the one a parse of the whole
// header gives, name, subject and whether the parse went to its end.
TEST(HeadlineOfTest, TheSameAsAParseOfTheWholeHeaderOnTheCorpora) {
  std::vector<corpus::Message> messages;
  try {
    messages = corpus::LoadFolder(corpus::SpamAssassinFolder(), "spamassassin");
    for (corpus::Message& m : corpus::LoadFolder(corpus::PythonEmailFolder(), "python-email")) {
      messages.push_back(std::move(m));
    }
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << error.what();
  }
  ASSERT_GT(messages.size(), 1000u);
  auto cut = [](const QString& text, qsizetype bound) {
    qsizetype at = std::min(text.size(), bound);
    if (at > 0 && at < text.size() && text[at - 1].isHighSurrogate()) --at;
    return text.left(at);
  };
  int differ = 0;
  for (const corpus::Message& m : messages) {
    const std::size_t end = m.text.find("\r\n\r\n");
    // As TOP n 0 gives it: the header and its empty line.
    const std::string header = end == std::string::npos ? m.text : m.text.substr(0, end + 4);
    mail::TMailMessage whole;
    bool complete = true;
    try {
      whole.Fill(header, true);
    } catch (const mail::EMailError&) {
      complete = false;
    }
    const THeadline expected{cut(SenderNameText(whole), kMaxHeadlineName), cut(SubjectText(whole), kMaxHeadlineSubject),
                             complete};
    const THeadline got = HeadlineOf(header);
    if (got != expected && ++differ <= 5) {
      ADD_FAILURE() << m.name << ": " << got.Name.toStdString() << " | " << got.Subject.toStdString() << " instead of "
                    << expected.Name.toStdString() << " | " << expected.Subject.toStdString();
    }
  }
  EXPECT_EQ(differ, 0);
}

TEST(HeadlineBoundsTest, HeadlinesAreCutAtTheirBoundsAtACharacterBoundary) {
  const QString smiley = QStringLiteral("\U0001F600");
  struct Case {
    const char* name;
    THeadline given;
    THeadline kept;
  };
  const Case rows[] = {
      {"subject of 50 KB",
       {QStringLiteral("Anne"), QString(50000, u'x'), true},
       {QStringLiteral("Anne"), QString(1000, u'x'), true}},
      {"subject at its bound",
       {QStringLiteral("Anne"), QString(1000, u'x'), false},
       {QStringLiteral("Anne"), QString(1000, u'x'), false}},
      {"subject one past its bound",
       {QStringLiteral("Anne"), QString(1001, u'x'), true},
       {QStringLiteral("Anne"), QString(1000, u'x'), true}},
      {"pair across the subject's bound",
       {QString(), QString(999, u'a') + smiley + QStringLiteral("b"), true},
       {QString(), QString(999, u'a'), true}},
      {"pair ending at the subject's bound, another after it",
       {QString(), QString(998, u'a') + smiley + smiley, true},
       {QString(), QString(998, u'a') + smiley, true}},
      {"name at its bound",
       {QString(256, u'n'), QStringLiteral("Un"), true},
       {QString(256, u'n'), QStringLiteral("Un"), true}},
      {"name one past its bound",
       {QString(257, u'n'), QStringLiteral("Un"), true},
       {QString(256, u'n'), QStringLiteral("Un"), true}},
      {"name of 50 KB", {QString(50000, u'n'), QString(), true}, {QString(256, u'n'), QString(), true}},
      {"pair across the name's bound",
       {QString(255, u'n') + smiley, QStringLiteral("Un"), true},
       {QString(255, u'n'), QStringLiteral("Un"), true}},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
      THeadlineCache cache;
      cache.Load(folder.path(), Alice());
      cache.Put("p1", c.given);
      const THeadline* put = cache.Find("p1");
      ASSERT_NE(put, nullptr);
      EXPECT_EQ(*put, c.kept) << "put";
      EXPECT_EQ(put->Name.isNull(), c.kept.Name.isNull());
      ASSERT_TRUE(cache.Save());
    }
    const QString path = THeadlineCache::FilePath(folder.path(), Alice());
    {
      THeadlineCache cache;
      cache.Load(folder.path(), Alice());
      const THeadline* saved = cache.Find("p1");
      ASSERT_NE(saved, nullptr);
      EXPECT_EQ(*saved, c.kept) << "saved and read back";
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(ForgedFile("f1", c.given));
    file.close();
    THeadlineCache cache;
    cache.Load(folder.path(), Alice());
    const THeadline* read = cache.Find("f1");
    ASSERT_NE(read, nullptr) << "the forged file was not read at all";
    EXPECT_EQ(*read, c.kept) << "read from another writer's file";
    EXPECT_EQ(read->Name.isNull(), c.kept.Name.isNull());
  }
}

#ifndef _WIN32

// The permission bits of path (not followed) in octal, "missing" when
// there is nothing there.
std::string ModeOf(const QString& path) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return "missing";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return octal;
}

bool IsRegularFile(const QString& path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void SetMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

// Only root can give a file away to another user.
constexpr uid_t kNobody = 65534;
bool CanGiveAway() { return ::geteuid() == 0; }

// Loads alice's cache from folder in this thread. A Load that waits on the
// file (a FIFO opened for reading waits for a writer) is released after a
// deadline by a writer that opens and closes it; released says so.
struct TLoaded {
  std::size_t size;
  bool released;
};
TLoaded LoadWithDeadline(THeadlineCache& cache, const QString& folder) {
  const QByteArray path = QFile::encodeName(THeadlineCache::FilePath(folder, Alice()));
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  bool released = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (returned.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    released = true;
    lock.unlock();
    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  cache.Load(folder, Alice());
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_one();
  guard.join();
  return {cache.Size(), released};
}

// --- What stands in the file's place ------------------------------------------------

// Whatever stands in the file's place, Load returns at once, reads only a
// regular file within the size bound (64 MiB: a saved file padded with zeros
// to the bound is still read, one byte more and it is not), never follows a
// symlink, and the next save replaces what stood there with the cache,
// leaving a symlink's target as it was.
TEST(HeadlineCacheFileTest, OnlyARegularFileWithinTheBoundIsRead) {
  struct Case {
    const char* name;
    // Puts something in place of path; target is a folder outside the
    // cache's that holds a cache file of alice (mode 0640).
    std::function<void(const QString& path, const QString& target)> make;
    std::size_t read;
  };
  const auto linkTo = [](const QString& to, const QString& path) {
    ASSERT_EQ(::symlink(QFile::encodeName(to).constData(), QFile::encodeName(path).constData()), 0);
  };
  const auto padTo = [](const QString& path, off_t size) {
    SaveAnne(QFileInfo(path).absolutePath());
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), size), 0);  // sparse
  };
  const Case rows[] = {
      {"the program's own file", [](const QString& path, const QString&) { SaveAnne(QFileInfo(path).absolutePath()); },
       1},
      {"FIFO",
       [](const QString& path, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
       0},
      {"symlink to a cache file of alice's",
       [&](const QString& path, const QString& target) {
         linkTo(QDir(target).filePath(QFileInfo(path).fileName()), path);
       },
       0},
      {"symlink to /dev/urandom",
       [&](const QString& path, const QString&) { linkTo(QStringLiteral("/dev/urandom"), path); }, 0},
      {"own file padded to the size bound", [&](const QString& path, const QString&) { padTo(path, 67108864); }, 1},
      {"own file one byte past the size bound", [&](const QString& path, const QString&) { padTo(path, 67108865); }, 0},
      {"sparse file of 4 GiB", [&](const QString& path, const QString&) { padTo(path, off_t{1} << 32); }, 0},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder, target;
    ASSERT_TRUE(folder.isValid() && target.isValid());
    SaveAnne(target.path());
    const QString targetFile = THeadlineCache::FilePath(target.path(), Alice());
    SetMode(targetFile, 0640);
    const QByteArray targetBytes = Contents(targetFile);
    const QString path = THeadlineCache::FilePath(folder.path(), Alice());
    c.make(path, target.path());

    THeadlineCache cache;
    const TLoaded loaded = LoadWithDeadline(cache, folder.path());
    EXPECT_FALSE(loaded.released) << "Load waited on the file";
    EXPECT_EQ(loaded.size, c.read);

    cache.Put("b2", {QStringLiteral("Bruno"), QStringLiteral("Deux"), true});
    EXPECT_TRUE(cache.Save());
    EXPECT_TRUE(IsRegularFile(path));
    THeadlineCache again;
    again.Load(folder.path(), Alice());
    EXPECT_EQ(again.Size(), c.read + 1) << "the save did not replace what stood in the file's place";
    EXPECT_EQ(ModeOf(targetFile), "0640");
    EXPECT_EQ(Contents(targetFile), targetBytes);
  }
}

// --- Folders and files that others can write or own ---------------------------------

// The folder must be a directory of the user's (not a symlink) that nobody
// else can write, the file likewise the user's and writable by nobody else;
// otherwise a file written by the program's own writer under this account
// is not read, the save writes nothing, and no mode is changed. A folder
// the program did not make keeps its mode when it is trusted.
TEST(HeadlineCacheFileTest, FolderAndFileOthersCanWriteOrOwnAreNotTrusted) {
  struct Case {
    const char* name;
    // Changes the folder (root/Mavik, 0700) or its file as the row says.
    std::function<void(const QString& root, const QString& folder, const QString& file)> make;
    bool trusted;
    const char* folderMode;  // after the save, of the folder or of a symlink's target
    const char* fileMode;
    bool needsRoot = false;
  };
  const auto chownTo = [](const QString& path, uid_t uid) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, static_cast<gid_t>(-1)), 0);
  };
  const Case rows[] = {
      {"folder 0700, file 0600", [](const QString&, const QString&, const QString&) {}, true, "0700", "0600"},
      {"folder 0755 (not made by the program)",
       [](const QString&, const QString& folder, const QString&) { SetMode(folder, 0755); }, true, "0755", "0600"},
      {"file 0644", [](const QString&, const QString&, const QString& file) { SetMode(file, 0644); }, true, "0700",
       "0600"},
      {"folder 0777", [](const QString&, const QString& folder, const QString&) { SetMode(folder, 0777); }, false,
       "0777", "0600"},
      {"folder 0770", [](const QString&, const QString& folder, const QString&) { SetMode(folder, 0770); }, false,
       "0770", "0600"},
      {"folder 0707", [](const QString&, const QString& folder, const QString&) { SetMode(folder, 0707); }, false,
       "0707", "0600"},
      {"file 0666", [](const QString&, const QString&, const QString& file) { SetMode(file, 0666); }, false, "0700",
       "0666"},
      {"file 0620", [](const QString&, const QString&, const QString& file) { SetMode(file, 0620); }, false, "0700",
       "0620"},
      {"file 0602", [](const QString&, const QString&, const QString& file) { SetMode(file, 0602); }, false, "0700",
       "0602"},
      {"folder a symlink to a folder 0755 holding alice's file",
       [](const QString& root, const QString& folder, const QString&) {
         const QString real = QDir(root).filePath(QStringLiteral("real"));
         ASSERT_EQ(::rename(QFile::encodeName(folder).constData(), QFile::encodeName(real).constData()), 0);
         SetMode(real, 0755);
         ASSERT_EQ(::symlink("real", QFile::encodeName(folder).constData()), 0);
       },
       false, "0755", "0600"},
      {"folder of another user",
       [&](const QString&, const QString& folder, const QString&) { chownTo(folder, kNobody); }, false, "0700", "0600",
       true},
      {"file of another user", [&](const QString&, const QString&, const QString& file) { chownTo(file, kNobody); },
       false, "0700", "0600", true},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !CanGiveAway()) continue;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("Mavik"));
    const QString real = root.filePath(QStringLiteral("real"));
    SaveAnne(folder);
    ASSERT_EQ(ModeOf(folder), "0700");
    const QString file = THeadlineCache::FilePath(folder, Alice());
    c.make(root.path(), folder, file);
    const QString seenFolder = QFileInfo(real).exists() ? real : folder;
    const QString seenFile = THeadlineCache::FilePath(seenFolder, Alice());
    const QByteArray bytes = Contents(seenFile);
    ASSERT_FALSE(bytes.isEmpty());

    THeadlineCache cache;
    cache.Load(folder, Alice());
    EXPECT_EQ(cache.Size(), c.trusted ? 1u : 0u);
    cache.Put("b2", {QStringLiteral("Bruno"), QStringLiteral("Deux"), true});
    EXPECT_EQ(cache.Save(), c.trusted);
    EXPECT_EQ(ModeOf(seenFolder), c.folderMode);
    EXPECT_EQ(ModeOf(seenFile), c.fileMode);
    if (!c.trusted) {
      EXPECT_EQ(Contents(seenFile), bytes) << "an untrusted file was written";
      EXPECT_EQ(QDir(seenFolder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                QStringList{QFileInfo(seenFile).fileName()});
    }
    ::chmod(QFile::encodeName(seenFolder).constData(), 0700);  // so that the folder can be removed
  }
}

// A folder the save makes is made 0700 and its file 0600, whatever the
// umask takes away.
TEST(HeadlineCacheFileTest, MissingFolderIsMadePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0022}, mode_t{0077}, mode_t{0277}, mode_t{0477}}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("Mavik"));
    const mode_t before = ::umask(mask);
    THeadlineCache cache;
    cache.Load(folder, Alice());
    cache.Put("a1", kAnne);
    const bool saved = cache.Save();
    ::umask(before);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ModeOf(folder), "0700");
    EXPECT_EQ(ModeOf(THeadlineCache::FilePath(folder, Alice())), "0600");
  }
}

// --- Temporary files a killed save left -----------------------------------------------

// A save removes the temporary files of its own file that are older than a
// minute (regular files of the user's, named after the file with a dot and
// six letters or digits) and keeps everything else: a younger one (another
// save in progress), other names, another account's, a symlink or a folder
// of that name, a file of another user's.
TEST(HeadlineCacheFileTest, SaveRemovesStaleTemporaryFilesOfItsOwn) {
  QTemporaryDir folder, outside;
  ASSERT_TRUE(folder.isValid() && outside.isValid());
  SaveAnne(folder.path());
  const QString name = QFileInfo(THeadlineCache::FilePath(folder.path(), Alice())).fileName();
  TAccount bob = Alice();
  bob.UserName = "bob";
  const QString bobs = QFileInfo(THeadlineCache::FilePath(folder.path(), bob)).fileName();
  const QString outsideFile = outside.filePath(QStringLiteral("cible"));
  {
    QFile target(outsideFile);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  }
  enum class TKind { File, Symlink, Folder };
  struct Case {
    QString name;
    int ageSeconds;
    TKind kind;
    bool removed;
    bool needsRoot = false;
  };
  const Case rows[] = {
      {name + QStringLiteral(".AbC123"), 120, TKind::File, true},
      {name + QStringLiteral(".zzzzzz"), 90, TKind::File, true},
      {name + QStringLiteral(".Fresh1"), 0, TKind::File, false},
      {name + QStringLiteral(".Young1"), 30, TKind::File, false},
      {name + QStringLiteral(".AbC12"), 120, TKind::File, false},
      {name + QStringLiteral(".AbC1234"), 120, TKind::File, false},
      {name + QStringLiteral(".AbC-12"), 120, TKind::File, false},
      {bobs + QStringLiteral(".AbC123"), 120, TKind::File, false},
      {name + QStringLiteral(".Link01"), 120, TKind::Symlink, false},
      {name + QStringLiteral(".Dir001"), 120, TKind::Folder, false},
      {name + QStringLiteral(".Other1"), 120, TKind::File, false, true},
  };
  for (const Case& c : rows) {
    if (c.needsRoot && !CanGiveAway()) continue;
    const QByteArray path = QFile::encodeName(QDir(folder.path()).filePath(c.name));
    switch (c.kind) {
      case TKind::File: {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << c.name.toStdString();
        ::close(fd);
        break;
      }
      case TKind::Symlink:
        ASSERT_EQ(::symlink(QFile::encodeName(outsideFile).constData(), path.constData()), 0);
        break;
      case TKind::Folder:
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        break;
    }
    if (c.needsRoot) {
      ASSERT_EQ(::lchown(path.constData(), kNobody, static_cast<gid_t>(-1)), 0);
    }
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= c.ageSeconds;
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.constData(), times), 0) << c.name.toStdString();
  }

  THeadlineCache cache;
  cache.Load(folder.path(), Alice());
  ASSERT_TRUE(cache.Save());
  for (const Case& c : rows) {
    if (c.needsRoot && !CanGiveAway()) continue;
    SCOPED_TRACE(c.name.toStdString());
    struct stat st;
    const bool exists = ::lstat(QFile::encodeName(QDir(folder.path()).filePath(c.name)).constData(), &st) == 0;
    EXPECT_EQ(exists, !c.removed);
  }
  EXPECT_TRUE(QFileInfo::exists(outsideFile));
  EXPECT_EQ(cache.Size(), 1u);
}

#endif  // _WIN32

}  // namespace
}  // namespace mavik
