#include "net/oauth2.h"

#include "net/netlimits.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#ifndef MAVIK_OAUTH_MICROSOFT_CLIENT_ID
#define MAVIK_OAUTH_MICROSOFT_CLIENT_ID ""
#endif
#ifndef MAVIK_OAUTH_GOOGLE_CLIENT_ID
#define MAVIK_OAUTH_GOOGLE_CLIENT_ID ""
#endif
#ifndef MAVIK_OAUTH_GOOGLE_CLIENT_SECRET
#define MAVIK_OAUTH_GOOGLE_CLIENT_SECRET ""
#endif

namespace mavik {

namespace {

constexpr int kTokenRequestMs = 30000;
constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string RandomUnreserved(int length) {
  std::string out;
  out.reserve(std::size_t(length));
  QRandomGenerator* random = QRandomGenerator::system();
  for (int i = 0; i < length; ++i) out += kUnreserved[random->bounded(66)];
  return out;
}

void Zero(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

void Zero(QByteArray& secret) {
  secret.fill('\0');
  secret.clear();
}

QByteArray Field(const char* name, std::string_view value) {
  QByteArray field(name);
  field += '=';
  field += QByteArray::fromStdString(FormEncode(value));
  return field;
}

bool SecureUrl(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  return url.scheme() == QLatin1String("http") &&
         (url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("localhost"));
}

// The page the browser shows after the redirect.
QString Page(const QString& text) {
  return QStringLiteral("<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Mavik</title></head>"
                        "<body><p>%1</p></body></html>\n")
      .arg(text.toHtmlEscaped());
}

QString DeniedText(const std::string& error) {
  if (error == "access_denied") return QStringLiteral("La connexion au compte a été refusée");
  return QStringLiteral("Le fournisseur a refusé la connexion au compte");
}

}  // namespace

QString OAuthProviderKey(TOAuthProvider provider) {
  switch (provider) {
    case TOAuthProvider::Microsoft: return QStringLiteral("microsoft");
    case TOAuthProvider::Google: return QStringLiteral("google");
    case TOAuthProvider::Other: return QStringLiteral("autre");
  }
  return QStringLiteral("microsoft");
}

TOAuthProvider OAuthProviderOfKey(const QString& key) {
  if (key == QLatin1String("google")) return TOAuthProvider::Google;
  if (key == QLatin1String("autre")) return TOAuthProvider::Other;
  return TOAuthProvider::Microsoft;
}

TOAuthEndpoints OAuthEndpointsOf(const TOAuthSettings& settings) {
  TOAuthEndpoints endpoints;
  switch (settings.Provider) {
    case TOAuthProvider::Microsoft: {
      const QString tenant = settings.Tenant.trimmed().isEmpty() ? QStringLiteral("common") : settings.Tenant.trimmed();
      const QString base = QStringLiteral("https://login.microsoftonline.com/%1/oauth2/v2.0/")
                               .arg(QString::fromLatin1(QUrl::toPercentEncoding(tenant)));
      endpoints.Authorization = QUrl(base + QStringLiteral("authorize"));
      endpoints.Token = QUrl(base + QStringLiteral("token"));
      endpoints.DeviceAuthorization = QUrl(base + QStringLiteral("devicecode"));
      endpoints.Scope = QStringLiteral(
          "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/IMAP.AccessAsUser.All "
          "offline_access");
      endpoints.ClientId = QStringLiteral(MAVIK_OAUTH_MICROSOFT_CLIENT_ID);
      break;
    }
    case TOAuthProvider::Google:
      endpoints.Authorization = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
      endpoints.Token = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
      endpoints.Scope = QStringLiteral("https://mail.google.com/");
      endpoints.ClientId = QStringLiteral(MAVIK_OAUTH_GOOGLE_CLIENT_ID);
      endpoints.ClientSecret = QStringLiteral(MAVIK_OAUTH_GOOGLE_CLIENT_SECRET);
      break;
    case TOAuthProvider::Other:
      endpoints.Authorization = QUrl(settings.AuthorizationUrl.trimmed());
      endpoints.Token = QUrl(settings.TokenUrl.trimmed());
      if (!settings.DeviceUrl.trimmed().isEmpty()) endpoints.DeviceAuthorization = QUrl(settings.DeviceUrl.trimmed());
      endpoints.Scope = settings.Scope.trimmed();
      break;
  }
  if (!settings.ClientId.trimmed().isEmpty()) endpoints.ClientId = settings.ClientId.trimmed();
  return endpoints;
}

QString OAuthEndpointsProblem(const TOAuthEndpoints& endpoints) {
  if (endpoints.ClientId.isEmpty()) {
    return QStringLiteral("Aucun identifiant de client OAuth2 : indiquez celui de l'application enregistrée "
                          "chez le fournisseur");
  }
  if (!SecureUrl(endpoints.Authorization)) return QStringLiteral("Adresse d'autorisation OAuth2 absente ou non sécurisée");
  if (!SecureUrl(endpoints.Token)) return QStringLiteral("Adresse du jeton OAuth2 absente ou non sécurisée");
  if (!endpoints.DeviceAuthorization.isEmpty() && !SecureUrl(endpoints.DeviceAuthorization)) {
    return QStringLiteral("Adresse de connexion par code OAuth2 non sécurisée");
  }
  if (endpoints.Scope.isEmpty()) return QStringLiteral("Portée OAuth2 absente");
  return {};
}

std::string PkceChallenge(std::string_view verifier) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(verifier.data(), qsizetype(verifier.size())), QCryptographicHash::Sha256);
  return digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

TPkce MakePkce() {
  TPkce pkce;
  pkce.Verifier = RandomUnreserved(64);
  pkce.Challenge = PkceChallenge(pkce.Verifier);
  return pkce;
}

TOAuthResult OAuthResultOf(const TTokenReply& reply) {
  TOAuthResult result;
  result.Tokens = reply;
  switch (reply.Status) {
    case TTokenStatus::Granted: return result;
    case TTokenStatus::InvalidGrant:
      result.Failure = TOAuthFailure::Refused;
      result.Error = QStringLiteral("Le fournisseur a refusé l'autorisation : reconnexion nécessaire");
      break;
    case TTokenStatus::InvalidClient:
      result.Failure = TOAuthFailure::InvalidClient;
      result.Error = QStringLiteral("Le fournisseur ne reconnaît pas l'identifiant de client OAuth2");
      break;
    case TTokenStatus::Denied:
      result.Failure = TOAuthFailure::Denied;
      result.Error = DeniedText(reply.Error);
      break;
    case TTokenStatus::Expired:
      result.Failure = TOAuthFailure::TimedOut;
      result.Error = QStringLiteral("Le code de connexion a expiré");
      break;
    case TTokenStatus::Pending:
    case TTokenStatus::SlowDown:
    case TTokenStatus::OtherError:
    case TTokenStatus::Malformed:
      result.Failure = TOAuthFailure::BadResponse;
      result.Error = QStringLiteral("Réponse inattendue du fournisseur OAuth2");
      break;
  }
  Zero(result.Tokens.AccessToken);
  Zero(result.Tokens.RefreshToken);
  return result;
}

// --- Token endpoint -------------------------------------------------------------

TOAuthTokenClient::TOAuthTokenClient(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), Endpoints_(std::move(endpoints)), Network_(network) {}

TOAuthTokenClient::~TOAuthTokenClient() { Abort(); }

void TOAuthTokenClient::Abort() {
  ++Generation_;
  // The replies are children of this client: aborted and freed here.
  for (QNetworkReply* reply : findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly)) {
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
}

QByteArray TOAuthTokenClient::ClientFields() const {
  QByteArray fields = Field("client_id", Endpoints_.ClientId.toStdString());
  if (!Endpoints_.ClientSecret.isEmpty()) fields += '&' + Field("client_secret", Endpoints_.ClientSecret.toStdString());
  return fields;
}

void TOAuthTokenClient::PostForm(const QUrl& url, const QByteArray& form,
                                 std::function<void(TOAuthFailure, int, const std::string&)> done) {
  const std::uint64_t generation = Generation_;
  if (Network_ == nullptr) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, done = std::move(done)] {
          if (generation == Generation_) done(TOAuthFailure::Network, 0, {});
        },
        Qt::QueuedConnection);
    return;
  }
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  request.setRawHeader("Accept", "application/json");
  request.setTransferTimeout(kTokenRequestMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = Network_->post(request, form);
  reply->setParent(this);
  auto body = std::make_shared<std::string>();
  auto over = std::make_shared<bool>(false);
  connect(reply, &QNetworkReply::readyRead, this, [reply, body, over] {
    const QByteArray bytes = reply->readAll();
    if (*over) return;
    if (body->size() + std::size_t(bytes.size()) > kMaxOAuthResponse) {
      *over = true;
      reply->abort();
      return;
    }
    body->append(bytes.constData(), std::size_t(bytes.size()));
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, over, generation, done = std::move(done)] {
    reply->deleteLater();
    if (generation != Generation_) return;
    const QByteArray rest = reply->readAll();
    if (!*over && body->size() + std::size_t(rest.size()) <= kMaxOAuthResponse) {
      body->append(rest.constData(), std::size_t(rest.size()));
    } else {
      *over = true;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A refusal comes with an HTTP error status and its JSON: it is read.
    const bool answered = status != 0 && (reply->error() == QNetworkReply::NoError ||
                                          reply->error() >= QNetworkReply::ContentAccessDenied);
    const std::string text = std::move(*body);
    Zero(*body);
    if (*over || !answered) {
      done(TOAuthFailure::Network, status, {});
      return;
    }
    done(TOAuthFailure::None, status, text);
  });
}

void TOAuthTokenClient::PostToken(const QByteArray& form,
                                  std::function<void(TOAuthFailure, int, const std::string&)> done) {
  PostForm(Endpoints_.Token, form, std::move(done));
}

namespace {

void TokenDone(TOAuthDone done, TOAuthFailure failure, int status, std::string body) {
  if (failure != TOAuthFailure::None) {
    TOAuthResult result;
    result.Failure = failure;
    result.Error = QStringLiteral("Le fournisseur OAuth2 ne répond pas");
    done(result);
    return;
  }
  TOAuthResult result = OAuthResultOf(ReadTokenReply(status, body));
  Zero(body);
  done(result);
  Zero(result.Tokens.AccessToken);
  Zero(result.Tokens.RefreshToken);
}

}  // namespace

void TOAuthTokenClient::ExchangeCode(const std::string& code, const QString& redirectUri, const std::string& verifier,
                                     TOAuthDone done) {
  QByteArray form = "grant_type=authorization_code&" + Field("code", code) + '&' +
                    Field("redirect_uri", redirectUri.toStdString()) + '&' + Field("code_verifier", verifier) + '&' +
                    ClientFields();
  PostToken(form, [done = std::move(done)](TOAuthFailure failure, int status, const std::string& body) {
    TokenDone(done, failure, status, body);
  });
  Zero(form);
}

void TOAuthTokenClient::Refresh(const std::string& refreshToken, TOAuthDone done) {
  QByteArray form = "grant_type=refresh_token&" + Field("refresh_token", refreshToken) + '&' + ClientFields();
  PostToken(form, [done = std::move(done)](TOAuthFailure failure, int status, const std::string& body) {
    TokenDone(done, failure, status, body);
  });
  Zero(form);
}

// --- Authorization code flow ------------------------------------------------------

TOAuthSignIn::TOAuthSignIn(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), Tokens_(std::make_unique<TOAuthTokenClient>(std::move(endpoints), network)) {}

TOAuthSignIn::~TOAuthSignIn() {
  Ended_ = true;
  Done_ = nullptr;
  ClosePort();
  Zero(Pkce_.Verifier);
}

quint16 TOAuthSignIn::Port() const {
  return Server_ != nullptr && Server_->isListening() ? Server_->serverPort() : 0;
}

QUrl TOAuthSignIn::Start(TOAuthDone done) {
  Done_ = std::move(done);
  const QString problem = OAuthEndpointsProblem(Tokens_->Endpoints());
  if (!problem.isEmpty()) {
    Fail(TOAuthFailure::NotConfigured, problem);
    return {};
  }
  Server_ = std::make_unique<QTcpServer>();
  if (!Server_->listen(QHostAddress::LocalHost, 0)) {
    Fail(TOAuthFailure::Listen, QStringLiteral("Impossible d'ouvrir le port local de la connexion au compte"));
    return {};
  }
  connect(Server_.get(), &QTcpServer::newConnection, this, [this] { Accept(); });
  RedirectUri_ = QStringLiteral("http://127.0.0.1:%1/").arg(Server_->serverPort());
  Pkce_ = MakePkce();
  State_ = RandomUnreserved(32);
  Timer_ = std::make_unique<QTimer>();
  Timer_->setSingleShot(true);
  Timer_->setTimerType(Qt::CoarseTimer);
  connect(Timer_.get(), &QTimer::timeout, this, [this] {
    Fail(TOAuthFailure::TimedOut, QStringLiteral("La connexion au compte n'a pas abouti dans le délai"));
  });
  Timer_->start(Deadline);

  const TOAuthEndpoints& endpoints = Tokens_->Endpoints();
  QUrl url = endpoints.Authorization;
  // Every value percent-encoded but the unreserved characters, so that no
  // reader takes a "+" for a space.
  QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
  auto add = [&query](const char* name, const std::string& value) {
    if (!query.isEmpty()) query += '&';
    query += Field(name, value);
  };
  add("response_type", "code");
  add("client_id", endpoints.ClientId.toStdString());
  add("redirect_uri", RedirectUri_.toStdString());
  add("scope", endpoints.Scope.toStdString());
  add("state", State_);
  add("code_challenge", Pkce_.Challenge);
  add("code_challenge_method", "S256");
  if (!LoginHint.isEmpty()) add("login_hint", LoginHint.toStdString());
  // Google gives a refresh token only when asked for offline access.
  if (!endpoints.ClientSecret.isEmpty()) add("access_type", "offline");
  url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return url;
}

void TOAuthSignIn::Cancel() {
  Fail(TOAuthFailure::Cancelled, QStringLiteral("La connexion au compte n'a pas abouti : annulée"));
}

void TOAuthSignIn::Accept() {
  while (Server_ != nullptr && Server_->hasPendingConnections()) {
    QTcpSocket* socket = Server_->nextPendingConnection();
    // Owned by this object from now on; freed once answered or closed.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void TOAuthSignIn::Answer(QTcpSocket* socket, int status, const QString& text) {
  const QByteArray body = Page(text).toUtf8();
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                    (status == 200 ? " OK" : status == 404 ? " Not Found" : " Bad Request") +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  socket->disconnect();
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  socket->write(head + body);
  socket->disconnectFromHost();
}

void TOAuthSignIn::Read(QTcpSocket* socket) {
  // Once the redirect came the port is closed; a connection accepted before
  // gets no answer.
  if (Ended_ || Server_ == nullptr) return;
  // What came so far is kept on the socket (peek) until the head is whole.
  const QByteArray bytes = socket->peek(qint64(kMaxRedirectRequest) + 1);
  const TRedirectRequest request = ReadRedirectRequest(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (request.Status == TRedirectRequest::TStatus::NeedMore) return;
  socket->readAll();
  if (request.Status == TRedirectRequest::TStatus::Bad) {
    Answer(socket, 400, QStringLiteral("Requête refusée."));
    return;
  }
  if (request.Host != QStringLiteral("127.0.0.1:%1").arg(Server_->serverPort()).toStdString()) {
    Answer(socket, 400, QStringLiteral("Requête refusée."));
    return;
  }
  if (request.Path != "/") {
    Answer(socket, 404, QStringLiteral("Page introuvable."));
    return;
  }
  const auto state = request.Query.find("state");
  const auto code = request.Query.find("code");
  if (request.Repeated || state == request.Query.end() || state->second != State_) {
    Answer(socket, 400, QStringLiteral("La connexion au compte a échoué : réponse non reconnue. Vous pouvez fermer cette page."));
    Fail(TOAuthFailure::StateMismatch, QStringLiteral("La connexion au compte a échoué : réponse d'autorisation non reconnue"));
    return;
  }
  if (code == request.Query.end() || code->second.empty()) {
    const auto error = request.Query.find("error");
    Answer(socket, 200, QStringLiteral("La connexion au compte a été refusée. Vous pouvez fermer cette page."));
    Fail(TOAuthFailure::Denied, DeniedText(error == request.Query.end() ? std::string() : error->second));
    return;
  }
  Answer(socket, 200, QStringLiteral("Connexion au compte terminée. Vous pouvez fermer cette page et revenir à Mavik."));
  Redirected(request);
}

void TOAuthSignIn::Redirected(const TRedirectRequest& request) {
  ClosePort();
  std::string code = request.Query.at("code");
  Tokens_->ExchangeCode(code, RedirectUri_, Pkce_.Verifier, [this](const TOAuthResult& result) { Finish(result); });
  Zero(code);
}

void TOAuthSignIn::Fail(TOAuthFailure failure, const QString& error) {
  if (Ended_) return;
  ClosePort();
  Tokens_->Abort();
  TOAuthResult result;
  result.Failure = failure;
  result.Error = error;
  // Never inside the call that started it.
  QMetaObject::invokeMethod(this, [this, result] { Finish(result); }, Qt::QueuedConnection);
  Ended_ = true;
}

void TOAuthSignIn::Finish(const TOAuthResult& result) {
  if (!Done_) return;
  Ended_ = true;
  ClosePort();
  Zero(Pkce_.Verifier);
  TOAuthDone done = std::move(Done_);
  Done_ = nullptr;
  if (done) done(result);
}

void TOAuthSignIn::ClosePort() {
  if (Timer_ != nullptr) Timer_->stop();
  if (Server_ != nullptr) {
    Server_->close();
    Server_.reset();
  }
}

// --- Device authorization flow -----------------------------------------------------

TOAuthDeviceSignIn::TOAuthDeviceSignIn(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), Tokens_(std::make_unique<TOAuthTokenClient>(std::move(endpoints), network)) {}

TOAuthDeviceSignIn::~TOAuthDeviceSignIn() {
  Ended_ = true;
  Done_ = nullptr;
  Zero(DeviceCode_);
}

void TOAuthDeviceSignIn::Start(std::function<void(const TDeviceCode&)> onCode, TOAuthDone done) {
  Done_ = std::move(done);
  const TOAuthEndpoints& endpoints = Tokens_->Endpoints();
  QString problem = OAuthEndpointsProblem(endpoints);
  if (problem.isEmpty() && endpoints.DeviceAuthorization.isEmpty()) {
    problem = QStringLiteral("Ce fournisseur ne permet pas la connexion par code");
  }
  if (!problem.isEmpty()) {
    TOAuthResult result;
    result.Failure = TOAuthFailure::NotConfigured;
    result.Error = problem;
    Ended_ = true;
    QMetaObject::invokeMethod(this, [this, result] { Finish(result); }, Qt::QueuedConnection);
    return;
  }
  Deadline_ = std::make_unique<QTimer>();
  Deadline_->setSingleShot(true);
  connect(Deadline_.get(), &QTimer::timeout, this, [this] {
    TOAuthResult result;
    result.Failure = TOAuthFailure::TimedOut;
    result.Error = QStringLiteral("La connexion au compte n'a pas abouti dans le délai");
    Finish(result);
  });
  Deadline_->start(Deadline);
  const QByteArray form = Tokens_->ClientFields() + '&' + Field("scope", endpoints.Scope.toStdString());
  Tokens_->PostForm(endpoints.DeviceAuthorization, form,
                    [this, onCode = std::move(onCode)](TOAuthFailure failure, int status, const std::string& body) {
                      if (failure != TOAuthFailure::None) {
                        TOAuthResult result;
                        result.Failure = failure;
                        result.Error = QStringLiteral("Le fournisseur OAuth2 ne répond pas");
                        Finish(result);
                        return;
                      }
                      TDeviceAuthorization device = ReadDeviceAuthorization(status, body);
                      if (!device.Valid) {
                        TOAuthResult result = OAuthResultOf(ReadTokenReply(status, body));
                        if (result.Failure == TOAuthFailure::None) result.Failure = TOAuthFailure::BadResponse;
                        if (result.Error.isEmpty()) result.Error = QStringLiteral("Réponse inattendue du fournisseur OAuth2");
                        Finish(result);
                        return;
                      }
                      DeviceCode_ = std::move(device.DeviceCode);
                      Interval_ = PollInterval.count() > 0 ? PollInterval
                                                           : std::chrono::milliseconds(std::chrono::seconds(device.Interval));
                      if (std::chrono::seconds(device.ExpiresIn) < Deadline) {
                        Deadline_->start(std::chrono::seconds(device.ExpiresIn));
                      }
                      Poll_ = std::make_unique<QTimer>();
                      Poll_->setSingleShot(true);
                      connect(Poll_.get(), &QTimer::timeout, this, [this] { Poll(); });
                      Poll_->start(Interval_);
                      if (onCode) {
                        onCode({QString::fromStdString(device.UserCode), QString::fromStdString(device.VerificationUri),
                                QString::fromStdString(device.VerificationUriComplete)});
                      }
                    });
}

void TOAuthDeviceSignIn::Poll() {
  if (Ended_) return;
  QByteArray form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&" +
                    Field("device_code", DeviceCode_) + '&' + Tokens_->ClientFields();
  Tokens_->PostToken(form, [this](TOAuthFailure failure, int status, const std::string& body) {
    if (Ended_) return;
    if (failure != TOAuthFailure::None) {
      // A poll that did not reach the provider is tried at the next interval.
      Poll_->start(Interval_);
      return;
    }
    const TTokenReply reply = ReadTokenReply(status, body);
    if (reply.Status == TTokenStatus::Pending || reply.Status == TTokenStatus::SlowDown) {
      if (reply.Status == TTokenStatus::SlowDown) {
        Interval_ = PollInterval.count() > 0 ? Interval_ * 2 : Interval_ + std::chrono::seconds(5);
      }
      Poll_->start(Interval_);
      return;
    }
    Finish(OAuthResultOf(reply));
  });
  Zero(form);
}

void TOAuthDeviceSignIn::Cancel() {
  if (Ended_) return;
  TOAuthResult result;
  result.Failure = TOAuthFailure::Cancelled;
  result.Error = QStringLiteral("La connexion au compte n'a pas abouti : annulée");
  Ended_ = true;
  Tokens_->Abort();
  if (Poll_) Poll_->stop();
  if (Deadline_) Deadline_->stop();
  QMetaObject::invokeMethod(this, [this, result] { Finish(result); }, Qt::QueuedConnection);
}

void TOAuthDeviceSignIn::Finish(const TOAuthResult& result) {
  if (!Done_) return;
  Ended_ = true;
  Tokens_->Abort();
  if (Poll_) Poll_->stop();
  if (Deadline_) Deadline_->stop();
  Zero(DeviceCode_);
  TOAuthDone done = std::move(Done_);
  Done_ = nullptr;
  if (done) done(result);
}

}  // namespace mavik
