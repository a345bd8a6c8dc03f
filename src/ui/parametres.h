// The settings dialog: the accounts (each one's name, server, security, port,
// user name and password; the list of them beside), then what every account
// shares: check interval, mail program and message filter. It shows the
// stored settings, or for a new configuration the system mail client's
// default account and the desktop's mail program. "&Valider" stores every
// setting and closes, unless an account lacks its server or its user name
// (MissingValue): then that account is selected, a sentence beside the field
// says what to fill in, nothing is stored and the dialog stays open.
// "&Annuler", Escape and closing the window discard what was typed: nothing
// is stored and the next opening shows the store again. What is typed is
// otherwise stored unchanged; "Tester la connexion" signs in to the selected
// account on request and says how it went. An account that signs in with
// OAuth2 has no password: "Se connecter…" opens the provider's page in the
// browser (TOAuthSignIn, a loopback redirect), and the refresh token it
// gives is kept for the account and saved with the rest by "&Valider" (in
// the credential store, else in the settings file), so that "&Annuler"
// discards a sign-in as it discards what was typed, and no token is stored
// for an account, or settings, that were never saved.
//
// Use from the main form's "&Paramètres" command (SettingsCommand):
//   parametres->Open();               // returns at once; raises when open
// and, connected once to Closed:
//   if (saved) { if (SettingsExist()) MailProgram = ReadSetting(setting::Logiciel);
//                ... then reset the tray display. }
// The dialog is created once, hidden, at start-up and lives until the program
// ends, so its controls keep their contents between two openings. Nothing in
// it waits: the password comes from the credential store while the dialog
// shows, and is stored there after it has closed.
#pragma once
#include <QDialog>
#include <QGroupBox>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/pop3source.h"
#include "settings/accounts.h"
#include "ui/oauthfields.h"

class QCheckBox;
class QComboBox;
class QSslCertificate;
class QFileDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QPushButton;
class QRadioButton;
class QSlider;

namespace mavik {

// A framed group of exclusive choices with an item index: -1 selects none.
// The group is one tab stop (its selected choice); arrows move inside it.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent);
  ~TRadioGroup() override;

  // Index of the selected choice, -1 when none is selected.
  int ItemIndex() const;
  // Selects choice index, clamped to -1..count-1 (-1 selects none).
  void SetItemIndex(int index);

  int Count() const { return static_cast<int>(Buttons.size()); }
  // The choice at index (owned by the group).
  QRadioButton* Button(int index) const { return Buttons.at(static_cast<size_t>(index)).get(); }

 private:
  void UpdateTabStop();

  std::vector<std::unique_ptr<QRadioButton>> Buttons;
};

class TConnectionTest;
class TMailProgramLookup;

// A value an account cannot be saved without.
struct TMissingValue {
  enum TField { Server, UserName };
  int Index = 0;  // the account's place in the list (0: the first account)
  TField Field = Server;
  bool operator==(const TMissingValue&) const = default;
};

// The first value missing from accounts (in the list's order; for each
// account its server, then its user name): a value empty or made only of
// spaces. nullopt when every account has both.
std::optional<TMissingValue> MissingValue(const std::vector<TAccountSettings>& accounts);

// The sentence shown beside the field of a missing value: "Indiquez le
// serveur POP3", "Indiquez l'identifiant".
QString MissingValueText(TMissingValue::TField field);

// The accounts as the settings dialog edits them, without a window: entry 0
// is the first account, always there; the others follow in the order of the
// list. A save removes the accounts of the store that were removed here.
class TAccountEdits {
 public:
  struct TEntry {
    TAccountSettings Values;
    // The password to save when PasswordKnown; otherwise the stored one
    // stays (nobody gave one: the credential store has not answered, or
    // none answers).
    QString Password;
    bool PasswordKnown = false;
    bool PasswordAsked = false;  // the credential store was asked in this opening
    // The server that Values.TrustedCertificate was stored for.
    QString TrustedHost;
    bool Stored = false;  // its slot is in the store
    // The refresh token of a sign-in of this opening (empty: none), and the
    // settings it was given for: "&Valider" saves it when the account still
    // signs in with OAuth2 and SameSignIn(SignedInWith, Values.OAuth).
    QString RefreshToken;
    TOAuthSettings SignedInWith;
  };

  TAccountEdits();

  // Every account but the first becomes one of others (read from the store,
  // in slot order); nothing waits to be removed any more.
  void SetOthers(const std::vector<TAccountSettings>& others);

  int Count() const { return static_cast<int>(Entries_.size()); }
  TEntry& At(int index) { return Entries_.at(static_cast<size_t>(index)); }
  const TEntry& At(int index) const { return Entries_.at(static_cast<size_t>(index)); }
  // The index of slot's account; -1 when none holds it.
  int IndexOf(TAccountSlot slot) const;

  // True while there are fewer than setting::MaxAccounts accounts.
  bool CanAdd() const;
  // Appends a new account (no value but the security proposed for a new
  // configuration, no password) and gives its index, -1 when !CanAdd(). Its
  // slot is the lowest from freeInStore (NewAccountSlot()) that no account
  // here holds and no removal waits for.
  int Add(TAccountSlot freeInStore);
  // Every account but the first.
  bool CanRemove(int index) const { return index > 0 && index < Count(); }
  // Drops the account at index (nothing when !CanRemove); a stored one
  // waits to be removed (TakeRemoved).
  void Remove(int index);
  // The slots to remove from the store, in the order of their removal; no
  // longer waiting afterwards.
  std::vector<TAccountSlot> TakeRemoved();

  // The values of every account, in the list's order.
  std::vector<TAccountSettings> Values() const;

  // What the list shows of an account: Values.DisplayName(), "Nouveau
  // compte" while it is empty.
  static QString Caption(const TEntry& entry);
  // The certificate trusted for entry's server: Values.TrustedCertificate
  // while Values.Host is the server it was stored for (without regard to
  // case), none once the server changed.
  static QByteArray TrustedCertificate(const TEntry& entry);

 private:
  std::vector<TEntry> Entries_;
  std::vector<TAccountSlot> Removed_;
};

class Tparametres : public QDialog {
  Q_OBJECT
 public:
  explicit Tparametres(QWidget* parent = nullptr);
  ~Tparametres() override;

  // Shows the dialog with the modality it was given (the main form makes it
  // window-modal) and returns at once; Closed follows once it has closed
  // (and, after "&Valider", saved). Raises "Impossible de rendre modale une fenêtre visible" when the
  // dialog is already open; the open dialog is not affected.
  void Open();

  // Handlers. Each raises what it meets (std::runtime_error with the
  // message); the dialog's own events run them inside mavik::Guarded.
  // Fills the controls and the accounts' list from the store; for a new
  // configuration, asks the desktop for its mail program (MailProgramLookedUp).
  void FormShow();
  // "&Valider": with every account's server and user name (MissingValue),
  // saves, then closes; else selects the account that lacks one, shows
  // MissingValueText beside its field (ManqueServeur, ManqueIdentifiant),
  // and stores nothing.
  void Button1Click();
  void AnnulerClick();                   // "&Annuler", Escape: discards, then closes
  void FormCloseQuery(bool& canClose);   // closing the window: discards, asks nothing
  void Button2Click();                   // browses for the mail program (opens OpenDialog1)
  void OpenDialog1Select(const QString& file);  // the program chosen in OpenDialog1
  void TrackBar1Change();                // interval label := position + " mn"
  void ComptesSelect(int row);           // the fields keep the account left, show the one at row
  void AjouterClick();                   // "&Ajouter": a new account, selected
  void SupprimerClick();                 // "&Supprimer": the selected account, removed on save
  // "&Tester la connexion": the selected account as typed, with the password
  // typed or else the stored one (an OAuth2 account: the refresh token of
  // this opening's sign-in for the settings typed, else the stored one);
  // Tester is disabled and ResultatTest says
  // "Test en cours…" until the result is there (TConnectionTest's text, or
  // the error that kept the test from starting, such as a port that is no
  // port). Selecting another account or closing aborts it.
  void TesterClick();
  // authentification, fournisseur or an OAuth2 field changed: the controls
  // that apply (SignInFieldsOf) and the status line.
  void AuthentificationChange();
  // "Se connecter…": a sign-in (TOAuthSignIn, Deadline SignInDeadline) with
  // the selected account's settings as typed; its authorization address
  // goes to OpenBrowser, EtatConnexion says it waits (or shows the address
  // when no browser opened) and the sign-in's "Annuler" shows until it
  // ends; then EtatConnexion says how (SignInStatusText) and SignInEnded
  // follows. Selecting another account, adding or removing one and closing
  // the dialog end it without a word (its port closed).
  void SeConnecterClick();
  // "Se connecter par code…": a sign-in by code (TOAuthDeviceSignIn,
  // RFC 8628; Deadline SignInDeadline, PollInterval DevicePollInterval) for
  // a browser on any device: EtatConnexion shows the code and its address
  // (DeviceCodeShown), then ends as a sign-in through the browser does.
  void SeConnecterCodeClick();
  // The sign-in's "Annuler": ends it at once, its port closed; EtatConnexion
  // then says it did not complete.
  void AnnulerConnexionClick();

  // The options of the connection test's session (the tray form's by
  // default: TPop3Options()).
  TPop3Options TestOptions;
  // The program that starting at login starts, whose place decides whether
  // a new configuration proposes it (AutostartShown): the running program
  // by default.
  QString AutostartProgram;
  // Opens an address in the desktop's browser: QDesktopServices::openUrl by
  // default; false when nothing opened it. Tests put their stand-in here.
  std::function<bool(const QUrl&)> OpenBrowser;
  // How long a sign-in waits for the browser's redirect (5 minutes).
  std::chrono::milliseconds SignInDeadline = std::chrono::minutes(5);
  // The polls of a sign-in by code: 0, the provider's interval (tests set one).
  std::chrono::milliseconds DevicePollInterval{0};

  // A check of server was refused on certificate, for reason (French): the
  // next opening shows it (Certificat) with the check box Confiance, checked
  // when that certificate is already the one trusted for server; saving with
  // Confiance checked stores it as the first account's "Certificat" for
  // server. A null
  // certificate hides it (the last check was not refused on a certificate).
  void ShowRefusedCertificate(const QString& server, const QSslCertificate& certificate,
                              const QString& reason);

  // The controls, in tab order: TrackBar1, Button1, pop3, securite, port,
  // identifiant, motdepasse, (for an OAuth2 account the shown controls of
  // CadreOAuth,) Button2, filtre, textefiltre, nouveaux,
  // notification, demarrage; Annuler follows Button1. For a new configuration
  // notification is proposed checked; demarrage shows whether Mavik starts
  // at login, for a new configuration checked only for an installed program
  // (AutostartShown), and only a successful "&Valider" makes AutostartProgram
  // start there or not. For a new configuration logiciel proposes the
  // desktop's mail program (TMailProgramLookup) while it shows "..".
  // The accounts' controls beside (comptes, Ajouter, Supprimer, nom, Tester)
  // are out of the tab order, which stays the one of the first account's
  // form; their Alt keys reach them. pop3, securite, port, identifiant,
  // motdepasse, nom, authentification and the controls of CadreOAuth show
  // the selected account.
  std::unique_ptr<QLabel> Label1;            // "Serveur Pop3: "
  std::unique_ptr<QLineEdit> pop3;
  std::unique_ptr<QLabel> ManqueServeur;     // below pop3: "Indiquez le serveur POP3"; hidden unless refused
  // Beside pop3, out of the tab order like the accounts' controls (its Alt
  // key P): index 0 POP3, 1 IMAP ("Protocole"). Changing it while port is
  // empty or holds the other protocol's standard port shows this one's.
  std::unique_ptr<QLabel> LabelProtocole;    // "&Protocole:"
  std::unique_ptr<QComboBox> protocole;
  std::unique_ptr<QLabel> Label5;            // "Sécurité:"
  std::unique_ptr<QComboBox> securite;       // index = "Securite" (0, 1, 2)
  std::unique_ptr<QLabel> Label6;            // "Port:"
  std::unique_ptr<QLineEdit> port;           // empty = default port of securite
  std::unique_ptr<QLabel> Label2;            // "Identifiant:"
  std::unique_ptr<QLineEdit> identifiant;
  std::unique_ptr<QLabel> ManqueIdentifiant; // below identifiant: "Indiquez l'identifiant"; hidden unless refused
  std::unique_ptr<QLabel> Label3;            // "Mot de Passe:"
  std::unique_ptr<QLineEdit> motdepasse;     // characters shown as '|'
  std::unique_ptr<QLabel> SansTrousseau;     // shown when no credential store answers
  // Below motdepasse, out of the tab order like protocole (its Alt key U):
  // index = "Authentification", 0 "Mot de passe", 1 "OAuth2". For OAuth2
  // motdepasse is disabled and CadreOAuth shows (SignInFieldsOf).
  std::unique_ptr<QLabel> LabelAuthentification;  // "A&uthentification:"
  std::unique_ptr<QComboBox> authentification;
  std::unique_ptr<QWidget> CadreOAuth;            // the OAuth2 controls below, in tab order after motdepasse
  std::unique_ptr<QLabel> LabelFournisseur;       // "Fournisseur:"
  std::unique_ptr<QComboBox> fournisseur;         // "Microsoft", "Google", "Autre": TOAuthProvider, "Fournisseur"
  std::unique_ptr<QLabel> LabelClient;            // "Identifiant de client:"
  std::unique_ptr<QLineEdit> clientoauth;         // "OAuthClient"; shows the build's id for the provider when empty
  std::unique_ptr<QLabel> LabelLocataire;         // "Locataire:" (Microsoft)
  std::unique_ptr<QLineEdit> locataire;           // "OAuthLocataire"; shows "common" when empty
  std::unique_ptr<QLabel> LabelAutorisation;      // "Adresse d'autorisation:" (Autre)
  std::unique_ptr<QLineEdit> autorisation;        // "OAuthAutorisation"
  std::unique_ptr<QLabel> LabelAdresseJeton;      // "Adresse du jeton:" (Autre)
  std::unique_ptr<QLineEdit> adressejeton;        // "OAuthAdresseJeton"
  std::unique_ptr<QLabel> LabelPortee;            // "Portée:" (Autre)
  std::unique_ptr<QLineEdit> portee;              // "OAuthPortee"
  std::unique_ptr<QLabel> LabelAdresseCode;       // "Adresse de connexion par code:" (Autre)
  std::unique_ptr<QLineEdit> adressecode;         // "OAuthAdresseCode"; empty: no sign-in by code
  std::unique_ptr<QLabel> ProblemeOAuth;          // why "Se connecter…" is disabled; hidden when nothing is missing
  std::unique_ptr<QPushButton> SeConnecter;       // "Se connecter…"
  std::unique_ptr<QPushButton> SeConnecterCode;   // "Se connecter par code…", where the provider has a device endpoint
  std::unique_ptr<QPushButton> AnnulerConnexion;  // "Annuler", while a sign-in waits
  std::unique_ptr<QLabel> EtatConnexion;          // SignInStatusText; hidden when empty
  std::unique_ptr<QLabel> log;               // "Logiciel de messagerie: "
  std::unique_ptr<QPushButton> Button2;      // ".."
  std::unique_ptr<QLabel> logiciel;          // mail program (a path, or a name on PATH); ".." = none
  std::unique_ptr<QLabel> Label4;            // "Intervalle de vérification (0 à 60 mn):"
  std::unique_ptr<QLabel> inter;             // "N mn"
  std::unique_ptr<QSlider> TrackBar1;        // 0..60, position 1
  std::unique_ptr<TRadioGroup> filtre;       // "aucun", "de:", "Sujet:"; index 0
  std::unique_ptr<QLineEdit> textefiltre;    // inside filtre's frame
  std::unique_ptr<QCheckBox> nouveaux;       // "Annoncer seulement les nouveaux messages": "Nouveaux"
  std::unique_ptr<QCheckBox> notification;   // "Afficher une notification": "Notification"
  std::unique_ptr<QCheckBox> demarrage;      // "Lancer Mavik à l'ouverture de session"
  std::unique_ptr<QGroupBox> Certificat;     // "Certificat refusé"; hidden unless one was refused
  std::unique_ptr<QLabel> CertificatDetails; // server, subject, issuer, validity, fingerprint, reason
  std::unique_ptr<QCheckBox> Confiance;      // "Faire confiance à ce certificat"
  std::unique_ptr<QLabel> LabelComptes;      // "Co&mptes:"
  std::unique_ptr<QListWidget> comptes;      // TAccountEdits::Caption of each account, the selected one current
  std::unique_ptr<QPushButton> Ajouter;      // "A&jouter"; disabled at setting::MaxAccounts accounts
  std::unique_ptr<QPushButton> Supprimer;    // "&Supprimer"; disabled for the first account
  std::unique_ptr<QLabel> LabelNom;          // "&Nom:"
  std::unique_ptr<QLineEdit> nom;            // "Nom"; empty: the list shows the server
  std::unique_ptr<QPushButton> Tester;       // "&Tester la connexion"
  std::unique_ptr<QLabel> ResultatTest;      // below Tester: the connection test's result
  std::unique_ptr<QPushButton> Button1;      // "&Valider", the default button
  std::unique_ptr<QPushButton> Annuler;      // "&Annuler", beside Button1
  // "Programmes (*)", executable files only, opening in /usr/bin.
  std::unique_ptr<QFileDialog> OpenDialog1;

 signals:
  // Once an opening has asked the credential store for an account's password
  // (the first account's at the opening, another's when it is first
  // selected) and it answered (or its deadline passed): motdepasse shows the
  // password of this run when that account is selected, unless the user
  // typed in it first, and SansTrousseau is up to date. Not emitted when the
  // dialog closed before the answer.
  void PasswordRead();
  // The connection test's result is in ResultatTest.
  void TestEnded();
  // A sign-in ended (not when it was ended by selecting another account or
  // closing): EtatConnexion says how, and a refresh token it gave is kept
  // for its account.
  void SignInEnded();
  // A sign-in by code has its code: EtatConnexion shows it with its address.
  void DeviceCodeShown();
  // A new configuration's opening has the desktop's answer for its mail
  // program: logiciel shows the program found, unless it no longer showed
  // ".." (the user chose one first) or none was found. Not emitted when the
  // dialog closed before the answer.
  void MailProgramLookedUp();
  // Once an opening has closed. saved: closed by "&Valider", and every
  // setting is stored, the password too: in the credential store, or in
  // clear text in the store when the credential store did not take it (no
  // answer before its deadline); when that last write failed, its error was
  // reported (Guarded) first. A save that raised or was refused (the dialog
  // stays open) gives no Closed. An opening started before the last one's
  // Closed gets its own Closed later. Not saved: discarded ("&Annuler",
  // Escape, closing the window), at once, and nothing was written.
  void Closed(bool saved);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public slots:
  // Escape and every other dialog-level dismissal: AnnulerClick.
  void reject() override;

 private:
  // Saves every setting but the password's own part, which ends later:
  // stored then runs once from the event loop.
  void Save(std::function<void()> stored);
  // protocole changed: see protocole.
  void ProtocoleChange();
  // The fields are being filled from stored values: ProtocoleChange leaves
  // port as it is.
  bool ShowingAccount = false;
  void UpdatePortHint();
  // Hides the dialog without storing anything; the controls show again what
  // they showed at the opening. Closed(false) follows at once.
  void Discard();
  // What the controls show at an opening (the first account's form and what
  // every account shares), kept so that a discard puts it back.
  struct TShown {
    QString Host, UserName, PortText, Name, Password, Program, FilterText;
    int Protocol = 0, Security = 0, Interval = 0, Filter = 0;
    TAuthentication Authentication = TAuthentication::Password;
    TOAuthSettings OAuth;
    bool OnlyNew = false, Notification = false, Autostart = false, Trust = false;
  };
  TShown Shown() const;
  void Show(const TShown& shown);
  // Shows the sentence of missing beside its field, or none (nullopt).
  void ShowMissing(const std::optional<TMissingValue>& missing);
  void ShowPassword(unsigned opening, TAccountSlot slot, const std::optional<QString>& known);
  // The fields into the selected account's values (the password is kept
  // there as it is typed).
  void KeepFields();
  // The values of the account at index into the fields.
  void ShowAccount(int index);
  // The list from the accounts, the selected one current; the buttons'
  // states.
  void ShowAccountList();
  void UpdateCaption();
  // Aborts a running connection test: its result never comes.
  void StopTest();
  // secret: the password, or an OAuth2 account's refresh token.
  void StartTest(unsigned run, const TAccountSettings& values, const QByteArray& trusted,
                 const QString& secret);
  void EndTest(const QString& text);
  // The start both ways of signing in share: the run of the new sign-in.
  unsigned StartSignIn();
  // Ends a sign-in under way: its port closes and its result never comes.
  void StopSignIn();
  void EndSignIn(unsigned run, TAccountSlot slot, const TOAuthSettings& settings, const TOAuthResult& result);
  // The OAuth2 controls' values.
  TOAuthSettings OAuthFields() const;
  void ShowOAuthFields(TAuthentication authentication, const TOAuthSettings& oauth);
  // The controls that apply and the status line, from the controls' values.
  void UpdateSignInFields();
  // The selected account's status line once it is shown: its kept token, or nothing.
  void ShowKeptSignIn();
  // The certificate the first account trusts as the dialog stands: the
  // refused one shown for host decides by Confiance, else the stored one.
  QByteArray FirstTrustedCertificate(const QString& host) const;

  // The accounts edited; Selected is the one the fields show. Entry 0's
  // PasswordKnown is false while motdepasse holds nothing the dialog knows:
  // the credential store has not answered this opening yet, or no credential
  // store answered it, and nothing has been put in the field since. Saving
  // then leaves the stored password as it is.
  TAccountEdits Accounts_;
  int Selected = 0;
  std::unique_ptr<TConnectionTest> ConnectionTest;
  std::unique_ptr<TMailProgramLookup> MailProgramLookup;
  TShown AtOpening;  // what the controls showed once this opening was filled
  // Counts the connection tests: a password or a result that comes for an
  // earlier one is dropped.
  unsigned TestRun = 0;
  // Counts the openings: an answer of the credential store for an earlier
  // opening is dropped.
  unsigned Opening = 0;
  // True while the dialog itself puts text in motdepasse.
  bool FillingPassword = false;
  // The sign-in under way (null: none; one that ended stays until the next);
  // the network it uses outlives it.
  std::unique_ptr<QNetworkAccessManager> Network;
  std::unique_ptr<TOAuthSignIn> SignIn;
  std::unique_ptr<TOAuthDeviceSignIn> DeviceSignIn;
  bool SigningIn = false;
  // Counts the sign-ins: a result that comes for an earlier one is dropped.
  unsigned SignInRun = 0;
  TSignInStatus SignInShown;  // the selected account's status line
  // The refused certificate shown: its server and SHA-256 digest; empty: none.
  QString RefusedServer;
  QByteArray RefusedDigest;
};

}  // namespace mavik
