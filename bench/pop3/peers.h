#pragma once

// The reference clients of the POP3 benchmark: two raw clients that log in,
// list and retrieve every message and throw the bytes away, and a runner for
// the external clients (Python's poplib, mpop) that reports their CPU time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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
  // STAT and UIDL instead of LIST and no retrieval: a repeat check with
  // nothing new (Bytes: UIDL's reply)
  Ids,
};

// Logs in (USER, PASS), lists, retrieves messages 1..count in the given mode
// (Ids: STAT and UIDL only) and quits. Throws std::runtime_error on any refusal or I/O failure.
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

// A TCP proxy on 127.0.0.1 (a free port) to 127.0.0.1:targetPort that holds
// every byte delayMs milliseconds in each direction before it passes it on:
// a link with a round trip of twice that, and no limit of bandwidth. Serves
// any number of connections, each on two threads, until destroyed.
class DelayProxy {
 public:
  DelayProxy(int targetPort, int delayMs);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;
  int Port() const { return Port_; }
  // Bytes passed on so far, both directions of every link.
  std::uint64_t Bytes() const { return Sent_ + Received_; }
  // Of those, the bytes from the clients to the target, and back.
  std::uint64_t SentBytes() const { return Sent_; }
  std::uint64_t ReceivedBytes() const { return Received_; }

 private:
  void Accept();

  int TargetPort_;
  int DelayMs_;
  int Listener_ = -1;
  int Port_ = 0;
  std::atomic<bool> Stop_{false};
  std::atomic<std::uint64_t> Sent_{0};      // from the clients to the target
  std::atomic<std::uint64_t> Received_{0};  // from the target to the clients
  std::thread Acceptor_;
  std::vector<std::thread> Pumps_;
  std::vector<int> Sockets_;
};

}  // namespace mavik::bench
