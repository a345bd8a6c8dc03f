// What the preview window shows of one message, as text: its two header
// lines, made inert, and its body. The window only puts these in its controls.
#pragma once
#include <QString>
#include <string>

namespace mail {
class TMailMessage;
}

namespace mavik {

struct TPreviewText {
  QString Sender;   // exp: name + " (" + address + ")"
  QString Subject;  // sujet
  QString Body;     // Memo1
};

// Whether the retrieval kept the whole message.
enum class TRetrieval {
  Whole,
  // The message is above the client's size bound: only its header was kept.
  TooLarge,
};

// The body area's text for a message above the client's size bound.
QString TooLargeForPreviewText();  // "(message trop volumineux pour l'aperçu)"
// The line above the body of a message that the server could only give in a
// way that may have marked it read.
QString MarkedReadNoticeText();  // "(serveur sans TOP : le message a pu être marqué comme lu)"

// The preview of message, retrieved and scanned for its parts (SetTextHtml
// done): the sender's name and address and the subject on one line each
// (InertLineText); the text/plain body as PlainBodyText gives it, or
// TooLargeForPreviewText() for a message too large.
TPreviewText PreviewText(const mail::TMailMessage& message, TRetrieval retrieval);

// The same as PreviewText of the message parsed from source (its bytes as
// retrieved) and scanned for its parts, without a whole copy of a large
// message per step: source is freed once parsed, and each text/plain body is
// decoded and kept only as far as ShownBodyLength before the part scan splits
// it into lines. Raises what parsing and the part scan raise.
TPreviewText PreviewText(std::string source, TRetrieval retrieval);

}  // namespace mavik
