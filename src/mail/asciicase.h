// ASCII case folding shared by the library's sources; not part of the
// library's interface (mailunit.h does not include it). Bytes outside A-Z and
// a-z are never changed.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mail::ascii {

constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z lowered.
inline std::string Lowered(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// Whether a and b are the same bytes but for ASCII case.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Whether s begins with prefix but for ASCII case.
constexpr bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace mail::ascii
