// TPop3Client against a real Dovecot on loopback, started by each test: the
// three security modes, a 10 MB message, refused passwords and certificates
// that must be refused before USER is sent.
#include "support/blockingpop3.h"
#include "support/dovecotserver.h"

#include "mail/message.h"
#include "net/pop3client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using mavik::TPop3Client;
using mavik::TPop3Failure;
using mavik::TSecurity;
using mavik::test::DovecotOptions;
using mavik::test::DovecotServer;
using mavik::test::TBlockingPop3Client;
using mavik::test::ServerCertificate;

constexpr const char* kPassword = "secret";

// The last retrieved message as its reader parses it.
struct Parsed : mail::TMailMessage {
  explicit Parsed(const TPop3Client& client) { Fill(client.LastMessage(), true); }
};

// The message as a POP3 server sends it, before dot-stuffing: LF becomes CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string SmallMessage(int number) {
  return "From: =?iso-8859-1?q?Andr=E9?= Sender " + std::to_string(number) + " <andre" + std::to_string(number) +
         "@example.org>\n"
         "To: alice@example.org\n"
         "Subject: message " + std::to_string(number) + "\n"
         "\n"
         "Lines that the server must dot-stuff:\n"
         ".\n"
         "..\n"
         ".leading dot\n"
         "end\n";
}

// About 10 MB: a base64 attachment of 7.5 MB in 76-character lines.
std::string LargeMessage() {
  std::string message =
      "From: Big Sender <big@example.org>\r\n"
      "Subject: ten megabytes\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "See the attachment.\r\n"
      "--b\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"big.bin\"\r\n"
      "\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  while (message.size() < 10 * 1000 * 1000) message += line;
  message += "--b--\r\n";
  return message;
}

struct Mode {
  const char* Name;
  TSecurity Security;
  bool TlsPort;
  const char* Host;
};

const Mode kModes[] = {
    {"plain", TSecurity::None, false, "127.0.0.1"},
    {"implicit TLS by name", TSecurity::Tls, true, "localhost"},
    {"implicit TLS by address", TSecurity::Tls, true, "127.0.0.1"},
    {"STARTTLS", TSecurity::StartTls, false, "localhost"},
};

void Configure(TPop3Client& client, const DovecotServer& server, const Mode& mode, bool trustTestCa = true) {
  client.Host = QString::fromLatin1(mode.Host);
  client.Port = mode.TlsPort ? server.TlsPort() : server.PlainPort();
  client.Security = mode.Security;
  client.UserName = "alice";
  client.Password = kPassword;
  client.SetTimeOut(20);
  if (trustTestCa) client.AddCaCertificates(server.CaCertificates());
}

int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(Pop3Dovecot, SessionInEveryMode) {
  DovecotServer server;
  std::vector<std::string> messages{SmallMessage(1), LargeMessage(), SmallMessage(3)};
  server.SetMailbox("alice", messages);

  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.Name);
    TBlockingPop3Client client;
    Configure(client, server, mode);
    std::vector<std::pair<int, int>> progress;
    client.SetOnProgress([&](QObject*, std::int32_t total, std::int32_t current) { progress.emplace_back(total, current); });

    ASSERT_TRUE(client.Connect()) << client.LastError().toStdString();
    EXPECT_TRUE(client.Connected());
    ASSERT_TRUE(client.Login()) << client.LastError().toStdString();
    EXPECT_TRUE(client.LoggedIn());
    ASSERT_EQ(client.MessageCount(), 3);
    ASSERT_EQ(client.MessageSizes().size(), 4u);
    EXPECT_EQ(client.MessageSizes()[0], 0);
    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(client.MessageSizes()[i + 1], static_cast<std::int32_t>(WithCrLf(messages[i]).size())) << i;

    for (int number : {1, 3}) {
      progress.clear();
      ASSERT_TRUE(client.Retrieve(number)) << client.LastError().toStdString();
      // Dovecot stuffed the dot lines; they come back as they were stored.
      EXPECT_EQ(client.LastMessage(), WithCrLf(messages[static_cast<std::size_t>(number - 1)]));
      const Parsed parsed(client);
      EXPECT_EQ(parsed.GetSubject(), "message " + std::to_string(number));
      EXPECT_EQ(parsed.GetFromName(), "Andr\xE9 Sender " + std::to_string(number));
      EXPECT_EQ(parsed.GetFromAddress(), "andre" + std::to_string(number) + "@example.org");
    }

    progress.clear();
    ASSERT_TRUE(client.Retrieve(2)) << client.LastError().toStdString();
    EXPECT_EQ(client.LastMessage().size(), messages[1].size());
    EXPECT_TRUE(client.LastMessage() == messages[1]);
    EXPECT_EQ(Parsed(client).GetSubject(), "ten megabytes");
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.size(), 10u);  // a 10 MB reply arrives in many reads
    EXPECT_EQ(progress.front().first, client.MessageSizes()[2]);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    EXPECT_GE(progress.back().second, progress.back().first);

    EXPECT_FALSE(client.Retrieve(4));  // Dovecot refuses a number it did not list
    EXPECT_TRUE(client.LastMessage().empty());

    EXPECT_TRUE(client.Quit());
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.LoggedIn());
    EXPECT_EQ(client.MessageCount(), -1);
  }
  // One login per mode, each with the protection it asked for.
  ASSERT_TRUE(server.WaitForLog("Disconnected: Logged out", 4)) << server.Log();
  const std::string log = server.Log();
  EXPECT_EQ(Count(log, "Login: user=<alice>"), 4) << log;
  EXPECT_EQ(Count(log, "user=<alice>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid="), 4) << log;
  EXPECT_EQ(Count(log, ", TLS, session="), 3) << log;
  EXPECT_EQ(Count(log, "Disconnected: Logged out"), 4) << log;

  // On the wire, USER and PASS crossed in clear only in the plain session
  // (the mail processes' logs hold the decrypted commands after login, so
  // every session shows its LIST). The STARTTLS session sent CAPA and STLS,
  // then a TLS handshake record (type 22).
  ASSERT_TRUE(DovecotServer::Eventually([&] { return Count(server.ClientBytes(), "LIST\r\n") == 4; }));
  const std::string sent = server.ClientBytes();
  EXPECT_EQ(Count(sent, "USER alice\r\n"), 1);
  EXPECT_EQ(Count(sent, std::string("PASS ") + kPassword + "\r\n"), 1);
  ASSERT_EQ(Count(sent, "CAPA\r\nSTLS\r\n"), 1);
  const std::size_t afterStls = sent.find("CAPA\r\nSTLS\r\n") + 12;
  ASSERT_LT(afterStls, sent.size());
  EXPECT_EQ(sent[afterStls], '\x16');
}

// UIDL, TOP, Peek and the pipelined batches (Dovecot announces PIPELINING)
// in every mode.
TEST(Pop3Dovecot, UniqueIdsHeadersAndBatchesInEveryMode) {
  DovecotServer server;
  std::vector<std::string> messages{SmallMessage(1), LargeMessage(), SmallMessage(3)};
  server.SetMailbox("alice", messages);
  const auto header = [](const std::string& message) {
    const std::string text = WithCrLf(message);
    return text.substr(0, text.find("\r\n\r\n") + 4);
  };
  std::vector<std::string> firstIds;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.Name);
    TBlockingPop3Client client;
    Configure(client, server, mode);
    ASSERT_TRUE(client.Connect()) << client.LastError().toStdString();
    ASSERT_TRUE(client.Login()) << client.LastError().toStdString();

    ASSERT_TRUE(client.ReadUniqueIds()) << client.LastError().toStdString();
    const std::vector<std::string> ids = client.UniqueIds();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "");
    for (int n = 1; n <= 3; ++n) {
      EXPECT_FALSE(ids[std::size_t(n)].empty()) << n;
      std::string id;
      ASSERT_TRUE(client.UniqueId(n, id));
      EXPECT_EQ(id, ids[std::size_t(n)]);
    }
    EXPECT_NE(ids[1], ids[2]);
    // The same mailbox keeps its ids from one session to the next.
    if (firstIds.empty()) firstIds = ids;
    EXPECT_EQ(ids, firstIds);

    ASSERT_TRUE(client.RetrieveHeader(2)) << client.LastError().toStdString();
    EXPECT_EQ(client.LastMessage(), header(messages[1]));
    EXPECT_EQ(Parsed(client).GetSubject(), "ten megabytes");

    std::vector<std::string> seen;
    ASSERT_TRUE(client.RetrieveHeaders({3, 1, 2, 3}, [&](int number, bool ok) {
      EXPECT_TRUE(ok) << number;
      EXPECT_EQ(client.LastMessage(), header(messages[std::size_t(number - 1)]));
      seen.push_back(Parsed(client).GetSubject());
    })) << client.LastError().toStdString();
    EXPECT_EQ(seen, (std::vector<std::string>{"message 3", "message 1", "ten megabytes", "message 3"}));
    EXPECT_TRUE(client.HasCapability("pipelining"));
    EXPECT_TRUE(client.HasCapability("TOP"));

    seen.clear();
    ASSERT_TRUE(client.RetrieveMessages({1, 4, 2, 3}, [&](int number, bool ok) {
      EXPECT_EQ(ok, number != 4) << number;
      if (ok) {
        EXPECT_TRUE(client.LastMessage() == WithCrLf(messages[std::size_t(number - 1)])) << number;
      }
      seen.push_back(ok ? Parsed(client).GetSubject() : "-");
    })) << client.LastError().toStdString();
    EXPECT_EQ(seen, (std::vector<std::string>{"message 1", "-", "ten megabytes", "message 3"}));

    ASSERT_TRUE(client.Peek(3));
    EXPECT_EQ(client.LastMessage(), WithCrLf(messages[2]));
    EXPECT_FALSE(client.PeekUsedRetrieve());
    client.ReleaseMessage();
    EXPECT_TRUE(client.LastMessage().empty());
    EXPECT_TRUE(client.Quit());
  }
}

TEST(Pop3Dovecot, PlainSessionSendsExactlyTheDocumentedCommands) {
  DovecotServer server;
  server.SetMailbox("alice", {SmallMessage(1), SmallMessage(2)});
  TBlockingPop3Client client;
  Configure(client, server, kModes[0]);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.Retrieve(2));
  ASSERT_TRUE(client.Retrieve(1));
  ASSERT_TRUE(client.Quit());
  ASSERT_TRUE(server.WaitForLog("Disconnected: Logged out"));
  // The probe of the harness sent the first QUIT.
  const std::string expected = std::string("QUIT\r\nUSER alice\r\nPASS ") + kPassword +
                                      "\r\nLIST\r\nRETR 2\r\nRETR 1\r\nQUIT\r\n";
  DovecotServer::Eventually([&] { return server.ClientBytes() == expected; });
  EXPECT_EQ(server.ClientBytes(), expected);
}

TEST(Pop3Dovecot, WrongPasswordIsRefusedInEveryMode) {
  DovecotServer server;
  server.SetMailbox("alice", {SmallMessage(1)});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.Name);
    TBlockingPop3Client client;
    Configure(client, server, mode);
    client.Password = "not-the-password";
    ASSERT_TRUE(client.Connect()) << client.LastError().toStdString();
    EXPECT_FALSE(client.Login());
    EXPECT_FALSE(client.LoggedIn());
    EXPECT_EQ(client.MessageCount(), -1);
    EXPECT_EQ(client.LastFailure(), TPop3Failure::Refused);
    EXPECT_EQ(client.LastError().toStdString().find("not-the-password"), std::string::npos);
    EXPECT_FALSE(client.Retrieve(1));
    client.Quit();
    EXPECT_FALSE(client.Connected());
    // The right password on a new connection still works: no lock-out.
    client.Password = kPassword;
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.Login());
    EXPECT_EQ(client.MessageCount(), 1);
    EXPECT_TRUE(client.Quit());
  }
  ASSERT_TRUE(server.WaitForLog("Password mismatch", 4)) << server.Log();
  EXPECT_EQ(Count(server.Log(), "Password mismatch"), 4) << server.Log();
}

// The client must end the connection during the handshake, before USER: the
// server's log shows the handshake failing and no login attempt, and the
// only clear text that the server received is the probe, CAPA and STLS.
TEST(Pop3Dovecot, UntrustedCertificatesAreRefusedBeforeUser) {
  struct Case {
    const char* Name;
    ServerCertificate Certificate;
    bool TrustTestCa;
    const char* Host;
  };
  const Case cases[] = {
      {"self-signed", ServerCertificate::SelfSigned, true, "localhost"},
      {"issued for another host", ServerCertificate::WrongHost, true, "localhost"},
      {"test CA not trusted", ServerCertificate::Trusted, false, "localhost"},
  };
  for (const Case& c : cases) {
    DovecotOptions options;
    options.Certificate = c.Certificate;
    DovecotServer server(options);
    server.SetMailbox("alice", {SmallMessage(1)});
    for (const Mode& base : {kModes[1], kModes[3]}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + base.Name);
      Mode mode = base;
      mode.Host = c.Host;
      TBlockingPop3Client client;
      Configure(client, server, mode, c.TrustTestCa);
      EXPECT_FALSE(client.Connect());
      EXPECT_EQ(client.LastFailure(), TPop3Failure::Tls);
      EXPECT_FALSE(client.LastError().isEmpty());
      EXPECT_EQ(client.LastError().toStdString().find(kPassword), std::string::npos);
      EXPECT_FALSE(client.Connected());
      EXPECT_FALSE(client.Login());
      // Nothing was left open: a new attempt gets as far as the handshake again.
      EXPECT_FALSE(client.Connect());
      EXPECT_EQ(client.LastFailure(), TPop3Failure::Tls);
    }
    // Two modes, two attempts each.
    ASSERT_TRUE(server.WaitForLog("TLS handshaking", 4)) << server.Log();
    const std::string log = server.Log();
    EXPECT_EQ(log.find("user=<alice>"), std::string::npos) << log;
    EXPECT_EQ(log.find("Login:"), std::string::npos) << log;
    EXPECT_EQ(log.find("auth failed"), std::string::npos) << log;
    // Clear text: the probe's QUIT, then CAPA and STLS of the two STARTTLS
    // attempts; everything else is TLS records.
    DovecotServer::Eventually([&] { return Count(server.ClientBytes(), "CAPA\r\nSTLS\r\n") == 2; });
    const std::string sent = server.ClientBytes();
    EXPECT_EQ(sent.find("USER"), std::string::npos);
    EXPECT_EQ(sent.find("PASS"), std::string::npos);
    EXPECT_EQ(sent.rfind("QUIT\r\n", 0), 0u);
    EXPECT_EQ(Count(sent, "CAPA\r\nSTLS\r\n"), 2);
  }
}

TEST(Pop3Dovecot, SecondSessionSeesTheReplacedMailbox) {
  DovecotServer server;
  server.SetMailbox("alice", {SmallMessage(1), SmallMessage(2)});
  TBlockingPop3Client client;
  Configure(client, server, kModes[3]);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 2);
  ASSERT_TRUE(client.Quit());

  server.SetMailbox("alice", {SmallMessage(7), SmallMessage(8), SmallMessage(9)});
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 3);
  ASSERT_TRUE(client.Retrieve(3));
  EXPECT_EQ(Parsed(client).GetSubject(), "message 9");
  ASSERT_TRUE(client.Quit());

  server.SetMailbox("alice", {});
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 0);
  EXPECT_TRUE(client.MessageSizes().empty());
  EXPECT_TRUE(client.Quit());
}

// RFC 1939 section 6: DELE marks, QUIT expunges; a session that ends without
// QUIT deletes nothing.
TEST(Pop3Dovecot, DeleteOnRetrieveTakesEffectAtQuitOnly) {
  DovecotServer server;
  server.SetMailbox("alice", {SmallMessage(1), SmallMessage(2)});
  TBlockingPop3Client client;
  Configure(client, server, kModes[0]);
  client.DeleteOnRetrieve = true;

  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.Retrieve(1));
  client.Abort();
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 2);
  ASSERT_TRUE(client.Retrieve(2));
  EXPECT_FALSE(client.Retrieve(2));  // already marked as deleted in this session
  ASSERT_TRUE(client.Quit());

  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 1);
  ASSERT_TRUE(client.Retrieve(1));
  EXPECT_NE(client.LastMessage().find("Subject: message 1\r\n"), std::string::npos);
  EXPECT_TRUE(client.Quit());
}

TEST(Pop3Dovecot, StoppedServerIsUnreachableAndComesBack) {
  DovecotServer server;
  server.SetMailbox("alice", {SmallMessage(1)});
  server.Stop();
  TBlockingPop3Client client;
  Configure(client, server, kModes[1]);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(client.LastFailure(), TPop3Failure::Connection);
  server.Start();
  Configure(client, server, kModes[1]);
  ASSERT_TRUE(client.Connect()) << client.LastError().toStdString();
  ASSERT_TRUE(client.Login());
  EXPECT_EQ(client.MessageCount(), 1);
  EXPECT_TRUE(client.Quit());
}

}  // namespace
