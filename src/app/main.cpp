// Mavik: a mail notifier that lives in the system tray.
#include <QApplication>

#include "app/mainform.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Mavik"));
  QApplication::setOrganizationName(QStringLiteral("Mavik"));
  // The main form is never shown; closing a dialog must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  mavik::Tmavik1 mavik1;
  QObject::connect(
      &mavik1, &mavik::Tmavik1::Closed, &app,
      [] {
        // The windows still open are closed first (the settings dialog saves
        // on its way out); one that refuses must not keep the program
        // running without its icon.
        QCoreApplication::quit();
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
  return QApplication::exec();
}
