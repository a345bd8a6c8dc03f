#include "app/previewtext.h"

#include "app/displaytext.h"
#include "app/messagetext.h"

namespace mavik {

TPreviewText PreviewText(const mail::TMailMessage& message) {
  TPreviewText shown;
  shown.Sender = InertLineText(SenderNameText(message) + QStringLiteral(" (") +
                               SenderAddressText(message) + QStringLiteral(")"));
  shown.Subject = InertLineText(SubjectText(message));
  shown.Body = PlainBodyText(message);
  return shown;
}

}  // namespace mavik
