// The preview of a message of millions of short lines, opened offscreen, and
// the conversion of its body to the text shown, each beside the former
// conversion: the whole body decoded, its line ends replaced by
// QString::replace, the whole text put in the window.
//   build/bench/preview_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QTest>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/apercu.h"
#include "benchflags.h"
#include "text/displaytext.h"
#include "text/messagetext.h"
#include "text/previewtext.h"
#include "mail/message.h"

namespace {

using mavik::Tapercu;

constexpr const char* kHeader =
    "From: Paul <paul@exemple.fr>\r\nSubject: Lignes\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";

// A message of lines short lines ("x"), as the server sends it.
std::string ShortLinesSource(std::int64_t lines) {
  std::string source = kHeader;
  source.reserve(source.size() + 3 * static_cast<std::size_t>(lines));
  for (std::int64_t i = 0; i < lines; ++i) source += "x\r\n";
  return source;
}

// source parsed and scanned for its parts, as the preview gets it.
void Scan(mail::TMailMessage& message, const std::string& source) {
  message.Reset();
  message.Fill(source, true);
  message.SetTextHtml("");
}

std::unique_ptr<mail::TMailMessage> ShortLines(std::int64_t lines) {
  auto message = std::make_unique<mail::TMailMessage>();
  Scan(*message, ShortLinesSource(lines));
  return message;
}

// The body conversion before it was linear and capped.
QString FormerPlainBodyText(const mail::TMailMessage& message) {
  QString text = mavik::BodyText(message.TextPlain.Text(),
                                 message.TextPlainPart->HeaderParameter("Content-Type", "charset"));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (text.endsWith(u'\n')) text.chop(1);
  return text;
}

mavik::TPreviewText FormerPreviewText(const mail::TMailMessage& message) {
  mavik::TPreviewText shown = mavik::PreviewText(message, mavik::TRetrieval::Whole);
  shown.Body = FormerPlainBodyText(message);
  return shown;
}

void PeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak of the process so far: the benchmarks that hold more run last.
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Opening the preview on message: the text composed, put in the window, the
// window shown and painted.
template <typename Compose>
void OpenPreview(benchmark::State& state, const mail::TMailMessage& message, Compose compose) {
  Tapercu apercu;
  for (auto _ : state) {
    apercu.SetText(compose(message));
    apercu.show();
    if (!QTest::qWaitForWindowExposed(&apercu)) state.SkipWithError("the window was not exposed");
    QApplication::processEvents();
    state.PauseTiming();
    apercu.hide();
    apercu.Memo1->clear();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  PeakMemory(state);
}

mavik::TPreviewText Preview(const mail::TMailMessage& message) {
  return mavik::PreviewText(message, mavik::TRetrieval::Whole);
}

void BM_OpenPreview(benchmark::State& state) {
  OpenPreview(state, *ShortLines(state.range(0)), Preview);
  state.counters["lines"] = static_cast<double>(state.range(0));
}

void BM_OpenPreviewFormer(benchmark::State& state) {
  OpenPreview(state, *ShortLines(state.range(0)), FormerPreviewText);
  state.counters["lines"] = static_cast<double>(state.range(0));
}

// A body of one line of range(0) bytes: the widget lays out the part shown.
void BM_OpenPreviewOneLongLine(benchmark::State& state) {
  mail::TMailMessage message;
  Scan(message, kHeader + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\r\n");
  OpenPreview(state, message, Preview);
}

// What the mail library does before the preview: parsing the retrieved
// message and scanning it for its parts.
void BM_ScanMessage(benchmark::State& state) {
  const std::string source = ShortLinesSource(state.range(0));
  mail::TMailMessage message;
  for (auto _ : state) Scan(message, source);
  PeakMemory(state);
}

// The conversion alone, with no limit (to show it linear) or with the
// preview's.
template <typename Convert>
void Conversion(benchmark::State& state, Convert convert) {
  const std::unique_ptr<mail::TMailMessage> message = ShortLines(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(convert(*message));
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  PeakMemory(state);
}

void BM_PlainBodyTextUnlimited(benchmark::State& state) {
  Conversion(state, [](const mail::TMailMessage& m) {
    return mavik::PlainBodyText(m, {std::numeric_limits<std::size_t>::max(), qsizetype{1} << 40});
  });
}

void BM_PlainBodyText(benchmark::State& state) {
  Conversion(state, [](const mail::TMailMessage& m) { return mavik::PlainBodyText(m); });
}

void BM_PlainBodyTextFormer(benchmark::State& state) { Conversion(state, FormerPlainBodyText); }

// Sizes beyond the caches, where a linear conversion keeps its rate.
BENCHMARK(BM_PlainBodyTextUnlimited)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBodyText)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanMessage)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPreview)->Arg(2000000)->Arg(20000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenPreviewOneLongLine)->Arg(6 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBodyTextFormer)->Arg(1 << 20)->Arg(4 << 20)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPreviewFormer)->Arg(2000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<char*> args = mavik::bench::WithDefaultFlags(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
