// The part scan: which parts are the text bodies, which the attachments, and
// the first mixed, related and alternative containers.
#include <vector>

#include "mail/asciicase.h"
#include "mail/message.h"

namespace mail {

bool TMailMessage::AdoptTextBody(TMailPart& part, std::string_view ct) {
  // A part marked as an attachment (RFC 2183) is not a body. Composition files
  // every text part it did not adopt as such an attachment, so adopting these
  // would make the rebuilt message show another text than the one it came from.
  if (ascii::EqualNoCase(part.HeaderValue("Content-Disposition"), "attachment")) return false;
  bool adopted = false;
  if (!TextPlainPart && ct == "text/plain" && part.Decode() && !part.Decoded.empty()) {
    TextPlainPart = &part;
    TextPlain.SetText(part.Decoded);
    adopted = true;
  }
  if (!TextHtmlPart && ct == "text/html" && part.Decode() && !part.Decoded.empty()) {
    TextHtmlPart = &part;
    TextHtml.SetText(part.Decoded);
    adopted = true;
  }
  return adopted;
}

void TMailMessage::FindParts() {
  if (!NeedsPartScan) return;
  Attachments.Clear();
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = nullptr;
  TextPlain.Clear();
  TextHtml.Clear();
  NeedsPartScan = false;

  try {
    ScanTree();
  } catch (...) {
    // A body that failed to decode leaves the views half made: scan again
    // next time (the failed part is not decoded twice).
    NeedsPartScan = true;
    throw;
  }
}

namespace {

// Whether part is the first part of a multipart/signed (RFC 1847 section
// 2.1) or multipart/report (RFC 6522 section 3) container: the part that holds
// its text, taken as a body as a part of multipart/mixed is. The signature
// and the machine-readable report after it stay attachments.
bool OpensSignedOrReport(const TMailPart& part) {
  const TMailPart* parent = part.ParentPart;
  if (!parent || parent->SubParts.empty() || parent->SubParts.front().get() != &part) return false;
  const std::string ct = parent->ContentType();
  return ct == "multipart/signed" || ct == "multipart/report";
}

}  // namespace

void TMailMessage::ScanTree() {
  // Pre-order walk without recursion: a part before its sub-parts.
  std::vector<TMailPart*> stack{this};
  while (!stack.empty()) {
    TMailPart* p = stack.back();
    stack.pop_back();
    for (auto it = p->SubParts.rbegin(); it != p->SubParts.rend(); ++it) stack.push_back(it->get());

    const std::string ct = p->ContentType();
    if (!MixedPart && ct == "multipart/mixed") {
      MixedPart = p;
      continue;
    }
    if (!RelatedPart && ct == "multipart/related") {
      RelatedPart = p;
      continue;
    }
    if (!AlternativePart && ct == "multipart/alternative") {
      AlternativePart = p;
      continue;
    }
    const TMailPart* parent = p->ParentPart;
    bool adopted = false;
    if (p == this && SubParts.empty() && ct.starts_with("text/")) adopted = AdoptTextBody(*p, ct);
    if (!adopted && p == this && SubParts.empty() && ct.empty()) adopted = AdoptTextBody(*p, "text/plain");
    if (!adopted && MixedPart && parent == MixedPart && !AlternativePart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && !AlternativePart && OpensSignedOrReport(*p)) adopted = AdoptTextBody(*p, ct);
    if (!adopted && RelatedPart && parent == RelatedPart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && AlternativePart && parent == AlternativePart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && p->SubParts.empty()) {
      p->Embedded = RelatedPart && parent == RelatedPart;
      Attachments.Add(p);
    }
  }
}

}  // namespace mail
