// A throwaway Dovecot for the demo command: serves the messages of a folder to
// one user on loopback until it gets SIGINT, SIGTERM or SIGHUP, then removes
// everything it made.
//
//   demo_dovecot MAILBOX_FOLDER READY_FILE [USER PASSWORD]
//
// Once the server answers, READY_FILE holds one line: "ADDRESS PORT" (plain
// POP3 with STLS offered), written atomically.
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "support/dovecotserver.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s MAILBOX_FOLDER READY_FILE [USER PASSWORD]\n", argv[0]);
    return 2;
  }
  const std::string user = argc == 5 ? argv[3] : "alice";
  const std::string password = argc == 5 ? argv[4] : "secret";
  if (pipe(signalPipe) != 0) return 1;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnSignal);
  try {
    mavik::test::DovecotOptions options;
    options.Users = {{user, password}};
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
    server.SetMailboxFromFolder(user, QString::fromLocal8Bit(argv[1]));

    QSaveFile ready(QString::fromLocal8Bit(argv[2]));
    if (!ready.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the ready file");
    ready.write(QStringLiteral("%1 %2\n").arg(server.Address()).arg(server.PlainPort()).toUtf8());
    if (!ready.commit()) throw std::runtime_error("cannot write the ready file");

    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_dovecot: %s\n", e.what());
    return 1;
  }
  return 0;
}
