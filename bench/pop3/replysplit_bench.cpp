// The split of RETR replies into the retrieved message (MessageOfReply: line
// ends, dot-unstuffing, CR LF), over the SpamAssassin corpus sent as a POP3
// server sends it (CR LF, dot-stuffed, status line and terminator), side by
// side with a memchr scan for the line ends of the same bytes, the limit of
// any split. Each iteration is one pass over every reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "net/pop3client.h"

namespace {

const std::vector<std::string>& Replies() {
  static const std::vector<std::string> replies = [] {
    std::vector<std::string> out;
    for (const corpus::Message& m : corpus::LoadFolder(corpus::SpamAssassinFolder(), "spamassassin")) {
      std::string reply = "+OK message follows\r\n";
      std::size_t start = 0;
      while (start < m.text.size()) {
        std::size_t end = m.text.find("\r\n", start);
        if (end == std::string::npos) end = m.text.size();
        if (m.text[start] == '.') reply += '.';
        reply.append(m.text, start, end - start).append("\r\n");
        start = end + 2;
      }
      reply += ".\r\n";
      out.push_back(std::move(reply));
    }
    return out;
  }();
  return replies;
}

void Account(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const std::string& r : Replies()) bytes += r.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_MemchrLineEnds(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const std::string& r : Replies()) {
      const char* p = r.data();
      const char* const end = p + r.size();
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  Account(state);
}
BENCHMARK(BM_MemchrLineEnds)->Unit(benchmark::kMillisecond);

void BM_MessageOfReply(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& r : Replies()) bytes += mavik::MessageOfReply(r).size();
    benchmark::DoNotOptimize(bytes);
  }
  Account(state);
}
BENCHMARK(BM_MessageOfReply)->Unit(benchmark::kMillisecond);

// The split as it was before the line splitter of the library: a
// find_first_of("\r\n") per line, a first pass to count the lines.
std::string MessageOfReplyByFindFirstOf(std::string_view reply) {
  const auto next = [](std::string_view text, std::size_t& pos, std::string_view& line) {
    if (pos >= text.size()) return false;
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
      return true;
    }
    line = text.substr(pos, end - pos);
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    return true;
  };
  std::size_t count = 0;
  std::string_view line;
  for (std::size_t pos = 0; next(reply, pos, line);) ++count;
  std::string message;
  message.reserve(reply.size());
  std::size_t pos = 0;
  next(reply, pos, line);
  for (std::size_t i = 1; i + 1 < count && next(reply, pos, line); ++i) {
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    message.append(line).append("\r\n");
  }
  return message;
}

void BM_MessageOfReplyBefore(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& r : Replies()) bytes += MessageOfReplyByFindFirstOf(r).size();
    benchmark::DoNotOptimize(bytes);
  }
  Account(state);
}
BENCHMARK(BM_MessageOfReplyBefore)->Unit(benchmark::kMillisecond);

}  // namespace
