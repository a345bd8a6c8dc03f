// The reader of the small JSON objects that OAuth2 servers send (RFC 8259):
// the failure of a SASL OAuth2 mechanism (RFC 7628 section 3.2.2, and
// XOAUTH2's), the token endpoint's answer (RFC 6749 section 5), the device
// authorization answer (RFC 8628 section 3.2). Pure function over bytes, no
// Qt, so that it runs in the fuzz targets and the table tests alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mavik {

// One member's value. A string is given decoded (escapes resolved, \u as
// UTF-8; a lone surrogate is refused); a number, true, false and null as
// their text ("3599", "true"); a nested object or array is checked and
// given as its text, as it came.
struct TJsonValue {
  enum class TKind { String, Number, Literal, Container };
  TKind Kind = TKind::String;
  std::string Text;
  bool IsString() const { return Kind == TKind::String; }
};
using TJsonMembers = std::map<std::string, TJsonValue>;

// The members of a top-level JSON object, by name. Nothing (nullopt) when
// text is not one JSON object with white space around it, when a name
// comes twice in an object, nested ones included (which of two values
// counts would be a guess), when
// containers nest deeper than maxDepth (the top object is depth 1), or when
// text is longer than maxBytes.
std::optional<TJsonMembers> ReadFlatJsonObject(std::string_view text, std::size_t maxBytes, int maxDepth);

// The text of a string member; empty when it is missing or not a string.
std::string JsonString(const TJsonMembers& members, const std::string& name);

}  // namespace mavik
