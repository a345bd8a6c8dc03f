// The password against a real Secret Service: gnome-keyring on a private
// session bus (dbus-run-session), started by this executable for its tests;
// and against a Secret Service of the tests' own (secret_service.py) that
// reads back another secret than the one written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string_view>

#include <qt6keychain/keychain.h>

#include "ui/parametres.h"
#include "settings/accounts.h"
#include "settings/settingsstore.h"
#include "support/readonlyfolder.h"
#include "dialogtest.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::CloseAndWaitForClosed;
using test::CredentialLog;
using test::LoopProbe;
using test::ReadCheckSettingsNow;
using test::ReadPasswordNow;
using test::SaveAccountNow;
using test::SaveSettingsNow;
using test::SettingsEnvironment;
using test::ShowAndWaitForPassword;
using test::StorePasswordNow;

QString S(const char* name) { return QString::fromUtf8(name); }

// A private session bus: by default with gnome-keyring's Secret Service on
// it; else the session runs sessionArguments (after "dbus-run-session"),
// whose program reads one line of standard input, prints
// "address=<bus address>" and keeps the session until standard input closes.
class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  explicit PrivateKeyring(QStringList sessionArguments) : Arguments(std::move(sessionArguments)) {}

  // Starts the session; on success the bus address, else empty with why.
  QString Start(QString& why) {
    if (!Dir.isValid()) {
      why = QStringLiteral("no temporary folder");
      return {};
    }
    QDir(Dir.path()).mkpath(QStringLiteral("data"));
    QDir(Dir.path()).mkpath(QStringLiteral("config"));
    QDir(Dir.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(Dir.filePath(QStringLiteral("run")), QFileDevice::ReadOwner |
                                                               QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"}) {
      env.remove(QString::fromUtf8(name));
    }
    env.insert(QStringLiteral("HOME"), Dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), Dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Dir.filePath(QStringLiteral("run")));
    Session.setProcessEnvironment(env);
    Session.setWorkingDirectory(Dir.path());
    Session.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Session.start(QStringLiteral("dbus-run-session"), Arguments);
    if (!Session.waitForStarted(10000)) {
      why = QStringLiteral("dbus-run-session did not start: ") + Session.errorString();
      return {};
    }
    Session.write("keyring-test-password\n");  // unlocks the new login keyring
    QByteArray out;
    while (!out.contains('\n')) {
      if (!Session.waitForReadyRead(30000)) {
        why = QStringLiteral("the keyring session gave no bus address");
        return {};
      }
      out += Session.readAll();
    }
    const QByteArray line = out.left(out.indexOf('\n'));
    if (!line.startsWith("address=")) {
      why = QStringLiteral("unexpected output: ") + QString::fromUtf8(line);
      return {};
    }
    return QString::fromUtf8(line.mid(8));
  }

  // Sends a control line to the session script and waits for its "done".
  bool Control(const QByteArray& command) {
    Session.write(command + '\n');
    QByteArray out;
    while (!out.contains("done " + command)) {
      if (!Session.waitForReadyRead(20000)) return false;
      out += Session.readAll();
    }
    return true;
  }

  void Stop() {
    if (Session.state() == QProcess::NotRunning) return;
    Session.closeWriteChannel();
    if (!Session.waitForFinished(15000)) {
      Session.kill();
      Session.waitForFinished(5000);
    }
  }

 private:
  QStringList Arguments{QStringLiteral("--"), QStringLiteral(MAVIK_PRIVATE_KEYRING)};
  QTemporaryDir Dir;
  QProcess Session;
};

// A session bus that has no Secret Service (nothing is activated on it): the
// tests start theirs.
QStringList BusWithoutSecretService() {
  return {QStringLiteral("--config-file=" MAVIK_PRIVATE_BUS_CONFIG), QStringLiteral("--"), QStringLiteral("/bin/sh"),
          QStringLiteral("-c"),
          QStringLiteral("IFS= read -r line; echo \"address=$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null")};
}

// What secret-tool, a separate Secret Service client, finds for Mavik under
// key.
QString SecretToolLookup(const QString& key) {
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"),
             {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Mavik"),
              QStringLiteral("user"), key});
  if (!tool.waitForFinished(20000)) return QStringLiteral("(secret-tool hung)");
  return QString::fromUtf8(tool.readAllStandardOutput());
}
// ... under the first account's key.
QString SecretToolLookup() { return SecretToolLookup(QStringLiteral("Mot de Passe")); }

PrivateKeyring* TheKeyring = nullptr;
// A process keeps its session bus (and the Secret Service's session opened
// on it) until it ends: gnome-keyring's tests and those that start their own
// Secret Service cannot share a run. CTest runs every test by itself.
bool BusHasGnomeKeyring = false;


class KeyringTest : public SettingsEnvironment {
 protected:
  void SetUp() override {
    SettingsEnvironment::SetUp();
    // Every test starts with no password in the Secret Service, that of the
    // accounts of its groups included.
    for (const char* key : {"Mot de Passe", "Mot de Passe (Compte2)", "Mot de Passe (Compte3)", "JetonOAuth",
                            "JetonOAuth (Compte2)"}) {
      auto* job = new QKeychain::DeletePasswordJob(S(setting::CredentialService));
      job->setKey(QString::fromUtf8(key));
      QSignalSpy done(job, &QKeychain::Job::finished);
      job->start();
      ASSERT_TRUE(done.wait(20000));
    }
  }
};

TEST_F(KeyringTest, NothingStoredYetIsAnAnswerWithoutPassword) {
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), QString());
}

TEST_F(KeyringTest, StoredPasswordOutlivesTheRunAndStaysOutOfTheFile) {
  const QString password = QStringLiteral("s3cr€t pass, \"quoted\"");
  CredentialLog log;
  EXPECT_EQ(SaveSettingsNow(QStringLiteral("pop.example.org"), QStringLiteral("alice"), password,
                            QStringLiteral(".."), 5, 0, {}, setting::SecurityTls, {}),
            QString());
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), password);
  EXPECT_FALSE(StoreBytes().contains("s3cr")) << StoreBytes().constData();

  ForgetPassword();  // the next run reads it back from the Secret Service
  EXPECT_EQ(ReadPasswordNow().Password, password);
  // ReadSetting reads the store's values only, and the store has none.
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QString());

  EXPECT_TRUE(StorePasswordNow(QStringLiteral("changed")));
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("changed"));
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("changed"));

  // An emptied password field stores the empty text: nobody has given one.
  EXPECT_TRUE(StorePasswordNow(QString()));
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), QString());

  // The log tells each request, never the password.
  EXPECT_GE(log.Count(QStringLiteral("write request")), 3);
  for (const QString& line : log.Lines()) {
    EXPECT_FALSE(line.contains(QStringLiteral("s3cr")) || line.contains(QStringLiteral("changed")))
        << line.toStdString();
  }
}

TEST_F(KeyringTest, ClearTextPasswordMovesIntoTheSecretService) {
  WriteStore("Pop3=pop.example.org\nIdentifiant=alice\nMot%20de%20Passe=old clear text\nIntervalle=5\n");
  // Reading the other values leaves it alone; the first use of the password moves it.
  EXPECT_EQ(ReadSetting(S(setting::Identifiant)), QStringLiteral("alice"));
  const TPasswordRead moved = ReadPasswordNow();
  EXPECT_EQ(moved.Password, QStringLiteral("old clear text"));
  EXPECT_EQ(moved.Error, QString());
  EXPECT_TRUE(CredentialStoreAnswers());
  const QByteArray bytes = StoreBytes();
  EXPECT_FALSE(bytes.contains("clear text")) << bytes.constData();
  EXPECT_FALSE(bytes.contains("Passe")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("Intervalle=5")) << bytes.constData();
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("old clear text"));

  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("old clear text"));
}

TEST_F(KeyringTest, DialogKeepsThePasswordInTheSecretService) {
  {
    Tparametres dialog;
    ASSERT_TRUE(ShowAndWaitForPassword(dialog));
    EXPECT_FALSE(dialog.SansTrousseau->isVisible());
    EXPECT_EQ(dialog.motdepasse->text(), QString());
    dialog.pop3->setText(QStringLiteral("pop.example.org"));
    dialog.identifiant->setText(QStringLiteral("alice"));
    dialog.motdepasse->setText(QStringLiteral("typed in the dialog"));
    ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton); }));
    EXPECT_FALSE(dialog.isVisible());
  }
  EXPECT_FALSE(StoreBytes().contains("typed")) << StoreBytes().constData();
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("typed in the dialog"));

  ForgetPassword();
  Tparametres next;
  ASSERT_TRUE(ShowAndWaitForPassword(next));
  EXPECT_EQ(next.pop3->text(), QStringLiteral("pop.example.org"));
  EXPECT_EQ(next.motdepasse->text(), QStringLiteral("typed in the dialog"));
  EXPECT_FALSE(next.SansTrousseau->isVisible());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(KeyringTest, AStoreThatStopsAnsweringIsGivenUpAtTheDeadline) {
  ASSERT_TRUE(StorePasswordNow(QStringLiteral("before the freeze")));
  ForgetPassword();
  ASSERT_TRUE(TheKeyring->Control("freeze"));
  SetCredentialStoreDeadline(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
  EXPECT_FALSE(CredentialStoreAnswers());
  {
    Tparametres dialog;
    ASSERT_TRUE(ShowAndWaitForPassword(dialog));
    EXPECT_TRUE(dialog.SansTrousseau->isVisible());
    dialog.hide();  // not closed: closing would save
  }
  SetCredentialStoreDeadline(std::chrono::milliseconds(20000));
  ASSERT_TRUE(TheKeyring->Control("thaw"));
  // Once it answers again, so does the password.
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("before the freeze"));
  EXPECT_TRUE(CredentialStoreAnswers());
}

TEST_F(KeyringTest, ADialogOpenedWhileTheStoreIsSilentSavesOnlyAPasswordTypedInIt) {
  struct Case {
    const char* name;
    std::optional<QString> typed;  // what the user puts in the password field
    QString stored;                // in the Secret Service afterwards
  };
  const Case cases[] = {
      {"untouched", std::nullopt, QStringLiteral("kept secret")},
      {"typed", QStringLiteral("new secret"), QStringLiteral("new secret")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(StorePasswordNow(QStringLiteral("kept secret")));
    WriteStore("Pop3=pop.example.org\nIdentifiant=alice\n");
    ForgetPassword();
    ASSERT_TRUE(TheKeyring->Control("freeze"));
    SetCredentialStoreDeadline(std::chrono::milliseconds(300));
    Tparametres dialog;
    ASSERT_TRUE(ShowAndWaitForPassword(dialog)) << c.name;
    EXPECT_TRUE(dialog.SansTrousseau->isVisible()) << c.name;
    EXPECT_EQ(dialog.motdepasse->text(), QString()) << c.name;
    SetCredentialStoreDeadline(std::chrono::milliseconds(20000));
    // The store answers again before the user saves (an unlock prompt was answered).
    ASSERT_TRUE(TheKeyring->Control("thaw"));
    if (c.typed) dialog.motdepasse->setText(*c.typed);
    dialog.TrackBar1->setValue(5);
    ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton); }))
        << c.name;
    EXPECT_FALSE(dialog.isVisible()) << c.name;
    EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("5")) << c.name;
    EXPECT_EQ(SecretToolLookup(), c.stored) << c.name;
    ForgetPassword();
    EXPECT_EQ(ReadPasswordNow().Password, c.stored) << c.name;
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A settings folder that cannot be written (read-only, or a full disk): the
// password moves to the Secret Service but cannot be erased from the file.
// That is reported once in the run, never at each check, and every check
// reads its settings and the password as before.
TEST_F(KeyringTest, AStoreThatCannotBeWrittenIsReportedOnceAndTheChecksGoOn) {
  WriteStore("Pop3=pop.example.org\nIdentifiant=alice\nMot%20de%20Passe=clear secret\nIntervalle=5\n");
  const QByteArray before = StoreBytes();
  test::ReadOnlyFolder folder(QFileInfo(SettingsFilePath()).absolutePath());
  if (!folder.Why().isEmpty()) GTEST_SKIP() << folder.Why().toStdString();
  const QString expected = QStringLiteral("Echec à la définition des données pour 'Mot de Passe'");
  // What each check reads; the caller shows the password's error.
  QStringList reported;
  for (int check = 0; check < 3; ++check) {
    SCOPED_TRACE(check);
    const test::TCheckRead read = ReadCheckSettingsNow();
    EXPECT_EQ(read.Settings.Host, QStringLiteral("pop.example.org"));
    EXPECT_EQ(read.Settings.UserName, QStringLiteral("alice"));
    EXPECT_EQ(read.Settings.Password, QStringLiteral("clear secret"));
    EXPECT_EQ(read.Settings.Interval, 5);
    if (!read.PasswordError.isEmpty()) reported << read.PasswordError;
  }
  EXPECT_EQ(reported, QStringList{expected});
  EXPECT_TRUE(Errors.isEmpty()) << "the store reported through the error guard";
  EXPECT_EQ(StoreBytes(), before);
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("clear secret"));
}

// ---- Several accounts ---------------------------------------------------------

TAccountSettings Account(TAccountSlot slot, const char* host, const char* user) {
  TAccountSettings account;
  account.Slot = slot;
  account.Host = QString::fromUtf8(host);
  account.UserName = QString::fromUtf8(user);
  return account;
}

const QString kSecondKey = QStringLiteral("Mot de Passe (Compte2)");
const QString kThirdKey = QStringLiteral("Mot de Passe (Compte3)");

// One server, two user names: an entry each, and each slot reads its own.
TEST_F(KeyringTest, EachAccountHasItsOwnEntry) {
  EXPECT_EQ(SaveAccountNow(Account(kFirstAccount, "pop.example.org", "alice"), QStringLiteral("alice's")), QString());
  EXPECT_EQ(SaveAccountNow(Account(2, "pop.example.org", "bob"), QStringLiteral("bob's")), QString());
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("alice's"));
  EXPECT_EQ(SecretToolLookup(kSecondKey), QStringLiteral("bob's"));
  EXPECT_FALSE(StoreBytes().contains("'s")) << StoreBytes().constData();

  ForgetPassword();  // the next run reads each from the Secret Service
  EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("bob's"));
  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("alice's"));
  const test::TCheckRead second = ReadCheckSettingsNow(2);
  EXPECT_EQ(second.Settings.UserName, QStringLiteral("bob"));
  EXPECT_EQ(second.Settings.Password, QStringLiteral("bob's"));
  EXPECT_FALSE(second.Settings.CredentialStoreSilent);

  // A new password for one leaves the other's.
  EXPECT_TRUE(StorePasswordNow(QStringLiteral("alice's new")));
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("bob's"));
  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("alice's new"));
  EXPECT_EQ(SecretToolLookup(kSecondKey), QStringLiteral("bob's"));
}

TEST_F(KeyringTest, RemovingAnAccountRemovesItsGroupAndItsEntryOnly) {
  SaveAccountNow(Account(kFirstAccount, "pop.a.fr", "alice"), QStringLiteral("first"));
  SaveAccountNow(Account(2, "pop.b.fr", "bob"), QStringLiteral("second"));
  SaveAccountNow(Account(3, "pop.c.fr", "carole"), QStringLiteral("third"));
  ASSERT_EQ(SecretToolLookup(kSecondKey), QStringLiteral("second"));
  CredentialLog log;
  test::RemoveAccountNow(2);
  EXPECT_EQ(log.Count(QStringLiteral("delete Compte2 request")), 1) << log.Lines().join(u'|').toStdString();
  EXPECT_EQ(SecretToolLookup(kSecondKey), QString());
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("first"));
  EXPECT_EQ(SecretToolLookup(kThirdKey), QStringLiteral("third"));
  EXPECT_EQ(ReadAccountSlots().Slots, (std::vector<TAccountSlot>{1, 3}));
  EXPECT_FALSE(StoreBytes().contains("Compte2")) << StoreBytes().constData();

  // The number comes back free, without the removed account's password.
  ForgetPassword();
  ASSERT_EQ(NewAccountSlot(), 2);
  SaveAccountNow(Account(2, "pop.d.fr", "dan"), std::nullopt);
  EXPECT_EQ(ReadPasswordNow(2).Password, std::nullopt);
  EXPECT_EQ(ReadPasswordNow(3).Password, QStringLiteral("third"));
  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("first"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The refresh token of an OAuth2 account is kept as its password would be:
// in an entry of its own, and in no file of the profile (the settings, the
// cache, the desktop's data).
TEST_F(KeyringTest, TheRefreshTokenHasItsOwnEntryAndIsInNoFileOfTheProfile) {
  auto oauth = [](TAccountSlot slot, const char* host) {
    TAccountSettings account = Account(slot, host, "alice@exemple.fr");
    account.Authentication = TAuthentication::OAuth2;
    return account;
  };
  const QString first = QStringLiteral("M.C507_BAY.first-refresh-token");
  const QString second = QStringLiteral("1//0second-refresh-token");
  CredentialLog log;
  ASSERT_EQ(SaveAccountNow(oauth(kFirstAccount, "outlook.office365.com"), std::nullopt), QString());
  ASSERT_EQ(SaveAccountNow(oauth(2, "imap.gmail.com"), std::nullopt), QString());
  EXPECT_EQ(test::SaveRefreshTokenNow(kFirstAccount, first), QString());
  EXPECT_EQ(test::SaveRefreshTokenNow(2, second), QString());
  EXPECT_TRUE(CredentialStoreAnswers(TSecret::RefreshToken, kFirstAccount));
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth")), first);
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth (Compte2)")), second);
  EXPECT_EQ(SecretToolLookup(), QString());  // no password
  for (const QString& token : {first, second}) {
    EXPECT_EQ(test::FilesHolding(Dir.path(), token.toUtf8()), QStringList()) << token.toStdString();
  }

  ForgetPassword();  // the next run reads each from the Secret Service
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, first.toStdString());
  const test::TCheckRead read = ReadCheckSettingsNow(2);
  EXPECT_EQ(read.Settings.RefreshToken, second.toStdString());
  EXPECT_EQ(read.Settings.Password, QString());
  EXPECT_FALSE(read.Settings.CredentialStoreSilent);

  // A token left in clear text where no keychain answered moves into its entry at its first use.
  WriteStore("Pop3=outlook.office365.com\nAuthentification=1\nJetonOAuth=clear-refresh-token\nIntervalle=5\n");
  ForgetPassword();
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, "clear-refresh-token");
  EXPECT_FALSE(StoreBytes().contains("clear-refresh-token")) << StoreBytes().constData();
  EXPECT_TRUE(StoreBytes().contains("Intervalle=5")) << StoreBytes().constData();
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth")), QStringLiteral("clear-refresh-token"));

  // Removed: the token alone, or with its account.
  EXPECT_EQ(test::RemoveRefreshTokenNow(kFirstAccount), QString());
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth")), QString());
  test::RemoveAccountNow(2);
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth (Compte2)")), QString());
  ForgetPassword();
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, std::string());
  EXPECT_EQ(log.Count(QStringLiteral("delete JetonOAuth Compte2 request")), 1) << log.Lines().join(u'|').toStdString();
  for (const QString& line : log.Lines()) {
    EXPECT_FALSE(line.contains(QStringLiteral("refresh-token"))) << line.toStdString();
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The dialog's sign-in: the status line names the credential store, and
// "&Valider" keeps the token there, in no file of the profile.
TEST_F(KeyringTest, TheDialogsSignInKeepsTheTokenInTheSecretService) {
  test::TOAuth2TestServer server;
  WriteStore("Pop3=127.0.0.1\nIdentifiant=alice@exemple.fr\n");
  Tparametres dialog;
  ASSERT_TRUE(ShowAndWaitForPassword(dialog));
  test::SignInAt(dialog, server);
  ASSERT_TRUE(test::SignInThroughBrowser(dialog));
  EXPECT_EQ(dialog.EtatConnexion->text(),
            QStringLiteral("Connexion réussie : le jeton de connexion sera gardé dans le trousseau quand vous "
                           "validerez."));
  EXPECT_EQ(SecretToolLookup(QStringLiteral("JetonOAuth")), QString());  // not before "Valider"
  ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton); }));
  const QString token = SecretToolLookup(QStringLiteral("JetonOAuth"));
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(test::FilesHolding(Dir.path(), token.toUtf8()), QStringList());
  ForgetPassword();
  EXPECT_EQ(ReadCheckSettingsNow().Settings.RefreshToken, token.toStdString());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A clear-text password in a group moves to that account's entry, and
// leaves only its group: the first account's stays until its own first use.
TEST_F(KeyringTest, AGroupsClearTextPasswordMovesIntoItsOwnEntry) {
  WriteStore("Pop3=pop.a.fr\nMot%20de%20Passe=first clear\n[Compte2]\nPop3=pop.b.fr\nIdentifiant=bob\n"
             "Mot%20de%20Passe=second clear\n");
  const TPasswordRead moved = ReadPasswordNow(2);
  EXPECT_EQ(moved.Password, QStringLiteral("second clear"));
  EXPECT_EQ(moved.Error, QString());
  EXPECT_EQ(SecretToolLookup(kSecondKey), QStringLiteral("second clear"));
  EXPECT_EQ(SecretToolLookup(), QString());
  EXPECT_EQ(StoreBytes(), QByteArray("[General]\nMot%20de%20Passe=first clear\nPop3=pop.a.fr\n\n[Compte2]\n"
                                     "Identifiant=bob\nPop3=pop.b.fr\n"));

  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("first clear"));
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("first clear"));
  EXPECT_FALSE(StoreBytes().contains("clear")) << StoreBytes().constData();

  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("second clear"));
  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("first clear"));
}

// ---- A Secret Service that reads back another secret ------------------------

// secret_service.py on this process's bus while it lives: the Secret Service
// the tests of KeyringReadBackTest talk to.
class TestSecretService {
 public:
  // Starts it; otherSecret: every secret it gives back differs from the one
  // stored. Empty when it owns the Secret Service's name, else why not.
  QString Start(bool otherSecret) {
    QStringList arguments{QStringLiteral(MAVIK_SECRET_SERVICE)};
    if (otherSecret) arguments << QStringLiteral("--other-secret");
    Service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Service.start(QStringLiteral(MAVIK_SYSTEM_PYTHON), arguments);
    if (!Service.waitForStarted(10000)) return QStringLiteral("did not start: ") + Service.errorString();
    QByteArray out;
    while (!out.contains("ready\n")) {
      if (!Service.waitForReadyRead(20000)) return QStringLiteral("not ready: ") + QString::fromUtf8(out);
      out += Service.readAll();
    }
    return {};
  }

  // Ends it (it gives up the name) and waits for that.
  ~TestSecretService() {
    if (Service.state() == QProcess::NotRunning) return;
    Service.closeWriteChannel();
    if (!Service.waitForFinished(10000)) {
      Service.kill();
      Service.waitForFinished(5000);
    }
  }

 private:
  QProcess Service;
};

class KeyringReadBackTest : public SettingsEnvironment {
 protected:
  void SetUp() override {
    SettingsEnvironment::SetUp();
    if (BusHasGnomeKeyring) GTEST_SKIP() << "needs a run of its own (--gtest_filter=KeyringReadBackTest.*)";
  }
};

// A clear-text password leaves the file only once the credential store gave
// it back equal: a store that takes the write and then answers with another
// secret keeps the file's copy, the only one the user has. The password of
// the run is the file's either way, and the store did answer.
TEST_F(KeyringReadBackTest, AClearTextPasswordLeavesTheFileOnlyWhenReadBackEqual) {
  struct Case {
    const char* name;
    bool otherSecret;    // the Secret Service reads back another secret
    QString lookedUp;    // what secret-tool finds there afterwards
    QString leftInFile;  // "Mot de Passe" in the file afterwards
  };
  const Case cases[] = {
      {"read back differs", true, QStringLiteral("secret-other"), QStringLiteral("secret")},
      {"read back equal", false, QStringLiteral("secret"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();  // a new run: the move is tried again
    TestSecretService service;
    const QString why = service.Start(c.otherSecret);
    ASSERT_EQ(why, QString());
    WriteStore("Pop3=pop.example.org\nMot%20de%20Passe=secret\nIntervalle=5\n");
    const TPasswordRead read = ReadPasswordNow();
    EXPECT_EQ(read.Password, QStringLiteral("secret"));
    EXPECT_EQ(read.Error, QString());
    EXPECT_TRUE(CredentialStoreAnswers());
    EXPECT_EQ(SecretToolLookup(), c.lookedUp);  // the write did reach it
    EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), c.leftInFile) << StoreBytes().constData();
    EXPECT_EQ(StoreBytes().contains("Passe"), !c.leftInFile.isEmpty()) << StoreBytes().constData();
    EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("5"));
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The same rule in a group: its clear text stays there unless read back equal.
TEST_F(KeyringReadBackTest, AGroupsClearTextPasswordLeavesItOnlyWhenReadBackEqual) {
  struct Case {
    const char* name;
    bool otherSecret;
    QString leftInGroup;
  };
  const Case cases[] = {
      {"read back differs", true, QStringLiteral("secret")},
      {"read back equal", false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    TestSecretService service;
    ASSERT_EQ(service.Start(c.otherSecret), QString());
    WriteStore("Pop3=pop.a.fr\n[Compte2]\nPop3=pop.b.fr\nMot%20de%20Passe=secret\n");
    EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("secret"));
    EXPECT_TRUE(CredentialStoreAnswers(2));
    EXPECT_EQ(ReadSetting(2, S(setting::MotDePasse)), c.leftInGroup) << StoreBytes().constData();
    EXPECT_EQ(ReadAccount(2).Host, QStringLiteral("pop.b.fr"));
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// ---- Requests that wait on the keyring ---------------------------------------

// Keeps the keyring frozen (it answers nothing) while it lives, or until
// Thaw.
class Frozen {
 public:
  Frozen() { IsFrozen = TheKeyring->Control("freeze"); }
  ~Frozen() { Thaw(); }
  // True when the keyring goes on again.
  bool Thaw() {
    if (IsFrozen) IsFrozen = !TheKeyring->Control("thaw");
    return !IsFrozen;
  }
  bool IsFrozen = false;
};

// A request to a keyring that never answers ends at the deadline, through
// its callback, and nothing waits for it in the meantime.
TEST_F(KeyringTest, ARequestTheKeyringNeverAnswersEndsAtTheDeadlineWithoutWaiting) {
  struct Case {
    const char* name;
    // Starts the request; its callback puts what it was given in *answer.
    std::function<void(std::shared_ptr<QString> answer)> start;
    QString expected;
  };
  const Case cases[] = {
      {"read",
       [](std::shared_ptr<QString> answer) {
         ReadPassword(
             [answer](const TPasswordRead& read) { *answer = read.Password.value_or(QStringLiteral("none")); });
       },
       QStringLiteral("none")},
      {"store",
       [](std::shared_ptr<QString> answer) {
         StorePassword(QStringLiteral("never held"),
                       [answer](bool held) { *answer = held ? QStringLiteral("held") : QStringLiteral("not held"); });
       },
       QStringLiteral("not held")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    Frozen frozen;
    ASSERT_TRUE(frozen.IsFrozen);
    SetCredentialStoreDeadline(std::chrono::milliseconds(300));
    CredentialLog log;
    auto answer = std::make_shared<QString>();
    LoopProbe probe;
    c.start(answer);
    EXPECT_FALSE(probe.Ran()) << "the request ran an event loop";
    EXPECT_EQ(*answer, QString()) << "answered inside the call";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !answer->isEmpty(); }, static_cast<int>(test::kWait.count())));
    EXPECT_EQ(*answer, c.expected);
    EXPECT_FALSE(CredentialStoreAnswers());
    EXPECT_TRUE(log.Lines().join(u'|').contains(QStringLiteral("unanswered at the deadline")))
        << log.Lines().join(u'|').toStdString();
    SetCredentialStoreDeadline(std::chrono::milliseconds(20000));
  }
}

// Two readers while one request is pending: one request, both answered.
TEST_F(KeyringTest, ReadersOfOnePendingRequestShareIt) {
  ASSERT_TRUE(StorePasswordNow(QStringLiteral("shared")));
  ForgetPassword();
  CredentialLog log;
  auto answers = std::make_shared<QStringList>();
  auto record = [answers](const TPasswordRead& read) { *answers << read.Password.value_or(QStringLiteral("none")); };
  {
    Frozen frozen;
    ASSERT_TRUE(frozen.IsFrozen);
    ReadPassword(record);
    QCoreApplication::processEvents();  // the first request goes to the frozen keyring
    ReadPassword(record);
    EXPECT_TRUE(answers->isEmpty());
    ASSERT_TRUE(frozen.Thaw());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return answers->size() == 2; }, static_cast<int>(test::kWait.count())));
  EXPECT_EQ(*answers, (QStringList{QStringLiteral("shared"), QStringLiteral("shared")}));
  EXPECT_EQ(log.Count(QStringLiteral("read request")), 1) << log.Lines().join(u'|').toStdString();
}

// The dialog opens at once and shows the password when the keyring answers;
// Closed comes once the typed password is in the keyring.
TEST_F(KeyringTest, TheDialogNeverWaitsForTheKeyring) {
  ASSERT_TRUE(StorePasswordNow(QStringLiteral("in the keyring")));
  WriteStore("Pop3=pop.example.org\nIdentifiant=alice\n");
  ForgetPassword();
  Tparametres dialog;
  QSignalSpy read(&dialog, &Tparametres::PasswordRead);
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  {
    Frozen frozen;
    ASSERT_TRUE(frozen.IsFrozen);
    LoopProbe probe;
    dialog.Open();
    EXPECT_FALSE(probe.Ran()) << "Open ran an event loop";
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.pop3->text(), QStringLiteral("pop.example.org"));
    EXPECT_EQ(dialog.motdepasse->text(), QString());
    ASSERT_TRUE(frozen.Thaw());
  }
  ASSERT_TRUE(read.wait(static_cast<int>(test::kWait.count())));
  EXPECT_EQ(dialog.motdepasse->text(), QStringLiteral("in the keyring"));
  EXPECT_FALSE(dialog.SansTrousseau->isVisible());

  dialog.motdepasse->setText(QStringLiteral("typed while frozen"));
  {
    Frozen frozen;
    ASSERT_TRUE(frozen.IsFrozen);
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(closed.count(), 0) << "Closed came before the keyring had the password";
    ASSERT_TRUE(frozen.Thaw());
  }
  ASSERT_TRUE(closed.wait(static_cast<int>(test::kWait.count())));
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("typed while frozen"));
  EXPECT_FALSE(StoreBytes().contains("typed")) << StoreBytes().constData();
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("typed while frozen"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Last of this file: the keyring stays locked for the rest of its session
// (CTest runs every test with a session of its own).
TEST_F(KeyringTest, AKeyringThatFailsTheWriteLeavesThePasswordInTheFile) {
  WriteStore("Pop3=pop.example.org\nMot%20de%20Passe=only copy\n");
  const QByteArray before = StoreBytes();
  ASSERT_TRUE(TheKeyring->Control("lock"));
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("only copy"));
  EXPECT_EQ(StoreBytes(), before);
  // Saved from the dialog, a new password goes to the file as well.
  ForgetPassword();
  EXPECT_EQ(SaveSettingsNow(QStringLiteral("pop.example.org"), {}, QStringLiteral("typed now"), QStringLiteral(".."),
                            1, 0, {}, 0, {}),
            QString());
  EXPECT_TRUE(StoreBytes().contains("Mot%20de%20Passe=typed now")) << StoreBytes().constData();
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("typed now"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
}  // namespace mavik

namespace mavik {
namespace {

// The private bus of the run, started once the tests to run are known:
// gnome-keyring's when a KeyringTest runs, else one with no Secret Service.
class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *tests.GetTestSuite(i);
      if (suite.should_run() && std::string_view(suite.name()) == "KeyringTest") BusHasGnomeKeyring = true;
    }
    Keyring = BusHasGnomeKeyring ? std::make_unique<PrivateKeyring>()
                                 : std::make_unique<PrivateKeyring>(BusWithoutSecretService());
    TheKeyring = Keyring.get();
    QString why;
    const QString address = Keyring->Start(why);
    ASSERT_FALSE(address.isEmpty()) << "private bus: " << why.toStdString();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  }

  void TearDown() override {
    if (Keyring) Keyring->Stop();
  }

 private:
  std::unique_ptr<PrivateKeyring> Keyring;
};

}  // namespace
}  // namespace mavik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Listing the tests needs no keyring.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  ::testing::AddGlobalTestEnvironment(new mavik::PrivateBusEnvironment);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
