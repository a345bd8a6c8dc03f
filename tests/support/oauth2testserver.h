#pragma once

// The OAuth2 authorization server of the tests (oauth2_server.py, Python's
// standard library) in a child process on 127.0.0.1, port 0, and the
// stand-in for the desktop's browser that follows an authorization address.
// Every wait runs a local event loop with a deadline (tests only).

#include "net/oauth2.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <utility>

namespace mavik::test {

class TOAuth2TestServer {
 public:
  static constexpr const char* kClientId = "mavik-test";
  // Starts the server (its options after --client-id: --client-secret,
  // --user, --expires-in) and waits for its "ready PORT"; throws
  // std::runtime_error when it does not come within 20 s.
  explicit TOAuth2TestServer(const QStringList& options = {});
  // Ends the child process.
  ~TOAuth2TestServer();

  quint16 Port() const { return Port_; }
  QUrl Url(const QString& pathAndQuery) const;
  // The server as an "autre" provider's settings: /authorize, /token,
  // /device, client id kClientId, scope "mail offline_access"; and the
  // endpoints they give.
  TOAuthSettings Settings() const;
  TOAuthEndpoints Endpoints() const;
  // GETs a control of the server (/test/...) and returns its body; throws
  // past the deadline or on a status other than 200.
  QByteArray Control(const QString& pathAndQuery);
  // The count of a request in /test/stats ("grant refresh_token", "POST /token").
  int Count(const QString& key);

 private:
  QProcess Process_;
  quint16 Port_ = 0;
};

// What the stand-in browser met.
struct TBrowserVisit {
  int AuthorizationStatus = 0;  // the authorization endpoint's status (302)
  QUrl Location;                // where it redirected
  int RedirectStatus = 0;       // the status the redirect's address answered; 0: no answer
  QByteArray Page;              // the page it answered
};

// GETs url without following redirects, then GETs its Location once with
// the Host of that address, as a browser would. A Location nobody answers
// gives RedirectStatus 0. Waits at most deadline for each.
TBrowserVisit FollowAuthorization(const QUrl& url, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A plain GET of url with the given Host header (empty: the URL's host and
// port); the status (0: no answer) and the body.
std::pair<int, QByteArray> Get(const QUrl& url, const QByteArray& host = {},
                               std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace mavik::test
