// Composition: normalising a parsed tree into the generated nesting, adding
// a text body, and regenerating the source (Rebuild).
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mail/asciicase.h"
#include "mail/contenttypes.h"
#include "mail/message.h"
#include "mail/messagebytes.h"

namespace mail {

namespace {

using bytes::Quoted;

// Every lone CR, lone LF and LF CR pair becomes CR LF.
std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      const char other = c == '\r' ? '\n' : '\r';
      out.append("\r\n", 2);
      i += (i + 1 < n && text[i + 1] == other) ? 2 : 1;
    } else {
      std::size_t j = i;
      while (j < n && text[j] != '\r' && text[j] != '\n') ++j;
      out.append(text.data() + i, j - i);
      i = j;
    }
  }
  return out;
}

// Parts that normalisation moves are first taken out of their old parents,
// all at once, and held here until they are placed: taking them out one by
// one would cost a search and a shift of the parent's list each.
struct MovingParts {
  std::unordered_map<TMailPart*, std::unique_ptr<TMailPart>> held;

  void Hold(std::unique_ptr<TMailPart> part) {
    TMailPart* key = part.get();
    held[key] = std::move(part);
  }

  // Takes every listed part of the tree below root out of its parent's
  // SubParts, in one walk over the tree.
  void TakeOut(TMailPart& root, const std::vector<TMailPart*>& parts) {
    const std::unordered_set<TMailPart*> wanted(parts.begin(), parts.end());
    std::vector<TMailPart*> stack{&root};
    while (!stack.empty()) {
      TMailPart* p = stack.back();
      stack.pop_back();
      auto& list = p->SubParts;
      std::size_t kept = 0;
      for (auto& child : list) {
        stack.push_back(child.get());
        if (wanted.count(child.get())) {
          child->ParentPart = nullptr;
          Hold(std::move(child));
        } else {
          list[kept++] = std::move(child);
        }
      }
      list.resize(kept);
    }
  }

  std::unique_ptr<TMailPart> Take(TMailPart* part) {
    auto it = held.find(part);
    if (it == held.end()) return nullptr;
    std::unique_ptr<TMailPart> owned = std::move(it->second);
    held.erase(it);
    return owned;
  }
};


// One run of TMailMessage::Normalize, step by step. The part scan has run;
// the message's views (TextPlainPart, TextHtmlPart, Attachments) say what is
// placed where.
class Normalization {
public:
  Normalization(TMailMessage& message, bool addingBody) : m_(message), addingBody_(addingBody) {}

  void Run() {
    CountLeaves();
    TakeOwnContent();
    StripBodyFields();
    TakeOutLeaves();
    try {
      BuildContainers();
      if (m_.TextPlainPart) PlaceText(m_.TextPlainPart, "text/plain");
      if (m_.TextHtmlPart) PlaceText(m_.TextHtmlPart, "text/html");
      PlaceAttachments();
    } catch (...) {
      KeepEveryPartAlive();
      m_.NeedsPartScan = true;
      throw;
    }
    m_.MixedPart = mixed_;
    m_.RelatedPart = related_;
    m_.AlternativePart = alternative_;
  }

private:
  // The bodies and attachments to place, which decide the containers.
  void CountLeaves() {
    texts_ = (addingBody_ ? 1 : 0) + (m_.TextPlainPart ? 1 : 0) + (m_.TextHtmlPart ? 1 : 0);
    for (const TMailPart* a : m_.Attachments) ++(a->Embedded ? embedded_ : files_);
  }

  // A copy of the message's own content takes the message's place as a body,
  // container or attachment.
  void TakeOwnContent() {
    if (!m_.Body.empty() || m_.TextPlainPart == &m_ || m_.TextHtmlPart == &m_) {
      auto copy = std::make_unique<TMailPart>();
      copy->OwnerMessage = &m_;
      copy->Body = m_.Body;
      for (const std::string_view line : m_.Header)
        if (ascii::StartsWithNoCase(line, "Content-")) copy->Header.Add(line);
      TMailPart** const views[] = {&m_.TextPlainPart, &m_.TextHtmlPart, &m_.MixedPart, &m_.RelatedPart,
                                   &m_.AlternativePart};
      TMailPart** taken = nullptr;
      for (TMailPart** view : views)
        if (*view == &m_) {
          taken = view;
          break;
        }
      if (taken) {
        *taken = copy.get();
        moving_.Hold(std::move(copy));
      } else if (m_.SubParts.empty()) {
        m_.Attachments.Add(copy.get());
        moving_.Hold(std::move(copy));
      }
    }
    m_.Attachments.Remove(&m_);
  }

  // Every copy of the body fields goes, not only the first: a second
  // Content-Type left behind would become the container's field, with stale
  // parameters that can hide the boundary written into it.
  void StripBodyFields() {
    auto isBodyField = [](std::string_view line) {
      for (std::string_view field :
           {"Content-Type:", "Content-Transfer-Encoding:", "Content-Disposition:", "Content-ID:", "Content-Length:"})
        if (ascii::StartsWithNoCase(line, field)) return true;
      return false;
    };
    TStringList kept;
    for (const std::string_view line : m_.Header)
      if (!isBodyField(line)) kept.Add(line);
    m_.Header = std::move(kept);
    m_.SetHeaderValue("Mime-Version", "1.0");
    m_.SetHeaderValue("X-Mailer", TMailMessage::kMailer);
  }

  // What is left of the parsed tree once the bodies and attachments are out
  // holds no leaf any more. The former containers go, and so do other emptied
  // containers (a second multipart/mixed, multipart/signed, ...): kept, they
  // would be written with their old boundaries.
  void TakeOutLeaves() {
    std::vector<TMailPart*> placed;
    if (m_.TextPlainPart) placed.push_back(m_.TextPlainPart);
    if (m_.TextHtmlPart) placed.push_back(m_.TextHtmlPart);
    for (TMailPart* a : m_.Attachments) placed.push_back(a);
    moving_.TakeOut(m_, placed);
    former_ = std::move(m_.SubParts);
    m_.SubParts.clear();
  }

  // A new container of type under parent, or the message itself when parent
  // is none, with a fresh boundary.
  TMailPart* AddContainer(TMailPart* parent, std::string_view type, std::string_view suffix) {
    TMailPart* c = &m_;
    if (parent) {
      auto child = std::make_unique<TMailPart>();
      child->OwnerMessage = &m_;
      child->ParentPart = parent;
      child->ParentBoundary = parent->Boundary();
      c = child.get();
      parent->SubParts.push_back(std::move(child));
    }
    c->SetHeaderValue("Content-Type", type);
    c->SetHeaderParameter("Content-Type", "boundary", Quoted(MakeBoundary() + std::string(suffix)));
    return c;
  }

  void BuildContainers() {
    m_.BodyContainer = nullptr;
    // Every attachment needs the mixed container: with a single attachment
    // and no text it would otherwise have no place to go.
    if (files_ > 0) m_.BodyContainer = mixed_ = AddContainer(nullptr, "multipart/mixed", "_mixed");
    if (embedded_ > 0) m_.BodyContainer = related_ = AddContainer(mixed_, "multipart/related", "_related");
    if (texts_ > 1)
      m_.BodyContainer = alternative_ = AddContainer(m_.BodyContainer, "multipart/alternative", "_alternative");
  }

  // Puts the body of slot into the body container, or into the message
  // itself when there is none.
  void PlaceText(TMailPart*& slot, std::string_view ct) {
    TMailPart* t = slot;
    std::unique_ptr<TMailPart> owned = moving_.Take(t);
    if (!owned) {
      slot = nullptr;
      return;
    }
    if (TMailPart* c = m_.BodyContainer) {
      t->ParentPart = c;
      t->ParentBoundary = c->Boundary();
      t->SetHeaderValue("Content-Type", ct);
      t->SetHeaderValue("Content-Disposition", "inline");
      t->Decode();
      t->Encode(m_.TextEncoding);
      t->SetHeaderValue("Content-Length", std::to_string(t->Body.size()));
      for (auto& child : t->SubParts) {
        child->ParentPart = nullptr;
        moving_.Hold(std::move(child));
      }
      t->SubParts.clear();
      c->SubParts.push_back(std::move(owned));
    } else {
      moving_.Hold(std::move(owned));
      m_.SetHeaderValue("Content-Type", ct);
      m_.SetHeaderValue("Content-Disposition", "inline");
      t->Decode();
      m_.Decoded = t->Decoded;
      m_.Encode(m_.TextEncoding);
      slot = &m_;
      moving_.Take(t).reset();
    }
  }

  // Each attachment, named when it has no name, into the mixed container, or
  // into the related one when it is embedded.
  void PlaceAttachments() {
    TMailPartList attachments;
    for (TMailPart* x : m_.Attachments) {
      std::unique_ptr<TMailPart> owned = moving_.Take(x);
      if (!owned) continue;
      attachments.Add(x);
      if (x->HeaderValue("Content-Type").empty()) x->SetHeaderValue("Content-Type", "application/octet-stream");
      const std::string ext = ExtensionOfContentType(x->HeaderValue("Content-Type"));
      if (x->HeaderParameter("Content-Type", "name").empty()) {
        x->SetHeaderParameter("Content-Type", "name", Quoted("file_" + std::to_string(m_.AttachmentCounter) + ext));
        ++m_.AttachmentCounter;
      }
      const std::string name = x->HeaderParameter("Content-Type", "name");
      if (x->HeaderParameter("Content-Disposition", "filename").empty())
        x->SetHeaderParameter("Content-Disposition", "filename", Quoted(name));
      TMailPart* parent = mixed_;
      if (x->Embedded) {
        if (x->HeaderValue("Content-ID").empty()) x->SetHeaderValue("Content-ID", name);
        x->SetHeaderValue("Content-Disposition", "inline");
        parent = related_;
      } else {
        x->SetHeaderValue("Content-Disposition", "attachment");
      }
      x->ParentPart = parent;
      x->ParentBoundary = parent->Boundary();
      parent->SubParts.push_back(std::move(owned));
    }
    m_.Attachments = std::move(attachments);
  }

  // After a failure: whatever is still on its way or was to go stays alive
  // under the message, so that no view points to a destroyed part; the next
  // part scan sorts the views out.
  void KeepEveryPartAlive() {
    for (auto& owned : former_) m_.SubParts.push_back(std::move(owned));
    for (auto& [part, owned] : moving_.held) {
      if (!owned) continue;
      owned->ParentPart = &m_;
      m_.SubParts.push_back(std::move(owned));
    }
  }

  TMailMessage& m_;
  const bool addingBody_;
  MovingParts moving_;
  std::vector<std::unique_ptr<TMailPart>> former_;  // the parsed tree's containers, destroyed at the end
  int texts_ = 0;
  int files_ = 0;
  int embedded_ = 0;
  TMailPart* mixed_ = nullptr;
  TMailPart* related_ = nullptr;
  TMailPart* alternative_ = nullptr;
};

void WriteSubParts(const TMailPart& container, std::string& out) {
  for (const auto& sub : container.SubParts) {
    out.append("\r\n--");
    out.append(sub->ParentBoundary);
    out.append("\r\n");
    for (const std::string_view line : sub->Header) {
      if (line.empty()) continue;
      out.append(line);
      out.append("\r\n");
    }
    out.append("\r\n");
    if (sub->SubParts.empty())
      out.append(sub->Body);
    else
      WriteSubParts(*sub, out);
  }
  if (!container.SubParts.empty()) {
    out.append("\r\n--");
    out.append(container.SubParts.front()->ParentBoundary);
    out.append("--\r\n");
  }
}

}  // namespace

void TMailMessage::Normalize(bool addingBody) {
  if (!NeedsNormalize && !addingBody) return;
  FindParts();
  NeedsRebuild = true;
  NeedsNormalize = false;
  AttachmentCounter = 0;
  Normalization(*this, addingBody).Run();
}

void TMailMessage::SetTextBody(std::string_view text, TMailPart*& slot, std::string_view ct) {
  // The slot tells whether a body is added only once the part scan is done:
  // right after Fill it is always empty.
  FindParts();
  Normalize(slot == nullptr);
  std::string bytes = ToCrLf(text);
  if (!slot) {
    if (BodyContainer) {
      slot = &BodyContainer->AddSubPart();
      slot->OwnerMessage = this;
    } else {
      slot = this;
    }
  }
  TMailPart& part = *slot;
  part.Decoded = std::move(bytes);
  part.Encode(TextEncoding);
  part.SetHeaderValue("Content-Type", ct);
  part.SetHeaderParameter("Content-Type", "charset", Quoted(Charset));
  part.SetHeaderValue("Content-Disposition", "inline");
  part.SetHeaderValue("Content-Length", std::to_string(part.Body.size()));
  NeedsRebuild = true;
}

void TMailMessage::SetTextHtml(std::string_view text) {
  SetTextBody(text, TextHtmlPart, "text/html");
  TextHtml.SetText(text);
}


void TMailMessage::Rebuild() {
  if (!NeedsRebuild) return;
  if (!SubParts.empty()) {
    Body.assign("This is a multipart message in mime format.\r\n");
    WriteSubParts(*this, Body);
  }
  SetHeaderValue("Content-Length", std::to_string(Body.size()));
  NeedsRebuild = false;
}

}  // namespace mail
