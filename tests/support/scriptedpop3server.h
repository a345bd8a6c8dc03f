#pragma once

// An in-process POP3 server for tests, driven by a script, for the faults
// that a real server will not produce (split and trickled replies, silence,
// hostile listings, oversized replies, forged STLS replies...).
//
// It listens on 127.0.0.1, port 0 (a free port), and runs on the thread that
// created it: it acts only while that thread processes events, which the
// client does while it waits for a reply.
//
// A script is one directive a line; blank lines and lines starting with '#'
// are skipped, leading spaces are ignored:
//   S: text       send text and CR LF
//   R: text       send text as it is (no CR LF added)
//                 In S: and R: texts, \r \n \t \0 \\ and \xHH stand for the byte.
//   C: text       wait for the next line from the client (CR LF removed) and
//                 check that it equals text; a final '*' matches any rest
//                 ("C: USER *", "C: *"). A mismatch is recorded (ScriptErrors)
//                 and ends the connection.
//   split N       the following sends go out in pieces of N bytes, one write
//                 each, `gap` ms apart (so that they arrive as separate reads)
//   bytes         same as split 1
//   gap MS        the pause between pieces (default 30)
//   trickle MS    the following sends go out one byte every MS ms
//   whole         back to one write per send (the default)
//   pause MS      wait MS ms
//   quiet MS      wait MS ms; a client line that no C: took yet, received
//                 before or during the wait, is a script error (a client
//                 that must wait for a reply before it sends more)
//   silence       send nothing more and ignore the client; the connection
//                 stays open until the client closes it
//   close         close the connection (after what was sent went out)
//   stls          start the server side of the TLS handshake (after what was
//                 sent went out); the script goes on once it succeeded
//   fill N        send N bytes of message lines (76 'x' and CR LF each; the
//                 last line may be shorter), never a line starting with '.'
//   endless       send 'A' bytes without any line end until the client closes
//   garbage N     send N pseudo-random bytes (fixed seed)
//   listing N     send N scan listing lines "1 100" .. "N 100", each with CR LF
//   seesaw N      send N pairs of scan listing lines "1000000 1" and "1 1"
// When the script ends, the connection stays open; later client lines are
// still recorded.

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mavik::test {

class ScriptedSession;

class ScriptedPop3Server : public QTcpServer {
  Q_OBJECT
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit ScriptedPop3Server(std::string_view script = {}, QObject* parent = nullptr);
  ~ScriptedPop3Server() override;

  // The script of every following connection.
  void SetScript(std::string_view script);
  // Connection i (from 0, counted from now) gets scripts[i]; the last one
  // serves any further connection.
  void SetScripts(std::vector<std::string> scripts);
  // The certificate and key the server presents for `stls` and implicit TLS.
  void SetCertificate(const QSslCertificate& certificate, const QSslKey& key);
  // Every connection speaks TLS from its first byte (the script starts once
  // the handshake succeeded).
  void SetImplicitTls(bool on) { ImplicitTls_ = on; }

  quint16 Port() const { return serverPort(); }
  static QString Address() { return QStringLiteral("127.0.0.1"); }

  // Every line the clients sent, CR LF removed, all connections in order.
  const std::vector<std::string>& ReceivedLines() const { return Received_; }
  // True when some received line starts with prefix.
  bool Received(std::string_view prefix) const;
  // Connections accepted so far.
  int ConnectionCount() const { return Connections_; }
  // Script mismatches and server-side TLS failures, one a line; empty when none.
  std::string ScriptErrors() const { return Errors_; }
  // True when the script of the latest connection has run to its end.
  bool ScriptDone() const;
  // True while the latest connection is open.
  bool ConnectionOpen() const;

 protected:
  void incomingConnection(qintptr handle) override;

 private:
  friend class ScriptedSession;
  std::vector<std::string> Scripts_;
  std::size_t NextScript_ = 0;
  QSslCertificate Certificate_;
  QSslKey Key_;
  bool ImplicitTls_ = false;
  std::vector<std::string> Received_;
  std::string Errors_;
  int Connections_ = 0;
  std::vector<std::unique_ptr<ScriptedSession>> Sessions_;
};

}  // namespace mavik::test
