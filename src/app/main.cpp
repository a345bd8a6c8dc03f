// Mavik: a mail notifier that lives in the system tray.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "app/mainform.h"
#include "ui/errorguard.h"
#include "app/startup.h"

namespace {

void Print(std::FILE* stream, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const mavik::TCommandLine commandLine = mavik::ParseCommandLine(arguments);
  using TAction = mavik::TCommandLine::TAction;
  switch (commandLine.Action) {
    case TAction::Help:
    case TAction::Version:
      Print(stdout, commandLine.Text);
      return 0;
    case TAction::Error:
      Print(stderr, commandLine.Text + u'\n');
      return mavik::kExitUsage;
    case TAction::Run:
      break;
  }

  mavik::TInstanceLock instance;
  if (!instance.Acquire()) {
    Print(stderr, QString::fromUtf8(mavik::kAlreadyRunning) + u'\n');
    return 0;
  }

  const std::unique_ptr<QApplication> app = mavik::OpenDisplay(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Mavik"));
  QApplication::setOrganizationName(QStringLiteral("Mavik"));
  mavik::LoadQtFrench();
  // The main form is never shown; closing a dialog must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  mavik::TTrayForm mavik1;
  QTimer::singleShot(0, &mavik1, [&mavik1] { mavik::Guarded([&] { mavik1.FirstStart(); }); });
  QObject::connect(
      &mavik1, &mavik::TTrayForm::Closed, app.get(),
      [] {
        // The windows still open are closed first (an open settings dialog
        // discards what was typed); one that refuses must not keep the program
        // running without its icon. What went wrong on the way out is read
        // before the program ends.
        for (QWidget* window : QApplication::topLevelWidgets()) {
          if (window->isVisible() && qobject_cast<QMessageBox*>(window) == nullptr) window->close();
        }
        mavik::WhenReportsClosed([] { QCoreApplication::exit(0); });
      },
      Qt::QueuedConnection);
  return QApplication::exec();
}
