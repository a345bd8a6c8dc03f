// Mail text for the tray program's tests: the files of tests/data/app and
// messages written in a test.
#pragma once
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <string>

namespace mavik::test {

// text with a CR before every LF, as a message travels.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The bytes of the file name in tests/data/app (a failed check when it
// cannot be read).
inline std::string AppFixture(const QString& name) {
  QFile file(QStringLiteral(MAVIK_TEST_DATA "/app/") + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  return file.readAll().toStdString();
}

}  // namespace mavik::test
