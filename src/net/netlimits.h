// The limits of the network layer, in one place: what a server may make the
// POP3 and IMAP clients hold or wait for, what the socket may hold unsent, and how soon
// a silent dead peer is found. Each has a default; tests set smaller ones
// (TPop3Client::Limits, TImapClient::Limits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavik {

// Defaults of TPop3Limits.
inline constexpr std::int64_t kMaxSingleLineReply = 64 * 1024;
inline constexpr std::int64_t kMaxMultiLineExtra = 64 * 1024 * 1024;
inline constexpr std::int64_t kMaxHeaderReply = 1024 * 1024;
inline constexpr std::int64_t kMaxMessageReply = 64 * 1024 * 1024;
inline constexpr int kMaxMessageNumber = 1000000;
inline constexpr std::int64_t kMinReplyRate = 1024;
inline constexpr std::size_t kPipelineBytes = 16 * 1024;

// Bounds of the replies a POP3 server sends and of the time they may take.
// A reply over its bound ends the session (TPop3Failure::TooLarge); a reply
// too slow ends the request as a time-out (TPop3Failure::TimeOut).
struct TPop3Limits {
  // A single-line reply (greeting, USER, PASS, DELE, UIDL n, QUIT...).
  std::int64_t SingleLineReply = kMaxSingleLineReply;
  // A listing: LIST, UIDL, CAPA.
  std::int64_t MultiLineReply = kMaxMultiLineExtra;
  // A header-only reply (TOP n 0).
  std::int64_t HeaderReply = kMaxHeaderReply;
  // A whole message (RETR, TOP n lines), whatever its listed size. A bigger
  // one leaves its header in LastMessage() (LastMessageCut()).
  std::int64_t MessageReply = kMaxMessageReply;
  // LIST lines with a message number above this are ignored.
  int MessageCount = kMaxMessageNumber;
  // Time, on top of the silence limit (TimeOut): a single-line reply must
  // have arrived whole within TimeOut seconds; a multi-line reply fails once,
  // after its first TimeOut seconds, it averages fewer bytes a second than
  // this. TimeOut 0 turns both off.
  std::int64_t MinReplyRate = kMinReplyRate;
  // Bytes of pipelined commands in flight (sent, reply not read yet) in a
  // batch; the first command of an empty window goes whatever its length.
  std::size_t PipelineBytes = kPipelineBytes;
};

// A session's end gives the freed heap back to the system (glibc's
// malloc_trim) only when it received at least this many bytes (a large
// message, many headers): below, the trim costs more than it returns, as
// every repeat check would then fault its buffers in again.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// SASL (src/net/sasl.h): the server's failure challenge (RFC 4954 / RFC
// 5034 "+ " line with the base64 of a JSON object, RFC 7628 section 3.2.2),
// read only up to this many base64 characters, and the depth of JSON
// containers its reader walks through before it gives up.
inline constexpr std::size_t kMaxSaslChallenge = 8 * 1024;
inline constexpr int kMaxSaslJsonDepth = 8;
// The OAuth2 token endpoint's answer (src/net/oauth2.h), read up to this
// many bytes; a token (access or refresh) longer than kMaxOAuthToken is
// refused.
inline constexpr std::size_t kMaxOAuthResponse = 64 * 1024;
inline constexpr std::size_t kMaxOAuthToken = 16 * 1024;
// The request of the browser on the loopback redirect receiver: its request
// line and headers up to this many bytes.
inline constexpr std::size_t kMaxRedirectRequest = 16 * 1024;

// Bytes the socket may hold unsent before SendData answers "would block".
inline constexpr std::int64_t kSendBufferLimit = 4 * 1024 * 1024;

// TCP keep-alive on every connection, from the moment it is established: the
// first probe after kKeepAliveIdleSeconds without traffic, then one every
// kKeepAliveIntervalSeconds; after kKeepAliveProbes unanswered probes the
// system ends the connection, so a peer that vanished (a suspended machine,
// a dropped network) is found within 60 + 6 x 10 = 120 seconds.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 6;

}  // namespace mavik

namespace mavik {

// Defaults of TImapLimits.
inline constexpr std::size_t kMaxImapResponseLine = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxImapHeaderLiteral = 1024 * 1024;
inline constexpr std::size_t kMaxImapMessageLiteral = 64 * 1024 * 1024;
inline constexpr int kMaxImapNesting = 32;
inline constexpr int kMaxImapItems = kMaxMessageNumber + 1024;
inline constexpr int kImapDoneSeconds = 30;

// Bounds of the responses an IMAP server sends (RFC 3501 section 7) and of
// the time the answer to DONE may take. A response over a bound ends the
// session (TImapFailure::TooLarge).
struct TImapLimits {
  // The bytes of one response outside the literals that are message data
  // (its lines, CR LF included, and any other literal): a SEARCH of
  // kMaxMessageNumber UIDs fits.
  std::size_t ResponseLine = kMaxImapResponseLine;
  // A literal given as the header of a message in a FETCH response:
  // BODY[HEADER...], BODY[...MIME], RFC822.HEADER.
  std::size_t HeaderLiteral = kMaxImapHeaderLiteral;
  // A literal given as a whole message or its text: BODY[], BODY[TEXT],
  // BODY[1], RFC822, RFC822.TEXT, BINARY[...].
  std::size_t MessageLiteral = kMaxImapMessageLiteral;
  // Depth of parenthesised lists; the list of a FETCH response is depth 1.
  int Nesting = kMaxImapNesting;
  // Values in one response, at every depth (a list counts once, and so does
  // each of its elements; each number of a SEARCH, each capability).
  int Items = kMaxImapItems;
  // Seconds the server has to answer DONE (RFC 2177) before the session is
  // taken for dead.
  int DoneSeconds = kImapDoneSeconds;
};

}  // namespace mavik
