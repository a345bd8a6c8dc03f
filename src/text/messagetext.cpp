#include "text/messagetext.h"

#include <QStringEncoder>
#include <QStringView>
#include <algorithm>
#include <string>
#include <string_view>

#include "text/displaytext.h"
#include "mail/linesplitter.h"
#include "mail/message.h"

namespace mavik {
namespace {

// The most bytes of a body's lines that the shown characters can take: 4 a
// UTF-16 unit, the most that UTF-8, UTF-16, UTF-32 and the legacy charsets
// write (a stateful charset's escape sequences can make the text end sooner,
// cut all the same).
std::size_t ShownByteBound(const TBodyLimits& limits) { return 4 * static_cast<std::size_t>(limits.Characters) + 4; }

// The bytes of the first limits.Lines lines of body without the last one's
// CR LF, and of those no more than ShownByteBound. linesLeft is set when lines
// are left out, bytesLeft when the bytes end within a line.
std::string_view ShownBytes(const mail::TStringList& body, const TBodyLimits& limits, bool& linesLeft,
                            bool& bytesLeft) {
  std::string_view bytes = body.Text();
  if (body.Count() > limits.Lines) {
    bytes = bytes.substr(0, static_cast<std::size_t>(body[limits.Lines].data() - bytes.data()));
    linesLeft = true;
  }
  if (bytes.ends_with("\r\n")) bytes.remove_suffix(2);
  const std::size_t most = ShownByteBound(limits);
  if (bytes.size() > most) {
    bytes = bytes.substr(0, most);
    bytesLeft = true;
  }
  return bytes;
}

// decoded with CR LF as LF and NUL as a space, in one pass (QString::replace
// moves the rest of the text for every few line ends it replaces, which grows
// with the square of the length). At most limit units: a longer text is cut
// and cut is set. A cut text, or one whose last line is partial, ends before
// its last line end (within its line when it has none, never between the
// halves of a surrogate pair).
QString DisplayLines(const QString& decoded, qsizetype limit, bool partial, bool& cut) {
  QString text(std::min(decoded.size(), limit), Qt::Uninitialized);
  QChar* const begin = text.data();
  QChar* const full = begin + text.size();
  QChar* out = begin;
  const QChar* in = decoded.constData();
  const QChar* const end = in + decoded.size();
  for (; in != end && out != full; ++in) {
    if (*in == u'\r' && in + 1 != end && in[1] == u'\n') {
      *out++ = u'\n';
      ++in;
    } else {
      *out++ = in->isNull() ? QChar(u' ') : *in;
    }
  }
  qsizetype size = out - begin;
  if (in != end) cut = true;
  const bool beforeLineEnd =
      in != end && (*in == u'\n' || (*in == u'\r' && in + 1 != end && in[1] == u'\n'));
  if ((cut && !beforeLineEnd) || partial) {
    const qsizetype lineEnd = QStringView(begin, size).lastIndexOf(u'\n');
    if (lineEnd >= 0) {
      size = lineEnd;
    } else if (size > 0 && begin[size - 1].isHighSurrogate()) {
      --size;
    }
  }
  text.truncate(size);
  return text;
}

// The lines of the adopted text/plain body: message.TextPlain, or lines made
// in spare. The string list ends its text at a NUL byte; when it holds the
// decoded part's lines up to its first NUL, they are read from the part
// again into spare, NUL bytes kept, so that nothing after a NUL is lost (and
// only as far as limits show them).
const mail::TStringList& BodyLines(const mail::TMailMessage& message, const TBodyLimits& limits,
                                   mail::TStringList& spare) {
  if (message.TextPlainPart == nullptr) return message.TextPlain;
  const std::string_view decoded = message.TextPlainPart->Decoded;
  if (decoded.find('\0') == std::string_view::npos ||
      mail::TStringList(decoded).Text() != message.TextPlain.Text())
    return message.TextPlain;
  const std::string_view shown = decoded.substr(0, ShownBodyLength(decoded, limits));
  for (mail::TLineSplitter split(shown, mail::TLineRule::EveryBreak); split.Valid(); split.Advance()) {
    spare.Add(split.Line());
  }
  return spare;
}

}  // namespace

QString SenderNameText(const mail::TMailMessage& message) { return TextFromRuns(message.GetFromNameRuns()); }

QString SenderAddressText(const mail::TMailMessage& message) {
  return RawHeaderText(message.GetFromAddress());
}

QString SubjectText(const mail::TMailMessage& message) { return TextFromRuns(message.GetSubjectRuns()); }

QString BodyCutText() { return QStringLiteral("(suite du message non affichée)"); }

QString PlainBodyText(const mail::TMailMessage& message, const TBodyLimits& limits) {
  if (message.TextPlain.Empty()) return {};
  const std::string charset = message.TextPlainPart != nullptr
                                  ? message.TextPlainPart->HeaderParameter("Content-Type", "charset")
                                  : std::string();
  bool linesLeft = false;
  bool bytesLeft = false;
  bool charactersLeft = false;
  mail::TStringList spare;
  const mail::TStringList& lines = BodyLines(message, limits, spare);
  const std::string_view bytes = ShownBytes(lines, limits, linesLeft, bytesLeft);
  QString text = DisplayLines(BodyText(bytes, charset), limits.Characters, bytesLeft, charactersLeft);
  if (linesLeft || bytesLeft || charactersLeft) text += u'\n' + BodyCutText();
  return text;
}

std::size_t ShownBodyLength(std::string_view decoded, const TBodyLimits& limits) {
  // The start kept reaches past what ShownBytes keeps in the same way as the
  // whole: one byte (or the break of an empty line) of the line after the
  // last one shown, or one byte of the lines' text past ShownByteBound. The
  // cut is never inside a line break, where it would make another one.
  const std::size_t most = ShownByteBound(limits);
  std::size_t lines = 0;
  std::size_t text = 0;  // the lines so far in the string list's text: each with a CR LF
  for (mail::TLineSplitter split(decoded, mail::TLineRule::EveryBreak); split.Valid(); split.Advance()) {
    const std::size_t length = split.End() - split.Start();
    std::size_t reach = 0;  // bytes of this line that must be kept
    if (lines == limits.Lines) {
      reach = 1;
    } else if (text + length > most) {
      reach = text < most + 1 ? most + 1 - text : 1;
    }
    if (reach > 0) return reach <= length ? split.Start() + reach : split.NextStart();
    text += length + 2;
    ++lines;
  }
  return decoded.size();
}

}  // namespace mavik
