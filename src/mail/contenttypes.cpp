#include "mail/contenttypes.h"

#include <chrono>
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
// Reads a string value of an open key; an absent value reads as empty.
std::string ReadStringValue(HKEY key, const char* name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) throw EMailError("Impossible de lire la valeur '" + std::string(name) + "' du registre");
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    throw EMailError("Type de données incorrect pour '" + std::string(name) + "'");
  }
  std::string value(size, '\0');
  rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  if (rc != ERROR_SUCCESS) throw EMailError("Impossible de lire la valeur '" + std::string(name) + "' du registre");
  value.resize(size);
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

// The string value name of HKEY_CLASSES_ROOT\path; empty when the key or the
// value is missing.
std::string ReadClassesRootValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  struct TCloser {
    HKEY Key;
    ~TCloser() { RegCloseKey(Key); }
  } closer{key};
  return ReadStringValue(key, name);
}
#endif

}  // namespace

#ifdef _WIN32
std::string TWindowsContentTypes::ContentTypeOfExtension(std::string_view extension) const {
  // An empty name would open HKEY_CLASSES_ROOT itself; a "\" would reach
  // another key.
  if (extension.empty() || extension.find('\\') != std::string_view::npos) return {};
  return ReadClassesRootValue(std::string(extension), "Content Type");
}

std::string TWindowsContentTypes::ExtensionOfContentType(std::string_view contentType) const {
  if (contentType.empty() || contentType.find('\\') != std::string_view::npos) return {};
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
  std::string type = registry != nullptr ? registry->ContentTypeOfExtension(extension) : std::string();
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
