// "Tester la connexion": one account signed in to, its mailbox listed and the
// session closed, now, with the result as the sentence the user reads.
#pragma once
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "engine/imapsource.h"
#include "engine/pop3source.h"

namespace mavik {

struct TOAuthAccess;

class TConnectionTest : public QObject {
  Q_OBJECT
 public:
  // ok and the French sentence: "Connexion réussie : n message(s) sur le
  // serveur"; "Identifiant ou mot de passe refusé par le serveur"; otherwise
  // the reason the tray's tip gives (ServerFailureReason).
  using TDone = std::function<void(bool ok, QString text)>;

  explicit TConnectionTest(QObject* parent = nullptr);
  ~TConnectionTest() override;

  // Opens a session of account's protocol (POP3: greeting, USER, PASS;
  // IMAP: greeting, LOGIN; the timeout and certificates of options), lists
  // the mailbox (IMAP: its unseen messages), ends the session (QUIT, LOGOUT) and reports once through done, later,
  // from the event loop, never inside this call. A test still running is
  // aborted first: its done never runs.
  // An OAuth2 account signs in with an access token from refreshToken (a
  // secret; empty: not signed in, which the result says), whose refresh
  // is asked of the account's token endpoint; a refresh token the provider
  // gives in its place is not kept.
  void Start(const TAccount& account, const TPop3Options& options, TDone done, const std::string& refreshToken = {});
  // Ends the running test at once; its done never runs. Nothing when none runs.
  void Abort();
  // True from Start until done has run or Abort.
  bool Running() const { return Source_ != nullptr; }

 private:
  // Reports text once the session is closed.
  void Failed(const QString& text);
  void Finish(bool ok, const QString& text);

  std::shared_ptr<TOAuthAccess> OAuth_;  // an OAuth2 account's token, shared with its source
  std::unique_ptr<TMailSource> Source_;
  TDone Done_;
};

}  // namespace mavik
