#include "mail/message.h"

#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "mail/codecs.h"
#include "mail/contenttypes.h"
#include "mail/headerutil.h"
#include "mail/linesplitter.h"
#include "mail/mailerror.h"

namespace mail {

namespace {

// Multipart containers nested deeper than this are kept whole as a body.
constexpr int kMaxNesting = 100;

bool StartsWith(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view UpToNul(std::string_view s) noexcept {
  const void* p = std::memchr(s.data(), '\0', s.size());
  return p ? s.substr(0, static_cast<std::size_t>(static_cast<const char*>(p) - s.data())) : s;
}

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

std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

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

std::string TMailPart::ContentType() const {
  std::string ct = HeaderValue("Content-Type");
  for (char& c : ct)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ct;
}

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
// Parsing

struct PartParser {
  TMailPart& part;
  std::string_view text;
  int depth;
  TMailMessage* reporter;  // the message when it parses itself and has OnProgress
  std::int32_t total;

  void Report(std::size_t current) const {
    if (!reporter) return;
    const std::int32_t c = current > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(current);
    reporter->OnProgress(reporter, total, c);
  }

  // Moves to the next line and reports the step. The first line of the
  // header and of the body are reached without a step, so without a report.
  void Step(TLineSplitter& lines) const {
    lines.Advance();
    if (reporter && lines.Valid()) Report(lines.Start() + 1);
  }

  std::unique_ptr<TMailPart> NewChild() const {
    auto child = std::make_unique<TMailPart>();
    child->OwnerMessage = part.OwnerMessage;
    child->ParentPart = &part;
    return child;
  }

  // Reads the header section; returns the offset of the first body line.
  std::size_t ParseHeader() {
    TLineSplitter lines(text, TLineRule::CrLf);
    std::string joined;       // the entry being built when it has continuation lines
    std::string_view single;  // the entry being built when it is one line
    bool pending = false;
    bool isJoined = false;
    auto flush = [&] {
      if (pending) part.Header.Add(NormalizeHeaderLine(isJoined ? std::string_view(joined) : single));
      pending = false;
    };
    while (lines.Valid()) {
      const std::string_view line = lines.Line();
      if (line.empty()) {
        flush();
        return lines.NextStart();
      }
      if ((line[0] == ' ' || line[0] == '\t') && pending) {
        if (!isJoined) {
          joined.assign(single);
          isJoined = true;
        }
        joined.push_back(' ');
        joined.append(line.substr(1));
      } else {
        flush();
        single = line;
        isJoined = false;
        pending = true;
      }
      Step(lines);
    }
    flush();
    return text.size();
  }

  void Run(bool withHeader) {
    if (reporter) Report(0);
    const std::size_t bodyStart = withHeader ? ParseHeader() : 0;

    enum class Mode { Single, Multipart, Uuencode } mode = Mode::Single;
    if (depth < kMaxNesting) {
      if (StartsWith(part.ContentType(), "multipart/"))
        mode = Mode::Multipart;
      else if (!part.HasHeader("Content-Type"))
        mode = Mode::Uuencode;
    }

    switch (mode) {
      case Mode::Single:
        part.Body.assign(text.substr(bodyStart));
        if (reporter)
          for (TLineSplitter lines(text, TLineRule::CrLf, bodyStart); lines.Valid();) Step(lines);
        break;
      case Mode::Multipart:
        ParseMultipart(bodyStart);
        break;
      case Mode::Uuencode:
        ParseUuencoded(bodyStart);
        break;
    }
    if (reporter) Report(static_cast<std::size_t>(total));
  }

  // The lines before the first that starts with marker go to Body (each with
  // its line break); returns the cursor at that line.
  TLineSplitter TakePreamble(std::size_t bodyStart, std::string_view marker) {
    TLineSplitter lines(text, TLineRule::CrLf, bodyStart);
    while (lines.Valid() && !StartsWith(lines.Line(), marker)) Step(lines);
    part.Body.assign(text.substr(bodyStart, lines.Start() - bodyStart));
    return lines;
  }

  void ParseMultipart(std::size_t bodyStart) {
    const std::string boundary = part.Boundary();
    const std::string start = "--" + boundary;
    const std::string closing = start + "--";
    TLineSplitter lines = TakePreamble(bodyStart, start);
    std::size_t content = std::string_view::npos;  // first content line since the last delimiter
    std::size_t contentEnd = 0;                    // line break of the last content line
    for (; lines.Valid(); Step(lines)) {
      const std::string_view line = lines.Line();
      if (!StartsWith(line, start)) {
        if (content == std::string_view::npos) content = lines.Start();
        contentEnd = lines.End();
        continue;
      }
      if (content != std::string_view::npos) {
        // The CR LF before a delimiter line belongs to the delimiter
        // (RFC 2046 section 5.1.1), not to the part's content.
        auto child = NewChild();
        child->FillAt(text.substr(content, contentEnd - content), true, depth + 1);
        child->ParentBoundary = boundary;
        part.SubParts.push_back(std::move(child));
        content = std::string_view::npos;
      }
      if (StartsWith(line, closing)) break;
    }
  }

  void ConvertToMixed(std::string& boundary) {
    boundary = MakeBoundary();
    TMailMessage& message = *part.OwnerMessage;
    auto text = NewChild();
    // The text is taken as one body, as Fill without a header would take it
    // once the part has its Content-Type: filled before that, it would be
    // scanned for files again, and a soft line break of the re-encoded text
    // can put "begin 6" at the start of a line.
    text->Body = EncodeQuotedPrintableText(UpToNul(part.Body));
    text->ParentBoundary = boundary;
    text->SetHeaderValue("Content-Type", "text/plain");
    text->SetHeaderParameter("Content-Type", "charset", Quoted(message.Charset));
    text->SetHeaderValue("Content-Transfer-Encoding", "quoted-printable");
    part.SubParts.push_back(std::move(text));
    part.SetHeaderValue("Content-Type", "");
    part.SetHeaderValue("Content-Type", "multipart/mixed");
    part.SetHeaderParameter("Content-Type", "boundary", Quoted(boundary));
  }

  void ParseUuencoded(std::size_t bodyStart) {
    TLineSplitter lines = TakePreamble(bodyStart, "begin 6");
    std::string boundary;
    std::string fileName;
    std::size_t block = std::string_view::npos;  // first line of the pending block
    std::size_t blockEnd = 0;                    // line break of its last line
    bool endDetection = lines.Valid();
    for (; lines.Valid(); Step(lines)) {
      const std::string_view line = lines.Line();
      if (StartsWith(line, "begin 6")) {
        if (boundary.empty()) ConvertToMixed(boundary);
        fileName = TrimSpaces(line.size() > 10 ? line.substr(10, 999) : std::string_view());
        block = std::string_view::npos;
        endDetection = true;
      } else if (endDetection && StartsWith(line, "end")) {
        endDetection = false;
        auto file = NewChild();
        if (block != std::string_view::npos)
          file->Decoded = DecodeUUBlock(text.substr(block, blockEnd - block));
        file->EncodeBase64();
        file->ParentBoundary = boundary;
        file->SetHeaderValue("Content-Type", ContentTypeOfFile(fileName));
        file->SetHeaderValue("Content-Transfer-Encoding", "base64");
        file->SetHeaderValue("Content-Disposition", "attachment");
        file->SetHeaderParameter("Content-Type", "name", Quoted(fileName));
        file->SetHeaderParameter("Content-Disposition", "filename", Quoted(fileName));
        part.SubParts.push_back(std::move(file));
        block = std::string_view::npos;
      } else {
        if (StartsWith(line, "be")) endDetection = true;
        if (block == std::string_view::npos) block = lines.Start();
        blockEnd = lines.End();
      }
    }
  }
};

void TMailPart::Fill(std::string_view text, bool withHeader) {
  if (!OwnerMessage) throw EMailError(Name + ": TMailPart must be owned by a TMailMessage");
  FillAt(text, withHeader, Depth());
}

void TMailPart::FillAt(std::string_view text, bool withHeader, int depth) {
  SubParts.clear();
  Header.Clear();
  Body.clear();
  Decoded.clear();
  IsDecoded = false;
  Embedded = false;
  TMailMessage& message = *OwnerMessage;
  message.NeedsRebuild = true;
  message.NeedsNormalize = true;
  message.NeedsPartScan = true;
  // The views may point into the parts just destroyed; they are out of date
  // until the next part scan anyway.
  message.DropViews();
  TMailMessage* reporter = (this == &message && message.OnProgress) ? &message : nullptr;
  const std::int32_t total =
      text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(text.size());
  PartParser{*this, text, depth, reporter, total}.Run(withHeader);
}

// ---------------------------------------------------------------------------
// Decoding and encoding

bool TMailPart::Decode() {
  if (IsDecoded) return true;
  IsDecoded = true;
  if (Body.empty()) return true;
  // Encoding names are not case-sensitive (RFC 2045 section 6.1).
  std::string encoding = HeaderValue("Content-Transfer-Encoding");
  for (char& c : encoding)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  Decoded.clear();
  // A 7bit body is not decoded (RFC 2045 section 6.2): its "=" signs and line
  // ends are text, as in the URLs of many plain messages, and a body written
  // with et7Bit must read back as it was written.
  if (encoding == "quoted-printable") {
    Decoded = DecodeQuotedPrintableText(UpToNul(Body));
  } else if (encoding == "base64" || encoding == "uucode") {
    const bool uu = encoding == "uucode";
    Decoded.reserve(uu ? Body.size() : Body.size() / 4 * 3);
    for (TLineSplitter lines(Body, TLineRule::CrLf); lines.Valid(); lines.Advance()) {
      if (uu) {
        // The line without its line break and leading spaces. Trailing spaces
        // stay: a space is the character for 0, so a full line may end in
        // them, and spaces past the data a line needs change nothing.
        const std::string line = TrimLeftSpaces(lines.Line());
        if (!line.empty()) Decoded += DecodeUULine(line);
      } else {
        // The line with its CR LF: spaces before the CR LF stay.
        Decoded += DecodeBase64(TrimSpaces(lines.LineWithBreak()));
      }
    }
    if (uu) EncodeBase64();
  } else {
    Decoded = Body;
  }
  return true;
}

void TMailPart::Encode(TEncodingType type) {
  switch (type) {
    case TEncodingType::etBase64:
      EncodeBase64();
      break;
    case TEncodingType::etQuotedPrintable:
      EncodeQuotedPrintable();
      break;
    case TEncodingType::etNoEncoding:
      Body = Decoded;
      SetHeaderValue("Content-Transfer-Encoding", "");
      break;
    case TEncodingType::et7Bit:
      Body = Decoded;
      SetHeaderValue("Content-Transfer-Encoding", "7bit");
      break;
  }
}

void TMailPart::EncodeQuotedPrintable() {
  Body.clear();
  SetHeaderValue("Content-Transfer-Encoding", "quoted-printable");
  if (!Decoded.empty()) Body = EncodeQuotedPrintableText(Decoded);
}

void TMailPart::EncodeBase64() {
  Body = EncodeBase64Stream(Decoded);
  SetHeaderValue("Content-Transfer-Encoding", "base64");
}

// ---------------------------------------------------------------------------
// TMailMessage

TMailMessage::TMailMessage() { OwnerMessage = this; }

TMailMessage::~TMailMessage() = default;

std::string TMailMessage::GetEntryName(std::string_view label, int index) const {
  const std::string s = TrimSpaces(HeaderValue(label));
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
  return DecodeEncodedWords(TrimSpaces(r));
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

std::string TMailMessage::GetSubject() const {
  constexpr std::string_view prefix = "Subject:";
  const int i = FindHeaderLine(&Header, prefix, 0);
  if (i < 0) return {};
  return DecodeEncodedWords(TrimSpaces(Header[static_cast<std::size_t>(i)].substr(prefix.size())));
}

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
  AttachmentCounter = 0;
}

// ---------------------------------------------------------------------------
// Part scan

bool TMailMessage::AdoptTextBody(TMailPart& part, std::string_view ct) {
  // A part marked as an attachment (RFC 2183) is not a body. Composition files
  // every text part it did not adopt as such an attachment, so adopting these
  // would make the rebuilt message show another text than the one it came from.
  std::string disposition = part.HeaderValue("Content-Disposition");
  for (char& c : disposition)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (disposition == "attachment") return false;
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
    if (p == this && SubParts.empty() && StartsWith(ct, "text/")) adopted = AdoptTextBody(*p, ct);
    if (!adopted && p == this && SubParts.empty() && ct.empty()) adopted = AdoptTextBody(*p, "text/plain");
    if (!adopted && MixedPart && parent == MixedPart && !AlternativePart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && RelatedPart && parent == RelatedPart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && AlternativePart && parent == AlternativePart) adopted = AdoptTextBody(*p, ct);
    if (!adopted && p->SubParts.empty()) {
      p->Embedded = RelatedPart && parent == RelatedPart;
      Attachments.Add(p);
    }
  }
}

// ---------------------------------------------------------------------------
// Composition

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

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

void TMailMessage::Normalize(bool addingBody) {
  if (!NeedsNormalize && !addingBody) return;
  FindParts();
  NeedsRebuild = true;
  NeedsNormalize = false;
  AttachmentCounter = 0;

  const int texts = (addingBody ? 1 : 0) + (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
  int files = 0;
  int embedded = 0;
  for (const TMailPart* a : Attachments) ++(a->Embedded ? embedded : files);

  MovingParts moving;
  // A copy of the message's own content takes the message's place as a body,
  // container or attachment.
  if (!Body.empty() || TextPlainPart == this || TextHtmlPart == this) {
    auto copy = std::make_unique<TMailPart>();
    copy->OwnerMessage = this;
    copy->Body = Body;
    for (const std::string_view line : Header)
      if (StartsWithNoCase(line, "Content-")) copy->Header.Add(line);
    TMailPart** const views[] = {&TextPlainPart, &TextHtmlPart, &MixedPart, &RelatedPart, &AlternativePart};
    TMailPart** taken = nullptr;
    for (TMailPart** view : views)
      if (*view == this) {
        taken = view;
        break;
      }
    if (taken) {
      *taken = copy.get();
      moving.Hold(std::move(copy));
    } else if (SubParts.empty()) {
      Attachments.Add(copy.get());
      moving.Hold(std::move(copy));
    }
  }
  Attachments.Remove(this);

  // Every copy of these fields goes, not only the first: a second Content-Type
  // left behind would become the container's field, with stale parameters
  // that can hide the boundary written into it.
  {
    auto isBodyField = [](std::string_view line) {
      for (std::string_view field : {"Content-Type:", "Content-Transfer-Encoding:", "Content-Disposition:",
                                     "Content-ID:", "Content-Length:"}) {
        if (line.size() < field.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < field.size() && same; ++i) {
          char c = line[i];
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          char f = field[i];
          if (f >= 'a' && f <= 'z') f = static_cast<char>(f - 'a' + 'A');
          same = c == f;
        }
        if (same) return true;
      }
      return false;
    };
    TStringList kept;
    for (const std::string_view line : Header)
      if (!isBodyField(line)) kept.Add(line);
    Header = std::move(kept);
  }
  SetHeaderValue("Mime-Version", "1.0");
  SetHeaderValue("X-Mailer", kMailer);

  std::vector<TMailPart*> placed;
  if (TextPlainPart) placed.push_back(TextPlainPart);
  if (TextHtmlPart) placed.push_back(TextHtmlPart);
  for (TMailPart* a : Attachments) placed.push_back(a);
  moving.TakeOut(*this, placed);
  // What is left of the parsed tree holds no leaf any more: every leaf is a
  // text body or an attachment. The former containers go, and so do other
  // emptied containers (a second multipart/mixed, multipart/signed, ...):
  // kept, they would be written with their old boundaries.
  std::vector<std::unique_ptr<TMailPart>> former = std::move(SubParts);
  SubParts.clear();

  TMailPart* mixed = nullptr;
  TMailPart* related = nullptr;
  TMailPart* alternative = nullptr;
  try {
    BodyContainer = nullptr;
    auto container = [this](TMailPart* parent, std::string_view type, std::string_view suffix) {
      TMailPart* c = this;
      if (parent) {
        auto child = std::make_unique<TMailPart>();
        child->OwnerMessage = this;
        child->ParentPart = parent;
        child->ParentBoundary = parent->Boundary();
        c = child.get();
        parent->SubParts.push_back(std::move(child));
      }
      c->SetHeaderValue("Content-Type", type);
      c->SetHeaderParameter("Content-Type", "boundary", Quoted(MakeBoundary() + std::string(suffix)));
      return c;
    };
    // Every attachment needs the mixed container: with a single attachment and
    // no text it would otherwise have no place to go.
    if (files > 0) BodyContainer = mixed = container(nullptr, "multipart/mixed", "_mixed");
    if (embedded > 0) BodyContainer = related = container(mixed, "multipart/related", "_related");
    if (texts > 1) BodyContainer = alternative = container(BodyContainer, "multipart/alternative", "_alternative");

    auto placeText = [&](TMailPart*& slot, std::string_view ct) {
      TMailPart* t = slot;
      std::unique_ptr<TMailPart> owned = moving.Take(t);
      if (!owned) {
        slot = nullptr;
        return;
      }
      if (TMailPart* c = BodyContainer) {
        t->ParentPart = c;
        t->ParentBoundary = c->Boundary();
        t->SetHeaderValue("Content-Type", ct);
        t->SetHeaderValue("Content-Disposition", "inline");
        t->Decode();
        t->Encode(TextEncoding);
        t->SetHeaderValue("Content-Length", std::to_string(t->Body.size()));
        for (auto& child : t->SubParts) {
          child->ParentPart = nullptr;
          moving.Hold(std::move(child));
        }
        t->SubParts.clear();
        c->SubParts.push_back(std::move(owned));
      } else {
        moving.Hold(std::move(owned));
        SetHeaderValue("Content-Type", ct);
        SetHeaderValue("Content-Disposition", "inline");
        t->Decode();
        Decoded = t->Decoded;
        Encode(TextEncoding);
        slot = this;
        moving.Take(t).reset();
      }
    };
    if (TextPlainPart) placeText(TextPlainPart, "text/plain");
    if (TextHtmlPart) placeText(TextHtmlPart, "text/html");

    TMailPartList attachments;
    for (TMailPart* x : Attachments) {
      std::unique_ptr<TMailPart> owned = moving.Take(x);
      if (!owned) continue;
      attachments.Add(x);
      if (x->HeaderValue("Content-Type").empty()) x->SetHeaderValue("Content-Type", "application/octet-stream");
      const std::string ext = ExtensionOfContentType(x->HeaderValue("Content-Type"));
      if (x->HeaderParameter("Content-Type", "name").empty()) {
        x->SetHeaderParameter("Content-Type", "name", Quoted("file_" + std::to_string(AttachmentCounter) + ext));
        ++AttachmentCounter;
      }
      const std::string name = x->HeaderParameter("Content-Type", "name");
      if (x->HeaderParameter("Content-Disposition", "filename").empty())
        x->SetHeaderParameter("Content-Disposition", "filename", Quoted(name));
      TMailPart* parent = mixed;
      if (x->Embedded) {
        if (x->HeaderValue("Content-ID").empty()) x->SetHeaderValue("Content-ID", name);
        x->SetHeaderValue("Content-Disposition", "inline");
        parent = related;
      } else {
        x->SetHeaderValue("Content-Disposition", "attachment");
      }
      x->ParentPart = parent;
      x->ParentBoundary = parent->Boundary();
      parent->SubParts.push_back(std::move(owned));
    }
    Attachments = std::move(attachments);
  } catch (...) {
    // Whatever is still on its way or was to go stays alive under the
    // message, so that no view points to a destroyed part; the next part scan
    // sorts the views out.
    for (auto& owned : former) SubParts.push_back(std::move(owned));
    for (auto& [part, owned] : moving.held) {
      if (!owned) continue;
      owned->ParentPart = this;
      SubParts.push_back(std::move(owned));
    }
    NeedsPartScan = true;
    throw;
  }

  MixedPart = mixed;
  RelatedPart = related;
  AlternativePart = alternative;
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

namespace {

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
