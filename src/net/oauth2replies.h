// The readers of what an OAuth2 sign-in receives from outside, as pure
// functions over bytes (no Qt), so that the fuzz target and the table tests
// reach them: the token endpoint's answer (RFC 6749 section 5), the device
// authorization answer (RFC 8628 section 3.2) and the browser's request on
// the loopback redirect receiver (RFC 8252 section 7.3). Every reader is
// bounded by the limits of netlimits.h. The tokens read are secrets: a
// caller never logs or shows them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace mavik {

// What the token endpoint said.
enum class TTokenStatus {
  Granted,       // an access token (and maybe a refresh token)
  InvalidGrant,  // "invalid_grant": the code, the verifier or the refresh token was refused (revoked, expired)
  InvalidClient,  // "invalid_client", "unauthorized_client": the client id (or secret) is not accepted
  Pending,        // device flow: "authorization_pending", ask again after the interval
  SlowDown,       // device flow: "slow_down", the interval grows by 5 s (RFC 8628 section 3.5)
  Denied,         // "access_denied": the user said no
  Expired,        // device flow: "expired_token", the device code is out of time
  OtherError,     // another "error" value (Error tells which)
  Malformed,      // not a token answer: not JSON, a token missing, too long or with bytes a token cannot hold,
                  // token_type other than Bearer
};

struct TTokenReply {
  TTokenStatus Status = TTokenStatus::Malformed;
  std::string AccessToken;
  std::string RefreshToken;  // empty: none given (the one held stays valid)
  // Seconds the access token lives, from "expires_in"; -1 when not given
  // or not a number of at most 9 digits.
  std::int64_t ExpiresIn = -1;
  std::string Scope;
  // The "error" value as sent (a short ASCII word), for a diagnostic;
  // never a token.
  std::string Error;
};

// Reads the token endpoint's answer: httpStatus the HTTP status, body its
// bytes. Granted needs status 200, a JSON object whose access_token is 1 to
// kMaxOAuthToken bytes of 0x21 to 0x7E, a token_type "Bearer" (ASCII case
// ignored); so does a refresh_token when given. An "error" member is read
// whatever the status. A body over kMaxOAuthResponse is Malformed.
TTokenReply ReadTokenReply(int httpStatus, std::string_view body);

struct TDeviceAuthorization {
  bool Valid = false;
  std::string DeviceCode;       // a secret, as the tokens
  std::string UserCode;         // what the user types
  std::string VerificationUri;  // where the user types it (https only)
  std::string VerificationUriComplete;  // optional, the code in it
  std::int64_t ExpiresIn = 0;   // seconds, 1 to 86400
  std::int64_t Interval = 5;    // seconds between polls, 1 to 300; 5 when not given
};

// Reads the device authorization answer (RFC 8628 section 3.2): status 200
// and the members device_code, user_code, verification_uri (or Google's
// verification_url), expires_in; bounded as ReadTokenReply.
TDeviceAuthorization ReadDeviceAuthorization(int httpStatus, std::string_view body);

// The browser's request on the loopback receiver.
struct TRedirectRequest {
  enum class TStatus {
    NeedMore,  // the head has not ended (no empty line yet)
    Bad,       // not an HTTP/1.x GET request line, or over kMaxRedirectRequest
    Complete,
  };
  TStatus Status = TStatus::NeedMore;
  std::string Path;  // the target's path, as sent ("/", "/favicon.ico")
  // The query's parameters, percent-decoded, '+' as a space; a name given
  // twice keeps its first value and sets Repeated.
  std::map<std::string, std::string> Query;
  bool Repeated = false;
  std::string Host;  // the Host header's value, empty when none
};

// Reads the request head that bytes begin (the request line and the header
// fields up to the empty line; CR LF or LF ends a line).
TRedirectRequest ReadRedirectRequest(std::string_view bytes);

// Percent-encoding of a form or query value (RFC 3986 unreserved kept).
std::string FormEncode(std::string_view value);

}  // namespace mavik
