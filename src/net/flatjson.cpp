#include "net/flatjson.h"

#include <cstdint>
#include <set>

namespace mavik {

namespace {

class TJsonReader {
 public:
  TJsonReader(std::string_view text, int maxDepth) : Text_(text), MaxDepth_(maxDepth) {}

  std::optional<TJsonMembers> Object() {
    TJsonMembers members;
    Space();
    if (!Take('{')) return std::nullopt;
    Space();
    if (!Take('}')) {
      for (;;) {
        Space();
        std::string name;
        if (!String(name)) return std::nullopt;
        Space();
        if (!Take(':')) return std::nullopt;
        Space();
        TJsonValue value;
        if (!Value(value, 2)) return std::nullopt;
        if (!members.emplace(std::move(name), std::move(value)).second) return std::nullopt;
        Space();
        if (Take(',')) continue;
        if (Take('}')) break;
        return std::nullopt;
      }
    }
    Space();
    if (At_ != Text_.size()) return std::nullopt;
    return members;
  }

 private:
  bool Take(char c) {
    if (At_ < Text_.size() && Text_[At_] == c) {
      ++At_;
      return true;
    }
    return false;
  }
  void Space() {
    while (At_ < Text_.size() && (Text_[At_] == ' ' || Text_[At_] == '\t' || Text_[At_] == '\r' || Text_[At_] == '\n')) {
      ++At_;
    }
  }
  bool Hex4(std::uint32_t& value) {
    if (Text_.size() - At_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Text_[At_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') value |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= std::uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  static void Utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  // A string; its bytes are kept as they came (no UTF-8 check: a value is
  // compared or sent on, never shown unchecked).
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (At_ < Text_.size()) {
      const char c = Text_[At_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (At_ == Text_.size()) return false;
      const char e = Text_[At_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Digits() {
    const std::size_t start = At_;
    while (At_ < Text_.size() && Text_[At_] >= '0' && Text_[At_] <= '9') ++At_;
    return At_ > start;
  }
  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (At_ < Text_.size() && (Text_[At_] == 'e' || Text_[At_] == 'E')) {
      ++At_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Word(std::string_view word) {
    if (Text_.substr(At_, word.size()) != word) return false;
    At_ += word.size();
    return true;
  }
  // A value at depth (the depth of the container it would open).
  bool Value(TJsonValue& out, int depth) {
    if (At_ == Text_.size()) return false;
    const std::size_t start = At_;
    const char c = Text_[At_];
    using K = TJsonValue::TKind;
    if (c == '"') {
      out.Kind = K::String;
      return String(out.Text);
    }
    if (c == '{' || c == '[') {
      out.Kind = K::Container;
      if (!Container(depth)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      out.Kind = K::Literal;
      if (!Word(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else {
      out.Kind = K::Number;
      if (!Number()) return false;
    }
    out.Text.assign(Text_.substr(start, At_ - start));
    return true;
  }
  bool Container(int depth) {
    if (depth > MaxDepth_) return false;
    const char close = Text_[At_] == '{' ? '}' : ']';
    ++At_;
    Space();
    if (Take(close)) return true;
    std::set<std::string> names;
    for (;;) {
      Space();
      if (close == '}') {
        std::string name;
        if (!String(name) || !names.insert(std::move(name)).second) return false;
        Space();
        if (!Take(':')) return false;
        Space();
      }
      TJsonValue ignored;
      if (!Value(ignored, depth + 1)) return false;
      Space();
      if (Take(',')) continue;
      return Take(close);
    }
  }

  std::string_view Text_;
  int MaxDepth_;
  std::size_t At_ = 0;
};

}  // namespace

std::optional<TJsonMembers> ReadFlatJsonObject(std::string_view text, std::size_t maxBytes, int maxDepth) {
  if (text.size() > maxBytes || maxDepth < 1) return std::nullopt;
  return TJsonReader(text, maxDepth).Object();
}

std::string JsonString(const TJsonMembers& members, const std::string& name) {
  const auto it = members.find(name);
  return it == members.end() || !it->second.IsString() ? std::string() : it->second.Text;
}

}  // namespace mavik
