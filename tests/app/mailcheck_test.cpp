// Scenarios of the mail check, the tray's left click and the preview, run on
// the real main form against a private Dovecot whose mailbox the tests change
// between checks, and against the scripted server for the faults that Dovecot
// will not produce.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QProcess>
#include <QSettings>
#include <QMessageBox>
#include <QApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/apercu.h"
#include "app/mailcheck.h"
#include "app/mainform.h"
#include "appdata.h"
#include "mail/message.h"
#include "qtprint.h"
#include "ui/parametres.h"
#include "ui/errorguard.h"
#include "settings/settingsstore.h"
#include "support/dovecotserver.h"
#include "support/readonlyfolder.h"
#include "support/scriptedpop3server.h"

namespace mavik {
namespace {

using test::AppFixture;
using test::Crlf;
using test::DovecotOptions;
using test::DovecotServer;
using test::ScriptedPop3Server;
using test::ServerCertificate;

constexpr int kWaitMs = 20000;
// How long a test waits for a check or a preview to end: past the 60 s
// silence that a session waits at most, so that a session the test forgot
// to cut short fails as such and not as a check that never ended.
constexpr int kEndWaitMs = 90000;

// A small message: From and Subject as given (no Subject line when null).
std::string Message(const std::string& from, const char* subject, const std::string& body = "Texte.\n",
                    const std::string& extraHeader = "Content-Type: text/plain; charset=utf-8\n") {
  std::string m = "From: " + from + "\nTo: alice@exemple.fr\n";
  if (subject != nullptr) m += "Subject: " + std::string(subject) + "\n";
  m += extraHeader + "\n" + body;
  return Crlf(m);
}

// text as the scripted server's "R:" directive takes it.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The scripted server's side of alice's login with "secret", up to her STAT.
const std::string kLogin = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: STAT\n";

// After STAT, a server without UIDL: UIDL refused (Listed puts LIST after it).
const std::string kNoUidl = "C: UIDL\nS: -ERR no UIDL\n";
// After STAT, a server without UIDL or PIPELINING: UIDL refused, CAPA
// with TOP only, so that the headers come by TOP, one at a time.
const std::string kTopOnly = kNoUidl + "C: CAPA\nS: +OK\nS: USER\nS: TOP\nS: .\n";
// After STAT, a server without UIDL, TOP or PIPELINING.
const std::string kNoExtensions = kNoUidl + "C: CAPA\nS: +OK\nS: USER\nS: .\n";

// The session from the answer to STAT on: the count of listing (the
// script's lines of a LIST reply: "S: +OK", "S: <n> <size>"... "S: .", or
// "listing N"), then after, which begins with the UIDL exchange; where
// UIDL is refused, LIST follows it with listing, for the sizes of the
// session ids.
std::string Listed(const std::string& listing, const std::string& after) {
  std::string count = "0";
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("listing ")) count = line.substr(8);
    if (line.starts_with("S: ") && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) {
      count = line.substr(3, line.find(' ', 3) - 3);
    }
  }
  const std::string session = "S: +OK " + count + " 0\n";
  const std::string refused = "C: UIDL\nS: -ERR";
  if (after.starts_with(refused)) {
    const std::size_t end = after.find('\n', refused.size()) + 1;
    return session + after.substr(0, end) + "C: LIST\n" + listing + after.substr(end);
  }
  return session + after;
}

// A whole session in which alice's one message is listed, its header read
// (the reply holds the whole message), and the session ended.
std::string OneMessageSession(const std::string& message) {
  return kLogin + Listed("S: +OK\nS: 1 " + std::to_string(message.size()) + "\nS: .\n", kTopOnly) + "C: TOP 1 0\nS: +OK\nR: " +
         Escaped(message) + "\nS: .\nC: QUIT\nS: +OK\n";
}

// The session of a preview of message 1 on a server without UIDL: alice's
// login, the message by "TOP 1 <lines>", QUIT.
// The listing with which the preview's session of a server without ids
// makes sure that message 1 is still the one listed (the same size).
std::string PreviewListing(const std::string& message) {
  return "C: STAT\nS: +OK 1 " + std::to_string(message.size()) + "\nC: UIDL\nS: -ERR no UIDL\nC: LIST\nS: +OK\nS: 1 " +
         std::to_string(message.size()) + "\nS: .\n";
}

std::string PreviewSession(const std::string& message) {
  return "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + PreviewListing(message) + "C: TOP 1 *\nS: +OK\nR: " +
         Escaped(message) + "\nS: .\nC: QUIT\nS: +OK\n";
}

std::vector<std::string> French() {
  return {AppFixture(QStringLiteral("french/01-reunion.eml")),
          AppFixture(QStringLiteral("french/02-facture.eml")),
          AppFixture(QStringLiteral("french/03-cafe.eml"))};
}

const QString kFrench1 = QStringLiteral("Amélie Dupré%1Réunion de l’équipe lundi");
const QString kFrench2 = QStringLiteral("François Lefèvre%1Facture n° 42 : échéance à réception");
const QString kFrench3 = QStringLiteral("Hélène Château%1Café && croissants à 10 h");

// A failure's tip after a check that read the mailbox: the failure, then a
// line that says when that check was.
::testing::AssertionResult FailureAfterReading(const QString& shown, const QString& failure) {
  const QStringList lines = shown.split(u'\n');
  static const QRegularExpression when(QStringLiteral("^Dernière relève : (le \\d\\d/\\d\\d à )?\\d\\d:\\d\\d$"));
  if (lines.size() == 2 && lines[0] == failure && when.match(lines[1]).hasMatch()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "tip \"" << shown.toStdString() << "\", expected \"" << failure.toStdString()
                                       << "\" and the time of the last check that read the mailbox";
}

QString Caption(const QString& pattern, const char* separator) {
  return pattern.arg(QString::fromUtf8(separator));
}

// A damaged message: no Content-Type, and a uuencoded block with lower-case
// letters, outside the uuencode alphabet.
std::string Damaged() {
  return Message("=?utf-8?Q?Ab=C3=AEm=C3=A9?= <abime@exemple.fr>", "=?utf-8?Q?Pi=C3=A8ce_jointe?=",
                 "Voici le fichier.\nbegin 644 photo.jpg\nthis is not uuencoded\nend\n", "");
}

// alice's Maildir files on server, in message order (the delivery stamp
// that begins each name).
QStringList MaildirFiles(const DovecotServer& server) {
  QFileInfoList files;
  for (const char* sub : {"new", "cur"}) {
    const QDir dir(server.Directory() + QStringLiteral("/home/alice/Maildir/") + QLatin1String(sub));
    files += dir.entryInfoList(QDir::Files);
  }
  std::sort(files.begin(), files.end(),
            [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
  QStringList paths;
  for (const QFileInfo& file : files) paths << file.filePath();
  return paths;
}

// Delivers message to alice after the others, as a mail server does: unlike
// DovecotServer::SetMailbox, which makes the mailbox anew, the messages there
// keep their unique-ids.
void Deliver(const DovecotServer& server, const std::string& message) {
  static int serial = 0;
  QFile file(server.Directory() + QStringLiteral("/home/alice/Maildir/new/") +
             QStringLiteral("%1.M%2P1.delivered").arg(2000000000 + serial).arg(serial));
  ++serial;
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(message.data(), static_cast<qint64>(message.size()));
}

// Removes message number (from 1) of alice's mailbox, as another client
// would; the others keep their unique-ids.
void Expunge(const DovecotServer& server, int number) {
  const QStringList files = MaildirFiles(server);
  ASSERT_GE(files.size(), number);
  ASSERT_TRUE(QFile::remove(files[number - 1]));
}

// A relay to a server on loopback that, once CutAtQuit is set, closes both
// connections instead of passing a client's QUIT on: a connection lost
// before the end of the session.
class QuitCutter : public QTcpServer {
 public:
  explicit QuitCutter(quint16 upstream) : Upstream_(upstream) {
    if (!listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("the relay cannot listen");
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = nextPendingConnection()) Relay(client);
    });
  }
  quint16 Port() const { return serverPort(); }
  bool CutAtQuit = false;

 private:
  void Relay(QTcpSocket* client) {
    // Not the client's: it outlives the client's end to pass on what it holds.
    auto* server = new QTcpSocket(this);
    server->connectToHost(QHostAddress::LocalHost, Upstream_);
    connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
    connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
      const QByteArray bytes = client->readAll();
      const qsizetype quit = bytes.startsWith("QUIT\r\n") ? 0 : bytes.indexOf("\nQUIT\r\n");
      if (CutAtQuit && quit >= 0) {
        // What came before QUIT (a DELE sent with it) still goes on.
        server->write(bytes.left(quit == 0 ? 0 : quit + 1));
        server->disconnectFromHost();
        client->abort();
        return;
      }
      server->write(bytes);
    });
    connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(server, &QTcpSocket::disconnected, server, &QObject::deleteLater);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
  }
  quint16 Upstream_;
};

// What the tray shows, and the form's state.
struct TTray {
  int LastCount = 0;
  bool Blink = false;
  int Picture = -1;  // index in ImageList1; -1 for another picture (the icon file)
  QString Tip;
  bool MenuEnabled = false;
  std::vector<QString> Items;
  std::vector<int> Tags;
};

// What a preview showed.
struct TShown {
  QString Sender, Subject, Body;
};

class MailCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    qputenv("XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home_.filePath(QStringLiteral("cache")).toLocal8Bit());
    ForgetPassword();
    // No sound reaches the desktop's own audio server, nor starts one.
    qputenv("PULSE_SERVER", ("unix:" + home_.filePath(QStringLiteral("no-audio-server"))).toLocal8Bit().constData());
    programDir_ = home_.filePath(QStringLiteral("program"));
    ASSERT_TRUE(QDir().mkpath(programDir_));
    for (const char* name : {kSoundFile, kNoConnectionIconFile}) {
      ASSERT_TRUE(QFile::copy(QStringLiteral(MAVIK_PROGRAM_DIR "/") + QString::fromUtf8(name),
                              programDir_ + u'/' + QString::fromUtf8(name)))
          << name;
    }
    SetErrorReporter([this](const QString& message) { errors_.push_back(message); });
  }

  void TearDown() override {
    form_.reset();
    SetErrorReporter({});
  }

  // The main form as the program makes it, with the outside world (on-line
  // test, program launcher, sound) recorded instead of touched. CheckTimer is
  // stopped: the tests run the check themselves.
  TTrayForm& Form(bool timer = false) {
    form_ = std::make_unique<TTrayForm>();
    if (!timer) form_->CheckTimer->SetEnabled(false);
    form_->ProgramFolder = programDir_;
    form_->OnlineTest = [this] { return online_; };
    form_->PlaySound = [this](const QString&) { ++sounds_; };
    form_->Launcher = TLauncher{
        [this](const QString& program, const QStringList&, const QString&) {
          launched_.push_back(program);
          return true;
        },
        [this](const QUrl& url) {
          launched_.push_back(url.toString());
          return true;
        },
        {}};
    return *form_;
  }

  // Writes the settings file with these values (the password in clear, as an
  // older version left it: the store moves it out at the first check).
  void Settings(const std::map<QString, QString>& values) {
    QSettings store(SettingsFilePath(), QSettings::IniFormat);
    store.clear();
    for (const auto& [name, value] : values) store.setValue(name, value);
    store.sync();
    ASSERT_EQ(store.status(), QSettings::NoError);
  }

  std::map<QString, QString> Account(quint16 port, const QString& password = QStringLiteral("secret"),
                                     const QString& security = QStringLiteral("0")) {
    return {{QString::fromUtf8(setting::Pop3), DovecotServer::Address()},
            {QString::fromUtf8(setting::Identifiant), QStringLiteral("alice")},
            {QString::fromUtf8(setting::MotDePasse), password},
            {QString::fromUtf8(setting::Logiciel), QStringLiteral("/usr/bin/true")},
            {QString::fromUtf8(setting::Intervalle), QStringLiteral("5")},
            {QString::fromUtf8(setting::Filtre), QStringLiteral("0")},
            {QString::fromUtf8(setting::TexteFiltre), QString()},
            {QString::fromUtf8(setting::Securite), security},
            {QString::fromUtf8(setting::Port), QString::number(port)}};
  }

  // Account(port), filtered on senders holding an "e".
  std::map<QString, QString> FilteredBySender(quint16 port) {
    std::map<QString, QString> values = Account(port);
    values[QString::fromUtf8(setting::Filtre)] = QStringLiteral("1");
    values[QString::fromUtf8(setting::TexteFiltre)] = QStringLiteral("e");
    return values;
  }

  // One check as a tick of CheckTimer starts it; returns once its result was
  // rendered (at once when starting it reported an error: then no result
  // comes).
  void Check() {
    QSignalSpy ended(form_.get(), &TTrayForm::CheckEnded);
    const std::size_t reported = errors_.size();
    Guarded([this] { form_->CheckNow(form_->CheckTimer.get()); });
    if (errors_.size() == reported) {
      EXPECT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs)) << "the check never ended";
    }
    EXPECT_FALSE(form_->Engine->SessionOpen()) << "the check left its session open";
  }

  void LeftClick() { Guarded([this] { form_->TrayIconClick(form_->TrayIcon1.get()); }); }

  TTray Tray() const {
    TTray t;
    t.LastCount = form_->LastCount;
    t.Blink = form_->BlinkTimer->Enabled();
    for (int i = 0; i < static_cast<int>(form_->ImageList1.size()); ++i) {
      if (form_->TrayIcon1->Icon().cacheKey() == form_->ImageList1[i].cacheKey()) t.Picture = i;
    }
    t.Tip = form_->TrayIcon1->Tip();
    t.MenuEnabled = form_->PendingMenuEnabled();
    for (const auto& item : form_->PendingItems) {
      t.Items.push_back(item->text());
      t.Tags.push_back(item->data().toInt());
    }
    return t;
  }

  // The three French messages on server, the settings pointing at it, the
  // form, and its first check.
  TTrayForm& CheckedFrench(DovecotServer& server) {
    server.SetMailbox("alice", French());
    Settings(Account(server.PlainPort()));
    TTrayForm& form = Form();
    Check();
    return form;
  }

  // Chooses a pending item and waits until its preview's session has
  // ended; when its window then shows, calls during(), which closes it.
  // True when the window showed.
  bool WhilePreviewShows(QAction* item, const std::function<void(Tapercu&)>& during) {
    Tapercu& apercu = *form_->apercu;
    QSignalSpy ended(form_.get(), &TTrayForm::PreviewEnded);
    item->trigger();
    EXPECT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs)) << "the preview never ended";
    if (!apercu.isVisible()) return false;
    during(apercu);
    return true;
  }

  // Chooses a pending item; what the preview window showed, if it opened.
  std::optional<TShown> Preview(QAction* item) {
    std::optional<TShown> shown;
    Tapercu& apercu = *form_->apercu;
    WhilePreviewShows(item, [&](Tapercu& open) {
      shown = TShown{open.exp->text(), open.sujet->text(), open.Memo1->toPlainText()};
      QTest::mouseClick(open.Button1.get(), Qt::LeftButton);
    });
    EXPECT_FALSE(apercu.isVisible());
    EXPECT_FALSE(form_->Engine->SessionOpen()) << "the preview left its session open";
    return shown;
  }

  QTemporaryDir home_;
  QString programDir_;
  std::unique_ptr<TTrayForm> form_;
  bool online_ = true;
  int sounds_ = 0;
  std::vector<QString> launched_;
  std::vector<QString> errors_;
};

// --- The unfiltered check through a changing mailbox.

TEST_F(MailCheckTest, UnfilteredCheckThroughAChangingMailbox) {
  DovecotServer server;
  Settings(Account(server.PlainPort()));
  TTrayForm& form = Form();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0 non connecté"));
  EXPECT_EQ(Tray().Picture, kPictureNotConnected);

  std::vector<std::string> mailbox = French();
  server.SetMailbox("alice", mailbox);
  Check();
  TTray t = Tray();
  EXPECT_EQ(t.LastCount, 3);
  EXPECT_TRUE(t.Blink);
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  EXPECT_EQ(sounds_, 1);
  EXPECT_TRUE(t.MenuEnabled);
  EXPECT_EQ(t.Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "),
                                           Caption(kFrench2, " - Sujet: "),
                                           Caption(kFrench3, " - Sujet: ")}));
  EXPECT_EQ(t.Tags, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(form.CheckTimer->Interval(), 5 * 60000);

  // The same three: nothing changes, no sound.
  Check();
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(Tray().Tip, t.Tip);
  EXPECT_EQ(Tray().Items, t.Items);
  EXPECT_TRUE(Tray().Blink);

  // Four: sound again, the count, the submenu rebuilt with " - Sujet: ".
  mailbox.push_back(Message("Paul <paul@exemple.fr>", "Quatre"));
  server.SetMailbox("alice", mailbox);
  Check();
  t = Tray();
  EXPECT_EQ(sounds_, 2);
  EXPECT_EQ(t.LastCount, 4);
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 4 message(s) en attente"));
  EXPECT_EQ(t.Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "), Caption(kFrench2, " - Sujet: "),
                                           Caption(kFrench3, " - Sujet: "),
                                           QStringLiteral("Paul - Sujet: Quatre")}));

  // Two (two were fetched elsewhere; the others keep their ids): the count
  // and the submenu follow, without sound; the blink goes on.
  Expunge(server, 4);
  Expunge(server, 3);
  Check();
  t = Tray();
  EXPECT_EQ(sounds_, 2);
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 2 message(s) en attente"));
  EXPECT_EQ(t.Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "), Caption(kFrench2, " - Sujet: ")}));
  EXPECT_EQ(t.LastCount, 2);
  EXPECT_TRUE(t.Blink);

  // None: T2, picture 2, blink off; the submenu keeps its items, enabled.
  server.SetMailbox("alice", {});
  Check();
  t = Tray();
  EXPECT_EQ(t.LastCount, 0);
  EXPECT_FALSE(t.Blink);
  EXPECT_EQ(t.Picture, kPictureNothingPending);
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente"));
  EXPECT_TRUE(t.MenuEnabled);
  EXPECT_EQ(t.Items.size(), 2u);

  // After the reset, the next non-empty check notifies again with " - Sujet: ".
  server.SetMailbox("alice", {mailbox[3]});
  Check();
  EXPECT_EQ(sounds_, 3);
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Paul - Sujet: Quatre")}));
  EXPECT_TRUE(errors_.empty());
}

// The tray follows the ids of the listing, not only its count: a message
// that left goes from the submenu and the count quietly; one that arrived is
// announced even when another left, so that the count did not grow.
TEST_F(MailCheckTest, MessagesThatLeaveOrArriveWhileTheCountDoesNotGrow) {
  struct Case {
    const char* name;
    bool arrives;  // besides message 2 leaving, a new message is delivered
    int sounds;
    QString tip;
    std::vector<QString> items;
  };
  for (const Case& c :
       {Case{"one left", false, 1, QStringLiteral("Mavik 1.0: Sans Filtre - 2 message(s) en attente"),
             {Caption(kFrench1, " - Sujet: "), Caption(kFrench3, " - Sujet: ")}},
        Case{"one left, one arrived", true, 2, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"),
             {Caption(kFrench1, " - Sujet: "), Caption(kFrench3, " - Sujet: "), QStringLiteral("Paul - Sujet: Quatre")}}}) {
    SCOPED_TRACE(c.name);
    sounds_ = 0;
    DovecotServer server;
    CheckedFrench(server);
    ASSERT_EQ(sounds_, 1);
    Expunge(server, 2);
    if (c.arrives) Deliver(server, Message("Paul <paul@exemple.fr>", "Quatre"));
    Check();
    const TTray t = Tray();
    EXPECT_EQ(sounds_, c.sounds);
    EXPECT_EQ(t.Tip, c.tip);
    EXPECT_EQ(t.Items, c.items);
    EXPECT_EQ(t.LastCount, static_cast<int>(c.items.size()));
    EXPECT_EQ(t.Tags, (c.arrives ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2}));
    EXPECT_TRUE(t.Blink);
    EXPECT_TRUE(t.MenuEnabled);
    // The item of the message that moved from number 3 to 2 shows it.
    const std::optional<TShown> shown = Preview(form_->PendingItems[1].get());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->Subject, QStringLiteral("Café & croissants à 10 h"));
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(MailCheckTest, NotificationRunsInItsOrder) {
  // LastCount and the blink first, then the sound, before the tip and the
  // slow rebuilding of the submenu.
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  TTrayForm& form = Form();
  std::optional<TTray> atSound;
  form.PlaySound = [&](const QString&) { atSound = Tray(); };
  Check();
  ASSERT_TRUE(atSound.has_value());
  EXPECT_EQ(atSound->LastCount, 3);
  EXPECT_TRUE(atSound->Blink);
  EXPECT_EQ(atSound->Tip, QStringLiteral("Mavik 1.0 non connecté")) << "the tip came before the sound";
  EXPECT_FALSE(atSound->MenuEnabled);
  EXPECT_TRUE(atSound->Items.empty());
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  EXPECT_EQ(Tray().Items.size(), 3u);
}

// A private PulseAudio server with one null sink, the only audio output this
// process sees (PULSE_SERVER); set before Qt Multimedia is first used.
class TPrivateAudio {
 public:
  TPrivateAudio() {
    EXPECT_TRUE(folder_.isValid());
    socket_ = folder_.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
      env.insert(QString::fromUtf8(name), folder_.path());
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                   QStringLiteral("--high-priority=no"), QStringLiteral("--log-level=error"),
                   QStringLiteral("-L"), QStringLiteral("module-null-sink"), QStringLiteral("-L"),
                   QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket_});
    EXPECT_TRUE(server_.waitForStarted(10000)) << "pulseaudio (scripts/test-packages.txt) does not start";
    qputenv("PULSE_SERVER", ("unix:" + socket_).toLocal8Bit().constData());
    ready_ = QTest::qWaitFor([&] { return Pactl({QStringLiteral("info")}).has_value(); }, kWaitMs);
    EXPECT_TRUE(ready_) << "the private PulseAudio server never answered";
  }
  ~TPrivateAudio() { Stop(); }
  // Ends the server: the process has no audio output any more.
  void Stop() {
    if (server_.state() == QProcess::NotRunning) return;
    server_.terminate();
    if (!server_.waitForFinished(5000)) server_.kill();
  }
  TPrivateAudio(const TPrivateAudio&) = delete;
  TPrivateAudio& operator=(const TPrivateAudio&) = delete;

  // The streams playing into the sink, one line each.
  int Streams() const {
    const auto out = Pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    return out ? static_cast<int>(out->count('\n')) : -1;
  }

 private:
  std::optional<QByteArray> Pactl(const QStringList& arguments) const {
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket_);
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), arguments);
    if (!pactl.waitForFinished(5000) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
      return std::nullopt;
    return pactl.readAllStandardOutput();
  }

  QTemporaryDir folder_;
  QString socket_;
  QProcess server_;
  bool ready_ = false;
};

TEST_F(MailCheckTest, SoundNeedsTheWaveFileAndNeverBlocks) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  ASSERT_TRUE(QFile::remove(programDir_ + QStringLiteral("/attente.wav")));
  Form();
  Check();
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_EQ(sounds_, 0);

  // Qt Multimedia itself, with an audio output (or without one): the check
  // goes on at once, and the sound plays once it has returned.
  TPrivateAudio audio;
  ASSERT_TRUE(QFile::copy(QStringLiteral(MAVIK_PROGRAM_DIR "/attente.wav"),
                          programDir_ + QStringLiteral("/attente.wav")));
  TTrayForm& form = Form();
  form.PlaySound = nullptr;
  ASSERT_FALSE(QMediaDevices::audioOutputs().isEmpty()) << "the private audio output is not seen";
  ASSERT_EQ(audio.Streams(), 0);
  Check();
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_TRUE(QTest::qWaitFor([&] { return audio.Streams() > 0; }, kWaitMs)) << "no sound was played";

  audio.Stop();
  Form().PlaySound = nullptr;
  Check();
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_TRUE(errors_.empty());
}

// --- The filters.

struct FilterCase {
  const char* name;
  const char* mode;
  const char16_t* text;
  std::vector<std::string> (*mailbox)();
  const char16_t* tip;
  std::vector<int> tags;  // items shown, by message number
};

std::vector<std::string> Senders() {
  return {Message("\"JEAN DUPONT\" <jean@exemple.fr>", "Rapport"),
          Message("=?utf-8?Q?=C3=89ric_Durand?= <eric@exemple.fr>", "=?utf-8?Q?R=C3=A9sum=C3=A9?="),
          Message("marie@dupont.fr", "Sans nom"),
          Message("Anne <anne@exemple.fr>", nullptr)};
}

class FilterTest : public MailCheckTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, CountsAndShowsTheMatchingMessages) {
  const FilterCase& c = GetParam();
  DovecotServer server;
  server.SetMailbox("alice", c.mailbox());
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Filtre)] = QString::fromUtf8(c.mode);
  settings[QString::fromUtf8(setting::TexteFiltre)] = QString::fromUtf16(c.text);
  Settings(settings);
  Form();
  Check();
  const TTray t = Tray();
  EXPECT_EQ(t.Tip, QString::fromUtf16(c.tip));
  EXPECT_EQ(t.LastCount, static_cast<int>(c.tags.size()));
  EXPECT_EQ(t.Blink, !c.tags.empty());
  EXPECT_EQ(sounds_, c.tags.empty() ? 0 : 1);
  if (c.tags.empty()) {
    EXPECT_EQ(t.Picture, kPictureNothingPending);
    EXPECT_TRUE(t.Items.empty());
  } else {
    EXPECT_EQ(t.Tags, c.tags);
    // One separator, with its blank, in every announcement.
    for (const QString& item : t.Items) EXPECT_TRUE(item.contains(QStringLiteral(" - Sujet: "))) << item;
  }
  EXPECT_TRUE(errors_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    testing::Values(
        FilterCase{"LowerCaseTextMatchesUpperCaseName", "1", u"dupont", Senders,
                   u"Mavik 1.0: 1 message(s) [Filtre: dupont] en attente", {1}},
        FilterCase{"UpperCaseTextMatchesUpperCaseName", "1", u"Jean", Senders,
                   u"Mavik 1.0: 1 message(s) [Filtre: Jean] en attente", {1}},
        // Only A to Z are folded, and the address is never looked at.
        FilterCase{"AccentedCapitalDoesNotMatchItsLowerCase", "1", u"éric", Senders,
                   u"Mavik 1.0: Pas de messages [Filtre: éric] en attente", {}},
        FilterCase{"AccentedCapitalMatchesItself", "1", u"Éric", Senders,
                   u"Mavik 1.0: 1 message(s) [Filtre: Éric] en attente", {2}},
        FilterCase{"AddressIsNotTheName", "1", u"marie", Senders,
                   u"Mavik 1.0: Pas de messages [Filtre: marie] en attente", {}},
        FilterCase{"EmptyTextInMode1", "1", u"", Senders,
                   u"Mavik 1.0: Pas de messages [Filtre: ] en attente", {}},
        FilterCase{"EmptyTextInMode2", "2", u"", Senders,
                   u"Mavik 1.0: Pas de messages [Filtre :] en attente", {}},
        FilterCase{"SubjectWithAccents", "2", u"SUMÉ", Senders,
                   u"Mavik 1.0: Pas de messages [Filtre :SUMÉ] en attente", {}},
        FilterCase{"SubjectMatches", "2", u"sumé", Senders,
                   u"Mavik 1.0: 1 message(s) [Filtre: sumé] en attente", {2}},
        // Message 4 has no subject; of the others, only "Sans nom" holds an "n".
        FilterCase{"NoSubjectNeverMatches", "2", u"n", Senders,
                   u"Mavik 1.0: 1 message(s) [Filtre: n] en attente", {3}},
        FilterCase{"EmptyMailboxInMode2", "2", u"x", [] { return std::vector<std::string>{}; },
                   u"Mavik 1.0: Pas de messages [Filtre: x] en attente", {}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(MailCheckTest, FilteredCheckNotifiesOnlyWhenTheMatchesGrow) {
  DovecotServer server;
  std::vector<std::string> mailbox = Senders();
  server.SetMailbox("alice", mailbox);
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Filtre)] = QStringLiteral("1");
  settings[QString::fromUtf8(setting::TexteFiltre)] = QStringLiteral("DUPONT");
  Settings(settings);
  Form();
  Check();
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("JEAN DUPONT - Sujet: Rapport")}));
  Check();
  EXPECT_EQ(sounds_, 1);
  mailbox.push_back(Message("Luc Dupont <luc@x>", "Encore"));
  server.SetMailbox("alice", mailbox);
  Check();
  EXPECT_EQ(sounds_, 2);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: 2 message(s) [Filtre: DUPONT] en attente"));
  EXPECT_EQ(Tray().Tags, (std::vector<int>{1, 5}));
}

// --- Settings that stop the check.

TEST_F(MailCheckTest, FilterModeThreeReadsTheSettingsAndDoesNothingElse) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Filtre)] = QStringLiteral("3");
  settings[QString::fromUtf8(setting::Intervalle)] = QStringLiteral("7");
  Settings(settings);
  TTrayForm& form = Form();
  const TTray before = Tray();
  const std::string contacts = server.ClientBytes();
  Check();
  EXPECT_EQ(form.CheckTimer->Interval(), 7 * 60000);
  EXPECT_EQ(form.MailProgram, QStringLiteral("/usr/bin/true"));
  EXPECT_EQ(Tray().Tip, before.Tip);
  EXPECT_EQ(Tray().Picture, before.Picture);
  EXPECT_EQ(sounds_, 0);
  EXPECT_EQ(server.ClientBytes(), contacts) << "the server was contacted";
}

TEST_F(MailCheckTest, IntervalZeroLeavesTheFirstCheckAsTheOnlyOne) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Intervalle)] = QStringLiteral("0");
  Settings(settings);
  TTrayForm& form = Form(/*timer=*/true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.LastCount == 3; }, kWaitMs));
  EXPECT_FALSE(form.CheckTimer->Running());
  EXPECT_EQ(form.CheckTimer->Interval(), 0);
}

TEST_F(MailCheckTest, NotANumberStopsTheCheckWithTheConversionError) {
  DovecotServer server;
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Intervalle)] = QStringLiteral("cinq");
  Settings(settings);
  Form();
  Check();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], QStringLiteral("'cinq' n'est pas une valeur entière correcte"));
}

TEST_F(MailCheckTest, TicksWhileTheCheckErrorIsShownAddNoOtherBox) {
  // "Intervalle" is not a number, so CheckTimer keeps its 2 s: every tick while
  // the box is up would open another box inside it, without end.
  DovecotServer server;
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Intervalle)] = QStringLiteral("cinq");
  Settings(settings);
  TTrayForm& form = Form();
  int depth = 0;
  SetErrorReporter([&](const QString& message) {
    errors_.push_back(message);
    if (++depth < 3) form.CheckTimer->OnTimer()(form.CheckTimer.get());  // ticks while the box is up
    --depth;
  });
  form.CheckTimer->OnTimer()(form.CheckTimer.get());
  EXPECT_EQ(errors_.size(), 1u);
  // Once the box is closed, the next tick reports again.
  form.CheckTimer->OnTimer()(form.CheckTimer.get());
  EXPECT_EQ(errors_.size(), 2u);
}

TEST_F(MailCheckTest, OfflineOrNoServerLeavesTheTrayAsItWas) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  Form();
  online_ = false;
  const TTray before = Tray();
  Check();
  EXPECT_EQ(Tray().Tip, before.Tip);
  EXPECT_EQ(Tray().LastCount, 0);
  server.Stop();
  online_ = true;
  Check();
  // A server that cannot be reached is said in the tip; the rest stays.
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: serveur 127.0.0.1 injoignable (connexion refusée)"));
  EXPECT_EQ(Tray().Picture, before.Picture);
  EXPECT_TRUE(errors_.empty());
}

// --- The mailbox cannot be reached: the tip says why, the rest stays.

// The tip says why and the picture shows the failure; the list stays.
TEST_F(MailCheckTest, UnreachableMailboxShowsInTipAndPictureUntilItIsReachedAgain) {
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string good = OneMessageSession(one);
  const std::string same =
      kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) + "\nS: .\n", kNoUidl) + "C: QUIT\nS: +OK\n";
  const QString unreachable = QStringLiteral("Mavik 1.0: serveur 127.0.0.1 injoignable (%1)");
  struct Case {
    const char* name;
    std::string failing;  // the script of the failing session
    QString tip;
  };
  // A listing refused or not given after the login is a failure too: the
  // mailbox was not read, so nothing says that it is empty.
  for (const Case& c :
       {Case{"no greeting in time", "silence\n", unreachable.arg(u"pas de réponse dans le délai")},
        Case{"closed before the greeting", "close\n", unreachable.arg(u"connexion fermée par le serveur")},
        Case{"closed during the login", "S: +OK\nC: USER alice\nclose\n",
             unreachable.arg(u"connexion fermée par le serveur")},
        Case{"greeting refused", "S: -ERR go away\n", unreachable.arg(u"accueil refusé")},
        Case{"STAT refused", kLogin + "S: -ERR mailbox unavailable\nC: QUIT\nS: +OK\n",
             QStringLiteral("Mavik 1.0: Le serveur 127.0.0.1 a refusé la commande STAT")},
        Case{"no answer to STAT in time", kLogin + "silence\n", unreachable.arg(u"pas de réponse dans le délai")},
        // A mailbox larger than Mavik reads is said so, never "no messages".
        Case{"count past the message bound", kLogin + "S: +OK 1000001 0\nC: QUIT\nS: +OK\n",
             QStringLiteral("Mavik 1.0: trop de messages sur le serveur (plus de 1 000 000)")}}) {
    SCOPED_TRACE(c.name);
    ScriptedPop3Server pop3;
    pop3.SetScripts({good, c.failing, same});
    sounds_ = 0;
    Settings(Account(pop3.Port()));
    TTrayForm& form = Form();
    form.Engine->Pop3Options.TimeOut = 1;
    Check();
    const TTray announced = Tray();
    ASSERT_EQ(announced.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
    Check();
    TTray t = Tray();
    EXPECT_TRUE(FailureAfterReading(t.Tip, c.tip));
    EXPECT_EQ(t.LastCount, announced.LastCount);
    EXPECT_FALSE(t.Blink);
    EXPECT_EQ(t.Picture, kPictureNotConnected);
    EXPECT_EQ(t.Items, announced.Items);
    EXPECT_EQ(t.MenuEnabled, announced.MenuEnabled);
    // Reached again with the same message: the tip and the blink come back,
    // no sound.
    Check();
    EXPECT_EQ(Tray().Tip, announced.Tip);
    EXPECT_EQ(Tray().Blink, announced.Blink);
    EXPECT_EQ(sounds_, 1);
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(MailCheckTest, TemporaryRefusalIsSaidAndTheSameMessagesDoNotSoundAgain) {
  // RFC 2449 section 8 and RFC 3206: the login is refused for now, not the
  // user name or the password. LastCount stays, so the next good check with
  // the same messages does not announce them again.
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string same =
      kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) + "\nS: .\n", kNoUidl) + "C: QUIT\nS: +OK\n";
  struct Case {
    const char* reply;  // to PASS
    const char* tip;
  };
  for (const Case& c : {
           Case{"-ERR [IN-USE] Mailbox is locked by another POP3 session",
                "Mavik 1.0: La boîte aux lettres est déjà ouverte par un autre client sur le serveur 127.0.0.1"},
           Case{"-ERR [LOGIN-DELAY] Wait 60 seconds",
                "Mavik 1.0: Le serveur 127.0.0.1 demande d'attendre avant une nouvelle connexion"},
           Case{"-ERR [SYS/TEMP] Try again later", "Mavik 1.0: Le serveur 127.0.0.1 est momentanément indisponible"}}) {
    SCOPED_TRACE(c.reply);
    ScriptedPop3Server pop3;
    pop3.SetScripts({OneMessageSession(one),
                     std::string("S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: ") + c.reply + "\nC: QUIT\nS: +OK\n",
                     same});
    Settings(Account(pop3.Port()));
    Form();
    sounds_ = 0;
    Check();
    const TTray announced = Tray();
    ASSERT_EQ(announced.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
    Check();
    TTray t = Tray();
    EXPECT_TRUE(FailureAfterReading(t.Tip, QString::fromUtf8(c.tip)));
    EXPECT_EQ(t.LastCount, 1);
    EXPECT_FALSE(t.Blink);
    EXPECT_EQ(t.Items, announced.Items);
    EXPECT_EQ(t.Picture, kPictureNotConnected);
    Check();
    EXPECT_EQ(Tray().Tip, announced.Tip);
    EXPECT_EQ(Tray().Blink, announced.Blink);
    EXPECT_EQ(sounds_, 1) << "the same message was announced again";
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(MailCheckTest, CheckPastItsDeadlineEndsAndTheNextOneRuns) {
  // A server that drips one byte every 100 ms never reaches the silence
  // time-out; the whole check's deadline (here 1.5 s) ends it.
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3;
  pop3.SetScripts({kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) + "\nS: .\n", kTopOnly) +
                       "C: TOP 1 0\ntrickle 100\nS: +OK\nR: " + Escaped(one) + "\nS: .\n",
                   OneMessageSession(one)});
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  form.Engine->Deadline = std::chrono::milliseconds(1500);
  Check();
  // Announced before the header came: the item stays, without it.
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: serveur 127.0.0.1 trop lent (vérification abandonnée après "
                                       "10 minutes)"));
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral(" - Sujet: ")}));
  EXPECT_EQ(Tray().LastCount, 1);
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(pop3.ConnectionCount(), 2);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, ServerNameNotFoundIsSaid) {
  auto settings = Account(1110);
  settings[QString::fromUtf8(setting::Pop3)] = QStringLiteral("pop.nom-inconnu.invalid");
  Settings(settings);
  Form();
  const TTray before = Tray();
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: serveur pop.nom-inconnu.invalid injoignable (nom inconnu)"));
  EXPECT_EQ(Tray().Picture, before.Picture);
  EXPECT_EQ(Tray().LastCount, 0);
}

TEST_F(MailCheckTest, MissingPasswordIsAskedForWithoutLoggingIn) {
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3(OneMessageSession(one));
  auto settings = Account(pop3.Port());
  settings.erase(QString::fromUtf8(setting::MotDePasse));
  Settings(settings);  // and no credential store answers: it may hold the password
  Form();
  Check();
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: le trousseau de mots de passe ne répond pas"));
  EXPECT_TRUE(Tray().Tip.startsWith(QStringLiteral("Mavik 1.0"))) << Tray().Tip;
  EXPECT_EQ(Tray().Picture, kPictureNotConnected);
  EXPECT_EQ(Tray().LastCount, 0);
  EXPECT_EQ(pop3.ConnectionCount(), 0) << "a login was tried without a password";
  EXPECT_TRUE(errors_.empty());

  // Given in this run (kept in memory): the next check logs in.
  StorePassword(QStringLiteral("secret"), [](bool) {});
  Check();
  EXPECT_EQ(Tray().LastCount, 1);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
  EXPECT_EQ(pop3.ScriptErrors(), "");
}

// --- A refused login, in each mode; the next check works normally.

class LoginRefusedTest : public MailCheckTest, public testing::WithParamInterface<const char*> {};

TEST_P(LoginRefusedTest, ShowsNotConnectedAndEndsTheSession) {
  const QString mode = QString::fromUtf8(GetParam());
  DovecotServer server;
  server.SetMailbox("alice", French());
  auto settings = Account(server.PlainPort(), QStringLiteral("wrong"));
  settings[QString::fromUtf8(setting::Filtre)] = mode;
  settings[QString::fromUtf8(setting::TexteFiltre)] = QStringLiteral("a");
  Settings(settings);
  TTrayForm& form = Form();
  form.LastCount = 2;
  form.BlinkTimer->SetEnabled(true);
  Check();
  TTray t = Tray();
  EXPECT_EQ(t.LastCount, 0);
  EXPECT_FALSE(t.Blink);
  // Dovecot names the reason ("-ERR [AUTH] ..."): the tip says it.
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: identifiant ou mot de passe refusé par 127.0.0.1"));
  // The refused session is ended with QUIT on the wire, not dropped.
  EXPECT_TRUE(DovecotServer::Eventually([&] {
    const std::string bytes = server.ClientBytes();
    const std::size_t refused = bytes.rfind("PASS wrong\r\n");
    return refused != std::string::npos && bytes.find("QUIT\r\n", refused) != std::string::npos;
  })) << server.ClientBytes();
  if (mode == QLatin1String("2")) {
    EXPECT_EQ(t.Picture, -1) << "the icon file replaces picture 1";
    EXPECT_TRUE(form.TrayIcon1->Icon().availableSizes().contains(QSize(16, 16)));
  } else {
    EXPECT_EQ(t.Picture, kPictureNotConnected);
  }
  EXPECT_TRUE(errors_.empty());

  // The right password: the next check is not refused by a session left open.
  settings[QString::fromUtf8(setting::MotDePasse)] = QStringLiteral("secret");
  ForgetPassword();
  Settings(settings);
  Check();
  EXPECT_GT(Tray().LastCount, 0);
  EXPECT_TRUE(Tray().Blink);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoginRefusedTest, testing::Values("0", "1", "2"));

TEST_F(MailCheckTest, MissingIconFileInMode2IsReportedAndTheSessionEnded) {
  DovecotServer server;
  auto settings = Account(server.PlainPort(), QStringLiteral("wrong"));
  settings[QString::fromUtf8(setting::Filtre)] = QStringLiteral("2");
  Settings(settings);
  ASSERT_TRUE(QFile::remove(programDir_ + QStringLiteral("/pasdeconnexion.ico")));
  Form();
  const QString tipBefore = Tray().Tip;
  Check();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].startsWith(QStringLiteral("Impossible d'ouvrir le fichier \"") + programDir_ +
                                    QStringLiteral("/pasdeconnexion.ico\". ")))
      << errors_[0];
  EXPECT_EQ(Tray().Picture, kPictureNotConnected);
  EXPECT_EQ(Tray().Tip, tipBefore);
}

// --- The tray's left (and middle) click.

TEST_F(MailCheckTest, LeftClickStartsTheMailProgramAndEndsTheAnnouncement) {
  DovecotServer server;
  TTrayForm& form = CheckedFrench(server);
  ASSERT_EQ(Tray().LastCount, 3);

  // ".." means no mail program: nothing at all.
  form.MailProgram = QStringLiteral("..");
  LeftClick();
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_TRUE(Tray().Blink);

  form.MailProgram = QStringLiteral("/usr/bin/true");
  LeftClick();
  EXPECT_EQ(launched_, (std::vector<QString>{QStringLiteral("/usr/bin/true")}));
  TTray t = Tray();
  EXPECT_EQ(t.LastCount, 0);
  EXPECT_FALSE(t.Blink);
  EXPECT_EQ(t.Picture, kPictureNothingPending);
  EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Pas de messages"));
  EXPECT_FALSE(t.MenuEnabled);
  EXPECT_TRUE(t.Items.empty());
  EXPECT_FALSE(form.Engine->SessionOpen());

  // An empty path: nothing starts, the display is reset all the same.
  Check();
  ASSERT_EQ(Tray().LastCount, 3);
  form.MailProgram.clear();
  LeftClick();
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(Tray().LastCount, 0);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Pas de messages"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, LeftClickStartsTheMailProgramAtOnceAndAsksNothingOfTheServer) {
  // The server would make a session wait 3 s for its greeting: the mail
  // program must not wait for it, and the click opens no session at all.
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3;
  pop3.SetScripts({OneMessageSession(one), "pause 3000\n" + OneMessageSession(one)});
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  Check();
  ASSERT_EQ(Tray().LastCount, 1);
  int connectionsAtLaunch = -1;
  form.Launcher.StartProgram = [&](const QString& program, const QStringList&, const QString&) {
    launched_.push_back(program);
    connectionsAtLaunch = pop3.ConnectionCount();
    return true;
  };
  LeftClick();
  EXPECT_EQ(launched_, (std::vector<QString>{QStringLiteral("/usr/bin/true")}));
  EXPECT_EQ(connectionsAtLaunch, 1) << "the mail program waited for a session";
  EXPECT_FALSE(form.Engine->SessionOpen());
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Pas de messages"));
  // The next session is the next check's own.
  Check();
  EXPECT_EQ(pop3.ConnectionCount(), 2) << "the click opened a session";
  EXPECT_EQ(Tray().LastCount, 1);
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, MiddleButtonActsAsTheLeftButton) {
  DovecotServer server;
  TTrayForm& form = CheckedFrench(server);
  ASSERT_EQ(Tray().LastCount, 3);
  emit form.TrayIcon1->SystemTrayIcon()->activated(QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(launched_, (std::vector<QString>{QStringLiteral("/usr/bin/true")}));
  EXPECT_EQ(Tray().LastCount, 0);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Pas de messages"));
}

// --- Mended faults.

TEST_F(MailCheckTest, DamagedMessageStillCountsAndShowsItsHeader) {
  DovecotServer server;
  std::vector<std::string> mailbox = French();
  mailbox.insert(mailbox.begin() + 1, Damaged());
  server.SetMailbox("alice", mailbox);
  Settings(Account(server.PlainPort()));
  Form();
  Check();
  TTray t = Tray();
  EXPECT_EQ(t.LastCount, 4);
  ASSERT_EQ(t.Items.size(), 4u);
  EXPECT_EQ(t.Items[0], Caption(kFrench1, " - Sujet: "));
  EXPECT_EQ(t.Items[1], QStringLiteral("Abîmé - Sujet: Pièce jointe"));
  EXPECT_EQ(t.Items[2], Caption(kFrench2, " - Sujet: "));
  // Checks at every interval bring no error box back.
  Check();
  Check();
  EXPECT_TRUE(errors_.empty()) << errors_[0].toStdString();

  // The preview of that message reports the error once and ends its session.
  EXPECT_FALSE(Preview(form_->PendingItems[1].get()).has_value());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], QStringLiteral("UUCODE message format error"));
  Check();
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(Preview(form_->PendingItems[2].get()).has_value()) << "a session was left open";
}

TEST_F(MailCheckTest, FailedRetrievalShowsAnEmptySenderAndSubject) {
  // Message 2 is refused; it must not borrow message 1's sender and subject.
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3(kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) +
                          "\nS: 2 10\nS: .\n", kTopOnly) + "C: TOP 1 0\nS: +OK\nR: " + Escaped(one) +
                          "\nS: .\nC: TOP 2 0\nS: -ERR no such message\nC: QUIT\nS: +OK\n");
  Settings(Account(pop3.Port()));
  Form();
  Check();
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un"),
                                                QStringLiteral(" - Sujet: ")}));
  EXPECT_EQ(Tray().LastCount, 2);
  EXPECT_TRUE(pop3.Received("QUIT"));
  EXPECT_EQ(pop3.ScriptErrors(), "");
}

TEST_F(MailCheckTest, PreviewOrTimerTickDuringACheckLeavesItAlone) {
  // The preview has a session of its own (the server's third script); the
  // tick is skipped while the check runs.
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string two = Message("Second <deux@x>", "Deux");
  auto list = [](const std::vector<const std::string*>& messages) {
    std::string s = "S: +OK\n";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      s += "S: " + std::to_string(i + 1) + " " + std::to_string(messages[i]->size()) + "\n";
    }
    return s + "S: .\n";
  };
  auto top = [](int n, const std::string& m) {
    return "C: TOP " + std::to_string(n) + " 0\nS: +OK\nR: " + Escaped(m) + "\nS: .\n";
  };
  ScriptedPop3Server pop3;
  pop3.SetScripts({kLogin + Listed(list({&one}), kTopOnly) + top(1, one) + "C: QUIT\nS: +OK\n",
                   // The second check waits 1.5 s for message 2.
                   kLogin + Listed(list({&one, &two}), kTopOnly) + top(1, one) +
                       "C: TOP 2 0\npause 1500\nS: +OK\nR: " + Escaped(two) + "\nS: .\n" +
                       "C: QUIT\nS: +OK\n",
                   PreviewSession(one)});
  Settings(Account(pop3.Port()));
  Form();
  Check();
  ASSERT_EQ(Tray().Items.size(), 1u);
  bool chosen = false;
  QSignalSpy previewEnded(form_.get(), &TTrayForm::PreviewEnded);
  QTimer::singleShot(700, form_.get(), [&] {
    // Inside the check's wait for TOP 2; message 1's item is there.
    ASSERT_EQ(form_->PendingItems.size(), 1u);
    chosen = true;
    form_->PendingItems[0]->trigger();
    // A CheckTimer tick now is skipped: it neither starts a check nor ends the
    // running one's session.
    form_->CheckTimer->OnTimer()(form_->CheckTimer.get());
    EXPECT_TRUE(form_->Engine->Checking());
    EXPECT_EQ(form_->LastCount, 2);
  });
  Check();
  EXPECT_TRUE(chosen);
  ASSERT_TRUE(previewEnded.count() > 0 || previewEnded.wait(kEndWaitMs)) << "the preview never ended";
  ASSERT_TRUE(form_->apercu->isVisible());
  EXPECT_EQ(form_->apercu->exp->text(), QStringLiteral("Premier (un@x)"));
  form_->apercu->Button1->click();
  EXPECT_EQ(pop3.ConnectionCount(), 3);
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un"),
                                                QStringLiteral("Second - Sujet: Deux")}));
  EXPECT_TRUE(errors_.empty());
}

// A tick while a check runs is skipped, also when the settings changed in
// between: the running session keeps the account it started with, and the
// next check takes the new one.
TEST_F(MailCheckTest, SettingsChangedDuringACheckGoToTheNextCheck) {
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3;
  pop3.SetScripts({"pause 1000\n" + OneMessageSession(one),
                   "S: +OK\nC: USER bob\nS: +OK\nC: PASS autre\nS: +OK\nC: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n"});
  auto alice = Account(pop3.Port());
  auto bob = alice;
  bob[QString::fromUtf8(setting::Identifiant)] = QStringLiteral("bob");
  bob[QString::fromUtf8(setting::MotDePasse)] = QStringLiteral("autre");
  Settings(alice);
  TTrayForm& form = Form();
  bool ticked = false;
  QTimer::singleShot(300, &form, [&] {
    // While the check waits for the greeting.
    ForgetPassword();
    Settings(bob);
    ticked = true;
    form.CheckTimer->OnTimer()(form.CheckTimer.get());
  });
  Check();
  ASSERT_TRUE(ticked);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
  EXPECT_EQ(pop3.ConnectionCount(), 1);
  EXPECT_TRUE(pop3.Received("USER alice"));
  EXPECT_FALSE(pop3.Received("USER bob")) << "the running session changed its account";
  Check();
  EXPECT_EQ(pop3.ConnectionCount(), 2);
  EXPECT_TRUE(pop3.Received("USER bob"));
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente"));
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, TimerTickWhileTheCheckWaitsForTheCredentialStoreIsSkipped) {
  // Reading the password waits for the credential store (an unlock prompt may
  // be up for many seconds, while CheckTimer still ticks every 2 s): a tick then
  // must not run a whole check inside this one, nor ask the store again.
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3(OneMessageSession(one));
  Settings(Account(pop3.Port()));  // the clear-text password goes to the store first
  TTrayForm& form = Form();
  bool ticked = false;
  QTimer::singleShot(0, &form, [&] {
    ticked = true;
    form.CheckTimer->OnTimer()(form.CheckTimer.get());
  });
  Check();
  ASSERT_TRUE(ticked) << "the check never waited";
  EXPECT_EQ(pop3.ConnectionCount(), 1);
  EXPECT_EQ(Tray().LastCount, 1);
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(pop3.ScriptErrors(), "");
}

TEST_F(MailCheckTest, QuittingDuringACheckEndsItAtOnce) {
  // The server takes 10 s over TOP 1; the user quits once it waits. The check
  // must not keep the program running, invisible, until the server answers
  // (or the 60 s time-out passes, at every later command): its session ends
  // with the form, and no result comes after it.
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3(kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) +
                          "\nS: 2 10\nS: .\n", kTopOnly) + "C: TOP 1 0\npause 10000\nS: +OK\nR: " + Escaped(one) +
                          "\nS: .\nC: TOP 2 0\nsilence\n");
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  QSignalSpy closed(&form, &TTrayForm::Closed);
  QSignalSpy ended(&form, &TTrayForm::CheckEnded);
  QTimer waiting;
  QObject::connect(&waiting, &QTimer::timeout, &form, [&] {
    if (!pop3.Received("TOP 1 0")) return;
    waiting.stop();
    Guarded([&] { form.QuitCommand(form.Quitter1.get()); });
  });
  waiting.start(10);
  QElapsedTimer elapsed;
  elapsed.start();
  Guarded([&] { form.CheckNow(form.CheckTimer.get()); });
  ASSERT_TRUE(closed.wait(kWaitMs)) << "the form never closed";
  EXPECT_FALSE(form.Engine->SessionOpen()) << "the check's session outlived the form";
  EXPECT_FALSE(form.Engine->Checking());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !pop3.ConnectionOpen(); }, kWaitMs)) << "the connection stayed open";
  EXPECT_LT(elapsed.elapsed(), 8000) << "the check waited for the server after the user quit";
  EXPECT_TRUE(pop3.Received("TOP 1 0")) << "the check had not reached its wait";
  EXPECT_EQ(ended.count(), 0) << "a result came after the user quit";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, LateReplyIsNotTakenForTheNextMessage) {
  // TOP 1 is answered after the time-out: that late reply must not be taken
  // for message 2, nor message 2's for message 3.
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string two = Message("Second <deux@x>", "Deux");
  const std::string three = Message("Troisieme <trois@x>", "Trois");
  auto top = [](const std::string& m) { return "S: +OK\nR: " + Escaped(m) + "\nS: .\n"; };
  ScriptedPop3Server pop3(kLogin + Listed("S: +OK\nS: 1 100\nS: 2 100\nS: 3 100\nS: .\n", kTopOnly) + "C: TOP 1 0\npause 3000\n" +
                          top(one) + "C: TOP 2 0\n" + top(two) + "C: TOP 3 0\n" + top(three) +
                          "C: QUIT\nS: +OK\n");
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  form.Engine->Pop3Options.TimeOut = 1;
  Check();
  // The session is ended there: the others are unknown rather than shifted.
  EXPECT_EQ(Tray().Items, (std::vector<QString>(3, QStringLiteral(" - Sujet: "))));
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, TimeOutEndsTheSession) {
  ScriptedPop3Server pop3;
  pop3.SetScripts({kLogin + Listed("S: +OK\nS: 1 100\nS: 2 100\nS: .\n", kTopOnly) + "C: TOP 1 0\nsilence\n",
                   kLogin + Listed("S: +OK\nS: 1 100\nS: .\n", kNoUidl) + "C: QUIT\nS: +OK\n"});
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  form.Engine->Pop3Options.TimeOut = 1;
  Check();  // TOP 1 meets silence: both messages without sender and subject
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral(" - Sujet: "),
                                                QStringLiteral(" - Sujet: ")}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !pop3.ConnectionOpen(); }, kWaitMs));
  Check();  // not refused by a session left behind: the count fell, nothing changes
  EXPECT_EQ(pop3.ConnectionCount(), 2);
  EXPECT_TRUE(pop3.Received("QUIT"));
  EXPECT_EQ(Tray().LastCount, 2);
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, TlsFailuresAreShownInTheTip) {
  struct Case {
    const char* name;
    ServerCertificate certificate;
    const char* security;
    bool trustTestCa;
    bool works;
    const char16_t* tip;  // of a failure: its own reason
  };
  for (const Case& c :
       {Case{"trusted TLS", ServerCertificate::Trusted, "1", true, true, nullptr},
        Case{"trusted STARTTLS", ServerCertificate::Trusted, "2", true, true, nullptr},
        Case{"self-signed TLS", ServerCertificate::SelfSigned, "1", true, false,
             u"Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le certificat du serveur est "
             u"auto-signé"},
        Case{"wrong host STARTTLS", ServerCertificate::WrongHost, "2", true, false,
             u"Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le certificat du serveur est établi "
             u"pour un autre nom"},
        Case{"unknown CA", ServerCertificate::Trusted, "1", false, false,
             u"Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le certificat du serveur est émis par "
             u"une autorité de certification inconnue"}}) {
    SCOPED_TRACE(c.name);
    DovecotOptions options;
    options.Certificate = c.certificate;
    DovecotServer server(options);
    server.SetMailbox("alice", French());
    const quint16 port = std::string(c.security) == "1" ? server.TlsPort() : server.PlainPort();
    Settings(Account(port, QStringLiteral("secret"), QString::fromUtf8(c.security)));
    TTrayForm& form = Form();
    if (c.trustTestCa) form.Engine->Pop3Options.CaCertificates += server.CaCertificates();
    Check();
    if (c.works) {
      EXPECT_EQ(Tray().LastCount, 3);
      EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
    } else {
      EXPECT_EQ(Tray().LastCount, 0);
      EXPECT_TRUE(Tray().Tip.startsWith(QStringLiteral("Mavik 1.0: "))) << Tray().Tip.toStdString();
      EXPECT_NE(Tray().Tip, QStringLiteral("Mavik 1.0 non connecté"));
      EXPECT_TRUE(Tray().Tip.contains(QStringLiteral("sécurisée"))) << Tray().Tip.toStdString();
      EXPECT_EQ(Tray().Tip, QString::fromUtf16(c.tip));
    }
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(MailCheckTest, TlsFailureTipGivesWayWhenTheServerIsReachedAgain) {
  DovecotOptions options;
  options.Certificate = ServerCertificate::WrongHost;
  DovecotServer server(options);
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  Form();
  Check();
  ASSERT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  Settings(Account(server.PlainPort(), QStringLiteral("secret"), QStringLiteral("2")));
  Check();
  Check();
  EXPECT_TRUE(Tray().Tip.contains(QStringLiteral("sécurisée"))) << Tray().Tip;
  // The test CA is not trusted here: the authority is what is refused.
  EXPECT_TRUE(FailureAfterReading(Tray().Tip,
                                  QStringLiteral("Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le "
                                                 "certificat du serveur est émis par une autorité de certification "
                                                 "inconnue")));
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_FALSE(Tray().Blink);
  EXPECT_EQ(Tray().Picture, kPictureNotConnected);
  // Plain POP3 again: the same three, so nothing else changes.
  Settings(Account(server.PlainPort()));
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  EXPECT_TRUE(Tray().Blink);
  EXPECT_EQ(sounds_, 1);
}

TEST_F(MailCheckTest, StartTlsRefusedIsShownInTheTip) {
  for (const char* capa : {"S: +OK\nS: USER\nS: .\n", "S: -ERR no CAPA\n"}) {
    ScriptedPop3Server pop3(std::string("S: +OK ready\nC: CAPA\n") + capa + "C: *\nS: -ERR no\n");
    Settings(Account(pop3.Port(), QStringLiteral("secret"), QStringLiteral("2")));
    Form();
    Check();
    EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Le serveur 127.0.0.1 ne permet pas STARTTLS (STLS)"));
    EXPECT_TRUE(Tray().Tip.contains(QStringLiteral("STARTTLS"))) << Tray().Tip.toStdString();
    EXPECT_FALSE(pop3.Received("USER"));
    EXPECT_FALSE(pop3.Received("PASS"));
  }
}

// --- What the check sends: headers once, nothing marked on the server.

// What a session sent after its login: Dovecot's mail process logs the
// commands it read, decrypted.
std::string AfterLogin(const std::string& sent) {
  const std::size_t stat = sent.find("STAT\r\n");
  return stat == std::string::npos ? sent : sent.substr(stat);
}

TEST_F(MailCheckTest, FirstCheckFetchesEachHeaderOnceAndTheRepeatOnlyTheListing) {
  struct Case {
    const char* name;
    const char* security;
    bool tls;
  };
  for (const Case& c : {Case{"plain", "0", false}, Case{"TLS", "1", true}, Case{"STARTTLS", "2", false}}) {
    SCOPED_TRACE(c.name);
    DovecotServer server;
    server.SetMailbox("alice", French());
    const quint16 port = c.tls ? server.TlsPort() : server.PlainPort();
    Settings(Account(port, QStringLiteral("secret"), QString::fromUtf8(c.security)));
    TTrayForm& form = Form();
    form.Engine->Pop3Options.CaCertificates += server.CaCertificates();
    const std::size_t probe = server.ClientBytes().size();
    Check();
    ASSERT_EQ(Tray().Items.size(), 3u);
    ASSERT_TRUE(DovecotServer::Eventually([&] { return server.ClientBytes().ends_with("QUIT\r\n"); }));
    const std::string first = server.ClientBytes().substr(probe);
    // Pipelined, each TOP is followed by the LIST n that confirms its place.
    EXPECT_EQ(AfterLogin(first),
              "STAT\r\nUIDL\r\nCAPA\r\nTOP 1 0\r\nLIST 1\r\nTOP 2 0\r\nLIST 2\r\nTOP 3 0\r\nLIST 3\r\nQUIT\r\n");
    if (std::string(c.security) == "0") {
      EXPECT_EQ(first.rfind("USER alice\r\nPASS secret\r\nSTAT\r\n", 0), 0u);
    }

    // The same three again, after the display was reset: announced from the
    // cache, and the server sees only the listing and the ids.
    LeftClick();
    const std::size_t before = server.ClientBytes().size();
    Check();
    EXPECT_EQ(Tray().Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "),
                                                  Caption(kFrench2, " - Sujet: "),
                                                  Caption(kFrench3, " - Sujet: ")}));
    ASSERT_TRUE(DovecotServer::Eventually(
        [&] { return server.ClientBytes().size() > before && server.ClientBytes().ends_with("QUIT\r\n"); }));
    EXPECT_EQ(AfterLogin(server.ClientBytes().substr(before)), "STAT\r\nUIDL\r\nQUIT\r\n");
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(MailCheckTest, OnlyNewMessagesAreAnnouncedOnceTheMailProgramStarted) {
  // "Nouveaux" = "1": what was pending when the mail program was started from
  // the tray is not announced again, after a restart either; what comes
  // next is.
  DovecotServer server;
  server.SetMailbox("alice", French());
  auto settings = Account(server.PlainPort());
  settings[QString::fromUtf8(setting::Nouveaux)] = QStringLiteral("1");
  Settings(settings);
  Form();
  Check();
  ASSERT_EQ(Tray().LastCount, 3);
  LeftClick();
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente"));
  EXPECT_EQ(sounds_, 1);

  // Another message arrives (the others keep their ids); after a restart.
  Deliver(server, Message("Paul <paul@exemple.fr>", "Quatre"));
  Form();
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1 message(s) en attente"));
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Paul - Sujet: Quatre")}));
  EXPECT_EQ(Tray().Tags, (std::vector<int>{4}));
  EXPECT_EQ(sounds_, 2);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, CheckAndPreviewLeaveTheMessagesUnreadOnTheServer) {
  // Dovecot marks a message read (\Seen, ":2,S" in its file name) when it is
  // retrieved with RETR; TOP marks nothing.
  DovecotServer server;
  CheckedFrench(server);
  ASSERT_TRUE(Preview(form_->PendingItems[1].get()).has_value());
  ASSERT_TRUE(Preview(form_->PendingItems[2].get()).has_value());
  const QStringList files = MaildirFiles(server);
  ASSERT_EQ(files.size(), 3);
  for (const QString& file : files) EXPECT_FALSE(file.contains(QStringLiteral(":2,S"))) << file;
}

TEST_F(MailCheckTest, PreviewFindsItsMessageUnderItsNewNumber) {
  DovecotServer server;
  CheckedFrench(server);
  // Another client deletes message 1: message 3 is now number 2.
  Expunge(server, 1);
  const std::optional<TShown> shown = Preview(form_->PendingItems[2].get());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Subject, QStringLiteral("Café & croissants à 10 h"));
  // The first item's message is gone: nothing shows.
  EXPECT_FALSE(Preview(form_->PendingItems[0].get()).has_value());
  EXPECT_TRUE(errors_.empty());
}

// Three accounts in one tray: two users of one Dovecot and a server that
// refuses its password. The tip sums the mail and names each account's part
// and the failure; the submenu groups the messages by account; a message
// opens from its own account; the left click empties the list of all.
TEST_F(MailCheckTest, SeveralAccountsShareOneTray) {
  DovecotOptions options;
  options.Users = {{"alice", "secret"}, {"bob", "motdepasse"}};
  DovecotServer server(options);
  server.SetMailbox("alice", French());
  server.SetMailbox("bob", {Message("Bob <bob@x>", "Salut"), Message("Banque <b@x>", "Relevé")});
  ScriptedPop3Server refusing("S: +OK\nC: USER carol\nS: +OK\nC: PASS pw\nS: -ERR [AUTH] invalid\nC: QUIT\nS: +OK\n");
  std::map<QString, QString> values = Account(server.PlainPort());
  values[QStringLiteral("Nom")] = QStringLiteral("Travail");
  const std::map<QString, QString> others = {
      {QStringLiteral("Compte2/Pop3"), DovecotServer::Address()},
      {QStringLiteral("Compte2/Port"), QString::number(server.PlainPort())},
      {QStringLiteral("Compte2/Identifiant"), QStringLiteral("bob")},
      {QStringLiteral("Compte2/Mot de Passe"), QStringLiteral("motdepasse")},
      {QStringLiteral("Compte2/Nom"), QStringLiteral("Perso")},
      {QStringLiteral("Compte4/Pop3"), ScriptedPop3Server::Address()},
      {QStringLiteral("Compte4/Port"), QString::number(refusing.Port())},
      {QStringLiteral("Compte4/Identifiant"), QStringLiteral("carol")},
      {QStringLiteral("Compte4/Mot de Passe"), QStringLiteral("pw")},
      {QStringLiteral("Compte4/Nom"), QStringLiteral("Club")}};
  values.insert(others.begin(), others.end());
  Settings(values);
  Form();
  Check();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Engine->SessionOpen(); }, kWaitMs));
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik " MAVIK_VERSION ": Sans Filtre - 5 message(s) en attente (Travail 3, Perso 2)\n"
                                       "Club : identifiant ou mot de passe refusé par 127.0.0.1"));
  EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Travail"), Caption(kFrench1, " - Sujet: "),
                                                Caption(kFrench2, " - Sujet: "), Caption(kFrench3, " - Sujet: "),
                                                QStringLiteral("Perso"), QStringLiteral("Bob - Sujet: Salut"),
                                                QStringLiteral("Banque - Sujet: Relevé")}));
  EXPECT_EQ(Tray().LastCount, 5);
  EXPECT_TRUE(Tray().Blink);
  // Club failed, the others did not: the pictures of the blink are marked.
  EXPECT_TRUE(Tray().Picture == kPictureNothingPendingStale || Tray().Picture == kPictureNewMailStale)
      << Tray().Picture;
  EXPECT_EQ(sounds_, 2);
  const std::optional<TShown> shown = Preview(form_->PendingItems.at(5).get());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Subject, QStringLiteral("Salut"));

  LeftClick();
  EXPECT_EQ(Tray().LastCount, 0);
  EXPECT_EQ(Tray().Items, std::vector<QString>{});
  EXPECT_EQ(Tray().Picture, kPictureNothingPendingStale);
  Check();  // without "Nouveaux" every account announces its mail again
  EXPECT_EQ(Tray().LastCount, 5);
  EXPECT_EQ(sounds_, 4);
  EXPECT_TRUE(errors_.empty());
}

// An IMAP account: the first check's result stays open and idle; a message
// delivered then comes to the tray as a check's result does (the sound, the
// count, the submenu), through the same session; one seen by another mail
// program leaves the count and the submenu quietly. The same for an IMAP
// account beside a POP3 one.
TEST_F(MailCheckTest, ImapAccountIsToldWhatArrivesAndWhatIsSeenElsewhere) {
  for (const bool several : {false, true}) {
    SCOPED_TRACE(several ? "beside a POP3 account" : "alone");
    DovecotOptions options;
    options.Imap = true;
    options.Users = {{"alice", "secret"}, {"bob", "motdepasse"}};
    DovecotServer server(options);
    server.SetMailbox("alice", French());
    server.SetMailbox("bob", {Message("Bob <bob@x>", "Salut")});
    std::map<QString, QString> values = Account(server.ImapPort());
    values[QStringLiteral("Protocole")] = QStringLiteral("IMAP");
    if (several) {
      values[QStringLiteral("Nom")] = QStringLiteral("Travail");
      values[QStringLiteral("Compte2/Pop3")] = DovecotServer::Address();
      values[QStringLiteral("Compte2/Port")] = QString::number(server.PlainPort());
      values[QStringLiteral("Compte2/Identifiant")] = QStringLiteral("bob");
      values[QStringLiteral("Compte2/Mot de Passe")] = QStringLiteral("motdepasse");
      values[QStringLiteral("Compte2/Nom")] = QStringLiteral("Perso");
    }
    Settings(values);
    Form();
    sounds_ = 0;
    QSignalSpy ended(form_.get(), &TTrayForm::CheckEnded);
    Guarded([this] { form_->CheckNow(form_->CheckTimer.get()); });
    ASSERT_TRUE(ended.wait(kEndWaitMs));
    const QString prefix = QStringLiteral("Mavik " MAVIK_VERSION ": Sans Filtre - ");
    auto tip = [&](int total) {
      return prefix + QString::number(total + (several ? 1 : 0)) + QStringLiteral(" message(s) en attente") +
             (several ? QStringLiteral(" (Travail %1, Perso 1)").arg(total) : QString());
    };
    auto items = [&](std::vector<QString> imap) {
      if (!several) return imap;
      imap.insert(imap.begin(), QStringLiteral("Travail"));
      imap.push_back(QStringLiteral("Perso"));
      imap.push_back(QStringLiteral("Bob - Sujet: Salut"));
      return imap;
    };
    EXPECT_EQ(Tray().Tip, tip(3));
    EXPECT_EQ(sounds_, several ? 2 : 1);
    const int soundsBefore = sounds_;
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Engine->Watching(); }, kWaitMs));
    ASSERT_TRUE(DovecotServer::Eventually([&] { return server.ClientBytes().find("IDLE\r\n") != std::string::npos; }));

    ended.clear();
    server.DeliverMessage("alice", Message("Paul <paul@exemple.fr>", "Quatre"));
    ASSERT_TRUE(ended.wait(kWaitMs)) << "the delivery came to no check";
    EXPECT_EQ(Tray().Tip, tip(4));
    EXPECT_EQ(Tray().Items, items({Caption(kFrench1, " - Sujet: "), Caption(kFrench2, " - Sujet: "),
                                   Caption(kFrench3, " - Sujet: "), QStringLiteral("Paul - Sujet: Quatre")}));
    EXPECT_EQ(sounds_, soundsBefore + 1);
    EXPECT_TRUE(Tray().Blink);
    const std::string log = server.Log();
    std::size_t logins = 0;
    for (std::size_t at = log.find("Login: user=<alice>"); at != std::string::npos;
         at = log.find("Login: user=<alice>", at + 1)) {
      ++logins;
    }
    EXPECT_EQ(logins, 1u) << "the pushed check signed in again";

    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Engine->Watching(); }, kWaitMs));
    ended.clear();
    ASSERT_TRUE(server.MarkSeen("alice", 1));
    ASSERT_TRUE(ended.wait(kWaitMs)) << "the flag change came to no check";
    EXPECT_EQ(Tray().Tip, tip(3));
    EXPECT_EQ(Tray().Items, items({Caption(kFrench2, " - Sujet: "), Caption(kFrench3, " - Sujet: "),
                                   QStringLiteral("Paul - Sujet: Quatre")}));
    EXPECT_EQ(sounds_, soundsBefore + 1) << "a message seen elsewhere made a sound";
    EXPECT_EQ(server.SeenCount("alice"), 1);
    EXPECT_TRUE(errors_.empty());
    form_.reset();
  }
}

// A check comes on its own soon after the settings were stored (a password,
// a trusted certificate), a wake from suspend or the network's return; all
// of them at once make one check.
TEST_F(MailCheckTest, CheckComesSoonAfterStoredSettingsWakeOrNetwork) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  TTrayForm& form = Form();
  auto logins = [&] {
    const std::string bytes = server.ClientBytes();
    int count = 0;
    for (std::size_t at = bytes.find("PASS secret"); at != std::string::npos; at = bytes.find("PASS secret", at + 1)) {
      ++count;
    }
    return count;
  };
  struct Case {
    const char* name;
    std::function<void()> trigger;
  };
  const Case cases[] = {
      {"settings stored", [&] { form.SettingsStored(); }},
      {"wake from suspend", [&] { emit form.SystemEvents->Resumed(); }},
      {"network back", [&] { emit form.SystemEvents->NetworkBack(); }},
      {"all at once",
       [&] {
         form.SettingsStored();
         emit form.SystemEvents->Resumed();
         emit form.SystemEvents->NetworkBack();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = logins();
    QSignalSpy ended(&form, &TTrayForm::CheckEnded);
    Guarded(c.trigger);
    ASSERT_TRUE(ended.wait(5000)) << "no check within 5 s";
    EXPECT_FALSE(ended.wait(2 * TTrayForm::kCheckSoonMs)) << "a second check";
    EXPECT_EQ(logins(), before + 1);
    EXPECT_EQ(Tray().LastCount, 3);
  }
  EXPECT_TRUE(errors_.empty());
}

// A server that cannot be reached for now is tried again before the next
// tick, each wait twice as long as the one before (the first shortened here
// from 30 s), never sooner.
TEST_F(MailCheckTest, FailuresThatMayPassAreTriedAgainEachTimeLater) {
  ScriptedPop3Server refusing("S: -ERR [SYS/TEMP] busy\n");
  Settings(Account(refusing.Port()));
  TTrayForm& form = Form();
  form.FirstRetry = std::chrono::milliseconds(200);
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> connections;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    while (static_cast<int>(connections.size()) < refusing.ConnectionCount()) connections.push_back(clock.elapsed());
  });
  watch.start(5);
  Check();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connections.size() >= 4; }, 20000)) << connections.size();
  const qint64 first = connections[1] - connections[0];
  const qint64 second = connections[2] - connections[1];
  const qint64 third = connections[3] - connections[2];
  EXPECT_GE(first, 200);
  EXPECT_GE(second, 400);
  EXPECT_GE(third, 800);
  EXPECT_GT(second, first);
  EXPECT_GT(third, second);
  EXPECT_TRUE(errors_.empty());
}

// A failure that lasts (three checks in a row) is told once by a desktop
// notification, with "Notification" on, and its end once more; a refused
// password at once.
TEST_F(MailCheckTest, LastingFailureIsToldOnceAndItsEndOnceMore) {
  const std::string one = Message("Premier <un@x>", "Un");
  ScriptedPop3Server pop3;
  pop3.SetScripts({"close\n", "close\n", "close\n", "close\n", OneMessageSession(one),
                   "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [AUTH] no\nC: QUIT\nS: +OK\n"});
  std::map<QString, QString> values = Account(pop3.Port());
  values[QString::fromUtf8(setting::Notification)] = QStringLiteral("1");
  Settings(values);
  TTrayForm& form = Form();
  std::vector<QString> told;
  form.TellLastingFailure = [&](const QString& summary) { told.push_back(summary); };
  const QString closed = QStringLiteral("Mavik 1.0: serveur 127.0.0.1 injoignable (connexion fermée par le serveur)");
  for (int check = 1; check <= 4; ++check) {
    Check();
    EXPECT_EQ(told.size(), check < 3 ? 0u : 1u) << check;
  }
  EXPECT_EQ(told, (std::vector<QString>{closed}));
  Check();  // reached again
  EXPECT_EQ(told, (std::vector<QString>{closed, QStringLiteral("Mavik 1.0: la relève fonctionne de nouveau")}));
  Check();  // the password refused: told at once
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told.back(), QStringLiteral("Mavik 1.0: identifiant ou mot de passe refusé par 127.0.0.1"));
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_TRUE(errors_.empty());
}

// A store of more accounts than the bound: the first ones are checked, and
// the user is told once.
TEST_F(MailCheckTest, AccountsPastTheBoundAreLeftOutAndToldOnce) {
  // A server of this test's own that refuses every greeting.
  ScriptedPop3Server refusing("S: -ERR go away\n");
  const quint16 port = refusing.Port();
  std::map<QString, QString> values = Account(port);
  for (int n = 2; n <= setting::MaxAccounts + 1; ++n) {
    const QString group = QStringLiteral("Compte%1/").arg(n);
    values[group + QStringLiteral("Pop3")] = ScriptedPop3Server::Address();
    values[group + QStringLiteral("Port")] = QString::number(port);
    values[group + QStringLiteral("Identifiant")] = QStringLiteral("u%1").arg(n);
    values[group + QStringLiteral("Mot de Passe")] = QStringLiteral("pw");
  }
  Settings(values);
  Form();
  for (int check = 0; check < 2; ++check) {
    QSignalSpy ended(form_.get(), &TTrayForm::CheckEnded);
    Guarded([this] { form_->CheckNow(form_->CheckTimer.get()); });
    ASSERT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs)) << "the check never ended";
  }
  EXPECT_EQ(errors_, (std::vector<QString>{
                         QStringLiteral("Plus de 20 comptes dans les paramètres : seuls les 20 premiers sont relevés")}));
  EXPECT_EQ(form_->OtherEngines.size(), std::size_t(setting::MaxAccounts - 1));
  EXPECT_EQ(Tray().Tip.count(u'\n'), setting::MaxAccounts);  // the sum's line, then each failure
}

// An account removed from the settings leaves the tray at the next check and
// takes its headline cache file along; the one left renders alone again.
TEST_F(MailCheckTest, RemovedAccountLeavesTheTrayAndItsCache) {
  DovecotOptions options;
  options.Users = {{"alice", "secret"}, {"bob", "motdepasse"}};
  DovecotServer server(options);
  server.SetMailbox("alice", French());
  server.SetMailbox("bob", {Message("Bob <bob@x>", "Salut")});
  std::map<QString, QString> values = Account(server.PlainPort());
  const std::map<QString, QString> bob = {{QStringLiteral("Compte2/Pop3"), DovecotServer::Address()},
                                          {QStringLiteral("Compte2/Port"), QString::number(server.PlainPort())},
                                          {QStringLiteral("Compte2/Identifiant"), QStringLiteral("bob")},
                                          {QStringLiteral("Compte2/Mot de Passe"), QStringLiteral("motdepasse")}};
  std::map<QString, QString> both = values;
  both.insert(bob.begin(), bob.end());
  Settings(both);
  Form();
  Check();
  EXPECT_EQ(Tray().LastCount, 4);
  TAccount bobs;
  bobs.Host = DovecotServer::Address();
  bobs.Port = server.PlainPort();
  bobs.UserName = "bob";
  const QString bobsCache = THeadlineCache::FilePath(THeadlineCache::DefaultFolder(), bobs);
  EXPECT_TRUE(QFileInfo::exists(bobsCache));

  Settings(values);
  Check();
  EXPECT_FALSE(QFileInfo::exists(bobsCache));
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik " MAVIK_VERSION ": Sans Filtre - 3 message(s) en attente"));
  EXPECT_EQ(Tray().Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "), Caption(kFrench2, " - Sujet: "),
                                                Caption(kFrench3, " - Sujet: ")}));
  EXPECT_TRUE(errors_.empty());
}

// A server that announces PIPELINING and sends a reply nobody asked for, or
// its replies in another order: no headline of that session is counted or
// kept, the tip says why, and the next check asks again. Filtered by sender,
// so that every check reads the headlines it has not kept.
TEST_F(MailCheckTest, RepliesOutOfPlaceShowNoHeadlineAndKeepNone) {
  const std::string messages[] = {Message("Premier <un@x>", "Un"), Message("Second <deux@x>", "Deux"),
                                  Message("Banque <b@x>", "Votre compte est bloqué")};
  auto header = [&](int n) {
    const std::string& m = messages[n - 1];
    return "+OK\\r\\n" + Escaped(m.substr(0, m.find("\r\n\r\n") + 4)) + ".\\r\\n";
  };
  auto placed = [](int n) { return "+OK " + std::to_string(n) + " 300\\r\\n"; };
  const std::string listed = kLogin + "S: +OK 2 600\n" + "C: UIDL\nS: +OK\nS: 1 id-un\nS: 2 id-deux\nS: .\n" +
                             "C: CAPA\nS: +OK\nS: UIDL\nS: TOP\nS: PIPELINING\nS: .\n" +
                             "C: TOP 1 0\nC: LIST 1\nC: TOP 2 0\nC: LIST 2\n";
  struct Case {
    const char* name;
    std::string replies;
  };
  const std::vector<Case> cases = {
      {"an unasked-for reply after each TOP", header(1) + header(3) + placed(1) + header(2) + header(3) + placed(2)},
      {"replies in reverse order", header(2) + placed(2) + header(1) + placed(1)},
      {"a reply more after the last one", header(1) + placed(1) + header(2) + placed(2) + header(3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3Server pop3;
    pop3.SetScripts({listed + "R: " + c.replies + "\n",
                     listed + "R: " + header(1) + placed(1) + header(2) + placed(2) + "\nC: QUIT\nS: +OK\n"});
    Settings(FilteredBySender(pop3.Port()));
    Form();
    Check();
    EXPECT_EQ(Tray().Items, std::vector<QString>{});
    EXPECT_EQ(Tray().LastCount, 0);
    EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Réponse inattendue du serveur 127.0.0.1 : connexion fermée"));
    Check();
    EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un"), QStringLiteral("Second - Sujet: Deux")}));
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(errors_.empty());
  }
}

// A server that announces PIPELINING but answers only the first request of
// what it reads: the check that meets it fails on the time-out, and from then
// on the account's checks send one request at a time.
TEST_F(MailCheckTest, ServerThatStallsOnPipelinedRequestsIsAskedOneAtATime) {
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string two = Message("Second <deux@x>", "Deux");
  auto header = [](const std::string& m) {
    return "S: +OK\nR: " + Escaped(m.substr(0, m.find("\r\n\r\n") + 4)) + "\nS: .\n";
  };
  const std::string listed = kLogin + Listed("S: +OK\nS: 1 300\nS: 2 300\nS: .\n", kNoUidl) +
                             "C: CAPA\nS: +OK\nS: TOP\nS: PIPELINING\nS: .\n";
  const std::string oneAtATime = listed + "C: TOP 1 0\nquiet 100\n" + header(one) + "C: TOP 2 0\nquiet 100\n" +
                                 header(two) + "C: QUIT\nS: +OK\n";
  ScriptedPop3Server pop3;
  pop3.SetScripts({listed + "C: TOP 1 0\n" + header(one) + "silence\n", oneAtATime});
  Settings(FilteredBySender(pop3.Port()));
  TTrayForm& form = Form();
  form.Engine->Pop3Options.TimeOut = 1;
  Check();  // the first header came, its place never confirmed
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: serveur 127.0.0.1 injoignable (pas de réponse dans le délai)"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !pop3.ConnectionOpen(); }, kWaitMs));
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    Check();
    EXPECT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un"), QStringLiteral("Second - Sujet: Deux")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pop3.ConnectionOpen(); }, kWaitMs));
  }
  EXPECT_EQ(pop3.ConnectionCount(), 3);
  EXPECT_EQ(pop3.ScriptErrors(), "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, ServersWithOnlySomeExtensions) {
  // Each row is a server as the check meets it: the lines it answers after
  // the listing of two messages, and the items the check then shows.
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string two = Message("Second <deux@x>", "Deux");
  auto header = [](const std::string& m) {
    return "S: +OK\nR: " + Escaped(m.substr(0, m.find("\r\n\r\n") + 4)) + "\nS: .\n";
  };
  const std::string uidl = "C: UIDL\nS: +OK\nS: 1 id-un\nS: 2 id-deux\nS: .\n";
  struct Case {
    const char* name;
    std::string afterListing;
    std::vector<QString> items;
  };
  const std::vector<Case> cases = {
      {"UIDL and TOP, no PIPELINING", uidl + "C: CAPA\nS: +OK\nS: UIDL\nS: TOP\nS: .\nC: TOP 1 0\n" + header(one) +
                                         "C: TOP 2 0\n" + header(two),
       {QStringLiteral("Premier - Sujet: Un"), QStringLiteral("Second - Sujet: Deux")}},
      // RETR would mark the messages read: without TOP the items stay
      // without sender and subject (no cached headline: no UIDL).
      {"no CAPA: TOP tried, refused, never RETR",
       kNoUidl + "C: CAPA\nS: -ERR\nC: TOP 1 0\nS: -ERR unknown command\n",
       {QStringLiteral(" - Sujet: "), QStringLiteral(" - Sujet: ")}},
      {"CAPA without TOP: never RETR", kNoExtensions, {QStringLiteral(" - Sujet: "), QStringLiteral(" - Sujet: ")}},
      {"message 2 deleted by another client after LIST",
       uidl + "C: CAPA\nS: +OK\nS: TOP\nS: .\nC: TOP 1 0\n" + header(one) + "C: TOP 2 0\nS: -ERR no such message\n",
       {QStringLiteral("Premier - Sujet: Un"), QStringLiteral(" - Sujet: ")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3Server pop3(kLogin + Listed("S: +OK\nS: 1 " + std::to_string(one.size()) + "\nS: 2 " +
                            std::to_string(two.size()) + "\nS: .\n", c.afterListing) + "C: QUIT\nS: +OK\n");
    Settings(Account(pop3.Port()));
    Form();
    Check();
    EXPECT_EQ(Tray().Items, c.items);
    EXPECT_EQ(Tray().LastCount, 2);
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(pop3.Received("QUIT"));
    EXPECT_FALSE(pop3.Received("RETR")) << "a check marked messages read";
  }
}

TEST_F(MailCheckTest, MillionMessagesShowTheThirtyNewestAndTheCount) {
  // No UIDL: the headers of the thirty newest are read with TOP where the
  // server has it, never with RETR; the others are only counted. The submenu
  // holds the thirty and one disabled item for the rest.
  struct Case {
    const char* name;
    bool top;  // CAPA lists TOP
  };
  for (const Case& c : {Case{"TOP", true}, Case{"no TOP", false}}) {
    SCOPED_TRACE(c.name);
    std::string script = kLogin + Listed("S: +OK\nlisting 1000000\nS: .\n", (c.top ? kTopOnly : kNoExtensions));
    for (int n = 999971; c.top && n <= 1000000; ++n) {
      script += "C: TOP " + std::to_string(n) + " 0\nS: +OK\nS: From: N" + std::to_string(n) +
                " <n@x>\nS: Subject: S" + std::to_string(n) + "\nS:\nS: .\n";
    }
    ScriptedPop3Server pop3(script + "C: QUIT\nS: +OK\n");
    Settings(Account(pop3.Port()));
    Form();
    Check();
    const TTray t = Tray();
    EXPECT_EQ(t.Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 1000000 message(s) en attente"));
    ASSERT_EQ(t.Items.size(), 31u);
    EXPECT_EQ(t.Items.front(), c.top ? QStringLiteral("N999971 - Sujet: S999971") : QStringLiteral(" - Sujet: "));
    EXPECT_EQ(t.Items[29], c.top ? QStringLiteral("N1000000 - Sujet: S1000000") : QStringLiteral(" - Sujet: "));
    EXPECT_EQ(t.Items[30], QStringLiteral("… et 999970 autres messages"));
    EXPECT_EQ(t.Tags.front(), 999971);
    EXPECT_FALSE(form_->PendingItems.back()->isEnabled());
    EXPECT_FALSE(pop3.Received("RETR")) << "a check marked messages read";
    EXPECT_EQ(pop3.ScriptErrors(), "");
  }
}

// --- The preview.

TEST_F(MailCheckTest, PreviewShowsTheChosenMessageInUnicode) {
  DovecotServer server;
  std::vector<std::string> mailbox = French();
  mailbox.push_back(Message("paul@exemple.fr", "=?utf-8?Q?Caf=C3?= =?utf-8?Q?=A9_noir?="));
  mailbox.push_back(Message("Web <web@exemple.fr>", "Page",
                            "<html><body><p>Caf\xC3\xA9</p></body></html>\n",
                            "Content-Type: text/html; charset=utf-8\n"));
  server.SetMailbox("alice", mailbox);
  Settings(Account(server.PlainPort()));
  Form();
  Check();
  ASSERT_EQ(form_->PendingItems.size(), 5u);
  EXPECT_EQ(Tray().Items[3], QStringLiteral(" - Sujet: Café noir"));

  struct Case {
    int item;
    QString sender, subject, bodyStart;
  };
  for (const Case& c : {
           Case{0, QStringLiteral("Amélie Dupré (amelie.dupre@exemple.fr)"),
                QStringLiteral("Réunion de l’équipe lundi"),
                QStringLiteral("Bonjour Alice,\n\nLa réunion de l’équipe est déplacée à lundi 14 h")},
           Case{1, QStringLiteral("François Lefèvre (francois.lefevre@exemple.fr)"),
                QStringLiteral("Facture n° 42 : échéance à réception"),
                QStringLiteral("Madame,\n\nVeuillez trouver ci-dessous le détail")},
           Case{2, QStringLiteral("Hélène Château (helene.chateau@exemple.fr)"),
                QStringLiteral("Café & croissants à 10 h"),
                QStringLiteral("Salut !\n\nCafé et croissants offerts ce matin : 2 € la boisson, œufs")},
           // Only an address: an empty name before it.
           Case{3, QStringLiteral(" (paul@exemple.fr)"), QStringLiteral("Café noir"), QStringLiteral("Texte.")},
           // Only an HTML body: the body area is empty.
           Case{4, QStringLiteral("Web (web@exemple.fr)"), QStringLiteral("Page"), QString()}}) {
    SCOPED_TRACE(c.item);
    std::optional<TShown> shown = Preview(form_->PendingItems[c.item].get());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->Sender, c.sender);
    EXPECT_EQ(shown->Subject, c.subject);
    if (c.bodyStart.isEmpty()) {
      EXPECT_EQ(shown->Body, QString());
    } else {
      EXPECT_TRUE(shown->Body.startsWith(c.bodyStart)) << shown->Body.toStdString();
    }
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, BidiControlsAndLineSeparatorsAreShownInert) {
  // In UTF-8: U+202E E2 80 AE (right-to-left override), U+2066 E2 81 A6
  // (left-to-right isolate), U+2028 E2 80 A8 (line separator).
  struct Case {
    const char* control;
    std::string from, subject;
    QString caption, sender, subjectShown;
  };
  const std::vector<Case> cases = {
      {"U+202E", "\"Banque \xE2\x80\xAE(phish@x)\" <\xE2\x80\xAEphish@x>",
       "=?utf-8?Q?photo_=E2=80=AEgnp.exe?=",
       QStringLiteral("Banque (phish@x) - Sujet: photo gnp.exe"),
       QStringLiteral("Banque (phish@x) (phish@x)"), QStringLiteral("photo gnp.exe")},
      {"U+2066", "=?utf-8?Q?=E2=81=A6Alice?= <alice@x>", "Re: \xE2\x81\xA6" "devis",
       QStringLiteral("Alice - Sujet: Re: devis"), QStringLiteral("Alice (alice@x)"),
       QStringLiteral("Re: devis")},
      {"U+2028", "Paul\xE2\x80\xA8Martin <paul@x>", "=?utf-8?B?bGlnbmUgMeKAqGxpZ25lIDI=?=",
       QStringLiteral("Paul Martin - Sujet: ligne 1 ligne 2"), QStringLiteral("Paul Martin (paul@x)"),
       QStringLiteral("ligne 1 ligne 2")}};
  DovecotServer server;
  std::vector<std::string> mailbox;
  for (const Case& c : cases) mailbox.push_back(Message(c.from, c.subject.c_str()));
  server.SetMailbox("alice", mailbox);
  Settings(Account(server.PlainPort()));
  Form();
  Check();
  ASSERT_EQ(form_->PendingItems.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.control);
    QAction& item = *form_->PendingItems[i];
    EXPECT_EQ(item.text(), c.caption);
    EXPECT_EQ(item.toolTip(), c.caption) << "the item's tip";
    std::optional<TShown> shown = Preview(&item);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->Sender, c.sender);
    EXPECT_EQ(shown->Subject, c.subjectShown);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, MessageOverTheSizeBoundPreviewsItsHeader) {
  DovecotServer server;
  std::vector<std::string> mailbox = French();
  mailbox.push_back(Message("=?utf-8?Q?Gr=C3=A9goire?= <gregoire@exemple.fr>", "Archives",
                            std::string(8000, 'x') + "\n"));
  server.SetMailbox("alice", mailbox);
  Settings(Account(server.PlainPort()));
  Form();
  // The French messages are within the bound, the fourth is not.
  form_->Engine->Pop3Options.Limits.MessageReply = 4096;
  Check();
  ASSERT_EQ(form_->PendingItems.size(), 4u);
  std::optional<TShown> shown = Preview(form_->PendingItems[3].get());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Sender, QStringLiteral("Grégoire (gregoire@exemple.fr)"));
  EXPECT_EQ(shown->Subject, QStringLiteral("Archives"));
  EXPECT_EQ(shown->Body, QStringLiteral("(message trop volumineux pour l'aperçu)"));
  // The bound closed that session; the next preview has its own.
  shown = Preview(form_->PendingItems[0].get());
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->Body.startsWith(QStringLiteral("Bonjour Alice,"))) << shown->Body;
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, SecondPreviewShowsItsOwnBody) {
  DovecotServer server;
  CheckedFrench(server);
  const std::optional<TShown> first = Preview(form_->PendingItems[0].get());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Body.startsWith(QStringLiteral("Bonjour Alice,"))) << first->Body.toStdString();
  const std::optional<TShown> second = Preview(form_->PendingItems[2].get());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Body.startsWith(QStringLiteral("Salut !"))) << second->Body.toStdString();
  EXPECT_FALSE(second->Body.contains(QStringLiteral("Bonjour Alice,"))) << second->Body.toStdString();
  // Nothing of the first preview is written into the second message.
  const std::string html = form_->Msg->TextHtml.Text();
  EXPECT_EQ(html.find("Bonjour Alice,"), std::string::npos) << html;
  EXPECT_EQ(form_->apercu->Memo1->toPlainText(), QString()) << "the closed window keeps the body";
}

// Without ids a number names whatever message has it now: the preview takes
// message 1 only while the listing still gives it the size the check saw.
TEST_F(MailCheckTest, WithoutIdsAPreviewOfANumberThatNowNamesAnotherShowsNothing) {
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string other = Message("Quelqu'un d'autre <autre@x>", "Tout autre chose");
  ASSERT_NE(one.size(), other.size());
  ScriptedPop3Server pop3;
  pop3.SetScripts({OneMessageSession(one),
                   "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n" + PreviewListing(other) + "C: QUIT\nS: +OK\n"});
  Settings(Account(pop3.Port()));
  Form();
  Check();
  ASSERT_EQ(Tray().Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un")}));
  EXPECT_FALSE(Preview(form_->PendingItems[0].get()).has_value());
  EXPECT_EQ(pop3.ScriptErrors(), "") << "the preview fetched a message that is not the one listed";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, StaleItemShowsNothing) {
  DovecotServer server;
  CheckedFrench(server);
  // Messages 2 and 3 were fetched elsewhere.
  Expunge(server, 3);
  Expunge(server, 2);
  EXPECT_FALSE(Preview(form_->PendingItems[2].get()).has_value());
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(Preview(form_->PendingItems[0].get()).has_value());
}

// The preview's own session, on servers that refuse it for now or have no
// TOP: what the window shows instead of nothing, and the warning that RETR
// may have marked the message read.
TEST_F(MailCheckTest, PreviewSaysWhyItCouldNotShowTheMessageOrHowItGotIt) {
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string login = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\n";
  auto refused = [&](const char* reply) { return login + "S: " + reply + "\nC: QUIT\nS: +OK\n"; };
  struct Case {
    const char* name;
    std::string session;  // the preview's
    TShown shown;
  };
  const std::vector<Case> cases = {
      {"TOP", PreviewSession(one), {QStringLiteral("Premier (un@x)"), QStringLiteral("Un"), QStringLiteral("Texte.")}},
      {"no TOP: RETR",
       login + "S: +OK\n" + PreviewListing(one) + "C: TOP 1 *\nS: -ERR unknown command\nC: RETR 1\nS: +OK\nR: " + Escaped(one) +
           "\nS: .\nC: QUIT\nS: +OK\n",
       {QStringLiteral("Premier (un@x)"), QStringLiteral("Un"),
        QStringLiteral("(serveur sans TOP : le message a pu être marqué comme lu)\nTexte.")}},
      {"[LOGIN-DELAY]", refused("-ERR [LOGIN-DELAY] Wait 60 seconds"),
       {QString(), QString(), QStringLiteral("Le serveur 127.0.0.1 demande d'attendre avant une nouvelle connexion")}},
      {"[IN-USE]", refused("-ERR [IN-USE] Mailbox is locked by another POP3 session"),
       {QString(), QString(),
        QStringLiteral("La boîte aux lettres est déjà ouverte par un autre client sur le serveur 127.0.0.1")}},
      {"[SYS/TEMP]", refused("-ERR [SYS/TEMP] Try again later"),
       {QString(), QString(), QStringLiteral("Le serveur 127.0.0.1 est momentanément indisponible")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3Server pop3;
    pop3.SetScripts({OneMessageSession(one), c.session});
    Settings(Account(pop3.Port()));
    Form();
    Check();
    const TTray before = Tray();
    ASSERT_EQ(before.Items, (std::vector<QString>{QStringLiteral("Premier - Sujet: Un")}));
    const std::optional<TShown> shown = Preview(form_->PendingItems[0].get());
    ASSERT_TRUE(shown.has_value()) << "the preview showed nothing";
    EXPECT_EQ(shown->Sender, c.shown.Sender);
    EXPECT_EQ(shown->Subject, c.shown.Subject);
    EXPECT_EQ(shown->Body, c.shown.Body);
    EXPECT_EQ(pop3.ConnectionCount(), 2);
    EXPECT_TRUE(pop3.ScriptDone());
    EXPECT_EQ(pop3.ScriptErrors(), "");
    // The tray is the check's alone.
    EXPECT_EQ(Tray().Tip, before.Tip);
    EXPECT_EQ(Tray().Items, before.Items);
    EXPECT_TRUE(errors_.empty());
  }
}

// A POP3 login of its own, as another mail client makes it, with deadlines.
class TOtherClient {
 public:
  // Connects to port and logs in as alice; the server's reply to PASS, or
  // the first reply that was not "+OK" (empty when none came in time).
  std::string Login(quint16 port) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    if (!socket_.waitForConnected(kWaitMs)) return {};
    std::string reply = Line();
    for (const char* command : {"USER alice", "PASS secret"}) {
      if (!reply.starts_with("+OK")) return reply;
      Send(command);
      reply = Line();
    }
    return reply;
  }
  // Ends the session (QUIT, then the connection is closed).
  void Quit() {
    if (socket_.state() != QAbstractSocket::ConnectedState) return;
    Send("QUIT");
    Line();
    socket_.disconnectFromHost();
  }
  ~TOtherClient() { Quit(); }

 private:
  void Send(const char* command) {
    socket_.write(command);
    socket_.write("\r\n");
  }
  std::string Line() {
    while (!socket_.canReadLine()) {
      if (!socket_.waitForReadyRead(kWaitMs)) return {};
    }
    return socket_.readLine().trimmed().toStdString();
  }
  QTcpSocket socket_;
};

// A server that locks the mailbox for a session refuses every other client
// while the session lasts: the preview's has ended when its window shows.
// --- Actions on a previewed message.

// The confirmation box of a delete, once it is open (without waiting).
QMessageBox* DeleteConfirmation() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->objectName() == QLatin1String("ConfirmerSuppression") && box->isVisible()) return box;
  }
  return nullptr;
}

// Deleted from the preview: exactly that message leaves the server (the
// maildir compared file by file), also when another was deleted first and
// the numbers moved; the tray follows without a sound; the first delete
// asks, and "Ne plus demander" is kept.
TEST_F(MailCheckTest, DeleteFromThePreviewRemovesExactlyThatMessage) {
  DovecotServer server;
  CheckedFrench(server);
  ASSERT_EQ(Tray().LastCount, 3);
  const QStringList before = MaildirFiles(server);
  ASSERT_EQ(before.size(), 3);
  // Another client deletes the first message: the third is number 2 now.
  Expunge(server, 1);
  auto deleteShown = [&](QAction* item, bool confirm) {
    QSignalSpy ended(form_.get(), &TTrayForm::ActionEndedSignal);
    ASSERT_TRUE(WhilePreviewShows(item, [&](Tapercu& apercu) {
      ASSERT_TRUE(apercu.Supprimer->isEnabled());
      apercu.Supprimer->click();
      if (confirm) {
        QMessageBox* box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (box = DeleteConfirmation()) != nullptr; }, kWaitMs));
        EXPECT_EQ(box->text(), QStringLiteral("Supprimer ce message du serveur ? Il ne pourra pas être récupéré."));
        EXPECT_EQ(box->checkBox()->text(), QStringLiteral("Ne plus demander"));
        box->checkBox()->setChecked(true);
        box->button(QMessageBox::Yes)->click();
      } else {
        EXPECT_EQ(DeleteConfirmation(), nullptr);
      }
    }));
    ASSERT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs)) << "the action never ended";
  };
  const int soundsBefore = sounds_;
  deleteShown(form_->PendingItems.at(2).get(), true);  // the third message, listed third
  EXPECT_FALSE(form_->apercu->isVisible());
  EXPECT_EQ(MaildirFiles(server), (QStringList{before[1]}));
  EXPECT_EQ(ReadSetting(QStringLiteral("ConfirmerSuppression")), QStringLiteral("0"));
  EXPECT_EQ(Tray().LastCount, 2);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 2 message(s) en attente"));
  EXPECT_EQ(Tray().Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "), Caption(kFrench2, " - Sujet: ")}));
  EXPECT_EQ(sounds_, soundsBefore);
  // The first message, already gone: nothing is deleted, the preview of it
  // does not even open.
  EXPECT_FALSE(WhilePreviewShows(form_->PendingItems.at(0).get(), [](Tapercu&) {}));
  // The second, asked no more.
  deleteShown(form_->PendingItems.at(1).get(), false);
  EXPECT_TRUE(MaildirFiles(server).isEmpty());
  EXPECT_TRUE(errors_.empty());
}

// A message gone from the server since the check (another client deleted
// it) is reported, and nothing is deleted in its place.
TEST_F(MailCheckTest, DeleteOfAMessageAlreadyGoneDeletesNothing) {
  DovecotServer server;
  CheckedFrench(server);
  Expunge(server, 3);
  const QStringList before = MaildirFiles(server);
  std::optional<TActionResult> result;
  QAction* third = form_->PendingItems.at(2).get();
  form_->Engine->Act(TMessageAction::Delete, third->property(kUniqueIdProperty).toByteArray().toStdString(),
                     third->data().toInt(), [&](const TActionResult& r) { result = r; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
  EXPECT_EQ(result->Outcome, TActionResult::TOutcome::Gone);
  EXPECT_EQ(result->Reason, QStringLiteral("Ce message n'est plus sur le serveur : rien n'a été supprimé"));
  EXPECT_EQ(MaildirFiles(server), before);
}

// Marked read from the preview: the message leaves the tray quietly and the
// next checks do not count it; nothing on the server changes.
TEST_F(MailCheckTest, MarkReadFromThePreviewChangesNothingOnTheServer) {
  DovecotServer server;
  CheckedFrench(server);
  const QStringList before = MaildirFiles(server);
  const std::string log = server.Log();
  QSignalSpy ended(form_.get(), &TTrayForm::ActionEndedSignal);
  ASSERT_TRUE(WhilePreviewShows(form_->PendingItems.at(1).get(), [&](Tapercu& apercu) {
    apercu.MarquerLu->click();
  }));
  ASSERT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs));
  EXPECT_FALSE(form_->apercu->isVisible());
  EXPECT_EQ(Tray().LastCount, 2);
  EXPECT_EQ(Tray().Items, (std::vector<QString>{Caption(kFrench1, " - Sujet: "), Caption(kFrench3, " - Sujet: ")}));
  const int soundsBefore = sounds_;
  Check();
  EXPECT_EQ(Tray().LastCount, 2);
  EXPECT_EQ(sounds_, soundsBefore);
  EXPECT_EQ(MaildirFiles(server), before);
  EXPECT_TRUE(errors_.empty());
}

// The connection lost after DELE, before QUIT: Dovecot deletes nothing (a
// POP3 server removes messages only at QUIT, RFC 1939 section 6), and the
// action says the deletion was not confirmed.
TEST_F(MailCheckTest, DeleteWhoseConnectionIsLostBeforeQuitDeletesNothing) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  QuitCutter relay(server.PlainPort());
  Settings(Account(relay.Port()));
  Form();
  Check();
  ASSERT_EQ(Tray().LastCount, 3);
  const QStringList before = MaildirFiles(server);
  relay.CutAtQuit = true;
  std::optional<TActionResult> result;
  QAction* second = form_->PendingItems.at(1).get();
  form_->Engine->Act(TMessageAction::Delete, second->property(kUniqueIdProperty).toByteArray().toStdString(),
                     second->data().toInt(), [&](const TActionResult& r) { result = r; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
  EXPECT_EQ(result->Outcome, TActionResult::TOutcome::Refused);
  EXPECT_EQ(result->Reason, QStringLiteral("Le serveur 127.0.0.1 n'a pas confirmé la suppression : rien n'a été supprimé"));
  // Dovecot took the DELE and saw the connection end without QUIT.
  EXPECT_TRUE(server.WaitForLog("Disconnected: Connection closed"));
  const std::string sent = server.ClientBytes();
  EXPECT_TRUE(sent.ends_with("\r\nDELE 2\r\n")) << sent;
  EXPECT_EQ(MaildirFiles(server), before);
  EXPECT_EQ(Tray().LastCount, 3);
}

// A delete whose session ends before the server confirmed it (QUIT
// unanswered) says so in the preview; the message stays in the tray.
TEST_F(MailCheckTest, DeleteNotConfirmedSaysSoInThePreview) {
  const std::string one = Message("Premier <un@x>", "Un");
  const std::string login = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n";
  ScriptedPop3Server pop3;
  pop3.SetScripts({kLogin + "S: +OK 1 " + std::to_string(one.size()) + "\n" +
                       "C: UIDL\nS: +OK\nS: 1 id-un\nS: .\nC: CAPA\nS: +OK\nS: UIDL\nS: TOP\nS: .\n" +
                       "C: TOP 1 0\nS: +OK\nR: " + Escaped(one.substr(0, one.find("\r\n\r\n") + 4)) +
                       "\nS: .\nC: QUIT\nS: +OK\n",
                   login + "C: UIDL 1\nS: +OK 1 id-un\nC: TOP 1 *\nS: +OK\nR: " + Escaped(one) +
                       "\nS: .\nC: QUIT\nS: +OK\n",
                   login + "C: UIDL 1\nS: +OK 1 id-un\nC: DELE 1\nS: +OK\nC: QUIT\nclose\n"});
  Settings(Account(pop3.Port()));
  TTrayForm& form = Form();
  WriteSetting(setting::ConfirmerSuppression, QStringLiteral("0"));
  Check();
  ASSERT_EQ(Tray().LastCount, 1);
  QSignalSpy ended(&form, &TTrayForm::ActionEndedSignal);
  ASSERT_TRUE(WhilePreviewShows(form.PendingItems.at(0).get(), [&](Tapercu& apercu) {
    apercu.Supprimer->click();
    ASSERT_TRUE(ended.count() > 0 || ended.wait(kEndWaitMs));
    EXPECT_TRUE(apercu.isVisible());
    EXPECT_TRUE(apercu.Etat->isVisible());
    EXPECT_EQ(apercu.Etat->text(),
              QStringLiteral("Le serveur 127.0.0.1 n'a pas confirmé la suppression : rien n'a été supprimé"));
    apercu.Button1->click();
  }));
  EXPECT_EQ(Tray().LastCount, 1);
  EXPECT_EQ(pop3.ScriptErrors(), "");
}

TEST_F(MailCheckTest, TheMailboxIsFreeWhileThePreviewShows) {
  DovecotOptions options;
  options.LockSession = true;
  DovecotServer server(options);
  CheckedFrench(server);
  std::string reply;
  const bool shown = WhilePreviewShows(form_->PendingItems[0].get(), [&](Tapercu& apercu) {
    // The server may take a moment to free the mailbox after QUIT.
    static_cast<void>(QTest::qWaitFor(
        [&] {
          TOtherClient other;
          reply = other.Login(server.PlainPort());
          return reply.starts_with("+OK");
        },
        5000));
    apercu.Button1->click();
  });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(reply.starts_with("+OK")) << reply;
  EXPECT_TRUE(errors_.empty());

  // The lock is in force: while one session lasts, another meets [IN-USE]
  // (after Dovecot has waited some seconds for the lock).
  std::optional<TOtherClient> first;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        first.emplace();
        return first->Login(server.PlainPort()).starts_with("+OK");
      },
      5000));
  TOtherClient second;
  EXPECT_TRUE(second.Login(server.PlainPort()).starts_with("-ERR [IN-USE]"));
}

TEST_F(MailCheckTest, CheckWhileThePreviewShowsRunsNormally) {
  // The preview's session has ended when its window shows: a check then
  // reaches the server and announces what came; the window stays.
  DovecotServer server;
  CheckedFrench(server);
  Deliver(server, Message("Paul <paul@exemple.fr>", "Quatre"));
  bool checked = false;
  const bool shown = WhilePreviewShows(form_->PendingItems[0].get(), [&](Tapercu& apercu) {
    Check();
    checked = true;
    EXPECT_TRUE(apercu.isVisible()) << "the check closed the preview";
    EXPECT_TRUE(apercu.sujet->text().startsWith(QStringLiteral("Réunion"))) << apercu.sujet->text();
    apercu.Button1->click();
  });
  EXPECT_TRUE(shown);
  EXPECT_TRUE(checked);
  EXPECT_EQ(Tray().LastCount, 4);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 4 message(s) en attente"));
  EXPECT_EQ(sounds_, 2);
  // Once the preview has closed, checks go on as before.
  Check();
  EXPECT_EQ(Tray().LastCount, 4);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 4 message(s) en attente"));
  EXPECT_EQ(sounds_, 2);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MailCheckTest, LeftClickDuringAPreviewFreesTheItemBeingShown) {
  DovecotServer server;
  CheckedFrench(server);
  bool clicked = false;
  WhilePreviewShows(form_->PendingItems[1].get(), [&](Tapercu& apercu) {
    LeftClick();  // the submenu is emptied, this item freed
    clicked = true;
    EXPECT_TRUE(form_->PendingItems.empty());
    apercu.Button1->click();
  });
  EXPECT_TRUE(clicked);
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(Tray().LastCount, 0);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Pas de messages"));
  EXPECT_FALSE(form_->Engine->SessionOpen());
  EXPECT_TRUE(errors_.empty());
}

// A refused certificate reaches the settings dialog; ticked there, exactly
// that certificate opens the mailbox from then on, and another self-signed
// one for the same server is refused and shown again.
TEST_F(MailCheckTest, ASelfSignedCertificateTrustedInTheDialogIsAcceptedAndNoOther) {
  const QString refused = QStringLiteral(
      "Mavik 1.0: Connexion sécurisée au serveur 127.0.0.1 refusée : le certificat du serveur est auto-signé");
  DovecotOptions options;
  options.Certificate = ServerCertificate::SelfSigned;
  DovecotServer server(options);
  server.SetMailbox("alice", French());
  Settings(Account(server.TlsPort(), QStringLiteral("secret"), QStringLiteral("1")));
  TTrayForm& form = Form();
  Check();
  EXPECT_EQ(Tray().Tip, refused);
  EXPECT_EQ(Tray().LastCount, 0);

  // Opens the settings from the menu; look() sees the open dialog, then it
  // is closed with "&Valider" and its settings are stored.
  auto settings = [&](const std::function<void(Tparametres&)>& look) {
    Tparametres& dialog = *form.parametres;
    QSignalSpy stored(&form, &TTrayForm::SettingsClosed);
    Guarded([&] { form.SettingsCommand(form.Paramtres1.get()); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isVisible(); }, kWaitMs)) << "the dialog never showed";
    look(dialog);
    dialog.Button1->click();
    ASSERT_TRUE(stored.count() > 0 || stored.wait(kEndWaitMs)) << "the settings were never stored";
  };
  QString shown;
  settings([&](Tparametres& dialog) {
    EXPECT_TRUE(dialog.Certificat->isVisible());
    EXPECT_FALSE(dialog.Confiance->isChecked());
    shown = dialog.CertificatDetails->text();
    dialog.Confiance->setChecked(true);
  });
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Serveur : 127.0.0.1\nSujet : CN=localhost\n"))) << shown;
  EXPECT_TRUE(shown.endsWith(QStringLiteral("\nMotif : le certificat du serveur est auto-signé"))) << shown;
  Check();
  EXPECT_EQ(Tray().LastCount, 3);
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
  settings([](Tparametres& dialog) { EXPECT_FALSE(dialog.Certificat->isVisible()); });

  // Another self-signed certificate for 127.0.0.1 (a new server, new keys).
  DovecotServer renewed(options);
  renewed.SetMailbox("alice", French());
  QSettings(SettingsFilePath(), QSettings::IniFormat)
      .setValue(QString::fromUtf8(setting::Port), QString::number(renewed.TlsPort()));
  Check();
  EXPECT_TRUE(FailureAfterReading(Tray().Tip, refused));
  settings([&](Tparametres& dialog) {
    EXPECT_TRUE(dialog.Certificat->isVisible());
    EXPECT_FALSE(dialog.Confiance->isChecked());
    EXPECT_NE(dialog.CertificatDetails->text(), shown);
  });
  Check();
  EXPECT_TRUE(FailureAfterReading(Tray().Tip, refused));
  EXPECT_TRUE(renewed.ClientBytes().find("USER") == std::string::npos);
  EXPECT_TRUE(errors_.empty());
}

// No credential store answers here: the clear password of the settings file
// is the user's only copy. It stays there, start after start, and logs in.
TEST_F(MailCheckTest, WithoutCredentialStoreTheClearPasswordStaysAndIsUsed) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  QFile file(SettingsFilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray before = file.readAll();
  file.close();
  ASSERT_TRUE(before.contains("Mot%20de%20Passe=secret"));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ForgetPassword();
    Form();
    Check();
    EXPECT_EQ(Tray().LastCount, 3);
    EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - 3 message(s) en attente"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    file.close();
  }
  EXPECT_TRUE(errors_.empty());
}

// A settings folder that cannot be written: nothing needs writing for a
// check, so every check runs and nothing is reported.
TEST_F(MailCheckTest, AReadOnlySettingsFolderLetsEveryCheckRun) {
  DovecotServer server;
  server.SetMailbox("alice", French());
  Settings(Account(server.PlainPort()));
  test::ReadOnlyFolder folder(QFileInfo(SettingsFilePath()).absolutePath());
  if (!folder.Why().isEmpty()) GTEST_SKIP() << folder.Why().toStdString();
  Form();
  for (int check = 0; check < 3; ++check) {
    Check();
    EXPECT_EQ(Tray().LastCount, 3);
  }
  server.SetMailbox("alice", {});
  Check();
  EXPECT_EQ(Tray().Tip, QStringLiteral("Mavik 1.0: Sans Filtre - Pas de messages en attente"));
  EXPECT_TRUE(server.WaitForLog("Login:", 4)) << server.Log();
  EXPECT_TRUE(errors_.empty());
}


}  // namespace
}  // namespace mavik
