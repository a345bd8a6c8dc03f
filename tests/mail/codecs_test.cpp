#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mail/mailunit.h"

namespace {

using namespace std::string_literals;

struct TCodecCase {
  const char* Name;
  std::string Input;
  std::string Expected;
};

std::ostream& operator<<(std::ostream& os, const TCodecCase& c) { return os << c.Name; }

std::string Letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string RandomBytes(std::mt19937& gen, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Lines of text (each with its CR LF, the last one possibly without).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (mail::TLineSplitter l(text, mail::TLineRule::CrLf); l.Valid(); l.Advance())
    lines.emplace_back(l.LineWithBreak());
  return lines;
}

// A plain uuencoder (45-byte lines, "`" for 0), to feed DecodeUUBlock.
std::string UUEncode(const std::string& bytes) {
  auto ch = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(0x20 + v); };
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 45) {
    const std::size_t n = std::min<std::size_t>(45, bytes.size() - pos);
    out += ch(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      unsigned char b[3] = {};
      for (std::size_t k = 0; k < 3 && i + k < n; ++k) b[k] = static_cast<unsigned char>(bytes[pos + i + k]);
      out += ch(b[0] >> 2);
      out += ch(((b[0] & 3) << 4) | (b[1] >> 4));
      out += ch(((b[1] & 15) << 2) | (b[2] >> 6));
      out += ch(b[2] & 63);
    }
    out += "\r\n";
  }
  return out;
}

// --- Quoted-printable ------------------------------------------------------

class DecodeQuotedPrintable : public testing::TestWithParam<TCodecCase> {};

TEST_P(DecodeQuotedPrintable, Decodes) {
  EXPECT_EQ(mail::DecodeQuotedPrintableText(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeQuotedPrintable,
    testing::Values(TCodecCase{"escapes", "=41=42", "AB"},
                    TCodecCase{"lower_case_is_no_escape", "=3d", "=3d"},
                    TCodecCase{"soft_break_crlf", "a=\r\nb", "ab"},
                    TCodecCase{"soft_break_lf", "a=\nb", "ab"},
                    TCodecCase{"soft_break_lfcr", "a=\n\rb", "ab"},
                    TCodecCase{"soft_break_lone_cr", "a=\rb", "ab"},
                    TCodecCase{"decoded_equals_not_reread", "=3D41", "=41"},
                    TCodecCase{"escape_then_soft_break", "=3D4=\r\n1", "=41"},
                    TCodecCase{"final_equals_removed", "a=", "a"},
                    TCodecCase{"equals_space_stays", "a= b", "a= b"},
                    TCodecCase{"equals_one_char_at_end_stays", "a=4", "a=4"},
                    TCodecCase{"equals_tab_stays", "a=\tb", "a=\tb"},
                    TCodecCase{"hard_breaks_and_spaces_pass", "a \r\nb_c\n", "a \r\nb_c\n"},
                    TCodecCase{"high_byte_and_nul", "=E9=00x", "\xE9\0x"s}),
    [](const auto& info) { return std::string(info.param.Name); });

class EncodeQuotedPrintable : public testing::TestWithParam<TCodecCase> {};

TEST_P(EncodeQuotedPrintable, Encodes) {
  EXPECT_EQ(mail::EncodeQuotedPrintableText(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeQuotedPrintable,
    testing::Values(
        TCodecCase{"high_byte", "\xE9", "=E9"}, TCodecCase{"equals", "=", "=3D"},
        TCodecCase{"controls_and_spaces_copied", "a \t\r\nb \r\n", "a \t\r\nb \r\n"},
        TCodecCase{"hundred_letters", Letters(100), Letters(100).substr(0, 72) + "=\r\n" + Letters(100).substr(72)},
        TCodecCase{"crlf_restarts_count", Letters(70) + "\r\n" + Letters(70), Letters(70) + "\r\n" + Letters(70)},
        TCodecCase{"lone_lf_does_not", Letters(70) + "\n" + Letters(10),
                   Letters(70) + "\n" + "a" + "=\r\n" + Letters(10).substr(1)},
        TCodecCase{"line_of_72_then_crlf", Letters(72) + "\r\nx", Letters(72) + "=\r\n\r\nx"},
        TCodecCase{"escapes_count_three", std::string(24, '\xE9') + "ab",
                   [] {
                     std::string s;
                     for (int i = 0; i < 24; ++i) s += "=E9";
                     return s + "=\r\nab";
                   }()},
        TCodecCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(QuotedPrintableRoundTrip, RandomBytesWholeAndLineByLine) {
  std::mt19937 gen(20240501);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = round < 100 ? static_cast<std::size_t>(round) : gen() % 5000;
    std::string data = RandomBytes(gen, size);
    if (round % 3 == 0) {
      // Text-like: letters, spaces and line breaks, where soft breaks matter.
      for (char& c : data) c = "abc \r\n=\xE9"[static_cast<unsigned char>(c) % 8];
    }
    const std::string encoded = mail::EncodeQuotedPrintableText(data);
    ASSERT_EQ(mail::DecodeQuotedPrintableText(encoded), data) << "round " << round;
    // Escapes and soft breaks never span a CR LF: decoding line by line agrees.
    std::string pieces;
    for (const std::string& line : Lines(encoded)) pieces += mail::DecodeQuotedPrintableText(line);
    ASSERT_EQ(pieces, data) << "round " << round;
    if (data.find('\r') == std::string::npos) {
      for (const std::string& line : Lines(encoded)) {
        ASSERT_LE(line.size(), 75u + 2u) << "round " << round;
      }
    }
  }
}

// --- Base64 ---------------------------------------------------------------

class DecodeBase64 : public testing::TestWithParam<TCodecCase> {};

TEST_P(DecodeBase64, Decodes) { EXPECT_EQ(mail::DecodeBase64(GetParam().Input), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeBase64,
    testing::Values(TCodecCase{"three_bytes", "TWFu", "Man"}, TCodecCase{"one_pad", "TWE=", "Ma"},
                    TCodecCase{"two_pads", "TQ==", "M"}, TCodecCase{"trailing_crlf_is_incomplete", "TWFu\r\n", "Man"},
                    TCodecCase{"two_characters_give_nothing", "TW", ""}, TCodecCase{"empty", "", ""},
                    TCodecCase{"several_groups", "TWFuTWFu", "ManMan"},
                    TCodecCase{"pad_first_keeps_nothing", "=WFu", ""},
                    // Outside the alphabet: the position counts, its value is 0.
                    TCodecCase{"foreign_character_counts_as_zero", "TW*u", "M`."},
                    // Spaces before the CR LF of a line make a group without data.
                    TCodecCase{"group_of_white_space_gives_nothing", "TWFu  \r\n", "Man"},
                    TCodecCase{"group_of_tabs_gives_nothing", "TWFu\t\t\t\tTWE=", "ManMa"},
                    // Only white space: other characters keep their positions.
                    TCodecCase{"group_of_other_foreign_characters_counts", "----", "\0\0\0"s},
                    TCodecCase{"high_bytes", "/+/+", "\xFF\xEF\xFE"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(EncodeBase64Stream, Lines) {
  std::mt19937 gen(57);
  EXPECT_EQ(mail::EncodeBase64Stream(""), "");
  EXPECT_EQ(mail::EncodeBase64Stream("Man"), "TWFu\r\n");
  EXPECT_EQ(mail::EncodeBase64Stream("Ma"), "TWE=\r\n");
  EXPECT_EQ(mail::EncodeBase64Stream("M"), "TQ==\r\n");

  const std::string s57 = RandomBytes(gen, 57);
  const std::string e57 = mail::EncodeBase64Stream(s57);
  ASSERT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.substr(76), "\r\n");
  EXPECT_EQ(e57.find_first_of("\r\n="), 76u);

  const std::string e58 = mail::EncodeBase64Stream(RandomBytes(gen, 58));
  ASSERT_EQ(e58.size(), 78u + 6u);
  EXPECT_EQ(e58.substr(76, 2), "\r\n");
  EXPECT_EQ(e58.substr(80), "==\r\n");

  const std::string e2280 = mail::EncodeBase64Stream(RandomBytes(gen, 2280));
  const auto lines = Lines(e2280);
  ASSERT_EQ(lines.size(), 40u);
  for (const std::string& line : lines) EXPECT_EQ(line.size(), 78u);
  EXPECT_EQ(e2280.find('='), std::string::npos);
}

TEST(Base64RoundTrip, RandomBytesWholeAndInPieces) {
  std::mt19937 gen(424242);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = round < 120 ? static_cast<std::size_t>(round) : gen() % 20000;
    const std::string data = RandomBytes(gen, size);
    const std::string encoded = mail::EncodeBase64Stream(data);
    // Line by line, as a body is decoded.
    std::string byLine;
    for (const std::string& line : Lines(encoded)) {
      ASSERT_LE(line.size(), 78u);
      ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
      byLine += mail::DecodeBase64(mail::TrimSpaces(line));
    }
    ASSERT_EQ(byLine, data) << "round " << round;
    // Whole, line breaks taken out, and in random pieces of whole groups.
    std::string bare = encoded;
    std::erase(bare, '\r');
    std::erase(bare, '\n');
    ASSERT_EQ(mail::DecodeBase64(bare), data) << "round " << round;
    std::string pieces;
    for (std::size_t pos = 0; pos < bare.size();) {
      const std::size_t len = 4 * (1 + gen() % 8);
      pieces += mail::DecodeBase64(std::string_view(bare).substr(pos, len));
      pos += len;
    }
    ASSERT_EQ(pieces, data) << "round " << round;
  }
}

// --- Uuencode -------------------------------------------------------------

TEST(UUCharValue, Alphabet) {
  EXPECT_EQ(mail::UUCharValue('`'), 0);
  EXPECT_EQ(mail::UUCharValue(' '), 0);
  EXPECT_EQ(mail::UUCharValue('!'), 1);
  EXPECT_EQ(mail::UUCharValue('M'), 45);
  EXPECT_EQ(mail::UUCharValue('_'), 63);
  for (const char c : {'a', 'z', '\0', '\x7F', '\xE9', '\t'}) {
    try {
      mail::UUCharValue(c);
      ADD_FAILURE() << "no error for " << static_cast<int>(c);
    } catch (const mail::EMailError& e) {
      EXPECT_STREQ(e.what(), "UUCODE message format error");
    }
  }
}

class DecodeUULine : public testing::TestWithParam<TCodecCase> {};

TEST_P(DecodeUULine, Decodes) { EXPECT_EQ(mail::DecodeUULine(GetParam().Input), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeUULine,
    testing::Values(TCodecCase{"cat", "#0V%T", "Cat"}, TCodecCase{"grave_alone", "`", ""},
                    TCodecCase{"empty", "", ""}, TCodecCase{"space_count_is_zero", " 0V%T", ""},
                    TCodecCase{"missing_characters_are_zero", "#0V", "C`\0"s},
                    TCodecCase{"full_line", UUEncode(Letters(45)).substr(0, 61), Letters(45)},
                    // A count above 45 is taken as 45 (here "_", 63).
                    TCodecCase{"count_clamped_to_45", "_" + UUEncode(Letters(45)).substr(1, 60), Letters(45)},
                    TCodecCase{"characters_after_60_ignored", UUEncode(Letters(45)).substr(0, 61) + "abc",
                               Letters(45)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DecodeUULine, FormatErrors) {
  for (const std::string& line : {"#0v%T"s, "#0V%\x01"s, "M" + UUEncode(Letters(45)).substr(1, 59), "_"s}) {
    try {
      mail::DecodeUULine(line);
      ADD_FAILURE() << "no error for " << line;
    } catch (const mail::EMailError& e) {
      EXPECT_STREQ(e.what(), "UUCODE message format error");
    }
  }
}

TEST(DecodeUUBlock, Blocks) {
  EXPECT_EQ(mail::DecodeUUBlock("#0V%T\r\n`\r\n"), "Cat");
  EXPECT_EQ(mail::DecodeUUBlock("#0V%T\r\n#0V%T"), "CatCat");
  EXPECT_EQ(mail::DecodeUUBlock("#0V%T\r\n\r\n \r\n#0V%T\r\n"), "CatCat");
  EXPECT_EQ(mail::DecodeUUBlock("#0V%T\0#0V%T"s), "Cat");
  EXPECT_EQ(mail::DecodeUUBlock(""), "");
  EXPECT_THROW(mail::DecodeUUBlock("#0V%T\r\n#0v%T\r\n"), mail::EMailError);
  // Only CR LF separates lines: a lone LF is a character of the line.
  EXPECT_THROW(mail::DecodeUUBlock("#0V%T\n#0V%T\n"), mail::EMailError);

  std::mt19937 gen(4545);
  for (int round = 0; round < 100; ++round) {
    const std::string data = RandomBytes(gen, round < 50 ? static_cast<std::size_t>(round) : gen() % 3000);
    ASSERT_EQ(mail::DecodeUUBlock(UUEncode(data)), data) << "round " << round;
  }
}

}  // namespace
