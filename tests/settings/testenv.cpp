#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <cstdio>

namespace mavik::test {

void StoreEnvironment::SetUp() {
  ASSERT_TRUE(Dir.isValid());
  QDir(Dir.path()).mkpath(QStringLiteral("home"));
  QDir(Dir.path()).mkpath(QStringLiteral("config"));
  qputenv("HOME", QFile::encodeName(Dir.filePath(QStringLiteral("home"))));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(Dir.filePath(QStringLiteral("config"))));
  // The desktop's programs are the test's own: none unless it adds one.
  QDir(Dir.path()).mkpath(QStringLiteral("data"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(Dir.filePath(QStringLiteral("home/.local/share"))));
  qputenv("XDG_DATA_DIRS", QFile::encodeName(Dir.filePath(QStringLiteral("data"))));
  ForgetPassword();
}

void StoreEnvironment::TearDown() {
  ForgetPassword();
  SetCredentialStoreDeadline(std::chrono::milliseconds(20000));  // a test may have shortened it
}

void StoreEnvironment::UseHome(const QString& folder) { qputenv("HOME", QFile::encodeName(folder)); }

void StoreEnvironment::WriteStore(const QByteArray& lines) {
  const QString path = SettingsFilePath();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("[General]\n" + lines);
  // The store notices outside edits by size and time; make each one distinct.
  file.flush();
  static int edits = 0;
  file.setFileTime(QDateTime::currentDateTime().addSecs(++edits), QFileDevice::FileModificationTime);
}

QByteArray StoreEnvironment::StoreBytes() const {
  QFile file(SettingsFilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestData(const QString& relative) {
  return QStringLiteral(MAVIK_TEST_DATA "/") + relative;
}

TPasswordRead ReadPasswordNow() { return ReadPasswordNow(kFirstAccount); }

TPasswordRead ReadPasswordNow(TAccountSlot slot) {
  const auto read = Await<TPasswordRead>([slot](std::function<void(TPasswordRead)> done) {
    ReadPassword(slot, [done](const TPasswordRead& answer) { done(answer); });
  });
  if (!read) ADD_FAILURE() << "ReadPassword did not answer";
  return read.value_or(TPasswordRead{});
}

bool StorePasswordNow(const QString& password) {
  const auto held = Await<bool>([&](std::function<void(bool)> done) { StorePassword(password, done); });
  if (!held) ADD_FAILURE() << "StorePassword did not answer";
  return held.value_or(false);
}

QString SaveSettingsNow(const QString& server, const QString& userName, const std::optional<QString>& password,
                        const QString& mailProgram, int interval, int filterMode, const QString& filterText,
                        int security, const QString& port) {
  const auto error = Await<QString>([&](std::function<void(QString)> done) {
    SaveSettings(server, userName, password, mailProgram, interval, filterMode, filterText, security, port,
                 [done](const QString& text) { done(text); });
  });
  return error.value_or(QStringLiteral("(no answer)"));
}

TCheckRead ReadCheckSettingsNow() { return ReadCheckSettingsNow(kFirstAccount); }

TCheckRead ReadCheckSettingsNow(TAccountSlot slot) {
  const auto read = Await<TCheckRead>([slot](std::function<void(TCheckRead)> done) {
    ReadCheckSettings(slot,
                      [done](TCheckSettings settings, QString error) { done({std::move(settings), error}); });
  });
  if (!read) ADD_FAILURE() << "ReadCheckSettings did not answer";
  return read.value_or(TCheckRead{});
}

QString SaveAccountNow(const TAccountSettings& account, const std::optional<QString>& password) {
  const auto error = Await<QString>([&](std::function<void(QString)> done) {
    SaveAccount(account, password, [done](const QString& text) { done(text); });
  });
  return error.value_or(QStringLiteral("(no answer)"));
}

void RemoveAccountNow(TAccountSlot slot) {
  const auto done = Await<bool>([slot](std::function<void(bool)> answer) {
    RemoveAccount(slot, [answer] { answer(true); });
  });
  if (!done) ADD_FAILURE() << "RemoveAccount did not answer";
}

TPasswordRead ReadRefreshTokenNow(TAccountSlot slot) {
  const auto read = Await<TPasswordRead>([slot](std::function<void(TPasswordRead)> done) {
    ReadSecret(TSecret::RefreshToken, slot, [done](const TPasswordRead& answer) { done(answer); });
  });
  if (!read) ADD_FAILURE() << "ReadSecret did not answer";
  return read.value_or(TPasswordRead{});
}

QString SaveRefreshTokenNow(TAccountSlot slot, const QString& token) {
  const auto error = Await<QString>([&](std::function<void(QString)> done) {
    SaveRefreshToken(slot, token, [done](const QString& text) { done(text); });
  });
  return error.value_or(QStringLiteral("(no answer)"));
}

QString RemoveRefreshTokenNow(TAccountSlot slot) {
  const auto error = Await<QString>([&](std::function<void(QString)> done) {
    RemoveRefreshToken(slot, [done](const QString& text) { done(text); });
  });
  return error.value_or(QStringLiteral("(no answer)"));
}

QStringList FilesHolding(const QString& folder, const QByteArray& needle) {
  QStringList found;
  QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) found << QDir(folder).relativeFilePath(path);
  }
  return found;
}

LoopProbe::LoopProbe() {
  QTimer::singleShot(0, [fired = Fired] { *fired = true; });
}

namespace {

QMutex LogMutex;
QStringList* LogLines = nullptr;
QtMessageHandler PreviousHandler = nullptr;

void RecordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (context.category != nullptr && qstrcmp(context.category, "mavik.credentials") == 0) {
    QMutexLocker lock(&LogMutex);
    if (LogLines != nullptr) LogLines->append(message);
    return;
  }
  if (PreviousHandler != nullptr) {
    PreviousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

CredentialLog::CredentialLog() {
  {
    QMutexLocker lock(&LogMutex);
    LogLines = new QStringList;
  }
  PreviousHandler = qInstallMessageHandler(RecordMessage);
  QLoggingCategory::setFilterRules(QStringLiteral("mavik.credentials.debug=true"));
}

CredentialLog::~CredentialLog() {
  QLoggingCategory::setFilterRules(QString());
  qInstallMessageHandler(PreviousHandler);
  QMutexLocker lock(&LogMutex);
  delete LogLines;
  LogLines = nullptr;
}

QStringList CredentialLog::Lines() const {
  QMutexLocker lock(&LogMutex);
  return *LogLines;
}

int CredentialLog::Count(const QString& line) const { return static_cast<int>(Lines().count(line)); }

}  // namespace mavik::test
