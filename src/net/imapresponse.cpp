#include "net/imapresponse.h"

#include <algorithm>
#include <limits>

namespace mavik {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper(c);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ATOM-CHAR of section 9, with '\', '%' and '*' (flags, list wildcards) and
// 8-bit bytes, which some servers put in atoms; '[' opens a section.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '"' && c != ']' && c != '[';
}

// What bounds a literal.
enum class TLiteralBound { Line, Header, Message };

// The bound of the value of a FETCH item (section 7.4.2).
TLiteralBound BoundOfKey(std::string_view key) {
  const std::string upper = Uppered(key);
  const bool body = upper.starts_with("BODY[") || upper.starts_with("BINARY[");
  if (upper == "RFC822.HEADER") return TLiteralBound::Header;
  if (upper == "RFC822" || upper == "RFC822.TEXT") return TLiteralBound::Message;
  if (!body) return TLiteralBound::Line;
  const std::size_t open = upper.find('[');
  const std::size_t close = upper.rfind(']');
  const std::string_view section =
      close == std::string::npos ? std::string_view() : std::string_view(upper).substr(open + 1, close - open - 1);
  if (section.find("HEADER") != std::string_view::npos || section.find("MIME") != std::string_view::npos) {
    return TLiteralBound::Header;
  }
  return TLiteralBound::Message;
}

class TParser {
 public:
  TParser(std::string_view in, const TImapLimits& limits) : In_(in), Limits_(limits) {}

  TImapParse Run() {
    TImapParse result;
    const bool parsed = Response(result.Response);
    const bool needLine = Status_ == TImapParseStatus::NeedMore && NeedLineEnd_;
    const std::size_t line = (needLine ? In_.size() : Pos_) - MessageLiteralBytes_;
    if (line > Limits_.ResponseLine && (parsed || Status_ == TImapParseStatus::NeedMore)) {
      Status_ = TImapParseStatus::LineTooLong;
    }
    result.Status = parsed && Status_ == TImapParseStatus::Complete ? TImapParseStatus::Complete : Status_;
    if (result.Status == TImapParseStatus::Complete) {
      result.Consumed = Pos_;
    } else {
      result.Response = TImapResponse{};
      if (result.Status == TImapParseStatus::NeedMore) {
        result.Needed = Needed_;
        result.NeedLineEnd = NeedLineEnd_;
      }
    }
    return result;
  }

 private:
  bool Fail(TImapParseStatus status) {
    if (Status_ == TImapParseStatus::Complete) Status_ = status;
    return false;
  }
  bool Malformed() { return Fail(TImapParseStatus::Malformed); }
  // The bytes ran out while a line was read.
  bool MoreLine() {
    Needed_ = In_.size() + 1;
    NeedLineEnd_ = true;
    return Fail(TImapParseStatus::NeedMore);
  }
  bool AtEnd() const { return Pos_ >= In_.size(); }
  char Peek() const { return In_[Pos_]; }

  bool Count() {
    if (++Items_ > Limits_.Items) return Fail(TImapParseStatus::TooManyItems);
    return true;
  }

  // Expects c; false (NeedMore or Malformed) otherwise.
  bool Expect(char c) {
    if (AtEnd()) return MoreLine();
    if (Peek() != c) return Malformed();
    ++Pos_;
    return true;
  }

  bool Space() { return Expect(' '); }

  // Spaces, then CR LF. False when something else comes (not consumed:
  // Status_ untouched) unless that is a lone CR or the bytes end.
  // Returns 1 on CR LF, 0 when another byte follows, -1 on failure.
  int LineEnd() {
    std::size_t at = Pos_;
    while (at < In_.size() && In_[at] == ' ') ++at;
    if (at >= In_.size()) {
      Pos_ = at;
      MoreLine();
      return -1;
    }
    if (In_[at] == '\n') {
      Malformed();
      return -1;
    }
    if (In_[at] != '\r') return 0;
    if (at + 1 >= In_.size()) {
      Pos_ = at + 1;
      MoreLine();
      return -1;
    }
    if (In_[at + 1] != '\n') {
      Malformed();
      return -1;
    }
    Pos_ = at + 2;
    return 1;
  }

  // A run of token characters; empty when none.
  std::string_view Word() {
    const std::size_t from = Pos_;
    while (!AtEnd() && IsTokenChar(Peek())) ++Pos_;
    return In_.substr(from, Pos_ - from);
  }

  // The text up to CR LF (consumed); TEXT-CHAR excludes CR and LF.
  bool RestOfLine(std::string& text) {
    const std::size_t from = Pos_;
    while (!AtEnd() && Peek() != '\r' && Peek() != '\n') ++Pos_;
    if (AtEnd()) return MoreLine();
    text.assign(In_.substr(from, Pos_ - from));
    if (Peek() == '\n') return Malformed();
    ++Pos_;
    if (AtEnd()) return MoreLine();
    if (Peek() != '\n') return Malformed();
    ++Pos_;
    return true;
  }

  bool Response(TImapResponse& r) {
    if (AtEnd()) return MoreLine();
    if (Peek() == '+') {
      ++Pos_;
      r.Kind = TImapResponseKind::Continuation;
      if (AtEnd()) return MoreLine();
      if (Peek() == ' ') ++Pos_;
      return RespText(r, false);
    }
    if (Peek() == '*') {
      ++Pos_;
      r.Kind = TImapResponseKind::Untagged;
      if (!Space()) return false;
      return Untagged(r);
    }
    r.Kind = TImapResponseKind::Tagged;
    // tag: 1*<any ASTRING-CHAR except "+">
    const std::size_t from = Pos_;
    while (!AtEnd() && IsTokenChar(Peek()) && Peek() != '+' && Peek() != '%' && Peek() != '*') ++Pos_;
    if (AtEnd()) return MoreLine();
    if (Pos_ == from) return Malformed();
    r.Tag.assign(In_.substr(from, Pos_ - from));
    if (!Space()) return false;
    const std::string_view name = Word();
    if (AtEnd()) return MoreLine();
    r.Name = Uppered(name);
    if (r.Name != "OK" && r.Name != "NO" && r.Name != "BAD") return Malformed();
    return RespText(r, true);
  }

  bool Untagged(TImapResponse& r) {
    if (AtEnd()) return MoreLine();
    if (IsDigit(Peek())) {
      if (!Number(r.Number)) return false;
      r.HasNumber = true;
      if (!Space()) return false;
    }
    const std::string_view name = Word();
    if (AtEnd()) return MoreLine();
    if (name.empty()) return Malformed();
    r.Name = Uppered(name);
    if (r.Name == "OK" || r.Name == "NO" || r.Name == "BAD" || r.Name == "PREAUTH" || r.Name == "BYE") {
      if (r.HasNumber) return Malformed();
      return RespText(r, true);
    }
    if (r.Name == "SEARCH") return Search(r);
    if (r.Name == "FETCH") {
      if (!r.HasNumber) return Malformed();
      if (!Space()) return false;
      if (AtEnd()) return MoreLine();
      if (Peek() != '(') return Malformed();
      r.Items.emplace_back();
      if (!Count() || !List(r.Items.back(), 1, true)) return false;
      const int end = LineEnd();
      if (end == 0) return Malformed();
      return end == 1;
    }
    return Values(r.Items);
  }

  // resp-text (section 9): ["[" resp-text-code "]" SP] text; the text may be
  // missing, and so may the space after the code.
  bool RespText(TImapResponse& r, bool space) {
    if (space) {
      if (AtEnd()) return MoreLine();
      if (Peek() == ' ') {
        ++Pos_;
      } else if (Peek() != '\r') {
        return Malformed();
      }
    }
    if (AtEnd()) return MoreLine();
    if (Peek() == '[' && r.Kind != TImapResponseKind::Continuation) {
      ++Pos_;
      const std::size_t from = Pos_;
      while (!AtEnd() && IsTokenChar(Peek())) ++Pos_;
      if (AtEnd()) return MoreLine();
      if (Pos_ == from) return Malformed();
      r.Code = Uppered(In_.substr(from, Pos_ - from));
      if (Peek() == ' ') {
        ++Pos_;
        const std::size_t text = Pos_;
        while (!AtEnd() && Peek() != ']' && Peek() != '\r' && Peek() != '\n') ++Pos_;
        if (AtEnd()) return MoreLine();
        r.CodeText.assign(In_.substr(text, Pos_ - text));
      }
      if (!Expect(']')) return false;
      if (AtEnd()) return MoreLine();
      if (Peek() == ' ') ++Pos_;
    }
    return RestOfLine(r.Text);
  }

  bool Number(std::uint64_t& value) {
    value = 0;
    const std::size_t from = Pos_;
    while (!AtEnd() && IsDigit(Peek())) {
      const auto digit = static_cast<std::uint64_t>(Peek() - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return Malformed();
      value = value * 10 + digit;
      ++Pos_;
    }
    if (AtEnd()) return MoreLine();
    return Pos_ > from || Malformed();
  }

  // mailbox-data "SEARCH" *(SP nz-number) (section 7.2.5).
  bool Search(TImapResponse& r) {
    for (;;) {
      const int end = LineEnd();
      if (end != 0) return end == 1;
      if (!Space()) return false;
      const int after = LineEnd();
      if (after != 0) return after == 1;
      std::uint64_t n = 0;
      if (!Number(n) || !Count()) return false;
      r.Numbers.push_back(n);
    }
  }

  // Values separated by spaces up to CR LF.
  bool Values(std::vector<TImapValue>& items) {
    for (;;) {
      const int end = LineEnd();
      if (end != 0) return end == 1;
      if (!Space()) return false;
      const int after = LineEnd();
      if (after != 0) return after == 1;
      items.emplace_back();
      if (!Count() || !Value(items.back(), 0, TLiteralBound::Line)) return false;
    }
  }

  bool Value(TImapValue& v, int depth, TLiteralBound bound) {
    if (AtEnd()) return MoreLine();
    switch (Peek()) {
      case '(': return List(v, depth + 1, false);
      case '"': return Quoted(v);
      case '{': return Literal(v, bound);
      default: return Token(v);
    }
  }

  // An atom, a number, NIL, or a FETCH key with its section and partial.
  bool Token(TImapValue& v) {
    const std::size_t from = Pos_;
    Word();
    if (AtEnd()) return MoreLine();
    bool section = false;
    if (Peek() == '[') {
      if (Pos_ == from) return Malformed();
      section = true;
      if (!Section()) return false;
      if (AtEnd()) return MoreLine();
      if (Peek() == '<') {
        ++Pos_;
        std::uint64_t origin = 0;
        if (!Number(origin) || !Expect('>')) return false;
      }
      if (AtEnd()) return MoreLine();
    }
    const std::string_view text = In_.substr(from, Pos_ - from);
    if (text.empty()) return Malformed();
    if (!section && std::all_of(text.begin(), text.end(), IsDigit)) {
      std::uint64_t value = 0;
      for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return Malformed();
        value = value * 10 + digit;
      }
      v.Kind = TImapValue::TKind::Number;
      v.Number = value;
      return true;
    }
    if (!section && ImapAtomIs(text, "NIL")) {
      v.Kind = TImapValue::TKind::Nil;
      return true;
    }
    v.Kind = TImapValue::TKind::Atom;
    v.Text.assign(text);
    return true;
  }

  // The bracketed part of a FETCH key ("[" section-spec "]" in RFC 3501's
  // formal syntax): atoms, spaces, parenthesised header names, quoted
  // strings; no nesting of brackets.
  bool Section() {
    ++Pos_;  // '['
    int parens = 0;
    for (;;) {
      if (AtEnd()) return MoreLine();
      const char c = Peek();
      if (c == ']' && parens == 0) {
        ++Pos_;
        return true;
      }
      if (c == '(') {
        if (++parens > 1) return Malformed();
      } else if (c == ')') {
        if (--parens < 0) return Malformed();
      } else if (c == '"') {
        TImapValue ignored;
        if (!Quoted(ignored)) return false;
        continue;
      } else if (c != ' ' && !IsTokenChar(c)) {
        return Malformed();
      }
      ++Pos_;
    }
  }

  bool Quoted(TImapValue& v) {
    ++Pos_;  // DQUOTE
    v.Kind = TImapValue::TKind::String;
    for (;;) {
      if (AtEnd()) return MoreLine();
      const char c = Peek();
      if (c == '"') {
        ++Pos_;
        return true;
      }
      if (c == '\r' || c == '\n') return Malformed();
      if (c == '\\') {
        ++Pos_;
        if (AtEnd()) return MoreLine();
        if (Peek() != '"' && Peek() != '\\') return Malformed();
      }
      v.Text.push_back(Peek());
      ++Pos_;
    }
  }

  // literal = "{" number "}" CRLF *CHAR8 (section 4.3); "{n+}" of RFC 7888
  // is taken too.
  bool Literal(TImapValue& v, TLiteralBound bound) {
    ++Pos_;  // '{'
    std::uint64_t size = 0;
    if (AtEnd()) return MoreLine();
    if (!IsDigit(Peek())) return Malformed();
    if (!Number(size)) return false;
    if (Peek() == '+') ++Pos_;
    if (!Expect('}') || !Expect('\r') || !Expect('\n')) return false;
    const std::size_t line = Pos_ - MessageLiteralBytes_;
    switch (bound) {
      case TLiteralBound::Header:
        if (size > Limits_.HeaderLiteral - std::min(HeaderBytes_, Limits_.HeaderLiteral)) {
          return Fail(TImapParseStatus::LiteralTooLarge);
        }
        break;
      case TLiteralBound::Message:
        if (size > Limits_.MessageLiteral - std::min(MessageBytes_, Limits_.MessageLiteral)) {
          return Fail(TImapParseStatus::LiteralTooLarge);
        }
        break;
      case TLiteralBound::Line:
        if (line > Limits_.ResponseLine || size > Limits_.ResponseLine - line) {
          return Fail(TImapParseStatus::LineTooLong);
        }
        break;
    }
    if (In_.size() - Pos_ < size) {
      Needed_ = Pos_ + static_cast<std::size_t>(size) + 1;
      NeedLineEnd_ = false;
      return Fail(TImapParseStatus::NeedMore);
    }
    const auto n = static_cast<std::size_t>(size);
    v.Kind = TImapValue::TKind::String;
    v.Literal = true;
    v.Text.assign(In_.substr(Pos_, n));
    Pos_ += n;
    if (bound != TLiteralBound::Line) MessageLiteralBytes_ += n;
    if (bound == TLiteralBound::Header) HeaderBytes_ += n;
    if (bound == TLiteralBound::Message) MessageBytes_ += n;
    return true;
  }

  // "(" [value *(SP value)] ")"; fetch: the list of a FETCH response, whose
  // keys say what bounds their literal values.
  bool List(TImapValue& v, int depth, bool fetch) {
    if (depth > Limits_.Nesting) return Fail(TImapParseStatus::TooDeep);
    ++Pos_;  // '('
    v.Kind = TImapValue::TKind::List;
    for (;;) {
      if (AtEnd()) return MoreLine();
      if (Peek() == ')') {
        ++Pos_;
        return true;
      }
      if (!v.Items.empty() && !Space()) return false;
      if (AtEnd()) return MoreLine();
      TLiteralBound bound = TLiteralBound::Line;
      if (fetch && v.Items.size() % 2 == 1 && v.Items.back().Kind == TImapValue::TKind::Atom) {
        bound = BoundOfKey(v.Items.back().Text);
      }
      v.Items.emplace_back();
      if (!Count() || !Value(v.Items.back(), depth, bound)) return false;
    }
  }

  std::string_view In_;
  const TImapLimits& Limits_;
  std::size_t Pos_ = 0;
  std::size_t MessageLiteralBytes_ = 0;  // bytes of header and message literals taken
  std::size_t HeaderBytes_ = 0;          // of header literals
  std::size_t MessageBytes_ = 0;         // of message literals
  int Items_ = 0;
  TImapParseStatus Status_ = TImapParseStatus::Complete;
  std::size_t Needed_ = 0;
  bool NeedLineEnd_ = false;
};

}  // namespace

bool ImapAtomIs(std::string_view atom, std::string_view word) {
  return atom.size() == word.size() &&
         std::equal(atom.begin(), atom.end(), word.begin(), [](char a, char b) { return Upper(a) == Upper(b); });
}

TImapParse ParseImapResponse(std::string_view bytes, const TImapLimits& limits) {
  return TParser(bytes, limits).Run();
}

}  // namespace mavik
