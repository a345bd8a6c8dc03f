// What the preview window shows of one message, as text: its two header
// lines, made inert, and its body. The window only puts these in its controls.
#pragma once
#include <QString>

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

}  // namespace mavik
