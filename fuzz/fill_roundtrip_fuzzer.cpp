// Any bytes as a retrieved message through the preview's path and back: Fill,
// the part scan, SetTextHtml, Rebuild, then Fill of the rebuilt source. The
// library may refuse malformed input only with its own error; anything else
// (a crash, a sanitizer report, another exception, a hang) is a finding, and
// so is a rebuilt message whose text, sender or subject reads differently.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  // A retrieved message ends in a line end, as the POP3 client ends every
  // line it hands over with CR LF: a header that ends in a CR at the very end
  // of the text has no form that reads back the same once CR CR LF is one
  // line end.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && !text.ends_with("\r\n")) text += "\r\n";
  try {
    const corpus::RoundTrip r = corpus::RunRoundTrip(text);
    ExpectSameReading(r);
    // The rebuilt source is itself a message the next preview may meet.
    ExpectSameReading(corpus::RunRoundTrip(r.rebuilt));
  } catch (const mail::EMailError&) {
  }
  return 0;
}
