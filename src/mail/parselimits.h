// The bounds of parsing, in one place. Fill never refuses a message for
// them and never throws for them: it parses up to a bound, leaves the rest as
// each bound says, and records the cut in TMailMessage::ParseCuts.
#pragma once

#include <cstddef>

namespace mail {

struct TParseLimits {
  // Multipart containers at this depth or deeper (the message is at depth 0)
  // are not split: their content stays whole in Body.
  int MaxNesting = 100;
  // Parts that one Fill creates. When a container would get one more, the
  // rest of that container is dropped, and so is the rest of every container
  // around it (a uuencoded body: its further files).
  std::size_t MaxParts = 10000;
  // Bytes of one header section that are read into Header; an entry that
  // reaches past them is cut there and the rest of the section, up to the
  // empty line that ends it, is skipped.
  std::size_t MaxHeaderBytes = 1024 * 1024;
};

// Which bounds of TParseLimits cut what Fill parsed.
struct TParseCuts {
  bool Nesting = false;
  bool Parts = false;
  bool HeaderBytes = false;
  bool Any() const noexcept { return Nesting || Parts || HeaderBytes; }
};

}  // namespace mail
