// Feeds one input to the readers of an OAuth2 sign-in: as the token
// endpoint's answer (status 200 and 400), as the device authorization
// answer, and as the browser's request on the loopback receiver; checks
// what holds for every input: a granted answer holds an access token of
// 1 to kMaxOAuthToken printable bytes, and so does a refresh token when
// given; a refusal holds no token; a valid device answer has an https
// address and an interval within its bounds; a complete request has a path
// from "/" and came within kMaxRedirectRequest bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/netlimits.h"
#include "net/oauth2replies.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Printable(std::string_view token) {
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

void CheckToken(int status, std::string_view body) {
  const mavik::TTokenReply reply = mavik::ReadTokenReply(status, body);
  if (reply.Status == mavik::TTokenStatus::Granted) {
    Check(status == 200 && reply.Error.empty());
    Check(!reply.AccessToken.empty() && reply.AccessToken.size() <= mavik::kMaxOAuthToken && Printable(reply.AccessToken));
    Check(reply.RefreshToken.size() <= mavik::kMaxOAuthToken && Printable(reply.RefreshToken));
    Check(reply.ExpiresIn >= -1 && reply.ExpiresIn <= 999999999);
  } else {
    Check(reply.AccessToken.empty() && reply.RefreshToken.empty());
    Check(reply.Error.size() <= 64);
  }
  if (body.size() > mavik::kMaxOAuthResponse) Check(reply.Status == mavik::TTokenStatus::Malformed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckToken(200, input);
  CheckToken(400, input);

  const mavik::TDeviceAuthorization device = mavik::ReadDeviceAuthorization(200, input);
  if (device.Valid) {
    Check(device.VerificationUri.starts_with("https://") && !device.DeviceCode.empty() && !device.UserCode.empty());
    Check(device.Interval >= 1 && device.Interval <= 300 && device.ExpiresIn >= 1 && device.ExpiresIn <= 86400);
  } else {
    Check(device.DeviceCode.empty());
  }

  const mavik::TRedirectRequest request = mavik::ReadRedirectRequest(input);
  if (request.Status == mavik::TRedirectRequest::TStatus::Complete) {
    Check(request.Path.starts_with("/") && input.starts_with("GET /"));
    Check(request.Path.find('?') == std::string::npos);
  }
  if (input.size() > mavik::kMaxRedirectRequest) Check(request.Status != mavik::TRedirectRequest::TStatus::NeedMore);
  return 0;
}
