// The line splitter: the three line rules, the offsets the parser cuts parts at,
// and starting inside the text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mail/linesplitter.h"

namespace {

using namespace std::string_literals;
using mail::TLineRule;

struct TSplitterCase {
  const char* Name;
  TLineRule Rule;
  std::string Text;
  std::size_t From;
  std::vector<std::pair<std::string, std::string>> Lines;  // each line and the break that ends it
};
void PrintTo(const TSplitterCase& c, std::ostream* os) { *os << c.Name; }

class LineSplitter : public testing::TestWithParam<TSplitterCase> {};

TEST_P(LineSplitter, LinesBreaksAndOffsets) {
  const TSplitterCase& c = GetParam();
  mail::TLineSplitter lines(c.Text, c.Rule, c.From);
  std::size_t at = c.From;
  for (const auto& [line, lineBreak] : c.Lines) {
    ASSERT_TRUE(lines.Valid()) << "missing line " << line;
    EXPECT_EQ(lines.Line(), line);
    EXPECT_EQ(lines.LineWithBreak(), line + lineBreak);
    EXPECT_EQ(lines.Start(), at);
    EXPECT_EQ(lines.End(), at + line.size());
    EXPECT_EQ(lines.NextStart(), at + line.size() + lineBreak.size());
    at = lines.NextStart();
    lines.Advance();
  }
  EXPECT_FALSE(lines.Valid()) << "extra line " << lines.Line();
  EXPECT_EQ(lines.Start(), c.Text.size());

  // The reading loop gives the same lines.
  mail::TLineSplitter reader(c.Text, c.Rule, c.From);
  std::vector<std::string> read;
  std::string_view line;
  while (reader.Next(line)) read.emplace_back(line);
  std::vector<std::string> expected;
  for (const auto& entry : c.Lines) expected.push_back(entry.first);
  EXPECT_EQ(read, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineSplitter,
    testing::Values(
        // The message model's rule: CR LF only.
        TSplitterCase{"crlf_empty", TLineRule::CrLf, "", 0, {}},
        TSplitterCase{"crlf_two_lines", TLineRule::CrLf, "a\r\nb", 0, {{"a", "\r\n"}, {"b", ""}}},
        TSplitterCase{"crlf_final_break_adds_no_line", TLineRule::CrLf, "a\r\n", 0, {{"a", "\r\n"}}},
        TSplitterCase{"crlf_empty_lines", TLineRule::CrLf, "\r\n\r\nx", 0, {{"", "\r\n"}, {"", "\r\n"}, {"x", ""}}},
        TSplitterCase{"crlf_lone_cr_and_lf_are_bytes", TLineRule::CrLf, "a\rb\nc\n\r\nd", 0,
                      {{"a\rb\nc\n", "\r\n"}, {"d", ""}}},
        // CR CR LF is one line end; a CR before it stays a byte.
        TSplitterCase{"crlf_cr_cr_lf_is_one_break", TLineRule::CrLf, "a\r\r\n\r\r\nb\r\r\n", 0,
                      {{"a", "\r\r\n"}, {"", "\r\r\n"}, {"b", "\r\r\n"}}},
        TSplitterCase{"crlf_cr_before_cr_cr_lf_is_a_byte", TLineRule::CrLf, "a\r\r\r\nb\r\rc", 0,
                      {{"a\r", "\r\r\n"}, {"b\r\rc", ""}}},
        TSplitterCase{"crlf_cr_at_end", TLineRule::CrLf, "ab\r", 0, {{"ab\r", ""}}},
        TSplitterCase{"crlf_nul_is_a_byte", TLineRule::CrLf, "a\0b\r\nc"s, 0, {{"a\0b"s, "\r\n"}, {"c", ""}}},
        TSplitterCase{"crlf_from_inside", TLineRule::CrLf, "a\r\nb\r\nc", 3, {{"b", "\r\n"}, {"c", ""}}},
        TSplitterCase{"crlf_from_past_end", TLineRule::CrLf, "a\r\n", 7, {}},
        // POP3 replies' rule: CR LF, CR CR LF, CR or LF.
        TSplitterCase{"any_empty", TLineRule::AnyBreak, "", 0, {}},
        TSplitterCase{"any_each_break", TLineRule::AnyBreak, "a\r\nb\rc\nd", 0,
                      {{"a", "\r\n"}, {"b", "\r"}, {"c", "\n"}, {"d", ""}}},
        TSplitterCase{"any_lf_cr_is_two_breaks", TLineRule::AnyBreak, "a\n\rb", 0, {{"a", "\n"}, {"", "\r"}, {"b", ""}}},
        TSplitterCase{"any_final_break_adds_no_line", TLineRule::AnyBreak, "a\r\n\r", 0, {{"a", "\r\n"}, {"", "\r"}}},
        // The next CR is far behind several LFs and then LFs follow it: the
        // remembered positions must be searched again only when passed.
        TSplitterCase{"any_breaks_of_both_kinds_interleaved", TLineRule::AnyBreak, "a\nb\nc\rd\re\n\nf", 0,
                      {{"a", "\n"}, {"b", "\n"}, {"c", "\r"}, {"d", "\r"}, {"e", "\n"}, {"", "\n"}, {"f", ""}}},
        TSplitterCase{"any_cr_cr_lf_is_one_break", TLineRule::AnyBreak, "a\r\r\nb\r\rc\r\r", 0,
                      {{"a", "\r\r\n"}, {"b", "\r"}, {"", "\r"}, {"c", "\r"}, {"", "\r"}}},
        // An mbox server sends a stored CR CR LF as CR CR CR LF: any run of CRs
        // before an LF is one line end.
        TSplitterCase{"any_cr_run_before_lf_is_one_break", TLineRule::AnyBreak, "Subject: x\r\r\r\nb\r\r\r\r\nc", 0,
                      {{"Subject: x", "\r\r\r\n"}, {"b", "\r\r\r\r\n"}, {"c", ""}}},
        // A run of CRs that no LF ends is that many line ends, and a later run
        // is judged on its own.
        TSplitterCase{"any_cr_run_without_lf_then_a_run_with_one", TLineRule::AnyBreak, "a\r\r\rb\r\r\nc\r\r", 0,
                      {{"a", "\r"}, {"", "\r"}, {"", "\r"}, {"b", "\r\r\n"}, {"c", "\r"}, {"", "\r"}}},
        TSplitterCase{"every_cr_run_before_lf_is_that_many_breaks", TLineRule::EveryBreak, "a\r\r\r\nb", 0,
                      {{"a", "\r"}, {"", "\r"}, {"", "\r\n"}, {"b", ""}}},
        // The string list's rule: CR CR LF is two line ends.
        TSplitterCase{"every_cr_cr_lf_is_two_breaks", TLineRule::EveryBreak, "a\r\r\nb\n\rc\rd", 0,
                      {{"a", "\r"}, {"", "\r\n"}, {"b", "\n"}, {"", "\r"}, {"c", "\r"}, {"d", ""}}},
        TSplitterCase{"any_cr_lf_split_by_start", TLineRule::AnyBreak, "a\r\nb", 2, {{"", "\n"}, {"b", ""}}},
        TSplitterCase{"any_nul_is_a_byte", TLineRule::AnyBreak, "\0\n"s, 0, {{"\0"s, "\n"}}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
