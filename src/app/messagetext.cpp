#include "app/messagetext.h"

#include <QStringEncoder>
#include <string>
#include <string_view>

#include "app/displaytext.h"
#include "mail/mailerror.h"
#include "mail/message.h"

namespace mavik {
namespace {

std::string Joined(const std::vector<mail::TEncodedRun>& runs) {
  std::string bytes;
  for (const mail::TEncodedRun& run : runs) bytes += run.Bytes;
  return bytes;
}

// The display name of the first From entry before its encoded words are
// decoded: the library's entry-name rule (quotes toggle, "," and ";" separate
// entries, the name ends at an unquoted "<" and exists only with one).
std::string UndecodedFromName(const mail::TMailMessage& message) {
  const std::string s = mail::TrimSpaces(message.HeaderValue("From"));
  std::string name;
  bool quoted = false;
  int entry = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      quoted = !quoted;
    } else {
      if (!quoted && (c == ',' || c == ';')) ++entry;
      if (entry > 0) return {};
      if (c == '<' && !quoted) return mail::TrimSpaces(name);
      if (quoted || (c != ',' && c != ';')) name += c;
    }
  }
  return {};
}

// The Subject field's value as it stands in the header (unfolded), trimmed.
std::string UndecodedSubject(const mail::TMailMessage& message) {
  const int i = mail::FindHeaderLine(&message.Header, "Subject:");
  if (i < 0) return {};
  const std::string_view line = message.Header[static_cast<std::size_t>(i)];
  const std::size_t colon = line.find(':');
  return mail::TrimSpaces(line.substr(colon + 1));
}

// The Unicode of undecoded, provided its runs are what the library decoded
// (decoded); otherwise, or when it cannot be decoded, what the library gave.
QString ShownText(const std::string& undecoded, const std::string& decoded) {
  try {
    const std::vector<mail::TEncodedRun> runs = mail::DecodeEncodedWordRuns(undecoded);
    if (Joined(runs) == decoded) return TextFromRuns(runs);
  } catch (const mail::EMailError&) {
    return RawHeaderText(undecoded);
  }
  return RawHeaderText(decoded);
}

// The text of a header field whose undecoded value is undecoded and whose
// library decoding decode() gives: ShownText, or the undecoded value as it
// stands when the library cannot decode it.
template <typename Decode>
QString FieldText(const std::string& undecoded, Decode decode) {
  std::string decoded;
  try {
    decoded = decode();
  } catch (const mail::EMailError&) {
    return RawHeaderText(undecoded);
  }
  return ShownText(undecoded, decoded);
}

}  // namespace

QString SenderNameText(const mail::TMailMessage& message) {
  return FieldText(UndecodedFromName(message), [&] { return message.GetFromName(); });
}

QString SenderAddressText(const mail::TMailMessage& message) {
  return RawHeaderText(message.GetFromAddress());
}

QString SubjectText(const mail::TMailMessage& message) {
  return FieldText(UndecodedSubject(message), [&] { return message.GetSubject(); });
}

QString PlainBodyText(const mail::TMailMessage& message) {
  if (message.TextPlain.Empty()) return {};
  const std::string charset = message.TextPlainPart != nullptr
                                  ? message.TextPlainPart->HeaderParameter("Content-Type", "charset")
                                  : std::string();
  const QString decoded = BodyText(message.TextPlain.Text(), charset);
  // One pass: QString::replace moves the rest of the text for every few
  // line ends it replaces, which grows with the square of the length.
  QString text(decoded.size(), Qt::Uninitialized);
  QChar* out = text.data();
  const QChar* in = decoded.constData();
  const QChar* const end = in + decoded.size();
  for (; in != end; ++in) {
    if (*in == u'\r' && in + 1 != end && in[1] == u'\n') {
      *out++ = u'\n';
      ++in;
    } else {
      *out++ = in->isNull() ? QChar(u' ') : *in;
    }
  }
  text.truncate(out - text.constData());
  if (text.endsWith(u'\n')) text.chop(1);
  return text;
}

std::string TextForMessage(const mail::TMailMessage& message, const QString& text) {
  QStringEncoder encoder(message.Charset.c_str());
  if (!encoder.isValid()) return text.toStdString();
  const QByteArray bytes = encoder.encode(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace mavik
