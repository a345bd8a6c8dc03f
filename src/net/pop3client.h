// The POP3 session (RFC 1939 subset: USER, PASS, LIST, RETR, DELE, QUIT),
// with TLS from the first byte (RFC 8314) or STARTTLS (CAPA, STLS; RFC 2449,
// RFC 2595).
//
// Every operation sends its commands through the conversation, waits for the
// replies (the event loop keeps running meanwhile) and returns a success
// flag: server refusals, time-outs, TLS failures and lost connections are
// reported through that flag and LastFailure()/LastError(), never as
// exceptions. The only exceptions are those of the socket layer when opening
// fails at once (ESocketError) and those of the message component's Fill.
// One operation at a time: do not call into the client from a handler that
// runs during a wait.
//
// The password is sent only after the server's certificate was verified
// (Tls, StartTls) and never appears in LastError() or any other text.
#pragma once

#include "net/socketconversation.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mail {
class TMailMessage;
}

namespace mavik {

// Values as stored in the "Securite" setting.
enum class TSecurity : int {
  None = 0,      // plain POP3 (default port 110); the password crosses in clear
  Tls = 1,       // TLS from the first byte (default port 995)
  StartTls = 2,  // CAPA, then STLS, on the plain port (110); never falls back to clear text
};

// What ended the last failed operation; None after a success.
enum class TPop3Failure {
  None,
  NotReady,    // not connected / not logged in / already open / no host
  Lookup,      // the host name could not be resolved
  Connection,  // refused, reset or otherwise failed at the socket level
  Tls,         // TLS handshake or certificate verification failed (before USER)
  NoStls,      // StartTls: the server does not offer STLS, or refused it
  TimeOut,     // TimeOut seconds passed without data
  Refused,     // the server answered with something other than "+OK"
  Closed,      // the server closed the connection
  TooLarge,    // the reply outgrew the bound for its kind; the connection was closed
};

// Request kinds handed to the conversation.
namespace pop3kind {
inline constexpr std::uint8_t Greeting = 1;
inline constexpr std::uint8_t User = 2;
inline constexpr std::uint8_t Pass = 3;
inline constexpr std::uint8_t List = 5;
inline constexpr std::uint8_t Retr = 6;
inline constexpr std::uint8_t Dele = 7;
inline constexpr std::uint8_t Quit = 14;
inline constexpr std::uint8_t Capa = 15;
inline constexpr std::uint8_t Stls = 16;
inline constexpr std::uint8_t Handshake = 17;
}  // namespace pop3kind

// Bounds of a reply: a single-line reply may hold this many bytes; a
// multi-line reply its listed size plus kMaxMultiLineExtra.
inline constexpr std::int64_t kMaxSingleLineReply = 64 * 1024;
inline constexpr std::int64_t kMaxMultiLineExtra = 64 * 1024 * 1024;
// LIST lines with a message number above this are ignored.
inline constexpr int kMaxMessageNumber = 1000000;

class TPop3Client : public QObject {
  Q_OBJECT
 public:
  explicit TPop3Client(QObject* parent = nullptr);
  // Closes an open connection without sending anything.
  ~TPop3Client() override;

  // Settings, read by the next Connect / Login.
  QString Host;          // host name or numeric IPv4 address
  int Port = 110;        // TCP port; see DefaultPort()
  std::string UserName;  // argument of USER, sent as stored
  std::string Password;  // argument of PASS, sent as stored, never shown
  TSecurity Security = TSecurity::None;
  bool DeleteOnRetrieve = false;  // DELE after each successful RETR
  // Receives each retrieved message (Reset, then Fill); not owned; may be null.
  mail::TMailMessage* MailMessage = nullptr;

  // 110, or 995 for Tls.
  static int DefaultPort(TSecurity security) { return security == TSecurity::Tls ? 995 : 110; }

  // Limit of silence in seconds (0: none); the conversation's TimeOut.
  int TimeOut() const;
  void SetTimeOut(int seconds);
  // Progress while a RETR reply arrives whose listed size is above 0:
  // Total the listed size, Current the bytes received so far (status line and
  // terminator included, so Current can end above Total).
  TProgressEvent OnProgress() const;
  void SetOnProgress(TProgressEvent handler);

  // Trusts these CA certificates too (besides the system's store) for Tls and
  // StartTls. Kept for every later connection.
  void AddCaCertificates(const QList<QSslCertificate>& certificates);

  // Opens the connection to Host:Port and accepts the "+OK" greeting; with
  // StartTls also runs CAPA, STLS and the handshake. False when already
  // connected, when a connection is still open, when Host is empty, or on any
  // failure (then the connection attempt is ended: nothing is left open).
  // Raises ESocketError only when the socket layer fails at once.
  bool Connect();
  // USER, PASS, then LIST (MessageCount, MessageSizes). Returns LoggedIn():
  // true once the password was accepted, even when LIST then failed (then
  // MessageCount and MessageSizes are unchanged).
  bool Login();
  // RETR Number: LastMessage() gets the message without its status line and
  // terminator, dot-unstuffed, lines ending in CR LF; then MailMessage (when
  // set) is Reset and Filled with it (exceptions of Fill propagate). With
  // DeleteOnRetrieve, DELE follows; its outcome does not change the result
  // (LastFailure() then tells whether DELE failed).
  // False: LastMessage() empty, MailMessage untouched.
  bool Retrieve(int Number);
  // DELE Number.
  bool Delete(int Number);
  // Sends QUIT when connected, then always closes the connection and resets
  // the state, so the session is ended whatever happened before. True only
  // when QUIT was answered "+OK".
  bool Quit();
  // Closes the connection (or the attempt) at once without sending anything,
  // and resets the state.
  void Abort();

  bool Connected() const { return Connected_; }
  bool LoggedIn() const { return LoggedIn_; }
  // Number of the last message listed; 0 for an empty mailbox; -1 while no
  // listing has been read (or its last line had no usable number).
  int MessageCount() const { return MessageCount_; }
  // Size in octets by message number; entry 0 holds 0; numbers not listed
  // hold 0; empty until a listing with MessageCount > 0 was read.
  const std::vector<std::int32_t>& MessageSizes() const { return MessageSizes_; }
  // The last retrieved message (bytes).
  const std::string& LastMessage() const { return LastMessage_; }

  TPop3Failure LastFailure() const { return LastFailure_; }
  // Readable reason of the last failure (French, for the user); empty after a
  // success. Never holds the password or the server's reply text.
  QString LastError() const { return LastError_; }

  // The conversation, created and owned by the client.
  TSocketConversation* Talk() const { return Talk_.get(); }

 private:
  void CheckReply(std::uint8_t Kind, const std::string& Reply, bool& Success);
  void CheckData(std::uint8_t Kind, std::string_view Data, bool& Success);
  void TalkFailure(std::uint8_t Kind, std::uint8_t Status);
  void TalkClosed();

  bool Exchange(std::string_view request, std::string_view terminator, std::uint8_t kind,
                std::int64_t maxSize);
  bool StartTlsSession();
  void ReadListing(const std::string& reply);
  bool SessionOpen() const;
  void ResetState();
  void SetFailure(TPop3Failure failure);
  void ClearFailure();

  std::unique_ptr<TSocketConversation> Talk_;
  QList<QSslCertificate> CaCertificates_;
  bool Connected_ = false;
  bool LoggedIn_ = false;
  int MessageCount_ = -1;
  std::vector<std::int32_t> MessageSizes_;
  std::string LastMessage_;
  TPop3Failure LastFailure_ = TPop3Failure::None;
  TPop3Failure PendingFailure_ = TPop3Failure::None;  // set by the callbacks during a wait
  QString LastError_;
};

}  // namespace mavik
