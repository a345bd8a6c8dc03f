#include "text/messagetext.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "appdata.h"
#include "mail/mailerror.h"
#include "mail/message.h"
#include "qtprint.h"

namespace mavik {
namespace {

using test::AppFixture;
using test::Crlf;

struct Parsed {
  mail::TMailMessage message;
  explicit Parsed(const std::string& source) {
    message.Reset();
    message.Fill(source, true);
  }
};

struct HeaderCase {
  const char* name;
  const char* from;
  const char* subject;
  const char16_t* senderName;
  const char16_t* senderAddress;
  const char16_t* subjectText;
};

class MessageHeaderTextTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(MessageHeaderTextTest, SenderAndSubject) {
  const HeaderCase& c = GetParam();
  std::string source = "From: " + std::string(c.from) + "\n";
  if (c.subject != nullptr) source += "Subject: " + std::string(c.subject) + "\n";
  source += "\nBody\n";
  Parsed parsed(Crlf(source));
  EXPECT_EQ(SenderNameText(parsed.message), QString::fromUtf16(c.senderName));
  EXPECT_EQ(SenderAddressText(parsed.message), QString::fromUtf16(c.senderAddress));
  EXPECT_EQ(SubjectText(parsed.message), QString::fromUtf16(c.subjectText));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MessageHeaderTextTest,
    testing::Values(
        HeaderCase{"Utf8EncodedWords", "=?utf-8?Q?Am=C3=A9lie_Dupr=C3=A9?= <amelie@exemple.fr>",
                   "=?UTF-8?B?UsOpdW5pb24gZMOpY2Fsw6ll?=", u"Amélie Dupré", u"amelie@exemple.fr",
                   u"Réunion décalée"},
        HeaderCase{"Latin1EncodedWords", "=?iso-8859-1?Q?Fran=E7ois?= <f@exemple.fr>",
                   "=?ISO-8859-1?Q?=E9ch=E9ance?=", u"François", u"f@exemple.fr", u"échéance"},
        // "é" (C3 A9) cut between two encoded words, in the name and the subject.
        HeaderCase{"CharacterSplitOverTwoWords", "=?utf-8?B?Sm9zww==?= =?utf-8?B?qSBCw6k=?= <j@x>",
                   "=?utf-8?Q?Caf=C3?= =?utf-8?Q?=A9_noir?=", u"José Bé", u"j@x", u"Café noir"},
        HeaderCase{"RawUtf8", "H\xC3\xA9l\xC3\xA8ne Ch\xC3\xA2teau <h@exemple.fr>",
                   "Caf\xC3\xA9 & croissants", u"Hélène Château", u"h@exemple.fr",
                   u"Café & croissants"},
        HeaderCase{"RawWindows1252", "\"Jos\xE9 \x93Pepe\x94\" <j@x>", "Co\xFBt 5 \x80", u"José “Pepe”",
                   u"j@x", u"Coût 5 €"},
        HeaderCase{"QuotedNameWithComma", "\"Dupont, Jean\" <jean@exemple.fr>", "Re: a; b",
                   u"Dupont, Jean", u"jean@exemple.fr", u"Re: a; b"},
        // Folded, each line in another charset.
        HeaderCase{"FoldedMixedCharsets", "=?iso-8859-1?Q?Ren=E9?=\n =?utf-8?Q?_B=C3=A9?= <r@x>",
                   "=?iso-8859-1?Q?caf=E9?=\n =?utf-8?Q?_cr=C3=A8me?=", u"René Bé", u"r@x",
                   u"café crème"},
        HeaderCase{"AddressOnly", "paul@exemple.fr", "Bonjour", u"", u"paul@exemple.fr", u"Bonjour"},
        HeaderCase{"NoSubject", "Anne <a@x>", nullptr, u"Anne", u"a@x", u""},
        // UTF-16 (big-endian without a byte-order mark, RFC 2781) and UTF-32
        // words decode whole, not up to their first zero byte.
        HeaderCase{"Utf16EncodedWords", "=?utf-16?B?AFoAbwDr?= <z@x>", "=?UTF-16?B?IKwAIADgACAAcgDpAGcAbABlAHI=?=", u"Zoë", u"z@x",
                   u"€ à régler"},
        HeaderCase{"Utf16LeWithBomAndUtf32", "=?utf-16?B?//5BAG4AYQDvAHMA?= <a@x>", "=?utf-32?B?AAAAyQAAAHQAAADp?=", u"Anaïs", u"a@x",
                   u"Été"},
        // A "U" word with a character outside the uuencode alphabet cannot be
        // decoded: the text is shown as it stands instead of failing.
        HeaderCase{"UndecodableUWord", "=?x?U?abc?= <u@x>", "=?x?U?abc?=", u"=?x?U?abc?=", u"u@x",
                   u"=?x?U?abc?="}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(PlainBodyTextTest, BodyInItsCharset) {
  struct Case {
    const char* name;
    const char* file;
    const char16_t* expectedStart;
  };
  for (const Case& c : {Case{"utf8 quoted-printable", "french/01-reunion.eml",
                             u"Bonjour Alice,\n\nLa réunion de l’équipe est déplacée à lundi 14 h"},
                        Case{"iso-8859-1 8bit", "french/02-facture.eml",
                             u"Madame,\n\nVeuillez trouver ci-dessous le détail de la facture n° 42."},
                        Case{"no charset: Windows-1252", "french/03-cafe.eml",
                             u"Salut !\n\nCafé et croissants offerts ce matin : 2 € la boisson, œufs"}}) {
    Parsed parsed(AppFixture(QString::fromUtf8(c.file)));
    parsed.message.SetTextHtml("");
    EXPECT_TRUE(PlainBodyText(parsed.message).startsWith(QString::fromUtf16(c.expectedStart)))
        << c.name << ": " << PlainBodyText(parsed.message).toStdString();
  }
}

TEST(PlainBodyTextTest, HtmlOnlyMessageHasNoPlainBody) {
  Parsed parsed(Crlf("From: a@x\nContent-Type: text/html; charset=utf-8\n\n<p>Caf\xC3\xA9</p>\n"));
  parsed.message.SetTextHtml("");
  EXPECT_EQ(PlainBodyText(parsed.message), QString());
}

// A message whose text/plain body is these lines, as the part scan leaves it.
struct WithPlainBody {
  mail::TMailMessage message;
  explicit WithPlainBody(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) message.TextPlain.Add(line);
  }
};

TEST(PlainBodyTextTest, LinesJoinedByLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char16_t* expected;
  };
  for (const Case& c : {
           Case{"lines", {"un", "", "deux"}, u"un\n\ndeux"},
           Case{"a trailing empty line is kept", {"un", ""}, u"un\n"},
           // The pairs are read from the left: a CR before the CR LF stays.
           Case{"lone CR and LF inside a line stay", {"a\rb\nc\r"}, u"a\rb\nc\r"},
           Case{"NUL as a space", {std::string("a\0b", 3), std::string(1, '\0')}, u"a b\n "}}) {
    EXPECT_EQ(PlainBodyText(WithPlainBody(c.lines).message), QString::fromUtf16(c.expected)) << c.name;
  }
}

TEST(PlainBodyTextTest, HiddenAndReorderingCharactersRemoved) {
  // U+202E, U+200B, U+E0041 and U+FFFF go; the ZWJ emoji stays whole.
  Parsed parsed(Crlf("From: a@x\nContent-Type: text/plain; charset=utf-8\n\n"
                     "\xE2\x80\xAE" "a\xE2\x80\x8B" "b\n"
                     "\xF3\xA0\x81\x81\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xEF\xBF\xBF\n"));
  parsed.message.SetTextHtml("");
  EXPECT_EQ(PlainBodyText(parsed.message), QStringLiteral("ab\n\U0001F469\u200D\U0001F4BB"));
}

TEST(PlainBodyTextTest, NulShownAsASpaceAndNothingCutAfterIt) {
  const std::string body("un\0deux\ntrois\0", 14);
  Parsed parsed(Crlf("From: a@x\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\nquatre\n"));
  parsed.message.SetTextHtml("");
  EXPECT_EQ(PlainBodyText(parsed.message), QStringLiteral("un deux\ntrois \nquatre"));
  // A body whose lines were replaced after the scan is read from its lines.
  parsed.message.TextPlain.Clear();
  parsed.message.TextPlain.Add("autre");
  EXPECT_EQ(PlainBodyText(parsed.message), QStringLiteral("autre"));
}

struct CapCase {
  const char* name;
  TBodyLimits limits;
  std::vector<std::string> lines;
  std::u16string shown;  // the lines shown, before the cut line if any
  bool cut;
};

class PlainBodyCapTest : public testing::TestWithParam<CapCase> {};

TEST_P(PlainBodyCapTest, ShowsTheFirstLinesWithinTheLimits) {
  const CapCase& c = GetParam();
  std::string source = "From: a@x\nContent-Type: text/plain; charset=utf-8\n\n";
  for (const std::string& line : c.lines) source += line + "\n";
  Parsed parsed(Crlf(source));
  parsed.message.SetTextHtml("");
  QString expected = QString::fromStdU16String(c.shown);
  if (c.cut) expected += u'\n' + BodyCutText();
  EXPECT_EQ(PlainBodyText(parsed.message, c.limits), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PlainBodyCapTest,
    testing::Values(
        CapCase{"AtTheLineLimit", {3, 100}, {"un", "deux", "trois"}, u"un\ndeux\ntrois", false},
        CapCase{"OneLineMore", {3, 100}, {"un", "deux", "trois", "quatre"}, u"un\ndeux\ntrois", true},
        // "un\ndeux" is 7 units.
        CapCase{"AtTheCharacterLimit", {10, 7}, {"un", "deux"}, u"un\ndeux", false},
        CapCase{"CharacterLimitRightAfterALine", {10, 7}, {"un", "deux", "trois"}, u"un\ndeux", true},
        CapCase{"CharacterLimitWithinALineEndsAfterTheLastWholeLine", {10, 10}, {"un", "deux", "trois"},
                u"un\ndeux", true},
        CapCase{"CharacterLimitWithinTheFirstLine", {10, 4}, {"abcdefgh", "i"}, u"abcd", true},
        // Three-byte characters: four of them, not four bytes' worth.
        CapCase{"CharactersNotBytes", {10, 4}, {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
                u"€€€€", true},
        // U+1F600 is two units: the pair is not split at the limit.
        CapCase{"SurrogatePairNotSplit", {10, 3}, {"ab\xF0\x9F\x98\x80"}, u"ab", true},
        CapCase{"SurrogatePairWithin", {10, 4}, {"ab\xF0\x9F\x98\x80"}, u"ab\U0001F600", false}),
    [](const testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

TEST(PlainBodyCapTest, DefaultLimits) {
  const auto lines = [](std::size_t n, const char* line) {
    QString text;
    for (std::size_t i = 0; i < n; ++i) text += QString::fromUtf8(i == 0 ? "" : "\n") + QString::fromUtf8(line);
    return text;
  };
  const std::string longLine(3u << 20, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    QString expected;
  };
  for (const Case& c :
       {Case{"20,000 lines", std::vector<std::string>(20000, "x"), lines(20000, "x")},
        Case{"20,001 lines", std::vector<std::string>(20001, "x"), lines(20000, "x") + u'\n' + BodyCutText()},
        Case{"a line of 3 MiB", {"x", longLine},
             QStringLiteral("x\n") + BodyCutText()},
        Case{"a line of 3 MiB first", {longLine},
             QString(qsizetype{1} << 20, u'y') + u'\n' + BodyCutText()}}) {
    EXPECT_EQ(PlainBodyText(WithPlainBody(c.lines).message), c.expected) << c.name;
  }
}

// PlainBodyText(limits) of a text/plain message whose body is body, as the
// part scan leaves it, or with the decoded body cut to ShownBodyLength first.
QString ShownOf(const std::string& body, const TBodyLimits& limits, bool cut) {
  mail::TMailMessage message;
  message.Fill("Content-Type: text/plain; charset=utf-8\r\n\r\n" + body, true);
  if (cut) {
    message.Decode();
    message.Decoded.resize(ShownBodyLength(message.Decoded, limits));
  }
  message.FindParts();
  return PlainBodyText(message, limits);
}

TEST(ShownBodyLengthTest, EndsJustPastWhatIsShown) {
  struct Case {
    const char* name;
    TBodyLimits limits;
    std::string body;
    std::size_t length;
  };
  // {10, 1}: at most 8 bytes of the lines' text, each line ending in CR LF.
  for (const Case& c : {Case{"at the line limit", {3, 100}, "un\ndeux\ntrois\n", 14},
                        Case{"one byte of the line past it", {3, 100}, "un\ndeux\ntrois\nquatre\n", 15},
                        Case{"an empty line past it, with its break", {3, 100}, "un\ndeux\ntrois\n\r\nquatre", 16},
                        Case{"at the byte bound", {10, 1}, "aaaaaaaa", 8},
                        Case{"one byte past the bound, inside a line", {10, 1}, "aaaa\naaaa\n", 8},
                        Case{"one byte of the next line once the CR LF passed the bound", {10, 1}, "aaaaaaa\r\nbb", 10},
                        Case{"a long first line", {10, 1}, std::string(20, 'a'), 9},
                        Case{"a NUL is a byte of its line", {10, 1}, std::string("a\0aaaaaaaaaa", 12), 9}}) {
    EXPECT_EQ(ShownBodyLength(c.body, c.limits), c.length) << c.name;
  }
}

// Every body of up to six bytes of "a", CR, LF and NUL, and longer ones of
// those and a two-byte character, under limits that cut them by lines, by
// bytes or not at all: the cut body shows as the whole.
TEST(ShownBodyLengthTest, CutBodyShowsAsTheWhole) {
  const std::vector<std::string> symbols = {"a", "\r", "\n", std::string(1, '\0')};
  std::vector<std::string> bodies = {""};
  for (std::size_t from = 0, length = 0; length < 6; ++length) {
    const std::size_t to = bodies.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const std::string& symbol : symbols) bodies.push_back(bodies[i] + symbol);
    }
    from = to;
  }
  std::mt19937 random(2027);
  const std::vector<std::string> more = {"a", "a", "a", "\xC3\xA9", "\r\n", "\n", "\r", std::string(1, '\0')};
  for (int n = 0; n < 1000; ++n) {
    std::string body;
    for (std::size_t length = 8 + random() % 40; body.size() < length;) body += more[random() % more.size()];
    bodies.push_back(body);
  }
  for (const TBodyLimits limits : {TBodyLimits{1, 1}, TBodyLimits{2, 1}, TBodyLimits{3, 1}, TBodyLimits{2, 2},
                                   TBodyLimits{100, 1}, TBodyLimits{3, 100}, TBodyLimits{5, 3}}) {
    for (const std::string& body : bodies) {
      ASSERT_EQ(ShownOf(body, limits, true), ShownOf(body, limits, false))
          << testing::PrintToString(body) << " within " << limits.Lines << " lines, " << limits.Characters
          << " characters";
    }
  }
}

}  // namespace
}  // namespace mavik
