#include "mail/message.h"

namespace mail {

std::ptrdiff_t TMailPartList::IndexOf(const TMailPart* part) const noexcept {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == part) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TMailPartList::Remove(const TMailPart* part) {
  const std::ptrdiff_t i = IndexOf(part);
  if (i >= 0) Delete(static_cast<std::size_t>(i));
}

TMailPart::~TMailPart() = default;

std::string TMailPart::HeaderValue(std::string_view) const { return {}; }
std::string TMailPart::HeaderParameter(std::string_view, std::string_view) const { return {}; }
void TMailPart::SetHeaderValue(std::string_view, std::string_view) {}
void TMailPart::SetHeaderParameter(std::string_view, std::string_view, std::string_view) {}
bool TMailPart::HasHeader(std::string_view) const { return false; }
std::string TMailPart::ContentType() const { return {}; }
std::string TMailPart::Boundary() const { return {}; }
std::unique_ptr<TMailPart> TMailPart::Detach() { return nullptr; }
TMailPart& TMailPart::AddSubPart() {
  SubParts.push_back(std::make_unique<TMailPart>());
  return *SubParts.back();
}
void TMailPart::Fill(std::string_view, bool) {}
bool TMailPart::Decode() { return true; }
void TMailPart::Encode(TEncodingType) {}
void TMailPart::EncodeQuotedPrintable() {}
void TMailPart::EncodeBase64() {}
int TMailPart::Depth() const noexcept { return 0; }

TMailMessage::TMailMessage() { OwnerMessage = this; }
TMailMessage::~TMailMessage() = default;
std::string TMailMessage::GetEntryName(std::string_view, int) const { return {}; }
std::string TMailMessage::GetEntryAddress(std::string_view, int) const { return {}; }
std::string TMailMessage::GetSubject() const { return {}; }
void TMailMessage::Reset() {}
void TMailMessage::FindParts() {}
bool TMailMessage::AdoptTextBody(TMailPart&, std::string_view) { return false; }
void TMailMessage::SetTextHtml(std::string_view) {}
void TMailMessage::SetTextBody(std::string_view, TMailPart*&, std::string_view) {}
void TMailMessage::Normalize(bool) {}
void TMailMessage::Rebuild() {}

}  // namespace mail
