#include "peers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace mavik::bench {
namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

[[noreturn]] void Fail(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += std::string(": ") + buffer.data();
  } else if (errno != 0) {
    text += std::string(": ") + std::strerror(errno);
  }
  throw std::runtime_error(text);
}

// A connection, plain or TLS, with a read buffer.
class Connection {
 public:
  explicit Connection(const Endpoint& endpoint) {
    Fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Fd_ < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(endpoint.Port));
    ::inet_pton(AF_INET, endpoint.Address.c_str(), &address.sin_addr);
    if (::connect(Fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    if (!endpoint.Tls) return;
    Context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(Context_, TLS1_2_VERSION);
    SSL_CTX_set_mode(Context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_load_verify_locations(Context_, endpoint.CaFile.c_str(), nullptr) != 1) Fail("CA file");
    SSL_CTX_set_verify(Context_, SSL_VERIFY_PEER, nullptr);
    Ssl_ = SSL_new(Context_);
    SSL_set_tlsext_host_name(Ssl_, "localhost");
    SSL_set1_host(Ssl_, "localhost");
    SSL_set_fd(Ssl_, Fd_);
    if (SSL_connect(Ssl_) != 1) Fail("TLS handshake");
  }
  ~Connection() {
    if (Ssl_ != nullptr) SSL_free(Ssl_);
    if (Context_ != nullptr) SSL_CTX_free(Context_);
    if (Fd_ >= 0) ::close(Fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetNonBlocking() { ::fcntl(Fd_, F_SETFL, ::fcntl(Fd_, F_GETFL) | O_NONBLOCK); }
  int Fd() const { return Fd_; }

  // Blocking mode: all of it.
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = Write(bytes);
      if (n <= 0) Fail("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Bytes written, 0 when it would block; throws on failure.
  long Write(std::string_view bytes) {
    if (Ssl_ == nullptr) {
      const long n = ::send(Fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      if (n < 0) Fail("send");
      return n;
    }
    const int n = SSL_write(Ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) return n;
    const int error = SSL_get_error(Ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    Fail("SSL_write");
  }
  // Bytes read, 0 when it would block; throws on failure or end of stream.
  long Read(char* buffer, std::size_t size) {
    if (Ssl_ == nullptr) {
      const long n = ::recv(Fd_, buffer, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      if (n <= 0) Fail("recv");
      Received_ += n;
      return n;
    }
    const int n = SSL_read(Ssl_, buffer, static_cast<int>(size));
    if (n > 0) {
      Received_ += n;
      return n;
    }
    const int error = SSL_get_error(Ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    Fail("SSL_read");
  }

  // Blocking mode: one reply line (status line), from the buffer first.
  std::string ReadLine() {
    for (;;) {
      const std::size_t end = Pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = Pending_.substr(0, end);
        Pending_.erase(0, end + 2);
        return line;
      }
      Fill();
    }
  }
  // Blocking mode: the rest of a multi-line reply, kept.
  std::string ReadMultiLine(std::string statusLine) {
    std::string reply = statusLine + "\r\n";
    reply += Pending_;
    Pending_.clear();
    while (!EndsWithTerminator(reply)) {
      Fill();
      reply += Pending_;
      Pending_.clear();
    }
    return reply;
  }
  // Blocking mode: a whole multi-line reply, thrown away; its size. Like the
  // client under test, the end is found by the last bytes of each read.
  std::int64_t SkipMultiLine() {
    std::int64_t size = static_cast<std::int64_t>(Pending_.size());
    std::array<char, 5> tail{};
    std::size_t tailSize = 0;
    auto keepTail = [&](const char* data, std::size_t length) {
      if (length >= tail.size()) {
        std::memcpy(tail.data(), data + length - tail.size(), tail.size());
        tailSize = tail.size();
        return;
      }
      const std::size_t keep = std::min(tailSize, tail.size() - length);
      std::memmove(tail.data(), tail.data() + tailSize - keep, keep);
      std::memcpy(tail.data() + keep, data, length);
      tailSize = keep + length;
    };
    keepTail(Pending_.data(), Pending_.size());
    Pending_.clear();
    while (tailSize < tail.size() || std::string_view(tail.data(), tail.size()) != kTerminator) {
      const long n = Read(Buffer_.data(), Buffer_.size());
      if (n == 0) continue;
      size += n;
      keepTail(Buffer_.data(), static_cast<std::size_t>(n));
    }
    return size;
  }

  // Bytes read so far (after TLS).
  std::int64_t Received() const { return Received_; }

  std::array<char, 256 * 1024> Buffer_{};

 private:
  static bool EndsWithTerminator(const std::string& reply) {
    return reply.size() >= kTerminator.size() &&
           std::string_view(reply).substr(reply.size() - kTerminator.size()) == kTerminator;
  }
  void Fill() {
    const long n = Read(Buffer_.data(), Buffer_.size());
    Pending_.append(Buffer_.data(), static_cast<std::size_t>(n));
  }

  int Fd_ = -1;
  SSL_CTX* Context_ = nullptr;
  SSL* Ssl_ = nullptr;
  std::string Pending_;
  std::int64_t Received_ = 0;
};

void ExpectOk(const std::string& line, const char* what) {
  if (line.rfind("+OK", 0) != 0) throw std::runtime_error(std::string(what) + " refused: " + line);
}

// Message numbers of a LIST reply; adds up the sizes.
std::vector<int> Numbers(const std::string& listing, std::int64_t& listed) {
  std::vector<int> numbers;
  std::size_t start = listing.find("\r\n") + 2;
  while (start < listing.size()) {
    const std::size_t end = listing.find("\r\n", start);
    const std::string line = listing.substr(start, end - start);
    if (line == ".") break;
    numbers.push_back(std::stoi(line));
    listed += std::stoll(line.substr(line.find(' ') + 1));
    start = end + 2;
  }
  return numbers;
}

// Counts "\r\n.\r\n" in a stream of replies read piece by piece. Only
// multi-line replies follow one another here, and a reply never holds the
// terminator before its end (dot-stuffing), so each match is one reply.
class TerminatorCounter {
 public:
  int Feed(const char* data, std::size_t size) {
    int found = 0;
    // Matches that straddle the previous piece and this one.
    std::array<char, 8> seam{};
    std::memcpy(seam.data(), Tail_.data(), 4);
    const std::size_t head = std::min<std::size_t>(size, 4);
    std::memcpy(seam.data() + 4, data, head);
    for (std::size_t k = 0; k < 4 && k + kTerminator.size() <= 4 + head; ++k)
      if (std::string_view(seam.data() + k, kTerminator.size()) == kTerminator) ++found;
    for (const char* p = data; p + kTerminator.size() <= data + size;) {
      const void* hit = ::memmem(p, static_cast<std::size_t>(data + size - p), kTerminator.data(), kTerminator.size());
      if (hit == nullptr) break;
      ++found;
      p = static_cast<const char*>(hit) + kTerminator.size();
    }
    if (size >= 4) {
      std::memcpy(Tail_.data(), data + size - 4, 4);
    } else {
      std::memmove(Tail_.data(), Tail_.data() + size, 4 - size);
      std::memcpy(Tail_.data() + 4 - size, data, size);
    }
    return found;
  }

 private:
  std::array<char, 4> Tail_{};
};

// Sends commands (expected multi-line replies, none refused) while it reads
// their replies, so that neither side waits for the other; counts them in
// transfer. The connection is blocking again afterwards.
void Pipeline(Connection& connection, std::string_view commands, int expected, Transfer& transfer) {
  TerminatorCounter counter;
  connection.SetNonBlocking();
  while (transfer.Messages < expected) {
    if (!commands.empty()) commands.remove_prefix(static_cast<std::size_t>(connection.Write(commands)));
    for (;;) {
      const long n = connection.Read(connection.Buffer_.data(), connection.Buffer_.size());
      if (n == 0) break;
      transfer.Bytes += n;
      transfer.Messages += counter.Feed(connection.Buffer_.data(), static_cast<std::size_t>(n));
    }
    if (transfer.Messages >= expected) break;
    pollfd wait{connection.Fd(), static_cast<short>(POLLIN | (commands.empty() ? 0 : POLLOUT)), 0};
    ::poll(&wait, 1, 10000);
  }
  ::fcntl(connection.Fd(), F_SETFL, ::fcntl(connection.Fd(), F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

Transfer RunRawClient(const Endpoint& endpoint, RawMode mode) {
  Connection connection(endpoint);
  ExpectOk(connection.ReadLine(), "greeting");
  connection.WriteAll("USER " + endpoint.UserName + "\r\n");
  ExpectOk(connection.ReadLine(), "USER");
  connection.WriteAll("PASS " + endpoint.Password + "\r\n");
  ExpectOk(connection.ReadLine(), "PASS");
  Transfer transfer;
  connection.WriteAll("LIST\r\n");
  const std::string status = connection.ReadLine();
  ExpectOk(status, "LIST");
  const std::vector<int> numbers = Numbers(connection.ReadMultiLine(status), transfer.Listed);

  if (mode == RawMode::RoundTrip) {
    for (int number : numbers) {
      connection.WriteAll("RETR " + std::to_string(number) + "\r\n");
      transfer.Bytes += connection.SkipMultiLine();
      ++transfer.Messages;
    }
  } else {
    std::string commands;
    for (int number : numbers) commands += "RETR " + std::to_string(number) + "\r\n";
    Pipeline(connection, commands, static_cast<int>(numbers.size()), transfer);
  }
  connection.WriteAll("QUIT\r\n");
  ExpectOk(connection.ReadLine(), "QUIT");
  transfer.Received = connection.Received();
  return transfer;
}

Transfer RunRawCheck(const Endpoint& endpoint, const RawCheck& check) {
  Connection connection(endpoint);
  ExpectOk(connection.ReadLine(), "greeting");
  connection.WriteAll("USER " + endpoint.UserName + "\r\n");
  ExpectOk(connection.ReadLine(), "USER");
  connection.WriteAll("PASS " + endpoint.Password + "\r\n");
  ExpectOk(connection.ReadLine(), "PASS");
  Transfer transfer;
  int count = 0;
  if (check.Stat) {
    connection.WriteAll("STAT\r\n");
    const std::string status = connection.ReadLine();
    ExpectOk(status, "STAT");
    count = std::stoi(status.substr(4));
  } else {
    connection.WriteAll("LIST\r\n");
    const std::string status = connection.ReadLine();
    ExpectOk(status, "LIST");
    count = static_cast<int>(Numbers(connection.ReadMultiLine(status), transfer.Listed).size());
  }
  if (check.Uidl && count > 0) {
    connection.WriteAll("UIDL\r\n");
    const std::string status = connection.ReadLine();
    ExpectOk(status, "UIDL");
    connection.SkipMultiLine();
  }
  if (check.Headers && count > 0) {
    std::string commands;
    for (int number = 1; number <= count; ++number) commands += "TOP " + std::to_string(number) + " 0\r\n";
    Pipeline(connection, commands, count, transfer);
  }
  if (check.Header > 0) {
    connection.WriteAll("TOP " + std::to_string(check.Header) + " 0\r\n");
    const std::string status = connection.ReadLine();
    ExpectOk(status, "TOP");
    connection.SkipMultiLine();
    ++transfer.Messages;
  }
  connection.WriteAll("QUIT\r\n");
  ExpectOk(connection.ReadLine(), "QUIT");
  transfer.Received = connection.Received();
  return transfer;
}

namespace {

// Passes the bytes from `from` to `to`, each delayMs after it arrived; at
// the end of `from`, ends `to` for writing once all was passed on.
void Pump(int from, int to, int delayMs, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& bytes) {
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  std::array<char, 64 * 1024> buffer{};
  bool open = true;
  while (!stop && (open || !queue.empty())) {
    // Waits until the first queued chunk is due, to the nanosecond: a wait
    // rounded down to milliseconds would spin through the last one, and with
    // many links those spins take the processors that the client and the
    // server are measured on.
    std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
    if (!queue.empty()) wait = std::max(std::chrono::nanoseconds(0), queue.front().first - Clock::now());
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd in{open ? from : -1, POLLIN, 0};
    if (::ppoll(&in, 1, &timeout, nullptr) > 0 && (in.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const long n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        open = false;
      } else {
        queue.emplace_back(Clock::now() + std::chrono::milliseconds(delayMs),
                           std::string(buffer.data(), static_cast<std::size_t>(n)));
      }
    }
    while (!queue.empty() && queue.front().first <= Clock::now()) {
      std::string_view chunk = queue.front().second;
      bytes += chunk.size();
      while (!chunk.empty()) {
        const long n = ::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      queue.pop_front();
    }
  }
  ::shutdown(to, SHUT_WR);
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("proxy: connect");
  return fd;
}

}  // namespace

DelayProxy::DelayProxy(int targetPort, int delayMs) : TargetPort_(targetPort), DelayMs_(delayMs) {
  Listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (Listener_ < 0 || ::bind(Listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Listener_, 16) != 0 || ::getsockname(Listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    Fail("proxy: listen");
  Port_ = ntohs(address.sin_port);
  Acceptor_ = std::thread([this] { Accept(); });
}

DelayProxy::~DelayProxy() {
  Stop_ = true;
  Acceptor_.join();
  for (std::thread& pump : Pumps_) pump.join();
  for (int fd : Sockets_) ::close(fd);
  ::close(Listener_);
}

void DelayProxy::Accept() {
  while (!Stop_) {
    pollfd wait{Listener_, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const int client = ::accept(Listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int server = ConnectLoopback(TargetPort_);
    // A link passes bytes on as they come: no Nagle wait in the proxy itself.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Sockets_.push_back(client);
    Sockets_.push_back(server);
    Pumps_.emplace_back(Pump, client, server, DelayMs_, std::cref(Stop_), std::ref(Sent_));
    Pumps_.emplace_back(Pump, server, client, DelayMs_, std::cref(Stop_), std::ref(Received_));
  }
}

ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);

  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  std::array<char, 4096> buffer{};
  for (long n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;)
    run.Output.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace mavik::bench
