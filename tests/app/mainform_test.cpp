#include "app/mainform.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

#include <QTimer>

#include "ui/errorguard.h"
#include "settings/settingsstore.h"

namespace mavik {
namespace {

// A private settings location and error recorder for one test.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    SetErrorReporter([this](const QString& message) { errors_.push_back(message); });
  }
  void TearDown() override { SetErrorReporter({}); }

  // Writes the settings file ("the key exists") with the given INI lines.
  void WriteStore(const QByteArray& lines) {
    ASSERT_TRUE(QDir(config_.path()).mkpath(QStringLiteral("Mavik")));
    QFile file(config_.filePath(QStringLiteral("Mavik/Mavik.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    if (!lines.isEmpty()) file.write("[General]\n" + lines);
  }

  // Index of the ImageList1 picture in the tray, -1 for another one.
  static int Picture(const TTrayForm& form) {
    for (int i = 0; i < static_cast<int>(form.ImageList1.size()); ++i) {
      if (form.TrayIcon1->Icon().cacheKey() == form.ImageList1[i].cacheKey() &&
          form.TrayIcon1->SystemTrayIcon()->icon().cacheKey() == form.ImageList1[i].cacheKey()) {
        return i;
      }
    }
    return -1;
  }

  QTemporaryDir config_;
  std::vector<QString> errors_;
};

struct StartupCase {
  const char* name;
  bool store;
  QByteArray lines;
  int picture;
  const char* tip;
  QString mailProgram;
};
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupDisplay : public MainFormTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupDisplay, ShowsThePictureAndTipOfTheStore) {
  const StartupCase& c = GetParam();
  if (c.store) WriteStore(c.lines);
  TTrayForm form;
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.TrayIcon1->Wanted());
  EXPECT_EQ(Picture(form), c.picture);
  EXPECT_EQ(form.TrayIcon1->Tip(), QString::fromUtf8(c.tip));
  EXPECT_EQ(form.TrayIcon1->SystemTrayIcon()->toolTip(), QString::fromUtf8(c.tip));
  EXPECT_EQ(form.MailProgram, c.mailProgram);
  EXPECT_EQ(form.LastCount, 0);
  EXPECT_EQ(form.BlinkIndex, 2);
  EXPECT_EQ(form.TrayIcon1->PopupMenu(), form.PopupMenu1.get());
  // The first check comes 2 s after start; the blink waits for mail.
  EXPECT_EQ(form.CheckTimer->Interval(), 2000);
  EXPECT_TRUE(form.CheckTimer->Running());
  EXPECT_EQ(form.BlinkTimer->Interval(), 1500);
  EXPECT_FALSE(form.BlinkTimer->Enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StartupDisplay,
    ::testing::Values(
        StartupCase{"NoStore", false, {}, kPictureNotConfigured,
                    "Mavik 1.0 non configuré / Clic droit : Menu-Paramètres/", {}},
        StartupCase{"EmptyStore", true, {}, kPictureNotConnected, "Mavik 1.0 non connecté", {}},
        StartupCase{"MailProgram", true, "Logiciel=/usr/bin/thunderbird\n", kPictureNotConnected,
                    "Mavik 1.0 non connecté", QStringLiteral("/usr/bin/thunderbird")},
        StartupCase{"NoMailProgramMarker", true, "Logiciel=..\n", kPictureNotConnected,
                    "Mavik 1.0 non connecté", QStringLiteral("..")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainFormTest, StartupReportsAMailProgramOfTheWrongTypeAndStopsThere) {
  WriteStore("Logiciel=/usr/bin/un, /usr/bin/deux\n");
  TTrayForm form;
  EXPECT_EQ(errors_, std::vector<QString>{QStringLiteral("Type de données incorrect pour 'Logiciel'")});
  EXPECT_EQ(Picture(form), kPictureNotConnected);
  EXPECT_EQ(form.TrayIcon1->Tip(), QStringLiteral("Mavik 1.0 non connecté"));
  EXPECT_TRUE(form.MailProgram.isEmpty());
  EXPECT_TRUE(form.TrayIcon1->Wanted());
}

TEST_F(MainFormTest, TheFourPicturesAreDistinctAndDrawn) {
  TTrayForm form;
  std::vector<QImage> images;
  for (const QIcon& icon : form.ImageList1) {
    const QImage image = icon.pixmap(16, 16).toImage();
    ASSERT_EQ(image.size(), QSize(16, 16));
    int opaque = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(opaque, 60);
    for (const QImage& other : images) EXPECT_NE(image, other);
    images.push_back(image);
  }
}

struct MenuEntry {
  QString text;  // empty for a separator
  bool submenu;
  bool enabled;
};

std::vector<MenuEntry> Entries(const QMenu& menu) {
  std::vector<MenuEntry> entries;
  for (const QAction* action : menu.actions()) {
    entries.push_back({action->isSeparator() ? QString() : action->text(), action->menu() != nullptr,
                       action->isEnabled()});
  }
  return entries;
}

TEST_F(MainFormTest, MenuHasTheCaptionsInOrder) {
  TTrayForm form;
  const std::vector<MenuEntry> expected{
      {QStringLiteral("&Paramètres"), false, true},
      {QString(), false, true},
      {QStringLiteral("&Messages en attente"), true, false},
      {QString(), false, true},
      {QStringLiteral("&À propos"), true, true},
      {QString(), false, true},
      {QStringLiteral("&Quitter"), false, true},
  };
  const auto entries = Entries(*form.PopupMenu1);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].text, expected[i].text);
    EXPECT_EQ(entries[i].submenu, expected[i].submenu);
    EXPECT_EQ(entries[i].enabled, expected[i].enabled);
  }
  EXPECT_EQ(form.PopupMenu1->actions()[2]->menu(), form.Aperurapide.get());
  EXPECT_TRUE(form.Aperurapide->actions().isEmpty());
  EXPECT_FALSE(form.PendingMenuEnabled());

  ASSERT_EQ(form.APropos1->actions().size(), 2);
  EXPECT_EQ(form.APropos1->actions()[0], form.Aide1.get());
  EXPECT_EQ(form.Aide1->text(), QStringLiteral("&Aide"));
  EXPECT_FALSE(form.APropos1->actions()[1]->text().isEmpty());
  EXPECT_FALSE(form.APropos1->actions()[1]->isSeparator());
}

TEST_F(MainFormTest, PendingItemsCarryTheirNumberAndAreFreedWhenCleared) {
  TTrayForm form;
  form.SetPendingMenuEnabled(true);
  QPointer<QAction> first = form.AddPendingItem(QStringLiteral("Alice - Sujet: Bonjour"), 1);
  form.AddPendingItem(QStringLiteral("Bob - Sujet: Re: Bonjour"), 2);
  ASSERT_EQ(form.Aperurapide->actions().size(), 2);
  EXPECT_EQ(form.Aperurapide->actions()[0]->text(), QStringLiteral("Alice - Sujet: Bonjour"));
  EXPECT_EQ(form.Aperurapide->actions()[1]->data().toInt(), 2);
  EXPECT_TRUE(form.PendingMenuEnabled());

  form.ClearPendingItems();
  EXPECT_TRUE(form.Aperurapide->actions().isEmpty());
  EXPECT_TRUE(form.PendingItems.empty());
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(form.PendingMenuEnabled());
}

TEST_F(MainFormTest, BlinkAlternatesThreeAndTwoStartingWithThree) {
  WriteStore({});
  TTrayForm form;
  std::vector<int> shown;
  QObject::connect(form.TrayIcon1.get(), &TTrayIcon::Changed, [&] { shown.push_back(Picture(form)); });
  form.BlinkTimer->SetInterval(10);
  form.BlinkTimer->SetEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() >= 4; }, 5000));
  form.BlinkTimer->SetEnabled(false);
  EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 4), (std::vector<int>{3, 2, 3, 2}));
  EXPECT_EQ(form.BlinkIndex, shown.back());
}

TEST_F(MainFormTest, QuitterTakesTheIconOutStopsTheTimersAndClosesTheForm) {
  TTrayForm form;
  QSignalSpy closed(&form, &TTrayForm::Closed);
  form.BlinkTimer->SetEnabled(true);
  form.Quitter1->trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(form.TrayIcon1->Wanted());
  EXPECT_FALSE(form.TrayIcon1->SystemTrayIcon()->isVisible());
  EXPECT_FALSE(form.CheckTimer->Enabled());
  EXPECT_FALSE(form.BlinkTimer->Enabled());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MainFormTest, ClosingTheFormOtherwiseEndsTheProgramToo) {
  TTrayForm form;
  QSignalSpy closed(&form, &TTrayForm::Closed);
  form.close();
  EXPECT_EQ(closed.count(), 1);
}

// Records what LaunchFile hands to the desktop.
struct LaunchRecorder {
  struct Start {
    QString program;
    QStringList arguments;
    QString folder;
  };
  std::vector<Start> starts;
  std::vector<QUrl> documents;
  TLauncher Launcher() {
    return TLauncher{
        [this](const QString& p, const QStringList& a, const QString& f) {
          starts.push_back({p, a, f});
          return true;
        },
        [this](const QUrl& url) {
          documents.push_back(url);
          return true;
        },
        {},
    };
  }
};

void WriteFile(const QString& path, const QByteArray& content, bool executable) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
  file.close();
  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
  if (executable) permissions |= QFile::ExeOwner | QFile::ExeGroup;
  ASSERT_TRUE(file.setPermissions(permissions));
}

struct HelpCase {
  const char* name;
  std::vector<const char*> files;  // present beside the program
  const char* opened;              // nullptr: nothing happens
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpCommand : public MainFormTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpCommand, OpensTheHelpFileBesideTheProgram) {
  QTemporaryDir folder;
  for (const char* name : GetParam().files) WriteFile(folder.filePath(QString::fromUtf8(name)), "<p>Aide</p>", false);
  TTrayForm form;
  LaunchRecorder recorder;
  form.Launcher = recorder.Launcher();
  form.ProgramFolder = folder.path();
  form.Aide1->trigger();
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(recorder.starts.empty());
  if (!GetParam().opened) {
    EXPECT_TRUE(recorder.documents.empty());
  } else {
    ASSERT_EQ(recorder.documents.size(), 1u);
    EXPECT_EQ(recorder.documents[0],
              QUrl::fromLocalFile(folder.filePath(QString::fromUtf8(GetParam().opened))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    HelpFiles, HelpCommand,
    ::testing::Values(HelpCase{"NoHelpFile", {}, nullptr},
                      HelpCase{"HtmlGuide", {"mavik.html"}, "mavik.html"},
                      // The guide is mavik.html alone: a mavik.chm beside it is not opened.
                      HelpCase{"ChmBesideTheGuide", {"mavik.chm", "mavik.html"}, "mavik.html"},
                      HelpCase{"ChmOnly", {"mavik.chm"}, nullptr},
                      HelpCase{"OtherFilesOnly", {"attente.wav", "Mavik.HTM"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A first start, without settings, opens the settings dialog; a start with
// settings does not.
TEST_F(MainFormTest, FirstStartOpensTheSettings) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    QFile::remove(SettingsFilePath());
    if (stored) WriteSetting(setting::Pop3, QStringLiteral("pop.example.org"));
    TTrayForm form;
    form.FirstStart();
    EXPECT_EQ(form.parametres->isVisible(), !stored);
    form.parametres->hide();
  }
  EXPECT_TRUE(errors_.empty());
}

// No tray a while after the start: said once, and the icon goes on waiting;
// a tray in time says nothing.
TEST_F(MainFormTest, NoTrayAfterTheStartIsTold) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray);
    TTrayForm form;
    std::vector<QString> told;
    form.TellNoTray = [&](const QString& text) { told.push_back(text); };
    form.NoTrayWaitMs = 50;
    form.TrayIcon1->TrayAvailable = [tray] { return tray; };
    form.TrayIcon1->ShowInTray();
    WriteSetting(setting::Pop3, QStringLiteral("pop.example.org"));
    form.FirstStart();
    QTest::qWait(0);
    if (tray) {
      QSignalSpy never(form.TrayIcon1.get(), &TTrayIcon::Changed);
      never.wait(200);
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
      EXPECT_EQ(told, (std::vector<QString>{QStringLiteral(
                          "Mavik attend une zone de notification : installez-en une, par exemple l'extension "
                          "AppIndicator de GNOME.")}));
      EXPECT_TRUE(form.TrayIcon1->Wanted());
    }
  }
  EXPECT_TRUE(errors_.empty());
}

// When no application opens the guide, the user is told where it is.
TEST_F(MainFormTest, GuideThatNothingOpensIsReportedWithItsPath) {
  QTemporaryDir folder;
  WriteFile(folder.filePath(QStringLiteral("mavik.html")), "<p>Aide</p>", false);
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened);
    errors_.clear();
    TTrayForm form;
    LaunchRecorder recorder;
    form.Launcher = recorder.Launcher();
    std::vector<QUrl> asked;
    form.Launcher.OpenDocumentAndTell = [&](const QUrl& url, std::function<void(bool)> done) {
      asked.push_back(url);
      QTimer::singleShot(0, [done, opened] { done(opened); });
    };
    form.ProgramFolder = folder.path();
    form.Aide1->trigger();
    EXPECT_TRUE(errors_.empty()) << "told inside the command";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QUrl::fromLocalFile(folder.filePath(QStringLiteral("mavik.html"))));
    if (opened) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(errors_.empty());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !errors_.empty(); }, 5000));
      EXPECT_EQ(errors_, (std::vector<QString>{QStringLiteral("Aucun navigateur n'a ouvert le guide. Il se trouve ici :\n") +
                                               folder.filePath(QStringLiteral("mavik.html"))}));
    }
  }
}

// The desktop's opener: xdg-open's exit status says whether anything opened
// the document (a stand-in xdg-open first on PATH).
TEST_F(MainFormTest, DesktopOpenerTellsWhatXdgOpenAnswered) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no xdg-open at all
    bool opened;
  };
  const QByteArray path = qgetenv("PATH");
  for (const Case& c : {Case{"opened", "#!/bin/sh\nexit 0\n", true}, Case{"no application", "#!/bin/sh\nexit 3\n", false},
                        Case{"no xdg-open", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir bin;
    if (c.script != nullptr) WriteFile(bin.filePath(QStringLiteral("xdg-open")), c.script, true);
    qputenv("PATH", c.script != nullptr ? (bin.path().toLocal8Bit() + ':' + path) : bin.path().toLocal8Bit());
    std::optional<bool> told;
    TLauncher::Desktop().OpenDocumentAndTell(QUrl::fromLocalFile(bin.filePath(QStringLiteral("guide.html"))),
                                             [&](bool opened) { told = opened; });
    qputenv("PATH", path);
    EXPECT_FALSE(told.has_value()) << "told inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return told.has_value(); }, 10000));
    EXPECT_EQ(*told, c.opened);
  }
}

TEST_F(MainFormTest, HelpFileIsInstalledBesideTheProgram) {
  const QDir built(QStringLiteral(MAVIK_PROGRAM_DIR));
  for (const char* name : {kHelpFileHtml, kSoundFile, kNoConnectionIconFile}) {
    EXPECT_TRUE(QFileInfo(built.filePath(QString::fromUtf8(name))).isFile()) << name;
  }
  EXPECT_FALSE(QIcon(built.filePath(QString::fromUtf8(kNoConnectionIconFile))).pixmap(16).isNull());
}

TEST_F(MainFormTest, LaunchFileStartsProgramsDirectlyAndOpensDocuments) {
  QTemporaryDir folder;
  const QString deep = folder.filePath(QStringLiteral("un dossier très profond/") + QString(90, QLatin1Char('d')));
  ASSERT_TRUE(QDir().mkpath(deep));
  const QString program = deep + QStringLiteral("/courrier; touch pwned $(id)");
  WriteFile(program, "#!/bin/sh\n", true);
  const QString document = folder.filePath(QStringLiteral("lisez-moi.txt"));
  WriteFile(document, "texte", false);

  TTrayForm form;
  LaunchRecorder recorder;
  form.Launcher = recorder.Launcher();

  EXPECT_TRUE(form.LaunchFile(program, {QStringLiteral("--un deux"), QStringLiteral("$HOME")}, deep));
  ASSERT_EQ(recorder.starts.size(), 1u);
  EXPECT_EQ(recorder.starts[0].program, program);
  EXPECT_GT(recorder.starts[0].program.size(), 80);
  EXPECT_EQ(recorder.starts[0].arguments, (QStringList{QStringLiteral("--un deux"), QStringLiteral("$HOME")}));
  EXPECT_EQ(recorder.starts[0].folder, deep);

  EXPECT_TRUE(form.LaunchFile(document));
  ASSERT_EQ(recorder.documents.size(), 1u);
  EXPECT_EQ(recorder.documents[0], QUrl::fromLocalFile(document));

  // A bare name is looked up on the search path, as the shell would.
  EXPECT_TRUE(form.LaunchFile(QStringLiteral("sh")));
  ASSERT_EQ(recorder.starts.size(), 2u);
  EXPECT_TRUE(QFileInfo(recorder.starts[1].program).isAbsolute());

  for (const QString& nothing : {QString(), folder.filePath(QStringLiteral("absent")),
                                 QStringLiteral("mavik-no-such-program")}) {
    EXPECT_FALSE(form.LaunchFile(nothing)) << nothing.toStdString();
  }
  EXPECT_EQ(recorder.starts.size(), 2u);
  EXPECT_EQ(recorder.documents.size(), 1u);
}

TEST_F(MainFormTest, LaunchFileNeverTakesABareNameFromTheWorkingFolder) {
  QTemporaryDir folder;
  WriteFile(folder.filePath(QStringLiteral("mavik-courrier-local")), "#!/bin/sh\n", true);
  WriteFile(folder.filePath(QStringLiteral("notes.txt")), "texte", false);
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder.path()));
  TTrayForm form;
  LaunchRecorder recorder;
  form.Launcher = recorder.Launcher();
  const bool program = form.LaunchFile(QStringLiteral("mavik-courrier-local"));
  const bool document = form.LaunchFile(QStringLiteral("notes.txt"));
  // A path that names its folder is taken as written.
  const bool relative = form.LaunchFile(QStringLiteral("./mavik-courrier-local"));
  ASSERT_TRUE(QDir::setCurrent(previous));
  EXPECT_FALSE(program);
  EXPECT_FALSE(document);
  EXPECT_TRUE(relative);
  ASSERT_EQ(recorder.starts.size(), 1u);
  EXPECT_EQ(recorder.starts[0].program, folder.filePath(QStringLiteral("mavik-courrier-local")));
  EXPECT_TRUE(recorder.documents.empty());
}

TEST_F(MainFormTest, LaunchFileRunsTheRealProgramWithoutAShell) {
  QTemporaryDir folder;
  const QString out = folder.filePath(QStringLiteral("arguments"));
  const QString program = folder.filePath(QStringLiteral("mail; touch pwned"));
  WriteFile(program,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > arguments.tmp\n"
            "mv arguments.tmp arguments\n",
            true);
  TTrayForm form;
  ASSERT_TRUE(form.LaunchFile(program, {QStringLiteral("un deux"), QStringLiteral("$(touch pwned)")},
                              folder.path()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(out); }, 10000));
  QFile file(out);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("un deux\n$(touch pwned)\n"));
  EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("pwned"))));
}

}  // namespace
}  // namespace mavik

namespace mavik {
namespace {

// How long a test waits for the dialog's settings to be stored: longer than
// the credential store's own deadline (20 s).
constexpr int kSettingsWaitMs = 30000;

// Puts the form in the pending display: blinking, three messages listed.
void MakePending(TTrayForm& form) {
  form.LastCount = 3;
  form.BlinkTimer->SetEnabled(true);
  form.SetPendingMenuEnabled(true);
  for (int n = 1; n <= 3; ++n) form.AddPendingItem(QStringLiteral("Expéditeur %1 - Sujet: Bonjour").arg(n), n);
  form.SetTrayPicture(kPictureNewMail);
}

TEST_F(MainFormTest, SettingsCommandSavesAndEndsThePendingDisplay) {
  WriteStore("Pop3=pop.example.org\nIdentifiant=alice\nLogiciel=/usr/bin/ancien\n");
  TTrayForm form;
  MakePending(form);
  QSignalSpy closed(&form, &TTrayForm::SettingsClosed);
  form.Paramtres1->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.parametres->isVisible(); }, 10000));
  form.parametres->logiciel->setText(QStringLiteral("/usr/bin/nouveau"));
  // The command again while the dialog is open: refused, nothing reset.
  form.Paramtres1->trigger();
  EXPECT_EQ(form.LastCount, 3);
  EXPECT_TRUE(form.PendingMenuEnabled());
  EXPECT_EQ(closed.count(), 0);
  form.parametres->Button1->click();
  ASSERT_TRUE(closed.count() > 0 || closed.wait(kSettingsWaitMs)) << "the settings were never stored";

  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(errors_, std::vector<QString>{QStringLiteral("Impossible de rendre modale une fenêtre visible")});
  EXPECT_FALSE(form.parametres->isVisible());
  EXPECT_EQ(form.MailProgram, QStringLiteral("/usr/bin/nouveau"));
  EXPECT_EQ(Picture(form), kPictureNothingPending);
  EXPECT_EQ(form.TrayIcon1->Tip(), QStringLiteral("Mavik 1.0: Pas de messages en attente"));
  EXPECT_EQ(form.LastCount, 0);
  EXPECT_FALSE(form.BlinkTimer->Enabled());
  EXPECT_FALSE(form.PendingMenuEnabled());
  EXPECT_TRUE(form.Aperurapide->actions().isEmpty());
  EXPECT_TRUE(form.PendingItems.empty());
}

TEST_F(MainFormTest, SettingsCommandOnAFreshProfileCreatesTheStore) {
  TTrayForm form;
  ASSERT_FALSE(SettingsExist());
  QSignalSpy closed(&form, &TTrayForm::SettingsClosed);
  form.Paramtres1->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.parametres->isVisible(); }, 10000));
  // Closed otherwise than with "&Valider": discarded, the tray stays as it was.
  form.parametres->pop3->setText(QStringLiteral("pop.example.org"));
  form.parametres->close();
  EXPECT_FALSE(form.parametres->isVisible());
  EXPECT_EQ(closed.count(), 0);
  EXPECT_FALSE(SettingsExist());
  EXPECT_EQ(Picture(form), kPictureNotConfigured);
  EXPECT_EQ(form.TrayIcon1->Tip(), QStringLiteral("Mavik 1.0 non configuré / Clic droit : Menu-Paramètres/"));
  // "&Valider" with a server and a user name stores them.
  form.Paramtres1->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.parametres->isVisible(); }, 10000));
  form.parametres->pop3->setText(QStringLiteral("pop.example.org"));
  form.parametres->identifiant->setText(QStringLiteral("alice"));
  form.parametres->Button1->click();
  ASSERT_TRUE(closed.count() > 0 || closed.wait(kSettingsWaitMs)) << "the settings were never stored";
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(SettingsExist());
  EXPECT_EQ(form.MailProgram, QString::fromUtf8(setting::NoMailProgram));
  EXPECT_EQ(Picture(form), kPictureNothingPending);
  EXPECT_EQ(form.TrayIcon1->Tip(), QStringLiteral("Mavik 1.0: Pas de messages en attente"));
}

}  // namespace
}  // namespace mavik
