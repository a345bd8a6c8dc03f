// The settings dialog on the offscreen platform, with the real store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>

#include "ui/errorguard.h"
#include "settings/accounts.h"
#include "settings/autostart.h"
#include "ui/oauthfields.h"
#include "ui/parametres.h"
#include "settings/settingsstore.h"
#include "dialogtest.h"
#include "fakedesktop.h"
#include "support/oauth2testserver.h"
#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::CloseAndWaitForClosed;
using test::LoopProbe;
using test::ReadPasswordNow;
using test::SettingsEnvironment;
using test::TestData;

QString S(const char* name) { return QString::fromUtf8(name); }

// The accounts as the store reads them back, in slot order.
std::vector<TAccountSettings> StoredAccountValues() {
  std::vector<TAccountSettings> accounts;
  for (const TAccountSlot slot : ReadAccountSlots().Slots) accounts.push_back(ReadAccount(slot));
  return accounts;
}

// What the accounts' list shows, in order.
QStringList Captions(const Tparametres& d);

class ParametresTest : public SettingsEnvironment {
 protected:
  // Opens the dialog as SettingsCommand does and runs FormShow through the
  // dialog's own show event, then waits for the credential store's answer.
  void Open(Tparametres& dialog) {
    QSignalSpy read(&dialog, &Tparametres::PasswordRead);
    dialog.Open();
    ASSERT_TRUE(dialog.isVisible());
    ASSERT_TRUE(read.count() > 0 || read.wait(static_cast<int>(test::kWait.count())));
  }

  // "&Valider" through Button1Click, and the wait for Closed.
  void Save(Tparametres& dialog) {
    ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { dialog.Button1Click(); }));
  }
};

TEST_F(ParametresTest, ControlsCaptionsAndRanges) {
  Tparametres dialog;
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Paramètres"));
  const Qt::WindowFlags flags = dialog.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  // Closing the window is a way back (it discards); the window menu comes
  // with its button.
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));

  EXPECT_EQ(dialog.Label1->text(), QStringLiteral("Serveur Pop3: "));
  EXPECT_EQ(dialog.Label2->text(), QStringLiteral("Identifiant:"));
  EXPECT_EQ(dialog.Label3->text(), QStringLiteral("Mot de Passe:"));
  EXPECT_EQ(dialog.Label5->text(), QStringLiteral("Sécurité:"));
  EXPECT_EQ(dialog.Label6->text(), QStringLiteral("Port:"));
  EXPECT_EQ(dialog.log->text(), QStringLiteral("Logiciel de messagerie: "));
  EXPECT_EQ(dialog.Button2->text(), QStringLiteral(".."));
  EXPECT_EQ(dialog.logiciel->text(), QStringLiteral(".."));
  EXPECT_EQ(dialog.Label4->text(), QStringLiteral("Intervalle de vérification (0 à 60 mn):"));
  EXPECT_EQ(dialog.inter->text(), QStringLiteral("1 mn"));
  EXPECT_EQ(dialog.Button1->text(), QStringLiteral("&Valider"));
  EXPECT_EQ(dialog.Annuler->text(), QStringLiteral("&Annuler"));
  EXPECT_EQ(dialog.Ajouter->text(), QStringLiteral("A&jouter"));
  EXPECT_FALSE(dialog.ManqueServeur->isVisibleTo(&dialog));
  EXPECT_FALSE(dialog.ManqueIdentifiant->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.filtre->title(), QStringLiteral("&Filtrer les messages"));
  ASSERT_EQ(dialog.filtre->Count(), 3);
  EXPECT_EQ(dialog.filtre->Button(0)->text(), QStringLiteral("aucun"));
  EXPECT_EQ(dialog.filtre->Button(1)->text(), QStringLiteral("de:"));
  EXPECT_EQ(dialog.filtre->Button(2)->text(), QStringLiteral("Sujet:"));
  EXPECT_EQ(dialog.filtre->ItemIndex(), 0);
  EXPECT_TRUE(dialog.filtre->isAncestorOf(dialog.textefiltre.get()));

  EXPECT_EQ(dialog.TrackBar1->minimum(), 0);
  EXPECT_EQ(dialog.TrackBar1->maximum(), 60);
  EXPECT_EQ(dialog.TrackBar1->value(), 1);
  dialog.TrackBar1->setValue(75);
  EXPECT_EQ(dialog.TrackBar1->value(), 60);
  EXPECT_EQ(dialog.inter->text(), QStringLiteral("60 mn"));
  dialog.TrackBar1->setValue(0);
  EXPECT_EQ(dialog.inter->text(), QStringLiteral("0 mn"));

  ASSERT_EQ(dialog.securite->count(), 3);
  EXPECT_EQ(dialog.securite->itemText(0), QStringLiteral("Aucune"));
  EXPECT_EQ(dialog.securite->itemText(1), QStringLiteral("TLS"));
  EXPECT_EQ(dialog.securite->itemText(2), QStringLiteral("STARTTLS"));

  dialog.motdepasse->setText(QStringLiteral("abc"));
  EXPECT_EQ(dialog.motdepasse->displayText(), QStringLiteral("|||"));
  EXPECT_EQ(dialog.motdepasse->text(), QStringLiteral("abc"));
}

TEST_F(ParametresTest, TabOrderFollowsTheForm) {
  // The radio group is one stop: its selected choice (the first when none).
  for (const int selected : {0, 2, -1}) {
    Tparametres dialog;
    dialog.filtre->SetItemIndex(selected);
    Open(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    const std::vector<QWidget*> order = {
        dialog.TrackBar1.get(),   dialog.Button1.get(),    dialog.Annuler.get(),    dialog.pop3.get(),
        dialog.securite.get(),    dialog.port.get(),       dialog.identifiant.get(),
        dialog.motdepasse.get(),  dialog.Button2.get(),    dialog.filtre->Button(std::max(selected, 0)),
        dialog.textefiltre.get(), dialog.nouveaux.get(), dialog.notification.get(),
        dialog.demarrage.get(),   dialog.TrackBar1.get()};
    EXPECT_EQ(QApplication::focusWidget(), order.front());
    for (size_t i = 1; i < order.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), order[i]) << "selected " << selected << ", stop " << i;
    }
  }
}

TEST_F(ParametresTest, RadioGroupClampsAndSelectsNone) {
  Tparametres dialog;
  struct Case {
    int given;
    int selected;
  };
  for (const Case& c : {Case{2, 2}, Case{5, 2}, Case{-1, -1}, Case{1, 1}, Case{-3, -1}, Case{0, 0}}) {
    dialog.filtre->SetItemIndex(c.given);
    EXPECT_EQ(dialog.filtre->ItemIndex(), c.selected) << c.given;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog.filtre->Button(i)->isChecked(), i == c.selected);
  }
  // The arrow keys move the selection inside the group.
  Open(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  dialog.filtre->Button(0)->setFocus();
  QTest::keyClick(dialog.filtre->Button(0), Qt::Key_Down);
  EXPECT_EQ(dialog.filtre->ItemIndex(), 1);
  EXPECT_EQ(QApplication::focusWidget(), dialog.filtre->Button(1));
}

// What FormShow makes of a store, and what saving then stores.
struct ShowCase {
  const char* name;
  const char* home;             // fixture Thunderbird home, or nullptr
  std::optional<QByteArray> store;  // the settings file, or no key at all
  std::function<void(Tparametres&)> before;  // contents left from an earlier opening
  std::function<void(Tparametres&)> edit;    // what the user does
  std::map<QString, QString> shown;          // control -> text after opening
  std::map<QString, QString> saved;          // value -> text after "&Valider"
  QStringList errors;
  int labelChanges = -1;                     // TrackBar1Change runs while opening
};

QString ControlText(const Tparametres& d, const QString& control) {
  if (control == u"pop3") return d.pop3->text();
  if (control == u"identifiant") return d.identifiant->text();
  if (control == u"motdepasse") return d.motdepasse->text();
  if (control == u"logiciel") return d.logiciel->text();
  if (control == u"inter") return d.inter->text();
  if (control == u"TrackBar1") return QString::number(d.TrackBar1->value());
  if (control == u"filtre") return QString::number(d.filtre->ItemIndex());
  if (control == u"textefiltre") return d.textefiltre->text();
  if (control == u"securite") return QString::number(d.securite->currentIndex());
  if (control == u"protocole") return d.protocole->currentText();
  if (control == u"port") return d.port->text();
  if (control == u"port hint") return d.port->placeholderText();
  if (control == u"nouveaux") return d.nouveaux->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  if (control == u"notification") return d.notification->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  if (control == u"demarrage") return d.demarrage->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  ADD_FAILURE() << "no control " << control.toStdString();
  return {};
}

void PrintTo(const ShowCase& c, std::ostream* out) { *out << c.name; }

class ParametresShowTest : public ParametresTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ParametresShowTest, OpensAndSaves) {
  const ShowCase& c = GetParam();
  if (c.home != nullptr) UseHome(TestData(QStringLiteral("thunderbird/") + QString::fromUtf8(c.home)));
  if (c.store) WriteStore(*c.store);
  Tparametres dialog;
  if (c.before) c.before(dialog);
  QSignalSpy moves(dialog.TrackBar1.get(), &QSlider::valueChanged);
  Open(dialog);
  for (const auto& [control, text] : c.shown) {
    EXPECT_EQ(ControlText(dialog, control), text) << control.toStdString();
  }
  EXPECT_EQ(Errors, c.errors);
  if (c.labelChanges >= 0) {
    EXPECT_EQ(moves.count(), c.labelChanges);
  }
  if (c.saved.empty()) return;
  Errors.clear();
  if (c.edit) c.edit(dialog);
  QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
  for (const auto& [name, text] : c.saved) EXPECT_EQ(ReadSetting(name), text) << name.toStdString();
}

// An account that "&Valider" accepts, for the stores of the cases that save.
const QByteArray kAccount = "Pop3=pop.example.org\nIdentifiant=alice\n";

const ShowCase kShowCases[] = {
    {"FreshProfileProposesTheMailClientAccount",
     "install",
     std::nullopt,
     nullptr,
     nullptr,
     {{"pop3", "pop.example.org"}, {"identifiant", "alice"}, {"inter", "1 mn"}, {"TrackBar1", "1"},
      {"filtre", "0"}, {"logiciel", ".."}, {"motdepasse", ""}, {"securite", "1"}, {"port", ""},
      {"port hint", "995"}},
     {{"Pop3", "pop.example.org"}, {"Identifiant", "alice"}, {"Logiciel", ".."}, {"Intervalle", "1"},
      {"Filtre", "0"}, {"TexteFiltre", ""}, {"Securite", "1"}, {"Port", ""}},
     {},
     0},
    // Every POP3 and IMAP account of the mail client: the default one in
    // the form, the others beside it, saved in their groups.
    {"FreshProfileProposesEveryMailClientAccount",
     "several",
     std::nullopt,
     nullptr,
     nullptr,
     {{"pop3", "pop.travail.example"}, {"identifiant", "alice"}, {"securite", "1"}, {"port", ""},
      {"protocole", "POP3"}},
     {{"Pop3", "pop.travail.example"}, {"Identifiant", "alice"}, {"Securite", "1"}, {"Protocole", ""},
      {"Compte2/Pop3", "imap.example.org"}, {"Compte2/Identifiant", "ivy"}, {"Compte2/Protocole", "IMAP"},
      {"Compte2/Securite", ""}, {"Compte3/Pop3", "pop.perso.example"}, {"Compte3/Identifiant", "bob"},
      {"Compte3/Securite", "2"}, {"Compte3/Port", "1110"}, {"Compte3/Protocole", ""}},
     {},
     0},
    // An IMAP account over TLS on 993: the standard port stays implied.
    {"FreshProfileProposesTheImapAccount",
     "imaptls",
     std::nullopt,
     nullptr,
     nullptr,
     {{"pop3", "imap.secure.example"}, {"identifiant", "gil"}, {"protocole", "IMAP"}, {"securite", "1"},
      {"port", ""}, {"port hint", "993"}},
     {{"Pop3", "imap.secure.example"}, {"Protocole", "IMAP"}, {"Securite", "1"}, {"Port", ""}},
     {},
     -1},
    {"StoredImapAccountIsShownAndKept",
     nullptr,
     kAccount + QByteArray("Protocole=IMAP\nSecurite=2\n"),
     nullptr,
     nullptr,
     {{"protocole", "IMAP"}, {"securite", "2"}, {"port", ""}, {"port hint", "143"}},
     {{"Protocole", "IMAP"}, {"Securite", "2"}, {"Port", ""}},
     {},
     -1},
    {"FreshProfileWithoutMailClientKeepsTheControls",
     "none",
     std::nullopt,
     [](Tparametres& d) { d.pop3->setText(QStringLiteral("typed before")); },
     nullptr,
     {{"pop3", "typed before"}, {"identifiant", ""}},
     {},
     {},
     -1},
    {"MailClientAccountWithoutValuesEmptiesServerAndUser",
     "novalues",
     std::nullopt,
     [](Tparametres& d) {
       d.pop3->setText(QStringLiteral("x"));
       d.identifiant->setText(QStringLiteral("y"));
     },
     nullptr,
     {{"pop3", ""}, {"identifiant", ""}},
     {},
     {},
     -1},
    {"StoredIntervalOfOneDoesNotRunTheLabelHandler",
     nullptr,
     QByteArray("Pop3=pop.example.org\nIntervalle=1\nFiltre=0\n"),
     nullptr,
     nullptr,
     {{"pop3", "pop.example.org"}, {"inter", "1 mn"}, {"TrackBar1", "1"}},
     {},
     {},
     0},
    {"StoredIntervalOfNinetyClampsToSixty",
     nullptr,
     kAccount + QByteArray("Intervalle=90\n"),
     nullptr,
     nullptr,
     {{"TrackBar1", "60"}, {"inter", "60 mn"}},
     {{"Intervalle", "60"}},
     {},
     1},
    {"StoredFilterFiveSelectsSubject",
     nullptr,
     kAccount + QByteArray("Filtre=5\nTexteFiltre=Facture\n"),
     nullptr,
     nullptr,
     {{"filtre", "2"}, {"textefiltre", "Facture"}},
     {{"Filtre", "2"}, {"TexteFiltre", "Facture"}},
     {},
     -1},
    {"StoredFilterMinusThreeSelectsNone",
     nullptr,
     kAccount + QByteArray("Filtre=-3\n"),
     nullptr,
     nullptr,
     {{"filtre", "-1"}},
     {{"Filtre", "-1"}},
     {},
     -1},
    {"EmptyLogicielEmptiesTheLabel",
     nullptr,
     kAccount + QByteArray("Logiciel=\n"),
     [](Tparametres& d) { d.logiciel->setText(QStringLiteral("/usr/bin/thunderbird")); },
     nullptr,
     {{"logiciel", ""}},
     {{"Logiciel", ""}},
     {},
     -1},
    {"NoProgramMarkerLeavesTheLabel",
     nullptr,
     QByteArray("Logiciel=..\n"),
     [](Tparametres& d) { d.logiciel->setText(QStringLiteral("/usr/bin/thunderbird")); },
     nullptr,
     {{"logiciel", "/usr/bin/thunderbird"}},
     {},
     {},
     -1},
    {"EmptyValuesLeaveTheControls",
     nullptr,
     QByteArray("Pop3=\nIdentifiant=\nTexteFiltre=\nIntervalle=\nFiltre=\n"),
     [](Tparametres& d) {
       d.pop3->setText(QStringLiteral("kept.example"));
       d.identifiant->setText(QStringLiteral("kept"));
       d.textefiltre->setText(QStringLiteral("k"));
       d.TrackBar1->setValue(7);
       d.filtre->SetItemIndex(1);
     },
     nullptr,
     {{"pop3", "kept.example"}, {"identifiant", "kept"}, {"textefiltre", "k"}, {"TrackBar1", "7"},
      {"filtre", "1"}},
     {},
     {},
     0},
    {"SenderFilterWithEmptyTextStoresTheEmptyText",
     nullptr,
     kAccount,
     nullptr,
     [](Tparametres& d) {
       d.filtre->Button(1)->click();
       d.textefiltre->clear();
     },
     {},
     {{"Filtre", "1"}, {"TexteFiltre", ""}},
     {},
     -1},
    {"NonNumericIntervalStopsTheLoading",
     nullptr,
     QByteArray("Pop3=loaded.example\nIntervalle=cinq\nFiltre=2\nTexteFiltre=not loaded\n"),
     nullptr,
     nullptr,
     {{"pop3", "loaded.example"}, {"TrackBar1", "1"}, {"filtre", "0"}, {"textefiltre", ""}},
     {},
     {"'cinq' n'est pas une valeur entière correcte"},
     0},
    {"ValueOfTheWrongTypeStopsTheLoading",
     nullptr,
     QByteArray("Pop3=@Rect(1 2 3 4)\nIdentifiant=not loaded\n"),
     nullptr,
     nullptr,
     {{"pop3", ""}, {"identifiant", ""}},
     {},
     {"Type de données incorrect pour 'Pop3'"},
     -1},
    // The password is read apart from the other values: its error stops
    // none of them, and the dialog still closes and saves.
    {"PasswordOfTheWrongTypeIsReportedAndStopsNothingElse",
     nullptr,
     QByteArray("Pop3=loaded.example\nIdentifiant=alice\nMot%20de%20Passe=@Rect(1 2 3 4)\nIntervalle=5\n"),
     nullptr,
     nullptr,
     {{"pop3", "loaded.example"}, {"motdepasse", ""}, {"TrackBar1", "5"}},
     {{"Pop3", "loaded.example"}, {"Intervalle", "5"}},
     {"Type de données incorrect pour 'Mot de Passe'"},
     1},
    {"StoreWithoutSecurityKeepsPlainPop3On110",
     nullptr,
     QByteArray("Pop3=old.example\nIdentifiant=bob\nIntervalle=5\nFiltre=0\n"),
     nullptr,
     nullptr,
     {{"securite", "0"}, {"port", ""}, {"port hint", "110"}},
     {{"Securite", "0"}, {"Port", ""}},
     {},
     1},
    {"StoredSecurityAndPortAreShownAndKept",
     nullptr,
     kAccount + QByteArray("Securite=2\nPort=2110\n"),
     nullptr,
     nullptr,
     {{"securite", "2"}, {"port", "2110"}},
     {{"Securite", "2"}, {"Port", "2110"}},
     {},
     -1},
    {"ChangingSecurityMovesThePortHint",
     nullptr,
     kAccount + QByteArray("Securite=0\n"),
     nullptr,
     [](Tparametres& d) { d.securite->setCurrentIndex(1); },
     {{"port hint", "110"}},
     {{"Securite", "1"}, {"Port", ""}},
     {},
     -1},
    {"FreshProfileProposesTheAccountsSecurityAndPort",
     "starttls",
     std::nullopt,
     nullptr,
     nullptr,
     {{"pop3", "pop.starttls.example"}, {"identifiant", "dan"}, {"securite", "2"}, {"port", "1110"}},
     {{"Securite", "2"}, {"Port", "1110"}},
     {},
     -1},
    {"FreshProfileOfAPlainAccountProposesPlainPop3",
     "legacy",
     std::nullopt,
     [](Tparametres& d) { d.port->setText(QStringLiteral("2110")); },
     nullptr,
     {{"securite", "0"}, {"port", ""}, {"port hint", "110"}},
     {{"Securite", "0"}, {"Port", ""}},
     {},
     -1},
    {"UnknownSocketTypeKeepsTheProposedSecurity",
     "unknownsocket",
     std::nullopt,
     nullptr,
     nullptr,
     {{"pop3", "pop.future.example"}, {"securite", "1"}, {"port", ""}},
     {},
     {},
     -1},
    {"NewConfigurationProposesAnnouncingOnlyNewMessages",
     "install",
     std::nullopt,
     nullptr,
     nullptr,
     {{"nouveaux", "1"}},
     {{"Nouveaux", "1"}},
     {},
     -1},
    {"StoreWithoutNouveauxAnnouncesEveryMessage",
     nullptr,
     QByteArray("Pop3=old.example\nIdentifiant=alice\nFiltre=0\n"),
     nullptr,
     nullptr,
     {{"nouveaux", "0"}},
     {{"Nouveaux", "0"}},
     {},
     -1},
    {"StoredNouveauxIsShownAndKept",
     nullptr,
     kAccount + QByteArray("Nouveaux=1\n"),
     nullptr,
     [](Tparametres& d) { d.nouveaux->setChecked(false); },
     {{"nouveaux", "1"}},
     {{"Nouveaux", "0"}},
     {},
     -1},
    // This test program is in a build tree: starting it at login is not
    // proposed (AutostartShownForAnInstalledProgramOnly).
    {"NewConfigurationProposesNotificationsButNotStartingABuildTreeAtLogin",
     "install",
     std::nullopt,
     nullptr,
     nullptr,
     {{"notification", "1"}, {"demarrage", "0"}},
     {{"Notification", "1"}},
     {},
     -1},
    {"StoreWithoutNotificationShowsNoneAndDoesNotStartAtLogin",
     nullptr,
     QByteArray("Pop3=old.example\nIdentifiant=alice\nFiltre=0\n"),
     nullptr,
     nullptr,
     {{"notification", "0"}, {"demarrage", "0"}},
     {{"Notification", "0"}},
     {},
     -1},
    {"StoredNotificationIsShownAndKept",
     nullptr,
     kAccount + QByteArray("Notification=1\n"),
     nullptr,
     [](Tparametres& d) { d.notification->setChecked(false); },
     {{"notification", "1"}},
     {{"Notification", "0"}},
     {},
     -1},
    // Only "1" shows notifications.
    {"OtherNotificationValuesShowNone",
     nullptr,
     kAccount + QByteArray("Notification=oui\n"),
     nullptr,
     nullptr,
     {{"notification", "0"}},
     {{"Notification", "0"}},
     {},
     -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParametresShowTest, ::testing::ValuesIn(kShowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Choosing the protocol: an empty port, or the other protocol's standard
// one, shows the chosen protocol's standard port; a port of the user's stays.
TEST_F(ParametresTest, TheProtocolShowsItsStandardPort) {
  struct Case {
    const char* name;
    int security;
    const char* portBefore;
    int protocol;  // chosen after POP3
    const char* portAfter;
    const char* hintAfter;
  };
  const Case cases[] = {
      {"EmptyPlain", 0, "", 1, "", "143"},
      {"EmptyTls", 1, "", 1, "", "993"},
      {"EmptyStartTls", 2, "", 1, "", "143"},
      {"Pop3StandardGivesWay", 0, "110", 1, "", "143"},
      {"Pop3TlsStandardGivesWay", 1, "995", 1, "", "993"},
      {"OtherSecuritysPortStays", 1, "110", 1, "110", "993"},
      {"OwnPortStays", 0, "1110", 1, "1110", "143"},
      {"BackToPop3", 1, "993", 0, "", "995"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore(kAccount + QByteArray(c.protocol == 0 ? "Protocole=IMAP\n" : ""));
    Tparametres dialog;
    Open(dialog);
    dialog.securite->setCurrentIndex(c.security);
    dialog.port->setText(QString::fromUtf8(c.portBefore));
    dialog.protocole->setCurrentIndex(c.protocol);
    EXPECT_EQ(dialog.port->text(), QString::fromUtf8(c.portAfter));
    EXPECT_EQ(dialog.port->placeholderText(), QString::fromUtf8(c.hintAfter));
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
    EXPECT_EQ(ReadSetting(QStringLiteral("Protocole")), c.protocol == 1 ? QStringLiteral("IMAP") : QString());
    EXPECT_EQ(ReadSetting(QStringLiteral("Port")), QString::fromUtf8(c.portAfter));
  }
}

// The Alt key P reaches the protocol; Tab passes it by.
TEST_F(ParametresTest, TheProtocolIsReachedByItsAltKey) {
  Tparametres dialog;
  Open(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClick(&dialog, Qt::Key_P, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), dialog.protocole.get());
  EXPECT_EQ(dialog.protocole->focusPolicy(), Qt::ClickFocus);
}

TEST_F(ParametresTest, SavingTwiceStoresTheSameValues) {
  Tparametres dialog;
  Open(dialog);
  dialog.pop3->setText(QStringLiteral("pop.example.org"));
  dialog.identifiant->setText(QStringLiteral("alice"));
  dialog.TrackBar1->setValue(15);
  dialog.Button1Click();
  const QByteArray first = StoreBytes();
  Open(dialog);
  dialog.Button1Click();
  EXPECT_EQ(StoreBytes(), first);
  EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("15"));
}

// "&Valider" (its button, Alt+V, Enter) stores what was typed; "&Annuler"
// (its button, Alt+A), Escape and closing the window discard it: the store
// stays byte for byte, the entry of a ticked "Lancer Mavik" is not written,
// and the next opening shows the store again.
TEST_F(ParametresTest, ValiderSavesEveryOtherWayOfClosingDiscards) {
  struct Way {
    const char* name;
    std::function<void(Tparametres&)> close;
    bool saves;
  };
  const Way ways[] = {
      {"Valider", [](Tparametres& d) { QTest::mouseClick(d.Button1.get(), Qt::LeftButton); }, true},
      {"Alt+V", [](Tparametres&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::AltModifier); },
       true},
      {"Enter", [](Tparametres& d) { QTest::keyClick(d.pop3.get(), Qt::Key_Return); }, true},
      {"Annuler", [](Tparametres& d) { QTest::mouseClick(d.Annuler.get(), Qt::LeftButton); }, false},
      {"Alt+A", [](Tparametres&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::AltModifier); },
       false},
      {"Escape", [](Tparametres& d) { QTest::keyClick(d.pop3.get(), Qt::Key_Escape); }, false},
      {"closing the window", [](Tparametres& d) { d.close(); }, false},
  };
  const QByteArray store = "Pop3=127.0.0.1\nIdentifiant=alice\nIntervalle=5\nFiltre=0\n";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    WriteStore(store);
    const QByteArray before = StoreBytes();
    Tparametres dialog;
    QSignalSpy closed(&dialog, &Tparametres::Closed);
    Open(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClicks(dialog.pop3.get(), QStringLiteral("XYZ"));
    dialog.TrackBar1->setValue(30);
    dialog.demarrage->setChecked(true);
    way.close(dialog);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 5000));
    ASSERT_TRUE(closed.count() > 0 || closed.wait(static_cast<int>(test::kWait.count())));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.first().first().toBool(), way.saves);
    EXPECT_EQ(QFile::exists(AutostartEntryPath()), way.saves);
    if (way.saves) {
      EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("127.0.0.1XYZ"));
      EXPECT_EQ(ReadSetting(S(setting::Intervalle)), QStringLiteral("30"));
      SetAutostart(false, QString());
    } else {
      EXPECT_EQ(StoreBytes(), before);
      // What the discarded opening showed is gone from the next one.
      Open(dialog);
      EXPECT_EQ(dialog.pop3->text(), QStringLiteral("127.0.0.1"));
      EXPECT_EQ(dialog.TrackBar1->value(), 5);
      EXPECT_FALSE(dialog.demarrage->isChecked());
      dialog.hide();
    }
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A discard on a new configuration leaves the controls as the opening showed
// them: nothing typed survives to the next opening, though the store that
// would refill them does not exist.
TEST_F(ParametresTest, ADiscardedNewConfigurationKeepsNothingTyped) {
  Tparametres dialog;
  Open(dialog);
  dialog.pop3->setText(QStringLiteral("typed.example"));
  dialog.identifiant->setText(QStringLiteral("typed"));
  dialog.Ajouter->click();
  dialog.pop3->setText(QStringLiteral("second.example"));
  dialog.Annuler->click();
  EXPECT_FALSE(SettingsExist());
  Open(dialog);
  EXPECT_EQ(dialog.pop3->text(), QString());
  EXPECT_EQ(dialog.identifiant->text(), QString());
  EXPECT_EQ(Captions(dialog), QStringList{QStringLiteral("Nouveau compte")});
  dialog.hide();
}

// "&Valider" with an account that lacks its server or its user name: that
// account is selected, the sentence beside the field says what to fill in,
// nothing is stored and the dialog stays open; filled in, it saves.
TEST_F(ParametresTest, ValiderRefusesAnAccountWithoutServerOrUserName) {
  struct Case {
    const char* name;
    std::optional<QByteArray> store;
    std::function<void(Tparametres&)> edit;
    int selected;            // the account selected then
    bool server;             // "Indiquez le serveur POP3" shown
    bool userName;           // "Indiquez l'identifiant" shown
    std::function<void(Tparametres&)> fill;  // what makes it acceptable
  };
  auto type = [](const char* server, const char* user) {
    return [server, user](Tparametres& d) {
      if (server != nullptr) d.pop3->setText(QString::fromUtf8(server));
      if (user != nullptr) d.identifiant->setText(QString::fromUtf8(user));
    };
  };
  const Case cases[] = {
      {"an empty form", std::nullopt, nullptr, 0, true, false, type("pop.un.fr", "alice")},
      {"a server only", std::nullopt, type("pop.un.fr", nullptr), 0, false, true, type(nullptr, "alice")},
      {"spaces are no server", QByteArray("Pop3=pop.un.fr\nIdentifiant=alice\n"), type("   ", nullptr), 0, true,
       false, type("pop.un.fr", nullptr)},
      {"the second account's user name", QByteArray("Pop3=pop.un.fr\nIdentifiant=alice\n[Compte2]\nPop3=pop.deux.fr\n"),
       nullptr, 1, false, true, type(nullptr, "bob")},
      {"a new account, while the first one shows",
       QByteArray("Pop3=pop.un.fr\nIdentifiant=alice\n"),
       [](Tparametres& d) {
         d.Ajouter->click();
         d.comptes->setCurrentRow(0);
       },
       1, true, false, type("pop.trois.fr", "carol")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(SettingsFilePath());
    if (c.store) WriteStore(*c.store);
    const QByteArray before = StoreBytes();
    Tparametres dialog;
    QSignalSpy closed(&dialog, &Tparametres::Closed);
    Open(dialog);
    dialog.demarrage->setChecked(true);
    if (c.edit) c.edit(dialog);
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.comptes->currentRow(), c.selected);
    EXPECT_EQ(dialog.ManqueServeur->isVisible(), c.server);
    EXPECT_EQ(dialog.ManqueIdentifiant->isVisible(), c.userName);
    EXPECT_EQ(dialog.ManqueServeur->text(), QStringLiteral("Indiquez le serveur POP3"));
    EXPECT_EQ(dialog.ManqueIdentifiant->text(), QStringLiteral("Indiquez l'identifiant"));
    EXPECT_EQ(dialog.focusWidget(), c.server ? static_cast<QWidget*>(dialog.pop3.get()) : dialog.identifiant.get());
    EXPECT_EQ(StoreBytes(), before);
    EXPECT_FALSE(QFile::exists(AutostartEntryPath()));
    EXPECT_EQ(closed.count(), 0);
    // Typing in the field takes its sentence away.
    c.fill(dialog);
    EXPECT_FALSE(dialog.ManqueServeur->isVisible());
    EXPECT_FALSE(dialog.ManqueIdentifiant->isVisible());
    ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { dialog.Button1->click(); }));
    EXPECT_EQ(MissingValue(StoredAccountValues()), std::nullopt);
    EXPECT_TRUE(QFile::exists(AutostartEntryPath()));
    SetAutostart(false, QString());
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The accounts' rule alone: the first value missing, in the list's order.
TEST(MissingValueRule, FindsTheFirstAccountWithoutServerOrUserName) {
  auto account = [](const char* host, const char* user) {
    TAccountSettings values;
    values.Host = QString::fromUtf8(host);
    values.UserName = QString::fromUtf8(user);
    return values;
  };
  struct Case {
    const char* name;
    std::vector<TAccountSettings> accounts;
    std::optional<TMissingValue> missing;
  };
  const Case cases[] = {
      {"no account", {}, std::nullopt},
      {"complete", {account("pop.un.fr", "alice"), account("pop.deux.fr", "bob")}, std::nullopt},
      {"no server", {account("", "alice")}, TMissingValue{0, TMissingValue::Server}},
      {"neither: the server first", {account("", "")}, TMissingValue{0, TMissingValue::Server}},
      {"no user name", {account("pop.un.fr", "")}, TMissingValue{0, TMissingValue::UserName}},
      {"spaces and a tab", {account(" \t ", "alice")}, TMissingValue{0, TMissingValue::Server}},
      {"a space inside is a value", {account("pop un", " a ")}, std::nullopt},
      {"the second account", {account("pop.un.fr", "alice"), account("pop.deux.fr", " ")},
       TMissingValue{1, TMissingValue::UserName}},
      {"the first of two", {account("pop.un.fr", ""), account("", "")}, TMissingValue{0, TMissingValue::UserName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TMissingValue> missing = MissingValue(c.accounts);
    ASSERT_EQ(missing.has_value(), c.missing.has_value());
    if (missing) {
      EXPECT_EQ(missing->Index, c.missing->Index);
      EXPECT_EQ(missing->Field, c.missing->Field);
    }
  }
}

TEST_F(ParametresTest, AFailingSaveKeepsTheDialogOpen) {
  // The configuration folder "Mavik" is a plain file: nothing can be written.
  QFile blocker(QFileInfo(SettingsFilePath()).absolutePath());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Tparametres dialog;
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  Open(dialog);
  dialog.pop3->setText(QStringLiteral("pop.example.org"));
  dialog.identifiant->setText(QStringLiteral("alice"));
  dialog.motdepasse->setText(QStringLiteral("typed"));
  QTest::keyClick(dialog.pop3.get(), Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(Errors, (QStringList{QStringLiteral("Echec à la définition des données pour 'Pop3'"),
                                 QStringLiteral("Echec à la définition des données pour 'Pop3'")}));
  // A later request has its answer; no Closed came for a dialog still open.
  ReadPasswordNow();
  EXPECT_EQ(closed.count(), 0);
  dialog.hide();
}

TEST_F(ParametresTest, OpenReturnsAtOnceRefusesASecondOpeningAndClosedFollowsTheSave) {
  Tparametres dialog;
  QSignalSpy read(&dialog, &Tparametres::PasswordRead);
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  LoopProbe probe;
  dialog.Open();
  EXPECT_FALSE(probe.Ran()) << "Open ran an event loop";
  ASSERT_TRUE(dialog.isVisible());
  EXPECT_EQ(read.count(), 0) << "the credential store's answer came inside Open";
  dialog.pop3->setText(QStringLiteral("modal.example"));
  dialog.identifiant->setText(QStringLiteral("alice"));
  Guarded([&] { dialog.Open(); });  // "&Paramètres" again while open
  const bool refused = dialog.isVisible();
  dialog.Button1->click();
  EXPECT_EQ(closed.count(), 0) << "Closed came before the password's part of the save";
  ASSERT_TRUE(closed.wait(static_cast<int>(test::kWait.count())));
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(closed.first().first().toBool());
  EXPECT_TRUE(refused);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(Errors, QStringList{QStringLiteral("Impossible de rendre modale une fenêtre visible")});
  EXPECT_EQ(ReadSetting(S(setting::Pop3)), QStringLiteral("modal.example"));
}

TEST_F(ParametresTest, ControlsKeepTheirContentsBetweenOpenings) {
  Tparametres dialog;
  Open(dialog);
  dialog.pop3->setText(QStringLiteral("pop.example.org"));
  dialog.identifiant->setText(QStringLiteral("bob"));
  dialog.motdepasse->setText(QStringLiteral("secret"));
  dialog.filtre->SetItemIndex(2);
  dialog.textefiltre->setText(QStringLiteral("Facture"));
  dialog.securite->setCurrentIndex(0);
  dialog.port->setText(QStringLiteral("1110"));
  Save(dialog);
  Open(dialog);
  EXPECT_EQ(dialog.pop3->text(), QStringLiteral("pop.example.org"));
  EXPECT_EQ(dialog.motdepasse->text(), QStringLiteral("secret"));
  EXPECT_EQ(dialog.filtre->ItemIndex(), 2);
  EXPECT_EQ(dialog.securite->currentIndex(), 0);
  EXPECT_EQ(dialog.port->text(), QStringLiteral("1110"));
  Save(dialog);

  // A new dialog (the next run) shows the same, the password included: no
  // credential store took it here, so the file kept it.
  ForgetPassword();
  Tparametres next;
  Open(next);
  EXPECT_EQ(next.pop3->text(), QStringLiteral("pop.example.org"));
  EXPECT_EQ(next.identifiant->text(), QStringLiteral("bob"));
  EXPECT_EQ(next.textefiltre->text(), QStringLiteral("Facture"));
  EXPECT_EQ(next.port->text(), QStringLiteral("1110"));
  EXPECT_EQ(next.motdepasse->text(), QStringLiteral("secret"));
}

TEST_F(ParametresTest, WithoutCredentialStoreTheDialogSaysThePasswordIsKeptInTheFile) {
  Tparametres dialog;
  EXPECT_FALSE(dialog.SansTrousseau->isVisibleTo(&dialog));
  Open(dialog);
  dialog.pop3->setText(QStringLiteral("pop.example.org"));
  dialog.identifiant->setText(QStringLiteral("alice"));
  EXPECT_TRUE(dialog.SansTrousseau->isVisible());
  EXPECT_EQ(dialog.SansTrousseau->text(),
            QStringLiteral("Aucun trousseau de mots de passe ne répond : le mot de passe est donc gardé dans "
                           "le fichier des paramètres, lisible par vous seul."));
  dialog.motdepasse->setText(QStringLiteral("typed-secret"));
  Save(dialog);
  EXPECT_TRUE(StoreBytes().contains("Mot%20de%20Passe=typed-secret"));
  ForgetPassword();
  EXPECT_EQ(ReadPasswordNow().Password, QStringLiteral("typed-secret"));
}

TEST_F(ParametresTest, BrowsingSetsTheProgramAndCancellingKeepsIt) {
  const QString program = Dir.filePath(QStringLiteral("home/mailer"));
  QFile file(program);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  Tparametres dialog;
  dialog.OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  // Programs, from where they are.
  EXPECT_EQ(dialog.OpenDialog1->nameFilters(), QStringList{QStringLiteral("Programmes (*)")});
  EXPECT_TRUE(dialog.OpenDialog1->filter().testFlag(QDir::Executable));
  EXPECT_EQ(dialog.OpenDialog1->directory().absolutePath(), QStringLiteral("/usr/bin"));
  struct Case {
    bool confirm;
    QString expected;
  };
  for (const Case& c : {Case{false, QStringLiteral("..")}, Case{true, program}, Case{false, program}}) {
    LoopProbe probe;
    QTest::mouseClick(dialog.Button2.get(), Qt::LeftButton);
    EXPECT_FALSE(probe.Ran()) << "the chooser ran an event loop";
    ASSERT_TRUE(dialog.OpenDialog1->isVisible());
    EXPECT_EQ(dialog.OpenDialog1->windowModality(), Qt::WindowModal);
    if (c.confirm) {
      // What the user types into the file name field.
      auto* name = dialog.OpenDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr) << "no file name field";
      name->setText(program);
      static_cast<QDialog*>(dialog.OpenDialog1.get())->accept();  // public there
    } else {
      dialog.OpenDialog1->reject();
    }
    EXPECT_FALSE(dialog.OpenDialog1->isVisible());
    EXPECT_EQ(dialog.logiciel->text(), c.expected);
  }
}

// The field shows the password once the credential store answered the
// opening, and what the user typed before that answer is kept.
TEST_F(ParametresTest, ThePasswordComesAfterTheOpeningAndDoesNotReplaceATypedOne) {
  struct Case {
    const char* name;
    std::optional<QString> typed;  // put in the field before the answer
    QString shown;                 // in the field after the answer
    QString saved;                 // the password of this run after "&Valider"
  };
  const Case cases[] = {
      {"untouched", std::nullopt, QStringLiteral("known"), QStringLiteral("known")},
      {"typed first", QStringLiteral("typed first"), QStringLiteral("typed first"), QStringLiteral("typed first")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    WriteStore("Pop3=pop.example.org\nIdentifiant=alice\n");
    EXPECT_FALSE(test::StorePasswordNow(QStringLiteral("known")));  // no credential store: this run's only
    Tparametres dialog;
    QSignalSpy read(&dialog, &Tparametres::PasswordRead);
    dialog.Open();
    EXPECT_EQ(read.count(), 0) << "answered inside Open";
    EXPECT_EQ(dialog.motdepasse->text(), QString());
    if (c.typed) dialog.motdepasse->setText(*c.typed);
    ASSERT_TRUE(read.wait(static_cast<int>(test::kWait.count())));
    EXPECT_EQ(dialog.motdepasse->text(), c.shown);
    ASSERT_TRUE(CloseAndWaitForClosed(dialog, [&] { dialog.Button1->click(); }));
    EXPECT_EQ(ReadPasswordNow().Password, c.saved);
    EXPECT_TRUE(StoreBytes().contains("Mot%20de%20Passe=" + c.saved.toUtf8())) << StoreBytes().constData();
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The check box makes the running program start at login, or stops it: the
// autostart entry is written with its Exec line, and removed.
TEST_F(ParametresTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  WriteStore("Pop3=old.example\nIdentifiant=alice\n");
  const QString entry = Dir.filePath(QStringLiteral("config/autostart/mavik.desktop"));
  EXPECT_EQ(AutostartEntryPath(), entry);
  {
    Tparametres dialog;
    Open(dialog);
    EXPECT_FALSE(dialog.demarrage->isChecked());
    dialog.demarrage->setChecked(true);
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
  file.close();
  EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
  EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Exec=") + DesktopExecValue(QCoreApplication::applicationFilePath())))
      << lines.join(u'|').toStdString();
  {
    Tparametres dialog;
    Open(dialog);
    EXPECT_TRUE(dialog.demarrage->isChecked());
    dialog.demarrage->setChecked(false);
    QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
  EXPECT_FALSE(QFile::exists(entry));
}

TEST_F(ParametresTest, AnAutostartFolderThatCannotBeWrittenIsReported) {
  WriteStore("Pop3=old.example\nIdentifiant=alice\n");
  QFile blocker(Dir.filePath(QStringLiteral("config/autostart")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Tparametres dialog;
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  Open(dialog);
  dialog.motdepasse->setText(QStringLiteral("typed"));
  dialog.demarrage->setChecked(true);
  QTest::mouseClick(dialog.Button1.get(), Qt::LeftButton);
  // The values and the password went on their way before the autostart entry
  // failed; the dialog stays open, so its password's part ends without Closed.
  EXPECT_TRUE(dialog.isVisible());
  ReadPasswordNow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return StoreBytes().contains("Mot%20de%20Passe=typed"); },
                              static_cast<int>(test::kWait.count())));
  EXPECT_EQ(closed.count(), 0);
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Errors.first().startsWith(
      QStringLiteral("Impossible d'enregistrer le lancement à l'ouverture de session (")))
      << Errors.first().toStdString();
  dialog.hide();
}

// The box is proposed ticked for a new configuration of an installed
// program, unticked for a build tree's; either way nothing is written before
// a "&Valider" that saves an account, and then the entry starts that program.
TEST_F(ParametresTest, StartingAtLoginIsProposedForAnInstalledProgramOnly) {
  const QString installed = Dir.filePath(QStringLiteral("prefix/bin/mavik"));
  const QString built = Dir.filePath(QStringLiteral("build/src/app/mavik"));
  test::FakeDesktop::Program(installed, "exit 0");
  test::FakeDesktop::Program(built, "exit 0");
  QFile cache(Dir.filePath(QStringLiteral("build/CMakeCache.txt")));
  ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
  cache.close();
  struct Case {
    const QString& program;
    bool proposed;
  };
  for (const Case& c : {Case{installed, true}, Case{built, false}}) {
    SCOPED_TRACE(c.program.toStdString());
    QFile::remove(SettingsFilePath());
    Tparametres dialog;
    dialog.AutostartProgram = c.program;
    Open(dialog);
    EXPECT_EQ(dialog.demarrage->isChecked(), c.proposed);
    dialog.demarrage->setChecked(true);  // the user may tick it for a build tree
    dialog.Annuler->click();
    EXPECT_FALSE(QFile::exists(AutostartEntryPath())) << "written by a discard";
    Open(dialog);
    EXPECT_EQ(dialog.demarrage->isChecked(), c.proposed);
    dialog.demarrage->setChecked(true);
    dialog.Button1->click();  // refused: no server
    EXPECT_FALSE(QFile::exists(AutostartEntryPath())) << "written by a refused Valider";
    dialog.pop3->setText(QStringLiteral("pop.example.org"));
    dialog.identifiant->setText(QStringLiteral("alice"));
    Save(dialog);
    QFile entry(AutostartEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).split(u'\n').contains(QStringLiteral("Exec=") +
                                                                            DesktopExecValue(c.program)));
    entry.close();
    SetAutostart(false, QString());
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A new configuration proposes the desktop's mail program (the mailto:
// handler's, here a stand-in xdg-mime and its desktop entry); a store that
// holds ".." keeps it, and a program chosen before the answer stays.
TEST_F(ParametresTest, ANewConfigurationProposesTheDesktopsMailProgram) {
  test::FakeDesktop desktop(Dir.path(), false);
  desktop.Tool("xdg-mime", "/bin/sleep 0.3; echo courrier.desktop");
  desktop.Entry("courrier.desktop", "[Desktop Entry]\nType=Application\nName=Courrier\nExec=courrier %u\n");
  test::FakeDesktop::Program(desktop.Bin() + QStringLiteral("/courrier"), "exit 0");
  struct Case {
    const char* name;
    std::optional<QByteArray> store;
    std::function<void(Tparametres&)> before;  // what the user does before the answer
    const char* shown;                         // logiciel once answered
  };
  const Case cases[] = {
      {"new configuration", std::nullopt, nullptr, "courrier"},
      {"chosen before the answer", std::nullopt,
       [](Tparametres& d) { d.OpenDialog1Select(QStringLiteral("/usr/bin/choisi")); }, "/usr/bin/choisi"},
      {"a store without a program", QByteArray("Pop3=pop.example.org\nIdentifiant=alice\nLogiciel=..\n"), nullptr,
       ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(SettingsFilePath());
    if (c.store) WriteStore(*c.store);
    Tparametres dialog;
    QSignalSpy looked(&dialog, &Tparametres::MailProgramLookedUp);
    Open(dialog);
    EXPECT_EQ(dialog.logiciel->text(), QStringLiteral(".."));
    if (c.before) c.before(dialog);
    if (c.store) {
      EXPECT_FALSE(looked.wait(1500)) << "a stored configuration asked the desktop";
    } else {
      ASSERT_TRUE(looked.count() > 0 || looked.wait(static_cast<int>(test::kWait.count())));
    }
    EXPECT_EQ(dialog.logiciel->text(), QString::fromUtf8(c.shown));
    dialog.pop3->setText(QStringLiteral("pop.example.org"));
    dialog.identifiant->setText(QStringLiteral("alice"));
    Save(dialog);
    EXPECT_EQ(ReadSetting(S(setting::Logiciel)), QString::fromUtf8(c.shown));
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// ---- Several accounts ---------------------------------------------------------

// An account as the store reads it back.
struct StoredAccount {
  int slot;
  QString host;
  QString user;
  QString name;
  int security;
  QString port;
  bool trusted;  // a certificate is trusted for host
  bool operator==(const StoredAccount&) const = default;
};

void PrintTo(const StoredAccount& a, std::ostream* out) {
  *out << "{" << a.slot << ", " << a.host.toStdString() << ", " << a.user.toStdString() << ", "
       << a.name.toStdString() << ", " << a.security << ", " << a.port.toStdString() << ", "
       << (a.trusted ? "trusted" : "-") << "}";
}

std::vector<StoredAccount> StoredAccounts() {
  std::vector<StoredAccount> accounts;
  for (const TAccountSlot slot : ReadAccountSlots().Slots) {
    const TAccountSettings a = ReadAccount(slot);
    accounts.push_back({slot, a.Host, a.UserName, a.Name, static_cast<int>(a.Security), a.PortText,
                        !a.TrustedCertificate.isEmpty()});
  }
  return accounts;
}

QStringList Captions(const Tparametres& d) {
  QStringList captions;
  for (int i = 0; i < d.comptes->count(); ++i) captions << d.comptes->item(i)->text();
  return captions;
}

const QByteArray kDigestHex(64, 'a');

// The store of most cases: the first account and [Compte2].
const QByteArray kTwoAccounts =
    "Pop3=pop.un.fr\nIdentifiant=alice\nSecurite=1\nIntervalle=5\nFiltre=0\n"
    "[Compte2]\nPop3=pop.deux.fr\nIdentifiant=bob\nNom=Travail\nCertificat=pop.deux.fr " + kDigestHex + "\n";
const StoredAccount kFirst{1, "pop.un.fr", "alice", "", 1, "", false};
const StoredAccount kSecond{2, "pop.deux.fr", "bob", "Travail", 0, "", true};

struct AccountsCase {
  const char* name;
  QByteArray store;
  std::function<void(Tparametres&)> edit;  // what the user does
  QStringList captions;                    // the list then
  std::vector<StoredAccount> saved;        // the store after "&Valider"
};

void PrintTo(const AccountsCase& c, std::ostream* out) { *out << c.name; }

class ParametresAccountsTest : public ParametresTest, public ::testing::WithParamInterface<AccountsCase> {};

TEST_P(ParametresAccountsTest, EditsAndSaves) {
  const AccountsCase& c = GetParam();
  WriteStore(c.store);
  Tparametres dialog;
  Open(dialog);
  if (c.edit) c.edit(dialog);
  EXPECT_EQ(Captions(dialog), c.captions);
  Save(dialog);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
  EXPECT_EQ(StoredAccounts(), c.saved);
}

const AccountsCase kAccountsCases[] = {
    {"StoredAccountsAreListedAndKept", kTwoAccounts, nullptr, {"pop.un.fr", "Travail"}, {kFirst, kSecond}},
    {"AddedAccountTakesTheNextGroup",
     kTwoAccounts,
     [](Tparametres& d) {
       d.Ajouter->click();
       EXPECT_EQ(d.comptes->currentRow(), 2);
       EXPECT_EQ(d.pop3->text(), QString());
       EXPECT_EQ(d.securite->currentIndex(), 1);  // what a new configuration proposes
       d.pop3->setText(QStringLiteral("pop.trois.fr"));
       d.identifiant->setText(QStringLiteral("carol"));
       d.securite->setCurrentIndex(2);
       d.port->setText(QStringLiteral("1110"));
     },
     {"pop.un.fr", "Travail", "pop.trois.fr"},
     {kFirst, kSecond, {3, "pop.trois.fr", "carol", "", 2, "1110", false}}},
    // Its user name does not name it.
    {"ANewAccountIsCalledSoUntilItHasAServer",
     kTwoAccounts,
     [](Tparametres& d) {
       d.Ajouter->click();
       d.identifiant->setText(QStringLiteral("carol"));
       EXPECT_EQ(Captions(d), (QStringList{"pop.un.fr", "Travail", "Nouveau compte"}));
       d.pop3->setText(QStringLiteral("pop.trois.fr"));
     },
     {"pop.un.fr", "Travail", "pop.trois.fr"},
     {kFirst, kSecond, {3, "pop.trois.fr", "carol", "", 1, "", false}}},
    {"SwitchingKeepsWhatWasTypedForEach",
     kTwoAccounts,
     [](Tparametres& d) {
       d.pop3->setText(QStringLiteral("pop.premier.fr"));
       d.comptes->setCurrentRow(1);
       EXPECT_EQ(d.pop3->text(), QStringLiteral("pop.deux.fr"));
       EXPECT_EQ(d.nom->text(), QStringLiteral("Travail"));
       d.identifiant->setText(QStringLiteral("robert"));
       d.comptes->setCurrentRow(0);
       EXPECT_EQ(d.pop3->text(), QStringLiteral("pop.premier.fr"));
       EXPECT_EQ(d.identifiant->text(), QStringLiteral("alice"));
       d.comptes->setCurrentRow(1);
       EXPECT_EQ(d.identifiant->text(), QStringLiteral("robert"));
     },
     {"pop.premier.fr", "Travail"},
     {{1, "pop.premier.fr", "alice", "", 1, "", false}, {2, "pop.deux.fr", "robert", "Travail", 0, "", true}}},
    {"RenamingIsEditingNom",
     kTwoAccounts,
     [](Tparametres& d) {
       d.nom->setText(QStringLiteral("Perso"));
       d.comptes->setCurrentRow(1);
       d.nom->clear();
     },
     {"Perso", "pop.deux.fr"},
     {{1, "pop.un.fr", "alice", "Perso", 1, "", false}, {2, "pop.deux.fr", "bob", "", 0, "", true}}},
    {"RemovedAccountLosesItsGroup",
     kTwoAccounts + "[Compte3]\nPop3=pop.trois.fr\nIdentifiant=carol\n",
     [](Tparametres& d) {
       d.comptes->setCurrentRow(1);
       d.Supprimer->click();
       EXPECT_EQ(d.comptes->currentRow(), 1);
       EXPECT_EQ(d.pop3->text(), QStringLiteral("pop.trois.fr"));
     },
     {"pop.un.fr", "pop.trois.fr"},
     {kFirst, {3, "pop.trois.fr", "carol", "", 0, "", false}}},
    // The group of a removed account is not given to a new one before the
    // removal is saved.
    {"AccountAddedAfterARemovalTakesAnotherGroup",
     kTwoAccounts,
     [](Tparametres& d) {
       d.comptes->setCurrentRow(1);
       d.Supprimer->click();
       EXPECT_EQ(d.comptes->currentRow(), 0);
       d.Ajouter->click();
       d.pop3->setText(QStringLiteral("pop.neuf.fr"));
       d.identifiant->setText(QStringLiteral("dan"));
     },
     {"pop.un.fr", "pop.neuf.fr"},
     {kFirst, {3, "pop.neuf.fr", "dan", "", 1, "", false}}},
    {"AccountAddedThenRemovedIsNeverStored",
     kTwoAccounts,
     [](Tparametres& d) {
       d.Ajouter->click();
       d.pop3->setText(QStringLiteral("pop.passager.fr"));
       d.Supprimer->click();
     },
     {"pop.un.fr", "Travail"},
     {kFirst, kSecond}},
    // A certificate trusted for a server is not carried to another one.
    {"ChangingTheServerDropsItsTrustedCertificate",
     kTwoAccounts,
     [](Tparametres& d) {
       d.comptes->setCurrentRow(1);
       d.pop3->setText(QStringLiteral("pop.ailleurs.fr"));
     },
     {"pop.un.fr", "Travail"},
     {kFirst, {2, "pop.ailleurs.fr", "bob", "Travail", 0, "", false}}},
    {"ChangingOnlyTheServersCaseKeepsIt",
     kTwoAccounts,
     [](Tparametres& d) {
       d.comptes->setCurrentRow(1);
       d.pop3->setText(QStringLiteral("POP.DEUX.FR"));
     },
     {"pop.un.fr", "Travail"},
     {kFirst, {2, "POP.DEUX.FR", "bob", "Travail", 0, "", true}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParametresAccountsTest, ::testing::ValuesIn(kAccountsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The values shared by every account and the first account's are written as
// SaveSettings has always written them: no "Nom", no group.
TEST_F(ParametresTest, AOneAccountStoreIsWrittenAsBefore) {
  ASSERT_EQ(test::SaveSettingsNow(QStringLiteral("pop.un.fr"), QStringLiteral("alice"), QStringLiteral("secret"),
                                  QStringLiteral(".."), 5, 1, QStringLiteral("Facture"), 2, QStringLiteral("1110")),
            QString());
  WriteSetting(setting::Nouveaux, QStringLiteral("1"));
  WriteSetting(setting::Notification, QStringLiteral("0"));
  const QByteArray before = StoreBytes();
  Tparametres dialog;
  Open(dialog);
  EXPECT_EQ(Captions(dialog), QStringList{QStringLiteral("pop.un.fr")});
  Save(dialog);
  EXPECT_EQ(StoreBytes(), before);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(ParametresTest, TheFirstAccountIsNeverRemoved) {
  WriteStore(kTwoAccounts);
  Tparametres dialog;
  Open(dialog);
  EXPECT_EQ(dialog.comptes->currentRow(), 0);
  EXPECT_FALSE(dialog.Supprimer->isEnabled());
  dialog.SupprimerClick();  // what a disabled button would do, if it did
  EXPECT_EQ(dialog.comptes->count(), 2);
  dialog.comptes->setCurrentRow(1);
  EXPECT_TRUE(dialog.Supprimer->isEnabled());
  dialog.Supprimer->click();
  EXPECT_FALSE(dialog.Supprimer->isEnabled());
  EXPECT_EQ(dialog.comptes->count(), 1);
  // The next opening starts on the first account again.
  dialog.Ajouter->click();
  EXPECT_TRUE(dialog.Supprimer->isEnabled());
  dialog.pop3->setText(QStringLiteral("pop.trois.fr"));
  dialog.identifiant->setText(QStringLiteral("carol"));
  Save(dialog);
  Open(dialog);
  EXPECT_EQ(dialog.comptes->currentRow(), 0);
  EXPECT_EQ(dialog.pop3->text(), QStringLiteral("pop.un.fr"));
  EXPECT_FALSE(dialog.Supprimer->isEnabled());
}

TEST_F(ParametresTest, AjouterStopsAtTheLastAccountTheStoreReads) {
  Tparametres dialog;
  Open(dialog);
  for (int i = 1; i < setting::MaxAccounts; ++i) {
    ASSERT_TRUE(dialog.Ajouter->isEnabled()) << i;
    dialog.Ajouter->click();
  }
  EXPECT_EQ(dialog.comptes->count(), setting::MaxAccounts);
  EXPECT_FALSE(dialog.Ajouter->isEnabled());
  dialog.AjouterClick();
  EXPECT_EQ(dialog.comptes->count(), setting::MaxAccounts);
  dialog.Supprimer->click();
  EXPECT_TRUE(dialog.Ajouter->isEnabled());
}

// Each account's password goes to its own place, and the next opening shows
// it once that account is selected.
TEST_F(ParametresTest, EachAccountKeepsItsOwnPassword) {
  WriteStore(kTwoAccounts);
  {
    Tparametres dialog;
    Open(dialog);
    dialog.motdepasse->setText(QStringLiteral("mot-un"));
    dialog.comptes->setCurrentRow(1);
    EXPECT_EQ(dialog.motdepasse->text(), QString());
    dialog.motdepasse->setText(QStringLiteral("mot-deux"));
    dialog.comptes->setCurrentRow(0);
    EXPECT_EQ(dialog.motdepasse->text(), QStringLiteral("mot-un"));
    Save(dialog);
  }
  ForgetPassword();
  const auto password = [](TAccountSlot slot) {
    return test::Await<TPasswordRead>([slot](std::function<void(TPasswordRead)> done) {
             ReadPassword(slot, [done](const TPasswordRead& read) { done(read); });
           })
        .value_or(TPasswordRead{})
        .Password;
  };
  EXPECT_EQ(password(1), QStringLiteral("mot-un"));
  EXPECT_EQ(password(2), QStringLiteral("mot-deux"));

  ForgetPassword();
  Tparametres next;
  Open(next);
  EXPECT_EQ(next.motdepasse->text(), QStringLiteral("mot-un"));
  QSignalSpy read(&next, &Tparametres::PasswordRead);
  next.comptes->setCurrentRow(1);
  ASSERT_TRUE(read.wait(static_cast<int>(test::kWait.count())));
  EXPECT_EQ(next.motdepasse->text(), QStringLiteral("mot-deux"));
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// ---- "Tester la connexion" ------------------------------------------------------

const std::string kSignedIn = "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n";
const std::string kTwoMessages =
    kSignedIn + "C: STAT\nS: +OK 2 300\nC: UIDL\nS: +OK\nS: 1 a\nS: 2 b\nS: .\nC: QUIT\nS: +OK\n";

TEST_F(ParametresTest, TheConnectionTestSaysWhatTheServerAnswered) {
  struct Case {
    const char* name;
    std::string script;
    std::function<void(Tparametres&, quint16 port)> edit;  // the account tested, as typed
    QString said;
  };
  // The first account points at the scripted server; [Compte2] too, with
  // its password in clear text (no credential store answers here).
  auto typed = [](const char* password) {
    return [password](Tparametres& d, quint16) { d.motdepasse->setText(QString::fromUtf8(password)); };
  };
  const Case cases[] = {
      {"typed password", kTwoMessages, typed("secret"),
       QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")},
      {"wrong password", "S: +OK\nC: USER alice\nS: +OK\nC: PASS secret\nS: -ERR [AUTH] no\nC: QUIT\nS: +OK\n",
       typed("secret"), QStringLiteral("Identifiant ou mot de passe refusé par le serveur")},
      {"second account's stored password", kTwoMessages,
       [](Tparametres& d, quint16) { d.comptes->setCurrentRow(1); },
       QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")},
      {"typed but not yet saved port", kTwoMessages,
       [](Tparametres& d, quint16 port) {
         d.comptes->setCurrentRow(1);
         d.port->setText(QString::number(port));
       },
       QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")},
      {"nothing listens", "",
       [](Tparametres& d, quint16) {
         QTcpServer closed;
         ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
         d.port->setText(QString::number(closed.serverPort()));
       },
       QStringLiteral("serveur 127.0.0.1 injoignable (connexion refusée)")},
      {"a port that is no port", "", [](Tparametres& d, quint16) { d.port->setText(QStringLiteral("70000")); },
       QStringLiteral("Valeur incorrecte pour 'Port'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPassword();
    test::ScriptedPop3Server pop3(c.script);
    const QByteArray port = QByteArray::number(pop3.Port());
    const bool samePort = std::string(c.name) != "typed but not yet saved port";
    WriteStore("Pop3=127.0.0.1\nIdentifiant=alice\nSecurite=0\nPort=" + port + "\n[Compte2]\nPop3=127.0.0.1\n" +
               "Identifiant=alice\nPort=" + (samePort ? port : QByteArray("2")) + "\nMot%20de%20Passe=secret\n");
    Tparametres dialog;
    Open(dialog);
    c.edit(dialog, pop3.Port());
    EXPECT_EQ(dialog.Tester->text(), QStringLiteral("&Tester la connexion"));
    QSignalSpy ended(&dialog, &Tparametres::TestEnded);
    dialog.Tester->click();
    if (ended.count() == 0) {
      EXPECT_FALSE(dialog.Tester->isEnabled());
      EXPECT_EQ(dialog.ResultatTest->text(), QStringLiteral("Test en cours…"));
      ASSERT_TRUE(ended.wait(static_cast<int>(test::kWait.count())));
    }
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(dialog.ResultatTest->text(), c.said);
    EXPECT_TRUE(dialog.Tester->isEnabled());
    EXPECT_EQ(pop3.ScriptErrors(), "");
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    dialog.hide();
  }
}

// The first account's test trusts the refused certificate as Confiance
// stands, before it is saved: ticked, the self-signed server is reached.
TEST_F(ParametresTest, TheConnectionTestTrustsTheRefusedCertificateAsTicked) {
  test::TestCertificates certificates;
  test::ScriptedPop3Server pop3(kTwoMessages);
  pop3.SetCertificate(certificates.SelfSigned().Certificate, certificates.SelfSigned().Key);
  pop3.SetImplicitTls(true);
  WriteStore("Pop3=127.0.0.1\nIdentifiant=alice\nSecurite=1\nPort=" + QByteArray::number(pop3.Port()) + "\n");
  Tparametres dialog;
  dialog.ShowRefusedCertificate(QStringLiteral("127.0.0.1"), certificates.SelfSigned().Certificate,
                                QStringLiteral("le certificat du serveur est auto-signé"));
  Open(dialog);
  dialog.motdepasse->setText(QStringLiteral("secret"));
  struct Case {
    bool ticked;
    QString said;
  };
  for (const Case& c : {Case{false, QStringLiteral("Connexion sécurisée au serveur 127.0.0.1 refusée : le "
                                                   "certificat du serveur est auto-signé")},
                        Case{true, QStringLiteral("Connexion réussie : 2 message(s) sur le serveur")}}) {
    SCOPED_TRACE(c.ticked ? "ticked" : "not ticked");
    dialog.Confiance->setChecked(c.ticked);
    QSignalSpy ended(&dialog, &Tparametres::TestEnded);
    dialog.Tester->click();
    ASSERT_TRUE(ended.wait(static_cast<int>(test::kWait.count())));
    EXPECT_EQ(dialog.ResultatTest->text(), c.said);
  }
  EXPECT_EQ(ReadTrustedCertificate(QStringLiteral("127.0.0.1")), QByteArray()) << "the test saved the trust";
  dialog.hide();
}

// The accounts' controls are not in the Tab cycle of the form (see
// TabOrderFollowsTheForm); their Alt keys reach them.
TEST_F(ParametresTest, TheAccountsControlsAnswerTheirAltKeys) {
  WriteStore(kTwoAccounts);
  Tparametres dialog;
  Open(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_M, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), dialog.comptes.get());
  QTest::keyClick(dialog.comptes.get(), Qt::Key_Down);
  EXPECT_EQ(dialog.pop3->text(), QStringLiteral("pop.deux.fr"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), dialog.nom.get());
  // A button's Alt key clicks it a moment later (QAbstractButton::animateClick).
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_J, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.comptes->count() == 3; }, 5000));
  EXPECT_EQ(QApplication::focusWidget(), dialog.pop3.get());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.comptes->count() == 2; }, 5000));
  dialog.hide();
}

// Closing the dialog, or selecting another account, aborts the test: its
// session ends at once and no result comes.
TEST_F(ParametresTest, ClosingOrSelectingAnotherAccountAbortsTheConnectionTest) {
  struct Way {
    const char* name;
    std::function<void(Tparametres&)> leave;
  };
  const Way ways[] = {{"Valider", [](Tparametres& d) { d.Button1->click(); }},
                      {"Annuler", [](Tparametres& d) { d.Annuler->click(); }},
                      {"another account", [](Tparametres& d) { d.comptes->setCurrentRow(1); }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    test::ScriptedPop3Server pop3("S: +OK\nC: USER alice\npause 300\nS: +OK\nC: PASS secret\nS: +OK\n"
                                  "C: STAT\nS: +OK 0 0\nC: QUIT\nS: +OK\n");
    WriteStore("Pop3=127.0.0.1\nIdentifiant=alice\nSecurite=0\nPort=" + QByteArray::number(pop3.Port()) +
               "\n[Compte2]\nPop3=pop.deux.fr\nIdentifiant=bob\n");
    Tparametres dialog;
    Open(dialog);
    dialog.motdepasse->setText(QStringLiteral("secret"));
    QSignalSpy ended(&dialog, &Tparametres::TestEnded);
    dialog.Tester->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pop3.Received("USER"); }, 10000));
    way.leave(dialog);
    EXPECT_TRUE(dialog.Tester->isEnabled());
    EXPECT_EQ(dialog.ResultatTest->text(), QString());
    // The session would have ended 300 ms after USER; it was closed before PASS.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pop3.ConnectionOpen(); }, 10000));
    EXPECT_FALSE(pop3.Received("PASS"));
    EXPECT_EQ(ended.count(), 0);
    dialog.hide();
  }
}

// The Exec line starts that very file, whatever its path holds: launched by
// GLib's desktop entry launcher (gio launch), as a desktop session would.
TEST(DesktopExec, StartsTheProgramItNames) {
  const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
  ASSERT_FALSE(gio.isEmpty()) << "gio is missing (package libglib2.0-bin)";
  const char* folders[] = {"plain", "with space", "quote \" and 'single'", "dollar $HOME and `tick`",
                           "backslash \\ here", "accents éà"};
  for (const char* folder : folders) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString dir = root.filePath(QString::fromUtf8(folder));
    ASSERT_TRUE(QDir().mkpath(dir)) << folder;
    const QString program = dir + QStringLiteral("/prog");
    const QString marker = root.filePath(QStringLiteral("started"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + QFile::encodeName(marker) + "'\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString entry = root.filePath(QStringLiteral("entry.desktop"));
    QFile desktop(entry);
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    desktop.write(("[Desktop Entry]\nType=Application\nName=t\nExec=" + DesktopExecValue(program) + "\n")
                      .toUtf8());
    desktop.close();
    QProcess launch;
    launch.start(gio, {QStringLiteral("launch"), entry});
    ASSERT_TRUE(launch.waitForFinished(20000)) << folder;
    EXPECT_EQ(launch.exitCode(), 0) << folder << ": " << launch.readAllStandardError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(marker).size() > 0; }, 20000)) << folder;
    QFile started(marker);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(started.readAll()), program + QStringLiteral("|0")) << folder;
  }
  // "%" is doubled, or it would start a field code ("%f": a file name). GLib's
  // launcher then looks for the program with "%%" in its path, so a path
  // with "%" is left out of the launches above.
  EXPECT_EQ(DesktopExecValue(QStringLiteral("/opt/100%/mavik")), QStringLiteral("\"/opt/100%%/mavik\""));
}

// ---- The OAuth2 sign-in ------------------------------------------------------

using test::ReadCheckSettingsNow;

TOAuthSettings OAuthSettings(TOAuthProvider provider, const char* client, const char* authorize = "",
                             const char* token = "", const char* scope = "") {
  TOAuthSettings oauth;
  oauth.Provider = provider;
  oauth.ClientId = QString::fromUtf8(client);
  oauth.AuthorizationUrl = QString::fromUtf8(authorize);
  oauth.TokenUrl = QString::fromUtf8(token);
  oauth.Scope = QString::fromUtf8(scope);
  return oauth;
}

std::string Describe(const TSignInFields& f) {
  return QStringLiteral("password=%1 oauth=%2 tenant=%3 addresses=%4 signIn=%5 cancel=%6 device=%7/%8 problem=%9")
      .arg(f.PasswordEnabled)
      .arg(f.OAuthShown)
      .arg(f.TenantShown)
      .arg(f.AddressesShown)
      .arg(f.SignInEnabled)
      .arg(f.CancelShown)
      .arg(f.DeviceSignInShown)
      .arg(f.DeviceSignInEnabled)
      .arg(f.Problem)
      .toStdString();
}

TEST(SignInRules, TheControlsThatApplyToAnAccountsSignIn) {
  const char* https = "https://auth.exemple.fr/authorize";
  const char* token = "https://auth.exemple.fr/token";
  auto with = [](TOAuthSettings oauth) {
    oauth.DeviceUrl = QStringLiteral("https://auth.exemple.fr/device");
    return oauth;
  };
  struct Row {
    const char* name;
    TAuthentication authentication;
    TOAuthSettings oauth;
    bool signingIn;
    std::string expected;
  };
  const Row rows[] = {
      {"password", TAuthentication::Password, OAuthSettings(TOAuthProvider::Other, ""), false,
       "password=1 oauth=0 tenant=0 addresses=0 signIn=0 cancel=0 device=0/0 problem="},
      {"microsoft", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Microsoft, "c"), false,
       "password=0 oauth=1 tenant=1 addresses=0 signIn=1 cancel=0 device=1/1 problem="},
      {"google", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Google, "c"), false,
       "password=0 oauth=1 tenant=0 addresses=0 signIn=1 cancel=0 device=0/0 problem="},
      {"other", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Other, "c", https, token, "mail"), false,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=1 cancel=0 device=0/0 problem="},
      {"other by code", TAuthentication::OAuth2, with(OAuthSettings(TOAuthProvider::Other, "c", https, token, "mail")),
       false, "password=0 oauth=1 tenant=0 addresses=1 signIn=1 cancel=0 device=1/1 problem="},
      {"microsoft signing in", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Microsoft, "c"), true,
       "password=0 oauth=1 tenant=1 addresses=0 signIn=0 cancel=1 device=1/0 problem="},
      {"signing in", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Other, "c", https, token, "mail"), true,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=0 cancel=1 device=0/0 problem="},
      // The "autre" provider has no client id of the build's.
      {"no client id", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Other, "", https, token, "mail"), false,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=0 cancel=0 device=0/0 problem=Aucun identifiant de client OAuth2 : "
       "indiquez celui de l'application enregistrée chez le fournisseur"},
      {"plain http", TAuthentication::OAuth2,
       OAuthSettings(TOAuthProvider::Other, "c", "http://auth.exemple.fr/authorize", token, "mail"), false,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=0 cancel=0 device=0/0 problem=Adresse d'autorisation OAuth2 absente ou "
       "non sécurisée"},
      {"no token address", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Other, "c", https, "", "mail"), false,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=0 cancel=0 device=0/0 problem=Adresse du jeton OAuth2 absente ou non "
       "sécurisée"},
      {"no scope", TAuthentication::OAuth2, OAuthSettings(TOAuthProvider::Other, "c", https, token, ""), false,
       "password=0 oauth=1 tenant=0 addresses=1 signIn=0 cancel=0 device=0/0 problem=Portée OAuth2 absente"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Describe(SignInFieldsOf(row.authentication, row.oauth, row.signingIn)), row.expected) << row.name;
  }
}

TEST(SignInRules, ATokenBelongsToTheSettingsItWasGivenFor) {
  TOAuthSettings microsoft = OAuthSettings(TOAuthProvider::Microsoft, "c");
  auto with = [](TOAuthSettings oauth, const std::function<void(TOAuthSettings&)>& change) {
    change(oauth);
    return oauth;
  };
  const TOAuthSettings other = OAuthSettings(TOAuthProvider::Other, "c", "https://a/x", "https://a/t", "mail");
  struct Row {
    const char* name;
    TOAuthSettings signedIn, now;
    bool same;
  };
  const Row rows[] = {
      {"unchanged", microsoft, microsoft, true},
      {"tenant common typed", microsoft, with(microsoft, [](auto& o) { o.Tenant = QStringLiteral("common"); }), true},
      {"addresses of another provider", microsoft,
       with(microsoft, [](auto& o) { o.TokenUrl = QStringLiteral("https://ignored/"); }), true},
      {"another tenant", microsoft, with(microsoft, [](auto& o) { o.Tenant = QStringLiteral("contoso"); }), false},
      {"another client id", microsoft, with(microsoft, [](auto& o) { o.ClientId = QStringLiteral("d"); }), false},
      {"another provider", microsoft, with(microsoft, [](auto& o) { o.Provider = TOAuthProvider::Google; }), false},
      {"another token address", other, with(other, [](auto& o) { o.TokenUrl = QStringLiteral("https://b/t"); }), false},
      {"another scope", other, with(other, [](auto& o) { o.Scope = QStringLiteral("mail2"); }), false},
  };
  for (const Row& row : rows) EXPECT_EQ(SameSignIn(row.signedIn, row.now), row.same) << row.name;
}

TEST(SignInRules, TheStatusLineOfASignIn) {
  auto ended = [](TOAuthFailure failure, const char* error, const char* refreshToken = "") {
    TSignInStatus status;
    status.Stage = TSignInStatus::Ended;
    status.Result.Failure = failure;
    status.Result.Error = QString::fromUtf8(error);
    status.Result.Tokens.RefreshToken = refreshToken;
    return status;
  };
  auto stage = [](TSignInStatus::TStage stage, bool answers = true, const char* address = "") {
    TSignInStatus status;
    status.Stage = stage;
    status.CredentialStoreAnswers = answers;
    status.Address = QString::fromUtf8(address);
    return status;
  };
  struct Row {
    const char* name;
    TSignInStatus status;
    const char* expected;
  };
  const Row rows[] = {
      {"none", stage(TSignInStatus::None), ""},
      {"waiting", stage(TSignInStatus::Waiting),
       "Connexion en cours dans le navigateur… Autorisez Mavik à lire vos messages, puis revenez ici."},
      {"no browser", stage(TSignInStatus::NoBrowser, true, "https://a/x?state=s"),
       "Le navigateur n'a pas pu être ouvert : ouvrez vous-même cette adresse :\nhttps://a/x?state=s"},
      {"code asked", stage(TSignInStatus::CodeAsked), "Demande d'un code de connexion au fournisseur…"},
      {"code shown",
       [] {
         TSignInStatus status;
         status.Stage = TSignInStatus::CodeShown;
         status.Code = {QStringLiteral("1234-5678"), QStringLiteral("https://a/device"), {}};
         return status;
       }(),
       "Sur un appareil muni d'un navigateur, ouvrez l'adresse https://a/device et saisissez le code 1234-5678"},
      {"cancelled", ended(TOAuthFailure::Cancelled, "La connexion au compte n'a pas abouti : annulée"),
       "La connexion au compte n'a pas abouti : annulée"},
      {"no refresh token", ended(TOAuthFailure::None, ""),
       "Le fournisseur n'a donné aucun jeton de renouvellement : la connexion ne peut pas être gardée"},
      {"kept for the credential store", stage(TSignInStatus::TokenKept, true),
       "Connexion réussie : le jeton de connexion sera gardé dans le trousseau quand vous validerez."},
      {"kept for the file", stage(TSignInStatus::TokenKept, false),
       "Connexion réussie. Aucun trousseau ne répond : le jeton de connexion sera donc gardé dans le fichier des "
       "paramètres, lisible par vous seul, quand vous validerez."},
  };
  for (const Row& row : rows) EXPECT_EQ(SignInStatusText(row.status), QString::fromUtf8(row.expected)) << row.name;
}

bool PortOpen(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  return socket.waitForConnected(2000);
}

// The loopback port an authorization address sends the browser back to.
quint16 RedirectPort(const QUrl& authorization) {
  return static_cast<quint16>(
      QUrl(QUrlQuery(authorization).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());
}

// The dialog's first account pointed at the test's authorization server as
// an "Autre" provider; the browser is the test's stand-in, which records
// the address it is asked to open.
class ParametresSignInTest : public ParametresTest {
 protected:
  void Configure(Tparametres& dialog) {
    dialog.OpenBrowser = [this](const QUrl& address) {
      Opened = address;
      return true;
    };
    WriteStore("Pop3=127.0.0.1\nIdentifiant=alice@exemple.fr\nSecurite=1\n");
    Open(dialog);
    test::SignInAt(dialog, Server);
  }

  // The server takes token as a refresh token of its own.
  bool Refreshes(const std::string& token) {
    QNetworkAccessManager network;
    TOAuthTokenClient client(Server.Endpoints(), &network);
    std::optional<TOAuthResult> result;
    client.Refresh(token, [&](const TOAuthResult& r) { result = r; });
    return QTest::qWaitFor([&] { return result.has_value(); }, 20000) && result->Failure == TOAuthFailure::None;
  }

  test::TOAuth2TestServer Server;
  QUrl Opened;
};

TEST_F(ParametresSignInTest, TheDialogShowsTheControlsOfTheAuthenticationAndWhatIsMissing) {
  Tparametres dialog;
  Configure(dialog);
  EXPECT_EQ(dialog.LabelAuthentification->text(), QStringLiteral("A&uthentification:"));
  EXPECT_EQ(dialog.SeConnecter->text(), QStringLiteral("Se connecter…"));
  EXPECT_FALSE(dialog.motdepasse->isEnabled());
  EXPECT_TRUE(dialog.CadreOAuth->isVisible());
  EXPECT_TRUE(dialog.portee->isVisible());
  EXPECT_FALSE(dialog.locataire->isVisible());
  EXPECT_TRUE(dialog.SeConnecter->isEnabled());
  EXPECT_FALSE(dialog.ProblemeOAuth->isVisible());
  EXPECT_FALSE(dialog.AnnulerConnexion->isVisible());
  dialog.clientoauth->clear();
  EXPECT_FALSE(dialog.SeConnecter->isEnabled());
  EXPECT_TRUE(dialog.ProblemeOAuth->isVisible());
  EXPECT_EQ(dialog.ProblemeOAuth->text(), QStringLiteral("Aucun identifiant de client OAuth2 : indiquez celui de "
                                                         "l'application enregistrée chez le fournisseur"));
  dialog.fournisseur->setCurrentIndex(0);
  EXPECT_TRUE(dialog.locataire->isVisible());
  EXPECT_FALSE(dialog.portee->isVisible());
  EXPECT_EQ(dialog.locataire->placeholderText(), QStringLiteral("common"));
  dialog.authentification->setCurrentIndex(0);
  EXPECT_TRUE(dialog.motdepasse->isEnabled());
  EXPECT_FALSE(dialog.CadreOAuth->isVisible());
  dialog.hide();
}

// A sign-in against the test's authorization server, as the user meets it:
// "Se connecter…", the browser, the status line, then "&Valider" (or not).
TEST_F(ParametresSignInTest, ASignInKeepsItsRefreshTokenForValiderOrSaysWhyItDidNotComplete) {
  enum TBrowser { Follows, Stays };
  struct Row {
    const char* name;
    const char* mode;  // the server's authorize mode
    std::chrono::milliseconds deadline;
    TBrowser browser;
    std::function<void(Tparametres&)> then;  // before the result, or after it for a row that follows
    const char* status;
    bool stored;  // a refresh token in the store after "&Valider"
  };
  const char* fileKept =
      "Connexion réussie. Aucun trousseau ne répond : le jeton de connexion sera donc gardé dans le fichier des "
      "paramètres, lisible par vous seul, quand vous validerez.";
  auto nothing = [](Tparametres&) {};
  const Row rows[] = {
      {"signed in", "normal", std::chrono::minutes(1), Follows, nothing, fileKept, true},
      {"wrong state", "wrong-state", std::chrono::minutes(1), Follows, nothing,
       "La connexion au compte a échoué : réponse d'autorisation non reconnue", false},
      {"cancelled", "normal", std::chrono::minutes(1), Stays, [](Tparametres& d) { d.AnnulerConnexion->click(); },
       "La connexion au compte n'a pas abouti : annulée", false},
      {"past the deadline", "normal", std::chrono::milliseconds(300), Stays, nothing,
       "La connexion au compte n'a pas abouti dans le délai", false},
      // The token was given for another client id: it is not kept for this one.
      {"client id changed after", "normal", std::chrono::minutes(1), Follows,
       [](Tparametres& d) { d.clientoauth->setText(QStringLiteral("other-client")); }, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(SettingsFilePath());
    ForgetPassword();
    Server.Control(QStringLiteral("/test/mode?authorize=") + QString::fromUtf8(row.mode));
    Tparametres dialog;
    dialog.SignInDeadline = row.deadline;
    Configure(dialog);
    Opened.clear();
    QSignalSpy ended(&dialog, &Tparametres::SignInEnded);
    dialog.SeConnecter->click();
    ASSERT_FALSE(Opened.isEmpty());
    const quint16 port = RedirectPort(Opened);
    EXPECT_TRUE(PortOpen(port));
    EXPECT_EQ(dialog.EtatConnexion->text(), QStringLiteral("Connexion en cours dans le navigateur… Autorisez Mavik "
                                                           "à lire vos messages, puis revenez ici."));
    EXPECT_TRUE(dialog.AnnulerConnexion->isVisible());
    EXPECT_FALSE(dialog.SeConnecter->isEnabled());
    if (row.browser == Follows) {
      test::FollowAuthorization(Opened);
    } else {
      row.then(dialog);
    }
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    if (row.browser == Follows) row.then(dialog);
    EXPECT_EQ(dialog.EtatConnexion->text(), QString::fromUtf8(row.status));
    EXPECT_FALSE(PortOpen(port));
    EXPECT_FALSE(dialog.AnnulerConnexion->isVisible());
    Save(dialog);
    const std::string stored = ReadCheckSettingsNow().Settings.RefreshToken;
    EXPECT_EQ(!stored.empty(), row.stored);
    if (row.stored) EXPECT_TRUE(Refreshes(stored));
    EXPECT_EQ(ReadSetting(S(setting::Authentification)), QStringLiteral("1"));
    EXPECT_EQ(ReadSetting(S(setting::Fournisseur)), QStringLiteral("autre"));
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The sign-in by code: the code and its address, then the result of the
// user's answer at that address.
TEST_F(ParametresSignInTest, ASignInByCodeShowsTheCodeThenEndsAsTheUserAnswered) {
  struct Row {
    const char* name;
    const char* answer;  // the server's control once the code is shown; "" for "Annuler"
    const char* status;
    bool stored;
  };
  const Row rows[] = {
      {"approved", "/test/approve?user_code=", nullptr, true},
      {"refused", "/test/approve?deny=1&user_code=", "La connexion au compte a été refusée", false},
      {"cancelled", "", "La connexion au compte n'a pas abouti : annulée", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(SettingsFilePath());
    ForgetPassword();
    Tparametres dialog;
    dialog.DevicePollInterval = std::chrono::milliseconds(100);
    Configure(dialog);
    EXPECT_FALSE(dialog.SeConnecterCode->isVisible());  // no device address
    dialog.adressecode->setText(Server.Url(QStringLiteral("/device")).toString());
    ASSERT_TRUE(dialog.SeConnecterCode->isVisible());
    QSignalSpy shown(&dialog, &Tparametres::DeviceCodeShown);
    QSignalSpy ended(&dialog, &Tparametres::SignInEnded);
    dialog.SeConnecterCode->click();
    EXPECT_EQ(dialog.EtatConnexion->text(), QStringLiteral("Demande d'un code de connexion au fournisseur…"));
    ASSERT_TRUE(shown.count() > 0 || shown.wait(20000));
    const QRegularExpressionMatch code =
        QRegularExpression(QStringLiteral("^Sur un appareil muni d'un navigateur, ouvrez l'adresse "
                                          "https://oauth.example/device et saisissez le code ([0-9]{4}-[0-9]{4})$"))
            .match(dialog.EtatConnexion->text());
    ASSERT_TRUE(code.hasMatch()) << dialog.EtatConnexion->text().toStdString();
    EXPECT_TRUE(dialog.AnnulerConnexion->isVisible());
    if (*row.answer == '\0') {
      dialog.AnnulerConnexion->click();
    } else {
      Server.Control(QString::fromUtf8(row.answer) + code.captured(1));
    }
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    if (row.status != nullptr) EXPECT_EQ(dialog.EtatConnexion->text(), QString::fromUtf8(row.status));
    EXPECT_EQ(dialog.EtatConnexion->text().startsWith(QStringLiteral("Connexion réussie")), row.stored);
    Save(dialog);
    const std::string stored = ReadCheckSettingsNow().Settings.RefreshToken;
    EXPECT_EQ(!stored.empty(), row.stored);
    if (row.stored) EXPECT_TRUE(Refreshes(stored));
    EXPECT_EQ(ReadSetting(S(setting::OAuthAdresseCode)), Server.Url(QStringLiteral("/device")).toString());
  }
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// "&Annuler" discards a sign-in as it discards what was typed; another
// account's sign-in is saved in its own group, and the next opening shows
// each account's authentication as stored.
TEST_F(ParametresSignInTest, ASignInIsSavedForItsAccountOnlyByValider) {
  {
    Tparametres dialog;
    Configure(dialog);
    ASSERT_TRUE(test::SignInThroughBrowser(dialog));
    dialog.Annuler->click();
  }
  EXPECT_FALSE(StoreBytes().contains("OAuth")) << StoreBytes().constData();
  EXPECT_FALSE(StoreBytes().contains("Jeton")) << StoreBytes().constData();

  Tparametres dialog;
  Configure(dialog);
  dialog.AjouterClick();
  dialog.pop3->setText(QStringLiteral("imap.exemple.fr"));
  dialog.identifiant->setText(QStringLiteral("bob"));
  test::SignInAt(dialog, Server);
  ASSERT_TRUE(test::SignInThroughBrowser(dialog));
  // Back on the first account, which has not signed in: its status line is empty.
  dialog.comptes->setCurrentRow(0);
  EXPECT_FALSE(dialog.EtatConnexion->isVisible());
  dialog.comptes->setCurrentRow(1);
  EXPECT_TRUE(dialog.EtatConnexion->text().startsWith(QStringLiteral("Connexion réussie")));
  Save(dialog);
  EXPECT_EQ(ReadCheckSettingsNow().Settings.RefreshToken, std::string());
  const test::TCheckRead second = ReadCheckSettingsNow(2);
  EXPECT_EQ(second.Settings.Authentication, TAuthentication::OAuth2);
  EXPECT_TRUE(Refreshes(second.Settings.RefreshToken));
  EXPECT_TRUE(ReadSetting(2, S(setting::JetonOAuth)).size() > 0);

  Tparametres next;
  Open(next);
  EXPECT_EQ(next.authentification->currentIndex(), 1);
  EXPECT_EQ(next.fournisseur->currentIndex(), 2);
  EXPECT_EQ(next.portee->text(), QStringLiteral("mail offline_access"));
  EXPECT_FALSE(next.motdepasse->isEnabled());
  next.comptes->setCurrentRow(1);
  EXPECT_EQ(next.clientoauth->text(), QString::fromLatin1(test::TOAuth2TestServer::kClientId));
  EXPECT_EQ(next.pop3->text(), QStringLiteral("imap.exemple.fr"));
  next.hide();
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
}  // namespace mavik
