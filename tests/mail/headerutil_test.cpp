#include <gtest/gtest.h>

#include "mail/asciicase.h"

#include <cstring>
#include <string>
#include <vector>

#include "mail/mailunit.h"

namespace {

using namespace std::string_literals;

struct TTextCase {
  const char* Name;
  std::string Input;
  std::string Expected;
};

std::string RowName(const char* name) { return name; }

// --- Encoded words ---------------------------------------------------------

class DecodeEncodedWords : public testing::TestWithParam<TTextCase> {};

TEST_P(DecodeEncodedWords, Decodes) {
  const std::string decoded = mail::DecodeEncodedWords(GetParam().Input);
  EXPECT_EQ(decoded, GetParam().Expected);
  // The run list holds the same bytes.
  std::string joined;
  for (const auto& run : mail::DecodeEncodedWordRuns(GetParam().Input)) joined += run.Bytes;
  EXPECT_EQ(joined, decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeEncodedWords,
    testing::Values(
        TTextCase{"q_latin1", "=?iso-8859-1?Q?Caf=E9_cr=E8me?=", "Caf\xE9 cr\xE8me"},
        TTextCase{"q_data_starting_with_escape", "=?ISO-8859-1?q?=E9t=E9?=", "\xE9t\xE9"},
        TTextCase{"b_utf8", "=?utf-8?B?w6k=?=", "\xC3\xA9"},
        TTextCase{"words_among_text", "Re: =?x?Q?a?= and =?x?B?Yg==?=", "Re: a and b"},
        // RFC 2047 section 6.2: white space between adjacent encoded words goes.
        TTextCase{"adjacent_words_joined", "=?x?Q?a?= =?x?Q?b?=", "ab"},
        TTextCase{"adjacent_words_tab_and_spaces", "=?x?Q?a?= \t  =?x?B?Yg==?=", "ab"},
        TTextCase{"text_between_words_keeps_spaces", "=?x?Q?a?= - =?x?Q?b?=", "a - b"},
        TTextCase{"unknown_letter_is_q", "=?x?Z?abc?=", "abc"},
        TTextCase{"escaped_underscore", "=?x?Q?a=5Fb_c?=", "a_b c"},
        TTextCase{"broken", "=?broken", "=?broken"},
        TTextCase{"empty_word_disappears", "x =?x?Q?\?= y", "x  y"},
        TTextCase{"unterminated_word_stays", "a =?x?Q?b c =?y", "a =?x?Q?b c =?y"},
        TTextCase{"spaces_trimmed", "   Hello  ", "Hello"},
        TTextCase{"spaces_trimmed_when_malformed", "  =?broken  ", "=?broken"},
        TTextCase{"spaces_trimmed_around_word", "  =?x?Q?a?=  ", "a"},
        // Decoded text is not scanned again.
        TTextCase{"decoded_word_stays_literal", "=?x?Q?=3D=3Fx=3FQ=3Fy=3F=3D?=", "=?x?Q?y?="},
        TTextCase{"u_word", "=?x?U?#0V%T?=", "Cat"},
        TTextCase{"b_cut_at_nul", "=?x?B?YQBi?=", "a"},
        TTextCase{"q_keeps_nul", "=?x?Q?a=00b?=", "a\0b"s},
        // UTF-16 and UTF-32 characters hold zero bytes: the words stay whole.
        TTextCase{"b_utf16_kept_whole", "=?UTF-16?B?AEEA6SCs?=", "\0A\0\xE9\x20\xAC"s},
        TTextCase{"b_utf16le_with_language_kept_whole", "=?utf-16le*fr?B?//5BAOkA?=", "\xFF\xFE" "A\0\xE9\0"s},
        TTextCase{"b_utf32_kept_whole", "=?utf-32?B?AAAAQQAAAGI=?=", "\0\0\0A\0\0\0b"s},
        TTextCase{"b_other_charset_still_cut", "=?utf-8?B?AEEA6SCs?=", ""},
        // No "?" after the letter: Q, and the first two characters are dropped.
        TTextCase{"letter_without_question_mark_is_q", "=?x?Bab?=", "b"},
        TTextCase{"empty", "", ""}),
    [](const auto& info) { return RowName(info.param.Name); });

TEST(DecodeEncodedWords, UUWordWithForeignCharacterRaises) {
  for (auto* decode : {+[](std::string_view t) { (void)mail::DecodeEncodedWords(t); },
                       +[](std::string_view t) { (void)mail::DecodeEncodedWordRuns(t); }}) {
    try {
      decode("Re: =?x?U?#0v%T?=");
      ADD_FAILURE() << "no error";
    } catch (const mail::EMailError& e) {
      EXPECT_STREQ(e.what(), "UUCODE message format error");
    }
  }
}

TEST(DecodeEncodedWords, DecodedTextIsNotScannedAgain) {
  // Every word decodes to "=?"; a scan that restarted from the start would take
  // it for the beginning of a new word.
  std::string text;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    text += "=?x?Q?=3D=3F?= x ";
    expected += "=? x ";
  }
  expected.pop_back();
  EXPECT_EQ(mail::DecodeEncodedWords(text), expected);
}

struct TRunsCase {
  const char* Name;
  std::string Input;
  std::vector<mail::TEncodedRun> Expected;
};

class DecodeEncodedWordRuns : public testing::TestWithParam<TRunsCase> {};

TEST_P(DecodeEncodedWordRuns, Runs) {
  const auto runs = mail::DecodeEncodedWordRuns(GetParam().Input);
  ASSERT_EQ(runs.size(), GetParam().Expected.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].Charset, GetParam().Expected[i].Charset) << "run " << i;
    EXPECT_EQ(runs[i].Bytes, GetParam().Expected[i].Bytes) << "run " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeEncodedWordRuns,
    testing::Values(
        TRunsCase{"character_split_over_two_words", "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=", {{"utf-8", "\xC3\xA9"}}},
        TRunsCase{"split_base64_word", "=?UTF-8?B?w6nD?= =?utf-8?B?qQ==?=", {{"UTF-8", "\xC3\xA9\xC3\xA9"}}},
        TRunsCase{"mixed",
                  "Re: =?iso-8859-1?Q?Caf=E9?= et =?utf-8?B?w6k=?=",
                  {{"", "Re: "}, {"iso-8859-1", "Caf\xE9"}, {"", " et "}, {"utf-8", "\xC3\xA9"}}},
        TRunsCase{"different_charsets_apart", "=?a?Q?x?= =?b?Q?y?=", {{"a", "x"}, {"b", "y"}}},
        TRunsCase{"language_suffix_removed", "=?utf-8*fr?Q?x?= =?UTF-8?Q?y?=", {{"utf-8", "xy"}}},
        TRunsCase{"empty_word_left_out", "x =?x?Q?\?= y", {{"", "x  y"}}},
        TRunsCase{"plain_only", "hello", {{"", "hello"}}},
        TRunsCase{"malformed_rest_is_plain", "=?a?Q?x?= =?b?Q", {{"a", "x"}, {"", " =?b?Q"}}},
        TRunsCase{"empty", "", {}}),
    [](const auto& info) { return RowName(info.param.Name); });

// --- Header lines ------------------------------------------------------------

class NormalizeHeaderLine : public testing::TestWithParam<TTextCase> {};

TEST_P(NormalizeHeaderLine, Normalizes) {
  EXPECT_EQ(mail::NormalizeHeaderLine(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NormalizeHeaderLine,
    testing::Values(
        TTextCase{"content_type", "content-type:   text/plain;  charset=x", "Content-Type: text/plain; charset=x"},
        TTextCase{"message_id", "MESSAGE-ID:<12345.x>", "Message-ID: <12345.x>"},
        TTextCase{"content_id", "content-id: x", "Content-ID: x"},
        TTextCase{"x_identity", "x-identity: a", "X-Identity: a"},
        TTextCase{"x_ms_has_attach", "x-ms-has-attach: yes", "X-Ms-Has-Attach: yes"},
        TTextCase{"quoted_spaces_kept", "Subject: a   \"b   c\"   d", "Subject: a \"b   c\" d"},
        // An unterminated quoted string is kept, not dropped.
        TTextCase{"unterminated_quote_kept", "Subject: 5\" screen", "Subject: 5\" screen"},
        TTextCase{"unterminated_quote_after_pair", "Subject: \"a  b\"  c \"d  e", "Subject: \"a  b\" c \"d  e"},
        TTextCase{"tabs_stay", "X:\ta \t  b", "X: \ta \t b"},
        TTextCase{"colon_in_value", "date: Mon, 1 Jan 2024 10:00:00", "Date: Mon, 1 Jan 2024 10:00:00"},
        TTextCase{"empty_value", "x-empty:   ", "X-Empty: "},
        // Written back with its CR LF, a CR left last would join the line end.
        TTextCase{"cr_before_trailing_spaces_keeps_one", "subject: a\r   ", "Subject: a\r "},
        TTextCase{"cr_in_open_quote_before_spaces", "subject: \"a\r  ", "Subject: \"a\r "},
        TTextCase{"cr_last_stays_last", "subject: a\r", "Subject: a\r"}),
    [](const auto& info) { return RowName(info.param.Name); });

// The entries named From and Subject of a header, as their bytes are, with
// the empty line that ends it; nothing after it.
class HeaderEntriesNamed : public testing::TestWithParam<TTextCase> {};

TEST_P(HeaderEntriesNamed, KeepsTheNamedEntries) {
  static constexpr std::string_view names[] = {"From", "Subject"};
  EXPECT_EQ(mail::HeaderEntriesNamed(GetParam().Input, names), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderEntriesNamed,
    testing::Values(
        TTextCase{"named_ones_in_order", "Received: a\r\nFrom: x\r\nTo: y\r\nSubject: z\r\n\r\nbody\r\n",
                  "From: x\r\nSubject: z\r\n\r\n"},
        TTextCase{"any_case", "FROM: x\r\nsubject: z\r\n\r\n", "FROM: x\r\nsubject: z\r\n\r\n"},
        TTextCase{"continuations_follow_their_entry", "Subject: a\r\n b\r\nX-A: c\r\n\td\r\nFrom: e\r\n\r\n",
                  "Subject: a\r\n b\r\nFrom: e\r\n\r\n"},
        // The name is the bytes before the colon: "From :" is another entry.
        TTextCase{"space_before_the_colon_is_another_name", "From : x\r\nFrom: y\r\n\r\n", "From: y\r\n\r\n"},
        TTextCase{"line_without_colon_is_dropped", "From\r\nSubject: z\r\n\r\n", "Subject: z\r\n\r\n"},
        TTextCase{"continuation_before_any_entry", " stray\r\nSubject: z\r\n\r\n", "Subject: z\r\n\r\n"},
        // Nothing to continue: the first line is an entry, its name trimmed
        // of spaces as the parser trims it.
        TTextCase{"first_line_with_a_space_first", " subject: z\r\n more\r\nX: y\r\n\r\n",
                  " subject: z\r\n more\r\n\r\n"},
        TTextCase{"tab_first_is_no_space", "\tFrom: z\r\n\r\n", "\r\n"},
        TTextCase{"both_twice", "From: a\r\nFrom: b\r\n\r\n", "From: a\r\nFrom: b\r\n\r\n"},
        // CRs before a line end are of the end: "\r\r\n" is the empty line.
        TTextCase{"cr_cr_lf_ends_the_header", "Subject: z\r\n\r\r\nFrom: late\r\n", "Subject: z\r\n\r\r\n"},
        TTextCase{"bare_lf_is_in_the_line", "Subject: a\nFrom: b\r\n\r\n", "Subject: a\nFrom: b\r\n\r\n"},
        TTextCase{"no_empty_line", "Subject: z\r\nX: y", "Subject: z\r\n"},
        TTextCase{"empty", "", ""}),
    [](const auto& info) { return RowName(info.param.Name); });

struct TLineCase {
  const char* Name;
  std::string Line;
  std::string Argument;
  std::string Value;  // SetLine* only
  std::string Expected;
};

class GetLineValue : public testing::TestWithParam<TLineCase> {};

TEST_P(GetLineValue, Reads) { EXPECT_EQ(mail::GetLineValue(GetParam().Line), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(Rows, GetLineValue,
                         testing::Values(TLineCase{"quoted", "Content-Type: \"text/plain\"", "", "", "text/plain"},
                                         TLineCase{"stops_at_semicolon", "X: a;b", "", "", "a"},
                                         TLineCase{"quoted_semicolon", "X: \"a;b\"", "", "", "a;b"},
                                         TLineCase{"no_colon", "no colon here", "", "", ""},
                                         TLineCase{"trimmed", "X:   a b   ; c", "", "", "a b"},
                                         TLineCase{"later_colons_belong_to_value", "X: a:b", "", "", "a:b"}),
                         [](const auto& info) { return RowName(info.param.Name); });

class GetLineParam : public testing::TestWithParam<TLineCase> {};

TEST_P(GetLineParam, Reads) {
  EXPECT_EQ(mail::GetLineParam(GetParam().Line, GetParam().Argument), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GetLineParam,
    testing::Values(
        TLineCase{"quoted_separators", "Content-Type: multipart/mixed; boundary=\"=_x;y\"", "BOUNDARY", "", "=_x;y"},
        TLineCase{"second_equals_ends_value", "Content-Type: multipart/mixed; boundary=abc=def", "boundary", "",
                  "abc"},
        TLineCase{"before_first_semicolon", "Content-Type: charset=x; a=b", "charset", "", ""},
        TLineCase{"second_parameter", "Content-Type: text/plain; name=a; charset=x", "charset", "", "x"},
        TLineCase{"spaces_and_case", "Content-Type: text/plain;  CharSet = \"x y\" ", " charset ", "", "x y"},
        TLineCase{"absent", "Content-Type: text/plain; charset=x", "name", "", ""},
        TLineCase{"trailing_semicolon", "Content-Type: text/plain; charset=x;", "charset", "", "x"},
        // A repeated parameter: the first one counts, as for SetLineParam.
        TLineCase{"first_of_two", "Content-Type: text/plain; charset=x; format=flowed; charset=y", "charset", "", "x"},
        TLineCase{"first_of_two_quoted", "Content-Type: multipart/mixed; boundary=\"a\"; boundary=\"b\"", "boundary",
                  "", "a"}),
    [](const auto& info) { return RowName(info.param.Name); });

class SetLineValue : public testing::TestWithParam<TLineCase> {};

TEST_P(SetLineValue, Writes) {
  EXPECT_EQ(mail::SetLineValue(GetParam().Line, GetParam().Value), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetLineValue,
    testing::Values(
        TLineCase{"keeps_parameters", "Content-Type: text/plain; charset=x", "", "text/html",
                  "Content-Type: text/html; charset=x"},
        TLineCase{"no_parameters", "Content-Transfer-Encoding: 7bit", "", "  base64 ", "Content-Transfer-Encoding: base64"},
        TLineCase{"empty_value", "Content-Disposition: ", "", "attachment", "Content-Disposition: attachment"},
        TLineCase{"quoted_semicolon_is_value", "X: \"a;b\"; c=d", "", "e", "X: e; c=d"},
        TLineCase{"no_colon_unchanged", "no colon", "", "x", "no colon"}),
    [](const auto& info) { return RowName(info.param.Name); });

class SetLineParam : public testing::TestWithParam<TLineCase> {};

TEST_P(SetLineParam, Writes) {
  EXPECT_EQ(mail::SetLineParam(GetParam().Line, GetParam().Argument, GetParam().Value), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetLineParam,
    testing::Values(
        TLineCase{"replaces", "Content-Type: text/plain; charset=us-ascii", "charset", "\"iso-8859-1\"",
                  "Content-Type: text/plain; charset=\"iso-8859-1\""},
        TLineCase{"appends", "Content-Type: text/plain", "charset", "x", "Content-Type: text/plain; charset=x"},
        TLineCase{"appends_after_semicolon", "Content-Type: text/plain;", "charset", "x",
                  "Content-Type: text/plain; charset=x"},
        TLineCase{"boundary", "Content-Type: multipart/mixed", "boundary", "\"boundary0A1B2C3D_mixed\"",
                  "Content-Type: multipart/mixed; boundary=\"boundary0A1B2C3D_mixed\""},
        TLineCase{"replaces_middle_parameter", "Content-Type: text/plain; CHARSET = x ; name=a", "charset", " y ",
                  "Content-Type: text/plain; CHARSET =y; name=a"},
        TLineCase{"replaces_quoted_value", "Content-Type: multipart/mixed; boundary=\"a;b\"", "boundary", "\"c\"",
                  "Content-Type: multipart/mixed; boundary=\"c\""},
        TLineCase{"line_trimmed", "  Content-Type: text/plain  ", " name ", "\"a\"", "Content-Type: text/plain; name=\"a\""}),
    [](const auto& info) { return RowName(info.param.Name); });

TEST(FindHeaderLine, Prefixes) {
  mail::TStringList header;
  for (const char* line :
       {"Subject: s", "Content-Type: x", "From-X: a", "CONTENT-transfer-encoding: y", "From: b"}) {
    header.Add(line);
  }
  EXPECT_EQ(mail::FindHeaderLine(&header, "content-", 0), 1);
  EXPECT_EQ(mail::FindHeaderLine(&header, "content-", 1), 3);
  EXPECT_EQ(mail::FindHeaderLine(&header, "content-", 2), -1);
  EXPECT_EQ(mail::FindHeaderLine(&header, "From:", 0), 4);
  EXPECT_EQ(mail::FindHeaderLine(&header, "subject:"), 0);
  EXPECT_EQ(mail::FindHeaderLine(nullptr, "content-", 0), -1);

  const std::vector<std::string> shortLines{"a", "Content", ""};
  EXPECT_EQ(mail::FindHeaderLine(shortLines, "content-", 0), -1);
  const std::vector<std::string> lines{"X: 1", "content-id: 2"};
  EXPECT_EQ(mail::FindHeaderLine(lines, "Content-ID:", 0), 1);
}

// --- Addresses and trimming -------------------------------------------------------

TEST(IsIPAddress, Forms) {
  const std::pair<const char*, bool> rows[] = {
      {"192.168.0.1", true}, {"10", true},     {"1.2.3.4.5", true}, {"1..2", false},   {"1.2.", false},
      {"", false},           {"pop3", false},  {".1", false},       {"999.1", true},
      // Components are plain decimal digits only.
      {"+1.2.3.4", false},   {"-1.2", false},  {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"0x1.2", false},
      {"1.2e3", false},
  };
  for (const auto& [host, expected] : rows) EXPECT_EQ(mail::IsIPAddress(host), expected) << '"' << host << '"';
}

TEST(TrimSpaces, SpaceOnly) {
  EXPECT_EQ(mail::TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(mail::TrimLeftSpaces("  a b  "), "a b  ");
  EXPECT_EQ(mail::TrimRightSpaces("  a b  "), "  a b");
  EXPECT_EQ(mail::TrimSpaces("    "), "");
  EXPECT_EQ(mail::TrimLeftSpaces("    "), "");
  EXPECT_EQ(mail::TrimRightSpaces("    "), "");
  EXPECT_EQ(mail::TrimSpaces("\t a \r\n"), "\t a \r\n");
}

}  // namespace

// The library's case folding touches A to Z and a to z only: the letters at
// the ends of the alphabet fold, the bytes beside them ('@' before 'A', '['
// after 'Z', '`' before 'a', '{' after 'z') never do.
TEST(AsciiCase, FoldsTheLettersToTheEndsOfTheAlphabetAndNothingBeside) {
  EXPECT_EQ(mail::ascii::Lowered("AZaz@[`{"), "azaz@[`{");
  EXPECT_EQ(mail::ascii::Upper('a'), 'A');
  EXPECT_EQ(mail::ascii::Upper('z'), 'Z');
  EXPECT_EQ(mail::ascii::Upper('`'), '`');
  EXPECT_EQ(mail::ascii::Upper('{'), '{');
  EXPECT_TRUE(mail::ascii::EqualNoCase("Az", "aZ"));
  EXPECT_FALSE(mail::ascii::EqualNoCase("@", "`"));
  EXPECT_FALSE(mail::ascii::EqualNoCase("[", "{"));
  EXPECT_TRUE(mail::ascii::StartsWithNoCase("ZEBRA", "zeb"));
  EXPECT_FALSE(mail::ascii::StartsWithNoCase("[x", "{"));
}
