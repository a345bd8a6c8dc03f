// The command line of every Google Benchmark program of bench/: unless it
// gives them itself, each runs with its benchmarks' repetitions in a random
// order (so that a slow moment of this shared machine, or what a benchmark
// leaves behind, does not fall on one benchmark only), three repetitions,
// and the aggregates alone on the console.
#pragma once
#include <array>
#include <string_view>
#include <vector>

namespace mavik::bench {

// argv[0], the defaults that argv does not override, then argv[1..]; null
// terminated (size() - 1 arguments). The pointers are argv's or static.
inline std::vector<char*> WithDefaultFlags(int argc, char** argv) {
  static std::array<char[64], 3> defaults{{{"--benchmark_enable_random_interleaving=true"},
                                           {"--benchmark_repetitions=3"},
                                           {"--benchmark_display_aggregates_only=true"}}};
  std::vector<char*> args{argv[0]};
  for (char* flag : defaults) {
    const std::string_view name = std::string_view(flag).substr(0, std::string_view(flag).find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      given = given || (arg.starts_with(name) && (arg.size() == name.size() || arg[name.size()] == '='));
    }
    if (!given) args.push_back(flag);
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return args;
}

}  // namespace mavik::bench
