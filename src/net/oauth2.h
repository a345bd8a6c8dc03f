// OAuth2 sign-in of a mail account (RFC 6749) for the SASL mechanisms of
// sasl.h: the authorization code flow with PKCE (RFC 7636, S256) and a
// loopback redirect receiver (RFC 8252 section 7.3), the device
// authorization flow (RFC 8628) where the provider has it, and the refresh
// grant (RFC 6749 section 6). Asynchronous over QNetworkAccessManager:
// every request completes through its callback from the event loop, never
// inside the call that started it; nothing here waits.
//
// Why not Qt Network Authorization: Qt 6.4's QOAuth2AuthorizationCodeFlow
// (Debian's qt6-networkauth-dev) has no PKCE, so its parameter hook would
// have to add code_challenge to the authorization request and code_verifier
// to the token request behind the flow's back; its QOAuthHttpServerReplyHandler
// takes any path as the redirect, does not check the Host of the browser's
// request, has no deadline, and answers the browser with its own English
// text; and it has no device flow (Qt 6.9 added one). What this needs of it
// is two form POSTs and one GET received, so the small flow here on
// QNetworkAccessManager and a QTcpServer is shorter than the hooks, keeps
// each rule in view and adds no library.
//
// Secrets: the tokens, the code, the PKCE verifier, the device code and the
// client secret are never logged, never put in an error text (every
// TOAuthResult::Error is a French sentence of this file) and never shown.
#pragma once

#include "net/oauth2replies.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTcpSocket;
class QTimer;

namespace mavik {

// The providers of the presets.
enum class TOAuthProvider { Microsoft, Google, Other };

// The stored key of a provider ("microsoft", "google", "autre") and back;
// an unknown or empty key is Microsoft, the default.
QString OAuthProviderKey(TOAuthProvider provider);
TOAuthProvider OAuthProviderOfKey(const QString& key);

// The OAuth2 settings of an account, as values: what the settings store
// keeps as "Fournisseur", "OAuthClient", "OAuthLocataire", and for "autre"
// "OAuthAutorisation", "OAuthAdresseJeton", "OAuthPortee".
struct TOAuthSettings {
  TOAuthProvider Provider = TOAuthProvider::Microsoft;
  QString ClientId;           // empty: the build's (MAVIK_OAUTH_<PROVIDER>_CLIENT_ID)
  QString Tenant;             // Microsoft only; empty: "common"
  QString AuthorizationUrl;   // Other only
  QString TokenUrl;           // Other only
  QString Scope;              // Other only
  QString DeviceUrl;          // Other only; empty: no device flow
};

// What a sign-in talks to, the presets applied.
struct TOAuthEndpoints {
  QUrl Authorization;
  QUrl Token;
  QUrl DeviceAuthorization;  // empty: the provider has no device flow for mail
  QString Scope;
  QString ClientId;
  // Google's client secret for installed applications (RFC 8252 section
  // 8.5: not confidential), from MAVIK_OAUTH_GOOGLE_CLIENT_SECRET; empty
  // for the others, and then not sent.
  QString ClientSecret;
};

// The presets, in one place:
//   Microsoft: https://login.microsoftonline.com/<tenant>/oauth2/v2.0/
//     authorize, token and devicecode; tenant "common" by default; scope
//     "https://outlook.office.com/POP.AccessAsUser.All
//     https://outlook.office.com/IMAP.AccessAsUser.All offline_access".
//   Google: https://accounts.google.com/o/oauth2/v2/auth and
//     https://oauth2.googleapis.com/token, scope "https://mail.google.com/"
//     (Google's device flow does not grant that scope: none).
//   Other: the settings' addresses and scope as given.
// The client id is the account's, else the build's.
TOAuthEndpoints OAuthEndpointsOf(const TOAuthSettings& settings);
// Why a sign-in cannot start with these endpoints (French, for the
// dialog): no client id, an address missing or not https (http is allowed
// for 127.0.0.1 and localhost only, for tests), no scope. Empty when it can.
QString OAuthEndpointsProblem(const TOAuthEndpoints& endpoints);

// PKCE (RFC 7636): a verifier of 64 characters of the unreserved set from
// the system's random source, and its S256 challenge.
struct TPkce {
  std::string Verifier;
  std::string Challenge;
};
TPkce MakePkce();
// BASE64URL(SHA256(verifier)) without padding (RFC 7636 section 4.2).
std::string PkceChallenge(std::string_view verifier);

// Why a sign-in or a token request did not give tokens.
enum class TOAuthFailure {
  None,
  Cancelled,     // Cancel()
  TimedOut,      // no redirect (or no device approval) within the deadline
  Listen,        // the loopback port could not be opened
  StateMismatch,  // the redirect's state is not the one sent: refused
  Denied,        // the user or the provider refused the authorization (error=access_denied and the like)
  Refused,       // invalid_grant: the code, the verifier or the refresh token was refused
  InvalidClient,  // the client id (or secret) is not accepted
  Network,       // the token endpoint could not be reached, or its answer was cut or over its bound
  BadResponse,   // an answer that is not a token answer
  NotConfigured,  // OAuthEndpointsProblem said why
};

struct TOAuthResult {
  TOAuthFailure Failure = TOAuthFailure::None;
  QString Error;  // French, for the user; empty on success
  // On success: the tokens. RefreshToken empty when the server gave none
  // (a refresh keeps the one held).
  TTokenReply Tokens;
};
using TOAuthDone = std::function<void(const TOAuthResult& result)>;

// Token endpoint requests (RFC 6749 sections 4.1.3 and 6): form POSTs,
// answers read up to kMaxOAuthResponse, 30 s each at most.
class TOAuthTokenClient : public QObject {
  Q_OBJECT
 public:
  // network: used, not owned; it must outlive this client.
  TOAuthTokenClient(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent = nullptr);
  ~TOAuthTokenClient() override;

  // grant_type=authorization_code with the PKCE verifier.
  void ExchangeCode(const std::string& code, const QString& redirectUri, const std::string& verifier, TOAuthDone done);
  // grant_type=refresh_token. Refused means the user must sign in again.
  void Refresh(const std::string& refreshToken, TOAuthDone done);
  // Posts a form to the token endpoint; raw gives the reply read
  // (status, body) or the failure Network. For the device flow's polls.
  void PostToken(const QByteArray& form, std::function<void(TOAuthFailure, int status, const std::string& body)> done);
  void PostForm(const QUrl& url, const QByteArray& form,
                std::function<void(TOAuthFailure, int status, const std::string& body)> done);
  // Drops every request under way; no done runs.
  void Abort();

  const TOAuthEndpoints& Endpoints() const { return Endpoints_; }
  // The form fields every request carries: client_id, and client_secret
  // when there is one.
  QByteArray ClientFields() const;

 private:
  TOAuthEndpoints Endpoints_;
  QPointer<QNetworkAccessManager> Network_;
  std::uint64_t Generation_ = 0;
};

// The result of a token answer: Granted as success, the rest as failures
// with their French text.
TOAuthResult OAuthResultOf(const TTokenReply& reply);

// One sign-in with the authorization code flow and a loopback redirect.
// Start() opens 127.0.0.1 on a port chosen by the system and gives the
// authorization address for the browser; the receiver answers each GET: the
// redirect path "/" with a short French page, any other path with 404; a
// request whose Host is not 127.0.0.1:port (a page of another site sending
// the browser there) with 400, without ending the sign-in. The first GET of
// "/" ends the wait: its state must be the one sent (else StateMismatch), it
// carries code (else Denied, from its error); the port is closed then, and
// the code goes to the token endpoint with the verifier. done runs once,
// from the event loop, unless the object is destroyed first.
class TOAuthSignIn : public QObject {
  Q_OBJECT
 public:
  TOAuthSignIn(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent = nullptr);
  // Closes the port; no done runs.
  ~TOAuthSignIn() override;

  // How long the redirect may take; 5 minutes. Set before Start (tests).
  std::chrono::milliseconds Deadline = std::chrono::minutes(5);
  // Optional: login_hint (the account's address) for the provider's page.
  QString LoginHint;

  // Opens the port and returns the address to open in the browser; an
  // empty address when it could not start (done runs with Listen or
  // NotConfigured). Once per object: a sign-in again is a new object.
  QUrl Start(TOAuthDone done);
  // Ends the sign-in as Cancelled and closes the port at once (done runs
  // from the event loop).
  void Cancel();

  // The loopback port while it is open; 0 otherwise.
  quint16 Port() const;
  // http://127.0.0.1:<port>/
  QString RedirectUri() const { return RedirectUri_; }

 private:
  void Accept();
  void Read(QTcpSocket* socket);
  // Answers the browser and closes its connection once written.
  static void Answer(QTcpSocket* socket, int status, const QString& text);
  void Redirected(const TRedirectRequest& request);
  void Fail(TOAuthFailure failure, const QString& error);
  void Finish(const TOAuthResult& result);
  void ClosePort();

  std::unique_ptr<TOAuthTokenClient> Tokens_;
  std::unique_ptr<QTcpServer> Server_;
  std::unique_ptr<QTimer> Timer_;
  TPkce Pkce_;
  std::string State_;
  QString RedirectUri_;
  TOAuthDone Done_;
  bool Ended_ = false;
};

// What the user is shown in the device flow.
struct TDeviceCode {
  QString UserCode;
  QString VerificationUri;
  QString VerificationUriComplete;
};

// One sign-in with the device authorization flow (RFC 8628): the code and
// the address through onCode, then the token endpoint polled at the
// interval the provider gives (slow_down adds 5 s), until the tokens come,
// the user refuses (Denied), the code expires or Deadline passes
// (TimedOut), or Cancel.
class TOAuthDeviceSignIn : public QObject {
  Q_OBJECT
 public:
  TOAuthDeviceSignIn(TOAuthEndpoints endpoints, QNetworkAccessManager* network, QObject* parent = nullptr);
  ~TOAuthDeviceSignIn() override;

  std::chrono::milliseconds Deadline = std::chrono::minutes(5);
  // 0: polls at the provider's interval, which slow_down lengthens by 5 s
  // (RFC 8628 section 3.5). Tests set a shorter one, which slow_down
  // doubles.
  std::chrono::milliseconds PollInterval{0};

  // Asks for a device code; onCode runs once it came (before any done),
  // with what the dialog shows. Once per object.
  void Start(std::function<void(const TDeviceCode&)> onCode, TOAuthDone done);
  void Cancel();

 private:
  void Poll();
  void Finish(const TOAuthResult& result);

  std::unique_ptr<TOAuthTokenClient> Tokens_;
  std::unique_ptr<QTimer> Poll_;
  std::unique_ptr<QTimer> Deadline_;
  std::string DeviceCode_;
  std::chrono::milliseconds Interval_{0};
  TOAuthDone Done_;
  bool Ended_ = false;
};

}  // namespace mavik
