// How soon the tray menu's commands act while a check waits on a silent
// server: the real form (offscreen), a scripted server that goes silent
// after the listing, and the time from a command to what the user sees of
// it (the preview window shown, the settings dialog shown, the program
// ended). Run by hand: build/bench/menu_bench [runs]
#include <QApplication>
#include <QAction>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/apercu.h"
#include "app/mainform.h"
#include "settings/settingsstore.h"
#include "support/scriptedpop3server.h"

#include <QSettings>
#include <QTemporaryDir>

namespace {

const std::string kLogin = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: LIST\n";
const std::string kOne = "From: Anne <anne@x>\r\nSubject: Un\r\n\r\nbonjour\r\n";
const std::string kListOne = "S: +OK\nS: 1 " + std::to_string(kOne.size()) + "\nS: .\n";
const std::string kHeader = "S: +OK\nS: From: Anne <anne@x>\nS: Subject: Un\nS: \nS: .\n";
const std::string kCapa = "C: UIDL\nS: +OK\nS: 1 a1\nS: .\nC: CAPA\nS: +OK\nS: TOP\nS: UIDL\nS: .\n";
// A whole check of the one message, a check that meets silence after the
// listing, and the preview's own session.
const std::string kFirstCheck = kLogin + kListOne + kCapa + "C: TOP 1 0\n" + kHeader + "C: QUIT\nS: +OK\n";
const std::string kSilentCheck = kLogin + kListOne + "silence\n";
const std::string kPreview = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: UIDL 1\nS: +OK 1 a1\nC: TOP 1 *\n"
                             "S: +OK\nS: From: Anne <anne@x>\nS: Subject: Un\nS: \nS: bonjour\nS: .\nC: QUIT\nS: +OK\n";

// Runs the event loop until done() or the deadline; the milliseconds it took.
double WaitFor(const std::function<bool()>& done, int deadlineMs = 120000) {
  QElapsedTimer elapsed;
  elapsed.start();
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || elapsed.elapsed() > deadlineMs) loop.quit();
  });
  poll.start(1);
  if (!done()) loop.exec();
  return elapsed.nsecsElapsed() / 1e6;
}

struct TFigures {
  std::vector<double> Item, Settings, Quit;
};

void Run(TFigures& figures) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
  qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
  mavik::ForgetPassword();
  mavik::test::ScriptedPop3Server pop3;
  {
    QSettings store(mavik::SettingsFilePath(), QSettings::IniFormat);
    store.setValue(QString::fromUtf8(mavik::setting::Pop3), QStringLiteral("127.0.0.1"));
    store.setValue(QString::fromUtf8(mavik::setting::Identifiant), QStringLiteral("alice"));
    store.setValue(QString::fromUtf8(mavik::setting::MotDePasse), QStringLiteral("secret"));
    store.setValue(QString::fromUtf8(mavik::setting::Intervalle), QStringLiteral("5"));
    store.setValue(QString::fromUtf8(mavik::setting::Port), QString::number(pop3.Port()));
    store.sync();
  }
  for (int command = 0; command < 3; ++command) {
    pop3.SetScripts({kFirstCheck, kSilentCheck, kPreview});
    auto form = std::make_unique<mavik::TTrayForm>();
    form->CheckTimer->SetEnabled(false);
    bool ended = false;
    QObject::connect(form.get(), &mavik::TTrayForm::CheckEnded, [&] { ended = true; });
    form->CheckNow(nullptr);
    WaitFor([&] { return ended; });
    if (form->PendingItems.empty()) {
      std::fprintf(stderr, "menu_bench: the first check showed nothing\n");
      return;
    }
    // The second check: the server goes silent once it has listed (the
    // client then waits for the answer to UIDL).
    const std::size_t before = pop3.ReceivedLines().size();
    form->CheckNow(nullptr);
    WaitFor([&] { return pop3.ReceivedLines().size() >= before + 4; });
    bool closed = false;
    QObject::connect(form.get(), &mavik::TTrayForm::Closed, [&] { closed = true; });
    QElapsedTimer took;
    took.start();
    if (command == 0) {
      form->PendingItems[0]->trigger();
      WaitFor([&] { return form->apercu->isVisible(); });
      figures.Item.push_back(took.nsecsElapsed() / 1e6);
    } else if (command == 1) {
      form->Paramtres1->trigger();
      WaitFor([&] { return form->parametres->isVisible(); });
      figures.Settings.push_back(took.nsecsElapsed() / 1e6);
    } else {
      form->Quitter1->trigger();
      WaitFor([&] { return closed; });
      figures.Quit.push_back(took.nsecsElapsed() / 1e6);
    }
    form->Engine->Abort();
  }
}

void Print(const char* name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("%-32s min %8.2f ms  median %8.2f ms  max %8.2f ms  (%zu runs)\n", name, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TFigures figures;
  for (int i = 0; i < runs; ++i) Run(figures);
  std::printf("While a check waits on a silent server, from the command to its effect:\n");
  Print("pending item -> preview shown", figures.Item);
  Print("Parametres -> dialog shown", figures.Settings);
  Print("Quitter -> program ended", figures.Quit);
  return 0;
}
