// The memory of the preview of one large plain-text message, on the real
// path: the tray form (offscreen) checks a POP3 server that runs in a child
// process (so that its copy of the message is not counted), the pending item
// is chosen, the message comes through the engine, the POP3 source and
// client, the form parses it and shows it in the preview window, and the
// window is closed. For each preview it prints, in MB, the resident memory
// before it (idle), the peak while it opens (VmHWM, reset right before the
// preview is asked for) and what stays once the window is closed and the
// event loop has run on (VmRSS), the last two also above idle. Each process
// of its own (started again from /proc/self/exe), so that the first preview
// of each is measured on its own: nothing of an earlier preview is left in
// the process's heap; its later previews show what a preview leaves to the
// next. Last, the median over the processes of the first previews' peak
// above idle.
//   build/bench/preview_memory_bench [--megabytes N (60)] [--processes N (3)]
//                                    [--previews N (2 per process)]
//                                    [--line-bytes N (80, CR LF included; 0: one line)]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchprocess.h"
#include "pop3/peers.h"
#include "app/apercu.h"
#include "app/mainform.h"
#include "settings/settingsstore.h"

namespace {

constexpr const char* kHeader =
    "From: Paul <paul@exemple.fr>\r\nSubject: Gros message\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";

// A plain-text message of about megabytes MB in lines of lineBytes bytes,
// CR LF included (at least 3); 0: the body is one line.
std::string LargeMessage(int megabytes, int lineBytes) {
  const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
  std::string message = kHeader;
  message.reserve(size + 128);
  if (lineBytes <= 0) {
    while (message.size() + 2 < size) message += "portez ce vieux whisky au juge blond qui fume ";
    message += "\r\n";
    return message;
  }
  const std::string text = "portez ce vieux whisky au juge blond qui fume ";
  std::string line;
  for (long n = 1; message.size() < size; ++n) {
    line = std::to_string(n) + ' ';
    while (line.size() + 2 < static_cast<std::size_t>(lineBytes)) line += text;
    line.resize(static_cast<std::size_t>(std::max(lineBytes, 3)) - 2);
    message.append(line).append("\r\n");
  }
  return message;
}

// --- The server, in a child process -------------------------------------------

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One mailbox of one message, id "a1"; any user name and password.
void Serve(int listener, int megabytes, int lineBytes) {
  const std::string message = LargeMessage(megabytes, lineBytes);
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
  const std::string size = std::to_string(message.size());
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string in;
    bool open = SendAll(fd, "+OK\r\n");
    while (open) {
      const std::size_t end = in.find("\r\n");
      if (end == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string command = in.substr(0, end);
      in.erase(0, end + 2);
      std::string reply;
      if (command.starts_with("USER") || command.starts_with("PASS") || command == "NOOP") {
        reply = "+OK\r\n";
      } else if (command == "STAT") {
        reply = "+OK 1 " + size + "\r\n";
      } else if (command == "LIST") {
        reply = "+OK\r\n1 " + size + "\r\n.\r\n";
      } else if (command == "LIST 1") {
        reply = "+OK 1 " + size + "\r\n";
      } else if (command == "UIDL") {
        reply = "+OK\r\n1 a1\r\n.\r\n";
      } else if (command == "UIDL 1") {
        reply = "+OK 1 a1\r\n";
      } else if (command == "CAPA") {
        reply = "+OK\r\nTOP\r\nUIDL\r\n.\r\n";
      } else if (command == "TOP 1 0") {
        reply = "+OK\r\n" + header + ".\r\n";
      } else if (command.starts_with("TOP 1 ") || command == "RETR 1") {
        // No line of the message starts with a dot: no stuffing.
        open = SendAll(fd, "+OK\r\n") && SendAll(fd, message) && SendAll(fd, ".\r\n");
        continue;
      } else if (command == "QUIT") {
        SendAll(fd, "+OK\r\n");
        break;
      } else {
        reply = "-ERR\r\n";
      }
      open = SendAll(fd, reply);
    }
    ::close(fd);
  }
}

// Starts the server; its port, and its process id in child.
int StartServer(int megabytes, int lineBytes, pid_t& child) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("preview_memory_bench: listener");
    std::exit(1);
  }
  child = ::fork();
  if (child == 0) {
    Serve(listener, megabytes, lineBytes);
    std::_Exit(0);
  }
  ::close(listener);
  return ntohs(address.sin_port);
}

// --- Memory ---------------------------------------------------------------------

using mavik::bench::ResetPeak;
using mavik::bench::StatusMegabytes;

// Runs the event loop until done() or the deadline.
bool WaitFor(const std::function<bool()>& done, int deadlineMs = 120000) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > deadlineMs) return false;
    QEventLoop loop;
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

using mavik::bench::RunEventLoop;

}  // namespace

// One process's check and previews; prints a line of figures per preview.
int MeasureInThisProcess(int argc, char** argv, int megabytes, int previews, int lineBytes) {
  pid_t server = 0;
  const int port = StartServer(megabytes, lineBytes, server);

  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
  qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
  mavik::ForgetPassword();
  {
    QSettings store(mavik::SettingsFilePath(), QSettings::IniFormat);
    store.setValue(QString::fromUtf8(mavik::setting::Pop3), QStringLiteral("127.0.0.1"));
    store.setValue(QString::fromUtf8(mavik::setting::Identifiant), QStringLiteral("alice"));
    store.setValue(QString::fromUtf8(mavik::setting::MotDePasse), QStringLiteral("secret"));
    store.setValue(QString::fromUtf8(mavik::setting::Intervalle), QStringLiteral("5"));
    store.setValue(QString::fromUtf8(mavik::setting::Port), QString::number(port));
    store.sync();
  }
  int status = 0;
  {
    auto form = std::make_unique<mavik::TTrayForm>();
    form->CheckTimer->SetEnabled(false);
    bool checked = false;
    QObject::connect(form.get(), &mavik::TTrayForm::CheckEnded, [&] { checked = true; });
    form->CheckNow(nullptr);
    if (!WaitFor([&] { return checked; }) || form->PendingItems.empty()) {
      std::fprintf(stderr, "preview_memory_bench: the check showed no message\n");
      status = 1;
    }
    for (int n = 1; status == 0 && n <= previews; ++n) {
      RunEventLoop(500);
      const double idle = StatusMegabytes("VmRSS");
      // A peak that was not reset would be the process's since it started.
      if (!ResetPeak() || StatusMegabytes("VmHWM") > StatusMegabytes("VmRSS") + 1.0) {
        std::fprintf(stderr, "preview_memory_bench: VmHWM cannot be reset here\n");
        status = 1;
        break;
      }
      bool ended = false;
      const auto connection =
          QObject::connect(form.get(), &mavik::TTrayForm::PreviewEnded, [&] { ended = true; });
      form->PendingItems[0]->trigger();
      if (!WaitFor([&] { return ended && form->apercu->isVisible(); }) ||
          !QTest::qWaitForWindowExposed(form->apercu.get())) {
        std::fprintf(stderr, "preview_memory_bench: the preview was not shown\n");
        status = 1;
        break;
      }
      QObject::disconnect(connection);
      RunEventLoop(300);
      const double peak = StatusMegabytes("VmHWM");
      const int shown = form->apercu->Memo1->document()->characterCount();
      form->apercu->Button1Click(nullptr);
      RunEventLoop(500);
      const double kept = StatusMegabytes("VmRSS");
      std::printf("%d %.1f %.1f %.1f %d\n", n, idle, peak, kept, shown);
      std::fflush(stdout);
    }
    form->Engine->Abort();
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return status;
}

int main(int argc, char** argv) {
  int megabytes = 60;
  int processes = 3;
  int previews = 2;
  int lineBytes = 80;
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--child") child = true;
    if (i + 1 >= argc) continue;
    if (option == "--megabytes") megabytes = std::atoi(argv[i + 1]);
    else if (option == "--processes") processes = std::atoi(argv[i + 1]);
    else if (option == "--previews") previews = std::atoi(argv[i + 1]);
    else if (option == "--line-bytes") lineBytes = std::atoi(argv[i + 1]);
  }
  if (child) return MeasureInThisProcess(argc, argv, megabytes, previews, lineBytes);

  std::vector<std::string> command{"/proc/self/exe"};
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  command.emplace_back("--child");
  std::printf("preview of a %d MB plain-text message, lines of %d bytes (0: one line); MB of resident memory\n",
              megabytes, lineBytes);
  std::printf("%-8s %-8s %8s %8s %8s %12s %12s %10s\n", "process", "preview", "idle", "peak", "kept", "peak-idle",
              "kept-idle", "shown");
  std::vector<double> firstPeaks;
  for (int p = 1; p <= processes; ++p) {
    const mavik::bench::ChildRun run = mavik::bench::RunChild(command);
    std::istringstream lines(run.Output);
    int n = 0, shown = 0;
    double idle = 0, peak = 0, kept = 0;
    while (lines >> n >> idle >> peak >> kept >> shown) {
      std::printf("%-8d %-8d %8.1f %8.1f %8.1f %12.1f %12.1f %10d\n", p, n, idle, peak, kept, peak - idle,
                  kept - idle, shown);
      if (n == 1) firstPeaks.push_back(peak - idle);
    }
    if (run.ExitCode != 0) {
      std::fprintf(stderr, "preview_memory_bench: process %d failed\n", p);
      return 1;
    }
  }
  if (!firstPeaks.empty()) {
    std::printf("first preview of a process, peak above idle: median %.1f MB over %zu processes\n",
                mavik::bench::Median(firstPeaks), firstPeaks.size());
  }
  return 0;
}
