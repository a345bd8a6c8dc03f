// The event-driven TCP client socket that the POP3 session talks through.
//
// Opening returns at once; the host-name lookup (QHostInfo), the connection
// (QTcpSocket, or QSslSocket for TLS), arriving data and the end of the
// connection are reported later as events. Events run on the GUI thread, from
// its event loop, never from inside the call that caused them unless stated.
//
// Order of the events for one connection by host name: OnLookup (inside the
// assignment of Active), name resolution, OnConnecting, TCP handshake (and
// the TLS handshake with UseTls), OnConnect, OnWrite, one OnRead for each
// arrival of data, OnDisconnect once at the end. With a numeric Address,
// OnLookup and OnConnecting both run inside the assignment of Active.
//
// Errors: every failure of this layer raises ESocketError, unless the error
// hook that is called first (TCustomConnection::ErrorHook) sets the error
// code to 0. For send, receive and lookup failures and for a missing address
// the hook runs first, then the connection is dropped (the disconnect event
// included), then the exception is raised if the code is still not 0. For
// errors carried by notifications (connect, TLS handshake, a reset
// connection) the hook runs and nothing is dropped by this layer, except
// after a failed StartTls. Exceptions raised while a notification is handled
// go to the handler set with SetAsyncErrorHandler and never reach code that
// is waiting.
//
// TLS: UseTls makes the connection TLS from its first byte (the connect event
// fires once the handshake succeeded); StartTls() upgrades an open plain
// connection. Certificates are checked against the system's trust store plus
// the extra CA certificates given; once the handshake is done, the host name
// (or the numeric address when Host is empty) is checked by
// CertificateMatchesHost, never by Qt's own rule. TLS 1.2 or later. The one
// exception is TrustedCertificate: that exact certificate is accepted whatever
// the trust store and the names say. Other certificate errors are never
// ignored: a failed handshake is an error event (eeConnect, code
// kTlsHandshakeErrorCode), TlsFailure() and TlsError() tell why and
// PeerCertificate() holds what the server presented.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

class QSslSocket;
class QHostInfo;

namespace mavik {

// Every failure raised by the socket layer; what() is the UTF-8 message text.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Error kinds; the conversation stores these ordinals in its Status.
enum class TErrorEvent : std::uint8_t {
  eeGeneral = 0,
  eeSend = 1,
  eeReceive = 2,
  eeConnect = 3,
  eeDisconnect = 4,
  eeAccept = 5,
  eeLookup = 6,
};

// ctNonBlocking (event-driven) is the only mode this program uses.
enum class TClientType { ctNonBlocking, ctBlocking };

// Error codes handed to the error hook. Socket errors are
// kSocketErrorBase + QAbstractSocket::SocketError (never 0).
inline constexpr int kSocketErrorBase = 10000;
inline constexpr int kNoAddressErrorCode = 1110;                      // open without host nor address
inline constexpr int kHostNotFoundErrorCode = 11001;                  // lookup found no address
inline constexpr int kBadAddressErrorCode = 10022;                    // Address is not a numeric address
inline constexpr int kTlsHandshakeErrorCode = kSocketErrorBase + 13;  // SslHandshakeFailedError

// Why a TLS handshake failed. When a certificate has several faults, the
// first of this order is reported.
enum class TTlsFailure : std::uint8_t {
  None,
  SelfSigned,          // the server's certificate is signed by its own key
  UnknownAuthority,    // issued by an authority the trust store does not hold
  Expired,
  NotYetValid,
  WrongHost,           // not issued for the name (or address) connected to
  InvalidCertificate,  // any other fault of the certificate or its chain
  ClosedByServer,      // the server ended the connection during the handshake
  ProtocolTooOld,      // the server offers no TLS version from 1.2 on
  NotTls,              // the server does not answer in TLS (a plain port)
  HandshakeFailed,     // any other failure of the handshake
};

// The French reason for failure, as shown to the user; empty for None only.
QString TlsFailureText(TTlsFailure failure);
// True for the failures that lie in the certificate the server presented
// (SelfSigned to InvalidCertificate): the ones a user may choose to trust.
constexpr bool IsCertificateFailure(TTlsFailure failure) {
  return failure >= TTlsFailure::SelfSigned && failure <= TTlsFailure::InvalidCertificate;
}

// RFC 6125 section 6: true when certificate is issued for host. An address
// (IPv4 or IPv6) matches only the certificate's IP-address names; a name
// matches its DNS names when it has any (a wildcard only as the whole
// left-most label, over one label, with two labels or more after it), and
// its common names only when it has no DNS name. ASCII case is ignored; a
// name is compared in its ASCII (punycode) form.
bool CertificateMatchesHost(const QSslCertificate& certificate, const QString& host);

class TCustomConnection;
class TAbstractAsyncSocket;

// Sender: the component; Socket: its connection object.
using TSocketNotifyEvent = std::function<void(TAbstractAsyncSocket* Sender, TCustomConnection* Socket)>;
// Sender: the component (OnError) or the connection object (ErrorHook).
// Setting ErrorCode to 0 suppresses the exception that would follow.
using TSocketErrorEvent =
    std::function<void(QObject* Sender, TCustomConnection* Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

// Exceptions raised while a notification or a lookup completion is handled
// (the error hook left the code non-zero) go to this handler, which the
// program points at its error report; by default they are printed as Qt
// warnings. They never reach the code that is waiting.
void SetAsyncErrorHandler(std::function<void(const std::exception&)> handler);

// The socket events a connection object reports to its component.
enum class TSocketEvent { seLookup, seConnecting, seConnect, seDisconnect, seRead, seWrite, seSecured };

// The connection object: holds the socket handle and does the work.
class TCustomConnection : public QObject {
  Q_OBJECT
 public:
  // An invalid handle.
  static constexpr int InvalidHandle = 0;

  explicit TCustomConnection(QObject* parent = nullptr);
  // Detaches EventHook first (no events during destruction), then drops the
  // connection if it is connected.
  ~TCustomConnection() override;

  // Bytes accepted for sending; -1 when the send buffer is full (nothing was
  // sent, no error reported) or after an error whose report was suppressed;
  // 0 when not connected.
  int SendData(const char* Buffer, int Count);
  // Bytes read (0 when the peer has closed or nothing is there); -1 after an
  // error whose report was suppressed; 0 when not connected.
  int ReceiveData(char* Buffer, int Count);
  // Bytes waiting to be read; 0 when not connected.
  int BytesAvailable() const;
  // Fires the disconnect event and closes Handle when it is the current
  // handle; cancels a pending lookup in any case.
  virtual void DropConnection(int Handle);

  int Handle() const { return Handle_; }
  bool IsConnected() const { return IsConnected_; }
  // The operating system's descriptor of the current socket; -1 when there
  // is none (before an open, after the connection is dropped). TCP keep-alive
  // is on from the moment its TCP connection is up (for TLS, before the
  // handshake), with netlimits.h's kKeepAlive* idle time, interval and probe
  // count where the system lets a socket set them.
  qintptr Descriptor() const;
  // Address and port of the peer once resolved; null / 0 when closed.
  QHostAddress PeerAddress() const { return PeerAddress_; }
  quint16 PeerPort() const { return PeerPort_; }

  // Reports socket events to the component. Filled by the component.
  std::function<void(TSocketEvent)> EventHook;
  // Called first on every error, with Sender and Socket both this object.
  // The component fills it to forward to its OnError; an owner may replace it.
  TSocketErrorEvent ErrorHook;

  // Why the last TLS handshake failed; None (and an empty text) when it did
  // not fail. Reset by every open and every StartTls.
  TTlsFailure TlsFailure() const { return TlsFailure_; }
  QString TlsError() const { return TlsFailureText(TlsFailure_); }
  // The certificate the server presented in the last TLS handshake, also
  // when it was refused; null when there was none. Reset like TlsFailure().
  QSslCertificate PeerCertificate() const { return PeerCertificate_; }
  // True once the TLS handshake of the current connection has succeeded.
  bool IsEncrypted() const { return Encrypted_; }

 protected:
  // Handlers, one per notification, in this order; the base connect handler
  // does nothing.
  virtual void DoAccept() {}
  virtual void DoConnect() {}
  virtual void DoRead();
  virtual void DoWrite();

  void Fire(TSocketEvent event);
  // Calls ErrorHook; returns the code it left.
  int ReportError(TErrorEvent event, int code);
  // Makes a new socket object and handle (closing the previous one without
  // any event); returns the handle.
  int CreateHandle();
  // Closes the socket object without any event.
  void CloseHandle();
  // "Erreur socket Windows : %s (%d), avec l'API '%s'"
  [[noreturn]] void RaiseSocketError(int code, const char* api) const;

  struct SocketDeleter {
    void operator()(QSslSocket* socket) const;
  };
  std::unique_ptr<QSslSocket, SocketDeleter> Socket_;
  int Handle_ = InvalidHandle;
  int NextHandle_ = InvalidHandle;
  bool IsConnected_ = false;
  bool Encrypted_ = false;
  QHostAddress PeerAddress_;
  quint16 PeerPort_ = 0;
  TTlsFailure TlsFailure_ = TTlsFailure::None;
  QSslCertificate PeerCertificate_;
  QString LastErrorText_;
  int PendingLookup_ = -1;  // QHostInfo lookup id; -1 when none
};

// The client side: open sequence, lookup completion, notifications.
class TClientConnection : public TCustomConnection {
  Q_OBJECT
 public:
  explicit TClientConnection(QObject* parent = nullptr);
  ~TClientConnection() override;

  // The open sequence (Active := true). Raises "Socket déjà ouvert" when
  // connected, "Aucune adresse spécifiée" when neither host nor address is
  // given (unless the error hook cleared code 1110).
  void Open(const QString& Host, const QString& Address, const QString& Service, int Port,
            TClientType ClientType);
  // Upgrades the open plain connection to TLS (STARTTLS): the bytes not read
  // yet are discarded, then the client handshake starts. seSecured fires when
  // it succeeded; a failure is an eeConnect error (kTlsHandshakeErrorCode,
  // TlsError() tells why) and the connection is then closed. False when not
  // connected or already encrypted.
  bool StartTls();
  // Ends whatever is going on: a pending lookup, a connection attempt or a
  // connection. The disconnect event fires only when connected.
  void Abort();

  // TLS settings, taken at the next Open.
  bool UseTls = false;
  QList<QSslCertificate> ExtraCaCertificates;
  // SHA-256 digest of the DER form of the one server certificate that is
  // accepted whatever the trust store and CertificateMatchesHost say (a
  // certificate the user chose to trust); empty: none.
  QByteArray TrustedCertificate;

 protected:
  void DoConnect() override;

 private:
  void LookupDone(const QHostInfo& info);
  void ResolvePort();
  void StartConnect();
  void OnQtConnected();
  void OnQtEncrypted();
  void OnQtDisconnected();
  void OnQtError(int socketError);
  void OnQtSslErrors(const QList<QSslError>& errors);
  void ConfigureTls();
  // Runs fn; an ESocketError it raises goes to the application's error report.
  void Guard(const std::function<void()>& fn);

  QString Host_;
  QString Service_;
  QString PeerName_;
  int Port_ = 0;
  bool TlsPending_ = false;    // handshake of StartTls under way
  bool TcpConnected_ = false;  // the TCP connection of the current attempt is up
  bool Trusted_ = false;       // the peer presented TrustedCertificate
};

// The component: configuration, Active, and the events.
class TAbstractAsyncSocket : public QObject {
  Q_OBJECT
 public:
  explicit TAbstractAsyncSocket(QObject* parent = nullptr);
  ~TAbstractAsyncSocket() override;

  // True from the connect event to the disconnect event. Assigning true
  // starts the open sequence (and returns before the connection exists);
  // false drops an established connection, and does nothing while a lookup or
  // a connection attempt is pending.
  bool Active() const { return Active_; }
  void SetActive(bool value);

  TSocketNotifyEvent OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
  // Fires when StartTls() completed the handshake.
  TSocketNotifyEvent OnSecured;
  TSocketErrorEvent OnError;

 protected:
  virtual void DoActivate(bool value) = 0;
  bool Active_ = false;
};

class TCustomAsyncSocket : public TAbstractAsyncSocket {
  Q_OBJECT
 public:
  explicit TCustomAsyncSocket(QObject* parent = nullptr);
  ~TCustomAsyncSocket() override;

  // The connection object, created with the component and owned by it.
  TClientConnection* Socket() const { return Socket_.get(); }

  // Setters: an equal value (compared without regard to case for the names)
  // does nothing; a different value while Active raises "Modification de
  // valeur impossible lorsque le socket est actif".
  QString Host() const { return Host_; }
  void SetHost(const QString& value);
  // Numeric address in dotted form; used when Host is empty.
  QString Address() const { return Address_; }
  void SetAddress(const QString& value);
  // Service name for "tcp"; takes precedence over Port when not empty.
  QString Service() const { return Service_; }
  void SetService(const QString& value);
  int Port() const { return Port_; }
  void SetPort(int value);
  TClientType ClientType() const { return ClientType_; }
  // Raises the same error when changed while connected.
  void SetClientType(TClientType value);

 protected:
  void SocketEvent(TSocketEvent event);

  std::unique_ptr<TClientConnection> Socket_;
  QString Host_;
  QString Address_;
  QString Service_;
  int Port_ = 0;
  TClientType ClientType_ = TClientType::ctNonBlocking;
};

class TAsyncSocket : public TCustomAsyncSocket {
  Q_OBJECT
 public:
  explicit TAsyncSocket(QObject* parent = nullptr);
  ~TAsyncSocket() override;

 protected:
  void DoActivate(bool value) override;
};

}  // namespace mavik
