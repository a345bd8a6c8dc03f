#include "app/messagetext.h"

#include <QStringEncoder>
#include <string>
#include <string_view>

#include "app/displaytext.h"
#include "mail/message.h"

namespace mavik {

QString SenderNameText(const mail::TMailMessage& message) { return TextFromRuns(message.GetFromNameRuns()); }

QString SenderAddressText(const mail::TMailMessage& message) {
  return RawHeaderText(message.GetFromAddress());
}

QString SubjectText(const mail::TMailMessage& message) { return TextFromRuns(message.GetSubjectRuns()); }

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
