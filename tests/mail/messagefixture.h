// Helpers shared by the message model tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mail/mailunit.h"

namespace mailtest {

// A fixture message of tests/data/mail, its LF line ends turned into CR LF.
inline std::string LoadFixture(const std::string& name) {
  std::ifstream in(std::string(MAVIK_TEST_DATA) + "/mail/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text;
  for (const char c : raw.str()) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

// The lines of a text split at CR LF, for line-by-line comparisons; a final
// CR LF adds no empty line.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

inline std::vector<std::string> Lines(const mail::TStringList& list) {
  return {list.begin(), list.end()};
}

// Replaces every occurrence of what by with.
inline std::string ReplaceAll(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t p = s.find(what); !what.empty() && p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
  return s;
}

// A test name made of a fixture's file name: every byte that is not an ASCII
// letter or digit becomes "_".
inline std::string TestNameOf(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Installs a registry (by default a table of content types and extensions)
// for its lifetime, then puts back the registry it replaced.
class ScopedContentTypes {
public:
  explicit ScopedContentTypes(std::unique_ptr<mail::TContentTypeRegistry> registry)
      : previous_(mail::SetContentTypeRegistry(std::move(registry))) {}
  explicit ScopedContentTypes(std::vector<std::pair<std::string, std::string>> pairs)
      : ScopedContentTypes(std::make_unique<mail::TContentTypeTable>(std::move(pairs))) {}
  ~ScopedContentTypes() { mail::SetContentTypeRegistry(std::move(previous_)); }
  ScopedContentTypes(const ScopedContentTypes&) = delete;
  ScopedContentTypes& operator=(const ScopedContentTypes&) = delete;

private:
  std::unique_ptr<mail::TContentTypeRegistry> previous_;
};

}  // namespace mailtest
