// Starts a private Dovecot for trying clients by hand:
//   dovecot_sandbox [--user NAME:PASSWORD]... [--mailbox NAME=FOLDER]...
// prints its ports and the test CA's file, and runs until its standard input
// closes (Ctrl-D) or it is interrupted; then it stops the server and removes
// its folder.
#include "support/dovecotserver.h"

#include <QCoreApplication>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {
int SignalPipe[2] = {-1, -1};
void OnSignal(int) {
  const char byte = 0;
  (void)!::write(SignalPipe[1], &byte, 1);
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  mavik::test::DovecotOptions options;
  std::vector<std::pair<std::string, std::string>> mailboxes;
  bool usersGiven = false;
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--user NAME:PASSWORD]... [--mailbox NAME=FOLDER]...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    const std::size_t split = value.find(option == "--user" ? ':' : '=');
    if ((option != "--user" && option != "--mailbox") || split == std::string::npos) {
      std::fprintf(stderr, "usage: %s [--user NAME:PASSWORD]... [--mailbox NAME=FOLDER]...\n", argv[0]);
      return 2;
    }
    if (option == "--user") {
      if (!usersGiven) options.Users.clear();
      usersGiven = true;
      options.Users.push_back({value.substr(0, split), value.substr(split + 1)});
    } else {
      mailboxes.emplace_back(value.substr(0, split), value.substr(split + 1));
    }
  }
  // Interrupted: leave the wait, so that the destructor stops the server.
  if (::pipe(SignalPipe) != 0) return 1;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    mavik::test::DovecotServer server(options);
    for (const auto& [user, folder] : mailboxes)
      server.SetMailboxFromFolder(user, QString::fromStdString(folder));
    std::printf("address %s\nplain/STARTTLS port %d\nTLS port %d\nCA file %s\nlog %s/dovecot.log\n",
                qPrintable(mavik::test::DovecotServer::Address()), server.PlainPort(), server.TlsPort(),
                qPrintable(server.CaFile()), qPrintable(server.Directory()));
    for (const auto& user : server.Users())
      std::printf("user %s: %d messages\n", user.Name.c_str(), server.MailboxSize(user.Name));
    std::fflush(stdout);
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {SignalPipe[0], POLLIN, 0}};
    for (char buffer[256];;) {
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) break;
      if (waits[0].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dovecot_sandbox: %s\n", error.what());
    return 1;
  }
  return 0;
}
