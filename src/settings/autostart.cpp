#include "settings/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <stdexcept>
#include <utility>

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

struct TTool {
  const char* Name;
  QStringList Arguments;
};

const TTool& Tool(std::size_t index) {
  static const TTool tools[] = {
      {"xdg-mime", {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/mailto")}},
      {"gio", {QStringLiteral("mime"), QStringLiteral("x-scheme-handler/mailto")}},
  };
  return tools[index];
}
constexpr std::size_t kToolCount = 2;

// The program that desktop entry id starts, when it is an executable file.
QString ProgramOfDesktopId(const QString& id) {
  if (id.isEmpty() || id.contains(u'/')) return {};
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    const QString path = folder + QStringLiteral("/applications/") + id;
    if (!QFileInfo(path).isFile()) continue;
    // The first entry found is the one the desktop uses, usable or not.
    const QString program = DesktopExecProgram(ReadDesktopExec(path));
    if (program.isEmpty()) return {};
    const QString file = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    const QFileInfo info(file);
    return !file.isEmpty() && info.isFile() && info.isExecutable() ? program : QString();
  }
  return {};
}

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

QString DesktopExecProgram(const QString& value) {
  // The string rules of the entry's values first, then the quoting of the
  // command line; "%%" is a "%" in either place.
  QString text;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c == u'\\' && i + 1 < value.size()) {
      const QChar next = value[++i];
      text += next == u's' ? QChar(u' ') : next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t')
              : next == u'r' ? QChar(u'\r') : next;
    } else {
      text += c;
    }
  }
  QString program;
  qsizetype i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  if (i < text.size() && text[i] == u'"') {
    for (++i; i < text.size() && text[i] != u'"'; ++i) {
      if (text[i] == u'\\' && i + 1 < text.size()) ++i;
      program += text[i];
    }
    if (i >= text.size()) return {};  // unclosed
  } else {
    for (; i < text.size() && text[i] != u' ' && text[i] != u'\t' && text[i] != u'\n'; ++i) program += text[i];
  }
  return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

QString ReadDesktopExec(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  bool inEntry = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(u'[')) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry || !line.startsWith(QLatin1String("Exec"))) continue;
    const qsizetype equal = line.indexOf(u'=');
    if (equal < 0 || line.left(equal).trimmed() != QLatin1String("Exec")) continue;
    return line.mid(equal + 1).trimmed();
  }
  return {};
}

QString DefaultDesktopId(const QByteArray& output) {
  const qsizetype end = output.indexOf('\n');
  const QString first = QString::fromUtf8(end < 0 ? output : output.left(end));
  const QStringList words = first.split(u' ', Qt::SkipEmptyParts);
  if (words.isEmpty()) return {};
  const QString id = words.last().trimmed();
  return id.endsWith(QLatin1String(".desktop")) ? id : QString();
}

bool IsInstalledProgram(const QString& program) {
  const QFileInfo info(program);
  const QString canonical = info.canonicalFilePath();
  QDir folder = QFileInfo(canonical.isEmpty() ? info.absoluteFilePath() : canonical).absoluteDir();
  while (true) {
    if (folder.exists(QStringLiteral("CMakeCache.txt"))) return false;
    if (folder.isRoot() || !folder.cdUp()) return true;
  }
}

bool AutostartShown(bool newConfiguration, const QString& program) {
  return AutostartEnabled() || (newConfiguration && setting::NewConfigurationAutostart && IsInstalledProgram(program));
}

TMailProgramLookup::TMailProgramLookup() = default;

TMailProgramLookup::~TMailProgramLookup() { Abort(); }

void TMailProgramLookup::Start(std::function<void(const QString&)> found) {
  Abort();
  Found_ = std::move(found);
  Context_ = std::make_unique<QObject>();
  QTimer::singleShot(kMailProgramDeadline, Qt::PreciseTimer, Context_.get(), [this] { Finish({}); });
  QTimer::singleShot(0, Context_.get(), [this] { RunTool(0); });
}

void TMailProgramLookup::Abort() {
  if (Running_ != nullptr) {
    QProcess* process = std::exchange(Running_, nullptr);
    process->disconnect();
    // Killed, it is reaped from the event loop; the application takes what
    // is left at its end.
    process->setParent(QCoreApplication::instance());
    if (process->state() == QProcess::NotRunning) {
      process->deleteLater();
    } else {
      QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
      process->kill();
    }
  }
  Context_.reset();
  Found_ = nullptr;
}

void TMailProgramLookup::RunTool(std::size_t index) {
  for (; index < kToolCount; ++index) {
    const QString path = QStandardPaths::findExecutable(QString::fromUtf8(Tool(index).Name));
    if (path.isEmpty()) continue;
    auto* process = new QProcess(Context_.get());
    Running_ = process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // A tool that fails to start or exits without a usable answer leaves
    // the next one to answer.
    QObject::connect(process, &QProcess::finished, Context_.get(), [this, process, index](int code, QProcess::ExitStatus status) {
      const QByteArray output = process->readAllStandardOutput();
      Running_ = nullptr;
      // Out of the context first: ending the lookup must not delete the
      // process inside its own signal.
      process->setParent(nullptr);
      process->deleteLater();
      const QString program =
          status == QProcess::NormalExit && code == 0 ? ProgramOfDesktopId(DefaultDesktopId(output)) : QString();
      if (!program.isEmpty()) {
        Finish(program);
      } else {
        RunTool(index + 1);
      }
    });
    QObject::connect(process, &QProcess::errorOccurred, Context_.get(), [this, process, index](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;
      Running_ = nullptr;
      process->setParent(nullptr);
      process->deleteLater();
      RunTool(index + 1);
    });
    process->start(path, Tool(index).Arguments);
    return;
  }
  Finish({});
}

void TMailProgramLookup::Finish(const QString& program) {
  std::function<void(const QString&)> found = std::exchange(Found_, nullptr);
  Abort();
  if (found) found(program);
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
