#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "mail/mailunit.h"
#include "messagefixture.h"

namespace {

// Installs an in-memory table for the duration of a test.
class ContentTypes : public testing::Test {
protected:
  mailtest::ScopedContentTypes Types{
      {{"image/jpeg", ".jpg"}, {"image/jpeg", ".jpeg"}, {"text/plain", ".txt"}, {"", ".nothing"}}};
};

TEST(ExtensionOfFile, Forms) {
  const std::pair<const char*, const char*> rows[] = {
      {"a.txt", ".txt"},   {"a.b.c", ".c"},        {"README", ""},   {"file.", "."},
      {"dir.d\\file", ""}, {"dir.d/file", ""},     {"C:file", ""},   {"C:.profile", ".profile"},
      {"", ""},            {"dir\\a.JPG", ".JPG"},
  };
  for (const auto& [name, ext] : rows) EXPECT_EQ(mail::ExtensionOfFile(name), ext) << name;
}

TEST_F(ContentTypes, ContentTypeOfFile) {
  const std::pair<const char*, const char*> rows[] = {
      {"photo.jpg", "image/jpeg"},
      {"PHOTO.JPEG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"README", "application/octet-stream"},        // no dot
      {"file.", "application/octet-stream"},         // ends in a dot
      {"x.nothing", "application/octet-stream"},     // registered without a content type
      {"x.unknown", "application/octet-stream"},     // not registered
      {"dir.txt\\file", "application/octet-stream"}  // the dot is in a folder name
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(mail::ContentTypeOfFile(name), type) << name;
}

TEST_F(ContentTypes, ExtensionOfContentType) {
  EXPECT_EQ(mail::ExtensionOfContentType("image/jpeg"), ".jpg");
  EXPECT_EQ(mail::ExtensionOfContentType("IMAGE/JPEG"), ".jpg");
  EXPECT_EQ(mail::ExtensionOfContentType("text/plain"), ".txt");
  EXPECT_EQ(mail::ExtensionOfContentType("application/x-unknown"), "");
  EXPECT_EQ(mail::ExtensionOfContentType(""), "");
}

// A registry whose store cannot be read, as a value of the wrong type makes it.
class TUnreadableRegistry : public mail::TContentTypeRegistry {
public:
  std::string ContentTypeOfExtension(std::string_view) const override {
    throw mail::EMailError("Type de données incorrect pour 'Content Type'");
  }
  std::string ExtensionOfContentType(std::string_view) const override {
    throw mail::EMailError("Type de données incorrect pour 'Extension'");
  }
};

// The type of a received file: the user's registry must not make the message
// unreadable.
TEST(ContentTypeOfFile, UnreadableRegistryCountsAsUnknown) {
  const mailtest::ScopedContentTypes types(std::make_unique<TUnreadableRegistry>());
  EXPECT_EQ(mail::ContentTypeOfFile("a.txt"), "application/octet-stream");
}

TEST_F(ContentTypes, NoRegistryFindsNothing) {
  auto table = mail::SetContentTypeRegistry(nullptr);
  EXPECT_EQ(mail::ContentTypeOfFile("a.txt"), "application/octet-stream");
  EXPECT_EQ(mail::ExtensionOfContentType("text/plain"), "");
  mail::SetContentTypeRegistry(std::move(table));
  EXPECT_EQ(mail::ContentTypeOfFile("a.txt"), "text/plain");
}

class MimeTypesFiles : public testing::Test {
protected:
  // A folder of its own: the same test may run at once in another build.
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (unsigned n = std::random_device{}();; ++n) {
      Dir = std::filesystem::temp_directory_path() / ("mavik-mime-" + name + "-" + std::to_string(n));
      if (std::filesystem::create_directory(Dir)) break;
    }
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  std::string Write(const char* name, const std::string& text) {
    const auto path = Dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path Dir;
};

TEST_F(MimeTypesFiles, UserFileFirstThenSystemFile) {
  const std::string user = Write("user.types", "# mine\r\ntext/x-mine\tTXT  mine\r\n");
  const std::string system = Write("system.types",
                                   "# comment text/fake fake\n"
                                   "\n"
                                   "text/plain\t\t\t\t\ttxt text conf # trailing comment\n"
                                   "image/jpeg jpeg jpg jpe\n"
                                   "application/x-empty\n");
  const mail::TMimeTypesFiles files({Dir.string() + "/missing.types", user, system});
  EXPECT_EQ(files.ContentTypeOfExtension(".txt"), "text/x-mine");
  EXPECT_EQ(files.ContentTypeOfExtension(".conf"), "text/plain");
  EXPECT_EQ(files.ContentTypeOfExtension(".JPG"), "image/jpeg");
  EXPECT_EQ(files.ContentTypeOfExtension(".fake"), "");
  EXPECT_EQ(files.ContentTypeOfExtension("."), "");
  EXPECT_EQ(files.ContentTypeOfExtension(""), "");
  EXPECT_EQ(files.ExtensionOfContentType("image/JPEG"), ".jpeg");
  EXPECT_EQ(files.ExtensionOfContentType("text/plain"), ".txt");
  EXPECT_EQ(files.ExtensionOfContentType("application/x-empty"), "");
  EXPECT_EQ(files.ExtensionOfContentType("trailing"), "");
}

TEST_F(MimeTypesFiles, DefaultPaths) {
  const char* home = std::getenv("HOME");
  const auto paths = mail::TMimeTypesFiles::DefaultPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/etc/mime.types");
  if (home != nullptr && *home != '\0') {
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths.front(), std::string(home) + "/.mime.types");
  }
}

#ifndef _WIN32
// The system's own table (Debian's media-types package); Windows keeps its
// associations in the registry instead (windowscontenttypes_test.cpp).
TEST_F(MimeTypesFiles, SystemTable) {
  ASSERT_TRUE(std::filesystem::exists("/etc/mime.types")) << "media-types is not installed";
  const mail::TMimeTypesFiles files({"/etc/mime.types"});
  EXPECT_EQ(files.ContentTypeOfExtension(".txt"), "text/plain");
  EXPECT_EQ(files.ContentTypeOfExtension(".pdf"), "application/pdf");
  EXPECT_EQ(files.ExtensionOfContentType("application/pdf"), ".pdf");
  EXPECT_EQ(files.ExtensionOfContentType("application/x-mavik-unknown"), "");
}
#endif

TEST(MakeBoundary, Format) {
  EXPECT_EQ(mail::FormatBoundary(0xABC), "boundary00000ABC");
  EXPECT_EQ(mail::FormatBoundary(0), "boundary00000000");
  EXPECT_EQ(mail::FormatBoundary(0x0A1B2C3D), "boundary0A1B2C3D");
  EXPECT_EQ(mail::FormatBoundary(0xFFFFFFFF), "boundaryFFFFFFFF");

  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    const std::string b = mail::MakeBoundary();
    ASSERT_EQ(b.size(), 16u);
    ASSERT_EQ(b.substr(0, 8), "boundary");
    for (const char c : b.substr(8)) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << b;
    ASSERT_NE(b, previous);
    previous = b;
    seen.insert(b);
  }
  // 1000 draws of 32 bits: a repeat is all but impossible for a uniform generator.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
