// Waiting for the settings dialog's signals in a test (the dialog itself
// never waits).
#pragma once
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>
#include <functional>

#include "support/oauth2testserver.h"
#include "ui/parametres.h"
#include "testenv.h"

namespace mavik::test {

// Opens dialog with show() (as Open() does, minus its check) and waits until
// the credential store answered its opening: the password field is then as
// the user finds it. False when no answer came.
[[nodiscard]] inline bool ShowAndWaitForPassword(Tparametres& dialog) {
  QSignalSpy read(&dialog, &Tparametres::PasswordRead);
  dialog.show();
  return dialog.isVisible() && (read.count() > 0 || read.wait(static_cast<int>(kWait.count())));
}

// Runs close (a way of saving and closing dialog) and waits for Closed
// (saved): every setting, the password included, is then stored. False when
// no such Closed came (a discard's Closed(false) is none).
[[nodiscard]] inline bool CloseAndWaitForClosed(Tparametres& dialog, const std::function<void()>& close) {
  QSignalSpy closed(&dialog, &Tparametres::Closed);
  close();
  if (closed.count() == 0 && !closed.wait(static_cast<int>(kWait.count()))) return false;
  return closed.count() == 1 && closed.first().first().toBool();
}

// Makes the selected account of dialog sign in with OAuth2 at server, as
// an "Autre" provider with the server's client id and scope.
inline void SignInAt(Tparametres& dialog, const TOAuth2TestServer& server) {
  dialog.authentification->setCurrentIndex(static_cast<int>(TAuthentication::OAuth2));
  dialog.fournisseur->setCurrentIndex(static_cast<int>(TOAuthProvider::Other));
  dialog.clientoauth->setText(QString::fromLatin1(TOAuth2TestServer::kClientId));
  dialog.autorisation->setText(server.Url(QStringLiteral("/authorize")).toString());
  dialog.adressejeton->setText(server.Url(QStringLiteral("/token")).toString());
  dialog.portee->setText(QStringLiteral("mail offline_access"));
}

// Clicks "Se connecter…" with a stand-in browser that follows the
// authorization address, and waits for SignInEnded. False when no address
// was opened or no end came.
[[nodiscard]] inline bool SignInThroughBrowser(Tparametres& dialog) {
  QUrl opened;
  dialog.OpenBrowser = [&opened](const QUrl& address) {
    opened = address;
    return true;
  };
  QSignalSpy ended(&dialog, &Tparametres::SignInEnded);
  dialog.SeConnecter->click();
  if (opened.isEmpty()) return false;
  FollowAuthorization(opened);
  return ended.count() > 0 || ended.wait(20000);
}

}  // namespace mavik::test
