// Header field utilities: reading and writing values and parameters of header
// lines, header line normalisation, encoded words (RFC 2047), line readers,
// space trimming and the numeric-address test.
//
// A header line is one unfolded field: a name, a colon, the value and its
// parameters (";" name "=" value, the value optionally in double quotes).
// Every double quote toggles a quoted state in which ":", ";" and "=" are
// ordinary characters. Case folding is ASCII only; "space" means the byte
// 0x20 only (tabs are never trimmed or collapsed).
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/stringlist.h"

namespace mail {

// --- Space trimming (0x20 only) -------------------------------------------

std::string TrimSpaces(std::string_view text);
std::string TrimLeftSpaces(std::string_view text);
std::string TrimRightSpaces(std::string_view text);

// --- Encoded words (RFC 2047) ----------------------------------------------

// Decodes the encoded words "=?charset?X?data?=" of a header text (X: B =
// base64, Q = quoted-printable with "_" for space, U = one uuencoded line;
// any other letter is taken as Q). The input is first trimmed of spaces. The
// charset is skipped: decoded bytes are taken as they are. White space
// between two adjacent encoded words is dropped (RFC 2047 section 6.2);
// white space next to ordinary text stays. Decoding stops at the first
// malformed word and leaves the rest of the text as it is. Decoded text is
// never scanned again, so a decoded "=?...?=" stays literal. The decoded
// bytes of B and U words end before their first NUL, but in a UTF-16 or
// UTF-32 charset ("utf-16", "UTF-32LE", ...), whose characters hold zero
// bytes: there they are kept whole. A U word with a
// character outside the uuencode alphabet raises EMailError("UUCODE message
// format error").
std::string DecodeEncodedWords(std::string_view text);

// One run of a decoded header text: bytes in one charset.
struct TEncodedRun {
  std::string Charset;  // as the encoded word named it (an RFC 2231 "*language"
                        // suffix removed); empty for ordinary text
  std::string Bytes;    // the decoded bytes, not converted
  bool operator==(const TEncodedRun&) const = default;
};

// The same decoding as DecodeEncodedWords, as a list of runs in text order.
// Adjacent runs of the same charset (compared without regard to ASCII case;
// the first spelling is kept) are joined, so a character split over two
// encoded words comes out whole; empty runs are left out. The runs' Bytes
// concatenated equal DecodeEncodedWords(text). Raises as DecodeEncodedWords.
std::vector<TEncodedRun> DecodeEncodedWordRuns(std::string_view text);

// --- Header lines ----------------------------------------------------------

// The entries of header whose name (the bytes before the first colon of
// its first line) is one of names, ASCII case-insensitive, as their bytes
// are, with the empty line that ends the header: a header section as Fill
// reads one (lines ending in CR LF, CRs before a line end belonging to it;
// an entry continued on the lines that begin with a space or a tab; the
// header ended by its first empty line), of which Fill of the result gives
// those entries as Fill of the whole does. For reading a few fields of many
// headers without making every entry.
std::string HeaderEntriesNamed(std::string_view header, std::span<const std::string_view> names);

// Normalises one unfolded header line: the name gets upper case after its
// start and after each "-", lower case elsewhere ("Message-ID" keeps its
// "ID"); the value has runs of spaces collapsed to one outside double quotes;
// quoted text is kept unchanged (an unterminated quoted string is kept to
// the end of the line). Result: the name with its colon, one space, the value
// trimmed of spaces, but for one space kept after a CR that the trimming
// would leave last (a lone CR stays a byte of the line once the entry is
// written back with CR LF). Example: "content-type:   text/plain;  charset=x"
// gives "Content-Type: text/plain; charset=x".
std::string NormalizeHeaderLine(std::string_view line);

// The value of a header line: the text after the first unquoted colon up to
// the first unquoted semicolon, trimmed of spaces, with one pair of
// enclosing double quotes removed. Empty when the line has no unquoted colon.
std::string GetLineValue(std::string_view line);

// The line with the text between its first unquoted colon and the following
// unquoted semicolon (or the end) replaced by one space and value trimmed of
// spaces. The colon and everything from the semicolon on stay as they were.
// A line without an unquoted colon is returned unchanged.
std::string SetLineValue(std::string_view line, std::string_view value);

// The value of the parameter name (compared trimmed, without regard to ASCII
// case), trimmed of spaces and with one pair of enclosing double quotes
// removed; empty when the line has no such parameter after its first
// unquoted semicolon. Of a repeated parameter the first counts.
std::string GetLineParam(std::string_view line, std::string_view name);

// The line (trimmed of spaces, one trailing ";" removed) with the value of
// the first parameter called name replaced by value trimmed of spaces, or
// with "; " name "=" value appended when there is none. The value is
// inserted as it is: pass the double quotes with it if it needs them.
std::string SetLineParam(std::string_view line, std::string_view name, std::string_view value);

// The index of the occurrence-th line (0 = first) of lines that begins with
// prefix, compared without regard to ASCII case (a line shorter than prefix
// does not match); -1 when there is no such line or no list (nullptr).
int FindHeaderLine(const TStringList* lines, std::string_view prefix, int occurrence = 0);
int FindHeaderLine(std::span<const std::string> lines, std::string_view prefix, int occurrence = 0);

// --- Addresses -------------------------------------------------------------

// True when host has the form of a numeric address: every component between
// dots (the first and the last included) is one or more decimal digits.
// Neither the number of components nor their range is tested ("10" and
// "1.2.3.4.5" are addresses; "", "1..2", "1.2." and "pop3" are not).
bool IsIPAddress(std::string_view host);

}  // namespace mail
