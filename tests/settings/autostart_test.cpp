// Starting at login and the desktop's programs, without a window: which
// program counts as installed, the desktop entries' Exec read back, and the
// lookup of the desktop's mail program through stand-in and real tools.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

#include "fakedesktop.h"
#include "settings/autostart.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::FakeDesktop;
using test::StoreEnvironment;

QString S(const char* text) { return QString::fromUtf8(text); }

class AutostartTest : public StoreEnvironment {
 protected:
  QString Path(const char* relative) const { return Dir.filePath(S(relative)); }
  void Touch(const char* relative) {
    const QString path = Path(relative);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
};

// A build tree is any folder with a CMakeCache.txt above the program.
TEST_F(AutostartTest, OnlyAProgramOutsideEveryBuildFolderIsInstalled) {
  Touch("build/CMakeCache.txt");
  Touch("build/src/app/mavik");
  Touch("build/mavik");
  Touch("prefix/bin/mavik");
  Touch("other/CMakeCache.txt");  // beside, not above
  Touch("other-prefix/bin/mavik");
  Touch("build/stage/bin/mavik");
  ASSERT_TRUE(QFile::link(Path("build/src/app/mavik"), Path("prefix/bin/linked")));
  struct Case {
    const char* program;
    bool installed;
  };
  for (const Case& c : {Case{"build/src/app/mavik", false}, Case{"build/mavik", false}, Case{"prefix/bin/mavik", true},
                        Case{"other-prefix/bin/mavik", true}, Case{"build/stage/bin/mavik", false},
                        Case{"prefix/bin/linked", false}}) {
    EXPECT_EQ(IsInstalledProgram(Path(c.program)), c.installed) << c.program;
  }
  // This test program is a build tree's.
  EXPECT_FALSE(IsInstalledProgram(QCoreApplication::applicationFilePath()));
}

// Proposed for a new configuration of an installed program only; otherwise
// it shows whether the entry is there.
TEST_F(AutostartTest, ShownForAnInstalledProgramOrAnEntryThatIsThere) {
  Touch("build/CMakeCache.txt");
  Touch("build/src/app/mavik");
  Touch("prefix/bin/mavik");
  struct Case {
    bool newConfiguration;
    const char* program;
    bool entry;  // the autostart entry is there
    bool shown;
  };
  const Case cases[] = {
      {true, "prefix/bin/mavik", false, true},        {true, "build/src/app/mavik", false, false},
      {false, "prefix/bin/mavik", false, false},      {false, "build/src/app/mavik", true, true},
      {true, "build/src/app/mavik", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.program << (c.newConfiguration ? " new" : " stored")
                                    << (c.entry ? " entry" : ""));
    SetAutostart(c.entry, Path("prefix/bin/mavik"));
    EXPECT_EQ(AutostartShown(c.newConfiguration, Path(c.program)), c.shown);
  }
  SetAutostart(false, QString());
}

TEST(DesktopEntries, ExecProgramIsTheFirstArgumentUnquoted) {
  struct Case {
    const char* value;
    const char* program;
  };
  const Case cases[] = {
      {"thunderbird %u", "thunderbird"},
      {"thunderbird", "thunderbird"},
      {"  evolution --component=mail %U", "evolution"},
      {"\"/opt/mon courrier/bin/courrier\" -compose %u", "/opt/mon courrier/bin/courrier"},
      // The string rules first (\\s, \\\\), then the quoting (\\", \\$).
      {"\"/opt/mon\\scourrier/c\" %u", "/opt/mon courrier/c"},
      {"\"/opt/a \\\\\"b\\\\\" \\\\$c\" %u", "/opt/a \"b\" $c"},
      {"/opt/100%%/c", "/opt/100%/c"},
      {"\"/opt/unclosed", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopExecProgram(S(c.value)), S(c.program)) << c.value;
  // What Mavik writes reads back as the very path.
  for (const char* path : {"/opt/with space/mavik", "/opt/quote \" and 'single'/m", "/opt/dollar $HOME `tick`/m",
                           "/opt/backslash \\ here/m", "/opt/100%/m", "/opt/accents éà/m"}) {
    EXPECT_EQ(DesktopExecProgram(DesktopExecValue(S(path)) + QStringLiteral(" %u")), S(path)) << path;
  }
}

TEST(DesktopEntries, DefaultDesktopIdReadsEitherTool) {
  struct Case {
    QByteArray output;
    const char* id;
  };
  const Case cases[] = {
      {"thunderbird.desktop\n", "thunderbird.desktop"},
      {"org.gnome.Evolution.desktop", "org.gnome.Evolution.desktop"},
      {"Default application for \xe2\x80\x9cx-scheme-handler/mailto\xe2\x80\x9d: thunderbird.desktop\n"
       "Registered applications:\n\tthunderbird.desktop\n",
       "thunderbird.desktop"},
      {"No default applications for \xe2\x80\x9cx-scheme-handler/mailto\xe2\x80\x9d\n", ""},
      {"\nthunderbird.desktop\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDesktopId(c.output), S(c.id)) << c.output.constData();
}

TEST_F(AutostartTest, ReadDesktopExecTakesTheEntrysGroupOnly) {
  QFile file(Path("courrier.desktop"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[Desktop Action compose]\nExec=wrong --compose\n[Desktop Entry]\nName=Courrier\nTryExec=other\n"
             "ExecFlags=x\nExec = courrier %u\n[Desktop Action x]\nExec=wrong\n");
  file.close();
  EXPECT_EQ(ReadDesktopExec(Path("courrier.desktop")), QStringLiteral("courrier %u"));
  EXPECT_EQ(ReadDesktopExec(Path("missing.desktop")), QString());
}

// The lookup, as the dialog runs it: Start, then the answer from the event
// loop (nullopt when none came before the deadline given).
std::optional<QString> LookUp(TMailProgramLookup& lookup) {
  return test::Await<QString>([&](std::function<void(QString)> done) {
    auto inside = std::make_shared<bool>(true);
    lookup.Start([inside, done](const QString& program) {
      EXPECT_FALSE(*inside) << "found ran inside Start";
      done(program);
    });
    *inside = false;
  });
}

const QByteArray kCourrierEntry = "[Desktop Entry]\nType=Application\nName=Courrier\nExec=courrier %u\n"
                                  "MimeType=x-scheme-handler/mailto;\n";

TEST_F(AutostartTest, TheMailProgramIsTheMailtoHandlersProgram) {
  struct Case {
    const char* name;
    QByteArray xdgMime;                  // the stand-in's script; empty: no xdg-mime
    std::optional<QByteArray> gio;       // the stand-in's script; nullopt: the real gio (keeps PATH)
    QByteArray entry;                    // applications/courrier.desktop
    bool program;                        // bin/courrier exists
    const char* found;                   // "bin/…": that file of the test's folder
  };
  const Case cases[] = {
      {"xdg-mime names it", "echo courrier.desktop", QByteArray("exit 1"), kCourrierEntry, true, "courrier"},
      {"a full path in Exec", "echo courrier.desktop", QByteArray("exit 1"),
       "[Desktop Entry]\nExec=\"" + QFile::encodeName(Path("bin/courrier")) + "\" -compose %u\n", true, "bin/courrier"},
      {"a program that is not there", "echo courrier.desktop", QByteArray("exit 1"), kCourrierEntry, false, ""},
      {"an entry that is not there", "echo ailleurs.desktop", QByteArray("exit 1"), kCourrierEntry, true, ""},
      {"xdg-mime fails, the gio stand-in answers", "exit 3",
       QByteArray("echo 'Default application for \"x-scheme-handler/mailto\": courrier.desktop'"), kCourrierEntry,
       true, "courrier"},
      {"no xdg-mime, the gio stand-in answers", "",
       QByteArray("echo 'Default application for \"x-scheme-handler/mailto\": courrier.desktop'"), kCourrierEntry,
       true, "courrier"},
      {"no tool at all", "", QByteArray(), kCourrierEntry, true, ""},
      {"the real gio, through the user's mimeapps.list", "exit 1", std::nullopt, kCourrierEntry, true,
       "courrier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(Path("bin")).removeRecursively();
    FakeDesktop desktop(Dir.path(), !c.gio.has_value());
    if (!c.xdgMime.isEmpty()) desktop.Tool("xdg-mime", c.xdgMime);
    if (c.gio && !c.gio->isEmpty()) desktop.Tool("gio", *c.gio);
    desktop.Entry("courrier.desktop", c.entry);
    if (c.program) FakeDesktop::Program(Path("bin/courrier"), "exit 0");
    {
      QFile list(Path("config/mimeapps.list"));
      ASSERT_TRUE(list.open(QIODevice::WriteOnly));
      list.write("[Default Applications]\nx-scheme-handler/mailto=courrier.desktop\n");
    }
    TMailProgramLookup lookup;
    const std::optional<QString> found = LookUp(lookup);
    ASSERT_TRUE(found.has_value()) << "no answer";
    EXPECT_EQ(*found, QString::fromUtf8(c.found).startsWith(u"bin/") ? Path(c.found) : S(c.found));
  }
}

TEST_F(AutostartTest, ALookupEndsAtItsDeadlineOrWhenAborted) {
  FakeDesktop desktop(Dir.path(), false);
  desktop.Tool("xdg-mime", "exec /bin/sleep 60");
  desktop.Entry("courrier.desktop", kCourrierEntry);
  QElapsedTimer took;
  took.start();
  TMailProgramLookup lookup;
  const std::optional<QString> found = LookUp(lookup);
  ASSERT_TRUE(found.has_value()) << "no answer";
  EXPECT_EQ(*found, QString());
  EXPECT_GE(took.elapsed(), kMailProgramDeadline.count() - 100);
  EXPECT_LT(took.elapsed(), 20000);

  // Aborted (or dropped with its owner): found never runs.
  bool ran = false;
  lookup.Start([&](const QString&) { ran = true; });
  lookup.Abort();
  {
    TMailProgramLookup dropped;
    dropped.Start([&](const QString&) { ran = true; });
    QTest::qWait(200);  // the stand-in runs
  }
  QTest::qWait(300);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mavik
