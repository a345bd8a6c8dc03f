// The Dovecot harness itself, driven by a bare blocking POP3 client, so that a
// fault of the harness is not mistaken for a fault of the POP3 client.
#include "support/dovecotserver.h"

#include <QDir>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mavik::test::DovecotOptions;
using mavik::test::DovecotServer;
using mavik::test::ServerCertificate;

class LineClient {
 public:
  explicit LineClient(const QList<QSslCertificate>& ca = {}) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!ca.isEmpty()) config.setCaCertificates(ca);
    Socket.setSslConfiguration(config);
  }
  bool ConnectPlain(quint16 port) {
    Socket.connectToHost(DovecotServer::Address(), port);
    return Socket.waitForConnected(5000);
  }
  bool ConnectTls(const QString& host, quint16 port) {
    Socket.connectToHostEncrypted(host, port);
    return Socket.waitForEncrypted(5000);
  }
  bool StartTls() {
    Socket.startClientEncryption();
    return Socket.waitForEncrypted(5000);
  }
  std::string Line() {
    while (!Socket.canReadLine())
      if (!Socket.waitForReadyRead(5000)) return {};
    return Socket.readLine().toStdString();
  }
  std::string Command(const std::string& line) {
    Socket.write(QByteArray::fromStdString(line + "\r\n"));
    Socket.waitForBytesWritten(5000);
    return Line();
  }
  // The lines of a multi-line reply up to the "." line, without it.
  std::string Body() {
    std::string body;
    for (std::string line = Line(); !line.empty() && line != ".\r\n"; line = Line()) body += line;
    return body;
  }
  QSslSocket Socket;
};

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> messages;
  for (int i = 1; i <= count; ++i)
    messages.push_back("From: sender" + std::to_string(i) + "@example.org\nSubject: number " +
                       std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n");
  return messages;
}

TEST(DovecotServer, ServesTheMailboxOverPlainStartTlsAndImplicitTls) {
  DovecotServer server;
  server.SetMailbox("alice", Numbered(3));

  LineClient plain;
  ASSERT_TRUE(plain.ConnectPlain(server.PlainPort()));
  EXPECT_EQ(plain.Line().rfind("+OK", 0), 0u);
  EXPECT_EQ(plain.Command("USER alice").rfind("+OK", 0), 0u);
  EXPECT_EQ(plain.Command("PASS secret").rfind("+OK", 0), 0u);
  EXPECT_EQ(plain.Command("RETR 2").rfind("+OK", 0), 0u);
  EXPECT_EQ(plain.Body(), "From: sender2@example.org\r\nSubject: number 2\r\n\r\nbody 2\r\n");
  EXPECT_EQ(plain.Command("QUIT").rfind("+OK", 0), 0u);

  LineClient stls(server.CaCertificates());
  ASSERT_TRUE(stls.ConnectPlain(server.PlainPort()));
  stls.Line();
  EXPECT_EQ(stls.Command("STLS").rfind("+OK", 0), 0u);
  ASSERT_TRUE(stls.StartTls()) << stls.Socket.errorString().toStdString();
  EXPECT_EQ(stls.Command("USER alice").rfind("+OK", 0), 0u);
  EXPECT_EQ(stls.Command("PASS secret").rfind("+OK", 0), 0u);
  EXPECT_EQ(stls.Command("LIST").rfind("+OK", 0), 0u);
  EXPECT_EQ(stls.Body().size(), 3u * 6u);  // "n 6x\r\n" three times

  for (const QString& host : {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")}) {
    LineClient tls(server.CaCertificates());
    ASSERT_TRUE(tls.ConnectTls(host, server.TlsPort())) << tls.Socket.errorString().toStdString();
    EXPECT_EQ(tls.Line().rfind("+OK", 0), 0u);
  }
  EXPECT_TRUE(server.WaitForLog("Login: user=<alice>"));
  EXPECT_TRUE(DovecotServer::Eventually([&] {
    const std::string sent = server.ClientBytes();
    return sent.find("USER alice\r\n") != std::string::npos && sent.find("RETR 2\r\n") != std::string::npos;
  }));
}

TEST(DovecotServer, CertificatesThatTheTestCaDoesNotVouchForAreRefused) {
  struct Case {
    const char* Name;
    ServerCertificate Certificate;
    QSslError::SslError Expected;
  };
  for (const Case& c : {Case{"self-signed", ServerCertificate::SelfSigned, QSslError::SelfSignedCertificate},
                        Case{"wrong host", ServerCertificate::WrongHost, QSslError::HostNameMismatch}}) {
    SCOPED_TRACE(c.Name);
    DovecotOptions options;
    options.Certificate = c.Certificate;
    DovecotServer server(options);
    LineClient tls(server.CaCertificates());
    EXPECT_FALSE(tls.ConnectTls(QStringLiteral("localhost"), server.TlsPort()));
    bool found = false;
    for (const QSslError& error : tls.Socket.sslHandshakeErrors()) found = found || error.error() == c.Expected;
    EXPECT_TRUE(found) << tls.Socket.errorString().toStdString();
    EXPECT_TRUE(server.WaitForLog("TLS handshaking"));
  }
}

TEST(DovecotServer, ReplacedMailboxKeepsTheGivenOrderAndRestartKeepsIt) {
  DovecotOptions options;
  options.Users = {{"alice", "secret"}, {"bob", "other"}};
  DovecotServer server(options);
  server.SetMailbox("alice", Numbered(1));
  server.SetMailbox("alice", Numbered(25));
  EXPECT_EQ(server.MailboxSize("alice"), 25);
  EXPECT_EQ(server.MailboxSize("bob"), 0);

  auto subjectOf = [&](int number) {
    LineClient client;
    EXPECT_TRUE(client.ConnectPlain(server.PlainPort()));
    client.Line();
    client.Command("USER alice");
    client.Command("PASS secret");
    client.Command("RETR " + std::to_string(number));
    const std::string body = client.Body();
    return body.substr(body.find("Subject: "), body.find("\r\n\r\n") - body.find("Subject: "));
  };
  EXPECT_EQ(subjectOf(1), "Subject: number 1");
  EXPECT_EQ(subjectOf(10), "Subject: number 10");
  EXPECT_EQ(subjectOf(25), "Subject: number 25");

  server.Stop();
  EXPECT_FALSE(server.IsRunning());
  LineClient refused;
  EXPECT_FALSE(refused.ConnectPlain(server.PlainPort()));
  server.Start();
  EXPECT_EQ(subjectOf(25), "Subject: number 25");

  LineClient bob;
  ASSERT_TRUE(bob.ConnectPlain(server.PlainPort()));
  bob.Line();
  bob.Command("USER bob");
  EXPECT_EQ(bob.Command("PASS secret").rfind("-ERR", 0), 0u);
}

TEST(DovecotServer, DeliveredMailboxIsListedWithTheSizesOfItsNamesInTheGivenOrder) {
  DovecotServer server;
  server.SetMailbox("alice", Numbered(3));
  // LF, CR LF, both, and a first line that is empty; then enough messages
  // that the order is not that of a single digit.
  std::vector<std::string> messages = {"Subject: lf\n\nbody\n", "Subject: crlf\r\n\r\nbody\r\n",
                                       "Subject: mixed\r\n\nbody\n", "\nbody\n"};
  for (const std::string& numbered : Numbered(8)) messages.push_back(numbered);
  server.SetDeliveredMailbox("alice", messages);
  EXPECT_EQ(server.MailboxSize("alice"), 12);

  QStringList sizes;
  for (const QString& name : QDir(server.Directory() + QStringLiteral("/home/alice/Maildir/new")).entryList(QDir::Files))
    sizes << name.section(u',', 1);
  sizes.sort();
  EXPECT_TRUE(sizes.contains(QStringLiteral("S=18,W=21")));
  EXPECT_TRUE(sizes.contains(QStringLiteral("S=23,W=23")));
  EXPECT_TRUE(sizes.contains(QStringLiteral("S=22,W=24")));
  EXPECT_TRUE(sizes.contains(QStringLiteral("S=6,W=8")));

  LineClient client;
  ASSERT_TRUE(client.ConnectPlain(server.PlainPort()));
  client.Line();
  client.Command("USER alice");
  EXPECT_EQ(client.Command("PASS secret").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Command("LIST 1"), "+OK 1 21\r\n");
  EXPECT_EQ(client.Command("LIST 3"), "+OK 3 24\r\n");
  EXPECT_EQ(client.Command("LIST 4"), "+OK 4 8\r\n");
  EXPECT_EQ(client.Command("RETR 3").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Body(), "Subject: mixed\r\n\r\nbody\r\n");
  EXPECT_EQ(client.Command("RETR 12").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Body(), "From: sender8@example.org\r\nSubject: number 8\r\n\r\nbody 8\r\n");
  EXPECT_EQ(client.Command("LIST 13").rfind("-ERR", 0), 0u);
}

// The generated mailbox is written from one buffer that each call
// overwrites: a message must be on disk before the next is asked for. The
// larger address space must be a setting that Dovecot starts with.
TEST(DovecotServer, GeneratedMailboxIsWrittenOneMessageAtATimeUnderALargerAddressSpace) {
  DovecotOptions options;
  options.VszLimitMb = 2048;
  DovecotServer server(options);
  std::string buffer;
  std::vector<std::size_t> asked;
  server.SetDeliveredMailbox("alice", 12, [&](std::size_t i) {
    asked.push_back(i);
    buffer = "Subject: generated " + std::to_string(i) + "\n\nbody " + std::string(i, 'x') + "\n";
    return std::string_view(buffer);
  });
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(server.MailboxSize("alice"), 12);

  LineClient client;
  ASSERT_TRUE(client.ConnectPlain(server.PlainPort()));
  client.Line();
  client.Command("USER alice");
  EXPECT_EQ(client.Command("PASS secret").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Command("RETR 1").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Body(), "Subject: generated 0\r\n\r\nbody \r\n");
  EXPECT_EQ(client.Command("RETR 12").rfind("+OK", 0), 0u);
  EXPECT_EQ(client.Body(), "Subject: generated 11\r\n\r\nbody xxxxxxxxxxx\r\n");
  EXPECT_EQ(client.Command("LIST 12"), "+OK 12 43\r\n");
}

TEST(DovecotServer, InstancesRunSideBySide) {
  DovecotServer first;
  DovecotServer second;
  EXPECT_NE(first.PlainPort(), second.PlainPort());
  EXPECT_NE(first.Directory(), second.Directory());
  first.SetMailbox("alice", Numbered(2));
  second.SetMailbox("alice", Numbered(5));
  for (auto* server : {&first, &second}) {
    LineClient client;
    ASSERT_TRUE(client.ConnectPlain(server->PlainPort()));
    client.Line();
    client.Command("USER alice");
    client.Command("PASS secret");
    const std::string stat = client.Command("LIST");
    EXPECT_NE(stat.find(server == &first ? "2 messages" : "5 messages"), std::string::npos) << stat;
  }
}

}  // namespace
