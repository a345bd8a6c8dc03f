#include "support/oauth2testserver.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace mavik::test {

namespace {

// Runs a local loop until done() or the deadline; false past it.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds deadline) {
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(deadline);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(5);
  if (!done()) loop.exec();
  return done();
}

// One HTTP/1.1 GET over a socket of its own, so that the Host header is
// the caller's and no redirect is followed: the whole answer as it came.
QByteArray Exchange(const QUrl& url, const QByteArray& host, std::chrono::milliseconds deadline) {
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  const QByteArray hostHeader = host.isEmpty() ? (url.host() + ':' + QString::number(url.port(80))).toLatin1() : host;
  // Before the socket, whose destructor may still signal.
  QByteArray received;
  bool closed = false;
  QTcpSocket socket;
  QObject::connect(&socket, &QTcpSocket::connected, [&] {
    socket.write("GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n");
  });
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] { closed = true; });
  socket.connectToHost(url.host(), quint16(url.port(80)));
  WaitFor([&] { return closed; }, deadline);
  received += socket.readAll();
  return received;
}

}  // namespace

TOAuth2TestServer::TOAuth2TestServer(const QStringList& options) {
  Process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  Process_.start(QStringLiteral(MAVIK_TEST_PYTHON),
                 QStringList{QStringLiteral(MAVIK_OAUTH2_SERVER_SCRIPT), QStringLiteral("--client-id"),
                             QString::fromLatin1(kClientId)} +
                     options);
  if (!WaitFor([this] { return Process_.canReadLine() || Process_.state() == QProcess::NotRunning; },
               std::chrono::seconds(20)) ||
      !Process_.canReadLine()) {
    throw std::runtime_error("oauth2_server.py did not start");
  }
  const QByteArray line = Process_.readLine().trimmed();
  if (!line.startsWith("ready ")) throw std::runtime_error("oauth2_server.py: " + line.toStdString());
  Port_ = quint16(line.mid(6).toUInt());
}

TOAuth2TestServer::~TOAuth2TestServer() {
  Process_.closeWriteChannel();
  if (!Process_.waitForFinished(5000)) {
    Process_.kill();
    Process_.waitForFinished(5000);
  }
}

QUrl TOAuth2TestServer::Url(const QString& pathAndQuery) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(Port_).arg(pathAndQuery));
}

TOAuthEndpoints TOAuth2TestServer::Endpoints() const { return OAuthEndpointsOf(Settings()); }

TOAuthSettings TOAuth2TestServer::Settings() const {
  TOAuthSettings settings;
  settings.Provider = TOAuthProvider::Other;
  settings.ClientId = QString::fromLatin1(kClientId);
  settings.AuthorizationUrl = Url(QStringLiteral("/authorize")).toString();
  settings.TokenUrl = Url(QStringLiteral("/token")).toString();
  settings.DeviceUrl = Url(QStringLiteral("/device")).toString();
  settings.Scope = QStringLiteral("mail offline_access");
  return settings;
}

QByteArray TOAuth2TestServer::Control(const QString& pathAndQuery) {
  const auto [status, body] = Get(Url(pathAndQuery));
  if (status != 200) throw std::runtime_error("control failed: " + pathAndQuery.toStdString());
  return body;
}

int TOAuth2TestServer::Count(const QString& key) {
  return QJsonDocument::fromJson(Control(QStringLiteral("/test/stats"))).object().value(key).toInt();
}

std::pair<int, QByteArray> Get(const QUrl& url, const QByteArray& host, std::chrono::milliseconds deadline) {
  const QByteArray received = Exchange(url, host, deadline);
  const int end = received.indexOf("\r\n\r\n");
  if (!received.startsWith("HTTP/1.") || end < 0) return {0, {}};
  return {received.mid(9, 3).toInt(), received.mid(end + 4)};
}

TBrowserVisit FollowAuthorization(const QUrl& url, std::chrono::milliseconds deadline) {
  TBrowserVisit visit;
  const QByteArray received = Exchange(url, {}, deadline);
  if (!received.startsWith("HTTP/1.")) return visit;
  visit.AuthorizationStatus = received.mid(9, 3).toInt();
  const int end = received.indexOf("\r\n\r\n");
  for (const QByteArray& line : received.left(end).split('\n')) {
    if (line.toLower().startsWith("location:")) visit.Location = QUrl(QString::fromLatin1(line.mid(9).trimmed()));
  }
  if (!visit.Location.isValid() || visit.Location.isEmpty()) return visit;
  const auto [status, page] = Get(visit.Location, {}, deadline);
  visit.RedirectStatus = status;
  visit.Page = page;
  return visit;
}

}  // namespace mavik::test
