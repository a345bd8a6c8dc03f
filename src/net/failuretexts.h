// The French sentences of the failures that every mail client of the
// program reports alike (TPop3Client::LastError, TImapClient::LastError):
// one table, so that a failure reads the same whatever the protocol.
#pragma once
#include <QString>
#include <QStringView>

namespace mavik {

enum class TFailureText {
  NotReady,         // detail: the protocol's name ("POP3", "IMAP")
  Lookup,
  Connection,
  Tls,              // detail: the TLS reason
  TimeOut,
  RefusedGreeting,  // the server refused the connection
  RefusedCommand,   // detail: the command; empty: the command unnamed
  Temporary,
  Closed,
  TooLarge,
  Protocol,
  // OAuth2 (SASL XOAUTH2, OAUTHBEARER): the access token refused as
  // expired or revoked; the account refused with a valid token; neither
  // mechanism offered.
  TokenRejected,
  RefusedOAuth,
  NoOAuth,
  // OAuth2, before a byte is sent: no access token was given; the user name
  // or the token holds a character that a SASL response cannot carry.
  NoAccessToken,
  BadOAuthField,
};

// The sentence of text for the server host.
QString FailureText(TFailureText text, const QString& host, QStringView detail = {});

}  // namespace mavik
