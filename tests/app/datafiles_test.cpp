// Where the program finds its data files: beside the executable, else in the
// installed data folder relative to it.
#include "app/datafiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace mavik {
namespace {

struct DataFileCase {
  const char* name;
  bool beside;     // bin/attente.wav exists
  bool installed;  // share/mavik/attente.wav exists
  const char* found;
};

class DataFileTest : public ::testing::TestWithParam<DataFileCase> {};

TEST_P(DataFileTest, Finds) {
  const DataFileCase& c = GetParam();
  QTemporaryDir prefix;
  ASSERT_TRUE(prefix.isValid());
  const QDir root(prefix.path());
  ASSERT_TRUE(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("share/mavik")));
  // A folder of the name never counts as the file.
  ASSERT_TRUE(root.mkpath(QStringLiteral("share/mavik/mavik.html")));
  auto touch = [&](const char* path) {
    QFile file(root.filePath(QString::fromUtf8(path)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  };
  if (c.beside) touch("bin/attente.wav");
  if (c.installed) touch("share/mavik/attente.wav");
  EXPECT_EQ(FindDataFile(root.filePath(QStringLiteral("bin")), QStringLiteral("attente.wav")),
            root.filePath(QString::fromUtf8(c.found)));
  EXPECT_EQ(FindDataFile(root.filePath(QStringLiteral("bin")), QStringLiteral("mavik.html")),
            root.filePath(QStringLiteral("bin/mavik.html")));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataFileTest,
    ::testing::Values(DataFileCase{"BuildTree", true, false, "bin/attente.wav"},
                      DataFileCase{"BesideWins", true, true, "bin/attente.wav"},
                      DataFileCase{"Installed", false, true, "share/mavik/attente.wav"},
                      DataFileCase{"NowhereNamesBeside", false, false, "bin/attente.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavik
