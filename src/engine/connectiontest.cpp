#include "engine/connectiontest.h"

#include "engine/sourcefactory.h"

#include <QTimer>

#include "engine/checktexts.h"
#include "engine/oauthsource.h"

namespace mavik {

TConnectionTest::TConnectionTest(QObject* parent) : QObject(parent) {}

TConnectionTest::~TConnectionTest() { Abort(); }

void TConnectionTest::Start(const TAccount& account, const TPop3Options& options, TDone done,
                            const std::string& refreshToken) {
  Abort();
  TImapOptions imap;
  imap.TimeOut = options.TimeOut;
  imap.CaCertificates = options.CaCertificates;
  if (account.Authentication == TAuthentication::OAuth2) {
    OAuth_ = MakeOAuthAccess(OAuthEndpointsOf(account.OAuth), nullptr);
    OAuth_->Token->SetRefreshToken(refreshToken);
    Source_ = std::make_unique<TOAuthSource>(
        account, OAuth_, [options, imap](const TAccount& a) { return MakeMailSource(a, options, imap); });
  } else {
    Source_ = MakeMailSource(account, options, imap);
  }
  Done_ = std::move(done);
  // The source's completions never outlive it: Abort drops the source and,
  // with it, every completion still to come.
  TMailSource* source = Source_.get();
  source->Open([this, source](bool opened) {
    if (!opened) {
      const TSourceError& error = source->Error();
      const bool oauth = source->Account().Authentication == TAuthentication::OAuth2;
      if (error.Failure != TSourceFailure::CredentialsRefused) {
        Failed(ServerFailureReason(source->Account().Host, error));
      } else if (oauth) {
        Failed(QStringLiteral("Connexion OAuth2 refusée par le serveur"));
      } else {
        Failed(QStringLiteral("Identifiant ou mot de passe refusé par le serveur"));
      }
      return;
    }
    source->List([this, source](bool listed) {
      if (!listed) {
        Failed(ServerFailureReason(source->Account().Host, source->Error()));
        return;
      }
      const auto count = static_cast<qulonglong>(source->Listing().Count());
      source->Close([this, count](bool) {
        Finish(true, QStringLiteral("Connexion réussie : %1 message(s) sur le serveur").arg(count));
      });
    });
  });
}

void TConnectionTest::Abort() {
  if (!Source_) return;
  Source_->Abort();
  Source_.reset();
  OAuth_.reset();
  Done_ = nullptr;
}

void TConnectionTest::Failed(const QString& text) {
  // A server that refused a request is left with QUIT; one that did not
  // answer in time is not waited for again.
  const TSourceFailure failure = Source_->Error().Failure;
  const bool refused = failure == TSourceFailure::CredentialsRefused ||
                       failure == TSourceFailure::TemporarilyRefused || failure == TSourceFailure::Protocol;
  if (!refused || !Source_->Connected()) {
    Finish(false, text);
    return;
  }
  Source_->Close([this, text](bool) { Finish(false, text); });
}

void TConnectionTest::Finish(bool ok, const QString& text) {
  // This runs inside a completion of the source: it is destroyed once that
  // completion has returned.
  Source_->Abort();
  QTimer::singleShot(0, this, [source = std::shared_ptr<TMailSource>(std::move(Source_))] {});
  OAuth_.reset();
  TDone done = std::move(Done_);
  Done_ = nullptr;
  done(ok, text);
}

}  // namespace mavik
