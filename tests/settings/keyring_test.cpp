// The password against a real Secret Service: gnome-keyring on a private
// session bus (dbus-run-session), started by this executable for its tests.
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
#include <cstdio>

#include <qt6keychain/keychain.h>

#include "settings/parametres.h"
#include "settings/settingsstore.h"
#include "support/readonlyfolder.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::SettingsEnvironment;

QString S(const char* name) { return QString::fromUtf8(name); }

// A private session bus with gnome-keyring's Secret Service on it.
class PrivateKeyring {
 public:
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
    Session.start(QStringLiteral("dbus-run-session"),
                  {QStringLiteral("--"), QStringLiteral(MAVIK_PRIVATE_KEYRING)});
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
  QTemporaryDir Dir;
  QProcess Session;
};

// What secret-tool, a separate Secret Service client, finds for Mavik.
QString SecretToolLookup() {
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"),
             {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Mavik"),
              QStringLiteral("user"), QStringLiteral("Mot de Passe")});
  if (!tool.waitForFinished(20000)) return QStringLiteral("(secret-tool hung)");
  return QString::fromUtf8(tool.readAllStandardOutput());
}

PrivateKeyring* TheKeyring = nullptr;


class KeyringTest : public SettingsEnvironment {
 protected:
  void SetUp() override {
    SettingsEnvironment::SetUp();
    // Every test starts with no password in the Secret Service.
    auto* job = new QKeychain::DeletePasswordJob(S(setting::CredentialService));
    job->setKey(S(setting::MotDePasse));
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    ASSERT_TRUE(done.wait(20000));
  }
};

TEST_F(KeyringTest, NothingStoredYetIsAnAnswerWithoutPassword) {
  EXPECT_EQ(ReadPassword(), std::nullopt);
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), QString());
}

TEST_F(KeyringTest, StoredPasswordOutlivesTheRunAndStaysOutOfTheFile) {
  const QString password = QStringLiteral("s3cr€t pass, \"quoted\"");
  SaveSettings(QStringLiteral("pop.example.org"), QStringLiteral("alice"), password,
               QStringLiteral(".."), 5, 0, {}, setting::SecurityTls, {});
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), password);
  EXPECT_FALSE(StoreBytes().contains("s3cr")) << StoreBytes().constData();

  ForgetPassword();  // the next run reads it back from the Secret Service
  EXPECT_EQ(ReadPassword(), password);
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), password);

  EXPECT_TRUE(StorePassword(QStringLiteral("changed")));
  ForgetPassword();
  EXPECT_EQ(ReadPassword(), QStringLiteral("changed"));
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("changed"));

  // An emptied password field stores the empty text: nobody has given one.
  EXPECT_TRUE(StorePassword(QString()));
  EXPECT_EQ(ReadPassword(), std::nullopt);
  ForgetPassword();
  EXPECT_EQ(ReadPassword(), std::nullopt);
  EXPECT_TRUE(CredentialStoreAnswers());
  EXPECT_EQ(SecretToolLookup(), QString());
}

TEST_F(KeyringTest, ClearTextPasswordMovesIntoTheSecretService) {
  WriteStore("Pop3=pop.example.org\nIdentifiant=alice\nMot%20de%20Passe=old clear text\nIntervalle=5\n");
  // Reading the other values leaves it alone; the first use of the password moves it.
  EXPECT_EQ(ReadSetting(S(setting::Identifiant)), QStringLiteral("alice"));
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QStringLiteral("old clear text"));
  EXPECT_TRUE(CredentialStoreAnswers());
  const QByteArray bytes = StoreBytes();
  EXPECT_FALSE(bytes.contains("clear text")) << bytes.constData();
  EXPECT_FALSE(bytes.contains("Passe")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("Intervalle=5")) << bytes.constData();
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("old clear text"));

  ForgetPassword();
  EXPECT_EQ(ReadPassword(), QStringLiteral("old clear text"));
}

TEST_F(KeyringTest, DialogKeepsThePasswordInTheSecretService) {
  {
    Tparametres dialog;
    dialog.show();
    EXPECT_FALSE(dialog.SansTrousseau->isVisible());
    EXPECT_EQ(dialog.motdepasse->text(), QString());
    dialog.pop3->setText(QStringLiteral("pop.example.org"));
    dialog.motdepasse->setText(QStringLiteral("typed in the dialog"));
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
  }
  EXPECT_FALSE(StoreBytes().contains("typed")) << StoreBytes().constData();
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("typed in the dialog"));

  ForgetPassword();
  Tparametres next;
  next.show();
  EXPECT_EQ(next.pop3->text(), QStringLiteral("pop.example.org"));
  EXPECT_EQ(next.motdepasse->text(), QStringLiteral("typed in the dialog"));
  EXPECT_FALSE(next.SansTrousseau->isVisible());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(KeyringTest, AStoreThatStopsAnsweringIsGivenUpAtTheDeadline) {
  ASSERT_TRUE(StorePassword(QStringLiteral("before the freeze")));
  ForgetPassword();
  ASSERT_TRUE(TheKeyring->Control("freeze"));
  SetCredentialStoreDeadline(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadPassword(), std::nullopt);
  EXPECT_FALSE(CredentialStoreAnswers());
  {
    Tparametres dialog;
    dialog.show();
    EXPECT_TRUE(dialog.SansTrousseau->isVisible());
    dialog.hide();  // not closed: closing would save
  }
  SetCredentialStoreDeadline(std::chrono::milliseconds(20000));
  ASSERT_TRUE(TheKeyring->Control("thaw"));
  // Once it answers again, so does the password.
  EXPECT_EQ(ReadPassword(), QStringLiteral("before the freeze"));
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
    ASSERT_TRUE(StorePassword(QStringLiteral("kept secret")));
    WriteStore("Pop3=pop.example.org\n");
    ForgetPassword();
    ASSERT_TRUE(TheKeyring->Control("freeze"));
    SetCredentialStoreDeadline(std::chrono::milliseconds(300));
    Tparametres dialog;
    dialog.show();
    EXPECT_TRUE(dialog.SansTrousseau->isVisible()) << c.name;
    EXPECT_EQ(dialog.motdepasse->text(), QString()) << c.name;
    SetCredentialStoreDeadline(std::chrono::milliseconds(20000));
    // The store answers again before the user saves (an unlock prompt was answered).
    ASSERT_TRUE(TheKeyring->Control("thaw"));
    if (c.typed) dialog.motdepasse->setText(*c.typed);
    dialog.TrackBar1->setValue(5);
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible()) << c.name;
    EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("5")) << c.name;
    EXPECT_EQ(SecretToolLookup(), c.stored) << c.name;
    ForgetPassword();
    EXPECT_EQ(ReadPassword(), c.stored) << c.name;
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
  // What each check reads.
  for (int check = 0; check < 3; ++check) {
    SCOPED_TRACE(check);
    EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("pop.example.org"));
    EXPECT_EQ(ReadSetting(S(setting::Identifiant)), QStringLiteral("alice"));
    EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QStringLiteral("clear secret"));
    EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("5"));
  }
  EXPECT_EQ(Errors, QStringList{expected});
  EXPECT_EQ(StoreBytes(), before);
  EXPECT_EQ(SecretToolLookup(), QStringLiteral("clear secret"));
}

// Last of this file: the keyring stays locked for the rest of its session
// (CTest runs every test with a session of its own).
TEST_F(KeyringTest, AKeyringThatFailsTheWriteLeavesThePasswordInTheFile) {
  WriteStore("Pop3=pop.example.org\nMot%20de%20Passe=only copy\n");
  const QByteArray before = StoreBytes();
  ASSERT_TRUE(TheKeyring->Control("lock"));
  EXPECT_EQ(ReadPassword(), QStringLiteral("only copy"));
  EXPECT_EQ(StoreBytes(), before);
  // Saved from the dialog, a new password goes to the file as well.
  ForgetPassword();
  SaveSettings(QStringLiteral("pop.example.org"), {}, QStringLiteral("typed now"), QStringLiteral(".."), 1, 0,
               {}, 0, {});
  EXPECT_TRUE(StoreBytes().contains("Mot%20de%20Passe=typed now")) << StoreBytes().constData();
  ForgetPassword();
  EXPECT_EQ(ReadPassword(), QStringLiteral("typed now"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
}  // namespace mavik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Listing the tests needs no keyring.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  mavik::PrivateKeyring keyring;
  mavik::TheKeyring = &keyring;
  QString why;
  const QString address = keyring.Start(why);
  if (address.isEmpty()) {
    std::fprintf(stderr, "private keyring: %s\n", qPrintable(why));
    keyring.Stop();
    return 1;
  }
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  int status = 1;
  {
    QApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  keyring.Stop();
  return status;
}
