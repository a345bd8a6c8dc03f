// Throughput of the transfer encodings and header utilities against memcpy of
// the same number of bytes. Bytes processed are counted on the input side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "mail/mailunit.h"

namespace {

// Sizes: one that stays in the caches and one that does not.
std::size_t Size(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Mostly ASCII text with CR LF lines and some 8-bit bytes, like a mail body.
std::string MailText(std::size_t size) {
  std::mt19937 gen(7);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    const unsigned r = gen() % 100;
    if (r < 2) {
      s += "\r\n";
    } else if (r < 5) {
      s += static_cast<char>(0xE0 + gen() % 32);
    } else if (r < 20) {
      s += ' ';
    } else {
      s += static_cast<char>('a' + gen() % 26);
    }
  }
  s.resize(size);
  return s;
}

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string src = RandomBytes(Size(state), 1);
  std::string dst(Size(state), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, Size(state));
}

// memcpy into a fresh string, as the codecs return one.
void BM_MemcpyNewString(benchmark::State& state) {
  const std::string src = RandomBytes(Size(state), 1);
  for (auto _ : state) {
    std::string dst(src.size(), '\0');
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  SetBytes(state, Size(state));
}

void BM_EncodeBase64(benchmark::State& state) {
  const std::string src = RandomBytes(Size(state), 2);
  for (auto _ : state) benchmark::DoNotOptimize(mail::EncodeBase64Stream(src));
  SetBytes(state, Size(state));
}

void BM_DecodeBase64(benchmark::State& state) {
  std::string encoded = mail::EncodeBase64Stream(RandomBytes(Size(state), 3));
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  for (auto _ : state) benchmark::DoNotOptimize(mail::DecodeBase64(encoded));
  SetBytes(state, encoded.size());
}

// Line by line, as a body is decoded: TLineSplitter, TrimSpaces, DecodeBase64.
void BM_DecodeBase64Lines(benchmark::State& state) {
  const std::string encoded = mail::EncodeBase64Stream(RandomBytes(Size(state), 3));
  for (auto _ : state) {
    std::string out;
    for (mail::TLineSplitter l(encoded, mail::TLineRule::CrLf); l.Valid(); l.Advance())
      out += mail::DecodeBase64(mail::TrimSpaces(l.LineWithBreak()));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, encoded.size());
}

void BM_EncodeQuotedPrintable(benchmark::State& state) {
  const std::string src = MailText(Size(state));
  for (auto _ : state) benchmark::DoNotOptimize(mail::EncodeQuotedPrintableText(src));
  SetBytes(state, Size(state));
}

void BM_DecodeQuotedPrintable(benchmark::State& state) {
  const std::string encoded = mail::EncodeQuotedPrintableText(MailText(Size(state)));
  for (auto _ : state) benchmark::DoNotOptimize(mail::DecodeQuotedPrintableText(encoded));
  SetBytes(state, encoded.size());
}

// Random bytes: one escape in every two bytes, the worst case.
void BM_DecodeQuotedPrintableBinary(benchmark::State& state) {
  const std::string encoded = mail::EncodeQuotedPrintableText(RandomBytes(Size(state), 4));
  for (auto _ : state) benchmark::DoNotOptimize(mail::DecodeQuotedPrintableText(encoded));
  SetBytes(state, encoded.size());
}

void BM_DecodeUUBlock(benchmark::State& state) {
  // Full lines: "M" and 60 characters of value 1 ("!") and CR LF.
  std::string line = "M" + std::string(60, '!') + "\r\n";
  std::string block;
  while (block.size() < Size(state)) block += line;
  for (auto _ : state) benchmark::DoNotOptimize(mail::DecodeUUBlock(block));
  SetBytes(state, block.size());
}

void BM_DecodeEncodedWords(benchmark::State& state) {
  std::string text;
  while (text.size() < Size(state)) text += "=?iso-8859-1?Q?Caf=E9_cr=E8me?= =?utf-8?B?w6nDqQ==?= plain ";
  for (auto _ : state) benchmark::DoNotOptimize(mail::DecodeEncodedWords(text));
  SetBytes(state, text.size());
}

void BM_NormalizeHeaderLine(benchmark::State& state) {
  std::string text = "content-type:";
  while (text.size() < Size(state)) text += "   text/plain;  charset=\"x   y\"";
  for (auto _ : state) benchmark::DoNotOptimize(mail::NormalizeHeaderLine(text));
  SetBytes(state, text.size());
}

BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_MemcpyNewString)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_EncodeBase64)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeBase64)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeBase64Lines)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_EncodeQuotedPrintable)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeQuotedPrintable)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeQuotedPrintableBinary)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeUUBlock)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_DecodeEncodedWords)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_NormalizeHeaderLine)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace
