// Feeds one input, as the bytes of a POP3 multi-line reply, to the reply
// splitters of the POP3 client and checks the properties that hold for every
// input: the message is made of whole CR LF lines, no more of them than the
// reply has; the header is empty or ends with its empty line and is what the
// message of the same bytes, completed, begins with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/linesplitter.h"
#include "net/pop3client.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::size_t LineCount(std::string_view text) {
  std::size_t count = 0;
  for (mail::TLineSplitter l(text, mail::TLineRule::AnyBreak); l.Valid(); l.Advance()) ++count;
  return count;
}

// Every CR is followed by LF and every LF follows a CR, and a text that is
// not empty ends with CR LF.
bool WholeCrLfLines(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return text.empty() || text.ends_with("\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  const std::string message = mavik::MessageOfReply(reply);
  Check(WholeCrLfLines(message));
  const std::size_t replyLines = LineCount(reply);
  const std::size_t messageLines = LineCount(message);
  Check(messageLines <= (replyLines == 0 ? 0 : replyLines - 1));  // the status line is dropped
  // Each line of the message, split by the POP3 rule, is a line of its own.
  for (mail::TLineSplitter l(message, mail::TLineRule::AnyBreak); l.Valid(); l.Advance()) {
    Check(l.LineWithBreak().size() == l.Line().size() + 2);
    Check(l.Line().find_first_of("\r\n") == std::string_view::npos);
  }

  const std::string header = mavik::HeaderOfReply(reply);
  Check(header.empty() || header == "\r\n" || header.ends_with("\r\n\r\n"));
  Check(WholeCrLfLines(header));
  // The header's lines arrived whole, so they stay the same when the reply is
  // completed with a line that cannot join its last line end ('X' is neither
  // CR nor LF) and the terminator: the header begins that reply's message.
  if (!header.empty()) {
    std::string completed(reply);
    completed += "X\r\n.\r\n";
    Check(mavik::MessageOfReply(completed).starts_with(header));
  }
  return 0;
}
