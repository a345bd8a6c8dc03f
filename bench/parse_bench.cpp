// Fill against the bounds of TParseLimits: many parts, deep nesting and a big
// header section, each at two sizes within the default bound (the time per
// byte must stay the same: the parse is linear) and once well past it (the
// cut keeps it bounded). Each iteration fills one generated message, as a
// retrieved one is filled; bytes processed are the message's.
#include <benchmark/benchmark.h>

#include <string>

#include "mail/mailunit.h"

namespace {

// A multipart/mixed message of n small parts.
std::string ManyParts(std::int64_t n) {
  std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (std::int64_t i = 0; i < n; ++i) text += "--b\r\nContent-Type: text/plain\r\n\r\npart\r\n";
  return text + "--b--\r\n";
}

// Containers nested `depth` deep around a text of `leaf` bytes.
std::string Nested(std::int64_t depth, std::int64_t leaf) {
  std::string text;
  for (std::int64_t i = 0; i < depth; ++i)
    text += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "z\r\n\r\n--n" + std::to_string(i) +
            "z\r\n";
  text += "Content-Type: text/plain\r\n\r\n";
  for (std::int64_t n = 0; n < leaf; n += 64) text += std::string(62, 'x') + "\r\n";
  for (std::int64_t i = depth - 1; i >= 0; --i) text += "\r\n--n" + std::to_string(i) + "z--";
  return text + "\r\n";
}

// A header section of about `bytes` bytes of fields, then a short body.
std::string BigHeader(std::int64_t bytes) {
  std::string text;
  while (static_cast<std::int64_t>(text.size()) < bytes) text += "X-Filler: " + std::string(60, 'f') + "\r\n";
  return text + "Subject: s\r\n\r\nbody\r\n";
}

void Fill(benchmark::State& state, const std::string& text) {
  mail::TMailMessage message;
  for (auto _ : state) {
    message.Fill(text);
    benchmark::DoNotOptimize(message.SubParts.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["cut"] = message.ParseCuts.Any() ? 1 : 0;
}

void BM_FillParts(benchmark::State& state) { Fill(state, ManyParts(state.range(0))); }
BENCHMARK(BM_FillParts)->Arg(2500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// 100 levels (the bound) around 64 KiB and 128 KiB, and 200 levels (cut at 100).
void BM_FillNested(benchmark::State& state) { Fill(state, Nested(state.range(0), state.range(1))); }
BENCHMARK(BM_FillNested)
    ->Args({100, 64 << 10})
    ->Args({100, 128 << 10})
    ->Args({200, 128 << 10})
    ->Unit(benchmark::kMillisecond);

void BM_FillHeader(benchmark::State& state) { Fill(state, BigHeader(state.range(0))); }
BENCHMARK(BM_FillHeader)->Arg(256 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
