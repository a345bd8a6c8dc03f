#include "net/oauth2replies.h"

#include "net/flatjson.h"
#include "net/netlimits.h"

#include "mail/asciicase.h"

namespace mavik {

namespace {

constexpr int kJsonDepth = 4;

bool TokenBytes(std::string_view token) {
  if (token.empty() || token.size() > kMaxOAuthToken) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// A JSON number or numeric string of 1 to 9 digits; -1 otherwise.
std::int64_t Seconds(const TJsonMembers& members, const char* name) {
  const auto it = members.find(name);
  if (it == members.end() || it->second.Kind == TJsonValue::TKind::Container ||
      it->second.Kind == TJsonValue::TKind::Literal) {
    return -1;
  }
  const std::string& text = it->second.Text;
  if (text.empty() || text.size() > 9) return -1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string Member(const TJsonMembers& members, const char* name) { return JsonString(members, name); }

bool ShortWord(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TTokenReply ReadTokenReply(int httpStatus, std::string_view body) {
  TTokenReply reply;
  const auto members = ReadFlatJsonObject(body, kMaxOAuthResponse, kJsonDepth);
  if (!members) return reply;
  const auto errorMember = members->find("error");
  if (errorMember != members->end()) {
    const std::string& error = errorMember->second.Text;
    if (!errorMember->second.IsString()) return reply;
    if (!ShortWord(error)) return reply;
    reply.Error = error;
    if (error == "invalid_grant") reply.Status = TTokenStatus::InvalidGrant;
    else if (error == "invalid_client" || error == "unauthorized_client") reply.Status = TTokenStatus::InvalidClient;
    else if (error == "authorization_pending") reply.Status = TTokenStatus::Pending;
    else if (error == "slow_down") reply.Status = TTokenStatus::SlowDown;
    else if (error == "access_denied") reply.Status = TTokenStatus::Denied;
    else if (error == "expired_token") reply.Status = TTokenStatus::Expired;
    else reply.Status = TTokenStatus::OtherError;
    return reply;
  }
  if (httpStatus != 200) return reply;
  const std::string access = Member(*members, "access_token");
  const auto refresh = members->find("refresh_token");
  if (!TokenBytes(access) || !mail::ascii::EqualNoCase(Member(*members, "token_type"), "Bearer")) return reply;
  if (refresh != members->end() && (!refresh->second.IsString() || !TokenBytes(refresh->second.Text))) return reply;
  reply.Status = TTokenStatus::Granted;
  reply.AccessToken = access;
  if (refresh != members->end()) reply.RefreshToken = refresh->second.Text;
  reply.ExpiresIn = Seconds(*members, "expires_in");
  reply.Scope = Member(*members, "scope");
  if (reply.Scope.size() > kMaxOAuthToken) reply.Scope.clear();
  return reply;
}

TDeviceAuthorization ReadDeviceAuthorization(int httpStatus, std::string_view body) {
  TDeviceAuthorization device;
  if (httpStatus != 200) return device;
  const auto members = ReadFlatJsonObject(body, kMaxOAuthResponse, kJsonDepth);
  if (!members) return device;
  device.DeviceCode = Member(*members, "device_code");
  device.UserCode = Member(*members, "user_code");
  device.VerificationUri = Member(*members, "verification_uri");
  if (device.VerificationUri.empty()) device.VerificationUri = Member(*members, "verification_url");
  device.VerificationUriComplete = Member(*members, "verification_uri_complete");
  device.ExpiresIn = Seconds(*members, "expires_in");
  const std::int64_t interval = Seconds(*members, "interval");
  if (members->count("interval") != 0) {
    if (interval < 1 || interval > 300) return {};
    device.Interval = interval;
  }
  const bool https = device.VerificationUri.starts_with("https://") && device.VerificationUri.size() <= 2048 &&
                     TokenBytes(device.VerificationUri);
  const bool complete = device.VerificationUriComplete.empty() ||
                        (device.VerificationUriComplete.starts_with("https://") &&
                         TokenBytes(device.VerificationUriComplete) && device.VerificationUriComplete.size() <= 2048);
  device.Valid = TokenBytes(device.DeviceCode) && ShortWord(device.UserCode) && https && complete &&
                 device.ExpiresIn >= 1 && device.ExpiresIn <= 86400;
  if (!device.Valid) device = {};
  return device;
}

TRedirectRequest ReadRedirectRequest(std::string_view bytes) {
  TRedirectRequest request;
  const bool over = bytes.size() > kMaxRedirectRequest;
  if (over) bytes = bytes.substr(0, kMaxRedirectRequest);
  // The lines of the head, up to the empty line.
  std::size_t at = 0;
  std::string_view requestLine;
  bool first = true;
  for (;;) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      request.Status = over ? TRedirectRequest::TStatus::Bad : TRedirectRequest::TStatus::NeedMore;
      return request;
    }
    std::string_view line = bytes.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      requestLine = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && mail::ascii::EqualNoCase(line.substr(0, colon), "Host")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.Host = std::string(value);
    }
  }
  request.Status = TRedirectRequest::TStatus::Bad;
  if (!requestLine.starts_with("GET ")) return request;
  requestLine.remove_prefix(4);
  const std::size_t space = requestLine.find(' ');
  if (space == std::string_view::npos) return request;
  const std::string_view version = requestLine.substr(space + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return request;
  const std::string_view target = requestLine.substr(0, space);
  if (!target.starts_with("/")) return request;
  const std::size_t question = target.find('?');
  request.Path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (!pair.empty()) {
        std::string name = PercentDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (!request.Query.emplace(std::move(name), std::move(value)).second) request.Repeated = true;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  request.Status = TRedirectRequest::TStatus::Complete;
  return request;
}

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace mavik
