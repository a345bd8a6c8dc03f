#include "mail/headerutil.h"

#include <algorithm>

#include "mail/asciicase.h"
#include "mail/codecs.h"
#include "mail/linesplitter.h"

namespace mail {
namespace {

using ascii::EqualNoCase;
using ascii::Lower;
using ascii::Upper;

std::string_view TrimView(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Removes one pair of enclosing double quotes.
std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

bool IsLinearWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether charset (an RFC 2231 "*language" suffix allowed) is a UTF-16 or
// UTF-32 form: "utf-16", "UTF-16BE", "utf-32le", ...
bool IsWideCharset(std::string_view charset) {
  return ascii::StartsWithNoCase(charset, "utf-16") || ascii::StartsWithNoCase(charset, "utf-32");
}

// One encoded word found at the start of a scan.
struct TWord {
  std::size_t Start = 0;  // the "=" of "=?"
  std::size_t End = 0;    // one past the "=" of the closing "?="
  std::string_view Charset;
  std::string Bytes;
};

// Finds and decodes the next encoded word at or after from. False when there
// is none or the first one found is malformed (decoding stops there).
bool NextEncodedWord(std::string_view text, std::size_t from, TWord& word) {
  const std::size_t p = text.find("=?", from);
  if (p == std::string_view::npos) return false;
  const std::size_t q1 = text.find('?', p + 2);
  if (q1 == std::string_view::npos) return false;
  std::size_t q3 = text.find("?=", q1 + 1);
  if (q3 == std::string_view::npos) return false;
  // One step forward, so that Q data starting with an escape ("?Q?=E9...")
  // passes the "?=" it begins with.
  if (const std::size_t r = text.find('?', q3 + 2); r != std::string_view::npos && r + 1 < text.size() &&
                                                      text[r + 1] == '=') {
    q3 = r;
  }
  const std::string_view inner = text.substr(q1 + 1, q3 - q1 - 1);
  char letter = 'Q';
  if (inner.size() >= 2 && inner[1] == '?') {
    const char c = Upper(inner[0]);
    if (c == 'B' || c == 'U') letter = c;
  }
  const std::string_view data = inner.size() >= 2 ? inner.substr(2) : std::string_view{};
  word.Start = p;
  word.End = q3 + 2;
  word.Charset = text.substr(p + 2, q1 - p - 2);
  switch (letter) {
    case 'B':
      word.Bytes = DecodeBase64(data);
      break;
    case 'U':
      word.Bytes = DecodeUULine(data);
      break;
    default: {
      std::string spaced(data);
      for (char& c : spaced) {
        if (c == '_') c = ' ';
      }
      word.Bytes = DecodeQuotedPrintableText(spaced);
      break;
    }
  }
  // Every character of UTF-16 and UTF-32 text holds zero bytes: the word is
  // kept whole (RFC 2781).
  if (letter != 'Q' && !IsWideCharset(word.Charset)) {
    if (const auto nul = word.Bytes.find('\0'); nul != std::string::npos) word.Bytes.resize(nul);
  }
  return true;
}

// Walks the encoded words of text, calling plain(bytes) for ordinary text and
// encoded(charset, bytes) for each decoded word, in order.
template <typename Plain, typename Encoded>
void WalkEncodedWords(std::string_view text, Plain plain, Encoded encoded) {
  text = TrimView(text);
  std::size_t pos = 0;
  bool afterWord = false;
  TWord word;
  while (NextEncodedWord(text, pos, word)) {
    const std::string_view gap = text.substr(pos, word.Start - pos);
    // RFC 2047 section 6.2: white space between adjacent encoded words goes.
    if (!(afterWord && IsLinearWhiteSpace(gap)) && !gap.empty()) plain(gap);
    encoded(word.Charset, word.Bytes);
    pos = word.End;
    afterWord = true;
  }
  if (pos < text.size()) plain(text.substr(pos));
}

}  // namespace

std::string TrimSpaces(std::string_view text) { return std::string(TrimView(text)); }

std::string TrimLeftSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string TrimRightSpaces(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  WalkEncodedWords(
      text, [&](std::string_view bytes) { out += bytes; },
      [&](std::string_view, std::string_view bytes) { out += bytes; });
  return out;
}

std::vector<TEncodedRun> DecodeEncodedWordRuns(std::string_view text) {
  std::vector<TEncodedRun> runs;
  auto add = [&](std::string_view charset, std::string_view bytes) {
    if (bytes.empty()) return;
    if (!runs.empty() && EqualNoCase(runs.back().Charset, charset)) {
      runs.back().Bytes += bytes;
    } else {
      runs.push_back(TEncodedRun{std::string(charset), std::string(bytes)});
    }
  };
  WalkEncodedWords(
      text, [&](std::string_view bytes) { add({}, bytes); },
      [&](std::string_view charset, std::string_view bytes) {
        // RFC 2231 section 5: "charset*language".
        charset = charset.substr(0, charset.find('*'));
        add(charset, bytes);
      });
  return runs;
}

std::string HeaderEntriesNamed(std::string_view header, std::span<const std::string_view> names) {
  std::string kept;
  bool keeping = false;
  bool entry = false;  // an entry has begun: a line with a space or a tab first continues it
  for (TLineSplitter lines(header, TLineRule::CrLf); lines.Valid(); lines.Advance()) {
    std::string_view line = lines.Line();
    // As the parser reads a line: CRs before its line end are of the end.
    if (lines.End() < lines.NextStart())
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view bytes = header.substr(lines.Start(), lines.NextStart() - lines.Start());
    if (line.empty()) {
      kept.append(bytes);
      break;
    }
    if (!entry || (line[0] != ' ' && line[0] != '\t')) {
      entry = true;
      const std::size_t colon = line.find(':');
      // The parser trims a name of its spaces: leading ones are possible on
      // the first line only, which nothing can continue.
      std::string_view name = line.substr(0, colon);
      name.remove_prefix(std::min(name.size(), name.find_first_not_of(' ')));
      keeping = colon != std::string_view::npos &&
                std::any_of(names.begin(), names.end(), [name](std::string_view n) { return EqualNoCase(name, n); });
    }
    if (keeping) kept.append(bytes);
  }
  return kept;
}

std::string NormalizeHeaderLine(std::string_view line) {
  std::string name;
  std::string value;
  std::string quoted;
  bool inName = true;
  bool inQuotes = false;
  name.reserve(32);
  value.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inName) {
      if (c == ':') {
        name += ':';
        inName = false;
        value.clear();
      } else if (name.empty() || name.back() == '-') {
        name += Upper(c);
      } else if ((c == 'D' || c == 'd') && name.size() >= 2 && name.ends_with("-I") && i + 1 < line.size() &&
                 line[i + 1] == ':') {
        name += 'D';
      } else {
        name += Lower(c);
      }
    } else if (c == '"') {
      if (inQuotes) {
        quoted += '"';
        value += quoted;
        quoted.clear();
      } else {
        quoted.assign(1, '"');
      }
      inQuotes = !inQuotes;
    } else if (inQuotes) {
      quoted += c;
    } else if (c == ' ') {
      while (!value.empty() && value.back() == ' ') value.pop_back();
      value += ' ';
    } else {
      value += c;
    }
  }
  // An unterminated quoted string is kept, not dropped.
  if (inQuotes) value += quoted;
  std::string out(TrimView(name));
  out += ' ';
  const std::string_view trimmed = TrimView(value);
  out += trimmed;
  // A lone CR is a byte of the line. Left last by the trimming, it would join
  // the CR LF the entry is written back with (CR CR LF is one line end) and
  // be lost: one of the spaces that followed it stays.
  if (!trimmed.empty() && trimmed.back() == '\r' && trimmed.data() + trimmed.size() < value.data() + value.size())
    out += ' ';
  return out;
}

namespace {

// Where the value of a header line lies: after the first colon outside double
// quotes (Colon is npos when there is none), up to the first ";" outside
// quotes after it (Stop is the line's size when there is none).
struct TValueSpan {
  std::size_t Colon = std::string_view::npos;
  std::size_t Stop = 0;
};

TValueSpan FindValue(std::string_view line) {
  TValueSpan span;
  span.Stop = line.size();
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ':' && span.Colon == std::string_view::npos) {
      span.Colon = i;
    } else if (!quoted && c == ';' && span.Colon != std::string_view::npos) {
      span.Stop = i;
      break;
    }
  }
  return span;
}

}  // namespace

std::string GetLineValue(std::string_view line) {
  const TValueSpan span = FindValue(line);
  if (span.Colon == std::string_view::npos) return {};
  return Unquote(TrimView(line.substr(span.Colon + 1, span.Stop - span.Colon - 1)));
}

std::string SetLineValue(std::string_view line, std::string_view value) {
  const TValueSpan span = FindValue(line);
  if (span.Colon == std::string_view::npos) return std::string(line);
  std::string out;
  const std::string_view v = TrimView(value);
  out.reserve(line.size() + v.size() + 1);
  out.append(line.substr(0, span.Colon + 1));
  out += ' ';
  out += v;
  out.append(line.substr(span.Stop));
  return out;
}

namespace {

// Scans the parameter zone of a line prepared by PrepareParamLine. At each
// unquoted "=" there, the name collected since the last separator is compared
// with name and onEquals(position, matched) is called; returning false stops
// the scan. While the last comparison matched, every other character up to
// the next unquoted ";" or "=" goes to onValueChar(c).
template <typename OnEquals, typename OnValueChar>
void ScanParams(std::string_view line, std::string_view name, OnEquals onEquals, OnValueChar onValueChar) {
  const std::string_view wanted = TrimView(name);
  std::string collected;
  bool quoted = false;
  int zone = 0;  // 0 name, 1 value, 2 parameters
  bool matched = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && zone == 0 && c == ':') {
      zone = 1;
      continue;
    }
    if (!quoted && zone == 1 && c == ';') {
      zone = 2;
      continue;
    }
    if (zone != 2) continue;
    if (!quoted && c == ';') {
      matched = false;
      collected.clear();
    } else if (!quoted && c == '=') {
      matched = EqualNoCase(TrimView(collected), wanted);
      collected.clear();
      if (!onEquals(i, matched)) return;
    } else if (matched) {
      onValueChar(c);
    } else {
      collected += c;
    }
  }
}

std::string PrepareParamLine(std::string_view line) {
  std::string l(TrimView(line));
  if (l.empty() || l.back() != ';') l += ';';
  return l;
}

}  // namespace

std::string GetLineParam(std::string_view line, std::string_view name) {
  const std::string l = PrepareParamLine(line);
  std::string result;
  bool found = false;
  // The first "=" after the matching name's own ends its value: a repeated
  // parameter is not appended to it.
  ScanParams(
      l, name,
      [&](std::size_t, bool matched) {
        if (found) return false;
        found = matched;
        return true;
      },
      [&](char c) { result += c; });
  return Unquote(TrimView(result));
}

std::string SetLineParam(std::string_view line, std::string_view name, std::string_view value) {
  const std::string l = PrepareParamLine(line);
  std::size_t regionStart = std::string::npos;
  std::size_t regionEnd = std::string::npos;
  ScanParams(
      l, name,
      [&](std::size_t i, bool matched) {
        if (matched) regionStart = i + 1;
        return !matched;
      },
      [](char) {});
  if (regionStart != std::string::npos) {
    // The region ends at the next unquoted ";" (there is always one: the line ends in it).
    bool quoted = false;
    for (std::size_t i = regionStart; i < l.size(); ++i) {
      if (l[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && l[i] == ';') {
        regionEnd = i;
        break;
      }
    }
    // An unterminated quote swallows the final ";": the region runs to the end.
    if (regionEnd == std::string::npos) regionEnd = l.size();
  }
  const std::string_view base = std::string_view(l).substr(0, l.size() - 1);
  const std::string_view v = TrimView(value);
  std::string out;
  if (regionStart != std::string::npos) {
    const std::size_t stop = regionEnd < base.size() ? regionEnd : base.size();
    out.reserve(base.size() + v.size());
    out.append(base.substr(0, regionStart));
    out += v;
    out.append(base.substr(stop));
  } else {
    const std::string_view n = TrimView(name);
    out.reserve(base.size() + n.size() + v.size() + 3);
    out.append(base);
    out += "; ";
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

namespace {

// The index of the occurrence-th line (0-based) of lines that begins with
// prefix in any ASCII case, or -1.
template <typename Lines>
int FindPrefixedLine(const Lines& lines, std::string_view prefix, int occurrence) {
  int index = 0;
  int seen = 0;
  for (const std::string_view line : lines) {
    if (ascii::StartsWithNoCase(line, prefix) && seen++ == occurrence) return index;
    ++index;
  }
  return -1;
}

}  // namespace

int FindHeaderLine(std::span<const std::string> lines, std::string_view prefix, int occurrence) {
  return FindPrefixedLine(lines, prefix, occurrence);
}

int FindHeaderLine(const TStringList* lines, std::string_view prefix, int occurrence) {
  if (lines == nullptr) return -1;
  return FindPrefixedLine(*lines, prefix, occurrence);
}

bool IsIPAddress(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace mail
