// The security of a POP3 connection and its default port: the one
// definition that the POP3 client and the settings store both use.
#pragma once

namespace mavik {

// Values as stored in the "Securite" setting.
enum class TSecurity : int {
  None = 0,      // plain POP3 (default port 110); the password crosses in clear
  Tls = 1,       // TLS from the first byte (default port 995, RFC 8314)
  StartTls = 2,  // CAPA, then STLS, on the plain port (110); never falls back to clear text
};

inline constexpr int kPlainPort = 110;
inline constexpr int kTlsPort = 995;

// The port of a security when none is set.
constexpr int DefaultPort(TSecurity security) { return security == TSecurity::Tls ? kTlsPort : kPlainPort; }

}  // namespace mavik
