// A throwaway Dovecot for the demo command: serves the messages of a folder to
// each user (alice/secret when none is given) on loopback until it gets
// SIGINT, SIGTERM or SIGHUP, then removes everything it made.
//
//   demo_dovecot [--ports FIRST-LAST] [--self-signed] [--imap DELIVERY_FILE]
//                [--oauth2 INTROSPECTION_URL] MAILBOX_FOLDER READY_FILE [USER PASSWORD]...
//
// --ports keeps both of its ports (plain POP3 and implicit TLS) within
// FIRST..LAST; without it they are any free ones. --self-signed makes its TLS
// present a certificate signed by its own key only (a server a user may
// choose to trust). Once the server answers,
// READY_FILE holds one line: "ADDRESS PORT" (plain POP3 with STLS offered),
// written atomically. --imap serves IMAP as well and PORT is then its plain
// IMAP port (STARTTLS offered); each SIGUSR1 delivers the bytes of
// DELIVERY_FILE, as read then, to every user's INBOX. --oauth2 offers XOAUTH2
// and OAUTHBEARER too, each token asked of that introspection address
// (RFC 7662, tests/support/oauth2_server.py's /introspect), whose answer's
// "username" names the user; passwords are still taken.
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unistd.h>
#include <vector>

#include "support/dovecotserver.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const char c = signal == SIGUSR1 ? 2 : 1;
  [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

// "FIRST-LAST", 1 <= FIRST <= LAST <= 65535.
bool ParsePorts(const char* text, mavik::test::DovecotOptions& options) {
  unsigned first = 0;
  unsigned last = 0;
  char end = 0;
  if (std::sscanf(text, "%5u-%5u%c", &first, &last, &end) != 2) return false;
  if (first == 0 || first > last || last > 65535) return false;
  options.FirstPort = static_cast<quint16>(first);
  options.LastPort = static_cast<quint16>(last);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  mavik::test::DovecotOptions options;
  int first = 1;
  const char* delivery = nullptr;
  for (;;) {
    if (argc > first + 1 && std::strcmp(argv[first], "--ports") == 0) {
      if (!ParsePorts(argv[first + 1], options)) {
        std::fprintf(stderr, "demo_dovecot: --ports wants FIRST-LAST (1 to 65535), not %s\n", argv[first + 1]);
        return 2;
      }
      first += 2;
    } else if (argc > first && std::strcmp(argv[first], "--self-signed") == 0) {
      options.Certificate = mavik::test::ServerCertificate::SelfSigned;
      first += 1;
    } else if (argc > first + 1 && std::strcmp(argv[first], "--imap") == 0) {
      options.Imap = true;
      delivery = argv[first + 1];
      first += 2;
    } else if (argc > first + 1 && std::strcmp(argv[first], "--oauth2") == 0) {
      options.OAuth2IntrospectionUrl = argv[first + 1];
      first += 2;
    } else {
      break;
    }
  }
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: %s [--ports FIRST-LAST] [--self-signed] [--imap DELIVERY_FILE] "
                 "[--oauth2 INTROSPECTION_URL] MAILBOX_FOLDER READY_FILE [USER PASSWORD]...\n",
                 argv[0]);
    return 2;
  }
  const char* mailbox = argv[first];
  const char* readyFile = argv[first + 1];
  // Every user gets the folder's messages.
  std::vector<mavik::test::DovecotUser> users;
  for (int i = first + 2; i + 1 < argc; i += 2) users.push_back({argv[i], argv[i + 1]});
  if (users.empty()) users.push_back({"alice", "secret"});
  if (pipe(signalPipe) != 0) return 1;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) std::signal(s, OnSignal);
  try {
    options.Users = users;
    options.RawLog = false;
    mavik::test::DovecotServer server(options);
    for (const auto& user : users) server.SetMailboxFromFolder(user.Name, QString::fromLocal8Bit(mailbox));

    QSaveFile ready(QString::fromLocal8Bit(readyFile));
    if (!ready.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the ready file");
    const quint16 port = options.Imap ? server.ImapPort() : server.PlainPort();
    ready.write(QStringLiteral("%1 %2\n").arg(server.Address()).arg(port).toUtf8());
    if (!ready.commit()) throw std::runtime_error("cannot write the ready file");

    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
      char c = 0;
      if (read(signalPipe[0], &c, 1) != 1 || c != 2 || delivery == nullptr) {
        QCoreApplication::quit();
        return;
      }
      QFile file(QString::fromLocal8Bit(delivery));
      if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "demo_dovecot: cannot read %s\n", delivery);
        return;
      }
      const std::string message = file.readAll().toStdString();
      for (const auto& user : users) server.DeliverMessage(user.Name, message);
      std::printf("delivered %s\n", delivery);
      std::fflush(stdout);
    });
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_dovecot: %s\n", e.what());
    return 1;
  }
  return 0;
}
