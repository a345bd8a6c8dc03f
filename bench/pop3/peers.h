#pragma once

// The reference clients of the POP3 benchmark: two raw clients that log in,
// list and retrieve every message and throw the bytes away, and a runner for
// the external clients (Python's poplib, mpop) that reports their CPU time.

#include <cstdint>
#include <string>
#include <vector>

namespace mavik::bench {

struct Endpoint {
  std::string Address = "127.0.0.1";
  int Port = 0;
  bool Tls = false;        // implicit TLS, verified against CaFile for "localhost"
  std::string CaFile;
  std::string UserName;
  std::string Password;
};

struct Transfer {
  int Messages = 0;        // RETR replies received
  std::int64_t Bytes = 0;  // bytes of those replies as received (status lines included)
  std::int64_t Listed = 0; // sum of the sizes that LIST gave (raw clients only)
};

enum class RawMode {
  RoundTrip,  // one RETR, then its whole reply, then the next RETR
  Pipelined,  // every RETR sent at once (RFC 2449 PIPELINING), replies read as they come
};

// Logs in (USER, PASS), lists, retrieves messages 1..count in the given mode
// and quits. Throws std::runtime_error on any refusal or I/O failure.
Transfer RunRawClient(const Endpoint& endpoint, RawMode mode);

struct ChildRun {
  int ExitCode = -1;
  double WallSeconds = 0;
  double CpuSeconds = 0;   // user + system of the child and its descendants
  std::string Output;      // standard output
};

// Starts argv (argv[0] searched in PATH) with the given extra environment
// entries ("NAME=value"), waits for it, and measures it.
ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

}  // namespace mavik::bench
