// Feeds one input, as the bytes of a POP3 reply, to the reply splitters and
// readers of the POP3 client and checks the properties that hold for every
// input: the message is made of whole CR LF lines, no more of them than the
// reply has; the header is empty or ends with its empty line and is what the
// message of the same bytes, completed, begins with; the scan listing is what
// resizing an array to each line's number in turn gives, within its bound;
// the ids are valid, distinct and of listed numbers; the capabilities are
// trimmed lines; a reply about one message is positive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mail/linesplitter.h"
#include "net/pop3client.h"
#include "net/pop3replies.h"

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

// The scan listing's rule as the client once ran it: every usable line
// resizes the array to its number + 1, then sets its size.
void ReplayListing(std::string_view reply, std::int32_t maxCount, mavik::TScanListing& model) {
  const std::string_view text = reply.substr(0, reply.find('\0'));
  std::vector<std::string_view> lines;
  for (mail::TLineSplitter l(text, mail::TLineRule::AnyBreak); l.Valid(); l.Advance()) lines.push_back(l.Line());
  if (lines.size() < 3) {
    model = {0, false, {}, {}};
    return;
  }
  // A decimal number in 32 bits with at most one '+' in front.
  auto integer = [](std::string_view text, std::int32_t& value) {
    std::string digits(text);
    if (digits.empty() || digits.find_first_not_of("+-0123456789") != std::string::npos || digits.starts_with("+-")) {
      return false;
    }
    try {
      std::size_t used = 0;
      const long long v = std::stoll(digits, &used);
      if (used != digits.size() || v < INT32_MIN || v > INT32_MAX) return false;
      value = static_cast<std::int32_t>(v);
      return true;
    } catch (...) {
      return false;
    }
  };
  // The number is read from the line trimmed of spaces, the size from the
  // line as it came, after its first space.
  auto number = [&integer](std::string_view line, std::int32_t& n, std::int32_t& size) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    const std::size_t space = trimmed.find(' ');
    if (space == std::string_view::npos || !integer(trimmed.substr(0, space), n)) return false;
    if (!integer(line.substr(line.find(' ') + 1, 99), size)) size = 0;
    return true;
  };
  std::int32_t highest = -1, ignored = 0;
  if (!number(lines[lines.size() - 2], highest, ignored)) highest = -1;
  model.TooLong = highest > maxCount;
  if (model.TooLong) highest = -1;
  model.Count = highest;
  if (highest <= 0) return;
  std::vector<std::int32_t> sizes = model.Sizes;
  std::vector<bool> listed(sizes.size(), false);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::int32_t n = 0, size = 0;
    if (!number(lines[i], n, size) || n < 0 || n > maxCount) continue;
    sizes.resize(std::size_t(n) + 1, 0);
    listed.resize(std::size_t(n) + 1, false);
    if (n > 0) {
      sizes[std::size_t(n)] = size;
      listed[std::size_t(n)] = true;
    }
  }
  if (sizes.empty()) sizes.assign(1, 0), listed.assign(1, false);
  sizes[0] = 0;
  model.Sizes = std::move(sizes);
  model.Listed = std::move(listed);
}

bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 70) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

void CheckReaders(std::string_view reply) {
  constexpr std::int32_t kMaxCount = 2000;
  const mavik::TScanListing before{5, false, {0, 11, 12, 13, 14, 15}, {false, true, true, true, true, true}};
  mavik::TScanListing listing = before;
  mavik::ReadScanListing(reply, kMaxCount, listing);
  mavik::TScanListing model = before;
  ReplayListing(reply, kMaxCount, model);
  Check(listing.Count == model.Count && listing.TooLong == model.TooLong);
  Check(listing.Count <= kMaxCount && (!listing.TooLong || listing.Count == -1));
  if (listing.Count > 0) {
    Check(listing.Sizes == model.Sizes && listing.Listed == model.Listed);
    Check(listing.Sizes.size() <= std::size_t(kMaxCount) + 1 && listing.Listed.size() == listing.Sizes.size());
  }

  const std::size_t count = 40;
  std::vector<bool> listed(count, true);
  listed[7] = false;
  const std::vector<std::string> ids = mavik::UniqueIdsOfReply(reply, count, listed);
  Check(ids.size() == count && ids[0].empty() && ids[7].empty());
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    Check(ValidId(id) && mavik::ValidUniqueId(id));
    Check(seen.insert(id).second);
  }

  for (const std::string& line : mavik::CapabilitiesOfReply(reply)) {
    Check(!line.empty() && line.front() != ' ' && line.back() != ' ');
    Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }

  std::int32_t number = 0;
  std::string_view rest;
  if (mavik::OneMessageOfReply(reply, number, rest)) {
    Check(reply.starts_with("+OK"));
    Check(rest.data() >= reply.data() && rest.data() + rest.size() <= reply.data() + reply.size());
  }
  std::int32_t messages = -1;
  if (mavik::DropCountOfReply(reply, messages)) Check(messages >= 0 && reply.starts_with("+OK"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  CheckReaders(reply);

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
