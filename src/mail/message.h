// The message model: a MIME message as a tree of parts (TMailPart, with the
// message TMailMessage at its root), its parsing (Fill), body decoding and
// text extraction (Decode, FindParts) and composition (SetTextHtml, Rebuild).
//
// All text is bytes (std::string / std::string_view) and is never converted
// between character sets; case folding is ASCII only and "trimming" removes
// the space character 0x20 only. Line breaks are CR LF.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/headerutil.h"
#include "mail/parselimits.h"
#include "mail/stringlist.h"

namespace mail {

class TMailPart;
class TMailMessage;

// Transfer encoding of the text bodies that the message generates (Encode).
enum class TEncodingType { etBase64 = 0, etQuotedPrintable = 1, etNoEncoding = 2, et7Bit = 3 };

// Fired by TMailMessage::Fill while the message itself parses its source:
// Total is the length of the text, Current one more than the offset of the
// line reached (it can pass Total by a few at the last step), saturated at
// INT32_MAX. The library does no GUI work: a handler that wants the GUI to
// stay live processes its events itself.
using TProgressEvent = std::function<void(TMailMessage* Sender, std::int32_t Total, std::int32_t Current)>;

// A non-owning list of parts (the message's Attachments).
class TMailPartList {
public:
  std::size_t Count() const noexcept { return items_.size(); }
  bool Empty() const noexcept { return items_.empty(); }
  TMailPart* Items(std::size_t i) const noexcept { return items_[i]; }
  TMailPart* operator[](std::size_t i) const noexcept { return items_[i]; }
  void Add(TMailPart* part) { items_.push_back(part); }
  // Index of the first entry equal to part, or -1.
  std::ptrdiff_t IndexOf(const TMailPart* part) const noexcept;
  void Delete(std::size_t i) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Removes the first entry equal to part, if any.
  void Remove(const TMailPart* part);
  void Clear() noexcept { items_.clear(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

private:
  std::vector<TMailPart*> items_;
};

// One MIME part. A part owns its SubParts; ParentPart and OwnerMessage are
// views. A part made on its own (not by a message) has no OwnerMessage and
// cannot be filled.
class TMailPart {
public:
  TMailPart() = default;
  TMailPart(const TMailPart&) = delete;
  TMailPart& operator=(const TMailPart&) = delete;
  virtual ~TMailPart();

  // Name of the part, only used in the ownership error; empty for parts made
  // by the parser and by composition.
  std::string Name;
  // Header fields in source order, one entry per field, folded lines joined
  // and each entry normalised ("Label: value; params").
  TStringList Header;
  // The content as in the source, still transfer-encoded. For a multipart
  // container: its preamble. After Rebuild, for the message: the regenerated
  // body.
  std::string Body;
  // The content after transfer decoding (Decode), or the content from which
  // Body is regenerated (Encode).
  std::string Decoded;
  // The boundary of the container that holds this part; empty for the message.
  std::string ParentBoundary;
  TMailMessage* OwnerMessage = nullptr;  // the message of the tree; the message itself for the message
  std::vector<std::unique_ptr<TMailPart>> SubParts;  // child parts in source order, owned
  TMailPart* ParentPart = nullptr;  // the part whose SubParts holds this one; none for the message
  bool IsDecoded = false;           // Decode has run since the last Fill
  bool Embedded = false;            // set by FindParts for an attachment inside multipart/related

  // --- Header access. Labels are given without the colon and match an entry
  // that begins with label + ":" in any ASCII case; the first such entry is
  // the field. Results are empty when the field or parameter is absent.

  // The value without parameters: cut at the first semicolon outside double
  // quotes, trimmed, one enclosing pair of double quotes removed; then, when
  // longer than two characters and both first and last are " or ', those two
  // removed.
  std::string HeaderValue(std::string_view label) const;
  // A parameter of the field (name matched in any ASCII case), trimmed and
  // with the same quote removal as HeaderValue.
  std::string HeaderParameter(std::string_view label, std::string_view name) const;
  // Non-empty value: replaces the value of the field, keeping its parameters,
  // appending "Label: value" when absent. Empty value: deletes the field.
  void SetHeaderValue(std::string_view label, std::string_view value);
  // Replaces or appends a parameter, appending the field when absent. The
  // value is written as given: callers add any double quotes.
  void SetHeaderParameter(std::string_view label, std::string_view name, std::string_view value);
  bool HasHeader(std::string_view label) const;
  // HeaderValue("Content-Type") in ASCII lower case.
  std::string ContentType() const;
  // HeaderParameter("Content-Type", "boundary").
  std::string Boundary() const;
  // Removes the part from its parent's SubParts and hands it to the caller;
  // ParentPart is cleared. Null (and nothing changes) for the message or a
  // part that has no parent or is not in its parent's list.
  std::unique_ptr<TMailPart> Detach();
  // Creates an empty child owned by this part: OwnerMessage copied from this
  // part, ParentPart this, ParentBoundary this part's Boundary().
  TMailPart& AddSubPart();

  // --- Parsing (RFC 5322 header, RFC 2046 multipart, uuencoded files).

  // Replaces header, body, decoded data and sub-parts with what is parsed from
  // text; with withHeader the text starts with a header section ended by an
  // empty line, otherwise all of it is body. Any bytes are accepted (NUL
  // included); text is only read, within its bounds. What is parsed is
  // bounded by the owning message's ParseLimits (nesting, parts, header
  // bytes): past a bound the text is cut as TParseLimits says, never refused,
  // and the cut is recorded in the message's ParseCuts (cleared first when the
  // message itself is filled). Marks the owning message as needing part scan,
  // normalisation and rebuild.
  // Throws EMailError: Name + ": TMailPart must be owned by a TMailMessage"
  // when the part has no OwnerMessage (nothing changes); "UUCODE message
  // format error" for malformed uuencoded data (parts already added stay).
  void Fill(std::string_view text, bool withHeader = true);

  // --- Body decoding (RFC 2045 section 6) and re-encoding.

  // Fills Decoded from Body by the Content-Transfer-Encoding value, compared
  // without regard to ASCII case: "quoted-printable" (text up to the first
  // NUL), "base64" (line by line), "uucode" (line by line, then re-encoded as
  // base64); anything else, "7bit" included, is copied. Runs once per Fill; an
  // empty Body leaves Decoded as it is. Always returns true.
  // Throws EMailError "UUCODE message format error" for a malformed uucode body.
  bool Decode();
  // Regenerates Body from Decoded and sets Content-Transfer-Encoding to match
  // (etNoEncoding removes the field). Decoded and IsDecoded are not touched.
  void Encode(TEncodingType type);
  void EncodeQuotedPrintable();
  void EncodeBase64();

protected:
  // Depth of this part below the message (the message is 0).
  int Depth() const noexcept;

private:
  friend class TMailMessage;
  friend struct PartParser;
  // partsMade: the parts this Fill created so far, for ParseLimits.MaxParts.
  void FillAt(std::string_view text, bool withHeader, int depth, std::size_t& partsMade);
};

// A whole message: the root part of its own tree, with the views the part
// scan fills and the state of composition.
class TMailMessage : public TMailPart {
public:
  TMailMessage();
  ~TMailMessage() override;

  // Leaf parts classed as attachments by FindParts, in tree order; views.
  TMailPartList Attachments;
  TStringList TextPlain;  // lines of the adopted text/plain body (FindParts)
  TStringList TextHtml;   // lines of the adopted text/html body (FindParts, SetTextHtml)
  // Views into the tree, set by FindParts (BodyContainer by composition).
  TMailPart* TextPlainPart = nullptr;
  TMailPart* TextHtmlPart = nullptr;
  TMailPart* MixedPart = nullptr;
  TMailPart* RelatedPart = nullptr;
  TMailPart* AlternativePart = nullptr;
  TMailPart* BodyContainer = nullptr;
  // Character set named in generated text parts; never used to convert.
  std::string Charset = "iso-8859-1";
  TProgressEvent OnProgress;
  std::int32_t AttachmentCounter = 0;
  TEncodingType TextEncoding = TEncodingType::etQuotedPrintable;
  // Bounds of parsing; the defaults suit any real message (tests set them
  // small). Kept by Reset.
  TParseLimits ParseLimits;
  // Which bounds cut the tree (Fill); cleared by Reset.
  TParseCuts ParseCuts;
  bool NeedsRebuild = false;    // Body no longer matches the tree
  bool NeedsNormalize = false;  // the tree comes from Fill and is not normalised yet
  bool NeedsPartScan = false;   // the views above are out of date: run FindParts first

  // --- Address fields (RFC 5322 section 3.4), read loosely.

  // Display name of entry `index` (0-based) of an address field, encoded words
  // (RFC 2047) decoded; empty unless the entry has an address in angle brackets.
  std::string GetEntryName(std::string_view label, int index) const;
  // Address of entry `index`: the text in angle brackets, or the entry with
  // spaces removed when it has none; quoted text is skipped.
  std::string GetEntryAddress(std::string_view label, int index) const;
  std::string GetFromName() const { return GetEntryName("From", 0); }
  std::string GetFromAddress() const { return GetEntryAddress("From", 0); }
  // The whole Subject value: unfolded, trimmed, encoded words decoded; not cut
  // at semicolons and not stripped of quotes (Subject is unstructured text).
  std::string GetSubject() const;
  // GetEntryName, GetFromName and GetSubject as runs of one charset each
  // (DecodeEncodedWordRuns), for the display to convert each run from its
  // charset. Never throw: a text whose encoded words cannot be decoded (a
  // malformed "U" word) comes back undecoded, as one run without charset.
  std::vector<TEncodedRun> GetEntryNameRuns(std::string_view label, int index) const;
  std::vector<TEncodedRun> GetFromNameRuns() const { return GetEntryNameRuns("From", 0); }
  std::vector<TEncodedRun> GetSubjectRuns() const;

  // Empties the message: tree, header, body, views, flags, ParseCuts.
  // Charset, TextEncoding, OnProgress, ParseLimits and the recipient lists
  // stay; BodyContainer stays
  // when it is the message itself (any other part it named is destroyed).
  void Reset();
  // The message source body (Body), regenerated by Rebuild.
  const std::string& MessageSource() const noexcept { return Body; }

  // --- Part scan.

  // When NeedsPartScan is set: finds the first multipart/mixed, /related and
  // /alternative containers, adopts the text/plain and text/html bodies into
  // TextPlain and TextHtml (decoding them) and lists the other leaf parts in
  // Attachments (not decoded). The first part of a multipart/signed or
  // multipart/report container is a body as a part of multipart/mixed is;
  // the signature and the report stay attachments. Throws what Decode throws; NeedsPartScan then
  // stays set.
  void FindParts();
  // Makes part's decoded lines TextPlain (ct "text/plain") or TextHtml (ct
  // "text/html") when that body is not set yet, the part is not marked
  // "Content-Disposition: attachment" and it decodes to something; true when
  // adopted.
  bool AdoptTextBody(TMailPart& part, std::string_view ct);

  // --- Composition.

  // Puts text (line breaks converted to CR LF) into the text/html body,
  // normalising the tree first; TextHtml becomes its lines.
  void SetTextHtml(std::string_view text);
  // Puts text into the body held in slot (TextPlainPart or TextHtmlPart),
  // creating it when the slot is empty, with content type ct.
  void SetTextBody(std::string_view text, TMailPart*& slot, std::string_view ct);
  // Rearranges the parsed tree into the generated nesting mixed > related >
  // alternative > text/plain, text/html; runs when NeedsNormalize is set or a
  // body is about to be added.
  void Normalize(bool addingBody);
  // When NeedsRebuild is set: regenerates Body from the sub-parts (a message
  // without sub-parts keeps its Body) and sets Content-Length.
  void Rebuild();

  // Product identification written in the X-Mailer field.
  static constexpr std::string_view kMailer = "Mavik MailUnit 1.0";

private:
  friend class TMailPart;
  // Clears the part references and Attachments (BodyContainer unless it is the
  // message): they would dangle once the parts they point to are destroyed.
  void DropViews() noexcept;
  void ScanTree();
};

}  // namespace mail
