// The security of a connection, the mail protocols and their default ports:
// the one definition that the clients and the settings store all use.
#pragma once

namespace mavik {

// Values as stored in the "Securite" setting.
enum class TSecurity : int {
  None = 0,      // plain (POP3 110, IMAP 143); the password crosses in clear
  Tls = 1,       // TLS from the first byte (POP3 995, IMAP 993; RFC 8314)
  StartTls = 2,  // STLS (POP3) or STARTTLS (IMAP) on the plain port; never falls back to clear text
};

// The protocol of an account.
enum class TProtocol : int {
  Pop3,  // RFC 1939
  Imap,  // RFC 3501
};

// How an account signs in; values as stored in "Authentification".
enum class TAuthentication : int {
  Password = 0,  // the user name and password (the missing default)
  OAuth2 = 1,    // an OAuth2 access token (RFC 6749) through SASL XOAUTH2 or OAUTHBEARER
};

inline constexpr int kPlainPort = 110;      // POP3 (RFC 1939)
inline constexpr int kTlsPort = 995;        // POP3 over TLS (RFC 8314)
inline constexpr int kImapPlainPort = 143;  // IMAP, plain and STARTTLS (RFC 3501)
inline constexpr int kImapTlsPort = 993;    // IMAP over TLS (RFC 8314)

// The port of a protocol and a security when none is set.
constexpr int DefaultPort(TProtocol protocol, TSecurity security) {
  const bool tls = security == TSecurity::Tls;
  if (protocol == TProtocol::Imap) return tls ? kImapTlsPort : kImapPlainPort;
  return tls ? kTlsPort : kPlainPort;
}

}  // namespace mavik
