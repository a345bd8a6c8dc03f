// The command line as main() reads it, and Qt's own texts in French.
#include "app/startup.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "support/readonlyfolder.h"
#include "ui/parametres.h"

namespace mavik {
namespace {

using TAction = TCommandLine::TAction;

struct CommandLineCase {
  const char* name;
  QStringList arguments;  // after the program's name
  TAction action;
  const char* text;  // contained in Text
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, Reads) {
  const CommandLineCase& c = GetParam();
  const TCommandLine got = ParseCommandLine(QStringList{QStringLiteral("mavik")} + c.arguments);
  EXPECT_EQ(got.Action, c.action);
  EXPECT_TRUE(got.Text.contains(QString::fromUtf8(c.text))) << got.Text.toStdString();
  if (c.action == TAction::Error) {
    // One sentence on one line.
    EXPECT_FALSE(got.Text.contains(u'\n')) << got.Text.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Nothing", {}, TAction::Run, ""},
        CommandLineCase{"Help", {"--help"}, TAction::Help, "  -v, --version   Affiche la version"},
        CommandLineCase{"ShortHelp", {"-h"}, TAction::Help, "Utilisation : mavik [options]"},
        CommandLineCase{"Version", {"--version"}, TAction::Version,
                        "Mavik 1.0, notificateur de courrier POP3\n"},
        CommandLineCase{"ShortVersion", {"-v"}, TAction::Version, "Mavik 1.0"},
        CommandLineCase{"HelpWinsOverVersion", {"--version", "--help"}, TAction::Help, "Options :"},
        // Qt's options reach QApplication untouched, with their values.
        CommandLineCase{"QtPlatform", {"-platform", "offscreen"}, TAction::Run, ""},
        CommandLineCase{"QtDisplayThenHelp", {"-display", ":3", "-reverse", "--help"}, TAction::Help,
                        "Options :"},
        CommandLineCase{"QtOptionWithoutValue", {"-platform"}, TAction::Error, "attend une valeur"},
        CommandLineCase{"UnknownLong", {"--verbose"}, TAction::Error, "option inconnue « verbose »"},
        CommandLineCase{"UnknownShort", {"-x"}, TAction::Error, "option inconnue « x »"},
        CommandLineCase{"File", {"courrier.eml"}, TAction::Error, "argument inattendu « courrier.eml »"}),
    [](const auto& info) { return std::string(info.param.name); });

// A user on an English desktop still meets French dialogs: the mail-program
// picker's buttons and labels come from Qt's own translations.
// Only another running Mavik stops a start: a lock that cannot be made at all
// (its folder missing, or read-only) lets this one run.
TEST(InstanceLock, OnlyARunningMavikStopsAStart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    TInstanceLock first(dir.path());
    TInstanceLock second(dir.path());
    ASSERT_TRUE(first.Acquire());
    EXPECT_FALSE(second.Acquire());
  }
  const QString missing = dir.filePath(QStringLiteral("missing/deeper"));
  TInstanceLock inMissing(missing);
  EXPECT_TRUE(inMissing.Acquire());
  EXPECT_FALSE(QDir(missing).exists());
  const QString unwritable = dir.filePath(QStringLiteral("unwritable"));
  ASSERT_TRUE(QDir().mkpath(unwritable));
  const test::ReadOnlyFolder readOnly(unwritable);
  ASSERT_TRUE(readOnly.Why().isEmpty()) << readOnly.Why().toStdString();
  TInstanceLock inReadOnly(unwritable);
  EXPECT_TRUE(inReadOnly.Acquire());
}

TEST(QtFrench, MailProgramPickerOfTheSettingsDialog) {
  ASSERT_TRUE(LoadQtFrench()) << "qtbase_fr.qm is missing (package qt6-translations-l10n)";
  Tparametres dialog;
  QFileDialog& picker = *dialog.OpenDialog1;
  picker.setOption(QFileDialog::DontUseNativeDialog);
  picker.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  QStringList buttons;
  for (const QPushButton* button : picker.findChildren<QPushButton*>()) buttons << button->text();
  QStringList labels;
  for (const QLabel* label : picker.findChildren<QLabel*>()) labels << label->text();
  picker.reject();
  const std::string shown = (buttons + labels).join(u'|').toStdString();
  EXPECT_TRUE(buttons.contains(QStringLiteral("&Ouvrir"))) << shown;
  EXPECT_TRUE(buttons.contains(QStringLiteral("Annuler"))) << shown;
  EXPECT_TRUE(labels.contains(QStringLiteral("Voir dans :"))) << shown;
  for (const char* english : {"&Open", "Cancel", "&Cancel", "Look in:", "&File name:"}) {
    EXPECT_FALSE((buttons + labels).contains(QString::fromUtf8(english))) << shown;
  }
}

}  // namespace
}  // namespace mavik
