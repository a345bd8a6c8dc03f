// The main of the Google Benchmark programs of bench/ that have none of
// their own: benchmark_main's, with the defaults of benchflags.h.
#include <benchmark/benchmark.h>

#include "benchflags.h"

int main(int argc, char** argv) {
  std::vector<char*> args = mavik::bench::WithDefaultFlags(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
