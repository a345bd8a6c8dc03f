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
  return TextFromCharset(bytes, charset);
}

QString InertLineText(const QString& text) {
  QString line;
  line.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case 0x061C:  // arabic letter mark
      case 0x200E:  // left-to-right and right-to-left marks
      case 0x200F:
      case 0x202A:  // embeddings, overrides and their end
      case 0x202B:
      case 0x202C:
      case 0x202D:
      case 0x202E:
      case 0x2066:  // isolates and their end
      case 0x2067:
      case 0x2068:
      case 0x2069:
        break;
      case 0x2028:  // line and paragraph separators
      case 0x2029:
        line.append(u' ');
        break;
      default:
        line.append(c.category() == QChar::Other_Control ? QChar(u' ') : c);
    }
  }
  return line;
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
