// The check's settings read as one value, and the store's requests to the
// credential store as callbacks. This executable links the settings library
// alone, in a QCoreApplication: no windows, and no credential store on its
// session bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "settings/checksettings.h"
#include "settings/settingsstore.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::Await;
using test::CredentialLog;
using test::LoopProbe;
using test::ReadPasswordNow;
using test::StoreEnvironment;

// Every field on one line, for a readable comparison.
std::string Describe(const TCheckSettings& s) {
  return QStringLiteral("exists=%1 host=%2 user=%3 password=%4 interval=%5 filter=%6 text=%7 program=%8 "
                        "security=%9 port=%10 new=%11 certificate=%12")
      .arg(s.Exists)
      .arg(s.Host, s.UserName, s.Password)
      .arg(s.Interval ? QString::number(*s.Interval) : QStringLiteral("none"))
      .arg(s.FilterMode)
      .arg(s.FilterText, s.MailProgram)
      .arg(static_cast<int>(s.Security))
      .arg(s.Port)
      .arg(s.OnlyNew)
      .arg(QString::fromLatin1(s.TrustedCertificate.toHex()))
      .toStdString();
}

const QByteArray kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class CheckSettingsTest : public StoreEnvironment {};

TEST_F(CheckSettingsTest, ReadsEveryValueAsOneAndThePasswordLater) {
  struct Case {
    const char* name;
    std::optional<QByteArray> store;  // nullopt: no key
    TCheckSettings expected;
    int passwordRequests;  // read requests to the credential store
  };
  TCheckSettings every;
  every.Exists = true;
  every.Host = QStringLiteral("pop.exemple.fr");
  every.UserName = QStringLiteral("alice");
  every.Password = QStringLiteral("clair secret");
  every.Interval = 7;
  every.FilterMode = 2;
  every.FilterText = QStringLiteral("Facture, été");
  every.MailProgram = QStringLiteral("/usr/bin/thunderbird");
  every.Security = TSecurity::Tls;
  every.Port = 995;
  every.OnlyNew = true;
  every.TrustedCertificate = QByteArray::fromHex(kHex);
  TCheckSettings empty;
  empty.Exists = true;
  TCheckSettings starttls = empty;
  starttls.Security = TSecurity::StartTls;
  starttls.Port = 1110;
  starttls.Host = QStringLiteral("pop.exemple.fr");
  const Case cases[] = {
      {"NoKey", std::nullopt, TCheckSettings{}, 0},
      {"EveryValue",
       "Pop3=pop.exemple.fr\nIdentifiant=alice\nMot%20de%20Passe=clair secret\nIntervalle=7\nFiltre=2\n"
       "TexteFiltre=\"Facture, été\"\nLogiciel=/usr/bin/thunderbird\nSecurite=1\nPort=\nNouveaux=1\n"
       "Certificat=pop.exemple.fr " + kHex + "\n",
       every, 0},
      // Written before most values existed; no password anywhere.
      {"EmptyValues", "Pop3=\nIntervalle=\nFiltre=\nSecurite=\nPort=\nNouveaux=oui\n", empty, 1},
      // The certificate of another server is not this one's.
      {"StartTlsOnItsPortAndAnotherServersCertificate",
       "Pop3=pop.exemple.fr\nSecurite=2\nPort=1110\nCertificat=autre.exemple.fr " + kHex + "\n", starttls, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    if (c.store) {
      WriteStore(*c.store);
    } else {
      QFile::remove(SettingsFilePath());
    }
    CredentialLog log;
    LoopProbe probe;
    auto answer = std::make_shared<std::optional<test::TCheckRead>>();
    ReadCheckSettings([answer](TCheckSettings settings, QString error) {
      *answer = test::TCheckRead{std::move(settings), error};
    });
    EXPECT_FALSE(probe.Ran()) << "ReadCheckSettings ran an event loop";
    EXPECT_FALSE(answer->has_value()) << "done ran inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, static_cast<int>(test::kWait.count())));
    const test::TCheckRead& read = **answer;
    EXPECT_EQ(Describe(read.Settings), Describe(c.expected));
    EXPECT_EQ(read.PasswordError, QString());
    // No credential store answers here: where no password is in the file,
    // whether one exists cannot be told.
    EXPECT_EQ(read.Settings.CredentialStoreSilent, c.passwordRequests > 0);
    EXPECT_EQ(log.Count(QStringLiteral("read request")), c.passwordRequests) << log.Lines().join(u'|').toStdString();
    TCheckSettings values = c.expected;
    values.Password.clear();
    EXPECT_EQ(Describe(ReadCheckValues()), Describe(values));
  }
}

TEST_F(CheckSettingsTest, AValueThatIsNotANumberRaisesAtOnce) {
  struct Case {
    QByteArray store;
    std::string message;
    bool password = false;  // the password's value: ReadCheckValues does not read it
  };
  const Case cases[] = {
      {"Intervalle=cinq\n", "'cinq' n'est pas une valeur entière correcte"},
      {"Filtre=x\n", "'x' n'est pas une valeur entière correcte"},
      {"Securite=tls\n", "'tls' n'est pas une valeur entière correcte"},
      {"Securite=3\n", "Valeur incorrecte pour 'Securite'"},
      {"Port=pop3\n", "'pop3' n'est pas une valeur entière correcte"},
      {"Port=65536\n", "Valeur incorrecte pour 'Port'"},
      {"Pop3=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'Pop3'"},
      {"Mot%20de%20Passe=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'Mot de Passe'", true},
      // The first in the order of reading is the one raised.
      {"Intervalle=cinq\nFiltre=x\n", "'cinq' n'est pas une valeur entière correcte"},
      {"Filtre=x\nPort=0\n", "'x' n'est pas une valeur entière correcte"},
      {"Port=0\nPop3=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'Pop3'"},
      {"Securite=9\nPort=0\n", "Valeur incorrecte pour 'Securite'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store.toStdString());
    ForgetPassword();
    WriteStore(c.store);
    auto done = std::make_shared<bool>(false);
    std::string message = "(nothing raised)";
    try {
      ReadCheckSettings([done](TCheckSettings, QString) { *done = true; });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    if (!c.password) {
      message = "(nothing raised)";
      try {
        ReadCheckValues();
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      EXPECT_EQ(message, c.message);
    }
    // A later request is answered, and the raising call's done never ran.
    ReadPasswordNow();
    EXPECT_FALSE(*done);
  }
}

// ---- The store's requests: callbacks, later, from the event loop -----------

class RequestTest : public StoreEnvironment {};

TEST_F(RequestTest, NoCallbackRunsInsideItsCall) {
  struct Case {
    const char* name;
    std::function<void()> before;
    // Starts the request; its callback sets *answered.
    std::function<void(std::shared_ptr<bool>)> start;
  };
  auto read = [](std::shared_ptr<bool> answered) {
    ReadPassword([answered](const TPasswordRead&) { *answered = true; });
  };
  const Case cases[] = {
      {"ReadPasswordAsking", nullptr, read},
      {"ReadPasswordKnownInThisRun", [] { test::StorePasswordNow(QStringLiteral("known")); },
       read},
      {"ReadPasswordMovingTheClearText",
       [this] { WriteStore("Mot%20de%20Passe=clair\n"); }, read},
      {"StorePassword", nullptr,
       [](std::shared_ptr<bool> answered) {
         StorePassword(QStringLiteral("p"), [answered](bool) { *answered = true; });
       }},
      {"SaveSettingsWithAPassword", nullptr,
       [](std::shared_ptr<bool> answered) {
         SaveSettings(QStringLiteral("h"), {}, QStringLiteral("p"), {}, 1, 0, {}, 0, {},
                      [answered](const QString&) { *answered = true; });
       }},
      {"SaveSettingsLeavingThePassword", nullptr,
       [](std::shared_ptr<bool> answered) {
         SaveSettings(QStringLiteral("h"), {}, std::nullopt, {}, 1, 0, {}, 0, {},
                      [answered](const QString&) { *answered = true; });
       }},
      {"ReadCheckSettingsWithoutKey", nullptr,
       [](std::shared_ptr<bool> answered) {
         ReadCheckSettings([answered](TCheckSettings, QString) { *answered = true; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    QFile::remove(SettingsFilePath());
    if (c.before) c.before();
    auto answered = std::make_shared<bool>(false);
    LoopProbe probe;
    c.start(answered);
    EXPECT_FALSE(probe.Ran()) << "the call ran an event loop";
    EXPECT_FALSE(*answered) << "answered inside the call";
    EXPECT_TRUE(QTest::qWaitFor([&] { return *answered; }, static_cast<int>(test::kWait.count())));
  }
}

TEST_F(RequestTest, CallsDuringOnePendingRequestShareIt) {
  struct Case {
    const char* name;
    QByteArray store;  // the settings file
    QString request;   // the one request logged for both calls
    QString password;  // both answers; empty: none
  };
  const Case cases[] = {
      {"Asking", "Pop3=h\n", QStringLiteral("read request"), QString()},
      {"MovingTheClearText", "Mot%20de%20Passe=clair\n", QStringLiteral("write request"), QStringLiteral("clair")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    WriteStore(c.store);
    CredentialLog log;
    auto answers = std::make_shared<QStringList>();
    auto record = [answers](const TPasswordRead& read) { *answers << read.Password.value_or(QString()); };
    ReadPassword(record);
    ReadPassword(record);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers->size() == 2; }, static_cast<int>(test::kWait.count())));
    EXPECT_EQ(*answers, (QStringList{c.password, c.password}));
    EXPECT_EQ(log.Count(c.request), 1) << log.Lines().join(u'|').toStdString();
  }
  // Once it has ended, a request that found no password is asked again.
  ForgetPassword();
  WriteStore("Pop3=h\n");
  CredentialLog log;
  ReadPasswordNow();
  ReadPasswordNow();
  EXPECT_EQ(log.Count(QStringLiteral("read request")), 2) << log.Lines().join(u'|').toStdString();
}

// The values are in the store when SaveSettings returns; the password only
// once the credential store has answered.
TEST_F(RequestTest, SaveSettingsWritesTheValuesAtOnceAndThePasswordOnceAnswered) {
  auto error = std::make_shared<std::optional<QString>>();
  SaveSettings(QStringLiteral("pop.exemple.fr"), QStringLiteral("alice"), QStringLiteral("typed"), QStringLiteral(".."),
               5, 0, {}, setting::SecurityTls, {}, [error](const QString& text) { *error = text; });
  EXPECT_EQ(ReadSetting(QString::fromUtf8(setting::Pop3)), QStringLiteral("pop.exemple.fr"));
  EXPECT_EQ(ReadSetting(QString::fromUtf8(setting::Port)), QString());
  EXPECT_FALSE(StoreBytes().contains("Passe")) << StoreBytes().constData();
  ASSERT_TRUE(QTest::qWaitFor([&] { return error->has_value(); }, static_cast<int>(test::kWait.count())));
  EXPECT_EQ(**error, QString());
  EXPECT_TRUE(StoreBytes().contains("\nMot%20de%20Passe=typed\n")) << StoreBytes().constData();
}

// A password given while a read is pending is newer than what the read finds.
TEST_F(RequestTest, APasswordGivenWhileAReadIsPendingWins) {
  auto answer = std::make_shared<std::optional<TPasswordRead>>();
  ReadPassword([answer](const TPasswordRead& read) { *answer = read; });
  EXPECT_FALSE(test::StorePasswordNow(QStringLiteral("given meanwhile")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, static_cast<int>(test::kWait.count())));
  EXPECT_EQ((*answer)->Password, QStringLiteral("given meanwhile"));
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("given meanwhile"));
}

// A new run (ForgetPassword) leaves no caller of the last one waiting.
TEST_F(RequestTest, ForgetPasswordLeavesNoCallerWaiting) {
  auto answers = std::make_shared<int>(0);
  ReadPassword([answers](const TPasswordRead&) { ++*answers; });
  StorePassword(QStringLiteral("of the last run"), [answers](bool) { ++*answers; });
  ForgetPassword();
  EXPECT_TRUE(QTest::qWaitFor([&] { return *answers == 2; }, static_cast<int>(test::kWait.count())));
  EXPECT_EQ(ReadPasswordNow().Password, std::nullopt);
}

}  // namespace
}  // namespace mavik
