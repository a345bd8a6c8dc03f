// The settings store, the mail client import and the error guard. This
// executable has no Secret Service on its session bus: it also covers the
// path where no credential store answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QAbstractButton>
#include <QPointer>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "ui/errorguard.h"
#include "settings/settingsstore.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::LoopProbe;
using test::MessageOf;
using test::ReadPasswordNow;
using test::SaveSettingsNow;
using test::SettingsEnvironment;
using test::StorePasswordNow;
using test::TestData;

QString S(const char* name) { return QString::fromUtf8(name); }


// The message boxes on screen.
std::vector<QMessageBox*> ShownBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(window); box != nullptr && box->isVisible()) boxes.push_back(box);
  }
  return boxes;
}

// While it lives, a message box that waits for its close in an event loop
// of its own is closed, and fails the test (instead of hanging it).
class NestedBoxCloser {
 public:
  NestedBoxCloser() {
    QObject::connect(&Timer, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "the message box ran an event loop of its own";
        box->accept();
      }
    });
    Timer.start(10);
  }

 private:
  QTimer Timer;
};

// Runs action with no error recorder set: look() reads each message box the
// guard shows, which is then closed.
void WithMessageBoxes(const std::function<void()>& action, const std::function<void(QMessageBox&)>& look) {
  SetErrorReporter({});
  {
    NestedBoxCloser closer;
    action();
  }
  for (QMessageBox* box : ShownBoxes()) {
    look(*box);
    box->accept();
  }
}

class StoreTest : public SettingsEnvironment {};

TEST_F(StoreTest, WithoutKeyNothingExistsAndEveryValueReadsEmpty) {
  EXPECT_FALSE(SettingsExist());
  for (const char* name : {setting::Pop3, setting::Identifiant, setting::MotDePasse, setting::Logiciel,
                           setting::Intervalle, setting::Filtre, setting::TexteFiltre, setting::Securite,
                           setting::Port}) {
    EXPECT_EQ(ReadSetting(S(name)), QString()) << name;
  }
  EXPECT_EQ(ReadSecurity(), setting::SecurityNone);
  EXPECT_EQ(ReadPort(), 110);
  EXPECT_FALSE(SettingsExist()) << "reading must not create the key";
}

TEST_F(StoreTest, AKeyWithoutValuesCountsAsConfigured) {
  WriteStore("");
  EXPECT_TRUE(SettingsExist());
  EXPECT_EQ(ReadSetting(S(setting::Pop3)), QString());
}

TEST_F(StoreTest, SaveWritesEveryValueAsTextInAPrivateFile) {
  EXPECT_EQ(SaveSettingsNow(QStringLiteral("pop.example.org"), QStringLiteral("alice"), QStringLiteral("pa55-wörd"),
                            QStringLiteral(".."), 0, 2, QStringLiteral("Facture, été"), setting::SecurityTls,
                            QString()),
            QString());
  ASSERT_TRUE(SettingsExist());
  struct stat info {};
  ASSERT_EQ(stat(QFile::encodeName(SettingsFilePath()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  struct Expected {
    const char* name;
    QString text;
  };
  for (const Expected& e : {Expected{setting::Pop3, QStringLiteral("pop.example.org")},
                            Expected{setting::Identifiant, QStringLiteral("alice")},
                            Expected{setting::Logiciel, QStringLiteral("..")},
                            Expected{setting::Intervalle, QStringLiteral("0")},
                            Expected{setting::Filtre, QStringLiteral("2")},
                            Expected{setting::TexteFiltre, QStringLiteral("Facture, été")},
                            Expected{setting::Securite, QStringLiteral("1")},
                            Expected{setting::Port, QString()}}) {
    EXPECT_EQ(ReadSetting(S(e.name)), e.text) << e.name;
  }
  EXPECT_EQ(ReadSecurity(), setting::SecurityTls);
  EXPECT_EQ(ReadPort(), 995);

  const QByteArray bytes = StoreBytes();
  EXPECT_TRUE(bytes.startsWith("[General]\n")) << bytes.constData();
  // No credential store answers here: the password is kept in the file.
  EXPECT_TRUE(bytes.contains("\nMot%20de%20Passe=pa55-w")) << bytes.constData();
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QStringLiteral("pa55-wörd"));
  QSettings raw(SettingsFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value(S(setting::Intervalle)).typeId(), QMetaType::QString);
}

// A store left readable (or writable) by others by an older version or by
// hand is made private again by the next write, whichever writes it.
struct PrivateCase {
  const char* name;
  std::optional<mode_t> before;  // the file's mode before the write; nullopt: no file
  void (*write)();
};

void PrintTo(const PrivateCase& c, std::ostream* os) { *os << c.name; }

void SaveAll() {
  EXPECT_EQ(SaveSettingsNow(QStringLiteral("h"), QStringLiteral("u"), QStringLiteral("p"), QStringLiteral(".."), 1,
                            0, QString(), setting::SecurityNone, QString()),
            QString());
}
void WriteOne() { WriteSetting(setting::Logiciel, QStringLiteral("/usr/bin/mail")); }

class PrivateStore : public SettingsEnvironment, public testing::WithParamInterface<PrivateCase> {};

TEST_P(PrivateStore, WritingLeavesTheFileReadableByItsOwnerOnly) {
  const PrivateCase& c = GetParam();
  const QByteArray path = QFile::encodeName(SettingsFilePath());
  if (c.before) {
    WriteStore("Pop3=ancien\n");
    ASSERT_EQ(chmod(path.constData(), *c.before), 0);
  }
  c.write();
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
  struct stat info {};
  ASSERT_EQ(stat(path.constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PrivateStore,
    testing::Values(PrivateCase{"NewFileBySave", std::nullopt, SaveAll},
                    PrivateCase{"ReadableByAllBySave", 0644, SaveAll},
                    PrivateCase{"WritableByTheGroupBySave", 0664, SaveAll},
                    PrivateCase{"NewFileByOneValue", std::nullopt, WriteOne},
                    PrivateCase{"ReadableByAllByOneValue", 0644, WriteOne}),
    [](const testing::TestParamInfo<PrivateCase>& info) { return std::string(info.param.name); });

TEST_F(StoreTest, SavingTwiceWritesIdenticalValues) {
  auto save = [] {
    EXPECT_EQ(SaveSettingsNow(QStringLiteral("h"), QStringLiteral("u"), QStringLiteral("p"),
                              QStringLiteral("/usr/bin/mail program"), 7, 1, QStringLiteral("x"),
                              setting::SecurityStartTls, QStringLiteral("1110")),
              QString());
  };
  save();
  const QByteArray first = StoreBytes();
  save();
  EXPECT_EQ(StoreBytes(), first);
  EXPECT_EQ(first.count('\n'), 10) << first.constData();  // [General] + nine values, the password one
}

TEST_F(StoreTest, ExistingValuesAreOverwrittenAndOthersKept) {
  WriteStore("Pop3=old\nUnknown=kept\n");
  EXPECT_EQ(SaveSettingsNow(QStringLiteral("new"), {}, QString(), {}, 1, 0, {}, 0, {}), QString());
  EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("new"));
  EXPECT_EQ(ReadSetting(QStringLiteral("Unknown")), QStringLiteral("kept"));
}

TEST_F(StoreTest, ReadingFollowsTheStoredText) {
  struct Case {
    QByteArray line;
    const char* name;
    QString text;
  };
  const Case cases[] = {
      {"Intervalle=0\n", setting::Intervalle, QStringLiteral("0")},
      {"Logiciel=..\n", setting::Logiciel, QStringLiteral("..")},
      {"Logiciel=\n", setting::Logiciel, QString()},
      {"Pop3=pop.example.org\\0garbage\n", setting::Pop3, QStringLiteral("pop.example.org")},
      {"TexteFiltre=\"a, b\"\n", setting::TexteFiltre, QStringLiteral("a, b")},
      {"Filtre=-3\n", setting::Filtre, QStringLiteral("-3")},
  };
  for (const Case& c : cases) {
    WriteStore(c.line);
    EXPECT_EQ(ReadSetting(S(c.name)), c.text) << c.line.constData();
  }
}

TEST_F(StoreTest, AValueThatIsNotTextIsAnError) {
  const QByteArray lines[] = {"Intervalle=@Rect(0 0 10 10)\n", "Intervalle=@ByteArray(5)\n",
                              "Intervalle=1, 2\n"};
  for (const QByteArray& line : lines) {
    WriteStore(line);
    EXPECT_EQ(MessageOf([] { ReadSetting(QStringLiteral("Intervalle")); }),
              "Type de données incorrect pour 'Intervalle'")
        << line.constData();
  }
}

TEST_F(StoreTest, AValueThatCannotBeWrittenStopsTheSave) {
  // The configuration folder "Mavik" is a plain file: nothing can be created.
  QFile blocker(QFileInfo(SettingsFilePath()).absolutePath());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto done = std::make_shared<bool>(false);
  EXPECT_EQ(MessageOf([&] {
              SaveSettings({}, {}, QString(), {}, 1, 0, {}, 0, {}, [done](const QString&) { *done = true; });
            }),
            "Echec à la définition des données pour 'Pop3'");
  EXPECT_FALSE(SettingsExist());
  // Nothing went on its way: a later request is answered, and the save's
  // done still has not run.
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  EXPECT_FALSE(*done);
}

TEST_F(StoreTest, NumbersAreDecimalIntegersOrAnError) {
  struct Case {
    const char* text;
    int value;
  };
  for (const Case& c : {Case{"0", 0}, Case{"60", 60}, Case{"90", 90}, Case{"-3", -3}, Case{"+5", 5}}) {
    EXPECT_EQ(SettingToInt(QString::fromUtf8(c.text)), c.value) << c.text;
  }
  for (const char* bad : {"abc", "1.5", "0x10", "", "5 mn", "99999999999"}) {
    EXPECT_EQ(MessageOf([bad] { SettingToInt(QString::fromUtf8(bad)); }),
              std::string("'") + bad + "' n'est pas une valeur entière correcte");
  }
}

TEST_F(StoreTest, SecurityAndPortDefaults) {
  struct Case {
    QByteArray lines;
    int security;
    int port;
  };
  const Case cases[] = {
      {"Pop3=old.example\n", 0, 110},  // written before "Securite" existed
      {"Securite=\nPort=\n", 0, 110},
      {"Securite=0\n", 0, 110},
      {"Securite=1\n", 1, 995},
      {"Securite=2\n", 2, 110},
      {"Securite=1\nPort=1995\n", 1, 1995},
      {"Securite=0\nPort=2110\n", 0, 2110},
  };
  for (const Case& c : cases) {
    WriteStore(c.lines);
    EXPECT_EQ(ReadSecurity(), c.security) << c.lines.constData();
    EXPECT_EQ(ReadPort(), c.port) << c.lines.constData();
  }
  struct Bad {
    QByteArray lines;
    std::string message;
  };
  const Bad bad[] = {
      {"Securite=3\n", "Valeur incorrecte pour 'Securite'"},
      {"Securite=-1\n", "Valeur incorrecte pour 'Securite'"},
      {"Securite=tls\n", "'tls' n'est pas une valeur entière correcte"},
      {"Port=0\n", "Valeur incorrecte pour 'Port'"},
      {"Port=65536\n", "Valeur incorrecte pour 'Port'"},
      {"Port=pop3\n", "'pop3' n'est pas une valeur entière correcte"},
  };
  for (const Bad& b : bad) {
    WriteStore(b.lines);
    EXPECT_EQ(MessageOf([] {
                ReadSecurity();
                ReadPort();
              }),
              b.message)
        << b.lines.constData();
  }
}

// ---- No credential store on the bus ---------------------------------------

TEST_F(StoreTest, WithoutCredentialStoreThePasswordLivesInMemoryForThisRun) {
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  EXPECT_FALSE(CredentialStoreAnswers());
  EXPECT_FALSE(StorePasswordNow(QStringLiteral("typed")));
  EXPECT_FALSE(CredentialStoreAnswers());
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("typed"));
  // ReadSetting reads the store's values only: StorePassword alone wrote none.
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QString());
  ForgetPassword();  // the next run
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
}

// The user's only copy of the password is never dropped for want of a
// credential store: it stays in the file, byte for byte, run after run.
TEST_F(StoreTest, WithoutCredentialStoreAClearTextPasswordStaysInTheFileAndIsUsed) {
  WriteStore("Pop3=pop.example.org\nMot%20de%20Passe=clear-secret\nIntervalle=5\n");
  const QByteArray before = StoreBytes();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ForgetPassword();  // a new start
    EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("pop.example.org"));
    EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QStringLiteral("clear-secret"));
    EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("clear-secret"));
    EXPECT_FALSE(CredentialStoreAnswers());
    EXPECT_EQ(StoreBytes(), before);
  }
  EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(StoreTest, WithoutCredentialStoreSavingKeepsThePasswordInTheFile) {
  struct Case {
    std::optional<QString> given;  // nullopt: the caller leaves the password as it is
    QString password;              // in the file and for this run afterwards
  };
  for (const Case& c : {Case{QStringLiteral("new"), QStringLiteral("new")},
                        Case{std::nullopt, QStringLiteral("old-clear")}}) {
    ForgetPassword();
    WriteStore("Mot%20de%20Passe=old-clear\n");
    EXPECT_EQ(SaveSettingsNow({}, {}, c.given, {}, 1, 0, {}, 0, {}), QString());
    EXPECT_TRUE(StoreBytes().contains("Mot%20de%20Passe=" + c.password.toUtf8())) << StoreBytes().constData();
    EXPECT_EQ(ReadPasswordNow().Password, c.password);
    ForgetPassword();
    EXPECT_EQ(ReadPasswordNow().Password, c.password);
  }
}

// ---- Mail client import ---------------------------------------------------

TEST_F(StoreTest, TheTrustedCertificateBelongsToItsServer) {
  const QByteArray hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const QByteArray digest = QByteArray::fromHex(hex);
  struct Case {
    QByteArray Stored;  // "Certificat" line; empty: none
    const char* Server;
    bool Trusted;
  };
  const Case cases[] = {
      {"Certificat=pop.exemple.fr " + hex, "pop.exemple.fr", true},
      {"Certificat=pop.exemple.fr " + hex.toUpper(), "POP.Exemple.FR", true},
      {"Certificat=pop.exemple.fr " + hex, "autre.exemple.fr", false},
      {"Certificat=pop.exemple.fr " + hex, "", false},
      {"Certificat=pop.exemple.fr " + hex.left(62), "pop.exemple.fr", false},
      {"Certificat=pop.exemple.fr " + hex.left(63) + "g", "pop.exemple.fr", false},
      {"Certificat=pop.exemple.fr " + hex + "00", "pop.exemple.fr", false},
      {"Certificat=" + hex, "pop.exemple.fr", false},
      {"Certificat=", "pop.exemple.fr", false},
      {"", "pop.exemple.fr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stored.toStdString() + " for " + c.Server);
    WriteStore("Pop3=pop.exemple.fr\n" + c.Stored + "\n");
    EXPECT_EQ(ReadTrustedCertificate(QString::fromUtf8(c.Server)), c.Trusted ? digest : QByteArray());
  }
  // Written back in its form; the empty digest trusts nothing.
  SaveTrustedCertificate(QStringLiteral("pop.exemple.fr"), digest);
  EXPECT_TRUE(StoreBytes().contains("Certificat=pop.exemple.fr " + hex)) << StoreBytes().toStdString();
  EXPECT_TRUE(StoreBytes().contains("Pop3=pop.exemple.fr"));
  SaveTrustedCertificate(QStringLiteral("pop.exemple.fr"), {});
  EXPECT_EQ(ReadTrustedCertificate(QStringLiteral("pop.exemple.fr")), QByteArray());
  EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(StoreTest, MailClientAccountFromTheDefaultThunderbirdProfile) {
  struct Case {
    const char* home;
    bool found;
    QString server;
    QString user;
    std::optional<int> security = std::nullopt;  // socketType as the settings' "Securite"
    std::optional<int> port = std::nullopt;
    TProtocol protocol = TProtocol::Pop3;
  };
  const Case cases[] = {
      // The installation's default profile wins over the legacy Default=1.
      // socketType 3 on port 995.
      {"install", true, QStringLiteral("pop.example.org"), QStringLiteral("alice"), setting::SecurityTls, 995},
      // Default=1 profile; no default account pref: the first listed account;
      // names edited in Thunderbird; escapes; a commented-out pref. No
      // socketType nor port: Thunderbird's defaults, plain POP3.
      {"legacy", true, QStringLiteral("pop.renamed.example"), QStringLiteral("béa \"b\" \\ o'k"),
       setting::SecurityNone},
      {"starttls", true, QStringLiteral("pop.starttls.example"), QStringLiteral("dan"), setting::SecurityStartTls,
       1110},
      // socketType 1, "STARTTLS when the server offers it", of older versions.
      {"trystarttls", true, QStringLiteral("pop.old-starttls.example"), QStringLiteral("eve"),
       setting::SecurityStartTls},
      // A socketType and a port this program does not know are not proposed.
      {"unknownsocket", true, QStringLiteral("pop.future.example"), QStringLiteral("fay")},
      // IMAP accounts too, with their protocol.
      {"imap", true, QStringLiteral("imap.example.org"), QStringLiteral("carol"), setting::SecurityNone, std::nullopt,
       TProtocol::Imap},
      {"imaptls", true, QStringLiteral("imap.secure.example"), QStringLiteral("gil"), setting::SecurityTls, 993,
       TProtocol::Imap},
      {"novalues", true, {}, {}, setting::SecurityNone},
      {"none", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    UseHome(TestData(QStringLiteral("thunderbird/") + QString::fromUtf8(c.home)));
    TMailClientAccount account{QStringLiteral("unchanged"), QStringLiteral("unchanged")};
    EXPECT_EQ(ReadMailClientAccount(account), c.found);
    if (c.found) {
      EXPECT_EQ(account.Server, c.server);
      EXPECT_EQ(account.UserName, c.user);
      EXPECT_EQ(account.Security, c.security);
      EXPECT_EQ(account.Port, c.port);
      EXPECT_EQ(account.Protocol, c.protocol);
    }
  }
  EXPECT_FALSE(SettingsExist());
}

// Every POP3 and IMAP account of the profile, the default one first, then
// the others in Thunderbird's order; not the local folders.
TEST_F(StoreTest, MailClientAccountsAreEveryPop3AndImapOneDefaultFirst) {
  struct Case {
    const char* home;
    std::vector<QString> servers;
  };
  const Case cases[] = {
      {"several",
       {QStringLiteral("pop.travail.example"), QStringLiteral("imap.example.org"), QStringLiteral("pop.perso.example")}},
      {"install", {QStringLiteral("pop.example.org")}},
      {"imap", {QStringLiteral("imap.example.org")}},
      {"imaptls", {QStringLiteral("imap.secure.example")}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    UseHome(TestData(QStringLiteral("thunderbird/") + QString::fromUtf8(c.home)));
    std::vector<QString> servers;
    for (const TMailClientAccount& account : ReadMailClientAccounts()) servers.push_back(account.Server);
    EXPECT_EQ(servers, c.servers);
  }
  UseHome(TestData(QStringLiteral("thunderbird/several")));
  const std::vector<TMailClientAccount> accounts = ReadMailClientAccounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].Protocol, TProtocol::Pop3);
  EXPECT_EQ(accounts[1].Protocol, TProtocol::Imap);
  EXPECT_EQ(accounts[1].UserName, QStringLiteral("ivy"));
  EXPECT_EQ(accounts[2].Protocol, TProtocol::Pop3);
  EXPECT_EQ(accounts[2].UserName, QStringLiteral("bob"));
  EXPECT_EQ(accounts[2].Security, setting::SecurityStartTls);
  EXPECT_EQ(accounts[2].Port, 1110);
  TMailClientAccount first;
  ASSERT_TRUE(ReadMailClientAccount(first));
  EXPECT_EQ(first.Server, QStringLiteral("pop.travail.example"));
}

// A settings file that others can read is made private when it is read, if
// it is the user's own regular file; a link is not followed, and a file of
// another user keeps its mode.
TEST_F(StoreTest, StoreReadableByOthersIsMadePrivateWhenRead) {
  struct Case {
    const char* name;
    bool link;        // the settings path is a symbolic link to the file
    bool otherOwner;  // the file belongs to another user (needs root)
    QFileDevice::Permissions after;
  };
  const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
  const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  for (const Case& c : {Case{"own file", false, false, owner}, Case{"through a link", true, false, open},
                        Case{"another user's", false, true, open}}) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;
    const QString path = SettingsFilePath();
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString file = c.link ? Dir.filePath(QStringLiteral("elsewhere.conf")) : path;
    QFile::remove(file);
    {
      QFile out(file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write("[General]\nPop3=pop.example.org\nMot%20de%20Passe=secret\n");
    }
    ASSERT_TRUE(QFile::setPermissions(file, open));
    if (c.link) ASSERT_TRUE(QFile::link(file, path));
    if (c.otherOwner) ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
    ReadSetting(QStringLiteral("Pop3"));
    EXPECT_EQ(QFileInfo(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), c.after);
    QFile::remove(path);
    QFile::remove(file);
  }
}

TEST_F(StoreTest, MailClientImportOnlyReads) {
  // A copy, so that a stray write would show in the copy's folder listing.
  const QString home = Dir.filePath(QStringLiteral("tb"));
  const QString source = TestData(QStringLiteral("thunderbird/install/.thunderbird"));
  QStringList before;
  for (const QString& rel : {QStringLiteral("profiles.ini"),
                             QStringLiteral("ab12cd34.default-release/prefs.js")}) {
    QDir().mkpath(QFileInfo(home + QStringLiteral("/.thunderbird/") + rel).absolutePath());
    ASSERT_TRUE(QFile::copy(source + u'/' + rel, home + QStringLiteral("/.thunderbird/") + rel));
  }
  auto listing = [&] {
    QStringList entries;
    for (const QString& sub : {QString(), QStringLiteral("/ab12cd34.default-release")}) {
      const QDir dir(home + QStringLiteral("/.thunderbird") + sub);
      for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        entries << info.fileName() + u' ' + QString::number(info.size()) + u' ' +
                       info.lastModified().toString(Qt::ISODateWithMs);
      }
    }
    return entries;
  };
  before = listing();
  UseHome(home);
  TMailClientAccount account;
  ASSERT_TRUE(ReadMailClientAccount(account));
  EXPECT_EQ(listing(), before);
}

// ---- Error guard ----------------------------------------------------------

TEST_F(StoreTest, GuardReportsWhatEscapesAHandlerAndGoesOn) {
  bool after = false;
  Guarded([] { throw std::runtime_error("Type de données incorrect pour 'Pop3'"); });
  Guarded([] { throw 42; });
  Guarded([&] { after = true; });
  EXPECT_TRUE(after);
  EXPECT_EQ(Errors, (QStringList{QStringLiteral("Type de données incorrect pour 'Pop3'"),
                                 QStringLiteral("Erreur inconnue")}));
}

TEST_F(StoreTest, GuardShowsTheMessageInAMessageBoxWhenNoRecorderIsSet) {
  QString shown;
  WithMessageBoxes(
      [] { Guarded([] { throw std::runtime_error("Echec à la définition des données pour 'Pop3'"); }); },
      [&](QMessageBox& box) { shown = box.text(); });
  EXPECT_EQ(shown, QStringLiteral("Echec à la définition des données pour 'Pop3'"));
}

TEST_F(StoreTest, GuardShowsAnErrorAsPlainTextNeverAsMarkup) {
  Qt::TextFormat format = Qt::AutoText;
  WithMessageBoxes([] { Guarded([] { throw std::runtime_error("<b>serveur</b> <img src=x>"); }); },
                   [&](QMessageBox& box) { format = box.textFormat(); });
  EXPECT_EQ(format, Qt::PlainText);
}

// The box does not wait: Guarded returns while it shows; closing it deletes
// it.
TEST_F(StoreTest, GuardReturnsWhileItsBoxShows) {
  SetErrorReporter({});
  LoopProbe probe;
  {
    NestedBoxCloser closer;
    Guarded([] { throw std::runtime_error("Echec à la définition des données pour 'Pop3'"); });
  }
  EXPECT_FALSE(probe.Ran()) << "the box ran an event loop";
  const std::vector<QMessageBox*> boxes = ShownBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  QPointer<QMessageBox> box = boxes.front();
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000)) << "the closed box was kept";
  EXPECT_TRUE(ShownBoxes().empty());
}

// Errors that come while a box shows: one box for each message, except a
// message already on screen.
TEST_F(StoreTest, GuardShowsEachMessageOnceWhileItIsOnScreen) {
  struct Case {
    const char* name;
    std::vector<const char*> errors;  // in the order they come
    QStringList shown;                // the boxes on screen then, sorted
  };
  const Case cases[] = {
      {"two messages", {"premier", "second"}, {"premier", "second"}},
      {"the same twice", {"premier", "premier"}, {"premier"}},
      {"back to the first", {"premier", "second", "premier"}, {"premier", "second"}},
  };
  SetErrorReporter({});
  NestedBoxCloser closer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* error : c.errors) Guarded([error] { throw std::runtime_error(error); });
    QStringList shown;
    for (QMessageBox* box : ShownBoxes()) shown << box->text();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.shown);
    for (QMessageBox* box : ShownBoxes()) box->accept();
  }
  // Once its box is closed, the message shows again.
  Guarded([] { throw std::runtime_error("premier"); });
  EXPECT_EQ(ShownBoxes().size(), 1u);
  for (QMessageBox* box : ShownBoxes()) box->accept();
}

}  // namespace
}  // namespace mavik
