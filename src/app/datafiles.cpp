#include "app/datafiles.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#ifndef MAVIK_DATA_FROM_BIN
#define MAVIK_DATA_FROM_BIN "../share/mavik"
#endif

namespace mavik {
namespace {
Q_LOGGING_CATEGORY(lcFiles, "mavik.files", QtWarningMsg)
}  // namespace

QString FindDataFile(const QString& programFolder, const QString& name) {
  const QDir folder(programFolder);
  const QString beside = folder.filePath(name);
  QString found = beside;
  if (!QFileInfo(beside).isFile()) {
    const QString installed =
        QDir::cleanPath(folder.filePath(QStringLiteral(MAVIK_DATA_FROM_BIN "/") + name));
    if (QFileInfo(installed).isFile()) found = installed;
  }
  qCDebug(lcFiles).noquote() << name << "->" << found;
  return found;
}

}  // namespace mavik
