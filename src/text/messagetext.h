// What the user reads of a parsed message, in Unicode: the sender and the
// subject in their encoded words' charsets, the text/plain body in its
// Content-Type charset (see displaytext.h for the rules).
#pragma once
#include <QString>
#include <cstddef>
#include <string>
#include <string_view>

namespace mail {
class TMailMessage;
}

namespace mavik {

// GetFromName() of message in Unicode: GetFromNameRuns(), each run in its
// charset. A name the library cannot decode (a malformed "U" encoded word) is
// shown undecoded.
QString SenderNameText(const mail::TMailMessage& message);

// GetFromAddress() of message in Unicode (raw 8-bit text rule).
QString SenderAddressText(const mail::TMailMessage& message);

// GetSubject() of message in Unicode, from GetSubjectRuns(); undecoded when
// the library cannot decode it.
QString SubjectText(const mail::TMailMessage& message);

// How much of a text body is shown: its first Lines lines, and of those no
// more than Characters UTF-16 units. A bigger body would hold the window for
// seconds and take gigabytes in the text widget.
struct TBodyLimits {
  std::size_t Lines = 20000;
  qsizetype Characters = qsizetype{1} << 20;
};

// The line that ends a body cut at its limits.
QString BodyCutText();  // "(suite du message non affichée)"

// The lines of message.TextPlain (filled by the part scan) in the charset of
// the adopted text/plain part, lines separated by "\n", made InertBodyText
// (a NUL shown as a space, and the text after it shown too, though the
// string list of TextPlain ends at it); empty when the message has no
// text/plain body. A body beyond limits ends after its last whole line within them (within its first line when that
// alone is beyond them), followed by a line with BodyCutText().
QString PlainBodyText(const mail::TMailMessage& message, const TBodyLimits& limits = {});

// How much of the start of decoded, the decoded content of a text/plain part,
// PlainBodyText needs within limits: a message whose adopted text/plain part
// holds only that start shows the same text, the cut line included, as with
// the whole. decoded.size() when nothing would be cut.
std::size_t ShownBodyLength(std::string_view decoded, const TBodyLimits& limits = {});

}  // namespace mavik
