// The texts of the check: the tray's tips and the pending-message captions.
#pragma once
#include <QDateTime>
#include <QString>

#include "engine/mailsource.h"

namespace mavik {

// The version in every tip: "Mavik 1.0", from the project's version.
QString ProgramTitle();
// The text of a tip after the program's title ("Mavik 1.0: "); the whole
// text when it has none.
QString TipWithoutTitle(const QString& tip);

// Tray tips set by the check (n, m: counts; f: the filter text as stored).
QString TipPending(int n);            // "Mavik 1.0: Sans Filtre - n message(s) en attente"
QString TipNothingPending();          // "Mavik 1.0: Sans Filtre - Pas de messages en attente"
QString TipPendingFiltered(int m, const QString& f);  // "Mavik 1.0: m message(s) [Filtre: f] en attente"
// Nothing matched the sender filter, or a filtered check found an empty
// mailbox: "Mavik 1.0: Pas de messages [Filtre: f] en attente"
QString TipNothingMatching(const QString& f);
// Nothing matched the subject filter: "Mavik 1.0: Pas de messages [Filtre :f] en attente"
QString TipNothingMatchingSubject(const QString& f);
// The login failed for a reason the server did not name as the user name or
// the password: "Mavik 1.0: non connecté sur Internet!"
QString TipLoginRefused();
// The server refused the user name or the password (TSourceError::
// CredentialsNamed): "Mavik 1.0: identifiant ou mot de passe refusé par <host>"
QString TipCredentialsRefused(const QString& host);
// The tip of a login that a check ends with as refused (LoginRefused). A
// password account's: TipCredentialsRefused when the server named the user
// name or the password (CredentialsNamed), else TipLoginRefused. An OAuth2
// account's: "Mavik 1.0: connexion OAuth2 refusée par <host>" for a refused
// account, else TipServerUnreachable (the token refused again, no OAuth2
// on the server, "reconnexion nécessaire").
QString TipLoginRefusedOf(const TAccount& account, const TSourceError& error);
// After the mail program was started from the tray.
QString TipMailProgramStarted();   // "Mavik 1.0: Pas de messages"
// A secure connection could not be made (certificate refused, STLS refused or
// missing); reason is the client's French explanation.
QString TipSecureConnectionFailed(const QString& reason);
// No password was given in this run (none in the credential store, or no
// credential store answers): the check does not log in.
QString TipPasswordMissing();
// No password is known and the credential store does not answer (it may
// hold one): "Mavik 1.0: le trousseau de mots de passe ne répond pas"
QString TipCredentialStoreSilent();       // "Mavik 1.0: mot de passe manquant (Menu-Paramètres)"

// Why the mailbox could not be used, without the title: the server not
// reached (name not found, connection refused, time-out, closed before the
// greeting or on the way) or a reply too large: "serveur <host> injoignable
// (connexion refusée)", ... (host: the server as set); a temporary refusal
// or a refused request of the mailbox: the client's French sentence for it;
// a secure connection refused: its reason, or "connexion sécurisée
// impossible"; OAuth2: "jeton d'accès OAuth2 refusé par <host>", "le
// serveur <host> n'accepte pas la connexion OAuth2", "reconnexion
// nécessaire" (the provider refused the refresh token, or the account was
// never signed in), the token endpoint unreachable: the OAuth2 client's
// sentence. The settings dialog's connection test says it as it is.
QString ServerFailureReason(const QString& host, const TSourceError& error);
// The tray's tip of it: "Mavik 1.0: " and ServerFailureReason.
QString TipServerUnreachable(const QString& host, const TSourceError& error);
// The whole check outlasted its deadline.
QString TipCheckTooLong(const QString& host);

// When the account's mailbox was last read, for the tip of a failure:
// "Dernière relève : 14:32" when when is on now's day, else "Dernière
// relève : le 31/12 à 14:32". when: the end of the last check that read the
// mailbox (TCheckResult::LastSuccess).
QString LastSuccessLine(const QDateTime& when, const QDateTime& now);
// tip (a failure's) followed by the line of LastSuccessLine on a line of its
// own; tip alone when when is null (no check read the mailbox since the
// start).
QString WithLastSuccess(const QString& tip, const QDateTime& when, const QDateTime& now);

// Between the sender and the subject of a pending-message item.
inline constexpr const char* kSeparator = " - Sujet: ";

// The caption of a pending-message item showing exactly name + kSeparator +
// subject (the menu's "&" accelerator marker escaped); a text longer than
// kMaxCaption characters is cut at a character boundary and ends with "…".
QString PendingCaption(const QString& name, const QString& subject);
// The same text as one line of a desktop notification shows it: inert, cut
// alike, "&" as it is.
QString PendingLine(const QString& name, const QString& subject);

// The disabled item after the newest pending messages when there are more:
// "… et <count> autres messages".
QString MoreMessagesCaption(int count);

}  // namespace mavik
