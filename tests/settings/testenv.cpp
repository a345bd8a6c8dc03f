#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ui/errorguard.h"
#include "settings/settingsstore.h"

namespace mavik::test {

void SettingsEnvironment::SetUp() {
  ASSERT_TRUE(Dir.isValid());
  QDir(Dir.path()).mkpath(QStringLiteral("home"));
  QDir(Dir.path()).mkpath(QStringLiteral("config"));
  qputenv("HOME", QFile::encodeName(Dir.filePath(QStringLiteral("home"))));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(Dir.filePath(QStringLiteral("config"))));
  ForgetPassword();
  SetErrorReporter([this](const QString& message) { Errors << message; });
}

void SettingsEnvironment::TearDown() {
  SetErrorReporter({});
  ForgetPassword();
}

void SettingsEnvironment::UseHome(const QString& folder) { qputenv("HOME", QFile::encodeName(folder)); }

void SettingsEnvironment::WriteStore(const QByteArray& lines) {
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

QByteArray SettingsEnvironment::StoreBytes() const {
  QFile file(SettingsFilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestData(const QString& relative) {
  return QStringLiteral(MAVIK_TEST_DATA "/") + relative;
}

}  // namespace mavik::test
