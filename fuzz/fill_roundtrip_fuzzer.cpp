// Any bytes as a retrieved message through the preview's path and back: Fill,
// the part scan, SetTextHtml, Rebuild, then Fill of the rebuilt source. The
// library may refuse malformed input only with its own error; anything else
// (a crash, a sanitizer report, another exception, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mailunit.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const corpus::RoundTrip r =
        corpus::RunRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
    // The rebuilt source is itself a message the next preview may meet.
    corpus::RunRoundTrip(r.rebuilt);
  } catch (const mail::EMailError&) {
  }
  return 0;
}
