// Every message of the real corpora (scripts/fetch-corpora) through the read
// path and back, and compared field by field with Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.h"
#include "mail/mailunit.h"
#include "roundtrip.h"

namespace {

// Every kStep-th message is read (1: all).
constexpr std::size_t kStep = MAVIK_CORPUS_STEP;

struct Slice {
  const char* name;    // prefix of the message names
  const char* folder;  // below the corpora root
};

void PrintTo(const Slice& slice, std::ostream* os) { *os << slice.name; }

const Slice kSlices[] = {
    {"spamassassin/easy-ham-1", "spamassassin/data/easy-ham-1"},
    {"spamassassin/easy-ham-2", "spamassassin/data/easy-ham-2"},
    {"spamassassin/hard-ham-1", "spamassassin/data/hard-ham-1"},
    {"spamassassin/spam-1", "spamassassin/data/spam-1"},
    {"spamassassin/spam-2", "spamassassin/data/spam-2"},
    {"python-email", "python-email"},
};

std::vector<corpus::Message> Load(const Slice& slice) {
  return corpus::Sample(corpus::LoadFolder(corpus::CorporaRoot() / slice.folder, slice.name), kStep);
}

// Bytes shown in a failure message: printable ASCII as is, the rest escaped.
std::string Show(std::string_view bytes, std::size_t limit = 300) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

class CorpusSlice : public testing::TestWithParam<Slice> {};

std::string SliceName(const testing::TestParamInfo<Slice>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Fill, part scan, SetTextHtml, Rebuild, Fill again: nothing but the library's
// own error may come out, and the rebuilt message reads the same.
TEST_P(CorpusSlice, RoundTripKeepsTextAndHeaders) {
  const auto messages = Load(GetParam());
  ASSERT_FALSE(messages.empty());
  std::ofstream report;
  if (const char* out = std::getenv("MAVIK_CORPUS_ROUNDTRIP"))
    report.open(std::string(out) + "." + SliceName({GetParam(), 0}), std::ios::binary);
  std::size_t failures = 0, refused = 0;
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    corpus::RoundTrip r;
    try {
      r = corpus::RunRoundTrip(m.text);
    } catch (const mail::EMailError& e) {
      // The uuencode format error is the one the library documents; count any
      // other message as a failure.
      if (std::string_view(e.what()) == "UUCODE message format error") {
        ++refused;
        continue;
      }
      ADD_FAILURE() << "error: " << e.what();
      ++failures;
      continue;
    }
    const bool same = r.plain == r.plainAgain && r.fromName == r.fromNameAgain &&
                      r.fromAddress == r.fromAddressAgain && r.subject == r.subjectAgain;
    if (!same) {
      ++failures;
      if (report.is_open())
        report << m.name << "\n  first:  " << Show(r.plain, 120) << "\n  second: " << Show(r.plainAgain, 120)
               << '\n';
      if (failures <= 10)
        ADD_FAILURE() << "the rebuilt message reads differently\n  TextPlain: " << Show(r.plain, 200)
                      << "\n  again:     " << Show(r.plainAgain, 200) << "\n  sender: " << Show(r.fromName) << " <"
                      << Show(r.fromAddress) << "> / " << Show(r.fromNameAgain) << " <" << Show(r.fromAddressAgain)
                      << ">\n  subject: " << Show(r.subject) << " / " << Show(r.subjectAgain);
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << messages.size() << " messages";
  // Only a few real messages hold a broken uuencoded block.
  EXPECT_LE(refused * 100, messages.size()) << refused << " messages refused";
}

// Shapes from the corpora and the fuzzer whose rebuilt message used to read
// another text: text parts that the part scan does not adopt are filed as
// attachments by composition and must stay attachments when read again, and
// the generated container must carry a boundary that can be read back.
struct ShapeCase {
  const char* name;
  const char* message;
  const char* plain;  // TextPlain of both parses
};

const ShapeCase kShapes[] = {
    {"signed", "Content-Type: multipart/signed; boundary=S\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\n"
               "signed text\r\n--S\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--S--\r\n",
     "signed text\r\n"},
    {"attached_text_file",
     "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/html\r\n\r\n<p>body</p>\r\n"
     "--M\r\nContent-Type: text/plain\r\nContent-Disposition: ATTACHMENT; filename=\"a.txt\"\r\n\r\nfile\r\n--M--\r\n",
     ""},
    {"inline_text", "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n"
                    "Content-Disposition: inline\r\n\r\nbody\r\n--M--\r\n",
     "body\r\n"},
    {"text_beside_alternative",
     "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: multipart/alternative; boundary=A\r\n"
     "\r\n--A--\r\n--M\r\nContent-Type: text/plain\r\n\r\nbeside\r\n--M--\r\n",
     ""},
    // The second Content-Type has an unbalanced quote: a boundary written into
    // it would be unreadable, and "-- " would end the text as a delimiter.
    {"second_content_type",
     "Content-Type: text/plain\r\nContent-Type: text/plain; charset=\"x\r\n\r\nline\r\n-- \r\nsig\r\n",
     "line\r\n-- \r\nsig\r\n"},
    // Found by the fuzzer once CR CR LF was one line end: a text that ends in
    // a CR before the delimiter's CR LF, and a header line ended by CRs and LF.
    {"cr_before_the_delimiter",
     "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nline\r\n\r\r\n--M--\r\n",
     "line\r\n\r\n"},
    {"crs_end_a_header_line", "Content-Type: text/plain\r\r\r\n\r\nbody\r\n", "body\r\n"},
    // The inner boundary begins with the outer one, so its lines cut the outer container.
    {"boundary_prefix",
     "Content-Type: multipart/mixed; boundary=\"=_B\"\r\n\r\n--=_B\r\nContent-Type: multipart/alternative; "
     "boundary=\"=_BAA\"\r\n\r\n--=_BAA\r\nContent-Type: text/plain\r\n\r\ninner\r\n--=_BAA--\r\n--=_B\r\n"
     "Content-Type: application/octet-stream\r\n\r\nxx\r\n--=_B--\r\n",
     ""},
};

void PrintTo(const ShapeCase& shape, std::ostream* os) { *os << shape.name; }

class RoundTripShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(RoundTripShape, RebuiltMessageReadsTheSameText) {
  const corpus::RoundTrip r = corpus::RunRoundTrip(GetParam().message);
  EXPECT_EQ(r.plain, GetParam().plain);
  EXPECT_EQ(r.plainAgain, r.plain) << r.rebuilt;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTripShape, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// --- Differential reading against Python's email package (policy compat32) ---

struct Reference {
  std::string fields[4];  // name, address, subject, text/plain body
};

const char* const kFieldNames[4] = {"name", "address", "subject", "body"};

std::map<std::string, Reference> LoadReference() {
  std::ifstream in(MAVIK_CORPUS_REFERENCE, std::ios::binary);
  if (!in) throw std::runtime_error("missing " MAVIK_CORPUS_REFERENCE " (made by the fixture test)");
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::map<std::string, Reference> out;
  std::size_t pos = 0;
  auto line = [&]() {
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) throw std::runtime_error("truncated reference file");
    std::string l = data.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  };
  while (pos < data.size()) {
    const std::string head = line();
    if (!head.starts_with("M ")) throw std::runtime_error("bad reference record: " + head);
    Reference& ref = out[head.substr(2)];
    for (auto& field : ref.fields) {
      const std::string size = line();
      const std::size_t n = std::stoul(size.substr(2));
      field = data.substr(pos, n);
      pos += n + 1;
    }
  }
  return out;
}

// Header texts are compared with runs of spaces and tabs as one space and no
// white space at either end: unfolding and the normalisation of header lines
// differ in white space by design.
std::string SquashSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A body as the lines a reader sees: the text ends at a NUL byte, lines end at
// CR LF, CR or LF, a final line break adds no empty line.
std::string BodyLines(std::string_view body) {
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += body[i];
    }
  }
  if (!body.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// What the library reads for one field, as an entry records it: "empty", or
// the FNV-1a 64-bit hash of the text (headers with white space squashed) in
// 16 hexadecimal digits.
std::string Reading(std::string_view text) {
  if (text.empty()) return "empty";
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = hex[hash & 15];
  return out;
}

struct Entry {
  std::string rule;
  std::string reading;  // as Reading() gives it
};

struct Expectations {
  std::map<std::string, std::string> rules;              // id -> explanation
  std::map<std::pair<std::string, std::string>, Entry> entries;  // (message, field) -> entry
};

Expectations LoadExpectations() {
  std::ifstream in(MAVIK_CORPUS_EXPECTATIONS);
  if (!in) throw std::runtime_error("missing " MAVIK_CORPUS_EXPECTATIONS);
  Expectations e;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first, second, third, fourth, extra;
    words >> first >> second;
    if (first == "rule") {
      std::string text;
      std::getline(words, text);
      e.rules[second] = text;
      continue;
    }
    words >> third >> fourth >> extra;
    const bool field = second == "name" || second == "address" || second == "subject" || second == "body";
    if (!field || !e.rules.contains(third) || fourth.empty() || !extra.empty() ||
        (fourth != "empty" && (fourth.size() != 16 || fourth.find_first_not_of("0123456789abcdef") !=
                                                           std::string::npos)))
      throw std::runtime_error("expectations line " + std::to_string(number) +
                               ": needs '<message> <field> <rule> <reading>' with a declared rule");
    if (!e.entries.emplace(std::pair{first, second}, Entry{third, fourth}).second)
      throw std::runtime_error("expectations line " + std::to_string(number) + ": listed twice");
  }
  return e;
}

// --- What each rule says, checked on the message it is named for ---

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The message's lines, split at CR LF (the corpus text is prepared so).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out.append(l).append("\r\n");
  return out;
}

// Every boundary parameter of the message, in the order they appear.
std::vector<std::string> Boundaries(std::string_view text) {
  std::vector<std::string> out;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = lower.find("boundary="); at != std::string::npos; at = lower.find("boundary=", at + 1)) {
    std::size_t p = at + 9;
    std::string value;
    if (p < text.size() && text[p] == '"') {
      const std::size_t close = text.find('"', p + 1);
      if (close == std::string_view::npos) continue;
      value = text.substr(p + 1, close - p - 1);
    } else {
      const std::size_t end = text.find_first_of("; \t\r\n", p);
      value = text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
    }
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

// The message with every multipart container closed, innermost first.
std::string Closed(std::string text) {
  const auto boundaries = Boundaries(text);
  for (auto b = boundaries.rbegin(); b != boundaries.rend(); ++b) text += "\r\n--" + *b + "--\r\n";
  return text;
}

// The message with a Content-Type text/plain field given to every part that
// has none.
std::string Typed(std::string_view text) {
  const auto boundaries = Boundaries(text);
  const auto lines = Lines(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.emplace_back(lines[i]);
    if (std::find_if(boundaries.begin(), boundaries.end(), [&](const std::string& b) {
          return lines[i] == "--" + b;
        }) == boundaries.end())
      continue;
    bool typed = false;
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j)
      typed = typed || StartsWithNoCase(lines[j], "content-type:");
    if (!typed) out.emplace_back("Content-Type: text/plain");
  }
  return Join(out);
}

// The message with its signed, report and digest containers made mixed ones.
std::string Mixed(std::string text) {
  for (const std::string_view kind : {"multipart/signed", "multipart/report", "multipart/digest"}) {
    for (std::size_t at = 0; at + kind.size() <= text.size(); ++at)
      if (StartsWithNoCase(std::string_view(text).substr(at), kind)) text.replace(at, kind.size(), "multipart/mixed");
  }
  return text;
}

// The message with the hexadecimal digits of every "=xx" escape in upper case.
std::string UpperEscapes(std::string text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '=' && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      text[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
      text[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
    }
  }
  return text;
}

// The message with a space instead of every tab that follows a ';'.
std::string SpaceBeforeParameters(std::string text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == ';' && text[i + 1] == '\t') text[i + 1] = ' ';
  return text;
}

std::string PlainText(const std::string& text) {
  mail::TMailMessage message;
  message.Fill(text);
  message.FindParts();
  return message.TextPlain.Text();
}

// Why the rule does not explain this difference; empty when it does. ours
// and theirs are the field as each side reads it (Python's body as lines).
std::string Unexplained(const std::string& rule, std::string_view field, const std::string& message,
                        const std::string& ours, const std::string& theirs) {
  // The message changed as the rule says removes the difference.
  auto mended = [&](std::string (*mend)(std::string), const char* what) -> std::string {
    if (field != "body") return std::string("only a body can differ by ") + rule;
    std::string again;
    try {
      again = PlainText(mend(message));
    } catch (const mail::EMailError& e) {
      again = std::string("error: ") + e.what();
    }
    return again == theirs ? std::string() : std::string(what) + " leaves the difference: " + Show(again, 120);
  };
  if (rule == "unclosed-multipart" && field == "body") {
    // An outer delimiter inside the last part cut it short: closing the
    // containers it cut, right before it, removes the difference.
    const std::size_t at = theirs.empty() ? std::string::npos : message.find(theirs);
    if (at != std::string::npos) {
      const std::size_t cut = at + theirs.size();
      const auto open = Boundaries(std::string_view(message).substr(0, cut));
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (message.compare(cut, open[i].size() + 2, "--" + open[i]) != 0) continue;
        std::string closing;
        for (std::size_t j = open.size() - 1; j > i; --j) closing += "--" + open[j] + "--\r\n";
        try {
          if (PlainText(message.substr(0, cut) + closing + message.substr(cut)) == theirs) return {};
        } catch (const mail::EMailError&) {
        }
      }
    }
    return mended([](std::string m) { return Closed(std::move(m)); }, "closing every container");
  }
  if (rule == "untyped-part")
    return mended([](std::string m) { return Typed(m); }, "typing every part text/plain");
  if (rule == "body-container-kind")
    return mended([](std::string m) { return Mixed(std::move(m)); }, "making the containers multipart/mixed");
  if (rule == "lowercase-quoted-printable")
    return mended([](std::string m) { return UpperEscapes(std::move(m)); }, "upper-case escapes");
  if (rule == "tab-before-parameter")
    return mended([](std::string m) { return SpaceBeforeParameters(std::move(m)); }, "a space for the tab");
  if (rule == "address-comment") {
    if (field == "name") return ours.empty() && !theirs.empty() ? "" : "the name is not empty";
    return ours.starts_with(theirs) && ours.size() > theirs.size() && ours[theirs.size()] == '(' && ours.ends_with(")")
               ? ""
               : "the address does not carry the comment";
  }
  if (rule == "quoted-local-part") return theirs.find('"') != std::string::npos ? "" : "no quoted local part";
  if (rule == "malformed-address") return theirs.empty() ? "" : "Python read the field";
  if (rule == "invalid-content-type" || rule == "header-without-empty-line")
    if (!ours.empty()) return "the plain text is not empty";
  if (rule == "header-without-empty-line" && message.find("\r\n\r\n") != std::string::npos)
    return "the message has an empty line";
  if (rule == "uuencode-split") {
    auto begins = [](std::string_view text) {
      for (const auto line : Lines(text))
        if (line.starts_with("begin ")) return true;
      return false;
    };
    if (begins(ours) || !begins(theirs)) return "the uuencoded lines are not what differs";
  }
  return {};
}

TEST_P(CorpusSlice, ReadsLikePythonEmail) {
  static const auto reference = LoadReference();
  static const auto expectations = LoadExpectations();
  const auto messages = Load(GetParam());
  ASSERT_FALSE(messages.empty());
  std::ofstream report;
  if (const char* out = std::getenv("MAVIK_CORPUS_DIFFERENCES"))
    report.open(std::string(out) + "." + SliceName({GetParam(), 0}), std::ios::binary);
  std::size_t unexplained = 0, stale = 0, listed = 0, changed = 0;
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    const auto ref = reference.find(m.name);
    ASSERT_NE(ref, reference.end()) << "no Python reading of this message";
    std::string ours[4];
    try {
      mail::TMailMessage message;
      message.Fill(m.text);
      message.FindParts();
      ours[0] = message.GetFromName();
      ours[1] = message.GetFromAddress();
      ours[2] = message.GetSubject();
      ours[3] = message.TextPlain.Text();
    } catch (const mail::EMailError& e) {
      ours[3] = std::string("error: ") + e.what();
    }
    for (int f = 0; f < 4; ++f) {
      const std::string& theirs = ref->second.fields[f];
      const bool same = f == 3 ? BodyLines(theirs) == ours[f]
                               : (f == 1 ? theirs == ours[f] : SquashSpaces(theirs) == SquashSpaces(ours[f]));
      const std::string reading = Reading(f == 3 || f == 1 ? ours[f] : SquashSpaces(ours[f]));
      const auto entry = expectations.entries.find({m.name, kFieldNames[f]});
      const bool expected = entry != expectations.entries.end();
      if (!same && report.is_open()) {
        // The entry line as it would be listed, then the bodies from their
        // first differing byte on, headers whole.
        std::string a = f == 3 ? BodyLines(theirs) : theirs, b = ours[f];
        std::size_t at = 0;
        if (f == 3) {
          while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
          at = at < 40 ? 0 : at - 40;
        }
        report << m.name << ' ' << kFieldNames[f] << ' ' << (expected ? entry->second.rule : "?") << ' ' << reading
               << "\n  python: " << Show(std::string_view(a).substr(std::min(at, a.size())), 160)
               << "\n  mavik:  " << Show(std::string_view(b).substr(std::min(at, b.size())), 160) << '\n';
      }
      if (same && expected) {
        ++stale;
        ADD_FAILURE() << kFieldNames[f] << " is listed as differing (" << entry->second.rule
                      << ") but reads the same now: remove the entry";
      } else if (!same && expected) {
        ++listed;
        if (reading != entry->second.reading) {
          ++changed;
          ADD_FAILURE() << kFieldNames[f] << " (" << entry->second.rule << ") reads " << reading
                        << " now, the entry records " << entry->second.reading
                        << ": the library reads it otherwise\n  python: " << Show(theirs) << "\n  mavik:  "
                        << Show(ours[f]);
        }
        const std::string why = Unexplained(entry->second.rule, kFieldNames[f], m.text, ours[f],
                                            f == 3 ? BodyLines(theirs) : theirs);
        if (!why.empty()) {
          ++changed;
          ADD_FAILURE() << kFieldNames[f] << " is listed as " << entry->second.rule << ", which does not explain it: "
                        << why;
        }
      } else if (!same) {
        if (++unexplained <= 15)
          ADD_FAILURE() << kFieldNames[f] << " differs\n  python: " << Show(theirs) << "\n  mavik:  "
                        << Show(ours[f]) << "\n  entry:  " << m.name << ' ' << kFieldNames[f] << " <rule> " << reading;
      }
    }
  }
  EXPECT_EQ(unexplained, 0u) << "unexplained differences in " << messages.size()
                             << " messages (list them with MAVIK_CORPUS_DIFFERENCES=file)";
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(changed, 0u) << "entries whose reading or rule no longer holds";
  RecordProperty("explained_differences", static_cast<int>(listed));
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusSlice, testing::ValuesIn(kSlices), SliceName);

// A signed message (RFC 1847) and a delivery report (RFC 6522) show the text
// of their first part; the signature and the report stay attachments.
struct TContainerTextCase {
  const char* Name;
  const char* File;  // below the SpamAssassin folder
  const char* FirstLine;
  std::vector<std::string> Attachments;  // their content types
};
void PrintTo(const TContainerTextCase& c, std::ostream* os) { *os << c.Name; }

class ContainerText : public testing::TestWithParam<TContainerTextCase> {};

TEST_P(ContainerText, FirstPartIsTheBody) {
  const TContainerTextCase& c = GetParam();
  std::ifstream in(corpus::SpamAssassinFolder() / c.File, std::ios::binary);
  ASSERT_TRUE(in) << c.File;
  mail::TMailMessage m;
  m.Fill(corpus::Prepare(std::string(std::istreambuf_iterator<char>(in), {})));
  m.FindParts();
  ASSERT_FALSE(m.TextPlain.Empty());
  EXPECT_EQ(m.TextPlain[0], c.FirstLine);
  std::vector<std::string> attachments;
  for (const mail::TMailPart* a : m.Attachments) attachments.push_back(a->ContentType());
  EXPECT_EQ(attachments, c.Attachments);
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, ContainerText,
    testing::Values(TContainerTextCase{"signed", "easy-ham-1/01069.a94a9df489c4da9bf8cf3cbca70b3e53.txt",
                                       "On Fri, Feb 01, 2002 at 04:15:52PM +0100, Matthias Saou wrote:",
                                       {"application/pgp-signature"}},
                    TContainerTextCase{"delivery_report", "easy-ham-2/01311.b6a06b3e24130a32172b4c5225a1d5a6.txt",
                                       "This is the Postfix program at host kci.kciLink.com.",
                                       {"message/delivery-status", "text/rfc822-headers"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
