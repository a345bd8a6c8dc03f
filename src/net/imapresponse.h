// The reader of IMAP server responses (RFC 3501 section 7, formal syntax in
// section 9), as a pure function over bytes: it is handed the bytes received
// so far and tells whether they begin with one whole response. Plain C++, no
// Qt; every bound is one of TImapLimits (netlimits.h).
#pragma once

#include "net/netlimits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavik {

// One value of a response's data (RFC 3501 section 4).
struct TImapValue {
  enum class TKind : std::uint8_t {
    Atom,    // section 4.1; also a flag ("\Seen") and a FETCH key with its
             // section and partial ("BODY[HEADER.FIELDS (FROM)]<0>"), as sent
    Number,  // section 4.2: digits only, up to 2^64 - 1
    String,  // section 4.3: a quoted string (unescaped) or a literal (its bytes)
    Nil,     // section 4.5
    List,    // section 4.4: parenthesised, nested
  };
  TKind Kind = TKind::Atom;
  std::uint64_t Number = 0;       // Number
  std::string Text;               // Atom, String
  std::vector<TImapValue> Items;  // List
  bool Literal = false;           // String: it came as a literal
};

enum class TImapResponseKind : std::uint8_t {
  Untagged,      // "* ..." (section 7)
  Continuation,  // "+ ..." (section 7.5)
  Tagged,        // "<tag> OK|NO|BAD ..." (section 7.1)
};

// One complete response.
struct TImapResponse {
  TImapResponseKind Kind = TImapResponseKind::Untagged;
  std::string Tag;  // Tagged: the tag as sent
  // The response's name, ASCII upper-cased: OK, NO, BAD, PREAUTH, BYE
  // (section 7.1), CAPABILITY, SEARCH, FLAGS, LIST... (7.2), EXISTS, RECENT
  // (7.3), EXPUNGE, FETCH (7.4); empty for a continuation.
  std::string Name;
  bool HasNumber = false;  // "* <n> NAME" (sections 7.3, 7.4)
  std::uint64_t Number = 0;
  // Status responses (OK, NO, BAD, PREAUTH, BYE): the response code in
  // brackets (section 7.1), its atom upper-cased ("UIDVALIDITY") and the rest
  // inside the brackets as sent ("123"); both empty when there is none.
  std::string Code;
  std::string CodeText;
  // The human-readable text of a status response or of a continuation
  // (without the response code); bytes as sent.
  std::string Text;
  // The data: CAPABILITY's atoms, FETCH's one list of items, FLAGS' list,
  // and the values of any other untagged data response. Empty for a status
  // response, a continuation and SEARCH.
  std::vector<TImapValue> Items;
  // SEARCH (section 7.2.5): its numbers, in order.
  std::vector<std::uint64_t> Numbers;
};

enum class TImapParseStatus : std::uint8_t {
  Complete,         // Response holds the response; Consumed its bytes
  NeedMore,         // the bytes are a response's beginning; see Needed
  LineTooLong,      // more than ResponseLine bytes outside message literals,
                    // also a line without an end that grew past it
  LiteralTooLarge,  // a FETCH header or message literal announced over its bound
  TooDeep,          // lists nested deeper than Nesting
  TooManyItems,     // more than Items values
  Malformed,        // bytes that are no response of section 9's syntax
};

struct TImapParse {
  TImapParseStatus Status = TImapParseStatus::NeedMore;
  std::size_t Consumed = 0;  // Complete: the response's bytes, its last CR LF included
  // NeedMore: another call cannot get further before the bytes number at
  // least Needed (more than there were) and, when NeedLineEnd, a LF is at
  // Needed - 1 or after it, or the bytes from Needed - 1 on outgrow
  // ResponseLine (then the call fails as LineTooLong).
  std::size_t Needed = 0;
  bool NeedLineEnd = false;
  TImapResponse Response;
};

// Reads the response that bytes begin with. Lines end with CR LF only (a
// bare CR or LF is Malformed). A literal "{n}" (section 4.3) that is the value
// of a FETCH item of the message's header (BODY[HEADER...], BODY[...MIME],
// RFC822.HEADER) is bounded by limits.HeaderLiteral, of its whole or text
// (BODY[...], RFC822, RFC822.TEXT, BINARY[...]) by limits.MessageLiteral,
// the literals of each kind in one response together, and their bytes do
// not count in the line; any other literal counts in the line.
// The bound of an announced literal is judged before its bytes arrive.
// Quoted strings take only the escapes \" and \\ (section 9, quoted).
// Spaces before a line's CR LF are skipped.
TImapParse ParseImapResponse(std::string_view bytes, const TImapLimits& limits);

// ASCII case-insensitive comparison of an atom with a word.
bool ImapAtomIs(std::string_view atom, std::string_view word);

}  // namespace mavik
