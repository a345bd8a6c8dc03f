#include "mail/contenttypes.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "mail/asciicase.h"
#include "mail/mailerror.h"

namespace mail {
namespace {

using ascii::EqualNoCase;

constexpr const char* kDefaultContentType = "application/octet-stream";

std::unique_ptr<TContentTypeRegistry> MakeSystemRegistry() {
#ifdef _WIN32
  return std::make_unique<TWindowsContentTypes>();
#else
  return std::make_unique<TMimeTypesFiles>(TMimeTypesFiles::DefaultPaths());
#endif
}

struct TRegistrySlot {
  std::unique_ptr<TContentTypeRegistry> Registry;
  bool Installed = false;
};

TRegistrySlot& Slot() {
  static TRegistrySlot slot;
  return slot;
}

const TContentTypeRegistry* CurrentRegistry() {
  TRegistrySlot& slot = Slot();
  if (!slot.Installed) {
    slot.Registry = MakeSystemRegistry();
    slot.Installed = true;
  }
  return slot.Registry.get();
}

#ifdef _WIN32
// UTF-16 of UTF-8 text; false when text is not UTF-8.
bool WideOfUtf8(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (count <= 0) return false;
  wide.resize(static_cast<std::size_t>(count));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), count) == count;
}

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf8OfWide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(wide.size());
  const int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string text(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), count, nullptr, nullptr);
  return text;
}

// Reads the string value name (ASCII) of an open key; an absent value reads
// as empty. The stored text need not end in a NUL, and is taken as stored
// (REG_EXPAND_SZ is not expanded).
std::string ReadStringValue(HKEY key, const char* name) {
  std::wstring wideName;
  WideOfUtf8(name, wideName);
  std::wstring buffer;
  // A value that grows between two reads is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LONG rc = RegQueryValueExW(key, wideName.c_str(), nullptr, &type,
                                     buffer.empty() ? nullptr : reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw EMailError("Type de données incorrect pour '" + std::string(name) + "'");
    }
    if (rc == ERROR_MORE_DATA || (buffer.empty() && size > 0)) {
      buffer.assign(size / sizeof(wchar_t) + 1, L'\0');  // room for a NUL the value may lack
      continue;
    }
    buffer.resize(size / sizeof(wchar_t));
    if (const auto nul = buffer.find(L'\0'); nul != std::wstring::npos) buffer.resize(nul);
    return Utf8OfWide(buffer);
  }
  throw EMailError("Impossible de lire la valeur '" + std::string(name) + "' du registre");
}

// The string value name of HKEY_CLASSES_ROOT\path (UTF-8); empty when the key
// or the value is missing, or when path is not UTF-8.
std::string ReadClassesRootValue(std::string_view path, const char* name) {
  std::wstring widePath;
  if (!WideOfUtf8(path, widePath)) return {};
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, widePath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  struct TCloser {
    HKEY Key;
    ~TCloser() { RegCloseKey(Key); }
  } closer{key};
  return ReadStringValue(key, name);
}

// Whether name is one key name: an empty name would open HKEY_CLASSES_ROOT
// itself, a "\" would reach another key, and a NUL would end the name early.
bool IsOneKeyName(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}
#endif

}  // namespace

#ifdef _WIN32
std::string TWindowsContentTypes::ContentTypeOfExtension(std::string_view extension) const {
  if (!IsOneKeyName(extension)) return {};
  return ReadClassesRootValue(extension, "Content Type");
}

std::string TWindowsContentTypes::ExtensionOfContentType(std::string_view contentType) const {
  if (!IsOneKeyName(contentType)) return {};
  return ReadClassesRootValue("MIME\\Database\\Content Type\\" + std::string(contentType), "Extension");
}
#endif

TMimeTypesFiles::TMimeTypesFiles(std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      constexpr const char* kBlank = " \t\r\n\f\v";
      std::size_t pos = line.find_first_not_of(kBlank);
      if (pos == std::string::npos) continue;
      std::size_t stop = line.find_first_of(kBlank, pos);
      const std::string type = line.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
      while (stop != std::string::npos) {
        pos = line.find_first_not_of(kBlank, stop);
        if (pos == std::string::npos) break;
        stop = line.find_first_of(kBlank, pos);
        Entries.emplace_back(type, line.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos));
      }
    }
  }
}

std::vector<std::string> TMimeTypesFiles::DefaultPaths() {
  std::vector<std::string> paths;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    paths.push_back(std::string(home) + "/.mime.types");
  }
  paths.emplace_back("/etc/mime.types");
  return paths;
}

std::string TMimeTypesFiles::ContentTypeOfExtension(std::string_view extension) const {
  if (extension.size() < 2 || extension.front() != '.') return {};
  extension.remove_prefix(1);
  for (const auto& [type, ext] : Entries) {
    if (EqualNoCase(ext, extension)) return type;
  }
  return {};
}

std::string TMimeTypesFiles::ExtensionOfContentType(std::string_view contentType) const {
  if (contentType.empty()) return {};
  for (const auto& [type, ext] : Entries) {
    if (EqualNoCase(type, contentType)) return "." + ext;
  }
  return {};
}

TContentTypeTable::TContentTypeTable(std::vector<std::pair<std::string, std::string>> pairs)
    : Pairs(std::move(pairs)) {}

void TContentTypeTable::Add(std::string contentType, std::string extension) {
  Pairs.emplace_back(std::move(contentType), std::move(extension));
}

std::string TContentTypeTable::ContentTypeOfExtension(std::string_view extension) const {
  if (extension.empty()) return {};
  for (const auto& [type, ext] : Pairs) {
    if (EqualNoCase(ext, extension)) return type;
  }
  return {};
}

std::string TContentTypeTable::ExtensionOfContentType(std::string_view contentType) const {
  if (contentType.empty()) return {};
  for (const auto& [type, ext] : Pairs) {
    if (EqualNoCase(type, contentType)) return ext;
  }
  return {};
}

std::unique_ptr<TContentTypeRegistry> SetContentTypeRegistry(std::unique_ptr<TContentTypeRegistry> registry) {
  TRegistrySlot& slot = Slot();
  std::unique_ptr<TContentTypeRegistry> previous = std::move(slot.Registry);
  slot.Registry = std::move(registry);
  slot.Installed = true;
  return previous;
}

std::string ExtensionOfFile(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t separator = fileName.find_last_of("\\/:");
  if (separator != std::string_view::npos && separator > dot) return {};
  return std::string(fileName.substr(dot));
}

std::string ContentTypeOfFile(std::string_view fileName) {
  const std::string extension = ExtensionOfFile(fileName);
  if (extension.empty()) return kDefaultContentType;
  const TContentTypeRegistry* registry = CurrentRegistry();
  std::string type;
  try {
    if (registry != nullptr) type = registry->ContentTypeOfExtension(extension);
  } catch (const EMailError&) {
    // The file comes from a received message: a value of the user's registry
    // must not make that message unreadable.
  }
  return type.empty() ? std::string(kDefaultContentType) : type;
}

std::string ExtensionOfContentType(std::string_view contentType) {
  const TContentTypeRegistry* registry = CurrentRegistry();
  return registry != nullptr ? registry->ExtensionOfContentType(contentType) : std::string();
}

std::string FormatBoundary(std::uint32_t value) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(value));
  return std::string("boundary") + digits;
}

std::string MakeBoundary() {
  static std::mutex lock;
  static std::mt19937 generator(static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  std::uint32_t value = 0;
  {
    const std::lock_guard<std::mutex> guard(lock);
    value = static_cast<std::uint32_t>(generator());
  }
  return FormatBoundary(value);
}

}  // namespace mail
