// The message model: the string list, header access, address entries, the
// subject, Reset and the ownership rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mailunit.h"
#include "messagefixture.h"

namespace {

using namespace std::string_literals;
using mailtest::Lines;
using Strings = std::vector<std::string>;

// --- TStringList ------------------------------------------------------------

struct TSplitCase {
  const char* Name;
  std::string Text;
  Strings Expected;
};
void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.Name; }

class StringListSetText : public testing::TestWithParam<TSplitCase> {};

TEST_P(StringListSetText, SplitsAtEveryLineBreak) {
  mail::TStringList list;
  list.SetText(GetParam().Text);
  EXPECT_EQ(Lines(list), GetParam().Expected);
  std::string joined;
  for (const auto& line : GetParam().Expected) joined += line + "\r\n";
  EXPECT_EQ(list.Text(), joined);
  EXPECT_EQ(list.Count(), GetParam().Expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StringListSetText,
    testing::Values(TSplitCase{"empty", "", {}},
                    TSplitCase{"one_line_no_break", "a", {"a"}},
                    TSplitCase{"final_break_adds_no_line", "a\r\n", {"a"}},
                    TSplitCase{"crlf_lf_cr", "a\nb\r\nc", {"a", "b", "c"}},
                    TSplitCase{"lone_cr", "a\rb\r", {"a", "b"}},
                    TSplitCase{"lf_cr_is_two_breaks", "a\n\rb", {"a", "", "b"}},
                    TSplitCase{"empty_lines_kept", "\r\n\r\nx\r\n\r\n", {"", "", "x", ""}},
                    TSplitCase{"nul_ends_text", "a\r\nb\0c\r\nd"s, {"a", "b"}},
                    TSplitCase{"nul_first", "\0a"s, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StringList, EditsKeepTheOtherLines) {
  mail::TStringList list("one\r\ntwo\r\nthree");
  list.Set(1, "TWO, longer");
  list.Insert(0, "zero");
  list.Delete(3);
  list.Add("four");
  EXPECT_EQ(Lines(list), (Strings{"zero", "one", "TWO, longer", "four"}));
  EXPECT_EQ(list.Text(), "zero\r\none\r\nTWO, longer\r\nfour\r\n");
  list.Set(3, "");
  list.Delete(0);
  EXPECT_EQ(Lines(list), (Strings{"one", "TWO, longer", ""}));
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Text(), "");
}

// --- Header access -------------------------------------------------------------

// A part whose header holds the given (already normalised) entries.
std::unique_ptr<mail::TMailMessage> WithHeader(const Strings& entries) {
  auto m = std::make_unique<mail::TMailMessage>();
  for (const auto& e : entries) m->Header.Add(e);
  return m;
}

struct TValueCase {
  const char* Name;
  Strings Header;
  std::string Label;
  std::string Expected;
};
void PrintTo(const TValueCase& c, std::ostream* os) { *os << c.Name; }

class HeaderValue : public testing::TestWithParam<TValueCase> {};

TEST_P(HeaderValue, ReadsTheFirstMatchingField) {
  EXPECT_EQ(WithHeader(GetParam().Header)->HeaderValue(GetParam().Label), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderValue,
    testing::Values(
        TValueCase{"label_any_case", {"Content-Type: text/plain"}, "content-type", "text/plain"},
        TValueCase{"label_matched_in_full", {"From-Extra: x"}, "From", ""},
        TValueCase{"absent", {"A: 1"}, "B", ""},
        TValueCase{"first_of_two", {"X-A: 1", "X-A: 2"}, "X-A", "1"},
        TValueCase{"cut_at_semicolon", {"Subject: Re: lunch; today"}, "Subject", "Re: lunch"},
        TValueCase{"semicolon_in_quotes", {"Subject: Re: \"lunch; today\""}, "Subject", "Re: \"lunch; today\""},
        TValueCase{"double_quotes", {"Subject: \"quoted\""}, "Subject", "quoted"},
        TValueCase{"single_quotes", {"Subject: 'ab'"}, "Subject", "ab"},
        TValueCase{"both_quotes", {"Subject: \"'ab'\""}, "Subject", "ab"},
        TValueCase{"mixed_quote_pair", {"Subject: 'ab\""}, "Subject", "ab"},
        TValueCase{"two_quotes_too_short", {"Subject: ''"}, "Subject", "''"},
        TValueCase{"parameters_dropped", {"Content-Type: text/plain; charset=x"}, "Content-Type", "text/plain"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TParamCase {
  const char* Name;
  std::string Line;
  std::string Param;
  std::string Expected;
};
void PrintTo(const TParamCase& c, std::ostream* os) { *os << c.Name; }

class HeaderParameter : public testing::TestWithParam<TParamCase> {};

TEST_P(HeaderParameter, ReadsAParameterOfTheField) {
  EXPECT_EQ(WithHeader({GetParam().Line})->HeaderParameter("Content-Type", GetParam().Param), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderParameter,
    testing::Values(TParamCase{"quoted", "Content-Type: multipart/mixed; boundary=\"=_x;y\"", "BOUNDARY", "=_x;y"},
                    TParamCase{"plain", "Content-Type: text/plain; charset=us-ascii", "charset", "us-ascii"},
                    TParamCase{"single_quotes_removed", "Content-Type: text/plain; name='a.txt'", "name", "a.txt"},
                    TParamCase{"absent", "Content-Type: text/plain", "charset", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HeaderAccess, SetHeaderValueAppendsReplacesAndRemovesTheFirstField) {
  mail::TMailMessage m;
  m.SetHeaderValue("X-A", "1");
  EXPECT_EQ(Lines(m.Header), Strings{"X-A: 1"});
  m.SetHeaderValue("X-A", "");
  EXPECT_TRUE(m.Header.Empty());

  auto two = WithHeader({"X-A: 1", "Content-Type: text/plain; charset=x", "X-A: 2"});
  two->SetHeaderValue("x-a", "one");
  two->SetHeaderValue("Content-Type", "text/html");
  EXPECT_EQ(Lines(two->Header), (Strings{"X-A: one", "Content-Type: text/html; charset=x", "X-A: 2"}));
  two->SetHeaderValue("X-A", "");
  EXPECT_EQ(Lines(two->Header), (Strings{"Content-Type: text/html; charset=x", "X-A: 2"}));
  EXPECT_TRUE(two->HasHeader("x-a"));
  EXPECT_FALSE(two->HasHeader("X"));
}

TEST(HeaderAccess, SetHeaderParameterAddsTheFieldWhenMissing) {
  mail::TMailMessage m;
  m.SetHeaderParameter("Content-Disposition", "filename", "\"a.txt\"");
  m.SetHeaderValue("Content-Disposition", "attachment");
  EXPECT_EQ(Lines(m.Header), Strings{"Content-Disposition: attachment; filename=\"a.txt\""});
  m.SetHeaderParameter("Content-Disposition", "FileName", "b");
  EXPECT_EQ(m.HeaderParameter("content-disposition", "filename"), "b");
}

TEST(HeaderAccess, ContentTypeAndBoundary) {
  const auto m = WithHeader({"Content-Type: Multipart/MIXED; boundary=\"AbC\""});
  EXPECT_EQ(m->ContentType(), "multipart/mixed");
  EXPECT_EQ(m->Boundary(), "AbC");
  EXPECT_EQ(mail::TMailMessage().ContentType(), "");
}

// --- Address entries and subject -------------------------------------------

struct TEntryCase {
  const char* Name;
  std::string Value;
  int Index;
  std::string ExpectedName;
  std::string ExpectedAddress;
};
void PrintTo(const TEntryCase& c, std::ostream* os) { *os << c.Value; }

class AddressEntry : public testing::TestWithParam<TEntryCase> {};

TEST_P(AddressEntry, NameAndAddress) {
  const auto m = WithHeader({"To: " + GetParam().Value});
  EXPECT_EQ(m->GetEntryName("To", GetParam().Index), GetParam().ExpectedName);
  EXPECT_EQ(m->GetEntryAddress("To", GetParam().Index), GetParam().ExpectedAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AddressEntry,
    testing::Values(
        TEntryCase{"quoted_name_with_comma", "\"Doe, John\" <box1>", 0, "Doe, John", "box1"},
        TEntryCase{"plain_name", "John Doe <box1>", 0, "John Doe", "box1"},
        TEntryCase{"bare_address", "box1", 0, "", "box1"},
        TEntryCase{"encoded_name", "=?iso-8859-1?Q?Ren=E9?= <box1>", 0, "Ren\xE9", "box1"},
        TEntryCase{"name_without_address", "John Doe", 0, "", "JohnDoe"},
        TEntryCase{"comment_after_address", "box1 (John)", 0, "", "box1(John)"},
        TEntryCase{"second_entry", "A <a1>, \"B, b\" <b1>; C <c1>", 1, "B, b", "b1"},
        TEntryCase{"third_entry", "A <a1>, \"B, b\" <b1>, C <c1>", 2, "C", "c1"},
        // The value itself ends at the first semicolon outside quotes.
        TEntryCase{"semicolon_ends_the_value", "A <a1>; C <c1>", 1, "", ""},
        TEntryCase{"entry_past_the_end", "A <a1>", 1, "", ""},
        TEntryCase{"quotes_in_address_skipped", "<\"x y\"@host>", 0, "", "@host"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AddressEntry, FromFieldAndMissingField) {
  mail::TMailMessage m;
  m.Fill("from: \"Doe, John\" <box1>\r\n\r\n");
  EXPECT_EQ(m.GetFromName(), "Doe, John");
  EXPECT_EQ(m.GetFromAddress(), "box1");
  m.Reset();
  m.Fill("Subject: x\r\n\r\n");
  EXPECT_EQ(m.GetFromName(), "");
  EXPECT_EQ(m.GetFromAddress(), "");
}

// The subject is free text: it is read whole (mended), unlike HeaderValue.
class Subject : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(Subject, IsTheWholeDecodedValue) {
  mail::TMailMessage m;
  m.Fill(GetParam().first + "\r\n\r\nbody\r\n");
  EXPECT_EQ(m.GetSubject(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Subject,
    testing::Values(std::pair{"Subject: Re: lunch; today"s, "Re: lunch; today"s},
                    std::pair{"Subject: \"quoted\""s, "\"quoted\""s},
                    std::pair{"Subject: 'ab'"s, "'ab'"s},
                    std::pair{"SUBJECT:    spaced   out   "s, "spaced out"s},
                    std::pair{"Subject: a\r\n\tb; c"s, "a b; c"s},
                    std::pair{"Subject: =?iso-8859-1?Q?Caf=E9?= au lait; ok"s, "Caf\xE9 au lait; ok"s},
                    std::pair{"Subject:"s, ""s},
                    std::pair{"Subjects: not it"s, ""s}));

// The name and the subject as runs: each run keeps its charset, the runs'
// bytes make up what GetFromName and GetSubject give, and a text that cannot
// be decoded comes back whole as one run without charset.
struct TRunsCase {
  const char* Name;
  std::string Field;  // a whole header line
  std::vector<std::pair<std::string, std::string>> Runs;  // charset, bytes
};
void PrintTo(const TRunsCase& c, std::ostream* os) { *os << c.Name; }

class HeaderRuns : public testing::TestWithParam<TRunsCase> {};

TEST_P(HeaderRuns, NameAndSubjectKeepTheirCharsets) {
  mail::TMailMessage m;
  m.Fill(GetParam().Field + "\r\n\r\nbody\r\n");
  const bool from = GetParam().Field.starts_with("From:");
  const std::vector<mail::TEncodedRun> runs = from ? m.GetFromNameRuns() : m.GetSubjectRuns();
  std::vector<std::pair<std::string, std::string>> got;
  std::string joined;
  for (const mail::TEncodedRun& run : runs) {
    got.emplace_back(run.Charset, run.Bytes);
    joined += run.Bytes;
  }
  EXPECT_EQ(got, GetParam().Runs);
  std::string decoded;
  try {
    decoded = from ? m.GetFromName() : m.GetSubject();
  } catch (const mail::EMailError&) {
    decoded = GetParam().Runs.empty() ? "" : GetParam().Runs.front().second;
  }
  EXPECT_EQ(joined, decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderRuns,
    testing::Values(
        TRunsCase{"name_encoded_then_plain", "From: =?iso-8859-1?Q?Ren=E9?= Dupont <r@x>",
                  {{"iso-8859-1", "Ren\xE9"}, {"", " Dupont"}}},
        TRunsCase{"name_of_the_second_entry_not_taken", "From: A <a@x>, =?utf-8?Q?B?= <b@x>", {{"", "A"}}},
        TRunsCase{"name_absent", "From: r@x", {}},
        TRunsCase{"name_undecodable_u_word", "From: =?x?U?abc?= <u@x>", {{"", "=?x?U?abc?="}}},
        // A character split over two encoded words comes out whole.
        TRunsCase{"subject_split_character", "Subject: =?UTF-8?B?w6k=?= =?utf-8?B?w6k=?= ok",
                  {{"UTF-8", "\xC3\xA9\xC3\xA9"}, {"", " ok"}}},
        TRunsCase{"subject_two_charsets", "Subject: =?koi8-r?Q?=E1?==?iso-8859-2?Q?=B1?=",
                  {{"koi8-r", "\xE1"}, {"iso-8859-2", "\xB1"}}},
        TRunsCase{"subject_absent", "X-Other: y", {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Lifecycle ------------------------------------------------------------------

TEST(MessageLifecycle, ResetEmptiesTheMessageButKeepsItsSettings) {
  mail::TMailMessage m;
  m.Charset = "utf-8";
  m.TextEncoding = mail::TEncodingType::etBase64;
  m.Fill(mailtest::LoadFixture("alternative-in-mixed.eml"));
  m.FindParts();
  ASSERT_FALSE(m.Attachments.Empty());
  m.Reset();
  EXPECT_TRUE(m.Header.Empty());
  EXPECT_TRUE(m.Body.empty());
  EXPECT_TRUE(m.SubParts.empty());
  EXPECT_TRUE(m.Attachments.Empty());
  EXPECT_TRUE(m.TextPlain.Empty());
  EXPECT_TRUE(m.TextHtml.Empty());
  EXPECT_EQ(m.TextPlainPart, nullptr);
  EXPECT_EQ(m.MixedPart, nullptr);
  EXPECT_EQ(m.AlternativePart, nullptr);
  EXPECT_FALSE(m.NeedsRebuild || m.NeedsNormalize || m.NeedsPartScan);
  EXPECT_EQ(m.Charset, "utf-8");
  EXPECT_EQ(m.TextEncoding, mail::TEncodingType::etBase64);
  EXPECT_EQ(m.OwnerMessage, &m);
}

TEST(MessageLifecycle, Defaults) {
  mail::TMailMessage m;
  EXPECT_EQ(m.Charset, "iso-8859-1");
  EXPECT_EQ(m.TextEncoding, mail::TEncodingType::etQuotedPrintable);
}

TEST(MessageLifecycle, FillNeedsAnOwningMessage) {
  mail::TMailPart loose;
  loose.Name = "Part1";
  loose.Header.Add("X-Keep: 1");
  try {
    loose.Fill("A: 1\r\n\r\nbody");
    FAIL() << "no error";
  } catch (const mail::EMailError& e) {
    EXPECT_STREQ(e.what(), "Part1: TMailPart must be owned by a TMailMessage");
  }
  EXPECT_EQ(Lines(loose.Header), Strings{"X-Keep: 1"});
  EXPECT_TRUE(loose.Body.empty());
}

TEST(MessageLifecycle, DetachHandsThePartBack) {
  mail::TMailMessage m;
  m.Fill(mailtest::LoadFixture("multipart-preamble.eml"));
  ASSERT_EQ(m.SubParts.size(), 2u);
  mail::TMailPart* second = m.SubParts[1].get();
  std::unique_ptr<mail::TMailPart> taken = second->Detach();
  EXPECT_EQ(taken.get(), second);
  EXPECT_EQ(second->ParentPart, nullptr);
  EXPECT_EQ(m.SubParts.size(), 1u);
  EXPECT_EQ(second->Detach(), nullptr);  // no parent any more
  EXPECT_EQ(m.Detach(), nullptr);        // the message has none
}

}  // namespace
