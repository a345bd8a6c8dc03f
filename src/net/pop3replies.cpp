#include "net/pop3replies.h"

#include "mail/linesplitter.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace mavik {

namespace {

std::string_view TrimSpaceView(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional sign and nothing else, in 32 bits.
bool ParseInt(std::string_view text, std::int32_t& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Replies split into lines as a string list splits a text: CR LF, CR or LF
// end a line, a NUL byte ends the text.
mail::TLineSplitter ReplyLines(std::string_view text) {
  return mail::TLineSplitter(text.substr(0, text.find('\0')), mail::TLineRule::AnyBreak);
}

// The text before the first space of a trimmed listing line as a message
// number; false when it is none.
bool MessageNumber(std::string_view trimmed, std::int32_t& number) {
  const std::size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return false;
  return ParseInt(trimmed.substr(0, space), number);
}

}  // namespace

bool ValidUniqueId(std::string_view id) {
  if (id.empty() || id.size() > 70) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

void ReadScanListing(std::string_view reply, std::int32_t maxCount, TScanListing& listing) {
  // First pass: the number of lines and the last listing line.
  std::size_t count = 0;
  std::string_view previous;
  std::string_view last;
  {
    mail::TLineSplitter lines = ReplyLines(reply);
    std::string_view line;
    while (lines.Next(line)) {
      previous = last;
      last = line;
      ++count;
    }
  }
  if (count < 3) {
    listing.Count = 0;
    listing.TooLong = false;
    std::vector<std::int32_t>().swap(listing.Sizes);
    std::vector<bool>().swap(listing.Listed);
    return;
  }
  std::int32_t highest = -1;
  listing.TooLong = false;
  if (!MessageNumber(TrimSpaceView(previous), highest)) highest = -1;
  if (highest > maxCount) {
    listing.TooLong = true;
    highest = -1;
  }
  listing.Count = highest;
  if (listing.Count <= 0) return;

  // The listing servers give, numbers 1, 2, ... one a line in order: the
  // result of the general reading below, in one pass without its arrays.
  if (static_cast<std::size_t>(listing.Count) == count - 2) {
    std::vector<std::int32_t> result(count - 1, 0);
    bool ordered = true;
    mail::TLineSplitter lines = ReplyLines(reply);
    std::string_view line;
    lines.Next(line);  // status line
    for (std::size_t i = 1; i + 1 < count && lines.Next(line); ++i) {
      std::int32_t number = 0;
      if (!MessageNumber(TrimSpaceView(line), number) || number != static_cast<std::int32_t>(i)) {
        ordered = false;
        break;
      }
      std::int32_t size = 0;
      const std::size_t space = line.find(' ');
      if (!ParseInt(line.substr(space + 1, 99), size)) size = 0;
      result[i] = size;
    }
    if (ordered) {
      listing.Listed.assign(result.size(), true);
      listing.Listed[0] = false;
      listing.Sizes = std::move(result);
      return;
    }
  }

  // Replaying the resizes costs up to the array's length per line, so a
  // listing that swings between a high and a low number would keep the
  // client busy for hours. The same result in one pass: an entry keeps the
  // size of the last line that wrote it when no later line had a smaller
  // number; an entry that no line wrote keeps its old value when no line had
  // a smaller number at all.
  std::vector<std::int32_t> sizes;       // by number: the size last written
  std::vector<std::int32_t> writtenBy;   // by number: the line that wrote it, -1 none
  std::vector<std::int32_t> lastLineOf;  // by number: the last line with it, -1 none
  std::int32_t lastNumber = -1;
  {
    mail::TLineSplitter lines = ReplyLines(reply);
    std::string_view line;
    lines.Next(line);  // status line
    for (std::size_t i = 1; i + 1 < count && lines.Next(line); ++i) {
      std::int32_t number = 0;
      // Lines without a usable number are skipped.
      if (!MessageNumber(TrimSpaceView(line), number) || number < 0 || number > maxCount) continue;
      const auto n = static_cast<std::size_t>(number);
      if (n >= lastLineOf.size()) {
        lastLineOf.resize(n + 1, -1);
        writtenBy.resize(n + 1, -1);
        sizes.resize(n + 1, 0);
      }
      const auto index = static_cast<std::int32_t>(i);
      lastLineOf[n] = index;
      if (number > 0) {
        std::int32_t size = 0;
        const std::size_t space = line.find(' ');
        if (!ParseInt(line.substr(space + 1, 99), size)) size = 0;
        sizes[n] = size;
        writtenBy[n] = index;
      }
      lastNumber = number;
    }
  }
  std::vector<std::int32_t> result(static_cast<std::size_t>(std::max(lastNumber, 0)) + 1, 0);
  std::vector<bool> listed(result.size(), false);
  std::int32_t cut = -1;  // the last line whose number is below the entry's
  for (std::size_t j = 1; j < result.size(); ++j) {
    cut = std::max(cut, lastLineOf[j - 1]);
    if (writtenBy[j] > cut) {
      result[j] = sizes[j];
      listed[j] = true;
    } else if (writtenBy[j] == -1 && cut == -1 && j < listing.Sizes.size()) {
      result[j] = listing.Sizes[j];
    }
  }
  listing.Sizes = std::move(result);
  listing.Listed = std::move(listed);
}

std::vector<std::string> UniqueIdsOfReply(std::string_view reply, std::size_t count,
                                             const std::vector<bool>& listed) {
  std::vector<std::string> ids(count);
  std::vector<bool> uncacheable(count, false);
  std::unordered_map<std::string_view, std::size_t> owner;  // id -> first number that gave it
  owner.reserve(count);
  mail::TLineSplitter lines = ReplyLines(reply);
  const std::size_t end = reply.size() - std::min<std::size_t>(reply.size(), 3);
  std::string_view line;
  lines.Next(line);  // status line
  while (lines.Start() < end && lines.Next(line)) {
    line = TrimSpaceView(line);
    std::int32_t number = 0;
    // A line without a number in the listing tells nothing about any message.
    if (!MessageNumber(line, number) || number <= 0 || static_cast<std::size_t>(number) >= count) continue;
    const auto n = static_cast<std::size_t>(number);
    const std::string_view id = line.substr(line.find(' ') + 1);
    if (!ids[n].empty() || uncacheable[n] || !ValidUniqueId(id)) {
      uncacheable[n] = true;
      continue;
    }
    ids[n] = id;
    const auto [at, added] = owner.emplace(ids[n], n);
    if (!added) {
      uncacheable[n] = true;
      uncacheable[at->second] = true;
    }
  }
  for (std::size_t n = 0; n < count; ++n) {
    const bool isListed = n < listed.size() && listed[n];
    if (uncacheable[n] || !isListed) ids[n].clear();
  }
  return ids;
}

std::vector<std::string> CapabilitiesOfReply(std::string_view reply) {
  std::vector<std::string> keywords;
  mail::TLineSplitter lines = ReplyLines(reply);
  std::string_view line;
  lines.Next(line);  // status line
  while (lines.Next(line)) {
    line = TrimSpaceView(line);
    if (line == "." && !lines.Valid()) break;
    if (!line.empty()) keywords.emplace_back(line);
  }
  return keywords;
}

bool OneMessageOfReply(std::string_view reply, std::int32_t& number, std::string_view& rest) {
  if (reply.substr(0, 3) != "+OK") return false;
  reply.remove_prefix(3);
  if (reply.ends_with("\r\n")) reply.remove_suffix(2);
  reply = TrimSpaceView(reply);
  if (!MessageNumber(reply, number)) return false;
  rest = reply.substr(reply.find(' ') + 1);
  return true;
}

bool DropCountOfReply(std::string_view reply, std::int32_t& count) {
  std::string_view rest;
  std::int32_t number = -1;
  if (!OneMessageOfReply(reply, number, rest) || number < 0) return false;
  count = number;
  return true;
}

}  // namespace mavik
