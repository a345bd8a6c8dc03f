#include "text/displaytext.h"

#include <QByteArray>
#include <QStringDecoder>
#include <algorithm>
#include <array>

namespace mavik {
namespace {

QByteArrayView View(std::string_view bytes) {
  return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Windows-1252 by table, for a Qt built without ICU (its own converters know
// only the Unicode encodings and Latin-1). 0 marks the five unassigned bytes,
// which map to the C1 control of the same value, as Windows does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

QString FromWindows1252(std::string_view bytes) {
  QStringDecoder decoder("windows-1252");
  if (decoder.isValid()) return decoder.decode(View(bytes));
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (unsigned char c : bytes) {
    char16_t u = c;
    if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80] != 0) u = kCp1252High[c - 0x80];
    text.append(QChar(u));
  }
  return text;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

QByteArray CharsetName(std::string_view charset) {
  charset = TrimBlanks(charset);
  if (auto star = charset.find('*'); star != std::string_view::npos) {
    charset = charset.substr(0, star);  // RFC 2231 section 5: charset*language
  }
  return QByteArray(charset.data(), static_cast<qsizetype>(charset.size())).toLower();
}

bool ReadsAsWindows1252(const QByteArray& name) {
  return name.isEmpty() || name == "us-ascii" || name == "ascii" || name == "iso-8859-1" ||
         name == "iso8859-1" || name == "latin1" || name == "l1" || name == "iso_8859-1";
}

// RFC 2781 section 4.3: UTF-16 without a byte-order mark is big-endian, and
// so is UTF-32 (Qt would read either in the host's order).
QByteArray WithByteOrder(const QByteArray& name, std::string_view bytes) {
  if (name == "utf-16" && !bytes.starts_with("\xFE\xFF") && !bytes.starts_with("\xFF\xFE")) return "utf-16be";
  if (name == "utf-32" && !bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4)) &&
      !bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
    return "utf-32be";
  return name;
}

}  // namespace

QString TextFromCharset(std::string_view bytes, std::string_view charset) {
  const QByteArray name = WithByteOrder(CharsetName(charset), bytes);
  if (ReadsAsWindows1252(name)) return FromWindows1252(bytes);
  QStringDecoder decoder(name.constData());
  if (!decoder.isValid()) return FromWindows1252(bytes);
  return decoder.decode(View(bytes));
}

QString RawHeaderText(std::string_view bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(View(bytes));
  if (!utf8.hasError()) return text;
  return FromWindows1252(bytes);
}

QString TextFromRuns(const std::vector<mail::TEncodedRun>& runs) {
  QString text;
  for (const mail::TEncodedRun& run : runs) {
    text += run.Charset.empty() ? RawHeaderText(run.Bytes) : TextFromCharset(run.Bytes, run.Charset);
  }
  return text;
}

QString HeaderText(std::string_view undecoded) {
  return TextFromRuns(mail::DecodeEncodedWordRuns(undecoded));
}

QString BodyText(std::string_view bytes, std::string_view charset) {
  return InertBodyText(TextFromCharset(bytes, charset));
}

namespace {

// The bidi embedding, override and isolate controls and the directional marks:
// they reorder what surrounds them.
bool ReordersText(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The format characters that hide text or change how it reads without being
// seen, and the noncharacters. The joiners (U+200C, U+200D) and the variation
// selectors, which emoji and scripts need, are not among them, nor is the soft
// hyphen, which shows at most a hyphen at a line's end.
bool HidesText(char32_t c) {
  return c == 0x200B || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || c == 0x180E ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// text with ReordersText and HidesText characters removed, taken as code
// points (a lone surrogate stays as it is), and every other one as replace
// gives it (appended by replace to out).
template <typename Replace>
QString WithoutHiddenText(const QString& text, Replace replace) {
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    char32_t code = c.unicode();
    qsizetype units = 1;
    if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(c, text[i + 1]);
      units = 2;
    }
    if (!ReordersText(code) && !HidesText(code)) {
      if (units == 2) {
        out.append(c);
        out.append(text[i + 1]);
      } else {
        out.append(replace(c));
      }
    }
    i += units - 1;
  }
  return out;
}

}  // namespace

QString InertBodyText(const QString& text) {
  return WithoutHiddenText(text, [](QChar c) { return c.isNull() ? QChar(u' ') : c; });
}

QString InertLineText(const QString& text) {
  return WithoutHiddenText(text, [](QChar c) {
    if (c == u'\u2028' || c == u'\u2029' || c.category() == QChar::Other_Control) return QChar(u' ');
    return c;
  });
}

QString MenuCaptionText(const QString& text) {
  const QString line = InertLineText(text);
  QString caption;
  caption.reserve(line.size());
  for (QChar c : line) {
    if (c == u'&') caption.append(u'&');
    caption.append(c);
  }
  return caption;
}

namespace {

QChar AsciiLowerChar(QChar c) { return c >= u'A' && c <= u'Z' ? QChar(c.unicode() + (u'a' - u'A')) : c; }

}  // namespace

QString AsciiLower(const QString& text) {
  QString lower = text;
  for (QChar& c : lower) c = AsciiLowerChar(c);
  return lower;
}

bool FilterMatches(const QString& field, const QString& filter) {
  if (filter.isEmpty()) return false;
  // AsciiLower on both sides, compared in place: a filtered check runs this
  // on every message of the mailbox.
  return std::search(field.cbegin(), field.cend(), filter.cbegin(), filter.cend(), [](QChar a, QChar b) {
           return AsciiLowerChar(a) == AsciiLowerChar(b);
         }) != field.cend();
}

}  // namespace mavik
