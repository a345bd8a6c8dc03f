#include "support/readonlyfolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

namespace mavik::test {

ReadOnlyFolder::ReadOnlyFolder(const QString& folder) : Folder_(folder), Root_(::geteuid() == 0) {
  for (const QString& name : QDir(folder).entryList(QDir::Files)) Paths_ << folder + u'/' + name;
  Paths_ << folder;
  if (Root_) {
    if (!Chattr("+i")) Why_ = QStringLiteral("chattr +i is not possible here");
    return;
  }
  for (const QString& path : Paths_) {
    QFile::setPermissions(path, path == Folder_ ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                : QFileDevice::ReadOwner);
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (Root_) {
    Chattr("-i");
    return;
  }
  for (const QString& path : Paths_) {
    QFile::setPermissions(path, path == Folder_
                                    ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
}

bool ReadOnlyFolder::Chattr(const char* change) const {
  QProcess chattr;
  chattr.start(QStringLiteral("chattr"), QStringList{QString::fromLatin1(change)} + Paths_);
  return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
}

}  // namespace mavik::test
