#include "net/asyncsocket.h"

#include "mail/asciicase.h"

#include "net/netlimits.h"

#include <QHostInfo>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QUrl>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace mavik {

namespace {

std::function<void(const std::exception&)>& AsyncErrorHandler() {
  static std::function<void(const std::exception&)> handler;
  return handler;
}

std::string Format(const char* format, const QString& text, int code, const char* api) {
  const QByteArray utf8 = text.toUtf8();
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, utf8.constData(), code, api);
  return buffer;
}

int CodeOf(QAbstractSocket::SocketError error) {
  return kSocketErrorBase + static_cast<int>(error);
}

TTlsFailure FailureOf(QSslError::SslError error) {
  switch (error) {
    case QSslError::NoError: return TTlsFailure::None;
    case QSslError::SelfSignedCertificate: return TTlsFailure::SelfSigned;
    // A private CA: its self-signed root is in the chain but not trusted.
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted: return TTlsFailure::UnknownAuthority;
    case QSslError::CertificateExpired: return TTlsFailure::Expired;
    case QSslError::CertificateNotYetValid: return TTlsFailure::NotYetValid;
    case QSslError::HostNameMismatch: return TTlsFailure::WrongHost;
    default: return TTlsFailure::InvalidCertificate;
  }
}

// A failed handshake without certificate errors. OpenSSL tells the cause only
// in its reason text, which Qt puts in the error string.
TTlsFailure FailureOfHandshake(QAbstractSocket::SocketError error, const QString& text) {
  if (error == QAbstractSocket::RemoteHostClosedError) return TTlsFailure::ClosedByServer;
  auto says = [&](const char* reason) { return text.contains(QLatin1String(reason), Qt::CaseInsensitive); };
  if (says("unsupported protocol") || says("alert protocol version") || says("no protocols available")) {
    return TTlsFailure::ProtocolTooOld;
  }
  if (says("wrong version number") || says("packet length too long") || says("record layer failure")) {
    return TTlsFailure::NotTls;
  }
  if (says("unexpected eof") || error == QAbstractSocket::SocketTimeoutError) {
    return TTlsFailure::ClosedByServer;
  }
  // Qt 6.4 reports a close during the handshake with OpenSSL's empty text.
  if (error == QAbstractSocket::SslHandshakeFailedError && text.trimmed().endsWith(u':')) {
    return TTlsFailure::ClosedByServer;
  }
  return TTlsFailure::HandshakeFailed;
}

// Keep-alive is best effort: a system that refuses a value keeps its own.
// Qt's option is SO_KEEPALIVE; the times are the system's own options.
void EnableKeepAlive(QAbstractSocket& socket) {
  socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT) && !defined(_WIN32)
  const qintptr descriptor = socket.socketDescriptor();
  if (descriptor < 0) return;
  const int fd = static_cast<int>(descriptor);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
#endif
}

// ASCII lower case without a final dot.
QString CanonicalName(QString name) {
  if (name.endsWith(u'.')) name.chop(1);
  for (QChar& c : name) {
    if (c.unicode() < 0x80) c = QChar(mail::ascii::Lower(static_cast<char>(c.unicode())));
  }
  return name;
}

// RFC 6125 section 6.4.3: a wildcard only as the whole left-most label.
bool DnsNameMatches(const QString& presented, const QString& host) {
  const QString pattern = CanonicalName(presented);
  if (pattern.isEmpty()) return false;
  if (!pattern.contains(u'*')) return pattern == host;
  if (!pattern.startsWith(QLatin1String("*.")) || pattern.indexOf(u'*', 1) >= 0) return false;
  const QString rest = pattern.mid(1);  // ".example.org"
  if (rest.indexOf(u'.', 1) < 0) return false;  // "*.org" names a whole domain
  const qsizetype dot = host.indexOf(u'.');
  return dot > 0 && host.mid(dot) == rest;
}

}  // namespace

QString TlsFailureText(TTlsFailure failure) {
  switch (failure) {
    case TTlsFailure::None: return {};
    case TTlsFailure::SelfSigned: return QStringLiteral("le certificat du serveur est auto-signé");
    case TTlsFailure::UnknownAuthority:
      return QStringLiteral("le certificat du serveur est émis par une autorité de certification inconnue");
    case TTlsFailure::Expired: return QStringLiteral("le certificat du serveur a expiré");
    case TTlsFailure::NotYetValid: return QStringLiteral("le certificat du serveur n'est pas encore valide");
    case TTlsFailure::WrongHost: return QStringLiteral("le certificat du serveur est établi pour un autre nom");
    case TTlsFailure::InvalidCertificate: return QStringLiteral("le certificat du serveur n'est pas valide");
    case TTlsFailure::ClosedByServer:
      return QStringLiteral("le serveur a fermé la connexion pendant la négociation TLS");
    case TTlsFailure::ProtocolTooOld:
      return QStringLiteral("le serveur ne propose qu'une version trop ancienne de TLS (1.2 au moins est exigé)");
    case TTlsFailure::NotTls: return QStringLiteral("le serveur ne répond pas en TLS sur ce port");
    case TTlsFailure::HandshakeFailed: return QStringLiteral("la négociation TLS avec le serveur a échoué");
  }
  return QStringLiteral("la négociation TLS avec le serveur a échoué");
}

bool CertificateMatchesHost(const QSslCertificate& certificate, const QString& host) {
  if (certificate.isNull() || host.isEmpty()) return false;
  const auto names = certificate.subjectAlternativeNames();
  QHostAddress address;
  if (address.setAddress(host)) {
    for (const QString& entry : names.values(QSsl::IpAddressEntry)) {
      if (QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion)) return true;
    }
    return false;
  }
  const QString name = CanonicalName(QString::fromLatin1(QUrl::toAce(host)));
  if (name.isEmpty()) return false;
  QStringList presented = names.values(QSsl::DnsEntry);
  if (presented.isEmpty()) presented = certificate.subjectInfo(QSslCertificate::CommonName);
  return std::any_of(presented.begin(), presented.end(),
                     [&](const QString& p) { return DnsNameMatches(p, name); });
}

void SetAsyncErrorHandler(std::function<void(const std::exception&)> handler) {
  AsyncErrorHandler() = std::move(handler);
}

// ---------------------------------------------------------------------------
// TCustomConnection

void TCustomConnection::SocketDeleter::operator()(QSslSocket* socket) const {
  // The socket may be the sender of the signal being handled.
  socket->deleteLater();
}

TCustomConnection::TCustomConnection(QObject* parent) : QObject(parent) {}

TCustomConnection::~TCustomConnection() {
  EventHook = nullptr;
  if (PendingLookup_ != -1) {
    QHostInfo::abortHostLookup(PendingLookup_);
    PendingLookup_ = -1;
  }
  if (Socket_) {
    QObject::disconnect(Socket_.get(), nullptr, this, nullptr);
    Socket_->abort();
    delete Socket_.release();
  }
}

void TCustomConnection::Fire(TSocketEvent event) {
  if (EventHook) EventHook(event);
}

int TCustomConnection::ReportError(TErrorEvent event, int code) {
  if (ErrorHook) ErrorHook(this, this, event, code);
  return code;
}

void TCustomConnection::RaiseSocketError(int code, const char* api) const {
  throw ESocketError(Format("Erreur socket Windows : %s (%d), avec l'API '%s'", LastErrorText_, code, api));
}

int TCustomConnection::CreateHandle() {
  CloseHandle();
  Socket_.reset(new QSslSocket);
  Handle_ = ++NextHandle_;
  if (Handle_ == InvalidHandle) Handle_ = ++NextHandle_;
  TlsFailure_ = TTlsFailure::None;
  PeerCertificate_.clear();
  LastErrorText_.clear();
  Encrypted_ = false;
  return Handle_;
}

void TCustomConnection::CloseHandle() {
  if (Socket_) {
    QObject::disconnect(Socket_.get(), nullptr, this, nullptr);
    Socket_->abort();
    Socket_.reset();
  }
  Handle_ = InvalidHandle;
  IsConnected_ = false;
  Encrypted_ = false;
  PeerAddress_.clear();
  PeerPort_ = 0;
}

int TCustomConnection::SendData(const char* Buffer, int Count) {
  if (!IsConnected_ || !Socket_) return 0;
  if (Socket_->bytesToWrite() > kSendBufferLimit) {
    Socket_->flush();
    if (Socket_->bytesToWrite() > kSendBufferLimit) return -1;
  }
  const qint64 sent = Socket_->write(Buffer, Count);
  if (sent < 0) {
    LastErrorText_ = Socket_->errorString();
    int code = ReportError(TErrorEvent::eeSend, CodeOf(Socket_->error()));
    DropConnection(Handle_);
    if (code != 0) RaiseSocketError(code, "send");
    return -1;
  }
  Socket_->flush();
  return static_cast<int>(sent);
}

int TCustomConnection::ReceiveData(char* Buffer, int Count) {
  if (!IsConnected_ || !Socket_) return 0;
  const qint64 got = Socket_->read(Buffer, Count);
  if (got < 0) {
    LastErrorText_ = Socket_->errorString();
    int code = ReportError(TErrorEvent::eeReceive, CodeOf(Socket_->error()));
    DropConnection(Handle_);
    if (code != 0) RaiseSocketError(code, "recv");
    return -1;
  }
  return static_cast<int>(got);
}

int TCustomConnection::BytesAvailable() const {
  if (!IsConnected_ || !Socket_) return 0;
  const qint64 n = Socket_->bytesAvailable();
  return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

void TCustomConnection::DropConnection(int Handle) {
  if (PendingLookup_ != -1) {
    QHostInfo::abortHostLookup(PendingLookup_);
    PendingLookup_ = -1;
  }
  if (Handle == InvalidHandle || Handle != Handle_) return;
  // A handler of the disconnect event that closes again finds no handle.
  Handle_ = InvalidHandle;
  Fire(TSocketEvent::seDisconnect);
  CloseHandle();
}

qintptr TCustomConnection::Descriptor() const {
  return Socket_ ? Socket_->socketDescriptor() : -1;
}

void TCustomConnection::DoRead() {
  Fire(TSocketEvent::seRead);
}

void TCustomConnection::DoWrite() {
  Fire(TSocketEvent::seWrite);
}

// ---------------------------------------------------------------------------
// TClientConnection

TClientConnection::TClientConnection(QObject* parent) : TCustomConnection(parent) {}

TClientConnection::~TClientConnection() = default;

void TClientConnection::Guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    if (AsyncErrorHandler()) {
      AsyncErrorHandler()(error);
    } else {
      qWarning("%s", error.what());
    }
  }
}

void TClientConnection::Open(const QString& Host, const QString& Address, const QString& Service, int Port,
                             TClientType ClientType) {
  (void)ClientType;
  if (IsConnected_) throw ESocketError("Socket déjà ouvert");
  const int handle = CreateHandle();
  QSslSocket* socket = Socket_.get();
  connect(socket, &QAbstractSocket::connected, this, [this, handle] {
    if (handle == Handle_) Guard([this] { OnQtConnected(); });
  });
  connect(socket, &QSslSocket::encrypted, this, [this, handle] {
    if (handle == Handle_) Guard([this] { OnQtEncrypted(); });
  });
  connect(socket, &QAbstractSocket::disconnected, this, [this, handle] {
    if (handle == Handle_) Guard([this] { OnQtDisconnected(); });
  });
  connect(socket, &QIODevice::readyRead, this, [this, handle] {
    if (handle == Handle_ && IsConnected_) Guard([this] { DoRead(); });
  });
  connect(socket, &QAbstractSocket::errorOccurred, this, [this, handle](QAbstractSocket::SocketError e) {
    if (handle == Handle_) Guard([this, e] { OnQtError(static_cast<int>(e)); });
  });
  connect(socket, &QSslSocket::sslErrors, this, [this, handle](const QList<QSslError>& errors) {
    if (handle == Handle_) OnQtSslErrors(errors);
  });

  Host_ = Host;
  Service_ = Service;
  Port_ = Port;
  PeerName_ = Host.isEmpty() ? Address : Host;
  TlsPending_ = false;
  TcpConnected_ = false;
  Trusted_ = false;
  try {
    Fire(TSocketEvent::seLookup);
    if (!Host.isEmpty()) {
      PendingLookup_ = QHostInfo::lookupHost(
          Host, this, [this](const QHostInfo& info) { Guard([this, info] { LookupDone(info); }); });
      return;
    }
    if (Address.isEmpty()) {
      const int code = ReportError(TErrorEvent::eeLookup, kNoAddressErrorCode);
      DropConnection(handle);
      if (code != 0) throw ESocketError("Aucune adresse spécifiée");
      return;
    }
    QHostAddress address;
    if (!address.setAddress(Address)) {
      LastErrorText_ = QStringLiteral("Invalid address");
      const int code = ReportError(TErrorEvent::eeLookup, kBadAddressErrorCode);
      DropConnection(handle);
      if (code != 0) RaiseSocketError(code, "inet_addr");
      return;
    }
    PeerAddress_ = address;
    ResolvePort();
  } catch (...) {
    DropConnection(handle);
    throw;
  }
}

void TClientConnection::LookupDone(const QHostInfo& info) {
  if (info.lookupId() != PendingLookup_) return;
  PendingLookup_ = -1;
  const int handle = Handle_;
  QHostAddress first;
  for (const QHostAddress& a : info.addresses()) {
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
      first = a;
      break;
    }
  }
  if (first.isNull() && !info.addresses().isEmpty()) first = info.addresses().first();
  if (info.error() != QHostInfo::NoError || first.isNull()) {
    LastErrorText_ =
        info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("Host not found");
    int code = info.error() == QHostInfo::UnknownError ? kHostNotFoundErrorCode + 1 : kHostNotFoundErrorCode;
    code = ReportError(TErrorEvent::eeLookup, code);
    DropConnection(handle);
    if (code != 0) RaiseSocketError(code, "ASync Lookup");
    return;
  }
  PeerAddress_ = first;
  try {
    ResolvePort();
  } catch (...) {
    DropConnection(handle);
    throw;
  }
}

void TClientConnection::ResolvePort() {
  if (!Service_.isEmpty()) {
    const QByteArray name = Service_.toLatin1();
    const servent* entry = ::getservbyname(name.constData(), "tcp");
    if (entry == nullptr) {
      LastErrorText_ = QStringLiteral("Unknown service");
      const int handle = Handle_;
      const int code = ReportError(TErrorEvent::eeLookup, kHostNotFoundErrorCode);
      DropConnection(handle);
      if (code != 0) RaiseSocketError(code, "WSAASyncGetServByName");
      return;
    }
    PeerPort_ = ntohs(static_cast<uint16_t>(entry->s_port));
  } else {
    PeerPort_ = static_cast<quint16>(Port_ & 0xffff);
  }
  StartConnect();
}

void TClientConnection::ConfigureTls() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setProtocol(QSsl::TlsV1_2OrLater);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!ExtraCaCertificates.isEmpty()) {
    // Setting any CA list turns off the on-demand loading of the system's
    // store, so the system's certificates go in explicitly.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + ExtraCaCertificates);
  }
  Socket_->setSslConfiguration(config);
  Socket_->setPeerVerifyName(PeerName_);
}

void TClientConnection::StartConnect() {
  const int handle = Handle_;
  Fire(TSocketEvent::seConnecting);
  if (handle != Handle_ || !Socket_) return;
  if (UseTls) {
    ConfigureTls();
    Socket_->connectToHostEncrypted(PeerAddress_.toString(), PeerPort_, PeerName_);
  } else {
    Socket_->connectToHost(PeerAddress_, PeerPort_);
  }
}

void TClientConnection::DoConnect() {
  IsConnected_ = true;
  Fire(TSocketEvent::seConnect);
}

void TClientConnection::OnQtConnected() {
  TcpConnected_ = true;
  EnableKeepAlive(*Socket_);
  if (UseTls) return;  // the connect event waits for the handshake
  const int handle = Handle_;
  DoConnect();
  if (handle == Handle_) DoWrite();
}

void TClientConnection::OnQtEncrypted() {
  PeerCertificate_ = Socket_->peerCertificate();
  if (!Trusted_ && !CertificateMatchesHost(PeerCertificate_, PeerName_)) {
    TlsFailure_ = TTlsFailure::WrongHost;
    OnQtError(QAbstractSocket::SslHandshakeFailedError);
    return;
  }
  Encrypted_ = true;
  if (!IsConnected_) {
    const int handle = Handle_;
    DoConnect();
    if (handle == Handle_) DoWrite();
    return;
  }
  if (TlsPending_) {
    TlsPending_ = false;
    Fire(TSocketEvent::seSecured);
  }
}

void TClientConnection::OnQtDisconnected() {
  // A close before the connect event is part of a failed attempt, which the
  // error notification reported; the handle waits for the next open.
  if (IsConnected_) DropConnection(Handle_);
}

void TClientConnection::OnQtSslErrors(const QList<QSslError>& errors) {
  PeerCertificate_ = Socket_->peerCertificate();
  if (!TrustedCertificate.isEmpty() && !PeerCertificate_.isNull() &&
      PeerCertificate_.digest(QCryptographicHash::Sha256) == TrustedCertificate) {
    Trusted_ = true;
    Socket_->ignoreSslErrors();
    return;
  }
  // Qt's host-name rule also takes the common name beside DNS names; the
  // name is checked once the handshake is done (OnQtEncrypted) instead.
  QList<QSslError> nameErrors;
  TTlsFailure worst = TTlsFailure::None;
  for (const QSslError& e : errors) {
    const TTlsFailure failure = FailureOf(e.error());
    if (failure == TTlsFailure::WrongHost) {
      nameErrors << e;
    } else if (worst == TTlsFailure::None || failure < worst) {
      worst = failure;
    }
  }
  if (worst == TTlsFailure::None) {
    Socket_->ignoreSslErrors(nameErrors);
  } else {
    TlsFailure_ = worst;
  }
}

void TClientConnection::OnQtError(int socketError) {
  const auto error = static_cast<QAbstractSocket::SocketError>(socketError);
  const bool upgrade = TlsPending_;
  // A close of an established connection is reported by the disconnect.
  if (IsConnected_ && !upgrade && error == QAbstractSocket::RemoteHostClosedError) return;
  LastErrorText_ = Socket_->errorString();
  int code = CodeOf(error);
  TErrorEvent kind = TErrorEvent::eeReceive;
  if (upgrade || (UseTls && !IsConnected_ && TcpConnected_) ||
      error == QAbstractSocket::SslHandshakeFailedError) {
    if (TlsFailure_ == TTlsFailure::None) TlsFailure_ = FailureOfHandshake(error, LastErrorText_);
    code = kTlsHandshakeErrorCode;
    kind = TErrorEvent::eeConnect;
  } else if (!IsConnected_) {
    kind = TErrorEvent::eeConnect;
  }
  TlsPending_ = false;
  const int handle = Handle_;
  if (!IsConnected_) {
    // One report per failed attempt: Qt may add a close after the error.
    QObject::disconnect(Socket_.get(), nullptr, this, nullptr);
    Socket_->abort();
  }
  code = ReportError(kind, code);
  // A failed upgrade leaves no usable connection.
  if (upgrade) DropConnection(handle);
  if (code != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Erreur socket asynchrone %d", code);
    throw ESocketError(text);
  }
}

bool TClientConnection::StartTls() {
  if (!IsConnected_ || !Socket_ || Encrypted_ || TlsPending_) return false;
  // Nothing received in clear may be taken for a reply after the handshake.
  Socket_->readAll();
  ConfigureTls();
  TlsPending_ = true;
  Trusted_ = false;
  TlsFailure_ = TTlsFailure::None;
  PeerCertificate_.clear();
  Socket_->startClientEncryption();
  return true;
}

void TClientConnection::Abort() {
  if (PendingLookup_ != -1) {
    QHostInfo::abortHostLookup(PendingLookup_);
    PendingLookup_ = -1;
  }
  if (IsConnected_) {
    DropConnection(Handle_);
  } else {
    CloseHandle();
  }
  TlsPending_ = false;
}

// ---------------------------------------------------------------------------
// Components

TAbstractAsyncSocket::TAbstractAsyncSocket(QObject* parent) : QObject(parent) {}

TAbstractAsyncSocket::~TAbstractAsyncSocket() = default;

void TAbstractAsyncSocket::SetActive(bool value) {
  if (value == Active_) return;
  DoActivate(value);
}

TCustomAsyncSocket::TCustomAsyncSocket(QObject* parent)
    : TAbstractAsyncSocket(parent), Socket_(std::make_unique<TClientConnection>()) {
  Socket_->EventHook = [this](TSocketEvent event) { SocketEvent(event); };
  Socket_->ErrorHook = [this](QObject*, TCustomConnection* socket, TErrorEvent event, int& code) {
    if (OnError) OnError(this, socket, event, code);
  };
}

TCustomAsyncSocket::~TCustomAsyncSocket() {
  Socket_->EventHook = nullptr;
  Socket_->ErrorHook = nullptr;
}

void TCustomAsyncSocket::SocketEvent(TSocketEvent event) {
  TCustomConnection* socket = Socket_.get();
  switch (event) {
    case TSocketEvent::seLookup:
      if (OnLookup) OnLookup(this, socket);
      break;
    case TSocketEvent::seConnecting:
      if (OnConnecting) OnConnecting(this, socket);
      break;
    case TSocketEvent::seConnect:
      Active_ = true;
      if (OnConnect) OnConnect(this, socket);
      break;
    case TSocketEvent::seDisconnect:
      Active_ = false;
      if (OnDisconnect) OnDisconnect(this, socket);
      break;
    case TSocketEvent::seRead:
      if (OnRead) OnRead(this, socket);
      break;
    case TSocketEvent::seWrite:
      if (OnWrite) OnWrite(this, socket);
      break;
    case TSocketEvent::seSecured:
      if (OnSecured) OnSecured(this, socket);
      break;
  }
}

namespace {
[[noreturn]] void RaiseActive() {
  throw ESocketError("Modification de valeur impossible lorsque le socket est actif");
}
}  // namespace

void TCustomAsyncSocket::SetHost(const QString& value) {
  if (value.compare(Host_, Qt::CaseInsensitive) == 0) return;
  if (Active_) RaiseActive();
  Host_ = value;
}

void TCustomAsyncSocket::SetAddress(const QString& value) {
  if (value.compare(Address_, Qt::CaseInsensitive) == 0) return;
  if (Active_) RaiseActive();
  Address_ = value;
}

void TCustomAsyncSocket::SetService(const QString& value) {
  if (value.compare(Service_, Qt::CaseInsensitive) == 0) return;
  if (Active_) RaiseActive();
  Service_ = value;
}

void TCustomAsyncSocket::SetPort(int value) {
  if (value == Port_) return;
  if (Active_) RaiseActive();
  Port_ = value;
}

void TCustomAsyncSocket::SetClientType(TClientType value) {
  if (value == ClientType_) return;
  if (Socket_->IsConnected()) RaiseActive();
  ClientType_ = value;
}

TAsyncSocket::TAsyncSocket(QObject* parent) : TCustomAsyncSocket(parent) {}

TAsyncSocket::~TAsyncSocket() = default;

void TAsyncSocket::DoActivate(bool value) {
  if (value) {
    if (Socket_->IsConnected()) return;
    Socket_->Open(Host_, Address_, Service_, Port_, ClientType_);
  } else if (Socket_->IsConnected()) {
    Socket_->DropConnection(Socket_->Handle());
  }
}

}  // namespace mavik
