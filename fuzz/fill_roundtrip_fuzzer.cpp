// Any bytes as a retrieved message through the preview's path and back: Fill,
// the part scan, SetTextHtml, Rebuild, then Fill of the rebuilt source. The
// library may refuse malformed input only with its own error; anything else
// (a crash, a sanitizer report, another exception, a hang) is a finding, and
// so is a rebuilt message whose text, sender or subject reads differently.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mail/mailunit.h"
#include "roundtrip.h"

namespace {

void ExpectSameReading(const corpus::RoundTrip& r) {
  if (r.plain != r.plainAgain || r.fromName != r.fromNameAgain || r.fromAddress != r.fromAddressAgain ||
      r.subject != r.subjectAgain) {
    std::fprintf(stderr, "the rebuilt message reads differently (TextPlain %zu bytes, again %zu)\n",
                 r.plain.size(), r.plainAgain.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const corpus::RoundTrip r =
        corpus::RunRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
    ExpectSameReading(r);
    // The rebuilt source is itself a message the next preview may meet.
    ExpectSameReading(corpus::RunRoundTrip(r.rebuilt));
  } catch (const mail::EMailError&) {
  }
  return 0;
}
