// Byte helpers shared by the message model's sources (message.cpp,
// messageparse.cpp, messagedecode.cpp, partscan.cpp, messagecompose.cpp); not
// part of the library's interface.
#pragma once
#include <cstring>
#include <string>
#include <string_view>

namespace mail::bytes {

// s up to, not including, its first NUL byte.
inline std::string_view UpToNul(std::string_view s) noexcept {
  const void* p = std::memchr(s.data(), '\0', s.size());
  return p ? s.substr(0, static_cast<std::size_t>(static_cast<const char*>(p) - s.data())) : s;
}

// s enclosed in double quotes, as written into a header parameter.
inline std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

}  // namespace mail::bytes
