// A desktop of the test's own for the lookup of the mail program: stand-in
// tools (xdg-mime, gio) in a folder put first on PATH, and desktop entries
// in the test's XDG data folder (StoreEnvironment's "data").
#pragma once
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace mavik::test {

class FakeDesktop {
 public:
  // root: the test's folder (StoreEnvironment::Dir). PATH becomes root/bin,
  // then the system's folders when keepSystemPath, until destruction.
  FakeDesktop(const QString& root, bool keepSystemPath)
      : Root(root), OldPath(qgetenv("PATH")) {
    QDir(Root).mkpath(QStringLiteral("bin"));
    QDir(Root).mkpath(QStringLiteral("data/applications"));
    qputenv("PATH", QFile::encodeName(Bin()) + (keepSystemPath ? ":" + OldPath : QByteArray()));
  }
  ~FakeDesktop() { qputenv("PATH", OldPath); }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  QString Bin() const { return Root + QStringLiteral("/bin"); }

  // An executable file at path (a shell script of body).
  static void Program(const QString& path, const QByteArray& body) {
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  // The tool name in Bin() running body.
  void Tool(const char* name, const QByteArray& body) const { Program(Bin() + u'/' + QString::fromUtf8(name), body); }
  // applications/<id> in the XDG data folder, with those lines.
  void Entry(const char* id, const QByteArray& lines) const {
    QFile file(Root + QStringLiteral("/data/applications/") + QString::fromUtf8(id));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(lines);
  }

 private:
  QString Root;
  QByteArray OldPath;
};

}  // namespace mavik::test
