#include "text/previewtext.h"

#include "text/displaytext.h"
#include "text/messagetext.h"
#include "mail/message.h"

#include <algorithm>

namespace mavik {

namespace {

// ASCII case folding only: the C library's follows the locale.
bool EqualNoCase(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Decodes each text/plain leaf of part's tree (the message itself when it
// has no parts and no type: the part scan's candidates for the body) and
// keeps of it what the body area can show; its encoded content goes. The
// scan decodes a part only once, so it splits only that into lines. A
// uucode part is left to the scan: decoding it rewrites the part, and its
// error must come from the scan, for the part the scan adopts only.
void CutTextBodies(mail::TMailPart& part, bool root) {
  for (const auto& sub : part.SubParts) CutTextBodies(*sub, false);
  if (!part.SubParts.empty()) return;
  const std::string type = part.ContentType();
  if (type != "text/plain" && !(root && type.empty())) return;
  if (EqualNoCase(part.HeaderValue("Content-Transfer-Encoding"), "uucode")) return;
  part.Decode();
  const std::size_t shown = ShownBodyLength(part.Decoded);
  if (shown < part.Decoded.size()) {
    part.Decoded.resize(shown);
    part.Decoded.shrink_to_fit();
  }
  std::string().swap(part.Body);
}

}  // namespace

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

TPreviewText PreviewText(std::string source, TRetrieval retrieval) {
  mail::TMailMessage message;
  message.Fill(source, true);
  std::string().swap(source);
  if (retrieval == TRetrieval::Whole) CutTextBodies(message, true);
  message.FindParts();
  return PreviewText(message, retrieval);
}

}  // namespace mavik
