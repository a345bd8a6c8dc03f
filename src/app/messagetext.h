// What the user reads of a parsed message, in Unicode: the sender and the
// subject in their encoded words' charsets, the text/plain body in its
// Content-Type charset (see displaytext.h for the rules).
#pragma once
#include <QString>

namespace mail {
class TMailMessage;
}

namespace mavik {

// GetFromName() of message in Unicode. A name the library cannot decode (a
// malformed "U" encoded word) is shown undecoded.
QString SenderNameText(const mail::TMailMessage& message);

// GetFromAddress() of message in Unicode (raw 8-bit text rule).
QString SenderAddressText(const mail::TMailMessage& message);

// GetSubject() of message in Unicode; undecoded when the library cannot
// decode it.
QString SubjectText(const mail::TMailMessage& message);

// The lines of message.TextPlain (filled by the part scan) in the charset of
// the adopted text/plain part, lines separated by "\n", a NUL shown as a
// space; empty when the message has no text/plain body.
QString PlainBodyText(const mail::TMailMessage& message);

// text as bytes in message.Charset (the charset the message names in the text
// parts it generates), for SetTextHtml; characters that charset cannot hold
// become "?". UTF-8 when Qt does not know that charset.
std::string TextForMessage(const mail::TMailMessage& message, const QString& text);

}  // namespace mavik
