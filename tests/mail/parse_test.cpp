// Parsing: header sections, multipart bodies, uuencoded files, limits.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "mail/mailunit.h"
#include "messagefixture.h"

namespace {

using namespace std::string_literals;
using mailtest::LoadFixture;
using mailtest::Lines;
using Strings = std::vector<std::string>;

// --- Header section ---------------------------------------------------------

struct THeaderCase {
  const char* Name;
  std::string Text;
  Strings Header;
  std::string Body;
};
void PrintTo(const THeaderCase& c, std::ostream* os) { *os << c.Name; }

class HeaderSection : public testing::TestWithParam<THeaderCase> {};

TEST_P(HeaderSection, SplitsHeaderAndBody) {
  mail::TMailMessage m;
  m.Fill(GetParam().Text);
  EXPECT_EQ(Lines(m.Header), GetParam().Header);
  EXPECT_EQ(m.Body, GetParam().Body);
  EXPECT_TRUE(m.SubParts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderSection,
    testing::Values(
        THeaderCase{"two_fields", LoadFixture("two-fields.eml"), {"A: 1", "B: 2"}, "body\r\n"},
        THeaderCase{"folding_joins_with_one_space",
                    LoadFixture("folded.eml"),
                    {"Subject: a b", "X-Long: one two three", "From: John Doe <box1>"},
                    "body\r\n"},
        THeaderCase{"normalised_names_and_spaces",
                    "content-type:   text/plain;  charset=x\r\nMESSAGE-ID:<1.x>\r\n\r\n",
                    {"Content-Type: text/plain; charset=x", "Message-ID: <1.x>"},
                    ""},
        THeaderCase{"continuation_first_is_an_entry", " lead\r\n\tb\r\nA: 1\r\n\r\nx", {"lead b ", "A: 1"}, "x"},
        THeaderCase{"no_empty_line_all_header", "A: 1\r\nB: 2", {"A: 1", "B: 2"}, ""},
        THeaderCase{"no_empty_line_final_crlf", "A: 1\r\n", {"A: 1"}, ""},
        THeaderCase{"empty_line_first", "\r\nA: 1\r\n", {}, "A: 1\r\n"},
        THeaderCase{"no_crlf_one_entry", "A: 1\nB: 2\rC", {"A: 1\nB: 2\rC"}, ""},
        // A lone CR is a byte of the line; of the spaces after it, trimmed
        // from the end of the entry, one stays so that it is not last.
        THeaderCase{"lone_cr_before_trailing_spaces", "Subject: abc\r  \r\n\r\nx", {"Subject: abc\r "}, "x"},
        THeaderCase{"lone_cr_before_blank_fold", "Subject: abc\r \r\n \r\n\r\nx", {"Subject: abc\r "}, "x"},
        THeaderCase{"lone_cr_on_folded_line", "Subject: abc\r\n \r \r\n\r\nx", {"Subject: abc \r "}, "x"},
        THeaderCase{"body_keeps_lone_lf_and_final_bytes", "A: 1\r\n\r\nx\ny\r\n\r\nz", {"A: 1"}, "x\ny\r\n\r\nz"},
        THeaderCase{"empty_text", "", {}, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// CR CR LF, as some servers deliver a message kept with CR LF line ends, is
// one line end: the header and the parts read as in the CR LF form; the
// bytes inside a part stay as they are, the CR before the delimiter's CR LF
// included.
TEST(Fill, CrCrLfLineEndsReadAsCrLf) {
  const std::string sent = LoadFixture("crlf-stored.eml");
  ASSERT_NE(sent.find("\r\r\n"), std::string::npos);
  const std::string crlf = std::regex_replace(sent, std::regex("\r\r\n"), "\r\n");
  mail::TMailMessage m, expected;
  m.Fill(sent);
  expected.Fill(crlf);
  m.FindParts();
  expected.FindParts();
  EXPECT_EQ(m.GetFromName(), "C\xE9line Crlf");
  EXPECT_EQ(m.GetSubject(), "Sujet sur deux lignes");
  EXPECT_EQ(Lines(m.Header), Lines(expected.Header));
  ASSERT_NE(m.TextPlainPart, nullptr);
  EXPECT_EQ(m.TextPlainPart->Body, "Bonjour,\r\r\nligne deux\r");
  EXPECT_EQ(Lines(m.TextPlainPart->Header), Lines(expected.TextPlainPart->Header));
  ASSERT_EQ(m.Attachments.Count(), 1u);
  EXPECT_EQ(m.Attachments[0]->Body, "xyz\r");
  EXPECT_EQ(m.Attachments[0]->HeaderParameter("Content-Type", "name"), "a.bin");
}

TEST(Fill, WithoutHeaderFlagAllIsBody) {
  mail::TMailMessage m;
  m.Fill("A: 1\r\n\r\nbody", false);
  EXPECT_TRUE(m.Header.Empty());
  EXPECT_EQ(m.Body, "A: 1\r\n\r\nbody");
}

TEST(Fill, TakesAnyBytesAndStaysInsideThem) {
  // NUL bytes are ordinary data; the text ends where the view ends, even in
  // the middle of a line or a delimiter.
  const std::string buffer = "Subject: a\0b\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                             "--B\r\n\r\nx\0y\r\n--B-"s;
  const std::string_view text(buffer.data(), buffer.size() - 1);
  mail::TMailMessage m;
  m.Fill(text);
  EXPECT_EQ(m.GetSubject(), "a\0b"s);
  ASSERT_EQ(m.SubParts.size(), 1u);  // "--B" then the end: the closing line is cut off
  EXPECT_EQ(m.SubParts[0]->Body, "x\0y"s);

  mail::TMailMessage single;
  single.Fill(std::string_view(buffer).substr(0, 14));
  EXPECT_EQ(Lines(single.Header), Strings{"Subject: a\0b"s});
}

// The text handed to Fill in a heap block of exactly its size, so that the
// sanitizer build reports any byte read past it; the byte after the view
// would change the result if it were read (it completes a CR LF or a closing
// line).
struct TCutCase {
  const char* Name;
  std::string Text;  // the view; Beyond follows it in the caller's buffer
  std::string Beyond;
  Strings Header;
  std::string Body;
  std::size_t Parts;
};
void PrintTo(const TCutCase& c, std::ostream* os) { *os << c.Name; }

class FillWithinItsText : public testing::TestWithParam<TCutCase> {};

TEST_P(FillWithinItsText, ReadsNothingPastTheView) {
  const TCutCase& c = GetParam();
  const std::string caller = c.Text + c.Beyond;
  auto exact = std::make_unique<char[]>(c.Text.size());
  std::copy(c.Text.begin(), c.Text.end(), exact.get());
  for (const std::string_view text : {std::string_view(exact.get(), c.Text.size()),
                                      std::string_view(caller).substr(0, c.Text.size())}) {
    mail::TMailMessage m;
    m.Fill(text);
    EXPECT_EQ(Lines(m.Header), c.Header);
    EXPECT_EQ(m.Body, c.Body);
    EXPECT_EQ(m.SubParts.size(), c.Parts);
  }
  EXPECT_EQ(caller, c.Text + c.Beyond);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FillWithinItsText,
    testing::Values(TCutCase{"header_cut_inside_crlf", "Subject: a\0b\r"s, "\nX: 1\r\n\r\n", {"Subject: a\0b\r"s}, "", 0},
                    TCutCase{"body_cut_inside_crlf", "A: 1\r\n\r\nx\r", "\n", {"A: 1"}, "x\r", 0},
                    TCutCase{"empty_line_cut_inside_crlf", "A: 1\r\n\r", "\nbody", {"A: 1", "\r "}, "", 0},
                    // "--B-" is a boundary line; with the next byte it would close.
                    TCutCase{"closing_line_cut", "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nx\0y\r\n--B-"s,
                             "-\r\n", {"Content-Type: multipart/mixed; boundary=B"}, "", 1},
                    TCutCase{"nothing", "", "A: 1\r\n\r\nx", {}, "", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Fill, ReplacesEverythingAndMarksTheMessage) {
  mail::TMailMessage m;
  m.Fill(LoadFixture("alternative-in-mixed.eml"));
  m.FindParts();
  EXPECT_FALSE(m.NeedsPartScan);
  m.Fill(LoadFixture("two-fields.eml"));
  EXPECT_TRUE(m.SubParts.empty());
  EXPECT_EQ(Lines(m.Header), (Strings{"A: 1", "B: 2"}));
  EXPECT_TRUE(m.NeedsRebuild && m.NeedsNormalize && m.NeedsPartScan);
  // The views would point into the destroyed tree: they are dropped.
  EXPECT_TRUE(m.Attachments.Empty());
  EXPECT_EQ(m.TextPlainPart, nullptr);
  EXPECT_EQ(m.AlternativePart, nullptr);

  // Filling a sub-part marks its message too.
  m.Fill(LoadFixture("multipart-preamble.eml"));
  m.FindParts();
  m.NeedsRebuild = m.NeedsNormalize = m.NeedsPartScan = false;
  m.SubParts[0]->Fill("X: 1\r\n\r\nnew");
  EXPECT_EQ(m.SubParts[0]->Body, "new");
  EXPECT_EQ(m.SubParts[0]->ParentBoundary, "XYZ");
  EXPECT_TRUE(m.NeedsRebuild && m.NeedsNormalize && m.NeedsPartScan);
}

// --- Multipart ----------------------------------------------------------------

struct TPartShape {
  Strings Header;
  std::string Body;
};

struct TMultipartCase {
  const char* Fixture;
  std::string Preamble;
  std::string Boundary;
  std::vector<TPartShape> Parts;
};
void PrintTo(const TMultipartCase& c, std::ostream* os) { *os << c.Fixture; }

class Multipart : public testing::TestWithParam<TMultipartCase> {};

TEST_P(Multipart, SplitsAtDelimiterLines) {
  mail::TMailMessage m;
  m.Fill(LoadFixture(GetParam().Fixture));
  EXPECT_EQ(m.Body, GetParam().Preamble);
  ASSERT_EQ(m.SubParts.size(), GetParam().Parts.size());
  for (std::size_t i = 0; i < m.SubParts.size(); ++i) {
    SCOPED_TRACE(i);
    const mail::TMailPart& p = *m.SubParts[i];
    EXPECT_EQ(Lines(p.Header), GetParam().Parts[i].Header);
    EXPECT_EQ(p.Body, GetParam().Parts[i].Body);
    EXPECT_EQ(p.ParentBoundary, GetParam().Boundary);
    EXPECT_EQ(p.ParentPart, &m);
    EXPECT_EQ(p.OwnerMessage, &m);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Multipart,
    testing::Values(
        // The CR LF before a delimiter line belongs to the delimiter, not to
        // the part; the epilogue is in no part.
        TMultipartCase{"multipart-preamble.eml",
                       "pre\r\n",
                       "XYZ",
                       {{{"Content-Type: text/plain"}, "one"}, {{"Content-Type: text/html"}, "<b>two</b>"}}},
        TMultipartCase{"multipart-no-closing.eml", "", "XYZ", {{{"Content-Type: text/plain"}, "one"}}},
        TMultipartCase{"multipart-extra.eml", "", "XYZ", {{{"X-Part: 1"}, "one"}, {{"X-Part: 2"}, "two"}}},
        TMultipartCase{"multipart-odd-parts.eml",
                       "",
                       "XYZ",
                       {{{}, "starts with an empty line"},
                        {{"Not a field ", "Also not a field "}, "body of the third"}}},
        // Without a boundary parameter "--" starts a part and "----" closes.
        TMultipartCase{"multipart-no-boundary.eml", "", "", {{{"X-Part: 1"}, "one"}, {{"X-Part: 2"}, "two"}}}),
    [](const auto& info) { return mailtest::TestNameOf(info.param.Fixture); });

TEST(Multipart, NestedContainersAreParsedRecursively) {
  mail::TMailMessage m;
  m.Fill(LoadFixture("alternative-in-mixed.eml"));
  ASSERT_EQ(m.SubParts.size(), 2u);
  const mail::TMailPart& alternative = *m.SubParts[0];
  EXPECT_EQ(alternative.ContentType(), "multipart/alternative");
  EXPECT_EQ(alternative.ParentBoundary, "outer");
  EXPECT_EQ(alternative.Body, "");
  ASSERT_EQ(alternative.SubParts.size(), 2u);
  EXPECT_EQ(alternative.SubParts[0]->Body, "plain text");
  EXPECT_EQ(alternative.SubParts[1]->ParentBoundary, "inner");
  EXPECT_EQ(alternative.SubParts[1]->ParentPart, &alternative);
  EXPECT_EQ(alternative.SubParts[1]->OwnerMessage, &m);
  EXPECT_EQ(m.SubParts[1]->Body, "iVBORw0KGgo=");
}

TEST(Multipart, NestingStopsAfterOneHundredLevels) {
  constexpr int kLevels = 150;
  std::string text;
  for (int i = 0; i < kLevels; ++i)
    text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "z\r\n\r\n--b" + std::to_string(i) + "z\r\n";
  text += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  for (int i = kLevels - 1; i >= 0; --i) text += "--b" + std::to_string(i) + "z--\r\n";
  mail::TMailMessage m;
  m.Fill(text);
  const mail::TMailPart* p = &m;
  int depth = 0;
  while (!p->SubParts.empty()) {
    ASSERT_EQ(p->SubParts.size(), 1u);
    p = p->SubParts[0].get();
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(p->ContentType(), "multipart/mixed");
  EXPECT_EQ(p->Boundary(), "b100z");
  EXPECT_EQ(p->Body.substr(0, 8), "--b100z\r");
  EXPECT_NE(p->Body.find("deep"), std::string::npos);
  m.FindParts();  // the walk and the destruction stay within bounds
  EXPECT_EQ(m.Attachments.Count(), 1u);
}

// --- Parse limits -----------------------------------------------------------

// The tree below part as nested brackets: "." a leaf, "[..]" a container
// with two leaves.
std::string Shape(const mail::TMailPart& part) {
  if (part.SubParts.empty()) return ".";
  std::string shape = "[";
  for (const auto& sub : part.SubParts) shape += Shape(*sub);
  return shape + "]";
}

std::string Cuts(const mail::TParseCuts& cuts) {
  std::string names;
  if (cuts.Nesting) names += "nesting ";
  if (cuts.Parts) names += "parts ";
  if (cuts.HeaderBytes) names += "header ";
  return names;
}

// A multipart/mixed container with boundary b around the given parts (each a
// whole part: header, empty line, content).
std::string Mixed(const std::string& b, const std::vector<std::string>& parts) {
  std::string text = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n";
  for (const std::string& part : parts) text += "--" + b + "\r\n" + part + "\r\n";
  return text + "--" + b + "--\r\n";
}

struct TLimitCase {
  const char* Name;
  mail::TParseLimits Limits;
  std::string Text;
  std::string Shape;
  std::string Cuts;
  Strings Header;        // of the message
  std::string BodyPart;  // found in the Body of the deepest first part
};
void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.Name; }

class ParseLimits : public testing::TestWithParam<TLimitCase> {};

TEST_P(ParseLimits, EachBoundCutsAndSaysSo) {
  const TLimitCase& c = GetParam();
  mail::TMailMessage m;
  m.ParseLimits = c.Limits;
  m.Fill(c.Text);
  EXPECT_EQ(Shape(m), c.Shape);
  EXPECT_EQ(Cuts(m.ParseCuts), c.Cuts);
  EXPECT_EQ(m.ParseCuts.Any(), !c.Cuts.empty());
  if (!c.Header.empty()) EXPECT_EQ(Lines(m.Header), c.Header);
  const mail::TMailPart* deepest = &m;
  while (!deepest->SubParts.empty()) deepest = deepest->SubParts.front().get();
  EXPECT_NE(deepest->Body.find(c.BodyPart), std::string::npos) << deepest->Body;
  m.FindParts();  // the cut tree is an ordinary tree
}

const std::string kLeaf = "Content-Type: text/plain\r\n\r\nleaf";

mail::TParseLimits Nesting(int n) { return {.MaxNesting = n}; }
mail::TParseLimits Parts(std::size_t n) { return {.MaxParts = n}; }
mail::TParseLimits HeaderBytes(std::size_t n) { return {.MaxHeaderBytes = n}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseLimits,
    testing::Values(
        TLimitCase{"within_every_bound", {}, Mixed("a", {Mixed("b", {kLeaf}), kLeaf}), "[[.].]", "", {}, "leaf"},
        // Containers at depth 0 and 1 are split; the one at depth 2 stays whole.
        TLimitCase{"nesting_cut", Nesting(2), Mixed("a", {Mixed("b", {Mixed("c", {kLeaf})})}), "[[.]]", "nesting ",
                   {}, "--c\r\nContent-Type: text/plain"},
        TLimitCase{"nesting_at_the_bound", Nesting(2), Mixed("a", {Mixed("b", {kLeaf})}), "[[.]]", "", {}, "leaf"},
        // A leaf at the bound's depth is no cut.
        TLimitCase{"nesting_leaf_below_the_bound", Nesting(1), Mixed("a", {kLeaf}), "[.]", "", {}, "leaf"},
        TLimitCase{"parts_cut", Parts(2), Mixed("a", {kLeaf, kLeaf, kLeaf}), "[..]", "parts ", {}, "leaf"},
        TLimitCase{"parts_at_the_bound", Parts(3), Mixed("a", {kLeaf, kLeaf, kLeaf}), "[...]", "", {}, "leaf"},
        // The cut ends the containers around the full one too.
        TLimitCase{"parts_cut_inside_a_nested_container", Parts(2),
                   Mixed("a", {Mixed("b", {kLeaf, kLeaf}), kLeaf}), "[[.]]", "parts ", {}, "leaf"},
        // A uuencoded body: the text part and the first file, then no more.
        TLimitCase{"parts_cut_in_uuencoded_files", Parts(2),
                   "Subject: u\r\n\r\nhi\r\nbegin 644 a\r\n#86)C\r\n`\r\nend\r\nbegin 644 b\r\n#86)C\r\n`\r\nend\r\n",
                   "[..]", "parts ", {}, ""},
        TLimitCase{"header_entries_past_the_bound_skipped", HeaderBytes(10),
                   "A: 12345\r\nB: 2\r\n continued\r\n\r\nbody", ".", "header ", {"A: 12345"}, "body"},
        TLimitCase{"header_entry_cut_at_the_bound", HeaderBytes(6), "A: 1234567\r\n\r\nbody", ".", "header ",
                   {"A: 123"}, "body"},
        TLimitCase{"header_continuation_cut_at_the_bound", HeaderBytes(12), "A: 1\r\n two three\r\n\r\nbody", ".",
                   "header ", {"A: 1 two t"}, "body"},
        TLimitCase{"header_at_the_bound", HeaderBytes(4), "A: 1\r\n\r\nbody", ".", "", {"A: 1"}, "body"},
        // Each header section has the bound, the parts' too.
        TLimitCase{"header_bound_in_a_part", HeaderBytes(40),
                   Mixed("a", {"Content-Type: text/plain\r\nX-Long: " + std::string(40, 'x') + "\r\n\r\nleaf"}), "[.]",
                   "header ", {}, "leaf"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The default bounds against generated inputs well past them.
TEST(ParseLimits, DefaultsHoldGeneratedInputs) {
  const mail::TParseLimits defaults;
  EXPECT_EQ(defaults.MaxNesting, 100);
  EXPECT_EQ(defaults.MaxParts, 10000u);
  EXPECT_EQ(defaults.MaxHeaderBytes, 1024u * 1024u);

  std::string parts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 20000; ++i) parts += "--b\r\n\r\nx\r\n";
  parts += "--b--\r\n";
  mail::TMailMessage m;
  m.Fill(parts);
  EXPECT_EQ(m.SubParts.size(), 10000u);
  EXPECT_EQ(Cuts(m.ParseCuts), "parts ");
  m.FindParts();
  EXPECT_EQ(m.Attachments.Count(), 10000u);

  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "z\r\n\r\n--n" + std::to_string(i) + "z\r\n";
  nested += kLeaf + "\r\n";
  for (int i = 199; i >= 0; --i) nested += "--n" + std::to_string(i) + "z--\r\n";
  m.Fill(nested);  // a new Fill of the message clears the cuts of the last one
  int depth = 0;
  for (const mail::TMailPart* p = &m; !p->SubParts.empty(); p = p->SubParts.front().get()) ++depth;
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(Cuts(m.ParseCuts), "nesting ");

  std::string header;
  while (header.size() < 2 * 1024 * 1024) header += "X-Filler: " + std::string(60, 'f') + "\r\n";
  m.Fill(header + "Subject: past the bound\r\n\r\nbody\r\n");
  // Every entry is held with a CR LF, the one cut at the bound too.
  EXPECT_LE(m.Header.Text().size(), defaults.MaxHeaderBytes + 2);
  EXPECT_GT(m.Header.Text().size(), defaults.MaxHeaderBytes - 100);
  EXPECT_EQ(m.GetSubject(), "");
  EXPECT_EQ(m.Body, "body\r\n");
  EXPECT_EQ(Cuts(m.ParseCuts), "header ");

  m.Reset();
  EXPECT_FALSE(m.ParseCuts.Any());
}

TEST(Multipart, LongBoundaryValues) {
  const std::string boundary(300, 'q');
  mail::TMailMessage m;
  m.Fill("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
         "\r\n\r\none\r\n--" + boundary.substr(0, 299) + "\r\nstill one\r\n--" + boundary + "--\r\n");
  ASSERT_EQ(m.SubParts.size(), 1u);
  EXPECT_EQ(m.SubParts[0]->Body, "one\r\n--" + boundary.substr(0, 299) + "\r\nstill one");
}

// --- Progress ---------------------------------------------------------------------

TEST(Fill, ReportsProgressOnlyForTheMessageItself) {
  mail::TMailMessage m;
  std::vector<std::pair<std::int32_t, std::int32_t>> events;
  m.OnProgress = [&](mail::TMailMessage* sender, std::int32_t total, std::int32_t current) {
    EXPECT_EQ(sender, &m);
    events.emplace_back(total, current);
  };
  m.Fill("A: 1\r\nB: 2\r\n\r\nx\r\ny");
  // Every line reached but the first of the header and the first of the body,
  // each as one more than its offset; then the end.
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected{{18, 0}, {18, 7}, {18, 13}, {18, 18}, {18, 18}};
  EXPECT_EQ(events, expected);

  events.clear();
  const std::string text = LoadFixture("multipart-preamble.eml");
  m.Fill(text);
  std::vector<std::int32_t> starts;
  for (std::size_t p = text.find("\r\n"); p != std::string::npos && p + 2 < text.size(); p = text.find("\r\n", p + 2))
    starts.push_back(static_cast<std::int32_t>(p + 3));
  starts.erase(starts.begin() + 1);  // the first body line
  starts.pop_back();                  // "epi", after the closing line, is not walked
  ASSERT_EQ(events.size(), starts.size() + 2);
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(events[i + 1].second, starts[i]);
  EXPECT_EQ(events.back().second, static_cast<std::int32_t>(text.size()));
}

// --- Uuencoded files ----------------------------------------------------------------

class Uuencoded : public testing::Test {
protected:
  mailtest::ScopedContentTypes types_{{{"text/plain", ".txt"}, {"image/jpeg", ".jpg"}}};
};

TEST_F(Uuencoded, PlainMessageBecomesMixedWithOneAttachmentPerFile) {
  mail::TMailMessage m;
  m.Fill(LoadFixture("uuencoded.eml"));
  const std::string boundary = m.Boundary();
  EXPECT_TRUE(std::regex_match(boundary, std::regex("boundary[0-9A-F]{8}"))) << boundary;
  EXPECT_EQ(Lines(m.Header),
            (Strings{"From: box1", "Subject: files", "Content-Type: multipart/mixed; boundary=\"" + boundary + "\""}));
  EXPECT_EQ(m.Body, "Hello\r\n");
  ASSERT_EQ(m.SubParts.size(), 2u);

  const mail::TMailPart& text = *m.SubParts[0];
  EXPECT_EQ(Lines(text.Header), (Strings{"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                         "Content-Transfer-Encoding: quoted-printable"}));
  EXPECT_EQ(text.Body, "Hello\r\n");
  EXPECT_EQ(text.ParentBoundary, boundary);

  const mail::TMailPart& file = *m.SubParts[1];
  EXPECT_EQ(Lines(file.Header), (Strings{"Content-Transfer-Encoding: base64", "Content-Type: text/plain; name=\"a.txt\"",
                                         "Content-Disposition: attachment; filename=\"a.txt\""}));
  EXPECT_EQ(file.Decoded, "Cat");
  EXPECT_EQ(file.Body, "Q2F0\r\n");
  EXPECT_EQ(file.ParentBoundary, boundary);
  EXPECT_EQ(file.ParentPart, &m);
  // "Bye" after the end line is dropped.
  EXPECT_EQ(m.Body.find("Bye"), std::string::npos);
  EXPECT_EQ(text.Body.find("Bye"), std::string::npos);
}

TEST_F(Uuencoded, TextIsRequotedWithTheMessageCharset) {
  mail::TMailMessage m;
  m.Charset = "windows-1252";
  m.Fill("Subject: x\r\n\r\nCaf\xE9 = ok\r\nbegin 600 n.jpg\r\nend\r\n");
  ASSERT_EQ(m.SubParts.size(), 2u);
  EXPECT_EQ(m.SubParts[0]->HeaderValue("Content-Type"), "text/plain");
  EXPECT_EQ(m.SubParts[0]->HeaderParameter("Content-Type", "charset"), "windows-1252");
  EXPECT_EQ(m.SubParts[0]->Body, "Caf=E9 =3D ok\r\n");
  EXPECT_EQ(m.SubParts[1]->HeaderValue("Content-Type"), "image/jpeg");
}

TEST_F(Uuencoded, TextBeforeTheFileStaysText) {
  // Quoted-printable breaks the long line right before "begin 644 b.txt": the
  // re-encoded text is a body, not a message to scan for files again.
  const std::string longLine = std::string(72, 'x') + "begin 644 b.txt";
  mail::TMailMessage m;
  m.Fill("Subject: x\r\n\r\n" + longLine + "\r\nmore text\r\nbegin 644 a.txt\r\n#0V%T\r\n`\r\nend\r\n");
  ASSERT_EQ(m.SubParts.size(), 2u);
  const mail::TMailPart& text = *m.SubParts[0];
  EXPECT_TRUE(text.SubParts.empty());
  EXPECT_EQ(text.Body, std::string(72, 'x') + "=\r\nbegin 644 b.txt\r\nmore text\r\n");
  EXPECT_EQ(Lines(text.Header), (Strings{"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                         "Content-Transfer-Encoding: quoted-printable"}));
  m.FindParts();
  EXPECT_EQ(Lines(m.TextPlain), (Strings{longLine, "more text"}));
  EXPECT_EQ(m.SubParts[1]->Decoded, "Cat");
}

TEST_F(Uuencoded, BeginDirectlyFollowedByEndGivesAnEmptyFile) {
  mail::TMailMessage m;
  m.Fill(LoadFixture("uuencoded-empty.eml"));
  ASSERT_EQ(m.SubParts.size(), 2u);
  EXPECT_EQ(m.SubParts[0]->Body, "");
  const mail::TMailPart& file = *m.SubParts[1];
  EXPECT_EQ(file.Decoded, "");
  EXPECT_EQ(file.Body, "");
  EXPECT_EQ(file.HeaderValue("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.HeaderParameter("Content-Disposition", "filename"), "x");
}

TEST_F(Uuencoded, LinesAfterBeStartABlockThatEndEnds) {
  // After the first file, "best regards" turns end detection on and "endless"
  // ends the block it starts; its lines are no uuencode.
  mail::TMailMessage m;
  try {
    m.Fill(LoadFixture("uuencoded-broken.eml"));
    FAIL() << "no error";
  } catch (const mail::EMailError& e) {
    EXPECT_STREQ(e.what(), "UUCODE message format error");
  }
  ASSERT_EQ(m.SubParts.size(), 2u);  // the text and the first file stay
  EXPECT_EQ(m.SubParts[1]->Decoded, "Cat");
}

TEST_F(Uuencoded, EndWithoutBeginIsOrdinaryText) {
  mail::TMailMessage m;
  m.Fill("Subject: x\r\n\r\nthe end\r\nend\r\n");
  EXPECT_TRUE(m.SubParts.empty());
  EXPECT_EQ(m.Body, "the end\r\nend\r\n");
  EXPECT_FALSE(m.HasHeader("Content-Type"));
}

}  // namespace
