// Several accounts in one store: where each one's values are written and
// read, the numbering of the groups, and each account's password kept apart.
// No credential store answers in this executable: a password stays in its
// account's group in clear text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/accounts.h"
#include "settings/checksettings.h"
#include "settings/settingsstore.h"
#include "support/readonlyfolder.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::ReadCheckSettingsNow;
using test::ReadPasswordNow;
using test::RemoveAccountNow;
using test::MessageOf;
using test::SaveAccountNow;
using test::SaveSettingsNow;
using test::StoreEnvironment;

QString S(const char* name) { return QString::fromUtf8(name); }


TAccountSettings Account(TAccountSlot slot, const char* host, const char* user = "",
                         TSecurity security = TSecurity::None, const char* port = "", const char* name = "") {
  TAccountSettings account;
  account.Slot = slot;
  account.Host = QString::fromUtf8(host);
  account.UserName = QString::fromUtf8(user);
  account.Security = security;
  account.PortText = QString::fromUtf8(port);
  account.Name = QString::fromUtf8(name);
  return account;
}

// Every field on one line, for a readable comparison.
std::string Describe(const TAccountSettings& a) {
  return QStringLiteral("slot=%1 host=%2 user=%3 security=%4 port=%5 name=%6 certificate=%7")
      .arg(a.Slot)
      .arg(a.Host, a.UserName)
      .arg(static_cast<int>(a.Security))
      .arg(a.PortText, a.Name, QString::fromLatin1(a.TrustedCertificate.toHex()))
      .toStdString();
}

const QByteArray kDigest(32, '\x11');
const QByteArray kHex(64, '1');

class AccountStoreTest : public StoreEnvironment {};

// The file as users and packagers read it. The first case is what the
// settings dialog of a one-account version wrote, byte for byte.
TEST_F(AccountStoreTest, EachAccountIsWrittenInItsPlace) {
  struct Case {
    const char* name;
    std::function<void()> save;
    QByteArray expected;
  };
  auto saveFirst = [] {
    EXPECT_EQ(SaveSettingsNow(QStringLiteral("pop.example.org"), QStringLiteral("alice"), QStringLiteral("s3cret pass"),
                              QStringLiteral(".."), 5, 1, QStringLiteral("Facture, été"), setting::SecurityTls, {}),
              QString());
    WriteSetting(setting::Nouveaux, QStringLiteral("1"));
    WriteSetting(setting::Notification, QStringLiteral("0"));
    SaveTrustedCertificate(QStringLiteral("pop.example.org"), kDigest);
  };
  const QByteArray first =
      "[General]\nCertificat=pop.example.org " + kHex +
      "\nFiltre=1\nIdentifiant=alice\nIntervalle=5\nLogiciel=..\nMot%20de%20Passe=s3cret pass\nNotification=0\n"
      "Nouveaux=1\nPop3=pop.example.org\nPort=\nSecurite=1\nTexteFiltre=\"Facture, \xc3\xa9t\xc3\xa9\"\n";
  const Case cases[] = {
      {"OneAccountAsTheDialogSavesIt", saveFirst, first},
      {"FirstAccountBySaveAccountAsBySaveSettings",
       [] { EXPECT_EQ(SaveAccountNow(Account(kFirstAccount, "pop.example.org", "alice", TSecurity::Tls), std::nullopt),
                      QString()); },
       "[General]\nIdentifiant=alice\nPop3=pop.example.org\nPort=\nSecurite=1\n"},
      {"FirstAccountWithAName",
       [] { EXPECT_EQ(SaveAccountNow(Account(kFirstAccount, "pop.example.org", "", TSecurity::None, "", "Perso"),
                                     std::nullopt),
                      QString()); },
       "[General]\nIdentifiant=\nNom=Perso\nPop3=pop.example.org\nPort=\nSecurite=0\n"},
      {"FirstAccountsNameClearedIsRemoved",
       [] {
         SaveAccountNow(Account(kFirstAccount, "pop.example.org", "", TSecurity::None, "", "Perso"), std::nullopt);
         EXPECT_EQ(SaveAccountNow(Account(kFirstAccount, "pop.example.org"), std::nullopt), QString());
       },
       "[General]\nIdentifiant=\nPop3=pop.example.org\nPort=\nSecurite=0\n"},
      {"TwoAccounts",
       [saveFirst] {
         saveFirst();
         TAccountSettings second = Account(2, "pop.travail.fr", "bob", TSecurity::StartTls, "1110", "Travail");
         second.TrustedCertificate = kDigest;
         EXPECT_EQ(SaveAccountNow(second, QStringLiteral("autre secret")), QString());
       },
       first + "\n[Compte2]\nCertificat=pop.travail.fr " + kHex +
           "\nIdentifiant=bob\nMot%20de%20Passe=autre secret\nNom=Travail\nPop3=pop.travail.fr\nPort=1110\n"
           "Securite=2\n"},
      {"ThreeAccountsWithTheirDefaultsLeftOut",
       [] {
         SaveAccountNow(Account(kFirstAccount, "pop.a.fr"), std::nullopt);
         SaveAccountNow(Account(2, "pop.b.fr", "", TSecurity::None, ""), std::nullopt);
         SaveAccountNow(Account(3, "pop.c.fr", "carole", TSecurity::Tls), std::nullopt);
       },
       "[General]\nIdentifiant=\nPop3=pop.a.fr\nPort=\nSecurite=0\n\n[Compte2]\nPop3=pop.b.fr\n\n"
       "[Compte3]\nIdentifiant=carole\nPop3=pop.c.fr\nSecurite=1\n"},
      {"DefaultsSavedOverAGroupsValuesRemoveThem",
       [] {
         SaveAccountNow(Account(2, "pop.b.fr", "bob", TSecurity::Tls, "1995", "B"), QStringLiteral("pw"));
         SaveTrustedCertificate(2, QStringLiteral("pop.b.fr"), kDigest);
         EXPECT_EQ(SaveAccountNow(Account(2, "pop.b.fr"), QString()), QString());
         SaveTrustedCertificate(2, QStringLiteral("pop.b.fr"), {});
       },
       "[Compte2]\nPop3=pop.b.fr\n"},
      // "Pop3" makes the group an account, even before a server is typed.
      {"AGroupWithoutServer", [] { SaveAccountNow(Account(2, ""), std::nullopt); }, "[Compte2]\nPop3=\n"},
      {"SaveSettingsOfASlot",
       [] {
         EXPECT_EQ(SaveSettingsNow(QStringLiteral("pop.a.fr"), QStringLiteral("alice"), std::nullopt, QStringLiteral(".."),
                                   5, 0, {}, setting::SecurityNone, {}),
                   QString());
         const auto error = test::Await<QString>([](std::function<void(QString)> done) {
           SaveSettings(2, QStringLiteral("pop.b.fr"), {}, QStringLiteral("p"), QStringLiteral("/usr/bin/mail"), 7, 2,
                        QStringLiteral("x"), setting::SecurityStartTls, QStringLiteral("1110"),
                        [done](const QString& text) { done(text); });
         });
         EXPECT_EQ(error, QString());
       },
       "[General]\nFiltre=2\nIdentifiant=alice\nIntervalle=7\nLogiciel=/usr/bin/mail\nPop3=pop.a.fr\nPort=\n"
       "Securite=0\nTexteFiltre=x\n\n[Compte2]\nMot%20de%20Passe=p\nPop3=pop.b.fr\nPort=1110\nSecurite=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    QFile::remove(SettingsFilePath());
    c.save();
    EXPECT_EQ(StoreBytes(), c.expected);
  }
}

// The first account's values are those of [General], whatever the groups
// hold under the same names.
TEST_F(AccountStoreTest, GroupsLeaveTheFirstAccountAsItWasRead) {
  WriteStore("Pop3=pop.a.fr\nIdentifiant=alice\nSecurite=1\nPort=\nCertificat=pop.a.fr " + kHex +
             "\n\n[Compte2]\nPop3=pop.b.fr\nIdentifiant=bob\nSecurite=2\nPort=1110\nNom=B\n"
             "Certificat=pop.a.fr " + QByteArray(64, '2') + "\n");
  EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("pop.a.fr"));
  EXPECT_EQ(ReadSetting(S(setting::Nom)), QString());
  EXPECT_EQ(ReadSecurity(), setting::SecurityTls);
  EXPECT_EQ(ReadPort(), 995);
  EXPECT_EQ(ReadTrustedCertificate(QStringLiteral("pop.a.fr")), kDigest);
  const TCheckSettings first = ReadCheckValues();
  EXPECT_EQ(first.Host, QStringLiteral("pop.a.fr"));
  EXPECT_EQ(first.UserName, QStringLiteral("alice"));
  EXPECT_EQ(first.Port, 995);
  EXPECT_EQ(first.Slot, kFirstAccount);
  EXPECT_EQ(Describe(ReadAccount(kFirstAccount)),
            "slot=1 host=pop.a.fr user=alice security=1 port= name= certificate=" + kHex.toStdString());
  EXPECT_EQ(Describe(ReadAccount(2)), "slot=2 host=pop.b.fr user=bob security=2 port=1110 name=B certificate=");
}

TEST_F(AccountStoreTest, TheAccountsAreTheFirstAndTheGroupsWithAServer) {
  struct Case {
    const char* name;
    std::optional<QByteArray> store;  // nullopt: no file
    std::vector<TAccountSlot> expected;
  };
  const Case cases[] = {
      {"NoStore", std::nullopt, {}},
      {"EmptyStore", "", {1}},
      {"InSlotOrderNotInTheFilesOrder", "Pop3=a\n[Compte10]\nPop3=j\n[Compte3]\nPop3=c\n[Compte2]\nPop3=b\n",
       {1, 2, 3, 10}},
      {"AGroupWithoutPop3IsNoAccount", "Pop3=a\n[Compte2]\nIdentifiant=bob\n[Compte3]\nPop3=\n", {1, 3}},
      {"OtherNames",
       "Pop3=a\n[Compte02]\nPop3=x\n[compte4]\nPop3=x\n[Compte1]\nPop3=x\n[Compte0]\nPop3=x\n[Compte]\nPop3=x\n"
       "[CompteX]\nPop3=x\n[Compte5a]\nPop3=x\n[Compte-6]\nPop3=x\n[Compte99999999999]\nPop3=x\n[Compte7]\nPop3=g\n",
       {1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store) {
      WriteStore(*c.store);
    } else {
      QFile::remove(SettingsFilePath());
    }
    const TAccountSlots read = ReadAccountSlots();
    EXPECT_EQ(read.Slots, c.expected);
    EXPECT_FALSE(read.Truncated);
  }
}

TEST_F(AccountStoreTest, AtMostTwentyAccountsAreRead) {
  struct Case {
    int groups;  // after the first account, numbered from 2 with a gap at 5
    bool truncated;
  };
  for (const Case& c : {Case{19, false}, Case{20, true}, Case{25, true}}) {
    SCOPED_TRACE(c.groups);
    QByteArray lines = "Pop3=a\n";
    std::vector<TAccountSlot> expected{1};
    for (int i = 0, n = 2; i < c.groups; ++i, ++n) {
      if (n == 5) ++n;
      lines += "[Compte" + QByteArray::number(n) + "]\nPop3=h" + QByteArray::number(n) + "\n";
      if (expected.size() < 20) expected.push_back(n);
    }
    WriteStore(lines);
    const TAccountSlots read = ReadAccountSlots();
    EXPECT_EQ(read.Slots, expected);
    EXPECT_EQ(read.Truncated, c.truncated);
  }
}

TEST_F(AccountStoreTest, ReadAccountReadsTheSlotsValuesOrRaisesNamingOne) {
  WriteStore("Pop3=pop.a.fr\n[Compte2]\nPop3=pop.b.fr\nIdentifiant=bob\nSecurite=1\nNom=Travail\nCertificat=POP.B.FR " +
             kHex + "\n[Compte3]\nPop3=pop.c.fr\nSecurite=2\nPort=1110\nCertificat=autre.fr " + kHex + "\n");
  struct Good {
    TAccountSlot slot;
    std::string described;
    int port;
    const char* displayed;
  };
  const Good good[] = {
      {2, "slot=2 host=pop.b.fr user=bob security=1 port= name=Travail certificate=" + kHex.toStdString(), 995,
       "Travail"},
      {3, "slot=3 host=pop.c.fr user= security=2 port=1110 name= certificate=", 1110, "pop.c.fr"},
      {4, "slot=4 host= user= security=0 port= name= certificate=", 110, ""},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.slot);
    const TAccountSettings account = ReadAccount(g.slot);
    EXPECT_EQ(Describe(account), g.described);
    EXPECT_EQ(account.Port(), g.port);
    EXPECT_EQ(account.DisplayName(), QString::fromUtf8(g.displayed));
  }
  struct Bad {
    QByteArray group;
    std::string message;
  };
  const Bad bad[] = {
      {"Pop3=h\nSecurite=3\n", "Valeur incorrecte pour 'Securite'"},
      {"Pop3=h\nPort=65536\n", "Valeur incorrecte pour 'Port'"},
      {"Pop3=h\nPort=pop3\n", "'pop3' n'est pas une valeur entière correcte"},
      {"Pop3=h\nNom=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'Nom'"},
      {"Pop3=@Rect(1 2 3 4)\nPort=0\n", "Type de données incorrect pour 'Pop3'"},
      {"Pop3=h\nSecurite=x\nPort=0\n", "'x' n'est pas une valeur entière correcte"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.group.toStdString());
    WriteStore("Pop3=a\nSecurite=9\n[Compte2]\n" + b.group);
    EXPECT_EQ(MessageOf([] { ReadAccount(2); }), b.message);
    EXPECT_EQ(MessageOf([] { ReadCheckValues(2); }), b.message);
  }
}

// "Protocole" of each slot as ReadAccount and the check read it, with the
// port it implies; a text that is no protocol raises naming it.
TEST_F(AccountStoreTest, TheProtocolOfEachSlotAndItsStandardPort) {
  struct Case {
    const char* name;
    QByteArray group;  // the values of [Compte2]
    TProtocol protocol;
    int port;
  };
  const Case cases[] = {
      {"MissingIsPop3", "Pop3=h\n", TProtocol::Pop3, 110},
      {"EmptyIsPop3", "Pop3=h\nProtocole=\n", TProtocol::Pop3, 110},
      {"Pop3Tls", "Pop3=h\nProtocole=POP3\nSecurite=1\n", TProtocol::Pop3, 995},
      {"Imap", "Pop3=h\nProtocole=IMAP\n", TProtocol::Imap, 143},
      {"ImapStartTls", "Pop3=h\nProtocole=IMAP\nSecurite=2\n", TProtocol::Imap, 143},
      {"ImapTls", "Pop3=h\nProtocole=IMAP\nSecurite=1\nPort=\n", TProtocol::Imap, 993},
      {"ImapOwnPort", "Pop3=h\nProtocole=IMAP\nSecurite=1\nPort=1993\n", TProtocol::Imap, 1993},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore("Pop3=a\nProtocole=IMAP\nSecurite=1\n[Compte2]\n" + c.group);
    const TAccountSettings account = ReadAccount(2);
    EXPECT_EQ(account.Protocol, c.protocol);
    EXPECT_EQ(account.Port(), c.port);
    const TCheckSettings check = ReadCheckValues(2);
    EXPECT_EQ(check.Protocol, c.protocol);
    EXPECT_EQ(check.Port, c.port);
    EXPECT_EQ(ReadPort(2), c.port);
  }
  // The first account's own, in [General].
  EXPECT_EQ(ReadCheckValues().Protocol, TProtocol::Imap);
  EXPECT_EQ(ReadPort(), 993);
  for (const char* bad : {"Protocole=imap\n", "Protocole=SMTP\n", "Protocole=@Rect(1 2 3 4)\n"}) {
    SCOPED_TRACE(bad);
    WriteStore("Pop3=a\n[Compte2]\nPop3=h\n" + QByteArray(bad));
    const std::string expected = QByteArray(bad).startsWith("Protocole=@") ? "Type de données incorrect pour 'Protocole'"
                                                                          : "Valeur incorrecte pour 'Protocole'";
    EXPECT_EQ(MessageOf([] { ReadAccount(2); }), expected);
    EXPECT_EQ(MessageOf([] { ReadCheckValues(2); }), expected);
  }
}

// "Protocole" is written for IMAP only: POP3, its missing default, removes
// it, in [General] as in a group, so that a POP3 store stays as it was.
TEST_F(AccountStoreTest, OnlyAnImapProtocolIsWritten) {
  auto imap = [](TAccountSlot slot, const char* host) {
    TAccountSettings account = Account(slot, host);
    account.Protocol = TProtocol::Imap;
    return account;
  };
  struct Case {
    const char* name;
    std::function<void()> save;
    QByteArray expected;
  };
  const Case cases[] = {
      {"FirstImap", [&] { SaveAccountNow(imap(kFirstAccount, "imap.a.fr"), std::nullopt); },
       "[General]\nIdentifiant=\nPop3=imap.a.fr\nPort=\nProtocole=IMAP\nSecurite=0\n"},
      {"GroupImap", [&] { SaveAccountNow(imap(2, "imap.b.fr"), std::nullopt); },
       "[Compte2]\nPop3=imap.b.fr\nProtocole=IMAP\n"},
      {"Pop3OverImapRemovesIt",
       [&] {
         SaveAccountNow(imap(kFirstAccount, "imap.a.fr"), std::nullopt);
         SaveAccountNow(imap(2, "imap.b.fr"), std::nullopt);
         SaveAccountNow(Account(kFirstAccount, "pop.a.fr"), std::nullopt);
         SaveAccountNow(Account(2, "pop.b.fr"), std::nullopt);
       },
       "[General]\nIdentifiant=\nPop3=pop.a.fr\nPort=\nSecurite=0\n\n[Compte2]\nPop3=pop.b.fr\n"},
      {"SaveProtocolOfTheFirst",
       [] {
         SaveProtocol(kFirstAccount, TProtocol::Imap);
         SaveProtocol(2, TProtocol::Imap);
         SaveProtocol(2, TProtocol::Pop3);
       },
       "[General]\nProtocole=IMAP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(SettingsFilePath());
    c.save();
    EXPECT_EQ(StoreBytes(), c.expected);
  }
}

// A new account takes the lowest free number; removing one renumbers none.
TEST_F(AccountStoreTest, GroupsAreNumberedLowestFreeAndNeverRenumbered) {
  EXPECT_EQ(NewAccountSlot(), 2);  // no store yet
  SaveAccountNow(Account(kFirstAccount, "pop.a.fr"), std::nullopt);
  for (const char* host : {"pop.b.fr", "pop.c.fr", "pop.d.fr"}) {
    const TAccountSlot slot = NewAccountSlot();
    EXPECT_EQ(SaveAccountNow(Account(slot, host), std::nullopt), QString());
  }
  EXPECT_EQ(ReadAccountSlots().Slots, (std::vector<TAccountSlot>{1, 2, 3, 4}));
  RemoveAccountNow(3);
  EXPECT_EQ(ReadAccountSlots().Slots, (std::vector<TAccountSlot>{1, 2, 4}));
  EXPECT_EQ(ReadAccount(4).Host, QStringLiteral("pop.d.fr"));
  EXPECT_EQ(StoreBytes(), "[General]\nIdentifiant=\nPop3=pop.a.fr\nPort=\nSecurite=0\n\n[Compte2]\nPop3=pop.b.fr\n\n"
                          "[Compte4]\nPop3=pop.d.fr\n");
  EXPECT_EQ(NewAccountSlot(), 3);
  EXPECT_EQ(NewAccountSlot(), 3) << "a number is taken only once saved";
  // The first account is never removed.
  RemoveAccountNow(kFirstAccount);
  EXPECT_EQ(ReadAccount(kFirstAccount).Host, QStringLiteral("pop.a.fr"));
  // A group holding any value is in use, an account or not.
  WriteStore("Pop3=a\n[Compte2]\nPop3=b\n[Compte3]\nMot%20de%20Passe=left over\n[Compte03]\nPop3=x\n");
  EXPECT_EQ(NewAccountSlot(), 4);
}

TEST_F(AccountStoreTest, CheckSettingsOfASlotTakeTheCommonValuesFromGeneral) {
  WriteStore("Pop3=pop.a.fr\nIdentifiant=alice\nIntervalle=7\nFiltre=2\nTexteFiltre=x\nLogiciel=/usr/bin/mail\n"
             "Nouveaux=1\nSecurite=1\nNom=Perso\n[Compte2]\nPop3=pop.b.fr\nIdentifiant=bob\nPort=1110\nNom=Travail\n"
             "Certificat=pop.b.fr " + kHex + "\nMot%20de%20Passe=b secret\n[Compte3]\nIdentifiant=carole\n");
  struct Case {
    TAccountSlot slot;
    bool exists;
    const char* host;
    const char* user;
    int port;
    const char* name;
    const char* password;
    bool certificate;
  };
  const Case cases[] = {
      {kFirstAccount, true, "pop.a.fr", "alice", 995, "Perso", "", false},
      {2, true, "pop.b.fr", "bob", 1110, "Travail", "b secret", true},
      {3, false, "", "", 110, "", "", false},  // no "Pop3": no account
      {4, false, "", "", 110, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    ForgetPassword();
    const test::TCheckRead read = ReadCheckSettingsNow(c.slot);
    const TCheckSettings& s = read.Settings;
    EXPECT_EQ(s.Slot, c.slot);
    EXPECT_EQ(s.Exists, c.exists);
    EXPECT_EQ(s.Host, QString::fromUtf8(c.host));
    EXPECT_EQ(s.UserName, QString::fromUtf8(c.user));
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.Name, QString::fromUtf8(c.name));
    EXPECT_EQ(s.Password, QString::fromUtf8(c.password));
    EXPECT_EQ(s.TrustedCertificate, c.certificate ? kDigest : QByteArray());
    EXPECT_EQ(s.Interval, c.exists ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(s.FilterMode, c.exists ? 2 : 0);
    EXPECT_EQ(s.MailProgram, c.exists ? QStringLiteral("/usr/bin/mail") : QString());
    EXPECT_EQ(s.OnlyNew, c.exists);
    EXPECT_EQ(read.PasswordError, QString());
  }
}

// Without a credential store each account's password stays in its own group.
TEST_F(AccountStoreTest, EachSlotKeepsItsOwnPasswordInItsGroup) {
  SaveAccountNow(Account(kFirstAccount, "pop.example.org", "alice"), QStringLiteral("first secret"));
  SaveAccountNow(Account(2, "pop.example.org", "bob"), QStringLiteral("second secret"));
  SaveAccountNow(Account(3, "pop.example.org", "carole"), std::nullopt);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("first secret"));
    EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("second secret"));
    EXPECT_EQ(ReadPasswordNow(3).Password, std::nullopt);
    EXPECT_FALSE(CredentialStoreAnswers(3));
    ForgetPassword();  // the next run reads them from the file
  }
  EXPECT_EQ(ReadSetting(2, S(setting::MotDePasse)), QStringLiteral("second secret"));
  // A removed account takes its password along, in the file and in memory.
  EXPECT_EQ(ReadPasswordNow(2).Password, QStringLiteral("second secret"));
  RemoveAccountNow(2);
  EXPECT_FALSE(StoreBytes().contains("second")) << StoreBytes().constData();
  EXPECT_EQ(ReadPasswordNow(2).Password, std::nullopt);
  EXPECT_EQ(ReadPasswordNow(kFirstAccount).Password, QStringLiteral("first secret"));
}

// Requests of two slots pending at once are two requests, each answered
// with its own slot's password.
TEST_F(AccountStoreTest, PendingRequestsOfTwoSlotsStayApart) {
  WriteStore("Pop3=a\nMot%20de%20Passe=first clear\n[Compte2]\nPop3=b\nMot%20de%20Passe=second clear\n"
             "[Compte3]\nPop3=c\n");
  test::CredentialLog log;
  auto answers = std::make_shared<std::map<TAccountSlot, QStringList>>();
  for (const TAccountSlot slot : {kFirstAccount, 2, 3, 2, kFirstAccount, 3}) {
    ReadPassword(slot, [answers, slot](const TPasswordRead& read) {
      (*answers)[slot] << read.Password.value_or(QStringLiteral("none"));
    });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers->size() == 3 && (*answers)[3].size() == 2; },
                              static_cast<int>(test::kWait.count())));
  EXPECT_EQ((*answers)[kFirstAccount], (QStringList{QStringLiteral("first clear"), QStringLiteral("first clear")}));
  EXPECT_EQ((*answers)[2], (QStringList{QStringLiteral("second clear"), QStringLiteral("second clear")}));
  EXPECT_EQ((*answers)[3], (QStringList{QStringLiteral("none"), QStringLiteral("none")}));
  const std::string lines = log.Lines().join(u'|').toStdString();
  EXPECT_EQ(log.Count(QStringLiteral("write request")), 1) << lines;
  EXPECT_EQ(log.Count(QStringLiteral("write Compte2 request")), 1) << lines;
  EXPECT_EQ(log.Count(QStringLiteral("read Compte3 request")), 1) << lines;
  // No credential store answers: each clear text stays in its own place.
  EXPECT_EQ(ReadSetting(S(setting::MotDePasse)), QStringLiteral("first clear"));
  EXPECT_EQ(ReadSetting(2, S(setting::MotDePasse)), QStringLiteral("second clear"));
}

// A password whose save ends after its account was removed does not bring
// the group back.
TEST_F(AccountStoreTest, APasswordSavedAsItsAccountIsRemovedLeavesNoGroup) {
  SaveAccountNow(Account(2, "pop.b.fr"), std::nullopt);
  auto saved = std::make_shared<std::optional<QString>>();
  SaveAccount(Account(2, "pop.b.fr"), QStringLiteral("late"), [saved](const QString& error) { *saved = error; });
  RemoveAccountNow(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved->has_value(); }, static_cast<int>(test::kWait.count())));
  EXPECT_EQ(**saved, QString());
  EXPECT_EQ(StoreBytes(), QByteArray());
  EXPECT_TRUE(SettingsExist());
}

// A store that cannot be written: the call raises naming what it could not
// write, and its done never runs.
TEST_F(AccountStoreTest, AStoreThatCannotBeWrittenRaisesAtOnce) {
  struct Case {
    const char* name;
    bool folderIsAFile;  // else the folder of an existing store is read-only
    std::function<void(std::shared_ptr<bool> done)> write;
    std::string message;
  };
  const Case cases[] = {
      {"SaveAccountWithoutFolder", true,
       [](std::shared_ptr<bool> done) {
         SaveAccount(Account(2, "pop.b.fr"), QStringLiteral("p"), [done](const QString&) { *done = true; });
       },
       "Echec à la définition des données pour 'Pop3'"},
      {"SaveAccountInAReadOnlyFolder", false,
       [](std::shared_ptr<bool> done) {
         SaveAccount(Account(3, "pop.c.fr"), QStringLiteral("p"), [done](const QString&) { *done = true; });
       },
       "Echec à la définition des données pour 'Pop3'"},
      {"CertificateOfAGroup", true,
       [](std::shared_ptr<bool>) { SaveTrustedCertificate(2, QStringLiteral("pop.b.fr"), kDigest); },
       "Echec à la définition des données pour 'Certificat'"},
      {"RemoveAccount", false,
       [](std::shared_ptr<bool> done) { RemoveAccount(2, [done] { *done = true; }); },
       "Echec à la définition des données pour 'Compte2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString folder = QFileInfo(SettingsFilePath()).absolutePath();
    std::unique_ptr<test::ReadOnlyFolder> readOnly;
    if (c.folderIsAFile) {
      QDir(folder).removeRecursively();
      QFile blocker(folder);
      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    } else {
      QFile::remove(folder);
      WriteStore("Pop3=pop.a.fr\n[Compte2]\nPop3=pop.b.fr\n");
      readOnly = std::make_unique<test::ReadOnlyFolder>(folder);
      if (!readOnly->Why().isEmpty()) GTEST_SKIP() << readOnly->Why().toStdString();
    }
    const QByteArray before = StoreBytes();
    auto done = std::make_shared<bool>(false);
    EXPECT_EQ(MessageOf([&] { c.write(done); }), c.message);
    EXPECT_EQ(StoreBytes(), before);
    ReadPasswordNow(2);  // a later request is answered, and the call's done still has not run
    EXPECT_FALSE(*done);
  }
}

TEST_F(AccountStoreTest, EachSlotTrustsItsOwnCertificate) {
  SaveAccountNow(Account(kFirstAccount, "pop.example.org"), std::nullopt);
  SaveAccountNow(Account(2, "pop.example.org"), std::nullopt);
  SaveTrustedCertificate(2, QStringLiteral("pop.example.org"), kDigest);
  EXPECT_EQ(ReadTrustedCertificate(2, QStringLiteral("POP.example.org")), kDigest);
  EXPECT_EQ(ReadTrustedCertificate(QStringLiteral("pop.example.org")), QByteArray());
  EXPECT_EQ(ReadTrustedCertificate(3, QStringLiteral("pop.example.org")), QByteArray());
  EXPECT_EQ(ReadAccount(2).TrustedCertificate, kDigest);
  // Saved again without a certificate, the account keeps the one it trusts.
  EXPECT_EQ(SaveAccountNow(Account(2, "pop.example.org", "bob"), std::nullopt), QString());
  EXPECT_EQ(ReadTrustedCertificate(2, QStringLiteral("pop.example.org")), kDigest);
  SaveTrustedCertificate(2, QStringLiteral("pop.example.org"), {});
  EXPECT_FALSE(StoreBytes().contains("Certificat")) << StoreBytes().constData();
}

}  // namespace
}  // namespace mavik

namespace mavik {
namespace {

using test::FilesHolding;
using test::ReadRefreshTokenNow;
using test::RemoveRefreshTokenNow;
using test::SaveRefreshTokenNow;

TAccountSettings OAuthAccount(TAccountSlot slot, const char* host, TOAuthProvider provider,
                              const char* client = "", const char* tenant = "") {
  TAccountSettings account = Account(slot, host);
  account.Authentication = TAuthentication::OAuth2;
  account.OAuth.Provider = provider;
  account.OAuth.ClientId = QString::fromUtf8(client);
  account.OAuth.Tenant = QString::fromUtf8(tenant);
  return account;
}

TAccountSettings OtherProvider(TAccountSlot slot) {
  TAccountSettings account = OAuthAccount(slot, "mail.exemple.fr", TOAuthProvider::Other, "mavik");
  account.OAuth.AuthorizationUrl = QStringLiteral("https://auth.exemple.fr/authorize");
  account.OAuth.TokenUrl = QStringLiteral("https://auth.exemple.fr/token");
  account.OAuth.Scope = QStringLiteral("mail offline_access");
  account.OAuth.DeviceUrl = QStringLiteral("https://auth.exemple.fr/device");
  return account;
}

std::string DescribeAuthentication(TAuthentication authentication, const TOAuthSettings& o) {
  return QStringLiteral("auth=%1 provider=%2 client=%3 tenant=%4 authorize=%5 token=%6 scope=%7 device=%8")
      .arg(static_cast<int>(authentication))
      .arg(OAuthProviderKey(o.Provider), o.ClientId, o.Tenant, o.AuthorizationUrl, o.TokenUrl, o.Scope, o.DeviceUrl)
      .toStdString();
}

// The OAuth2 values beside the account's others; a value at its missing
// default is left out, in [General] as in a group, so that a password
// account's store stays as it was.
TEST_F(AccountStoreTest, TheOAuth2ValuesAreWrittenInTheirAccountsPlaceWithoutTheirDefaults) {
  struct Case {
    const char* name;
    std::vector<TAccountSettings> saved;  // in this order
    QByteArray expected;
  };
  const Case cases[] = {
      {"FirstGoogle", {OAuthAccount(kFirstAccount, "imap.gmail.com", TOAuthProvider::Google, "id.apps")},
       "[General]\nAuthentification=1\nFournisseur=google\nIdentifiant=\nOAuthClient=id.apps\nPop3=imap.gmail.com\n"
       "Port=\nSecurite=0\n"},
      {"FirstMicrosoftWithItsDefaults",
       {OAuthAccount(kFirstAccount, "outlook.office365.com", TOAuthProvider::Microsoft, "", "common")},
       "[General]\nAuthentification=1\nIdentifiant=\nPop3=outlook.office365.com\nPort=\nSecurite=0\n"},
      {"GroupMicrosoftTenant",
       {OAuthAccount(2, "outlook.office365.com", TOAuthProvider::Microsoft, "c1", "contoso.onmicrosoft.com")},
       "[Compte2]\nAuthentification=1\nOAuthClient=c1\nOAuthLocataire=contoso.onmicrosoft.com\n"
       "Pop3=outlook.office365.com\n"},
      {"GroupOther", {OtherProvider(3)},
       "[Compte3]\nAuthentification=1\nFournisseur=autre\nOAuthAdresseCode=https://auth.exemple.fr/device\n"
       "OAuthAdresseJeton=https://auth.exemple.fr/token\n"
       "OAuthAutorisation=https://auth.exemple.fr/authorize\nOAuthClient=mavik\nOAuthPortee=mail offline_access\n"
       "Pop3=mail.exemple.fr\n"},
      {"BackToThePasswordRemovesThem",
       {OtherProvider(kFirstAccount), OtherProvider(2), Account(kFirstAccount, "mail.exemple.fr"),
        Account(2, "mail.exemple.fr")},
       "[General]\nIdentifiant=\nPop3=mail.exemple.fr\nPort=\nSecurite=0\n\n[Compte2]\nPop3=mail.exemple.fr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(SettingsFilePath());
    for (const TAccountSettings& account : c.saved) EXPECT_EQ(SaveAccountNow(account, std::nullopt), QString());
    EXPECT_EQ(StoreBytes(), c.expected);
    // Read back as saved; "common" is the missing tenant.
    const TAccountSettings& last = c.saved.back();
    TOAuthSettings expected = last.OAuth;
    if (expected.Tenant == QLatin1String("common")) expected.Tenant.clear();
    const TAccountSettings read = ReadAccount(last.Slot);
    EXPECT_EQ(DescribeAuthentication(read.Authentication, read.OAuth),
              DescribeAuthentication(last.Authentication, expected));
    const TCheckSettings check = ReadCheckValues(last.Slot);
    EXPECT_EQ(DescribeAuthentication(check.Authentication, check.OAuth),
              DescribeAuthentication(last.Authentication, expected));
  }
}

TEST_F(AccountStoreTest, TheOAuth2ValuesReadAsStoredOrRaiseNamingOne) {
  struct Good {
    QByteArray values;  // of the account, in [General] and in [Compte2]
    std::string described;
  };
  const Good good[] = {
      {"Pop3=h\n", "auth=0 provider=microsoft client= tenant= authorize= token= scope= device="},
      {"Pop3=h\nAuthentification=\nFournisseur=\n", "auth=0 provider=microsoft client= tenant= authorize= token= scope= device="},
      {"Pop3=h\nAuthentification=1\nFournisseur=microsoft\nOAuthLocataire=common\n",
       "auth=1 provider=microsoft client= tenant=common authorize= token= scope= device="},
      {"Pop3=h\nAuthentification=0\nFournisseur=google\nOAuthClient=g\n",
       "auth=0 provider=google client=g tenant= authorize= token= scope= device="},
      {"Pop3=h\nAuthentification=1\nFournisseur=autre\nOAuthAutorisation=https://a/x\nOAuthAdresseJeton=https://a/t\n"
       "OAuthPortee=s\nOAuthAdresseCode=https://a/d\n",
       "auth=1 provider=autre client= tenant= authorize=https://a/x token=https://a/t scope=s device=https://a/d"},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.values.toStdString());
    WriteStore(g.values + "[Compte2]\n" + g.values);
    for (const TAccountSlot slot : {kFirstAccount, 2}) {
      const TAccountSettings account = ReadAccount(slot);
      EXPECT_EQ(DescribeAuthentication(account.Authentication, account.OAuth), g.described);
      const TCheckSettings check = ReadCheckValues(slot);
      EXPECT_EQ(DescribeAuthentication(check.Authentication, check.OAuth), g.described);
    }
  }
  struct Bad {
    QByteArray values;
    std::string message;
  };
  const Bad bad[] = {
      {"Authentification=2\n", "Valeur incorrecte pour 'Authentification'"},
      {"Authentification=-1\n", "Valeur incorrecte pour 'Authentification'"},
      {"Authentification=oauth\n", "'oauth' n'est pas une valeur entière correcte"},
      {"Fournisseur=yahoo\n", "Valeur incorrecte pour 'Fournisseur'"},
      {"Fournisseur=Google\n", "Valeur incorrecte pour 'Fournisseur'"},
      {"OAuthClient=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'OAuthClient'"},
      {"OAuthPortee=@Rect(1 2 3 4)\n", "Type de données incorrect pour 'OAuthPortee'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.values.toStdString());
    WriteStore("Pop3=a\n" + b.values + "[Compte2]\nPop3=h\n" + b.values);
    for (const TAccountSlot slot : {kFirstAccount, 2}) {
      EXPECT_EQ(MessageOf([slot] { ReadAccount(slot); }), b.message);
      EXPECT_EQ(MessageOf([slot] { ReadCheckValues(slot); }), b.message);
    }
  }
}

// No credential store answers here: the refresh token is kept as the
// password is, in clear text in its account's group of the private file,
// and nowhere else.
TEST_F(AccountStoreTest, WithoutCredentialStoreTheRefreshTokenLivesInTheSettingsFileOnly) {
  const QString first = QStringLiteral("M.R3_BAY.first-refresh-token");
  const QString second = QStringLiteral("1//0second-refresh-token");
  test::CredentialLog log;
  ASSERT_EQ(SaveAccountNow(OAuthAccount(kFirstAccount, "outlook.office365.com", TOAuthProvider::Microsoft),
                           std::nullopt),
            QString());
  ASSERT_EQ(SaveAccountNow(OAuthAccount(2, "imap.gmail.com", TOAuthProvider::Google), std::nullopt), QString());
  ASSERT_EQ(SaveAccountNow(Account(3, "pop.exemple.fr", "carole"), QStringLiteral("password three")), QString());
  // Signed in with neither yet: the check cannot tell whether a credential store holds one.
  EXPECT_TRUE(ReadCheckSettingsNow(kFirstAccount).Settings.CredentialStoreSilent);

  EXPECT_EQ(SaveRefreshTokenNow(kFirstAccount, first), QString());
  EXPECT_EQ(SaveRefreshTokenNow(2, second), QString());
  EXPECT_FALSE(CredentialStoreAnswers(TSecret::RefreshToken, kFirstAccount));
  EXPECT_EQ(ReadSetting(S(setting::JetonOAuth)), first);
  EXPECT_EQ(ReadSetting(2, S(setting::JetonOAuth)), second);
  for (const QString& token : {first, second}) {
    EXPECT_EQ(FilesHolding(Dir.path(), token.toUtf8()), QStringList{QStringLiteral("config/Mavik/Mavik.conf")});
  }

  struct Case {
    TAccountSlot slot;
    std::string refreshToken;
    QString password;
  };
  const Case cases[] = {
      {kFirstAccount, first.toStdString(), {}},
      {2, second.toStdString(), {}},
      {3, {}, QStringLiteral("password three")},
  };
  for (int run = 0; run < 2; ++run) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "run " << run << " slot " << c.slot);
      const test::TCheckRead read = ReadCheckSettingsNow(c.slot);
      EXPECT_EQ(read.Settings.RefreshToken, c.refreshToken);
      EXPECT_EQ(read.Settings.Password, c.password);
      EXPECT_FALSE(read.Settings.CredentialStoreSilent);
      EXPECT_EQ(read.PasswordError, QString());
    }
    ForgetPassword();  // the next run reads them from the file
  }
  // A password account reads its password, whatever token its group still holds.
  ASSERT_EQ(SaveAccountNow(Account(2, "imap.gmail.com"), QStringLiteral("password two")), QString());
  EXPECT_EQ(ReadCheckSettingsNow(2).Settings.RefreshToken, std::string());
  EXPECT_EQ(ReadCheckSettingsNow(2).Settings.Password, QStringLiteral("password two"));
  EXPECT_EQ(ReadRefreshTokenNow(2).Password, second);

  // A rotated token replaces the one kept; a removed one is gone, this run and the next.
  EXPECT_EQ(SaveRefreshTokenNow(kFirstAccount, QStringLiteral("rotated")), QString());
  EXPECT_FALSE(StoreBytes().contains(first.toUtf8())) << StoreBytes().constData();
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, "rotated");
  EXPECT_EQ(RemoveRefreshTokenNow(kFirstAccount), QString());
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, std::string());
  ForgetPassword();
  EXPECT_EQ(ReadCheckSettingsNow(kFirstAccount).Settings.RefreshToken, std::string());
  EXPECT_FALSE(StoreBytes().contains("rotated")) << StoreBytes().constData();
  // A removed account takes its token along.
  RemoveAccountNow(2);
  EXPECT_FALSE(StoreBytes().contains(second.toUtf8())) << StoreBytes().constData();
  EXPECT_EQ(ReadRefreshTokenNow(2).Password, std::nullopt);
  EXPECT_EQ(ReadPasswordNow(3).Password, QStringLiteral("password three"));

  for (const QString& line : log.Lines()) {
    EXPECT_FALSE(line.contains(QStringLiteral("refresh-token")) || line.contains(QStringLiteral("rotated")))
        << line.toStdString();
  }
}

TEST_F(AccountStoreTest, ARefreshTokenThatCannotBeKeptIsAnErrorNamingIt) {
  ASSERT_EQ(SaveAccountNow(OAuthAccount(kFirstAccount, "outlook.office365.com", TOAuthProvider::Microsoft),
                           std::nullopt),
            QString());
  const QByteArray before = StoreBytes();
  test::ReadOnlyFolder folder(QFileInfo(SettingsFilePath()).absolutePath());
  if (!folder.Why().isEmpty()) GTEST_SKIP() << folder.Why().toStdString();
  EXPECT_EQ(SaveRefreshTokenNow(kFirstAccount, QStringLiteral("token")),
            QStringLiteral("Echec à la définition des données pour 'JetonOAuth'"));
  EXPECT_EQ(StoreBytes(), before);
}

}  // namespace
}  // namespace mavik
