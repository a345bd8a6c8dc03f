// A throwaway Dovecot for the demo command: serves the messages of a folder to
// each user (alice/secret when none is given) on loopback until it gets
// SIGINT, SIGTERM or SIGHUP, then removes everything it made.
//
//   demo_dovecot MAILBOX_FOLDER READY_FILE [USER PASSWORD]...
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
#include <vector>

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
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s MAILBOX_FOLDER READY_FILE [USER PASSWORD]...\n", argv[0]);
    return 2;
  }
  // Every user gets the folder's messages.
  std::vector<mavik::test::DovecotUser> users;
  for (int i = 3; i + 1 < argc; i += 2) users.push_back({argv[i], argv[i + 1]});
  if (users.empty()) users.push_back({"alice", "secret"});
  if (pipe(signalPipe) != 0) return 1;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnSignal);
  try {
    mavik::test::DovecotOptions options;
    options.Users = users;
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
    for (const auto& user : users) server.SetMailboxFromFolder(user.Name, QString::fromLocal8Bit(argv[1]));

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
