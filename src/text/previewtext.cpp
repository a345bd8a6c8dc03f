#include "text/previewtext.h"

#include "text/displaytext.h"
#include "text/messagetext.h"

namespace mavik {

QString MarkedReadNoticeText() {
  return QStringLiteral("(serveur sans TOP : le message a pu être marqué comme lu)");
}

QString TooLargeForPreviewText() { return QStringLiteral("(message trop volumineux pour l'aperçu)"); }

TPreviewText PreviewText(const mail::TMailMessage& message, TRetrieval retrieval) {
  TPreviewText shown;
  shown.Sender = InertLineText(SenderNameText(message) + QStringLiteral(" (") +
                               SenderAddressText(message) + QStringLiteral(")"));
  shown.Subject = InertLineText(SubjectText(message));
  shown.Body = retrieval == TRetrieval::TooLarge ? TooLargeForPreviewText() : PlainBodyText(message);
  return shown;
}

}  // namespace mavik
