// Body decoding, re-encoding, text adoption and the part scan.
#include <gtest/gtest.h>

#include <memory>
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

// A part of m (so that it can be filled) with the given transfer encoding
// and body.
mail::TMailPart& PartWith(mail::TMailMessage& m, const std::string& encoding, const std::string& body) {
  mail::TMailPart& p = m.AddSubPart();
  if (!encoding.empty()) p.SetHeaderValue("Content-Transfer-Encoding", encoding);
  p.Body = body;
  return p;
}

std::string Bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

// Old-style uuencode (a space for 0) of up to 45 bytes: one line, no line break.
std::string OldUULine(const std::string& bytes) {
  auto ch = [](unsigned v) { return static_cast<char>(0x20 + v); };
  std::string line(1, ch(static_cast<unsigned>(bytes.size())));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned char b[3] = {};
    for (std::size_t k = 0; k < 3 && i + k < bytes.size(); ++k) b[k] = static_cast<unsigned char>(bytes[i + k]);
    line += ch(b[0] >> 2);
    line += ch(((b[0] & 3) << 4) | (b[1] >> 4));
    line += ch(((b[1] & 15) << 2) | (b[2] >> 6));
    line += ch(b[2] & 63);
  }
  return line;
}

// 45 bytes whose last three are 0: their full line ends in four spaces.
const std::string kZeroTail = Bytes(42) + std::string(3, '\0');

// --- Decode -------------------------------------------------------------------

struct TDecodeCase {
  const char* Name;
  std::string Encoding;
  std::string Body;
  std::string Expected;
};
void PrintTo(const TDecodeCase& c, std::ostream* os) { *os << c.Name; }

class Decode : public testing::TestWithParam<TDecodeCase> {};

TEST_P(Decode, ByTransferEncoding) {
  mail::TMailMessage m;
  mail::TMailPart& p = PartWith(m, GetParam().Encoding, GetParam().Body);
  EXPECT_TRUE(p.Decode());
  EXPECT_TRUE(p.IsDecoded);
  EXPECT_EQ(p.Decoded, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Decode,
    testing::Values(
        TDecodeCase{"quoted_printable_soft_break", "quoted-printable", "Caf=E9 =\r\nau lait", "Caf\xE9 au lait"},
        TDecodeCase{"quoted_printable_ends_at_nul", "quoted-printable", "a=41\0=42"s, "aA"},
        // 7bit is no encoding (RFC 2045 section 6.2): "=" and line ends stay.
        TDecodeCase{"seven_bit_copied", "7bit", "?id=2041&q=3Db =\r\nx", "?id=2041&q=3Db =\r\nx"},
        TDecodeCase{"base64_per_line", "base64", "TWFu\r\nTWE=\r\nTQ==", "ManMaM"},
        TDecodeCase{"base64_lines_trimmed_at_start", "base64", "  TWFu\r\n  TWFu", "ManMan"},
        // The spaces before a CR LF stay in the line; they must not add bytes.
        TDecodeCase{"base64_spaces_before_line_break", "base64", "TWFu  \r\nTWFu   \r\nTWE=    \r\n", "ManManMa"},
        TDecodeCase{"base64_76_character_lines", "base64", mail::EncodeBase64Stream(Bytes(200)), Bytes(200)},
        TDecodeCase{"base64_long_line", "base64", mail::EncodeBase64Stream(Bytes(300)).substr(0, 76) +
                                                      "TWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFu"
                                                      "TWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFu"
                                                      "TWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFu",
                    Bytes(57) + [] {
                      std::string s;
                      for (int i = 0; i < 46; ++i) s += "Man";
                      return s;
                    }()},
        // Encoding names are compared without regard to case (RFC 2045 section 6.1).
        TDecodeCase{"base64_name_any_case", "Base64", "TWFu", "Man"},
        TDecodeCase{"uucode_lines", "uucode", "#0V%T\r\n  #0V%T  \r\n`\r\n", "CatCat"},
        // A space is the character for 0: the spaces that end a full line are data.
        TDecodeCase{"uucode_full_line_ending_in_spaces", "uucode", OldUULine(kZeroTail) + "\r\n" + OldUULine("Cat"),
                    kZeroTail + "Cat"},
        TDecodeCase{"uucode_short_line_with_trailing_spaces", "uucode", OldUULine("Cat") + "      \r\n", "Cat"},
        TDecodeCase{"eight_bit_copied", "8bit", "a=3Db\0c"s, "a=3Db\0c"s},
        TDecodeCase{"no_field_copied", "", "=41", "=41"},
        TDecodeCase{"quoted_printable_name_any_case", "QUOTED-PRINTABLE", "=41", "A"},
        TDecodeCase{"uucode_name_any_case", "UUCode", "#0V%T", "Cat"},
        TDecodeCase{"unknown_name_copied", "x-unknown", "=41", "=41"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DecodeOnce, EmptyBodyLeavesDecodedAndRunsOncePerFill) {
  mail::TMailMessage m;
  mail::TMailPart& p = PartWith(m, "base64", "");
  p.Decoded = "kept";
  EXPECT_TRUE(p.Decode());
  EXPECT_TRUE(p.IsDecoded);
  EXPECT_EQ(p.Decoded, "kept");

  p.Fill("Content-Transfer-Encoding: base64\r\n\r\nTWFu");
  EXPECT_FALSE(p.IsDecoded);
  EXPECT_EQ(p.Decoded, "");
  p.Decode();
  EXPECT_EQ(p.Decoded, "Man");
  p.Body = "TWE=";
  p.Decode();
  EXPECT_EQ(p.Decoded, "Man");  // not decoded again
  p.Fill("Content-Transfer-Encoding: base64\r\n\r\nTWE=");
  p.Decode();
  EXPECT_EQ(p.Decoded, "Ma");
}

TEST(DecodeOnce, UucodeBecomesBase64) {
  mail::TMailMessage m;
  mail::TMailPart& p = PartWith(m, "uucode", "#0V%T\r\n");
  p.Decode();
  EXPECT_EQ(p.Decoded, "Cat");
  EXPECT_EQ(p.Body, "Q2F0\r\n");
  EXPECT_EQ(Lines(p.Header), Strings{"Content-Transfer-Encoding: base64"});
}

TEST(DecodeOnce, MalformedUucodeRaises) {
  mail::TMailMessage m;
  mail::TMailPart& p = PartWith(m, "uucode", "#0V%T\r\n#0v%T\r\n");
  try {
    p.Decode();
    FAIL() << "no error";
  } catch (const mail::EMailError& e) {
    EXPECT_STREQ(e.what(), "UUCODE message format error");
  }
  EXPECT_TRUE(p.IsDecoded);
  EXPECT_EQ(p.Decoded, "Cat");
}

// --- Encode -----------------------------------------------------------------------

struct TEncodeCase {
  const char* Name;
  mail::TEncodingType Type;
  std::string Body;
  Strings Header;
};
void PrintTo(const TEncodeCase& c, std::ostream* os) { *os << c.Name; }

class Encode : public testing::TestWithParam<TEncodeCase> {};

TEST_P(Encode, RegeneratesBodyAndField) {
  mail::TMailMessage m;
  mail::TMailPart& p = m.AddSubPart();
  p.Header.Add("Content-Type: text/plain");
  p.Header.Add("Content-Transfer-Encoding: 8bit");
  p.Decoded = "Caf\xE9=\r\n";
  p.IsDecoded = true;
  p.Encode(GetParam().Type);
  EXPECT_EQ(p.Body, GetParam().Body);
  EXPECT_EQ(Lines(p.Header), GetParam().Header);
  EXPECT_EQ(p.Decoded, "Caf\xE9=\r\n");
  EXPECT_TRUE(p.IsDecoded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Encode,
    testing::Values(
        TEncodeCase{"base64", mail::TEncodingType::etBase64, "Q2Fm6T0NCg==\r\n",
                    {"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}},
        TEncodeCase{"quoted_printable", mail::TEncodingType::etQuotedPrintable, "Caf=E9=3D\r\n",
                    {"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"}},
        TEncodeCase{"no_encoding", mail::TEncodingType::etNoEncoding, "Caf\xE9=\r\n", {"Content-Type: text/plain"}},
        TEncodeCase{"seven_bit", mail::TEncodingType::et7Bit, "Caf\xE9=\r\n",
                    {"Content-Type: text/plain", "Content-Transfer-Encoding: 7bit"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(EncodeEmpty, QuotedPrintableOfNothingSetsTheFieldOnly) {
  mail::TMailMessage m;
  mail::TMailPart& p = m.AddSubPart();
  p.Body = "old";
  p.EncodeQuotedPrintable();
  EXPECT_EQ(p.Body, "");
  EXPECT_EQ(Lines(p.Header), Strings{"Content-Transfer-Encoding: quoted-printable"});
  p.EncodeBase64();
  EXPECT_EQ(p.Body, "");
  EXPECT_EQ(Lines(p.Header), Strings{"Content-Transfer-Encoding: base64"});
}

// --- AdoptTextBody ------------------------------------------------------------------

TEST(AdoptTextBody, FirstNonEmptyBodyOfEachKind) {
  mail::TMailMessage m;
  mail::TMailPart& plain = PartWith(m, "", "a\nb\r\nc\r\n");
  mail::TMailPart& second = PartWith(m, "", "other");
  mail::TMailPart& empty = PartWith(m, "", "");
  mail::TMailPart& html = PartWith(m, "quoted-printable", "<p>=41</p>\0tail"s);
  EXPECT_FALSE(m.AdoptTextBody(empty, "text/plain"));
  EXPECT_FALSE(m.AdoptTextBody(plain, "text/enriched"));
  EXPECT_FALSE(plain.IsDecoded);  // a type that is not adopted is not decoded
  EXPECT_TRUE(m.AdoptTextBody(plain, "text/plain"));
  EXPECT_EQ(Lines(m.TextPlain), (Strings{"a", "b", "c"}));
  EXPECT_EQ(m.TextPlainPart, &plain);
  EXPECT_FALSE(m.AdoptTextBody(second, "text/plain"));
  EXPECT_FALSE(second.IsDecoded);
  EXPECT_TRUE(m.AdoptTextBody(html, "text/html"));
  EXPECT_EQ(Lines(m.TextHtml), Strings{"<p>A</p>"});
  EXPECT_EQ(m.TextHtmlPart, &html);
}

TEST(AdoptTextBody, NulEndsTheText) {
  mail::TMailMessage m;
  mail::TMailPart& p = PartWith(m, "8bit", "one\r\ntw\0o\r\nthree"s);
  EXPECT_TRUE(m.AdoptTextBody(p, "text/plain"));
  EXPECT_EQ(Lines(m.TextPlain), (Strings{"one", "tw"}));
}

// --- Part scan ----------------------------------------------------------------------

// The path of sub-part indices from the message ("m" is the message itself,
// "0.1" the second sub-part of the first).
std::string PathOf(const mail::TMailMessage& m, const mail::TMailPart* p) {
  if (!p) return "-";
  if (p == &m) return "m";
  std::string path;
  while (p->ParentPart) {
    const auto& list = p->ParentPart->SubParts;
    std::size_t i = 0;
    while (i < list.size() && list[i].get() != p) ++i;
    path = std::to_string(i) + (path.empty() ? "" : "." + path);
    p = p->ParentPart;
  }
  return path;
}

struct TScanCase {
  const char* Fixture;
  std::string Mixed, Related, Alternative;  // paths, "-" for none
  Strings Plain, Html;
  Strings Attachments;  // paths, "*" appended when Embedded
};
void PrintTo(const TScanCase& c, std::ostream* os) { *os << c.Fixture; }

class FindParts : public testing::TestWithParam<TScanCase> {};

TEST_P(FindParts, FindsContainersBodiesAndAttachments) {
  mail::TMailMessage m;
  m.Fill(LoadFixture(GetParam().Fixture));
  m.FindParts();
  EXPECT_FALSE(m.NeedsPartScan);
  EXPECT_EQ(PathOf(m, m.MixedPart), GetParam().Mixed);
  EXPECT_EQ(PathOf(m, m.RelatedPart), GetParam().Related);
  EXPECT_EQ(PathOf(m, m.AlternativePart), GetParam().Alternative);
  EXPECT_EQ(Lines(m.TextPlain), GetParam().Plain);
  EXPECT_EQ(Lines(m.TextHtml), GetParam().Html);
  Strings attachments;
  for (const mail::TMailPart* a : m.Attachments) {
    attachments.push_back(PathOf(m, a) + (a->Embedded ? "*" : ""));
    // Only text parts tried as bodies are decoded.
    if (!a->ContentType().starts_with("text/") && a != &m) {
      EXPECT_FALSE(a->IsDecoded) << PathOf(m, a);
    }
  }
  EXPECT_EQ(attachments, GetParam().Attachments);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FindParts,
    testing::Values(
        TScanCase{"alternative-in-mixed.eml", "m", "-", "0", {"plain text"}, {"<p>html text</p>"}, {"1"}},
        TScanCase{"related.eml", "-", "m", "-", {}, {"<img src=\"cid:img1\">"}, {"1*"}},
        // Without an alternative container both texts of mixed are bodies.
        TScanCase{"mixed-plain-html.eml", "m", "-", "-", {"plain"}, {"<p>file</p>"}, {}},
        // A second mixed container is not one of the three: what it holds and
        // a second or empty text become attachments.
        TScanCase{"nested-mixed.eml", "m", "-", "-", {"first"}, {}, {"1.0", "1.1", "2", "3"}},
        TScanCase{"nested-related.eml", "m", "0.1", "0", {"plain"}, {"<img src=\"cid:logo\">"}, {"0.1.1*", "1"}},
        TScanCase{"plain-qp.eml", "-", "-", "-", {"Caf\xE9 au lait", "second line"}, {}, {}},
        TScanCase{"html-only.eml", "-", "-", "-", {}, {"<p>old</p>"}, {}},
        // No Content-Type: the message is plain text when it has a body...
        TScanCase{"two-fields.eml", "-", "-", "-", {"body"}, {}, {}},
        // ... and its own attachment when it has none.
        TScanCase{"empty-body.eml", "-", "-", "-", {}, {}, {"m"}},
        TScanCase{"uuencoded.eml", "m", "-", "-", {"Hello"}, {}, {"1"}}),
    [](const auto& info) { return mailtest::TestNameOf(info.param.Fixture); });

TEST(FindPartsRuns, OnlyWhenThePartsChanged) {
  mail::TMailMessage m;
  m.Fill(LoadFixture("alternative-in-mixed.eml"));
  m.FindParts();
  m.TextPlain.Add("marker");
  m.FindParts();  // nothing changed since the last scan
  EXPECT_EQ(m.TextPlain.Count(), 2u);
  m.NeedsPartScan = true;
  m.FindParts();
  EXPECT_EQ(Lines(m.TextPlain), Strings{"plain text"});
}

}  // namespace
