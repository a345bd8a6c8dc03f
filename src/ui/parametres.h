// The settings dialog: server, security, port, user name, password, check
// interval, mail program and message filter. It shows the stored settings, or
// for a new configuration the system mail client's default account, and it
// stores every setting whenever it closes, whichever way it is closed (there
// is no way to leave it without saving). It checks nothing: what is typed is
// stored unchanged.
//
// Use from the main form's "&Paramètres" command (SettingsCommand):
//   parametres->Open();               // returns at once; raises when open
// and, connected once to Closed (saved on every close):
//   if (SettingsExist()) MailProgram = ReadSetting(setting::Logiciel);
//   ... then reset the tray display.
// The dialog is created once, hidden, at start-up and lives until the program
// ends, so its controls keep their contents between two openings. Nothing in
// it waits: the password comes from the credential store while the dialog
// shows, and is stored there after it has closed.
#pragma once
#include <QDialog>
#include <QGroupBox>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QSslCertificate;
class QFileDialog;
class QLabel;
class QLineEdit;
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

class Tparametres : public QDialog {
  Q_OBJECT
 public:
  explicit Tparametres(QWidget* parent = nullptr);
  ~Tparametres() override;

  // Shows the dialog with the modality it was given (the main form makes it
  // window-modal) and returns at once; Closed follows once it has closed and
  // saved. Raises "Impossible de rendre modale une fenêtre visible" when the
  // dialog is already open; the open dialog is not affected.
  void Open();

  // Handlers. Each raises what it meets (std::runtime_error with the
  // message); the dialog's own events run them inside mavik::Guarded.
  void FormShow();                       // fills the controls from the store
  void Button1Click();                   // "&Valider": saves, then closes
  void FormCloseQuery(bool& canClose);   // any request to close: saves first
  void Button2Click();                   // browses for the mail program (opens OpenDialog1)
  void OpenDialog1Select(const QString& file);  // the program chosen in OpenDialog1
  void TrackBar1Change();                // interval label := position + " mn"

  // A check of server was refused on certificate, for reason (French): the
  // next opening shows it (Certificat) with the check box Confiance, checked
  // when that certificate is already the one trusted for server; saving with
  // Confiance checked stores it as "Certificat" for server. A null
  // certificate hides it (the last check was not refused on a certificate).
  void ShowRefusedCertificate(const QString& server, const QSslCertificate& certificate,
                              const QString& reason);

  // The controls, in tab order: TrackBar1, Button1, pop3, securite, port,
  // identifiant, motdepasse, Button2, filtre, textefiltre, nouveaux,
  // notification, demarrage. For a new configuration both of the last two are
  // proposed checked; demarrage shows whether Mavik starts at login
  // (autostart.h), and saving makes the running program start there or not.
  std::unique_ptr<QLabel> Label1;            // "Serveur Pop3: "
  std::unique_ptr<QLineEdit> pop3;
  std::unique_ptr<QLabel> Label5;            // "Sécurité:"
  std::unique_ptr<QComboBox> securite;       // index = "Securite" (0, 1, 2)
  std::unique_ptr<QLabel> Label6;            // "Port:"
  std::unique_ptr<QLineEdit> port;           // empty = default port of securite
  std::unique_ptr<QLabel> Label2;            // "Identifiant:"
  std::unique_ptr<QLineEdit> identifiant;
  std::unique_ptr<QLabel> Label3;            // "Mot de Passe:"
  std::unique_ptr<QLineEdit> motdepasse;     // characters shown as '|'
  std::unique_ptr<QLabel> SansTrousseau;     // shown when no credential store answers
  std::unique_ptr<QLabel> log;               // "Logiciel de messagerie: "
  std::unique_ptr<QPushButton> Button2;      // ".."
  std::unique_ptr<QLabel> logiciel;          // mail program path; ".." = none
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
  std::unique_ptr<QPushButton> Button1;      // "&Valider"
  std::unique_ptr<QFileDialog> OpenDialog1;  // filter text "exe"

 signals:
  // Once an opening has asked the credential store for the password and it
  // answered (or its deadline passed): motdepasse shows the password of this
  // run unless the user typed in it first, and SansTrousseau is up to date.
  // Not emitted when the dialog closed before the answer.
  void PasswordRead();
  // Once an opening has closed and every setting is stored, the password
  // too: in the credential store, or in clear text in the store when the
  // credential store did not take it (no answer before its deadline). When
  // that last write failed, its error was reported (Guarded) first. A save
  // that raised (the dialog stays open) gives no Closed. An opening started
  // before the last one's Closed gets its own Closed later.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public slots:
  // Escape and every other dialog-level dismissal: a request to close.
  void reject() override;

 private:
  // Saves every setting but the password's own part, which ends later:
  // stored then runs once from the event loop.
  void Save(std::function<void()> stored);
  void UpdatePortHint();
  void ShowPassword(unsigned opening, const std::optional<QString>& known);

  // True while motdepasse holds nothing the dialog knows: the credential
  // store has not answered this opening yet, or no credential store answered
  // it, and nothing has been put in the field since. Saving then leaves the
  // stored password as it is.
  bool PasswordUnknown = false;
  // Counts the openings: an answer of the credential store for an earlier
  // opening is dropped.
  unsigned Opening = 0;
  // True while the dialog itself puts text in motdepasse.
  bool FillingPassword = false;
  // The refused certificate shown: its server and SHA-256 digest; empty: none.
  QString RefusedServer;
  QByteArray RefusedDigest;
};

}  // namespace mavik
