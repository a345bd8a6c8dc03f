// Transfer encodings: quoted-printable (RFC 2045 section 6.7), base64
// (RFC 2045 section 6.8) and uuencode decoding. Bytes in, bytes out; no
// charset is ever converted. No length limits: lines of any length work.
#pragma once
#include <string>
#include <string_view>

namespace mail {

// Decodes "=XX" escapes (upper-case hexadecimal digits only) and removes soft
// line breaks ("=" followed by CR LF, LF CR, a lone CR or a lone LF). A
// decoded byte is never examined again (=3D41 gives =41). Malformed escapes
// stay as they are; an "=" that is the very last byte is removed. Never fails.
std::string DecodeQuotedPrintableText(std::string_view text);

// Escapes bytes above 0x7F and "=" as "=XX"; every other byte (CR, LF, tab and
// space included) is copied. A soft line break "=" CR LF is inserted whenever
// the current output line reaches 72 characters; a CR restarts the count, a
// lone LF does not. Trailing white space is not escaped.
std::string EncodeQuotedPrintableText(std::string_view text);

// Decodes base64 in groups of four input characters. Every character counts
// toward a group, whatever it is: a character outside the alphabet takes a
// position with the value 0, so a text is meant to be decoded line by line
// (a CR LF after a line whose length is a multiple of four forms an incomplete
// group and is harmless; a group of four white-space characters (space, tab,
// CR, LF), as the spaces and CR LF that may end a line, gives nothing).
// Otherwise a group keeps 1 byte when its third character is "=", else 2 when
// its fourth is "=", else none when its first is "=", else 3.
// A final incomplete group is dropped. Never fails.
std::string DecodeBase64(std::string_view text);

// Encodes source as base64 in lines of 76 characters, each line (the last one
// included) followed by CR LF. An empty source gives an empty text.
std::string EncodeBase64Stream(std::string_view source);

// The value 0 to 63 of one uuencode character: "`" and " " are 0, "!" to "_"
// are 1 to 63. Any other character raises EMailError("UUCODE message format
// error").
int UUCharValue(char c);

// Decodes one uuencoded line (without its CR LF). The first character gives
// the byte count n (a count above 45 is taken as 45); the result is the
// line's n bytes, so its size is n. An empty line gives an empty result. A
// line of count 45 must hold 60 data characters; other lines decode the
// characters present (at most 60), missing ones counting as 0. A character
// outside the uuencode alphabet, or a full line that ends early, raises
// EMailError("UUCODE message format error").
std::string DecodeUULine(std::string_view line);

// Decodes the uuencoded data lines of text (up to its first NUL byte; lines
// separated by CR LF, a last line without CR LF counts too, empty lines
// skipped) and returns the concatenated bytes. The "begin" and "end" lines
// are not part of text. Raises as DecodeUULine does; nothing is returned then.
std::string DecodeUUBlock(std::string_view text);

}  // namespace mail
