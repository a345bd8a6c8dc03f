#include "net/failuretexts.h"

namespace mavik {

QString FailureText(TFailureText text, const QString& host, QStringView detail) {
  switch (text) {
    case TFailureText::NotReady:
      return QStringLiteral("Opération impossible dans l'état de la session %1").arg(detail);
    case TFailureText::Lookup: return QStringLiteral("Serveur introuvable : %1").arg(host);
    case TFailureText::Connection: return QStringLiteral("Connexion au serveur %1 impossible").arg(host);
    case TFailureText::Tls:
      return QStringLiteral("Connexion sécurisée au serveur %1 refusée : %2").arg(host, detail);
    case TFailureText::TimeOut: return QStringLiteral("Le serveur %1 ne répond pas (délai dépassé)").arg(host);
    case TFailureText::RefusedGreeting: return QStringLiteral("Le serveur %1 a refusé la connexion").arg(host);
    case TFailureText::RefusedCommand:
      if (detail.isEmpty()) return QStringLiteral("Le serveur %1 a refusé la commande").arg(host);
      return QStringLiteral("Le serveur %1 a refusé la commande %2").arg(host, detail);
    case TFailureText::Temporary: return QStringLiteral("Le serveur %1 est momentanément indisponible").arg(host);
    case TFailureText::Closed: return QStringLiteral("Le serveur %1 a fermé la connexion").arg(host);
    case TFailureText::TooLarge: return QStringLiteral("Réponse trop longue du serveur %1 : connexion fermée").arg(host);
    case TFailureText::Protocol: return QStringLiteral("Réponse inattendue du serveur %1 : connexion fermée").arg(host);
    case TFailureText::TokenRejected:
      return QStringLiteral("Le serveur %1 a refusé le jeton d'accès OAuth2 (expiré ou révoqué)").arg(host);
    case TFailureText::RefusedOAuth:
      return QStringLiteral("Le serveur %1 a refusé la connexion OAuth2 du compte").arg(host);
    case TFailureText::NoOAuth:
      return QStringLiteral("Le serveur %1 ne propose pas la connexion OAuth2 (SASL XOAUTH2 ou OAUTHBEARER)").arg(host);
    case TFailureText::NoAccessToken:
      return QStringLiteral("Aucun jeton d'accès OAuth2 : connexion au compte nécessaire");
    case TFailureText::BadOAuthField:
      return QStringLiteral("Identifiant ou jeton d'accès invalide : caractère interdit");
  }
  return {};
}

}  // namespace mavik
