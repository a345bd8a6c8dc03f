// TAsyncSocket: the order of its events for each way a connection goes, the
// error hook, the setters' rules, and the keep-alive of each connection.

#include "net/asyncsocket.h"

#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace mavik {
namespace {

using test::ScriptedPop3Server;

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  return QTest::qWaitFor(done, ms);
}

// Records every event of a socket as one word, "|" where SetActive returned.
struct Recorder {
  explicit Recorder(TAsyncSocket& socket, int errorCodeLeft = 0) : Socket(socket) {
    auto note = [this](const char* name) {
      return [this, name](TAbstractAsyncSocket* sender, TCustomConnection* connection) {
        EXPECT_EQ(sender, &Socket);
        EXPECT_EQ(connection, Socket.Socket());
        Add(name);
        if (std::string(name) == "Disconnect") ActiveInDisconnect = Socket.Active();
      };
    };
    socket.OnLookup = note("Lookup");
    socket.OnConnecting = note("Connecting");
    socket.OnConnect = note("Connect");
    socket.OnDisconnect = note("Disconnect");
    socket.OnRead = note("Read");
    socket.OnWrite = note("Write");
    socket.OnError = [this, errorCodeLeft](QObject* sender, TCustomConnection*, TErrorEvent event,
                                           int& code) {
      EXPECT_EQ(sender, &Socket);
      LastCode = code;
      Add("Error" + std::to_string(static_cast<int>(event)));
      code = errorCodeLeft;
    };
  }
  void Add(const std::string& word) {
    if (!Events.empty()) Events += ' ';
    Events += word;
  }
  bool Has(const std::string& word) const {
    return (" " + Events + " ").find(" " + word + " ") != std::string::npos;
  }

  TAsyncSocket& Socket;
  std::string Events;
  int LastCode = 0;
  bool ActiveInDisconnect = true;
};

struct EventCase {
  const char* Name;
  enum Target { Listening, Closed, Unresolvable, Nothing } To;
  bool ByName;         // "localhost" rather than 127.0.0.1
  const char* Until;   // the event that ends the wait
  const char* Events;  // all events, "|" where SetActive returned
  bool ActiveAfter;
};

std::ostream& operator<<(std::ostream& out, const EventCase& c) {
  return out << c.Name;
}

class SocketEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(SocketEvents, ComeInOrder) {
  const EventCase& c = GetParam();
  ScriptedPop3Server server("S: +OK hello\nclose\n");
  quint16 closedPort;
  {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    closedPort = gone.serverPort();
  }
  TAsyncSocket socket;
  Recorder record(socket);
  switch (c.To) {
    case EventCase::Listening:
    case EventCase::Closed:
      if (c.ByName) {
        socket.SetHost(QStringLiteral("localhost"));
      } else {
        socket.SetAddress(QStringLiteral("127.0.0.1"));
      }
      socket.SetPort(c.To == EventCase::Listening ? server.Port() : closedPort);
      break;
    case EventCase::Unresolvable:
      socket.SetHost(QStringLiteral("nosuch.invalid"));
      socket.SetPort(110);
      break;
    case EventCase::Nothing: break;
  }
  socket.SetActive(true);
  record.Add("|");
  EXPECT_TRUE(WaitFor([&] { return record.Has(c.Until); }, 10000)) << record.Events;
  // Nothing else follows.
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(record.Events, c.Events);
  EXPECT_EQ(socket.Active(), c.ActiveAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, SocketEvents,
    ::testing::Values(EventCase{"NumericAddress", EventCase::Listening, false, "Disconnect",
                                "Lookup Connecting | Connect Write Read Disconnect", false},
                      EventCase{"HostName", EventCase::Listening, true, "Disconnect",
                                "Lookup | Connecting Connect Write Read Disconnect", false},
                      EventCase{"Refused", EventCase::Closed, false, "Error3", "Lookup Connecting | Error3",
                                false},
                      EventCase{"Unresolvable", EventCase::Unresolvable, true, "Disconnect",
                                "Lookup | Error6 Disconnect", false}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.Name; });

TEST(AsyncSocket, NoAddressCallsTheHookThenDropsThenRaises) {
  TAsyncSocket socket;
  Recorder record(socket, 1110);
  try {
    socket.SetActive(true);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Aucune adresse spécifiée");
  }
  EXPECT_EQ(record.Events, "Lookup Error6 Disconnect");
  EXPECT_EQ(record.LastCode, kNoAddressErrorCode);
}

TEST(AsyncSocket, HookThatClearsTheCodeSuppressesTheException) {
  TAsyncSocket socket;
  Recorder record(socket, 0);
  EXPECT_NO_THROW(socket.SetActive(true));
  EXPECT_EQ(record.Events, "Lookup Error6 Disconnect");
  EXPECT_FALSE(socket.Active());
}

TEST(AsyncSocket, ErrorLeftByTheHookGoesToTheErrorReport) {
  quint16 port;
  {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    port = gone.serverPort();
  }
  std::string reported;
  SetAsyncErrorHandler([&](const std::exception& e) { reported = e.what(); });
  TAsyncSocket socket;
  Recorder record(socket, 77);
  socket.SetAddress(QStringLiteral("127.0.0.1"));
  socket.SetPort(port);
  socket.SetActive(true);
  EXPECT_TRUE(WaitFor([&] { return !reported.empty(); }));
  SetAsyncErrorHandler(nullptr);
  EXPECT_EQ(reported, "Erreur socket asynchrone 77");
}

TEST(AsyncSocket, PeerCloseIsOneDisconnectAndLaterCallsAnswerZero) {
  ScriptedPop3Server server("S: +OK hello\nclose\n");
  TAsyncSocket socket;
  Recorder record(socket);
  socket.SetAddress(QStringLiteral("127.0.0.1"));
  socket.SetPort(server.Port());
  socket.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return record.Has("Disconnect"); }));
  EXPECT_FALSE(record.ActiveInDisconnect);
  char buffer[16];
  EXPECT_EQ(socket.Socket()->SendData("QUIT\r\n", 6), 0);
  EXPECT_EQ(socket.Socket()->ReceiveData(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.Socket()->BytesAvailable(), 0);
}

// A peer that reads nothing: the kernel buffers fill, then SendData answers
// "would block" without reporting an error.
TEST(AsyncSocket, SendDataIntoAFullBufferAnswersMinusOneWithoutAnError) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  TAsyncSocket socket;
  Recorder record(socket);
  socket.SetAddress(QStringLiteral("127.0.0.1"));
  socket.SetPort(server.serverPort());
  socket.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return socket.Active(); }));
  const std::string chunk(1 << 20, 'x');
  int answer = 0;
  for (int i = 0; i < 256 && answer != -1; ++i) {
    answer = socket.Socket()->SendData(chunk.data(), static_cast<int>(chunk.size()));
    if (answer != -1) {
      ASSERT_EQ(answer, static_cast<int>(chunk.size()));
    }
  }
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(record.Events.find("Error"), std::string::npos) << record.Events;
  EXPECT_TRUE(socket.Active());
}

// Bytes that came in clear and were not read yet (a reply forged after the
// server's "+OK" to STLS) must not come out of ReceiveData as if the TLS
// connection had brought them.
TEST(AsyncSocket, StartTlsDiscardsTheUnreadClearBytes) {
  test::TestCertificates certificates;
  ScriptedPop3Server server("S: +OK hi\nC: STLS\nR: +OK begin\\r\\n+OK forged\\r\\n\nstls\nS: +OK secured\n");
  server.SetCertificate(certificates.Server().Certificate, certificates.Server().Key);
  TAsyncSocket socket;
  Recorder record(socket);  // reads nothing
  bool secured = false;
  socket.OnSecured = [&](TAbstractAsyncSocket*, TCustomConnection*) { secured = true; };
  socket.Socket()->ExtraCaCertificates = certificates.CaCertificates();
  socket.SetAddress(QStringLiteral("127.0.0.1"));
  socket.SetPort(server.Port());
  socket.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return socket.Active() && socket.Socket()->BytesAvailable() > 0; }));
  ASSERT_EQ(socket.Socket()->SendData("STLS\r\n", 6), 6);
  const std::string clear = "+OK hi\r\n+OK begin\r\n+OK forged\r\n";
  ASSERT_TRUE(WaitFor([&] { return socket.Socket()->BytesAvailable() >= static_cast<int>(clear.size()); }));
  ASSERT_TRUE(socket.Socket()->StartTls());
  ASSERT_TRUE(WaitFor([&] { return secured; })) << socket.Socket()->TlsError().toStdString();
  const std::string after = "+OK secured\r\n";
  ASSERT_TRUE(WaitFor([&] { return socket.Socket()->BytesAvailable() >= static_cast<int>(after.size()); }));
  std::string got(static_cast<std::size_t>(socket.Socket()->BytesAvailable()), '\0');
  got.resize(static_cast<std::size_t>(
      std::max(socket.Socket()->ReceiveData(got.data(), static_cast<int>(got.size())), 0)));
  EXPECT_EQ(got, after);
  EXPECT_TRUE(socket.Socket()->IsEncrypted());
}

TEST(AsyncSocket, DeactivatingDuringTheLookupDoesNothing) {
  ScriptedPop3Server server("S: +OK hello\nsilence\n");
  TAsyncSocket socket;
  Recorder record(socket);
  socket.SetHost(QStringLiteral("localhost"));
  socket.SetPort(server.Port());
  socket.SetActive(true);
  socket.SetActive(false);
  EXPECT_TRUE(WaitFor([&] { return record.Has("Read"); })) << record.Events;
  EXPECT_TRUE(socket.Active());
  socket.SetActive(false);
  EXPECT_FALSE(socket.Active());
  EXPECT_TRUE(record.Has("Disconnect"));
}

TEST(AsyncSocket, SettersWhileActive) {
  ScriptedPop3Server server("S: +OK hello\nsilence\n");
  TAsyncSocket socket;
  Recorder record(socket);
  socket.SetHost(QStringLiteral("LocalHost"));
  socket.SetPort(server.Port());
  socket.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return socket.Active(); }));
  EXPECT_NO_THROW(socket.SetHost(QStringLiteral("localhost")));  // same name, other case
  EXPECT_EQ(socket.Host(), QStringLiteral("LocalHost"));
  EXPECT_NO_THROW(socket.SetPort(server.Port()));
  for (const std::function<void()>& change : std::vector<std::function<void()>>{
           [&] { socket.SetHost(QStringLiteral("example.org")); },
           [&] { socket.SetAddress(QStringLiteral("127.0.0.2")); },
           [&] { socket.SetService(QStringLiteral("pop3")); }, [&] { socket.SetPort(server.Port() + 1); },
           [&] { socket.SetClientType(TClientType::ctBlocking); }}) {
    try {
      change();
      ADD_FAILURE() << "no exception";
    } catch (const ESocketError& e) {
      EXPECT_STREQ(e.what(), "Modification de valeur impossible lorsque le socket est actif");
    }
  }
  try {
    socket.Socket()->Open(QString(), QStringLiteral("127.0.0.1"), QString(), server.Port(),
                          TClientType::ctNonBlocking);
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Socket déjà ouvert");
  }
}

#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT) && !defined(_WIN32)
struct KeepAliveCase {
  const char* Name;
  bool Tls;
  bool Reopened;  // the option holds on the socket of a second connection too
};

void PrintTo(const KeepAliveCase& c, std::ostream* out) { *out << c.Name; }

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

int SocketOption(qintptr descriptor, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(static_cast<int>(descriptor), level, name, &value, &size) != 0) return -2;
  return value;
}

// What the kernel holds for the connected socket: idle 60 s, then 6 probes
// 10 s apart, so a dead peer is found within two minutes.
TEST_P(KeepAlive, IsOnForEveryConnection) {
  const KeepAliveCase& c = GetParam();
  test::TestCertificates certificates;
  ScriptedPop3Server server("S: +OK hi\nsilence\n");
  if (c.Tls) {
    server.SetCertificate(certificates.Server().Certificate, certificates.Server().Key);
    server.SetImplicitTls(true);
  }
  TAsyncSocket socket;
  Recorder record(socket);
  socket.Socket()->UseTls = c.Tls;
  socket.Socket()->ExtraCaCertificates = certificates.CaCertificates();
  socket.SetAddress(QStringLiteral("127.0.0.1"));
  socket.SetPort(server.Port());
  EXPECT_EQ(socket.Socket()->Descriptor(), -1);
  socket.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return socket.Active(); })) << record.Events;
  if (c.Reopened) {
    socket.SetActive(false);
    ASSERT_FALSE(socket.Active());
    EXPECT_EQ(socket.Socket()->Descriptor(), -1);
    socket.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return socket.Active(); })) << record.Events;
  }
  const qintptr descriptor = socket.Socket()->Descriptor();
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(SocketOption(descriptor, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(SocketOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(SocketOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

INSTANTIATE_TEST_SUITE_P(Connections, KeepAlive,
                         ::testing::Values(KeepAliveCase{"Plain", false, false},
                                           KeepAliveCase{"Tls", true, false},
                                           KeepAliveCase{"Reopened", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });
#endif

}  // namespace
}  // namespace mavik
