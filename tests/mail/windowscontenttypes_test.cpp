// The registry layer of the content types (Windows only): keys registered by
// the test under HKEY_LOCAL_MACHINE\Software\Classes, read back through
// HKEY_CLASSES_ROOT. Wine does not merge the per-user classes into
// HKEY_CLASSES_ROOT (Windows does), so the machine's classes are used; on
// Windows that needs an administrator, and the tests are skipped without one.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailunit.h"
#include "messagefixture.h"

namespace {

using namespace std::string_view_literals;

// A value to register: key (below Software\Classes), value name, type, data.
struct TRegistration {
  const wchar_t* Key;
  const wchar_t* Name;
  DWORD Type;
  std::string Data;
};

// The bytes of text in UTF-16, with or without its final NUL.
std::string Utf16(std::wstring_view text, bool withNul = true) {
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  if (withNul) bytes.append(sizeof(wchar_t), '\0');
  return bytes;
}

std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// Registers values for the duration of a test and removes their keys after it.
class WindowsClasses : public testing::Test {
protected:
  void TearDown() override {
    for (const std::wstring& key : Created) RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  }

  void Register(const std::vector<TRegistration>& registrations) {
    for (const TRegistration& r : registrations) {
      const std::wstring path = std::wstring(L"Software\\Classes\\") + r.Key;
      HKEY key = nullptr;
      const LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
      if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "HKEY_LOCAL_MACHINE\\Software\\Classes needs an administrator";
      ASSERT_EQ(rc, ERROR_SUCCESS);
      Created.push_back(path);
      const LONG set = RegSetValueExW(key, r.Name, 0, r.Type, reinterpret_cast<const BYTE*>(r.Data.data()),
                                      static_cast<DWORD>(r.Data.size()));
      RegCloseKey(key);
      ASSERT_EQ(set, ERROR_SUCCESS);
    }
  }

  std::vector<std::wstring> Created;
};

// What a lookup yields: a text, or nullopt when it raises mail::EMailError.
struct TLookup {
  std::string_view Query;
  std::optional<std::string> Expected;
};

template <typename Lookup>
void ExpectLookups(const std::vector<TLookup>& rows, Lookup lookup) {
  for (const TLookup& row : rows) {
    const std::string query(row.Query);
    if (row.Expected) {
      try {
        EXPECT_EQ(lookup(row.Query), *row.Expected) << query;
      } catch (const mail::EMailError& e) {
        ADD_FAILURE() << query << ": raised " << e.what();
      }
    } else {
      EXPECT_THROW(lookup(row.Query), mail::EMailError) << query;
    }
  }
}

TEST_F(WindowsClasses, ContentTypeOfExtension) {
  Register({
      {L".mavik-ext-text", L"Content Type", REG_SZ, Utf16(L"text/x-mavik")},
      {L".mavik-ext-novalue", L"PerceivedType", REG_SZ, Utf16(L"text")},
      {L".mavik-ext-expand", L"Content Type", REG_EXPAND_SZ, Utf16(L"text/x-mavik-expand")},
      {L".mavik-ext-unended", L"Content Type", REG_SZ, Utf16(L"text/x-mavik-unended", false)},
      {L".mavik-ext-empty", L"Content Type", REG_SZ, Utf16(L"")},
      {L".mavik-ext-nodata", L"Content Type", REG_SZ, ""},
      {L".mavik-ext-number", L"Content Type", REG_DWORD, Dword(1)},
      {L".mavik-ext-t\u00e9st", L"Content Type", REG_SZ, Utf16(L"text/x-mavik-t\u00e9st")},
      {L".mavik-ext-\u00e9", L"Content Type", REG_SZ, Utf16(L"text/x-mavik-latin")},
  });
  if (IsSkipped() || HasFatalFailure()) return;
  const mail::TWindowsContentTypes types;
  ExpectLookups(
      {
          {".mavik-ext-text", "text/x-mavik"},
          {".MAVIK-EXT-TEXT", "text/x-mavik"},                           // key names ignore case
          {".mavik-ext-absent", ""},                                     // no key
          {".mavik-ext-novalue", ""},                                    // no "Content Type"
          {".mavik-ext-expand", "text/x-mavik-expand"},                  // REG_EXPAND_SZ, taken as stored
          {".mavik-ext-unended", "text/x-mavik-unended"},                // no final NUL
          {".mavik-ext-empty", ""},                                      // a lone NUL
          {".mavik-ext-nodata", ""},                                     // no bytes at all
          {".mavik-ext-number", std::nullopt},                           // not a string
          {".mavik-ext-t\xC3\xA9st", "text/x-mavik-t\xC3\xA9st"},        // UTF-8 key and value
          {".mavik-ext-\xE9", ""},                                       // not UTF-8: names no key
          {".mavik-ext-text\0.x"sv, ""},                                 // a NUL does not end the name
          {"", ""},                                                      // the root itself
          {".mavik-ext-text\\..\\.mavik-ext-text", ""},                  // another key
      },
      [&](std::string_view q) { return types.ContentTypeOfExtension(q); });
}

TEST_F(WindowsClasses, ExtensionOfContentType) {
  Register({
      {L"MIME\\Database\\Content Type\\application/x-mavik-ct-text", L"Extension", REG_SZ, Utf16(L".mavik")},
      {L"MIME\\Database\\Content Type\\application/x-mavik-ct-novalue", L"CLSID", REG_SZ, Utf16(L"{0}")},
      {L"MIME\\Database\\Content Type\\application/x-mavik-ct-number", L"Extension", REG_BINARY, "\x01\x02"},
      {L"MIME\\Database\\Content Type\\application/x-mavik-ct-t\u00e9st", L"Extension", REG_SZ, Utf16(L".t\u00e9st")},
  });
  if (IsSkipped() || HasFatalFailure()) return;
  const mail::TWindowsContentTypes types;
  ExpectLookups(
      {
          {"application/x-mavik-ct-text", ".mavik"},
          {"APPLICATION/X-MAVIK-CT-TEXT", ".mavik"},
          {"application/x-mavik-ct-absent", ""},
          {"application/x-mavik-ct-novalue", ""},
          {"application/x-mavik-ct-number", std::nullopt},
          {"application/x-mavik-ct-t\xC3\xA9st", ".t\xC3\xA9st"},
          {"", ""},
      },
      [&](std::string_view q) { return types.ExtensionOfContentType(q); });
}

// A uuencoded file of a received message takes the type registered for its
// extension; a value that cannot be read as one counts as unknown, as on a
// system without it, and the message stays readable.
TEST_F(WindowsClasses, ReceivedFileTakesTheRegisteredTypeOrNone) {
  Register({
      {L".mavik-fill-number", L"Content Type", REG_DWORD, Dword(7)},
      {L".mavik-fill-t\u00e9st", L"Content Type", REG_SZ, Utf16(L"text/x-mavik-fill")},
  });
  if (IsSkipped() || HasFatalFailure()) return;
  const mailtest::ScopedContentTypes system(std::make_unique<mail::TWindowsContentTypes>());
  const std::pair<const char*, const char*> rows[] = {
      {"a.mavik-fill-number", "application/octet-stream"},
      {"a.mavik-fill-t\xC3\xA9st", "text/x-mavik-fill"},
  };
  for (const auto& [file, type] : rows) {
    mail::TMailMessage m;
    try {
      m.Fill(std::string("Subject: x\r\n\r\nbegin 644 ") + file + "\r\n#0V%T\r\n`\r\nend\r\n");
    } catch (const mail::EMailError& e) {
      ADD_FAILURE() << file << ": Fill raised " << e.what();
      continue;
    }
    ASSERT_EQ(m.SubParts.size(), 2u) << file;
    EXPECT_EQ(m.SubParts[1]->HeaderValue("Content-Type"), type) << file;
    EXPECT_EQ(m.SubParts[1]->Decoded, "Cat") << file;
  }
}

}  // namespace
