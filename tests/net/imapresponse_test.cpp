// The reader of IMAP responses: each form the client meets, read from whole
// bytes and from every cut of them; the bounds at their value and one past.
#include "net/imapresponse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mavik {
namespace {

using namespace std::string_literals;
using TKind = TImapValue::TKind;
using S = TImapParseStatus;

TImapParse Parse(std::string_view bytes, const TImapLimits& limits = {}) {
  return ParseImapResponse(bytes, limits);
}

// The value as a compact text: atoms and numbers as they are, strings
// quoted (a literal as {text}), NIL, lists in parentheses.
std::string Show(const TImapValue& v) {
  switch (v.Kind) {
    case TKind::Atom: return v.Text;
    case TKind::Number: return std::to_string(v.Number);
    case TKind::String: return v.Literal ? "{" + v.Text + "}" : "\"" + v.Text + "\"";
    case TKind::Nil: return "NIL";
    case TKind::List: {
      std::string out = "(";
      for (std::size_t i = 0; i < v.Items.size(); ++i) out += (i ? " " : "") + Show(v.Items[i]);
      return out + ")";
    }
  }
  return "?";
}

std::string Show(const std::vector<TImapValue>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + Show(items[i]);
  return out;
}

std::string ShowNumbers(const std::vector<std::uint64_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) out += (i ? " " : "") + std::to_string(numbers[i]);
  return out;
}

struct TFormCase {
  const char* Name;
  std::string Bytes;
  TImapResponseKind Kind;
  const char* Tag;
  const char* ResponseName;
  long long Number;  // -1: none
  const char* Code;
  const char* CodeText;
  const char* Text;
  const char* Items;    // Show() of the data
  const char* Numbers;  // SEARCH
};

const TFormCase kForms[] = {
    {"greeting_ok", "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n",
     TImapResponseKind::Untagged, "", "OK", -1, "CAPABILITY", "IMAP4rev1 STARTTLS LOGINDISABLED",
     "Dovecot ready.", "", ""},
    {"greeting_preauth", "* PREAUTH IMAP4rev1 server logged in as alice\r\n", TImapResponseKind::Untagged, "",
     "PREAUTH", -1, "", "", "IMAP4rev1 server logged in as alice", "", ""},
    {"greeting_bye", "* BYE Too many connections\r\n", TImapResponseKind::Untagged, "", "BYE", -1, "", "",
     "Too many connections", "", ""},
    {"status_without_text", "* ok\r\n", TImapResponseKind::Untagged, "", "OK", -1, "", "", "", "", ""},
    {"code_without_argument", "* OK [READ-ONLY]\r\n", TImapResponseKind::Untagged, "", "OK", -1, "READ-ONLY", "", "",
     "", ""},
    {"uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", TImapResponseKind::Untagged, "", "OK", -1,
     "UIDVALIDITY", "3857529045", "UIDs valid", "", ""},
    {"permanentflags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", TImapResponseKind::Untagged, "",
     "OK", -1, "PERMANENTFLAGS", "(\\Deleted \\Seen \\*)", "Limited", "", ""},
    {"capability", "* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN LITERAL+ IDLE\r\n", TImapResponseKind::Untagged, "",
     "CAPABILITY", -1, "", "", "", "IMAP4rev1 SASL-IR AUTH=PLAIN LITERAL+ IDLE", ""},
    {"exists", "* 23 EXISTS\r\n", TImapResponseKind::Untagged, "", "EXISTS", 23, "", "", "", "", ""},
    {"recent", "* 5 RECENT\r\n", TImapResponseKind::Untagged, "", "RECENT", 5, "", "", "", "", ""},
    {"expunge", "* 44 EXPUNGE\r\n", TImapResponseKind::Untagged, "", "EXPUNGE", 44, "", "", "", "", ""},
    {"flags", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n", TImapResponseKind::Untagged, "",
     "FLAGS", -1, "", "", "", "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)", ""},
    {"search", "* SEARCH 2 84 882\r\n", TImapResponseKind::Untagged, "", "SEARCH", -1, "", "", "", "", "2 84 882"},
    {"search_empty", "* SEARCH\r\n", TImapResponseKind::Untagged, "", "SEARCH", -1, "", "", "", "", ""},
    {"search_trailing_space", "* SEARCH 7 \r\n", TImapResponseKind::Untagged, "", "SEARCH", -1, "", "", "", "", "7"},
    {"fetch_uid_flags_size", "* 12 FETCH (UID 4827313 FLAGS (\\Seen) RFC822.SIZE 44827)\r\n",
     TImapResponseKind::Untagged, "", "FETCH", 12, "", "", "", "(UID 4827313 FLAGS (\\Seen) RFC822.SIZE 44827)", ""},
    {"fetch_empty_flags", "* 1 FETCH (FLAGS ())\r\n", TImapResponseKind::Untagged, "", "FETCH", 1, "", "", "",
     "(FLAGS ())", ""},
    {"fetch_header_fields",
     "* 2 FETCH (UID 7 RFC822.SIZE 310 BODY[HEADER.FIELDS (FROM SUBJECT)] {29}\r\n"
     "From: a@b\r\nSubject: Salut\r\n\r\n)\r\n",
     TImapResponseKind::Untagged, "", "FETCH", 2, "", "", "",
     "(UID 7 RFC822.SIZE 310 BODY[HEADER.FIELDS (FROM SUBJECT)] {From: a@b\r\nSubject: Salut\r\n\r\n})", ""},
    {"fetch_body_with_nul_and_braces", "* 3 FETCH (BODY[] {9}\r\na\0b{3}\r\n) UID 9)\r\n"s,
     TImapResponseKind::Untagged, "", "FETCH", 3, "", "", "", "", ""},
    {"fetch_partial", "* 3 FETCH (BODY[]<0> {2}\r\nab)\r\n", TImapResponseKind::Untagged, "", "FETCH", 3, "", "",
     "", "(BODY[]<0> {ab})", ""},
    {"fetch_nil_and_quoted", "* 4 FETCH (BODY[HEADER] NIL X \"a \\\"q\\\" \\\\ b\")\r\n",
     TImapResponseKind::Untagged, "", "FETCH", 4, "", "", "", "(BODY[HEADER] NIL X \"a \"q\" \\ b\")", ""},
    {"fetch_nested", "* 5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL) (\"TEXT\" \"HTML\" NIL) \"ALTERNATIVE\"))\r\n",
     TImapResponseKind::Untagged, "", "FETCH", 5, "", "", "",
     "(BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL) (\"TEXT\" \"HTML\" NIL) \"ALTERNATIVE\"))", ""},
    {"list_data", "* LIST (\\HasNoChildren) \".\" INBOX\r\n", TImapResponseKind::Untagged, "", "LIST", -1, "", "", "",
     "(\\HasNoChildren) \".\" INBOX", ""},
    {"continuation_idling", "+ idling\r\n", TImapResponseKind::Continuation, "", "", -1, "", "", "idling", "", ""},
    {"continuation_bare", "+\r\n", TImapResponseKind::Continuation, "", "", -1, "", "", "", "", ""},
    {"tagged_ok", "A1 OK [READ-ONLY] Examine completed (0.001 secs).\r\n", TImapResponseKind::Tagged, "A1", "OK", -1,
     "READ-ONLY", "", "Examine completed (0.001 secs).", "", ""},
    {"tagged_no", "a7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", TImapResponseKind::Tagged, "a7", "NO",
     -1, "AUTHENTICATIONFAILED", "", "Authentication failed.", "", ""},
    {"tagged_bad", "A3 BAD Error in IMAP command\r\n", TImapResponseKind::Tagged, "A3", "BAD", -1, "", "",
     "Error in IMAP command", "", ""},
};

void PrintTo(const TFormCase& c, std::ostream* os) { *os << c.Name; }

class ImapResponseForms : public testing::TestWithParam<TFormCase> {};

TEST_P(ImapResponseForms, ReadWhole) {
  const TFormCase& c = GetParam();
  // Another response after it is left alone.
  const std::string bytes = c.Bytes + "* 1 EXISTS\r\n";
  const TImapParse parse = Parse(bytes);
  ASSERT_EQ(parse.Status, S::Complete);
  EXPECT_EQ(parse.Consumed, c.Bytes.size());
  const TImapResponse& r = parse.Response;
  EXPECT_EQ(r.Kind, c.Kind);
  EXPECT_EQ(r.Tag, c.Tag);
  EXPECT_EQ(r.Name, c.ResponseName);
  EXPECT_EQ(r.HasNumber, c.Number >= 0);
  if (c.Number >= 0) {
    EXPECT_EQ(r.Number, std::uint64_t(c.Number));
  }
  EXPECT_EQ(r.Code, c.Code);
  EXPECT_EQ(r.CodeText, c.CodeText);
  EXPECT_EQ(r.Text, c.Text);
  if (std::string_view(c.Name) != "fetch_body_with_nul_and_braces") {
    EXPECT_EQ(Show(r.Items), c.Items);
  }
  EXPECT_EQ(ShowNumbers(r.Numbers), c.Numbers);
}

// Every cut of the bytes is a beginning that asks for more, and says truly
// how much more: the whole response holds Needed bytes and, when it asks
// for a line end, a LF from Needed - 1 on.
TEST_P(ImapResponseForms, ReadFromEveryCut) {
  const std::string& bytes = GetParam().Bytes;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const TImapParse parse = Parse(std::string_view(bytes).substr(0, cut));
    ASSERT_EQ(parse.Status, S::NeedMore);
    EXPECT_GT(parse.Needed, cut);
    EXPECT_LE(parse.Needed, bytes.size());
    if (parse.NeedLineEnd) {
      EXPECT_NE(bytes.find('\n', parse.Needed - 1), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ImapResponseForms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<TFormCase>& info) { return info.param.Name; });

TEST(ImapResponse, LiteralBytesAreTakenAsTheyAre) {
  const std::string bytes = "* 3 FETCH (BODY[] {9}\r\na\0b{3}\r\n) UID 9)\r\n"s;
  const TImapParse parse = Parse(bytes);
  ASSERT_EQ(parse.Status, S::Complete);
  const TImapValue& list = parse.Response.Items.at(0);
  ASSERT_EQ(list.Items.size(), 4u);
  EXPECT_EQ(list.Items[1].Text, std::string("a\0b{3}\r\n)", 9));
  EXPECT_TRUE(list.Items[1].Literal);
  EXPECT_EQ(list.Items[3].Number, 9u);
}

// A literal whose bytes come in two reads, cut at every place: the first
// part asks for exactly the rest of the literal and one byte more.
TEST(ImapResponse, LiteralSplitAcrossReadsAsksForItsEnd) {
  const std::string head = "* 1 FETCH (BODY[] {10}\r\n";
  const std::string bytes = head + "0123456789)\r\n";
  for (std::size_t cut = head.size(); cut < head.size() + 10; ++cut) {
    const TImapParse parse = Parse(std::string_view(bytes).substr(0, cut));
    ASSERT_EQ(parse.Status, S::NeedMore) << cut;
    EXPECT_EQ(parse.Needed, head.size() + 11) << cut;
    EXPECT_FALSE(parse.NeedLineEnd);
  }
}

struct TFaultCase {
  const char* Name;
  std::string Bytes;
  TImapParseStatus Status;
};

const TFaultCase kFaults[] = {
    {"unbalanced_close", "* FLAGS (\\Seen))\r\n", S::Malformed},
    {"list_closed_by_line_end", "* FLAGS (\\Seen\r\n", S::Malformed},
    {"fetch_list_unclosed", "* 1 FETCH (UID 4 FLAGS (\\Seen)\r\n", S::Malformed},
    {"fetch_without_list", "* 1 FETCH UID 4\r\n", S::Malformed},
    {"fetch_without_number", "* FETCH (UID 4)\r\n", S::Malformed},
    {"bare_lf", "* OK ready\n", S::Malformed},
    {"bare_cr", "* OK ready\rmore\r\n", S::Malformed},
    {"lone_cr_after_value", "* CAPABILITY IMAP4rev1\r \r\n", S::Malformed},
    {"bad_escape", "* LIST () \"a\\b\" INBOX\r\n", S::Malformed},
    {"line_end_in_quoted", "* LIST () \"a\r\n\" INBOX\r\n", S::Malformed},
    {"tagged_not_status", "A1 FETCH done\r\n", S::Malformed},
    {"tag_missing", " OK\r\n", S::Malformed},
    {"star_without_space", "*OK\r\n", S::Malformed},
    {"status_with_number", "* 3 OK\r\n", S::Malformed},
    {"code_unclosed", "* OK [UIDVALIDITY 3\r\n", S::Malformed},
    {"code_empty", "* OK [] x\r\n", S::Malformed},
    {"search_not_number", "* SEARCH 1 two\r\n", S::Malformed},
    {"number_overflow", "* 18446744073709551616 EXISTS\r\n", S::Malformed},
    {"literal_size_not_number", "* 1 FETCH (BODY[] {x}\r\n)\r\n", S::Malformed},
    {"literal_without_line_end", "* 1 FETCH (BODY[] {1}x)\r\n", S::Malformed},
    {"section_nested_bracket", "* 1 FETCH (BODY[HEADER[1]] NIL)\r\n", S::Malformed},
    {"double_space", "* CAPABILITY A  B\r\n", S::Malformed},
    {"empty_value", "* 1 FETCH (UID )\r\n", S::Malformed},
};

void PrintTo(const TFaultCase& c, std::ostream* os) { *os << c.Name; }

class ImapResponseFaults : public testing::TestWithParam<TFaultCase> {};

TEST_P(ImapResponseFaults, Refused) {
  EXPECT_EQ(Parse(GetParam().Bytes).Status, GetParam().Status);
}

INSTANTIATE_TEST_SUITE_P(Faults, ImapResponseFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<TFaultCase>& info) { return info.param.Name; });

TImapLimits Tiny() {
  TImapLimits limits;
  limits.ResponseLine = 40;
  limits.HeaderLiteral = 10;
  limits.MessageLiteral = 20;
  limits.Nesting = 3;
  limits.Items = 6;
  return limits;
}

std::string Fetch(std::string_view key, std::size_t size) {
  return "* 1 FETCH (" + std::string(key) + " {" + std::to_string(size) + "}\r\n" + std::string(size, 'x') + ")\r\n";
}

struct TBoundCase {
  const char* Name;
  std::string Bytes;
  TImapParseStatus Status;
};

const TBoundCase kBounds[] = {
    // A line of exactly 40 bytes, and one of 41.
    {"line_at_bound", "* OK " + std::string(33, 'a') + "\r\n", S::Complete},
    {"line_past_bound", "* OK " + std::string(34, 'a') + "\r\n", S::LineTooLong},
    // A line that never ends is refused once it has grown past the bound.
    {"line_without_end_at_bound", "* OK " + std::string(35, 'a'), S::NeedMore},
    {"line_without_end_past_bound", "* OK " + std::string(36, 'a'), S::LineTooLong},
    {"header_literal_at_bound", Fetch("BODY[HEADER]", 10), S::Complete},
    {"header_literal_past_bound", Fetch("BODY[HEADER.FIELDS (FROM)]", 11), S::LiteralTooLarge},
    {"rfc822_header_past_bound", Fetch("RFC822.HEADER", 11), S::LiteralTooLarge},
    {"mime_past_header_bound", Fetch("BODY[1.MIME]", 11), S::LiteralTooLarge},
    {"message_literal_at_bound", Fetch("BODY[]", 20), S::Complete},
    {"message_literal_past_bound", Fetch("BODY[]", 21), S::LiteralTooLarge},
    {"text_literal_past_bound", Fetch("BODY[TEXT]", 21), S::LiteralTooLarge},
    // The literals of one response share the bound of their kind.
    {"message_literals_together_past_bound",
     "* 1 FETCH (BODY[] {10}\r\n" + std::string(10, 'x') + " BODY[1] {11}\r\n" + std::string(11, 'x') + ")\r\n",
     S::LiteralTooLarge},
    // Refused from its announcement, before any of its bytes.
    {"announced_past_bound", "* 1 FETCH (BODY[] {21}\r\n", S::LiteralTooLarge},
    {"announced_huge", "* 1 FETCH (BODY[] {99999999999999999999}\r\n", S::Malformed},
    // Any other literal counts in the line: 22 bytes of line and 18 of
    // literal; the bound is judged again at the line's end, and from the
    // announcement when the literal alone would pass it.
    {"other_literal_at_line_bound", "* LIST () \".\" {18}\r\n" + std::string(18, 'm') + "\r\n", S::Complete},
    {"other_literal_past_line_bound", "* LIST () \".\" {19}\r\n" + std::string(19, 'm') + "\r\n", S::LineTooLong},
    {"other_literal_announced_past_line_bound", "* LIST () \".\" {21}\r\n", S::LineTooLong},
    // A message literal does not count in the line.
    {"message_literal_beside_line", "* 1 FETCH (UID 1 BODY[] {20}\r\n" + std::string(20, 'x') + ")\r\n",
     S::Complete},
    {"nesting_at_bound", "* 1 FETCH (A ((B)))\r\n", S::Complete},
    {"nesting_past_bound", "* 1 FETCH (A (((B))))\r\n", S::TooDeep},
    {"items_at_bound", "* CAPABILITY A B C D E F\r\n", S::Complete},
    {"items_past_bound", "* CAPABILITY A B C D E F G\r\n", S::TooManyItems},
    {"search_past_items", "* SEARCH 1 2 3 4 5 6 7\r\n", S::TooManyItems},
    {"list_items_counted", "* 1 FETCH (A (B C) D E)\r\n", S::TooManyItems},
};

void PrintTo(const TBoundCase& c, std::ostream* os) { *os << c.Name; }

class ImapResponseBounds : public testing::TestWithParam<TBoundCase> {};

TEST_P(ImapResponseBounds, TinyLimits) {
  EXPECT_EQ(Parse(GetParam().Bytes, Tiny()).Status, GetParam().Status);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ImapResponseBounds, testing::ValuesIn(kBounds),
                         [](const testing::TestParamInfo<TBoundCase>& info) { return info.param.Name; });

TEST(ImapResponse, AtomComparisonIgnoresAsciiCase) {
  EXPECT_TRUE(ImapAtomIs("Idle", "IDLE"));
  EXPECT_FALSE(ImapAtomIs("IDLER", "IDLE"));
  EXPECT_FALSE(ImapAtomIs("\xC9", "\xE9"));
}

}  // namespace
}  // namespace mavik
