// What the settings dialog shows of an account's sign-in, as functions over
// values (no widgets): which controls apply to its authentication and
// provider, whether "Se connecter…" can start, and the sign-in's status
// line. The dialog (parametres.h) only renders them.
#pragma once
#include <QString>

#include "net/oauth2.h"
#include "net/security.h"

namespace mavik {

// The controls of an account's sign-in that apply.
struct TSignInFields {
  bool PasswordEnabled = true;   // "Mot de Passe": password accounts only
  bool OAuthShown = false;       // the provider, the client id, "Se connecter…" and the status line
  bool TenantShown = false;      // Microsoft's tenant
  bool AddressesShown = false;   // "Autre": the authorization, token and device addresses and the scope
  bool SignInEnabled = false;    // "Se connecter…": OAuth2, nothing missing, no sign-in under way
  bool CancelShown = false;      // the sign-in's "Annuler": while one is under way
  // "Se connecter par code…" (RFC 8628): shown where the provider has a
  // device endpoint, enabled as "Se connecter…".
  bool DeviceSignInShown = false;
  bool DeviceSignInEnabled = false;
  // Why a sign-in cannot start with these settings (OAuthEndpointsProblem
  // of their endpoints, the build's client id applied); empty when it can,
  // and for a password account.
  QString Problem;
  bool operator==(const TSignInFields&) const = default;
};
TSignInFields SignInFieldsOf(TAuthentication authentication, const TOAuthSettings& oauth, bool signingIn);

// True when a refresh token obtained with settings signedIn is one for
// settings now: the same authorization and token addresses, client id and
// scope once the presets are applied (a tenant typed as "common" or left
// empty is the same tenant). A token of other settings is not saved.
bool SameSignIn(const TOAuthSettings& signedIn, const TOAuthSettings& now);

// Where a sign-in of the selected account stands, as its status line tells it.
struct TSignInStatus {
  enum TStage {
    None,     // no sign-in in this opening
    Waiting,  // the browser was asked to open the authorization address
    NoBrowser,  // no browser could be opened: the address is shown
    CodeAsked,  // a device code was asked for
    CodeShown,  // Code is shown: the user enters it at its address on any device
    Ended,    // Result says how; a success that gave a refresh token is TokenKept
    TokenKept,  // the account holds a refresh token of this opening, for "&Valider" to save
  };
  TStage Stage = None;
  TOAuthResult Result;  // Ended (its tokens are not kept here)
  // A credential store answered the account's last request: the token will
  // be kept there, else in the settings file.
  bool CredentialStoreAnswers = true;
  QString Address;  // NoBrowser: the authorization address
  TDeviceCode Code;  // CodeShown
};

// The status line (French): empty for None; the wait; the address to open
// by hand; the device code asked for, then the code and its address; for an ended sign-in its failure's sentence (the sign-in did not
// complete: refused, cancelled, past the deadline), or that the provider
// gave no refresh token; for TokenKept where the token will be kept once
// "&Valider" saves (the credential store, or the settings file).
QString SignInStatusText(const TSignInStatus& status);

}  // namespace mavik
