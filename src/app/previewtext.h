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

// The preview of message, retrieved and scanned for its parts (SetTextHtml
// done): the sender's name and address and the subject on one line each
// (InertLineText), the text/plain body as PlainBodyText gives it.
TPreviewText PreviewText(const mail::TMailMessage& message);

}  // namespace mavik
