// Content types of file extensions and extensions of content types, read
// from the system's associations; multipart boundaries.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

// The system's content-type associations, read only. Lookups that find
// nothing return an empty text; errors of the underlying store raise.
class TContentTypeRegistry {
public:
  virtual ~TContentTypeRegistry() = default;
  // The content type registered for extension (dot included, as ".txt").
  virtual std::string ContentTypeOfExtension(std::string_view extension) const = 0;
  // The extension, dot included, registered for contentType.
  virtual std::string ExtensionOfContentType(std::string_view contentType) const = 0;
};

#ifdef _WIN32
// HKEY_CLASSES_ROOT: "<extension>\Content Type" and
// "MIME\Database\Content Type\<type>\Extension", read through the
// registry's wide-character functions: names and values are UTF-8 here and
// UTF-16 in the registry. A name that is empty, not UTF-8, or holds a "\" or
// a NUL names no key. A missing key or value, or an empty one, reads as
// empty; a string value (REG_SZ, or REG_EXPAND_SZ taken as stored) need not
// end in a NUL. A value of another type raises EMailError
// "Type de données incorrect pour '<name>'", and a failed read "Impossible de
// lire la valeur '<name>' du registre".
class TWindowsContentTypes : public TContentTypeRegistry {
public:
  std::string ContentTypeOfExtension(std::string_view extension) const override;
  std::string ExtensionOfContentType(std::string_view contentType) const override;
};
#endif

// mime.types files ("type ext1 ext2 ..." lines, "#" comments), searched in
// the given order; the first file that lists a match wins. Files are read
// once, at construction; a missing file is skipped. Both lookups ignore ASCII
// case; an extension found for a type is the first one its line lists.
class TMimeTypesFiles : public TContentTypeRegistry {
public:
  explicit TMimeTypesFiles(std::vector<std::string> paths);
  // ~/.mime.types (when HOME is set), then /etc/mime.types.
  static std::vector<std::string> DefaultPaths();

  std::string ContentTypeOfExtension(std::string_view extension) const override;
  std::string ExtensionOfContentType(std::string_view contentType) const override;

private:
  std::vector<std::pair<std::string, std::string>> Entries;  // (type, extension without dot)
};

// An in-memory table of (content type, extension with dot) pairs, for tests.
// Both lookups ignore ASCII case; the first matching pair wins.
class TContentTypeTable : public TContentTypeRegistry {
public:
  TContentTypeTable() = default;
  explicit TContentTypeTable(std::vector<std::pair<std::string, std::string>> pairs);
  void Add(std::string contentType, std::string extension);

  std::string ContentTypeOfExtension(std::string_view extension) const override;
  std::string ExtensionOfContentType(std::string_view contentType) const override;

private:
  std::vector<std::pair<std::string, std::string>> Pairs;
};

// Installs the registry the lookups below use (from the GUI thread, like
// every lookup: there is no locking) and returns the previous one
// (nullptr when none had been installed yet). Until one is installed, the
// system's own is used: TWindowsContentTypes on Windows, TMimeTypesFiles
// over DefaultPaths() elsewhere. Installing nullptr makes every lookup find
// nothing.
std::unique_ptr<TContentTypeRegistry> SetContentTypeRegistry(
    std::unique_ptr<TContentTypeRegistry> registry);

// The extension of a file name: from its last "." on, dot included; empty
// when there is no dot after the last "\", "/" or ":".
std::string ExtensionOfFile(std::string_view fileName);

// The content type registered for the extension of fileName (a file received
// in a message); "application/octet-stream" when none is registered, and also
// when the registry raises: a value of the user's registry does not make a
// received message unreadable.
std::string ContentTypeOfFile(std::string_view fileName);

// The extension (dot included) registered for contentType, passed as the
// caller found it (no parameters); empty when none is registered.
std::string ExtensionOfContentType(std::string_view contentType);

// "boundary" followed by 8 upper-case hexadecimal digits of a fresh 32-bit
// random value (uniform, from a generator seeded once from a clock), as
// boundary0A1B2C3D. Callers quote it and may append a suffix.
std::string MakeBoundary();

// The boundary text of value: "boundary" and value as 8 upper-case
// hexadecimal digits, zero-padded.
std::string FormatBoundary(std::uint32_t value);

}  // namespace mail
