// Parsing: the header section (RFC 5322), multipart bodies (RFC 2046
// section 5.1) and uuencoded files in a body without Content-Type.
#include <climits>
#include <memory>

#include "mail/codecs.h"
#include "mail/contenttypes.h"
#include "mail/headerutil.h"
#include "mail/linesplitter.h"
#include "mail/mailerror.h"
#include "mail/message.h"
#include "mail/messagebytes.h"

namespace mail {

using bytes::Quoted;
using bytes::UpToNul;

struct PartParser {
  TMailPart& part;
  std::string_view text;
  int depth;
  TMailMessage* reporter;  // the message when it parses itself and has OnProgress
  std::int32_t total;
  std::size_t& partsMade;  // by this Fill, across the whole recursion
  const TParseLimits& limits;
  TParseCuts& cuts;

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

  // Whether one more part may be made; records the cut when not.
  bool MayAddPart() const {
    if (partsMade < limits.MaxParts) return true;
    cuts.Parts = true;
    return false;
  }

  // A new part below this one, counted against MaxParts (MayAddPart first).
  std::unique_ptr<TMailPart> NewChild() const {
    ++partsMade;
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
      std::string_view line = lines.Line();
      // CRs at the end of a header line belong to its line end (CR CR LF and
      // the like): kept, they would be read as part of that line end once
      // the entry is written back with its CR LF. A part's text ends where
      // the CR LF before its delimiter begins, so its last line ends so too;
      // at the end of the whole text a CR is a byte of the line.
      if (lines.End() < lines.NextStart() || depth > 0)
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        flush();
        return lines.NextStart();
      }
      if (lines.End() > limits.MaxHeaderBytes) {
        cuts.HeaderBytes = true;
        if (lines.Start() >= limits.MaxHeaderBytes) {
          Step(lines);
          continue;
        }
        line = line.substr(0, limits.MaxHeaderBytes - lines.Start());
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
    const bool multipart = part.ContentType().starts_with("multipart/");
    if (depth < limits.MaxNesting) {
      if (multipart)
        mode = Mode::Multipart;
      else if (!part.HasHeader("Content-Type"))
        mode = Mode::Uuencode;
    } else if (multipart) {
      cuts.Nesting = true;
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
    while (lines.Valid() && !lines.Line().starts_with(marker)) Step(lines);
    part.Body.assign(text.substr(bodyStart, lines.Start() - bodyStart));
    return lines;
  }

  void ParseMultipart(std::size_t bodyStart) {
    const std::string boundary = part.Boundary();
    const std::string start = "--" + boundary;
    const std::string closing = start + "--";
    TLineSplitter lines = TakePreamble(bodyStart, start);
    std::size_t content = std::string_view::npos;  // first content line since the last delimiter
    for (; lines.Valid(); Step(lines)) {
      const std::string_view line = lines.Line();
      if (!line.starts_with(start)) {
        if (content == std::string_view::npos) content = lines.Start();
        continue;
      }
      if (content != std::string_view::npos) {
        if (!MayAddPart()) break;
        // The CR LF before a delimiter line belongs to the delimiter
        // (RFC 2046 section 5.1.1), not to the part's content. Of a CR CR LF
        // line end the first CR stays in the content: a part whose content
        // ends in a CR (a quoted-printable text may) reads back whole.
        auto child = NewChild();
        child->FillAt(text.substr(content, lines.Start() - 2 - content), true, depth + 1, partsMade);
        child->ParentBoundary = boundary;
        part.SubParts.push_back(std::move(child));
        content = std::string_view::npos;
      }
      if (line.starts_with(closing)) break;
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
      if (line.starts_with("begin 6")) {
        if (boundary.empty()) {
          if (!MayAddPart()) break;
          ConvertToMixed(boundary);
        }
        fileName = TrimSpaces(line.size() > 10 ? line.substr(10, 999) : std::string_view());
        block = std::string_view::npos;
        endDetection = true;
      } else if (endDetection && line.starts_with("end")) {
        endDetection = false;
        if (!MayAddPart()) break;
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
        if (line.starts_with("be")) endDetection = true;
        if (block == std::string_view::npos) block = lines.Start();
        blockEnd = lines.End();
      }
    }
  }
};

void TMailPart::Fill(std::string_view text, bool withHeader) {
  if (!OwnerMessage) throw EMailError(Name + ": TMailPart must be owned by a TMailMessage");
  if (this == OwnerMessage) OwnerMessage->ParseCuts = {};
  std::size_t partsMade = 0;
  FillAt(text, withHeader, Depth(), partsMade);
}

void TMailPart::FillAt(std::string_view text, bool withHeader, int depth, std::size_t& partsMade) {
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
  PartParser{*this, text, depth, reporter, total, partsMade, message.ParseLimits, message.ParseCuts}.Run(withHeader);
}

}  // namespace mail
