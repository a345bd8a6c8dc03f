// Body decoding by Content-Transfer-Encoding (RFC 2045 section 6) and
// re-encoding.
#include "mail/asciicase.h"
#include "mail/codecs.h"
#include "mail/headerutil.h"
#include "mail/linesplitter.h"
#include "mail/message.h"
#include "mail/messagebytes.h"

namespace mail {

using bytes::UpToNul;

bool TMailPart::Decode() {
  if (IsDecoded) return true;
  IsDecoded = true;
  if (Body.empty()) return true;
  // Encoding names are not case-sensitive (RFC 2045 section 6.1).
  const std::string encoding = ascii::Lowered(HeaderValue("Content-Transfer-Encoding"));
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

}  // namespace mail
