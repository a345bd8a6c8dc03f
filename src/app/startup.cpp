#include "app/startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLibraryInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace mavik {
namespace {

QString Sentence(const char* pattern, const QString& argument) {
  return QString::fromUtf8(pattern).arg(argument);
}

// Options that QApplication takes out of the command line itself.
constexpr const char* kQtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",     "display", "style",
    "stylesheet", "session",          "qwindowgeometry", "qwindowicon", "qwindowtitle", "qmljsdebugger"};
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

}  // namespace

TCommandLine ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  // "-platform xcb" as QApplication reads it; "-h" and "-v" still match.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Affiche cette aide et quitte."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Affiche la version de Mavik et quitte."));
  parser.addOption(help);
  parser.addOption(version);
  for (const char* name : kQtValueOptions) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("valeur"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : kQtFlagOptions) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  using TAction = TCommandLine::TAction;
  const bool parsed = parser.parse(arguments);
  // QCommandLineParser's own error texts are English: the sentences are ours.
  if (!parser.unknownOptionNames().isEmpty()) {
    return {TAction::Error, Sentence("mavik : option inconnue « %1 » ; « mavik --help » liste les "
                                     "options.",
                                     parser.unknownOptionNames().first())};
  }
  if (!parsed) {
    return {TAction::Error,
            QStringLiteral("mavik : une option attend une valeur ; « mavik --help » liste les options.")};
  }
  if (!parser.positionalArguments().isEmpty()) {
    return {TAction::Error, Sentence("mavik : argument inattendu « %1 » ; Mavik ne prend aucun fichier.",
                                     parser.positionalArguments().first())};
  }
  if (parser.isSet(help)) {
    QString text = QStringLiteral(
        "Utilisation : mavik [options]\n"
        "Mavik surveille une boîte aux lettres POP3 depuis la zone de notification du\n"
        "bureau et annonce le courrier qui arrive. Ses réglages se font dans son menu\n"
        "(clic droit sur son icône, « Paramètres »).\n\n"
        "Options :\n");
    for (const QCommandLineOption* option : {&help, &version}) {
      const QStringList names = option->names();
      text += QStringLiteral("  -%1, --%2").arg(names.first(), names.last()).leftJustified(18) +
              option->description() + u'\n';
    }
    return {TAction::Help, text};
  }
  if (parser.isSet(version)) return {TAction::Version, QString::fromUtf8(kVersionText) + u'\n'};
  return {};
}

// ---- One instance -----------------------------------------------------------

TInstanceLock::TInstanceLock(const QString& folder) {
  QString where = folder;
  if (where.isEmpty()) where = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (where.isEmpty()) where = QDir::tempPath();
  lock_ = std::make_unique<QLockFile>(QDir(where).filePath(QStringLiteral("mavik.lock")));
  // Only a lock of a process that no longer runs is stale, however old.
  lock_->setStaleLockTime(0);
}

TInstanceLock::~TInstanceLock() = default;

bool TInstanceLock::Acquire() {
  if (lock_->tryLock(0)) return true;
  return lock_->error() != QLockFile::LockFailedError;
}

QString TInstanceLock::FilePath() const { return lock_->fileName(); }

// ---- The display ------------------------------------------------------------

namespace {

struct THeldMessage {
  QtMsgType Type;
  QByteArray Category;
  QString Text;
};

std::vector<THeldMessage>& HeldMessages() {
  static std::vector<THeldMessage> held;
  return held;
}

// While the application opens its display: Qt reports a display it cannot
// open with warnings and then a fatal message, after which it aborts.
void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fputs(kNoDisplay, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
  }
  HeldMessages().push_back({type, QByteArray(context.category ? context.category : "default"), text});
}

}  // namespace

std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv) {
  const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const THeldMessage& message : HeldMessages()) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.Category.constData());
    if (previous) previous(message.Type, context, message.Text);
  }
  HeldMessages().clear();
  return app;
}

bool LoadQtFrench() {
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace mavik
