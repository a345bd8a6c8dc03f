// The SASL mechanisms of an OAuth2 sign-in, as pure functions over bytes
// (no Qt): the initial responses a client sends, and the reader of the
// failure a server answers with. The POP3 client (RFC 5034) and the IMAP
// client (RFC 3501 AUTHENTICATE, RFC 4959 SASL-IR) carry them as base64.
//
// The access token is a secret: what these functions make holds it, so a
// caller zeroes its copies once sent and never logs or shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavik::sasl {

// The SASL mechanism names (RFC 7628 section 3.1; XOAUTH2 as Google and
// Microsoft name it).
inline constexpr std::string_view kXOAuth2 = "XOAUTH2";
inline constexpr std::string_view kOAuthBearer = "OAUTHBEARER";

// The single-line base64 of bytes (RFC 4648 section 4, with padding).
std::string EncodeBase64(std::string_view bytes);
// The mechanism of an OAuth2 login among those a server offers (POP3 CAPA's
// SASL line, RFC 5034 section 6; IMAP's AUTH= capabilities, RFC 3501
// section 6.2.2), compared without regard to ASCII case: OAUTHBEARER, the
// standard one, when offered, else XOAUTH2; empty when neither is.
std::string_view ChooseOAuthMechanism(const std::vector<std::string>& offered);

// The user name and the access token can go into a SASL response: neither
// holds a CR, LF or NUL (they would end the command line) nor the ^A that
// separates the response's fields.
bool FitsSaslResponse(std::string_view user, std::string_view accessToken);

// Strict base64: only the alphabet, padding at the end only, a length
// that is a multiple of four, the bits under the padding 0 (so that a text
// is the one EncodeBase64 makes of its bytes). False (and out empty)
// otherwise.
bool DecodeBase64Strict(std::string_view text, std::string& out);

// XOAUTH2's initial response, before base64: "user=" user ^A "auth=Bearer "
// token ^A ^A (the form Google and Microsoft document).
std::string XOAuth2Response(std::string_view user, std::string_view accessToken);

// OAUTHBEARER's initial response (RFC 7628 section 3.1), before base64: the
// gs2 header "n,a=" user "," (the user as saslname: "," as "=2C", "=" as
// "=3D", RFC 5801 section 4), then ^A "host=" host ^A "port=" port ^A
// "auth=Bearer " token ^A ^A.
std::string OAuthBearerResponse(std::string_view user, std::string_view host, int port,
                                std::string_view accessToken);

// What a client answers to the server's failure challenge so that the
// exchange ends with the server's error (RFC 7628 section 3.2.3): a single
// ^A for OAUTHBEARER; an empty response for XOAUTH2.
std::string_view FailureAcknowledgement(std::string_view mechanism);

// What the server's failure says.
enum class TSaslVerdict {
  // Nothing readable: no challenge, not base64, not a JSON object, or over
  // kMaxSaslChallenge.
  Unknown,
  // The token was not accepted as it is: expired, revoked or not valid
  // (XOAUTH2 status "401"; RFC 6750 section 3.1 "invalid_token"). A fresh
  // access token may succeed.
  TokenRejected,
  // The token is valid but does not grant this account the mailbox:
  // missing scope (403, "insufficient_scope") or a malformed request (400,
  // "invalid_request"). A new token of the same grant will not help; the
  // user must sign in again (or the account has no access).
  AccountRefused,
};

struct TSaslFailure {
  TSaslVerdict Verdict = TSaslVerdict::Unknown;
  // The "status" member as the server sent it ("401", "invalid_token"),
  // for a diagnostic; empty when none was read. Never a token.
  std::string Status;
};

// Reads the failure challenge of XOAUTH2 or OAUTHBEARER: the base64 text
// after "+ " (without the line end), a JSON object whose "status" member
// tells why. Status values are compared without regard to ASCII case.
// Bounded by kMaxSaslChallenge (netlimits.h): a longer text is Unknown.
TSaslFailure ReadSaslFailure(std::string_view challengeBase64);

}  // namespace mavik::sasl
