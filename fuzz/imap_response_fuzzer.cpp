// Feeds one input, as the bytes an IMAP server sent, to the response reader,
// with the default limits and with tiny ones, and checks the properties
// that hold for every input: a complete response ends with CR LF and reads
// the same from its own bytes; every shorter beginning of it asks for more
// and says truly how much; a response keeps within every bound; a call that
// asks for more asks for more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/imapresponse.h"

namespace {

using mavik::TImapLimits;
using mavik::TImapParse;
using mavik::TImapParseStatus;
using mavik::TImapValue;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Values at every depth; the deepest list.
void Measure(const TImapValue& v, int depth, int& items, int& deepest) {
  ++items;
  if (v.Kind != TImapValue::TKind::List) return;
  deepest = depth > deepest ? depth : deepest;
  for (const TImapValue& item : v.Items) Measure(item, depth + 1, items, deepest);
}

void Run(std::string_view bytes, const TImapLimits& limits) {
  const TImapParse parse = mavik::ParseImapResponse(bytes, limits);
  if (parse.Status == TImapParseStatus::NeedMore) {
    Check(parse.Needed > bytes.size());
    return;
  }
  if (parse.Status != TImapParseStatus::Complete) return;
  const std::size_t n = parse.Consumed;
  Check(n >= 3 && n <= bytes.size());
  Check(bytes.substr(n - 2, 2) == "\r\n");
  int items = static_cast<int>(parse.Response.Numbers.size());
  int deepest = 0;
  for (const TImapValue& v : parse.Response.Items) Measure(v, 1, items, deepest);
  Check(items <= limits.Items);
  Check(deepest <= limits.Nesting);
  Check(parse.Response.Text.size() <= limits.ResponseLine);

  const std::string_view own = bytes.substr(0, n);
  const TImapParse again = mavik::ParseImapResponse(own, limits);
  Check(again.Status == TImapParseStatus::Complete && again.Consumed == n);
  Check(again.Response.Name == parse.Response.Name && again.Response.Tag == parse.Response.Tag);
  for (const std::size_t cut : {n - 1, n / 2, std::size_t(1)}) {
    const TImapParse part = mavik::ParseImapResponse(own.substr(0, cut), limits);
    Check(part.Status == TImapParseStatus::NeedMore);
    Check(part.Needed > cut && part.Needed <= n);
    if (part.NeedLineEnd) Check(own.find('\n', part.Needed - 1) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Run(bytes, TImapLimits{});
  TImapLimits tiny;
  tiny.ResponseLine = 64;
  tiny.HeaderLiteral = 16;
  tiny.MessageLiteral = 32;
  tiny.Nesting = 3;
  tiny.Items = 12;
  Run(bytes, tiny);
  return 0;
}
