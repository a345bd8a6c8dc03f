// The message model: the part list, header access, the tree, address fields
// and the subject. Parsing is in messageparse.cpp, body decoding in
// messagedecode.cpp, the part scan in partscan.cpp, composition in
// messagecompose.cpp.
#include "mail/message.h"

#include "mail/asciicase.h"
#include "mail/headerutil.h"
#include "mail/mailerror.h"

namespace mail {

namespace {

std::string WithColon(std::string_view label) {
  std::string prefix;
  prefix.reserve(label.size() + 1);
  prefix.append(label);
  prefix.push_back(':');
  return prefix;
}

// The index of the first line of header that begins with prefix; a line
// prefix + " " is appended when there is none.
std::size_t LineOrNew(TStringList& header, const std::string& prefix) {
  const int i = FindHeaderLine(&header, prefix, 0);
  if (i >= 0) return static_cast<std::size_t>(i);
  header.Add(prefix + " ");
  return header.Count() - 1;
}

// A value longer than two characters that starts and ends with a double or
// single quote (not necessarily the same) loses both.
std::string StripOuterQuotes(std::string s) {
  if (s.size() > 2 && (s.front() == '"' || s.front() == '\'') && (s.back() == '"' || s.back() == '\''))
    return s.substr(1, s.size() - 2);
  return s;
}

// The display name of entry index of an address field value, before its
// encoded words are decoded: quotes toggle, unquoted "," and ";" separate
// entries, the name ends at an unquoted "<" and exists only with one.
std::string UndecodedEntryName(const std::string& s, int index) {
  int k = 0;
  std::string r;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      quoted = !quoted;
    } else {
      const bool separator = c == ',' || c == ';';
      if (!quoted && separator) ++k;
      if (k > index) {
        r.clear();
        break;
      }
      if (k == index) {
        if (c == '<' && !quoted) break;
        if (quoted || !separator) r.push_back(c);
      }
    }
    // A name counts only when an address in angle brackets follows it.
    if (i + 1 == s.size()) r.clear();
  }
  return TrimSpaces(r);
}

// The Subject value of header as it stands (unfolded), trimmed.
std::string UndecodedSubject(const TStringList& header) {
  constexpr std::string_view prefix = "Subject:";
  const int i = FindHeaderLine(&header, prefix, 0);
  if (i < 0) return {};
  return TrimSpaces(header[static_cast<std::size_t>(i)].substr(prefix.size()));
}

// The runs of undecoded, or undecoded as one run when it cannot be decoded.
std::vector<TEncodedRun> RunsOrUndecoded(std::string undecoded) {
  try {
    return DecodeEncodedWordRuns(undecoded);
  } catch (const EMailError&) {
    std::vector<TEncodedRun> runs;
    if (!undecoded.empty()) runs.push_back(TEncodedRun{{}, std::move(undecoded)});
    return runs;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TMailPartList

std::ptrdiff_t TMailPartList::IndexOf(const TMailPart* part) const noexcept {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == part) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TMailPartList::Remove(const TMailPart* part) {
  const std::ptrdiff_t i = IndexOf(part);
  if (i >= 0) Delete(static_cast<std::size_t>(i));
}

// ---------------------------------------------------------------------------
// TMailPart: header access

TMailPart::~TMailPart() {
  // Children go one by one, in list order, each with its own sub-parts first.
  for (auto& child : SubParts) child.reset();
}

std::string TMailPart::HeaderValue(std::string_view label) const {
  const int i = FindHeaderLine(&Header, WithColon(label), 0);
  if (i < 0) return {};
  return StripOuterQuotes(TrimSpaces(GetLineValue(Header[static_cast<std::size_t>(i)])));
}

std::string TMailPart::HeaderParameter(std::string_view label, std::string_view name) const {
  const int i = FindHeaderLine(&Header, WithColon(label), 0);
  if (i < 0) return {};
  return StripOuterQuotes(TrimSpaces(GetLineParam(Header[static_cast<std::size_t>(i)], name)));
}

void TMailPart::SetHeaderValue(std::string_view label, std::string_view value) {
  const std::string prefix = WithColon(label);
  if (value.empty()) {
    const int i = FindHeaderLine(&Header, prefix, 0);
    if (i >= 0) Header.Delete(static_cast<std::size_t>(i));
    return;
  }
  const std::size_t i = LineOrNew(Header, prefix);
  Header.Set(i, SetLineValue(Header[i], value));
}

void TMailPart::SetHeaderParameter(std::string_view label, std::string_view name, std::string_view value) {
  const std::size_t i = LineOrNew(Header, WithColon(label));
  Header.Set(i, SetLineParam(Header[i], name, value));
}

bool TMailPart::HasHeader(std::string_view label) const { return FindHeaderLine(&Header, WithColon(label), 0) >= 0; }

std::string TMailPart::ContentType() const { return ascii::Lowered(HeaderValue("Content-Type")); }

std::string TMailPart::Boundary() const { return HeaderParameter("Content-Type", "boundary"); }

std::unique_ptr<TMailPart> TMailPart::Detach() {
  TMailPart* parent = ParentPart;
  if (!parent || this == OwnerMessage) return nullptr;
  for (auto it = parent->SubParts.begin(); it != parent->SubParts.end(); ++it) {
    if (it->get() == this) {
      std::unique_ptr<TMailPart> self = std::move(*it);
      parent->SubParts.erase(it);
      ParentPart = nullptr;
      return self;
    }
  }
  return nullptr;
}

TMailPart& TMailPart::AddSubPart() {
  auto part = std::make_unique<TMailPart>();
  part->OwnerMessage = OwnerMessage;
  part->ParentPart = this;
  part->ParentBoundary = Boundary();
  SubParts.push_back(std::move(part));
  return *SubParts.back();
}

int TMailPart::Depth() const noexcept {
  int depth = 0;
  for (const TMailPart* p = ParentPart; p; p = p->ParentPart) ++depth;
  return depth;
}

// ---------------------------------------------------------------------------
// TMailMessage

TMailMessage::TMailMessage() { OwnerMessage = this; }

TMailMessage::~TMailMessage() = default;

std::string TMailMessage::GetEntryName(std::string_view label, int index) const {
  return DecodeEncodedWords(UndecodedEntryName(TrimSpaces(HeaderValue(label)), index));
}

std::vector<TEncodedRun> TMailMessage::GetEntryNameRuns(std::string_view label, int index) const {
  return RunsOrUndecoded(UndecodedEntryName(TrimSpaces(HeaderValue(label)), index));
}

std::string TMailMessage::GetEntryAddress(std::string_view label, int index) const {
  const std::string s = TrimSpaces(HeaderValue(label));
  int k = 0;
  std::string r;
  bool quoted = false;
  for (const char c : s) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ',' || c == ';')) {
      ++k;
      if (k > index) break;
    }
    if (k != index) continue;
    if (!quoted && c != ' ' && c != ',' && c != ';' && c != '<' && c != '>') r.push_back(c);
    if (c == '<' && !quoted) r.clear();
    if (c == '>' && !quoted) break;
  }
  return TrimSpaces(r);
}

std::string TMailMessage::GetSubject() const { return DecodeEncodedWords(UndecodedSubject(Header)); }

std::vector<TEncodedRun> TMailMessage::GetSubjectRuns() const { return RunsOrUndecoded(UndecodedSubject(Header)); }

void TMailMessage::DropViews() noexcept {
  Attachments.Clear();
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = nullptr;
  if (BodyContainer != this) BodyContainer = nullptr;
}

void TMailMessage::Reset() {
  SubParts.clear();
  DropViews();
  Header.Clear();
  Body.clear();
  Decoded.clear();
  TextPlain.Clear();
  TextHtml.Clear();
  NeedsRebuild = NeedsNormalize = NeedsPartScan = false;
  ParseCuts = {};
  AttachmentCounter = 0;
}

}  // namespace mail
