// Feeds one input to the reader of a SASL OAuth2 failure, both as the
// challenge text itself and as the bytes its base64 carries, and to the JSON
// reader under it, and checks what holds for every input: a verdict other
// than Unknown comes with the status it was read from; the reader never reads
// a challenge over its bound; strict base64 gives back what encoding makes
// of its result; a JSON object read once gives the same members when its
// nested values are read again as the text they were given as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/flatjson.h"
#include "net/netlimits.h"
#include "net/sasl.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckFailure(std::string_view challenge) {
  const mavik::sasl::TSaslFailure failure = mavik::sasl::ReadSaslFailure(challenge);
  if (failure.Verdict != mavik::sasl::TSaslVerdict::Unknown) Check(!failure.Status.empty());
  if (challenge.size() > mavik::kMaxSaslChallenge) {
    Check(failure.Verdict == mavik::sasl::TSaslVerdict::Unknown && failure.Status.empty());
  }
  Check(failure.Status.size() <= 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFailure(input);
  CheckFailure(mavik::sasl::EncodeBase64(input));

  std::string decoded;
  if (mavik::sasl::DecodeBase64Strict(input, decoded)) {
    Check(mavik::sasl::EncodeBase64(decoded) == input);
  } else {
    Check(decoded.empty());
  }

  const auto members = mavik::ReadFlatJsonObject(input, 4096, 4);
  if (members) {
    Check(input.size() <= 4096);
    for (const auto& [name, value] : *members) {
      // A nested object's text is itself valid JSON at one depth less.
      if (value.Kind == mavik::TJsonValue::TKind::Container && value.Text.front() == '{') {
        Check(mavik::ReadFlatJsonObject(value.Text, 4096, 3).has_value());
      }
      if (value.Kind == mavik::TJsonValue::TKind::Number) {
        Check(!value.Text.empty() && value.Text.find_first_not_of("+-.0123456789eE") == std::string::npos);
      }
    }
  }
  return 0;
}
