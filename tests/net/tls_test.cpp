// TLS as the POP3 client meets it: the certificates it accepts and refuses
// (made at test time by a throwaway CA), the host-name rule of RFC 6125, and
// the French reason given for each refusal.

#include "net/asyncsocket.h"
#include "net/pop3client.h"

#include "support/blockingpop3.h"
#include "support/scriptedpop3server.h"
#include "support/testcertificates.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace mavik {
namespace {

using test::CertificateRequest;
using test::ScriptedPop3Server;
using test::TBlockingPop3Client;
using test::TestCertificates;
using test::TestKeyPair;

const std::string kGreet = "S: +OK ready\n";
const std::string kLogin = "C: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: LIST\nS: +OK\nS: .\n";
const std::string kStartTls = kGreet + "C: CAPA\nS: +OK\nS: STLS\nS: .\nC: STLS\nS: +OK begin\nstls\n";

// The standard certificates and those the rows below name, made once.
class Kit {
 public:
  static Kit& Get() {
    static Kit kit;
    return kit;
  }
  TestCertificates Certificates;
  std::map<std::string, TestKeyPair> Made;

  const TestKeyPair& Pair(const std::string& name) {
    if (name == "server") return Certificates.Server();
    if (name == "selfsigned") return Certificates.SelfSigned();
    if (name == "wronghost") return Certificates.WrongHost();
    return Made.at(name);
  }

 private:
  Kit() {
    const CertificateRequest requests[] = {
        {.Name = "cn-only-san-other", .CommonName = "localhost", .SubjectAltNames = "DNS:other.example"},
        {.Name = "san-only", .CommonName = "other.example", .SubjectAltNames = "DNS:localhost"},
        {.Name = "ip-san", .CommonName = "localhost", .SubjectAltNames = "IP:127.0.0.1,DNS:other.example"},
        {.Name = "ipv6-san", .CommonName = "localhost", .SubjectAltNames = "IP:::1,IP:2001:db8::5"},
        {.Name = "ip-as-dns", .CommonName = "127.0.0.1", .SubjectAltNames = "DNS:127.0.0.1"},
        {.Name = "cn-no-san", .CommonName = "localhost"},
        {.Name = "ip-only-other-cn", .CommonName = "other.example", .SubjectAltNames = "IP:127.0.0.1"},
        {.Name = "expired", .CommonName = "localhost", .SubjectAltNames = "DNS:localhost,IP:127.0.0.1",
         .NotBefore = "20200101000000Z", .NotAfter = "20200201000000Z"},
        {.Name = "future", .CommonName = "localhost", .SubjectAltNames = "DNS:localhost,IP:127.0.0.1",
         .NotBefore = "20900101000000Z", .NotAfter = "20900201000000Z"},
        {.Name = "selfsigned2", .CommonName = "localhost", .SubjectAltNames = "DNS:localhost,IP:127.0.0.1",
         .SelfSigned = true},
        {.Name = "wildcard", .CommonName = "localhost",
         .SubjectAltNames = "DNS:*.example.org,DNS:*.org,DNS:f*.example.net,DNS:www.Example.COM."},
        // The letters at the ends of the alphabet (the folding is the mail
        // library's, whose rows hold the bytes beside them).
        {.Name = "alphabet-ends", .CommonName = "localhost", .SubjectAltNames = "DNS:az-AZ.example"},
    };
    for (const CertificateRequest& r : requests) Made.emplace(r.Name.toStdString(), Certificates.Make(r));
  }
};

// ---- The host-name rule on its own ---------------------------------------

TEST(CertificateMatchesHost, FollowsRfc6125) {
  struct Case {
    const char* Certificate;
    const char* Host;
    bool Matches;
  };
  const Case cases[] = {
      {"server", "localhost", true},
      {"server", "LOCALHOST", true},
      {"server", "localhost.", true},
      {"server", "127.0.0.1", true},
      {"server", "127.0.0.2", false},
      {"server", "other.localhost", false},
      // Section 6.4.4: the CN is no identity once there is a DNS name.
      {"cn-only-san-other", "localhost", false},
      {"cn-only-san-other", "other.example", true},
      {"san-only", "localhost", true},
      {"san-only", "other.example", false},
      // An address matches only IP-address names, never a DNS name or the CN.
      {"ip-san", "127.0.0.1", true},
      {"ip-san", "localhost", false},
      {"ip-as-dns", "127.0.0.1", false},
      {"cn-no-san", "127.0.0.1", false},
      {"ipv6-san", "::1", true},
      {"ipv6-san", "2001:DB8:0:0:0:0:0:5", true},
      {"ipv6-san", "2001:db8::6", false},
      // An IPv4 address is not its IPv6-mapped form (RFC 5280 section 4.2.1.6).
      {"ip-san", "::ffff:127.0.0.1", false},
      // No DNS name at all: the CN is the identity (IP names do not count).
      {"cn-no-san", "localhost", true},
      {"ip-only-other-cn", "localhost", false},
      {"ip-only-other-cn", "other.example", true},
      {"ip-only-other-cn", "127.0.0.1", true},
      // Section 6.4.3: the wildcard is the whole left-most label, one label.
      {"wildcard", "mail.example.org", true},
      {"wildcard", "MAIL.Example.Org", true},
      {"wildcard", "example.org", false},
      {"wildcard", "a.mail.example.org", false},
      {"wildcard", "x.org", false},
      {"wildcard", "fa.example.net", false},
      {"wildcard", "www.example.com", true},
      {"wildcard", "localhost", false},
      // Case folds A to Z.
      {"alphabet-ends", "AZ-az.example", true},
      {"alphabet-ends", "az-az.example", true},
      {"alphabet-ends", "ay-ay.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Certificate) + " for " + c.Host);
    EXPECT_EQ(CertificateMatchesHost(Kit::Get().Pair(c.Certificate).Certificate, QString::fromUtf8(c.Host)),
              c.Matches);
  }
  EXPECT_FALSE(CertificateMatchesHost(QSslCertificate(), QStringLiteral("localhost")));
}

// ---- Connections: accepted, or refused with the French reason --------------

struct ConnectCase {
  const char* Name;
  const char* Certificate;  // presented by the server; empty: none (scripted fault)
  const char* Host;
  std::string Script = kGreet + kLogin;
  TSecurity Security = TSecurity::Tls;
  bool TrustTestCa = true;
  TTlsFailure Failure = TTlsFailure::None;  // None: the session logs in
  const char* Reason = "";                  // the French reason of the refusal
};

std::ostream& operator<<(std::ostream& out, const ConnectCase& c) { return out << c.Name; }

class TlsConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(TlsConnect, AcceptsOrRefusesWithItsReason) {
  const ConnectCase& c = GetParam();
  ScriptedPop3Server server(c.Security == TSecurity::StartTls ? kStartTls + kLogin : c.Script);
  if (*c.Certificate != '\0') {
    const TestKeyPair& pair = Kit::Get().Pair(c.Certificate);
    server.SetCertificate(pair.Certificate, pair.Key);
    server.SetImplicitTls(c.Security == TSecurity::Tls);
  }
  TBlockingPop3Client client;
  client.Host = QString::fromUtf8(c.Host);
  client.Port = server.Port();
  client.UserName = "alice";
  client.Password = "secret";
  client.Security = c.Security;
  client.SetTimeOut(5);
  if (c.TrustTestCa) client.AddCaCertificates(Kit::Get().Certificates.CaCertificates());

  const bool connected = client.Connect();
  const TClientConnection* socket = client.Talk()->ClientSocket()->Socket();
  if (c.Failure == TTlsFailure::None) {
    ASSERT_TRUE(connected) << client.LastError().toStdString();
    EXPECT_TRUE(client.Login());
    EXPECT_EQ(socket->TlsFailure(), TTlsFailure::None);
    EXPECT_TRUE(socket->TlsError().isEmpty());
    return;
  }
  EXPECT_FALSE(connected);
  EXPECT_EQ(client.LastFailure(), TPop3Failure::Tls);
  EXPECT_EQ(static_cast<int>(socket->TlsFailure()), static_cast<int>(c.Failure));
  EXPECT_EQ(socket->TlsError().toStdString(), c.Reason);
  EXPECT_EQ(client.LastError().toStdString(),
            "Connexion sécurisée au serveur " + std::string(c.Host) + " refusée : " + c.Reason);
  // The certificate of a refusal is kept for the user to look at.
  if (*c.Certificate != '\0' && c.Failure < TTlsFailure::ClosedByServer) {
    EXPECT_EQ(socket->PeerCertificate(), Kit::Get().Pair(c.Certificate).Certificate);
  }
  EXPECT_FALSE(server.Received("USER"));
  EXPECT_FALSE(server.Received("PASS"));
}

const char* const kSelfSigned = "le certificat du serveur est auto-signé";
const char* const kUnknownAuthority =
    "le certificat du serveur est émis par une autorité de certification inconnue";
const char* const kExpired = "le certificat du serveur a expiré";
const char* const kNotYetValid = "le certificat du serveur n'est pas encore valide";
const char* const kWrongHost = "le certificat du serveur est établi pour un autre nom";
const char* const kClosed = "le serveur a fermé la connexion pendant la négociation TLS";
const char* const kTooOld = "le serveur ne propose qu'une version trop ancienne de TLS (1.2 au moins est exigé)";
const char* const kNotTls = "le serveur ne répond pas en TLS sur ce port";

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsConnect,
    ::testing::Values(
        ConnectCase{.Name = "IssuedForTheName", .Certificate = "server", .Host = "localhost"},
        ConnectCase{.Name = "IssuedForTheAddress", .Certificate = "server", .Host = "127.0.0.1"},
        ConnectCase{.Name = "DnsNameMatchesCommonNameNot", .Certificate = "san-only", .Host = "localhost"},
        ConnectCase{.Name = "AddressInTheAltNames", .Certificate = "ip-san", .Host = "127.0.0.1"},
        ConnectCase{.Name = "CommonNameWithoutAltNames", .Certificate = "cn-no-san", .Host = "localhost"},
        ConnectCase{.Name = "StartTlsIssuedForTheName", .Certificate = "server", .Host = "localhost",
                    .Security = TSecurity::StartTls},
        ConnectCase{.Name = "CommonNameMatchesDnsNameNot", .Certificate = "cn-only-san-other",
                    .Host = "localhost", .Failure = TTlsFailure::WrongHost, .Reason = kWrongHost},
        ConnectCase{.Name = "StartTlsCommonNameMatchesDnsNameNot", .Certificate = "cn-only-san-other",
                    .Host = "localhost", .Security = TSecurity::StartTls, .Failure = TTlsFailure::WrongHost,
                    .Reason = kWrongHost},
        ConnectCase{.Name = "AddressOnlyAsDnsName", .Certificate = "ip-as-dns", .Host = "127.0.0.1",
                    .Failure = TTlsFailure::WrongHost, .Reason = kWrongHost},
        ConnectCase{.Name = "AddressNamesDoNotCoverTheName", .Certificate = "ip-san", .Host = "localhost",
                    .Failure = TTlsFailure::WrongHost, .Reason = kWrongHost},
        ConnectCase{.Name = "IssuedForAnotherHost", .Certificate = "wronghost", .Host = "localhost",
                    .Failure = TTlsFailure::WrongHost, .Reason = kWrongHost},
        ConnectCase{.Name = "SelfSigned", .Certificate = "selfsigned", .Host = "localhost",
                    .Failure = TTlsFailure::SelfSigned, .Reason = kSelfSigned},
        ConnectCase{.Name = "StartTlsSelfSigned", .Certificate = "selfsigned", .Host = "127.0.0.1",
                    .Security = TSecurity::StartTls, .Failure = TTlsFailure::SelfSigned, .Reason = kSelfSigned},
        ConnectCase{.Name = "UnknownAuthority", .Certificate = "server", .Host = "localhost",
                    .TrustTestCa = false, .Failure = TTlsFailure::UnknownAuthority, .Reason = kUnknownAuthority},
        ConnectCase{.Name = "Expired", .Certificate = "expired", .Host = "localhost",
                    .Failure = TTlsFailure::Expired, .Reason = kExpired},
        ConnectCase{.Name = "NotYetValid", .Certificate = "future", .Host = "localhost",
                    .Failure = TTlsFailure::NotYetValid, .Reason = kNotYetValid},
        ConnectCase{.Name = "ServerClosesDuringTheHandshake", .Certificate = "", .Host = "127.0.0.1",
                    .Script = "close\n", .Failure = TTlsFailure::ClosedByServer, .Reason = kClosed},
        ConnectCase{.Name = "ServerClosesInTheMiddleOfARecord", .Certificate = "", .Host = "127.0.0.1",
                    .Script = "pause 200\nR: \\x16\\x03\\x03\\x00\\x30\\x02\\x00\nclose\n",
                    .Failure = TTlsFailure::ClosedByServer, .Reason = kClosed},
        // What a server limited to TLS 1.1 answers a client that asks for 1.2
        // or later: a fatal protocol_version alert (RFC 8446 section 4.2.1).
        ConnectCase{.Name = "ProtocolTooOld", .Certificate = "", .Host = "127.0.0.1",
                    .Script = "pause 200\nR: \\x15\\x03\\x01\\x00\\x02\\x02\\x46\nclose\n",
                    .Failure = TTlsFailure::ProtocolTooOld, .Reason = kTooOld},
        ConnectCase{.Name = "PlainServer", .Certificate = "", .Host = "127.0.0.1", .Script = kGreet,
                    .Failure = TTlsFailure::NotTls, .Reason = kNotTls}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- The one certificate the user trusts ----------------------------------

// Exactly the trusted certificate passes whatever its faults; any other one
// meets the trust store and the host-name rule as before.
TEST(TlsTrust, AcceptsExactlyTheTrustedCertificate) {
  struct Case {
    const char* Trusted;    // whose digest is trusted; "" none
    const char* Presented;
    const char* Host;
    TTlsFailure Failure;
  };
  const Case cases[] = {
      {"selfsigned", "selfsigned", "localhost", TTlsFailure::None},
      {"selfsigned", "selfsigned", "127.0.0.1", TTlsFailure::None},
      // A renewed certificate of the same server is not the one trusted.
      {"selfsigned", "selfsigned2", "localhost", TTlsFailure::SelfSigned},
      {"", "selfsigned", "localhost", TTlsFailure::SelfSigned},
      // Trusted for its own faults, the name included.
      {"expired", "expired", "localhost", TTlsFailure::None},
      {"wronghost", "wronghost", "localhost", TTlsFailure::None},
      // The others keep the rules.
      {"selfsigned", "server", "localhost", TTlsFailure::None},
      {"selfsigned", "wronghost", "localhost", TTlsFailure::WrongHost},
      {"selfsigned", "cn-only-san-other", "localhost", TTlsFailure::WrongHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Trusted) + " trusted, " + c.Presented + " presented for " + c.Host);
    const TestKeyPair& presented = Kit::Get().Pair(c.Presented);
    ScriptedPop3Server server(kGreet + kLogin);
    server.SetCertificate(presented.Certificate, presented.Key);
    server.SetImplicitTls(true);
    TBlockingPop3Client client;
    client.Host = QString::fromUtf8(c.Host);
    client.Port = server.Port();
    client.UserName = "alice";
    client.Password = "secret";
    client.Security = TSecurity::Tls;
    client.SetTimeOut(5);
    client.AddCaCertificates(Kit::Get().Certificates.CaCertificates());
    TClientConnection* socket = client.Talk()->ClientSocket()->Socket();
    if (*c.Trusted != '\0') {
      socket->TrustedCertificate = Kit::Get().Pair(c.Trusted).Certificate.digest(QCryptographicHash::Sha256);
    }
    const bool connected = client.Connect();
    EXPECT_EQ(connected, c.Failure == TTlsFailure::None) << client.LastError().toStdString();
    EXPECT_EQ(static_cast<int>(socket->TlsFailure()), static_cast<int>(c.Failure));
    EXPECT_EQ(socket->PeerCertificate(), presented.Certificate);
    if (connected) {
      EXPECT_TRUE(client.Login());
    }
    EXPECT_EQ(server.Received("USER"), connected);
  }
}

}  // namespace
}  // namespace mavik
