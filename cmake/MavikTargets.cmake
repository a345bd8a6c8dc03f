# Helpers for the fuzz and benchmark targets. Call them from any CMakeLists;
# they do nothing when their option is off.

# mavik_add_fuzzer(<name> SOURCES <files...> [LINK <targets...>]
#                  [SEEDS <dir>] [RUNS <n>] [MAX_TOTAL_TIME <s>] [MAX_LEN <bytes>]
#                  [DICT <file>])
#
# Builds the libFuzzer target <name> (clang, -fsanitize=fuzzer,address,undefined)
# when MAVIK_FUZZ is ON, and registers the test fuzz.<name>, which runs it for
# RUNS inputs (default 20000), stopping after MAX_TOTAL_TIME seconds (default
# 120), starting from the seed corpus SEEDS (default
# ${CMAKE_SOURCE_DIR}/fuzz/corpus/<name>). The test fails on any finding
# (crash, sanitizer report, leak, time-out of one input, memory limit); the
# crashing input is written to ${CMAKE_CURRENT_BINARY_DIR}/<name>-crash-*.
# New inputs go to a corpus folder in the build tree, never to SEEDS.
function(mavik_add_fuzzer name)
  if(NOT MAVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 F "" "SEEDS;RUNS;MAX_TOTAL_TIME;MAX_LEN;DICT" "SOURCES;LINK")
  if(NOT F_SOURCES)
    message(FATAL_ERROR "mavik_add_fuzzer(${name}): SOURCES missing")
  endif()
  if(NOT F_SEEDS)
    set(F_SEEDS "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
  endif()
  if(NOT IS_DIRECTORY "${F_SEEDS}")
    message(FATAL_ERROR "mavik_add_fuzzer(${name}): seed folder ${F_SEEDS} missing")
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_TOTAL_TIME)
    set(F_MAX_TOTAL_TIME 120)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()

  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LINK})

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  file(MAKE_DIRECTORY "${work}")
  set(args -runs=${F_RUNS} -max_total_time=${F_MAX_TOTAL_TIME} -max_len=${F_MAX_LEN}
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${args} "${work}" "${F_SEEDS}")
  math(EXPR timeout "${F_MAX_TOTAL_TIME} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES
    TIMEOUT ${timeout}
    LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# mavik_add_benchmark(<name> SOURCES <files...> [LINK <targets...>] [OWN_MAIN])
#
# Builds the Google Benchmark executable <name> (with benchmark_main, unless
# OWN_MAIN: the sources then define main) when MAVIK_BENCH is ON and the build
# is not sanitized. Benchmarks are not tests: run them by hand from an
# optimised build, e.g. build/bench/<name>.
function(mavik_add_benchmark name)
  if(NOT MAVIK_BENCH OR MAVIK_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 B "OWN_MAIN" "" "SOURCES;LINK")
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  if(B_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark)
  else()
    target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark_main)
  endif()
endfunction()
