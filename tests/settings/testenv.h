// Shared set-up of the settings tests: a private configuration folder and
// home per test, the password memory cleared, and the error report recorded.
#pragma once
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace mavik::test {

class SettingsEnvironment : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points HOME at folder (e.g. a fixture Thunderbird home); the settings
  // stay in the private configuration folder.
  void UseHome(const QString& folder);

  // The settings file, written byte for byte (INI lines under [General]).
  void WriteStore(const QByteArray& lines);
  QByteArray StoreBytes() const;

  QTemporaryDir Dir;
  QStringList Errors;  // messages the error report would have shown
};

// Folder of the shared fixtures.
QString TestData(const QString& relative);

}  // namespace mavik::test
