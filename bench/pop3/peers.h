#pragma once

// The reference clients of the POP3 benchmarks: two raw clients that log in,
// list and retrieve every message and throw the bytes away, a raw client of
// the check (the least a client asks to know what is new), and a runner for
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
  std::int64_t Received = 0;  // every byte the session read, greeting to QUIT's reply (raw clients only)
};

enum class RawMode {
  RoundTrip,  // one RETR, then its whole reply, then the next RETR
  Pipelined,  // every RETR sent at once (RFC 2449 PIPELINING), replies read as they come
};

// Logs in (USER, PASS), lists, retrieves messages 1..count in the given mode
// and quits. Throws std::runtime_error on any refusal or I/O failure.
Transfer RunRawClient(const Endpoint& endpoint, RawMode mode);

// What the raw client of a check asks between PASS and QUIT.
struct RawCheck {
  bool Stat = true;      // STAT; false: LIST, its reply read whole
  bool Uidl = true;      // then UIDL, its reply read whole
  bool Headers = false;  // then TOP n 0 of every message, sent at once, replies read as they come
  int Header = 0;        // then, when not 0, TOP Header 0
};

// Logs in (USER, PASS), asks what check says, each reply checked and thrown
// away, and quits; Messages counts the TOP replies. Throws
// std::runtime_error on any refusal or I/O failure.
Transfer RunRawCheck(const Endpoint& endpoint, const RawCheck& check);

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
