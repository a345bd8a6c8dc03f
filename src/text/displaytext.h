// The edge where mail bytes become the text the user reads. The mail library
// hands over bytes together with the charset they were written in; nothing
// below it converts charsets. Everything here is a pure function.
#pragma once
#include <QString>
#include <string_view>
#include <vector>

#include "mail/headerutil.h"

namespace mavik {

// Unicode of bytes written in charset, a MIME charset name (case and
// surrounding spaces ignored; an RFC 2231 language suffix "*fr" is allowed).
// An unknown charset reads as Windows-1252, as do "us-ascii" and
// "iso-8859-1", whose 0x80-0x9F range mail software fills with
// Windows-1252 characters in practice.
QString TextFromCharset(std::string_view bytes, std::string_view charset);

// Unicode of 8-bit header text that named no charset: UTF-8 when the bytes
// are valid UTF-8, Windows-1252 otherwise.
QString RawHeaderText(std::string_view bytes);

// Unicode of header text decoded into runs: each run through its charset,
// ordinary text (no charset) as RawHeaderText.
QString TextFromRuns(const std::vector<mail::TEncodedRun>& runs);

// Unicode of an undecoded header text (a subject, a display name) with its
// encoded words (RFC 2047). Raises as mail::DecodeEncodedWords.
QString HeaderText(std::string_view undecoded);

// Unicode of a text body whose Content-Type charset parameter is charset
// (empty when absent): as TextFromCharset, Windows-1252 when absent, made
// InertBodyText.
QString BodyText(std::string_view bytes, std::string_view charset);

// The characters that text from a message can use to hide or reorder what is
// shown, removed: the bidi embedding, override and isolate controls and the
// directional marks (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C);
// the format characters that hide text (U+200B, U+2060-U+2064, U+FEFF,
// U+180E, the interlinear annotation characters U+FFF9-U+FFFB, the tag
// characters U+E0000-U+E007F); the noncharacters (U+FDD0-U+FDEF and every
// U+xFFFE and U+xFFFF). The joiners (U+200C, U+200D), the variation selectors
// (U+FE00-U+FE0F) and the soft hyphen (U+00AD, at most a hyphen at a line's
// end) stay. Characters are taken as code points; a lone surrogate stays.
// For a body: a NUL becomes a space and every other character, line breaks
// and tabs among them, stays as it is.
QString InertBodyText(const QString& text);

// Text from a message made inert for one line of display (a menu caption, a
// tip, a notification, a header line of the preview), so that it can neither
// reorder nor break what surrounds it: the bidi embedding, override and
// isolate controls, the directional marks, the format characters that hide
// text and the noncharacters are removed as InertBodyText removes them;
// control characters (NUL, tab, CR, LF, U+0085 among them) and the line and
// paragraph separators (U+2028, U+2029) become spaces. Every other character
// stays as it is.
QString InertLineText(const QString& text);

// A caption for a menu item that shows text literally: InertLineText (a tab
// would open Qt's shortcut column), with "&" doubled (Qt would take it for an
// accelerator).
QString MenuCaptionText(const QString& text);

// text with the ASCII letters A to Z lower-cased; every other character,
// accented capitals included, stays as it is.
QString AsciiLower(const QString& text);

// The check's filter test: true when filter, lower-cased as AsciiLower does,
// occurs in field lower-cased the same way. An empty filter matches nothing.
bool FilterMatches(const QString& field, const QString& filter);

}  // namespace mavik
