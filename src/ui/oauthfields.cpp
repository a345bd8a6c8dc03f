#include "ui/oauthfields.h"

namespace mavik {

TSignInFields SignInFieldsOf(TAuthentication authentication, const TOAuthSettings& oauth, bool signingIn) {
  TSignInFields fields;
  if (authentication != TAuthentication::OAuth2) return fields;
  fields.PasswordEnabled = false;
  fields.OAuthShown = true;
  fields.TenantShown = oauth.Provider == TOAuthProvider::Microsoft;
  fields.AddressesShown = oauth.Provider == TOAuthProvider::Other;
  fields.Problem = OAuthEndpointsProblem(OAuthEndpointsOf(oauth));
  fields.SignInEnabled = fields.Problem.isEmpty() && !signingIn;
  fields.CancelShown = signingIn;
  fields.DeviceSignInShown = !OAuthEndpointsOf(oauth).DeviceAuthorization.isEmpty();
  fields.DeviceSignInEnabled = fields.DeviceSignInShown && fields.SignInEnabled;
  return fields;
}

bool SameSignIn(const TOAuthSettings& signedIn, const TOAuthSettings& now) {
  const TOAuthEndpoints before = OAuthEndpointsOf(signedIn);
  const TOAuthEndpoints after = OAuthEndpointsOf(now);
  return before.Authorization == after.Authorization && before.Token == after.Token &&
         before.ClientId == after.ClientId && before.Scope == after.Scope;
}

QString SignInStatusText(const TSignInStatus& status) {
  switch (status.Stage) {
    case TSignInStatus::None: return {};
    case TSignInStatus::Waiting:
      return QStringLiteral("Connexion en cours dans le navigateur… Autorisez Mavik à lire vos messages, puis "
                            "revenez ici.");
    case TSignInStatus::NoBrowser:
      return QStringLiteral("Le navigateur n'a pas pu être ouvert : ouvrez vous-même cette adresse :\n") +
             status.Address;
    case TSignInStatus::CodeAsked: return QStringLiteral("Demande d'un code de connexion au fournisseur…");
    case TSignInStatus::CodeShown:
      return QStringLiteral("Sur un appareil muni d'un navigateur, ouvrez l'adresse %1 et saisissez le code %2")
          .arg(status.Code.VerificationUri, status.Code.UserCode);
    case TSignInStatus::Ended:
      if (status.Result.Failure != TOAuthFailure::None) return status.Result.Error;
      return QStringLiteral("Le fournisseur n'a donné aucun jeton de renouvellement : la connexion ne peut pas être "
                            "gardée");
    case TSignInStatus::TokenKept: break;
  }
  if (status.CredentialStoreAnswers) {
    return QStringLiteral("Connexion réussie : le jeton de connexion sera gardé dans le trousseau quand vous "
                          "validerez.");
  }
  return QStringLiteral("Connexion réussie. Aucun trousseau ne répond : le jeton de connexion sera donc gardé dans "
                        "le fichier des paramètres, lisible par vous seul, quand vous validerez.");
}

}  // namespace mavik
