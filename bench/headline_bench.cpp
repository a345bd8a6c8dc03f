// The headline of every header of the SpamAssassin corpus (as TOP n 0 gives
// it: the header and its empty line), as the first check of a filtered
// account makes one per message: HeadlineOf, beside a parse of the whole
// header with the same two fields read (what a headline cost before it read
// only the entries it needs), and a scan of the headers for their line ends
// as the limit. Each iteration is one pass over every header.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "engine/headlinecache.h"
#include "mail/mailerror.h"
#include "mail/message.h"
#include "text/messagetext.h"

namespace {

const std::vector<std::string>& Headers() {
  static const std::vector<std::string> headers = [] {
    std::vector<std::string> all;
    for (const corpus::Message& m : corpus::LoadFolder(corpus::SpamAssassinFolder(), "spamassassin")) {
      const std::size_t end = m.text.find("\r\n\r\n");
      all.push_back(end == std::string::npos ? m.text : m.text.substr(0, end + 4));
    }
    return all;
  }();
  return headers;
}

void Account(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const std::string& h : Headers()) bytes += h.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(Headers().size()) * state.iterations());
}

void BM_HeadlineOf(benchmark::State& state) {
  for (auto _ : state) {
    qsizetype characters = 0;
    for (const std::string& h : Headers()) {
      const mavik::THeadline headline = mavik::HeadlineOf(h);
      characters += headline.Name.size() + headline.Subject.size();
    }
    benchmark::DoNotOptimize(characters);
  }
  Account(state);
}
BENCHMARK(BM_HeadlineOf)->Unit(benchmark::kMillisecond);

void BM_WholeHeaderParse(benchmark::State& state) {
  for (auto _ : state) {
    qsizetype characters = 0;
    for (const std::string& h : Headers()) {
      mail::TMailMessage message;
      try {
        message.Fill(h, true);
      } catch (const mail::EMailError&) {
      }
      characters += mavik::SenderNameText(message).size() + mavik::SubjectText(message).size();
    }
    benchmark::DoNotOptimize(characters);
  }
  Account(state);
}
BENCHMARK(BM_WholeHeaderParse)->Unit(benchmark::kMillisecond);

void BM_LineEndScan(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const std::string& h : Headers()) {
      const char* p = h.data();
      const char* const end = p + h.size();
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  Account(state);
}
BENCHMARK(BM_LineEndScan)->Unit(benchmark::kMillisecond);

}  // namespace
