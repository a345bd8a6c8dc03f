#include "net/sasl.h"

#include "net/flatjson.h"
#include "net/netlimits.h"

#include "mail/asciicase.h"

#include <cstdint>

namespace mavik::sasl {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void AppendSaslName(std::string& out, std::string_view user) {
  for (char c : user) {
    if (c == ',') out += "=2C";
    else if (c == '=') out += "=3D";
    else out += c;
  }
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool DecodeBase64Strict(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = ValueOf(c)) < 0) {
        out.clear();
        return false;
      }
    }
    // The bits under the padding are 0 (RFC 4648 section 3.5): one text
    // for each byte string.
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) {
      out.clear();
      return false;
    }
    const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return true;
}

std::string_view ChooseOAuthMechanism(const std::vector<std::string>& offered) {
  const auto listed = [&offered](std::string_view name) {
    for (const std::string& mechanism : offered) {
      if (mail::ascii::EqualNoCase(mechanism, name)) return true;
    }
    return false;
  };
  if (listed(kOAuthBearer)) return kOAuthBearer;
  if (listed(kXOAuth2)) return kXOAuth2;
  return {};
}

bool FitsSaslResponse(std::string_view user, std::string_view accessToken) {
  constexpr std::string_view kForbidden("\r\n\0\x01", 4);
  return user.find_first_of(kForbidden) == std::string_view::npos &&
         accessToken.find_first_of(kForbidden) == std::string_view::npos;
}

std::string XOAuth2Response(std::string_view user, std::string_view accessToken) {
  std::string out;
  out.reserve(user.size() + accessToken.size() + 20);
  out.append("user=").append(user).append("\x01" "auth=Bearer ").append(accessToken).append("\x01\x01");
  return out;
}

std::string OAuthBearerResponse(std::string_view user, std::string_view host, int port,
                                std::string_view accessToken) {
  std::string out = "n,a=";
  AppendSaslName(out, user);
  out.append(",\x01" "host=").append(host);
  out.append("\x01" "port=").append(std::to_string(port));
  out.append("\x01" "auth=Bearer ").append(accessToken).append("\x01\x01");
  return out;
}

std::string_view FailureAcknowledgement(std::string_view mechanism) {
  return mail::ascii::EqualNoCase(mechanism, kOAuthBearer) ? std::string_view("\x01") : std::string_view();
}

TSaslFailure ReadSaslFailure(std::string_view challengeBase64) {
  TSaslFailure failure;
  if (challengeBase64.size() > kMaxSaslChallenge) return failure;
  std::string json;
  if (!DecodeBase64Strict(challengeBase64, json)) return failure;
  const auto members = ReadFlatJsonObject(json, kMaxSaslChallenge, kMaxSaslJsonDepth);
  if (!members) return failure;
  const auto status = members->find("status");
  if (status == members->end()) return failure;
  // A status is a short string or number; anything else is not one.
  const TJsonValue& value = status->second;
  if ((!value.IsString() && value.Kind != TJsonValue::TKind::Number) || value.Text.empty() || value.Text.size() > 64) {
    return failure;
  }
  failure.Status = value.Text;
  const std::string_view s = failure.Status;
  using mail::ascii::EqualNoCase;
  if (s == "401" || EqualNoCase(s, "invalid_token")) {
    failure.Verdict = TSaslVerdict::TokenRejected;
  } else if (s == "400" || s == "403" || EqualNoCase(s, "insufficient_scope") || EqualNoCase(s, "invalid_request")) {
    failure.Verdict = TSaslVerdict::AccountRefused;
  }
  return failure;
}

}  // namespace mavik::sasl
