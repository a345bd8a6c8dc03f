#include "text/displaytext.h"
#include "qtprint.h"

#include <gtest/gtest.h>

#include <string>

namespace mavik {
namespace {

struct CharsetCase {
  const char* name;
  std::string bytes;
  const char* charset;
  const char16_t* expected;
};

class TextFromCharsetTest : public testing::TestWithParam<CharsetCase> {};

TEST_P(TextFromCharsetTest, Decodes) {
  const CharsetCase& c = GetParam();
  EXPECT_EQ(TextFromCharset(c.bytes, c.charset), QString::fromUtf16(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, TextFromCharsetTest,
    testing::Values(
        CharsetCase{"Utf8", "\xC3\xA9t\xC3\xA9", "utf-8", u"été"},
        CharsetCase{"Utf8UpperCaseName", "\xC3\xA9", "UTF-8", u"é"},
        CharsetCase{"Latin1", "Caf\xE9 cr\xE8me", "iso-8859-1", u"Café crème"},
        // Mail labelled Latin-1 carries Windows-1252 punctuation in 0x80-0x9F.
        CharsetCase{"Latin1WithCp1252Range", "\x93oui\x94 \x80", "ISO-8859-1", u"“oui” €"},
        CharsetCase{"Latin9", "\xA4", "iso-8859-15", u"€"},
        CharsetCase{"Windows1252", "\x80 \x9C", "windows-1252", u"€ œ"},
        CharsetCase{"Koi8r", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", u"Привет"},
        CharsetCase{"LanguageSuffix", "\xC3\xA9", "utf-8*fr", u"é"},
        CharsetCase{"BlanksAroundName", "\xC3\xA9", " utf-8 ", u"é"},
        CharsetCase{"UnknownIsWindows1252", "\xE9\x80", "x-nonsense", u"é€"},
        CharsetCase{"EmptyIsWindows1252", "\xE9", "", u"é"},
        CharsetCase{"UsAsciiIsWindows1252", "a\xE9", "us-ascii", u"aé"}),
    [](const testing::TestParamInfo<CharsetCase>& info) { return std::string(info.param.name); });

TEST(RawHeaderTextTest, Utf8WhenValidElseWindows1252) {
  EXPECT_EQ(RawHeaderText("H\xC3\xA9l\xC3\xA8ne"), QStringLiteral("Hélène"));
  EXPECT_EQ(RawHeaderText("H\xE9l\xE8ne"), QStringLiteral("Hélène"));
  // A lone lead byte makes the whole text Windows-1252, not half of each.
  EXPECT_EQ(RawHeaderText("\xC3\xA9 \xC3"), QStringLiteral("Ã© Ã"));
  EXPECT_EQ(RawHeaderText("plain"), QStringLiteral("plain"));
  EXPECT_EQ(RawHeaderText(""), QString());
}

struct HeaderCase {
  const char* name;
  const char* undecoded;
  const char16_t* expected;
};

class HeaderTextTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTextTest, EachRunThroughItsCharset) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(HeaderText(c.undecoded), QString::fromUtf16(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    EncodedWords, HeaderTextTest,
    testing::Values(
        HeaderCase{"Utf8Q", "=?utf-8?Q?R=C3=A9union_d=C3=A9cal=C3=A9e?=", u"Réunion décalée"},
        HeaderCase{"Utf8B", "=?UTF-8?B?SMOpbMOobmUgTcO8bGxlcg==?=", u"Hélène Müller"},
        HeaderCase{"Latin1Q", "=?iso-8859-1?Q?Fran=E7ois_Lef=E8vre?=", u"François Lefèvre"},
        HeaderCase{"Latin1B", "=?ISO-8859-1?B?6XTp?=", u"été"},
        // "é" is C3 A9: the first word ends after C3, the second starts with A9.
        HeaderCase{"CharacterSplitOverTwoWords", "=?utf-8?Q?Caf=C3?= =?utf-8?Q?=A9?=", u"Café"},
        HeaderCase{"MixedCharsetsAndPlainText",
                   "Re: =?iso-8859-1?Q?caf=E9?= et =?utf-8?Q?cr=C3=A8me?=", u"Re: café et crème"},
        HeaderCase{"RawUtf8", "Caf\xC3\xA9 & croissants", u"Café & croissants"},
        HeaderCase{"RawWindows1252", "Caf\xE9 \x80", u"Café €"},
        HeaderCase{"UnknownCharsetIsWindows1252", "=?x-unknown?Q?caf=E9?=", u"café"},
        HeaderCase{"Empty", "", u""}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(BodyTextTest, CharsetParameterOrWindows1252) {
  EXPECT_EQ(BodyText("Co\xFBt : 5 \x80", ""), QStringLiteral("Coût : 5 €"));
  EXPECT_EQ(BodyText("Co\xC3\xBBt", "utf-8"), QStringLiteral("Coût"));
  EXPECT_EQ(BodyText("Co\xFBt", "bogus"), QStringLiteral("Coût"));
}

struct InertCase {
  const char* name;
  std::u16string text;  // may hold a NUL, hence not a C string
  const char16_t* expected;
};

class InertLineTextTest : public testing::TestWithParam<InertCase> {};

TEST_P(InertLineTextTest, NeitherReordersNorBreaksTheLine) {
  const InertCase& c = GetParam();
  const QString text = QString::fromUtf16(c.text.data(), static_cast<qsizetype>(c.text.size()));
  EXPECT_EQ(InertLineText(text), QString::fromUtf16(c.expected));
  // A caption is the same line with its "&" doubled.
  EXPECT_EQ(MenuCaptionText(text), QString::fromUtf16(c.expected).replace(u'&', QStringLiteral("&&")));
}

INSTANTIATE_TEST_SUITE_P(
    Controls, InertLineTextTest,
    testing::Values(
        // "(phish@x)" would read "(x@hsihp)", "gnp.exe" "exe.png".
        InertCase{"RightToLeftOverride", u"(\u202Ephish@x) gnp.exe\u202C", u"(phish@x) gnp.exe"},
        InertCase{"OtherOverridesAndEmbeddings", u"\u202Aa\u202Bb\u202Dc\u202C", u"abc"},
        InertCase{"Isolates", u"\u2066a\u2067b\u2068c\u2069", u"abc"},
        InertCase{"Marks", u"a\u200Eb\u200Fc\u061Cd", u"abcd"},
        InertCase{"LineAndParagraphSeparators", u"a\u2028b\u2029c\u0085d", u"a b c d"},
        InertCase{"ControlCharacters", u"a\tb\r\nc", u"a b  c"},
        InertCase{"Nul", std::u16string(u"a\0b", 3), u"a b"},
        // Right-to-left letters, joiners and accents are text, not controls.
        InertCase{"OrdinaryText", u"Réunion \u05E9\u05DC\u05D5\u05DD \u0639\u0631\u0628\u064A "
                                  u"\U0001F469\u200D\U0001F4BB & co",
                  u"Réunion \u05E9\u05DC\u05D5\u05DD \u0639\u0631\u0628\u064A "
                  u"\U0001F469\u200D\U0001F4BB & co"},
        InertCase{"Empty", u"", u""}),
    [](const testing::TestParamInfo<InertCase>& info) { return std::string(info.param.name); });

// Removed at the start, the middle and the end of a text.
INSTANTIATE_TEST_SUITE_P(
    HiddenText, InertLineTextTest,
    testing::Values(
        InertCase{"ZeroWidthSpace", u"\u200Ba\u200Bb\u200B", u"ab"},
        InertCase{"WordJoinerAndInvisibleOperators", u"\u2060a\u2061b\u2062c\u2063d\u2064", u"abcd"},
        InertCase{"ByteOrderMark", u"\uFEFFa\uFEFFb\uFEFF", u"ab"},
        InertCase{"MongolianVowelSeparator", u"\u180Ea\u180Eb\u180E", u"ab"},
        // An annotation shows "base" and hides "note".
        InertCase{"InterlinearAnnotation", u"\uFFF9base\uFFFAnote\uFFFB", u"basenote"},
        InertCase{"TagCharacters", u"\U000E0001a\U000E0041b\U000E007F", u"ab"},
        InertCase{"Noncharacters", u"\uFDD0a\uFDEFb\uFFFEc\uFFFF", u"abc"},
        InertCase{"SupplementaryNoncharacters", u"\U0001FFFEa\U0001FFFFb\U0010FFFF", u"ab"},
        // The flag of England is a black flag with tags: the flag stays.
        InertCase{"FlagTagSequence", u"a\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007Fb",
                  u"a\U0001F3F4b"},
        // The characters next to the removed ones are whole code points.
        InertCase{"NextToSurrogatePairs", u"\U0001F600\u200B\U0001F600\U000E0020\U0001F600",
                  u"\U0001F600\U0001F600\U0001F600"},
        // The neighbours of the removed range stay.
        InertCase{"BesideTheRanges", u"\u205F\u2065\uFDCF\uFDF0\uFFFD\U000DFFFD\U000E0080",
                  u"\u205F\u2065\uFDCF\uFDF0\uFFFD\U000DFFFD\U000E0080"},
        // A lone surrogate is not a character to remove.
        InertCase{"LoneSurrogates", u"a\xDB40" u"b\xDC01", u"a\xDB40" u"b\xDC01"}),
    [](const testing::TestParamInfo<InertCase>& info) { return std::string(info.param.name); });

// What emoji and scripts need stays, at the start, the middle and the end.
INSTANTIATE_TEST_SUITE_P(
    JoinersAndSelectors, InertLineTextTest,
    testing::Values(
        InertCase{"ZeroWidthJoinerInAnEmoji", u"\U0001F469\u200D\U0001F4BB", u"\U0001F469\u200D\U0001F4BB"},
        InertCase{"Joiners", u"\u200Ca\u200Db\u200C", u"\u200Ca\u200Db\u200C"},
        InertCase{"VariationSelectors", u"\uFE00\u2764\uFE0F\u2603\uFE0E", u"\uFE00\u2764\uFE0F\u2603\uFE0E"},
        InertCase{"SoftHyphen", u"\u00ADcon\u00ADtact\u00AD", u"\u00ADcon\u00ADtact\u00AD"}),
    [](const testing::TestParamInfo<InertCase>& info) { return std::string(info.param.name); });

struct BodyCase {
  const char* name;
  std::u16string text;  // may hold a NUL
  std::u16string expected;
};

class InertBodyTextTest : public testing::TestWithParam<BodyCase> {};

TEST_P(InertBodyTextTest, NeitherHidesNorReordersAndKeepsTheLines) {
  const BodyCase& c = GetParam();
  const QString text = QString::fromUtf16(c.text.data(), static_cast<qsizetype>(c.text.size()));
  const QString expected = QString::fromUtf16(c.expected.data(), static_cast<qsizetype>(c.expected.size()));
  EXPECT_EQ(InertBodyText(text), expected);
  // A body decoded from its bytes gets the same rule.
  EXPECT_EQ(BodyText(text.toUtf8().toStdString(), "utf-8"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, InertBodyTextTest,
    testing::Values(
        BodyCase{"BidiControlsAndMarks", u"\u202E(phish@x)\n\u2066a\u2069\u200Eb\u061C\u202C",
                 u"(phish@x)\nab"},
        BodyCase{"HiddenFormatCharacters",
                 u"\u200Ba\u2060\n\uFEFFb\u180E\uFFF9c\uFFFB\U000E0041\r\n\U000E007F",
                 u"a\nbc\r\n"},
        BodyCase{"Noncharacters", u"\uFDD0a\n\uFFFEb\U0010FFFF", u"a\nb"},
        BodyCase{"FlagTagSequence", u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
                 u"\U0001F3F4"},
        // The line breaks, tabs and separators of a body are its layout.
        BodyCase{"LineBreaksAndTabsStay", u"a\tb\rc\nd\u2028e\u2029f\u0085", u"a\tb\rc\nd\u2028e\u2029f\u0085"},
        BodyCase{"JoinersSelectorsAndSoftHyphenStay", u"\U0001F469\u200D\U0001F4BB\u200C\u2764\uFE0F\u00AD",
                 u"\U0001F469\u200D\U0001F4BB\u200C\u2764\uFE0F\u00AD"},
        // Nothing is cut after a NUL.
        BodyCase{"NulAsASpace", std::u16string(u"\0a\0\nb\0", 6), std::u16string(u" a \nb ", 6)}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(MenuCaptionTextTest, ShowsTextLiterally) {
  EXPECT_EQ(MenuCaptionText(QStringLiteral("Tom & Jerry")), QStringLiteral("Tom && Jerry"));
  EXPECT_EQ(MenuCaptionText(QStringLiteral("&&")), QStringLiteral("&&&&"));
  EXPECT_EQ(MenuCaptionText(QStringLiteral("a\tb\r\nc")), QStringLiteral("a b  c"));
  EXPECT_EQ(MenuCaptionText(QStringLiteral("Réunion")), QStringLiteral("Réunion"));
}

struct FilterCase {
  const char* name;
  const char16_t* field;
  const char16_t* filter;
  bool matches;
};

class FilterMatchesTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterMatchesTest, FoldsOnlyAsciiLetters) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(FilterMatches(QString::fromUtf16(c.field), QString::fromUtf16(c.filter)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatchesTest,
    testing::Values(FilterCase{"LowerFilterUpperField", u"JEAN DUPONT", u"dupont", true},
                    FilterCase{"UpperFilterLowerField", u"jean dupont", u"DUPONT", true},
                    FilterCase{"AccentedCapitalIsNotFolded", u"ÉRIC", u"éric", false},
                    FilterCase{"AccentedSameCase", u"Frédéric", u"édé", true},
                    FilterCase{"EmptyFilterMatchesNothing", u"anything", u"", false},
                    FilterCase{"EmptyField", u"", u"a", false},
                    FilterCase{"NotContained", u"Alice", u"bob", false},
                    // The ends of the folded range, and their neighbours '@' '[' and '`' '{'.
                    FilterCase{"UpperAFolds", u"ANNE", u"anne", true},
                    FilterCase{"UpperZFolds", u"ZOÉ", u"zo", true},
                    FilterCase{"FilterUpperAFolds", u"anne", u"A", true},
                    FilterCase{"FilterUpperZFolds", u"zoé", u"Z", true},
                    FilterCase{"AtSignIsNotABackquote", u"a@b", u"`", false},
                    FilterCase{"BracketIsNotABrace", u"[x]", u"{", false}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavik
