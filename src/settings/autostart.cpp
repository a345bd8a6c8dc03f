#include "settings/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <stdexcept>

#include "settings/settingsstore.h"

namespace mavik {
namespace {

[[noreturn]] void Fail(const QString& where) {
  throw std::runtime_error(
      QStringLiteral("Impossible d'enregistrer le lancement à l'ouverture de session (%1)")
          .arg(where)
          .toStdString());
}

#ifdef Q_OS_WIN
QSettings RunKey() {
  return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                   QSettings::NativeFormat);
}
#endif

}  // namespace

QString AutostartEntryPath() { return ConfigHome() + QStringLiteral("/autostart/mavik.desktop"); }

QString DesktopExecValue(const QString& program) {
  // Inside double quotes, ", `, $ and \ take a backslash; then the string
  // rules of the entry's values escape backslashes (and line breaks) once
  // more, and "%" is doubled so that it is no field code.
  QString quoted = QStringLiteral("\"");
  for (const QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  QString value;
  for (const QChar c : quoted) {
    if (c == u'\\') {
      value += QStringLiteral("\\\\");
    } else if (c == u'\n') {
      value += QStringLiteral("\\n");
    } else if (c == u'\r') {
      value += QStringLiteral("\\r");
    } else if (c == u'\t') {
      value += QStringLiteral("\\t");
    } else if (c == u'%') {
      value += QStringLiteral("%%");
    } else {
      value += c;
    }
  }
  return value;
}

bool AutostartEnabled() {
#ifdef Q_OS_WIN
  return RunKey().contains(QStringLiteral("Mavik"));
#else
  return QFileInfo(AutostartEntryPath()).isFile();
#endif
}

void SetAutostart(bool enabled, const QString& program) {
#ifdef Q_OS_WIN
  QSettings run = RunKey();
  if (enabled) {
    run.setValue(QStringLiteral("Mavik"), u'"' + QDir::toNativeSeparators(program) + u'"');
  } else {
    run.remove(QStringLiteral("Mavik"));
  }
  run.sync();
  if (run.status() != QSettings::NoError) Fail(run.fileName());
#else
  const QString path = AutostartEntryPath();
  if (!enabled) {
    if (QFileInfo::exists(path) && !QFile::remove(path)) Fail(path);
    return;
  }
  const QByteArray entry = QStringLiteral(
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Mavik\n"
                               "Comment=Notificateur de courrier POP3\n"
                               "Exec=%1\n"
                               "Icon=mavik\n"
                               "Terminal=false\n"
                               "X-GNOME-Autostart-enabled=true\n")
                               .arg(DesktopExecValue(program))
                               .toUtf8();
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) Fail(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() || !file.commit()) Fail(path);
#endif
}

}  // namespace mavik
