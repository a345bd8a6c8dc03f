#include "engine/checktexts.h"

#include <QTextBoundaryFinder>

#include <chrono>

#include "engine/checkengine.h"
#include "text/displaytext.h"

namespace mavik {

QString ProgramTitle() { return QStringLiteral("Mavik " MAVIK_VERSION); }

namespace {

constexpr QLatin1StringView kTitleEnd(": ");

// A tip of the check: the title, a colon, the text.
QString Tip(const QString& text) { return ProgramTitle() + kTitleEnd + text; }

QString SecureConnectionFailure(const QString& reason) {
  return reason.isEmpty() ? QStringLiteral("connexion sécurisée impossible") : reason;
}

}  // namespace

QString TipWithoutTitle(const QString& tip) {
  const QString title = ProgramTitle() + kTitleEnd;
  return tip.startsWith(title) ? tip.mid(title.size()) : tip;
}

QString TipPending(int n) { return Tip(QStringLiteral("Sans Filtre - %1 message(s) en attente").arg(n)); }
QString TipNothingPending() { return Tip(QStringLiteral("Sans Filtre - Pas de messages en attente")); }
QString TipPendingFiltered(int m, const QString& f) {
  return Tip(QString::number(m) + QStringLiteral(" message(s) [Filtre: ") + f + QStringLiteral("] en attente"));
}
QString TipNothingMatching(const QString& f) { return Tip(QStringLiteral("Pas de messages [Filtre: ") + f + QStringLiteral("] en attente")); }
QString TipNothingMatchingSubject(const QString& f) { return Tip(QStringLiteral("Pas de messages [Filtre :") + f + QStringLiteral("] en attente")); }
QString TipLoginRefused() { return Tip(QStringLiteral("non connecté sur Internet!")); }
QString TipCredentialsRefused(const QString& host) {
  return Tip(QStringLiteral("identifiant ou mot de passe refusé par ") + host);
}
QString TipLoginRefusedOf(const TAccount& account, const TSourceError& error) {
  if (account.Authentication == TAuthentication::OAuth2) {
    if (error.Failure == TSourceFailure::CredentialsRefused) {
      return Tip(QStringLiteral("connexion OAuth2 refusée par ") + account.Host);
    }
    return TipServerUnreachable(account.Host, error);
  }
  return error.CredentialsNamed ? TipCredentialsRefused(account.Host) : TipLoginRefused();
}
QString TipMailProgramStarted() { return Tip(QStringLiteral("Pas de messages")); }
QString TipSecureConnectionFailed(const QString& reason) { return Tip(SecureConnectionFailure(reason)); }

QString TipPasswordMissing() { return Tip(QStringLiteral("mot de passe manquant (Menu-Paramètres)")); }
QString TipCredentialStoreSilent() { return Tip(QStringLiteral("le trousseau de mots de passe ne répond pas")); }

QString TipServerUnreachable(const QString& host, const TSourceError& error) {
  return Tip(ServerFailureReason(host, error));
}

QString ServerFailureReason(const QString& host, const TSourceError& error) {
  switch (error.Failure) {
    case TSourceFailure::SecurityRefused: return SecureConnectionFailure(error.Reason);
    case TSourceFailure::TemporarilyRefused:
    case TSourceFailure::Protocol:
      if (!error.Reason.isEmpty()) return error.Reason;
      break;
    case TSourceFailure::TokenRejected: return QStringLiteral("jeton d'accès OAuth2 refusé par ") + host;
    case TSourceFailure::NoOAuth: return QStringLiteral("le serveur %1 n'accepte pas la connexion OAuth2").arg(host);
    case TSourceFailure::SignInNeeded: return QStringLiteral("reconnexion nécessaire");
    case TSourceFailure::TokenUnavailable:
      return error.Reason.isEmpty() ? QStringLiteral("fournisseur OAuth2 injoignable") : error.Reason;
    default: break;
  }
  QString why = QStringLiteral("accueil refusé");
  if (error.Failure == TSourceFailure::TooLarge) {
    why = QStringLiteral("réponse trop longue");
  } else if (error.Failure == TSourceFailure::Unreachable) {
    switch (error.Why) {
      case TUnreachable::Lookup: why = QStringLiteral("nom inconnu"); break;
      case TUnreachable::Connection: why = QStringLiteral("connexion refusée"); break;
      case TUnreachable::TimeOut: why = QStringLiteral("pas de réponse dans le délai"); break;
      case TUnreachable::Closed: why = QStringLiteral("connexion fermée par le serveur"); break;
      case TUnreachable::Greeting: break;
    }
  }
  return QStringLiteral("serveur %1 injoignable (%2)").arg(host, why);
}

QString TipCheckTooLong(const QString& host) {
  return Tip(QStringLiteral("serveur %1 trop lent (vérification abandonnée après %2 minutes)")
      .arg(host)
      .arg(std::chrono::duration_cast<std::chrono::minutes>(kCheckDeadline).count()));
}

QString LastSuccessLine(const QDateTime& when, const QDateTime& now) {
  const QString time = when.toString(QStringLiteral("HH:mm"));
  if (when.date() == now.date()) return QStringLiteral("Dernière relève : ") + time;
  return QStringLiteral("Dernière relève : le ") + when.toString(QStringLiteral("dd/MM")) + QStringLiteral(" à ") + time;
}

QString WithLastSuccess(const QString& tip, const QDateTime& when, const QDateTime& now) {
  return when.isNull() ? tip : tip + u'\n' + LastSuccessLine(when, now);
}

QString PendingLine(const QString& name, const QString& subject) {
  // Counted as shown: the invisible controls that InertLineText removes
  // would otherwise take the place of what is seen.
  QString text = InertLineText(name + QString::fromUtf8(kSeparator) + subject);
  // Characters as the user counts them: a letter and its accents, a pair of
  // surrogates, are never cut apart.
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype cut = -1;
  while (characters.toNextBoundary() != -1) {
    ++count;
    if (count == kMaxCaption - 1) cut = characters.position();
    if (count > kMaxCaption) {
      text = text.left(cut) + QStringLiteral("…");
      break;
    }
  }
  return InertLineText(text);
}

QString PendingCaption(const QString& name, const QString& subject) {
  return MenuCaptionText(PendingLine(name, subject));
}

QString MoreMessagesCaption(int count) {
  return QStringLiteral("… et %1 autres messages").arg(count);
}

}  // namespace mavik
