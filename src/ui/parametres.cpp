#include "ui/parametres.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QSslCertificate>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/connectiontest.h"
#include "text/displaytext.h"
#include "ui/errorguard.h"
#include "settings/autostart.h"
#include "settings/settingsstore.h"

namespace mavik {
namespace {

class BarPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return u'|';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

std::unique_ptr<QLabel> MakeLabel(const QString& text, QWidget* parent) {
  auto label = std::make_unique<QLabel>(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QString S(const char* name) { return QString::fromUtf8(name); }

// "CN=mail.exemple.fr, O=Exemple": the attributes in the certificate's order.
QString DistinguishedName(const QSslCertificate& certificate, bool issuer) {
  QStringList parts;
  const QList<QByteArray> attributes =
      issuer ? certificate.issuerInfoAttributes() : certificate.subjectInfoAttributes();
  for (const QByteArray& attribute : attributes) {
    const QStringList values = issuer ? certificate.issuerInfo(attribute) : certificate.subjectInfo(attribute);
    for (const QString& value : values) parts << QString::fromLatin1(attribute) + u'=' + value;
  }
  return InertLineText(parts.join(QStringLiteral(", ")));
}

QString Utc(const QDateTime& when) {
  return when.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("dd/MM/yyyy HH:mm")) +
         QStringLiteral(" UTC");
}

// The status of slot's refresh token kept for "&Valider": where it will go
// is where the account's last request to the credential store went.
TSignInStatus TokenKept(TAccountSlot slot) {
  TSignInStatus status;
  status.Stage = TSignInStatus::TokenKept;
  status.CredentialStoreAnswers = CredentialStoreAnswers(slot) && CredentialStoreAnswers(TSecret::RefreshToken, slot);
  return status;
}

// "AB:CD:…", 32 pairs.
QString Fingerprint(const QByteArray& digest) {
  return QString::fromLatin1(digest.toHex(':').toUpper());
}

}  // namespace

// ---- TRadioGroup ------------------------------------------------------------

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent) {
  auto* grid = new QGridLayout(this);
  for (const QString& item : items) {
    Buttons.push_back(std::make_unique<QRadioButton>(item, this));
    grid->addWidget(Buttons.back().get(), static_cast<int>(Buttons.size()) - 1, 0);
    connect(Buttons.back().get(), &QRadioButton::toggled, this, [this] { UpdateTabStop(); });
  }
  UpdateTabStop();
}

void TRadioGroup::UpdateTabStop() {
  // One tab stop for the group: its selected choice, or the first when none
  // is selected; the arrow keys move between the choices.
  const int stop = std::max(ItemIndex(), 0);
  for (int i = 0; i < Count(); ++i) {
    Button(i)->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

TRadioGroup::~TRadioGroup() = default;

int TRadioGroup::ItemIndex() const {
  for (int i = 0; i < Count(); ++i) {
    if (Button(i)->isChecked()) return i;
  }
  return -1;
}

void TRadioGroup::SetItemIndex(int index) {
  index = std::clamp(index, -1, Count() - 1);
  if (index >= 0) {
    Button(index)->setChecked(true);
    return;
  }
  // An auto-exclusive group refuses to uncheck its last checked button.
  for (const auto& button : Buttons) {
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(true);
  }
}

// ---- TAccountEdits ----------------------------------------------------------

TAccountEdits::TAccountEdits() : Entries_(1) { Entries_.front().Values.Slot = kFirstAccount; }

void TAccountEdits::SetOthers(const std::vector<TAccountSettings>& others) {
  Entries_.resize(1);
  Removed_.clear();
  for (const TAccountSettings& values : others) {
    TEntry entry;
    entry.Values = values;
    entry.TrustedHost = values.Host;
    entry.Stored = true;
    Entries_.push_back(std::move(entry));
  }
}

int TAccountEdits::IndexOf(TAccountSlot slot) const {
  for (int i = 0; i < Count(); ++i) {
    if (At(i).Values.Slot == slot) return i;
  }
  return -1;
}

bool TAccountEdits::CanAdd() const { return Count() < setting::MaxAccounts; }

int TAccountEdits::Add(TAccountSlot freeInStore) {
  if (!CanAdd()) return -1;
  TAccountSlot slot = std::max(freeInStore, kFirstAccount + 1);
  while (IndexOf(slot) >= 0 || std::find(Removed_.begin(), Removed_.end(), slot) != Removed_.end()) ++slot;
  TEntry entry;
  entry.Values.Slot = slot;
  entry.Values.Security = static_cast<TSecurity>(setting::NewConfigurationSecurity);
  entry.PasswordAsked = true;  // nothing stored to ask for
  Entries_.push_back(std::move(entry));
  return Count() - 1;
}

void TAccountEdits::Remove(int index) {
  if (!CanRemove(index)) return;
  if (At(index).Stored) Removed_.push_back(At(index).Values.Slot);
  Entries_.erase(Entries_.begin() + index);
}

std::vector<TAccountSlot> TAccountEdits::TakeRemoved() { return std::exchange(Removed_, {}); }

std::vector<TAccountSettings> TAccountEdits::Values() const {
  std::vector<TAccountSettings> values;
  for (const TEntry& entry : Entries_) values.push_back(entry.Values);
  return values;
}

// ---- What "&Valider" needs ----------------------------------------------------

std::optional<TMissingValue> MissingValue(const std::vector<TAccountSettings>& accounts) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const int index = static_cast<int>(i);
    if (accounts[i].Host.trimmed().isEmpty()) return TMissingValue{index, TMissingValue::Server};
    if (accounts[i].UserName.trimmed().isEmpty()) return TMissingValue{index, TMissingValue::UserName};
  }
  return std::nullopt;
}

QString MissingValueText(TMissingValue::TField field) {
  return field == TMissingValue::Server ? QStringLiteral("Indiquez le serveur POP3")
                                        : QStringLiteral("Indiquez l'identifiant");
}

QString TAccountEdits::Caption(const TEntry& entry) {
  const QString name = entry.Values.DisplayName();
  return name.isEmpty() ? QStringLiteral("Nouveau compte") : InertLineText(name);
}

QByteArray TAccountEdits::TrustedCertificate(const TEntry& entry) {
  return entry.Values.Host.compare(entry.TrustedHost, Qt::CaseInsensitive) == 0 ? entry.Values.TrustedCertificate
                                                                                : QByteArray();
}

// ---- Tparametres ------------------------------------------------------------

Tparametres::Tparametres(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("parametres"));
  setWindowTitle(QStringLiteral("Paramètres"));
  // Fixed dialog frame with a title and its close button only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  AutostartProgram = QCoreApplication::applicationFilePath();
  setWindowModality(Qt::ApplicationModal);

  Label1 = MakeLabel(QStringLiteral("Serveur Pop3: "), this);
  pop3 = std::make_unique<QLineEdit>(this);
  ManqueServeur = MakeLabel(MissingValueText(TMissingValue::Server), this);
  LabelProtocole = MakeLabel(QStringLiteral("&Protocole:"), this);
  protocole = std::make_unique<QComboBox>(this);
  protocole->addItems({QString::fromLatin1(setting::ProtocolPop3), QString::fromLatin1(setting::ProtocolImap)});
  LabelProtocole->setBuddy(protocole.get());
  Label5 = MakeLabel(QStringLiteral("Sécurité:"), this);
  securite = std::make_unique<QComboBox>(this);
  securite->addItems({QStringLiteral("Aucune"), QStringLiteral("TLS"), QStringLiteral("STARTTLS")});
  securite->setCurrentIndex(setting::NewConfigurationSecurity);
  Label6 = MakeLabel(QStringLiteral("Port:"), this);
  port = std::make_unique<QLineEdit>(this);
  port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")),
                                                     port.get()));
  port->setMaxLength(5);
  Label2 = MakeLabel(QStringLiteral("Identifiant:"), this);
  identifiant = std::make_unique<QLineEdit>(this);
  ManqueIdentifiant = MakeLabel(MissingValueText(TMissingValue::UserName), this);
  for (QLabel* missing : {ManqueServeur.get(), ManqueIdentifiant.get()}) {
    missing->setStyleSheet(QStringLiteral("color: #b00020"));
    missing->setVisible(false);
  }
  Label3 = MakeLabel(QStringLiteral("Mot de Passe:"), this);
  motdepasse = std::make_unique<QLineEdit>(this);
  auto* barStyle = new BarPasswordStyle;
  barStyle->setParent(motdepasse.get());
  motdepasse->setStyle(barStyle);
  motdepasse->setEchoMode(QLineEdit::Password);
  SansTrousseau = MakeLabel(
      QStringLiteral("Aucun trousseau de mots de passe ne répond : le mot de passe est donc gardé dans "
                     "le fichier des paramètres, lisible par vous seul."),
      this);
  SansTrousseau->setWordWrap(true);
  SansTrousseau->setVisible(false);
  LabelAuthentification = MakeLabel(QStringLiteral("A&uthentification:"), this);
  authentification = std::make_unique<QComboBox>(this);
  authentification->addItems({QStringLiteral("Mot de passe"), QStringLiteral("OAuth2")});
  LabelAuthentification->setBuddy(authentification.get());
  CadreOAuth = std::make_unique<QWidget>(this);
  QWidget* oauth = CadreOAuth.get();
  LabelFournisseur = MakeLabel(QStringLiteral("Fournisseur:"), oauth);
  fournisseur = std::make_unique<QComboBox>(oauth);
  // In TOAuthProvider's order.
  fournisseur->addItems({QStringLiteral("Microsoft"), QStringLiteral("Google"), QStringLiteral("Autre")});
  LabelClient = MakeLabel(QStringLiteral("Identifiant de client:"), oauth);
  clientoauth = std::make_unique<QLineEdit>(oauth);
  LabelLocataire = MakeLabel(QStringLiteral("Locataire:"), oauth);
  locataire = std::make_unique<QLineEdit>(oauth);
  locataire->setPlaceholderText(S(setting::OAuthDefaultTenant));
  LabelAutorisation = MakeLabel(QStringLiteral("Adresse d'autorisation:"), oauth);
  autorisation = std::make_unique<QLineEdit>(oauth);
  LabelAdresseJeton = MakeLabel(QStringLiteral("Adresse du jeton:"), oauth);
  adressejeton = std::make_unique<QLineEdit>(oauth);
  LabelPortee = MakeLabel(QStringLiteral("Portée:"), oauth);
  portee = std::make_unique<QLineEdit>(oauth);
  LabelAdresseCode = MakeLabel(QStringLiteral("Adresse de connexion par code:"), oauth);
  adressecode = std::make_unique<QLineEdit>(oauth);
  ProblemeOAuth = MakeLabel(QString(), oauth);
  ProblemeOAuth->setWordWrap(true);
  ProblemeOAuth->setStyleSheet(QStringLiteral("color: #b00020"));
  SeConnecter = std::make_unique<QPushButton>(QStringLiteral("Se connecter…"), oauth);
  SeConnecterCode = std::make_unique<QPushButton>(QStringLiteral("Se connecter par code…"), oauth);
  AnnulerConnexion = std::make_unique<QPushButton>(QStringLiteral("Annuler"), oauth);
  for (QPushButton* button : {SeConnecter.get(), SeConnecterCode.get(), AnnulerConnexion.get()}) {
    button->setAutoDefault(false);
  }
  EtatConnexion = MakeLabel(QString(), oauth);
  EtatConnexion->setWordWrap(true);
  // The address shown when no browser opened is for copying.
  EtatConnexion->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* oauthGrid = new QGridLayout(oauth);
  oauthGrid->setContentsMargins(0, 0, 0, 0);
  const std::pair<QLabel*, QWidget*> oauthRows[] = {
      {LabelFournisseur.get(), fournisseur.get()},   {LabelClient.get(), clientoauth.get()},
      {LabelLocataire.get(), locataire.get()},       {LabelAutorisation.get(), autorisation.get()},
      {LabelAdresseJeton.get(), adressejeton.get()}, {LabelPortee.get(), portee.get()},
      {LabelAdresseCode.get(), adressecode.get()}};
  int oauthRow = 0;
  for (const auto& [label, field] : oauthRows) {
    oauthGrid->addWidget(label, oauthRow, 0);
    oauthGrid->addWidget(field, oauthRow++, 1);
  }
  oauthGrid->addWidget(ProblemeOAuth.get(), oauthRow++, 0, 1, 2);
  auto* signInButtons = new QHBoxLayout;
  signInButtons->addWidget(SeConnecter.get());
  signInButtons->addWidget(SeConnecterCode.get());
  signInButtons->addWidget(AnnulerConnexion.get());
  signInButtons->addStretch();
  oauthGrid->addLayout(signInButtons, oauthRow++, 0, 1, 2);
  oauthGrid->addWidget(EtatConnexion.get(), oauthRow, 0, 1, 2);
  CadreOAuth->setVisible(false);
  AnnulerConnexion->setVisible(false);
  Network = std::make_unique<QNetworkAccessManager>();
  OpenBrowser = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
  log = MakeLabel(QStringLiteral("Logiciel de messagerie: "), this);
  Button2 = std::make_unique<QPushButton>(QStringLiteral(".."), this);
  Button2->setFixedSize(25, 25);
  Button2->setAutoDefault(false);
  logiciel = MakeLabel(S(setting::NoMailProgram), this);
  // A long path must not stretch the fixed dialog; it is cut at the edge.
  logiciel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Label4 = MakeLabel(QStringLiteral("Intervalle de vérification (0 à 60 mn):"), this);
  inter = MakeLabel(QStringLiteral("1 mn"), this);
  TrackBar1 = std::make_unique<QSlider>(Qt::Horizontal, this);
  TrackBar1->setRange(0, 60);
  TrackBar1->setValue(1);
  TrackBar1->setSingleStep(1);
  TrackBar1->setPageStep(2);
  TrackBar1->setTickPosition(QSlider::TicksBelow);
  TrackBar1->setTickInterval(1);
  TrackBar1->setMinimumWidth(289);
  filtre = std::make_unique<TRadioGroup>(
      QStringLiteral("&Filtrer les messages"),
      QStringList{QStringLiteral("aucun"), QStringLiteral("de:"), QStringLiteral("Sujet:")}, this);
  filtre->SetItemIndex(0);
  textefiltre = std::make_unique<QLineEdit>(filtre.get());
  if (auto* grid = qobject_cast<QGridLayout*>(filtre->layout())) {
    grid->addWidget(textefiltre.get(), 1, 1, 2, 1, Qt::AlignVCenter);
    grid->setColumnStretch(1, 1);
  }
  nouveaux = std::make_unique<QCheckBox>(QStringLiteral("Annoncer seulement les nouveaux messages"), this);
  nouveaux->setChecked(setting::NewConfigurationOnlyNew);
  notification = std::make_unique<QCheckBox>(QStringLiteral("Afficher une notification"), this);
  notification->setChecked(setting::NewConfigurationNotification);
  demarrage = std::make_unique<QCheckBox>(QStringLiteral("Lancer Mavik à l'ouverture de session"), this);
  Certificat = std::make_unique<QGroupBox>(QStringLiteral("Certificat refusé"), this);
  CertificatDetails = MakeLabel(QString(), Certificat.get());
  CertificatDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Confiance = std::make_unique<QCheckBox>(QStringLiteral("Faire confiance à ce certificat"), Certificat.get());
  auto* certificate = new QVBoxLayout(Certificat.get());
  certificate->addWidget(CertificatDetails.get());
  certificate->addWidget(Confiance.get());
  Certificat->setVisible(false);
  Button1 = std::make_unique<QPushButton>(QStringLiteral("&Valider"), this);
  Button1->setFixedSize(75, 25);
  Button1->setDefault(true);
  Annuler = std::make_unique<QPushButton>(QStringLiteral("&Annuler"), this);
  Annuler->setFixedSize(75, 25);
  Annuler->setAutoDefault(false);
  OpenDialog1 = std::make_unique<QFileDialog>(this);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  // Programs only: executable files, and the folders that lead to them.
  OpenDialog1->setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
#ifdef Q_OS_WIN
  OpenDialog1->setNameFilter(QStringLiteral("Programmes (*.exe)"));
#else
  OpenDialog1->setNameFilter(QStringLiteral("Programmes (*)"));
  OpenDialog1->setDirectory(QStringLiteral("/usr/bin"));
#endif

  LabelComptes = MakeLabel(QStringLiteral("Co&mptes:"), this);
  comptes = std::make_unique<QListWidget>(this);
  comptes->setFixedSize(200, 120);
  LabelComptes->setBuddy(comptes.get());
  // "&Annuler" has the A.
  Ajouter = std::make_unique<QPushButton>(QStringLiteral("A&jouter"), this);
  Supprimer = std::make_unique<QPushButton>(QStringLiteral("&Supprimer"), this);
  LabelNom = MakeLabel(QStringLiteral("&Nom:"), this);
  nom = std::make_unique<QLineEdit>(this);
  LabelNom->setBuddy(nom.get());
  Tester = std::make_unique<QPushButton>(QStringLiteral("&Tester la connexion"), this);
  ResultatTest = MakeLabel(QString(), this);
  ResultatTest->setWordWrap(true);
  ResultatTest->setFixedWidth(200);
  // The Tab key keeps the first account's form as it has always been: the
  // accounts' controls are reached by their Alt keys and the mouse.
  for (QWidget* control : std::initializer_list<QWidget*>{comptes.get(), Ajouter.get(), Supprimer.get(),
                                                          nom.get(), Tester.get(), protocole.get(),
                                                          authentification.get()}) {
    control->setFocusPolicy(Qt::ClickFocus);
  }
  for (QPushButton* button : {Ajouter.get(), Supprimer.get(), Tester.get()}) button->setAutoDefault(false);
  ConnectionTest = std::make_unique<TConnectionTest>();
  MailProgramLookup = std::make_unique<TMailProgramLookup>();

  for (QLineEdit* edit : {pop3.get(), identifiant.get(), motdepasse.get(), textefiltre.get()}) {
    edit->setMinimumWidth(153);
  }

  auto* account = new QGridLayout;
  account->addWidget(Label1.get(), 0, 0);
  auto* server = new QHBoxLayout;
  server->addWidget(pop3.get());
  server->addWidget(LabelProtocole.get());
  server->addWidget(protocole.get());
  account->addLayout(server, 0, 1);
  account->addWidget(ManqueServeur.get(), 1, 1);
  auto* security = new QHBoxLayout;
  security->addWidget(securite.get());
  security->addWidget(Label6.get());
  security->addWidget(port.get());
  account->addWidget(Label5.get(), 2, 0);
  account->addLayout(security, 2, 1);
  account->addWidget(Label2.get(), 3, 0);
  account->addWidget(identifiant.get(), 3, 1);
  account->addWidget(ManqueIdentifiant.get(), 4, 1);
  account->addWidget(Label3.get(), 5, 0);
  account->addWidget(motdepasse.get(), 5, 1);
  account->addWidget(SansTrousseau.get(), 6, 0, 1, 2);
  account->addWidget(LabelAuthentification.get(), 7, 0);
  account->addWidget(authentification.get(), 7, 1);
  account->addWidget(CadreOAuth.get(), 8, 0, 1, 2);

  auto* program = new QHBoxLayout;
  program->addWidget(Button2.get());
  program->addWidget(logiciel.get(), 1);

  auto* interval = new QHBoxLayout;
  interval->addStretch();
  interval->addWidget(Label4.get());
  interval->addSpacing(8);
  interval->addWidget(inter.get());

  auto* main = new QVBoxLayout;
  main->addLayout(account);
  main->addSpacing(8);
  main->addWidget(log.get(), 0, Qt::AlignHCenter);
  main->addLayout(program);
  main->addLayout(interval);
  main->addWidget(TrackBar1.get());
  main->addWidget(filtre.get());
  main->addWidget(nouveaux.get());
  main->addWidget(notification.get());
  main->addWidget(demarrage.get());
  main->addWidget(Certificat.get());
  main->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1.get());
  buttons->addWidget(Annuler.get());
  buttons->addStretch();
  main->addLayout(buttons);
  main->addStretch();

  auto* accountButtons = new QHBoxLayout;
  accountButtons->addWidget(Ajouter.get());
  accountButtons->addWidget(Supprimer.get());
  auto* name = new QHBoxLayout;
  name->addWidget(LabelNom.get());
  name->addWidget(nom.get(), 1);
  auto* accounts = new QVBoxLayout;
  accounts->addWidget(LabelComptes.get());
  accounts->addWidget(comptes.get());
  accounts->addLayout(accountButtons);
  accounts->addLayout(name);
  accounts->addSpacing(8);
  accounts->addWidget(Tester.get());
  accounts->addWidget(ResultatTest.get());
  accounts->addStretch();

  // The first account's form keeps its place at the left; the accounts go
  // beside it.
  auto* columns = new QHBoxLayout(this);
  columns->setSizeConstraint(QLayout::SetFixedSize);
  columns->addLayout(main);
  columns->addSpacing(12);
  columns->addLayout(accounts);

  QWidget* order[] = {TrackBar1.get(),   Button1.get(),    Annuler.get(),    pop3.get(),
                      securite.get(),    port.get(),       identifiant.get(),
                      motdepasse.get(),  fournisseur.get(), clientoauth.get(), locataire.get(),
                      autorisation.get(), adressejeton.get(), portee.get(), adressecode.get(), SeConnecter.get(),
                      SeConnecterCode.get(), AnnulerConnexion.get(), Button2.get(),    filtre->Button(0),
                      filtre->Button(1), filtre->Button(2), textefiltre.get(), nouveaux.get(),
                      notification.get(), demarrage.get(), Confiance.get()};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  UpdatePortHint();
  connect(motdepasse.get(), &QLineEdit::textChanged, this, [this] {
    if (FillingPassword) return;
    TAccountEdits::TEntry& entry = Accounts_.At(Selected);
    entry.Password = motdepasse->text();
    entry.PasswordKnown = true;
  });
  connect(pop3.get(), &QLineEdit::textChanged, this, [this] {
    UpdateCaption();
    ManqueServeur->setVisible(false);
  });
  connect(identifiant.get(), &QLineEdit::textChanged, this, [this] { ManqueIdentifiant->setVisible(false); });
  connect(nom.get(), &QLineEdit::textChanged, this, [this] { UpdateCaption(); });
  connect(comptes.get(), &QListWidget::currentRowChanged, this,
          [this](int row) { Guarded([&] { ComptesSelect(row); }); });
  connect(Ajouter.get(), &QPushButton::clicked, this, [this] { Guarded([this] { AjouterClick(); }); });
  connect(Supprimer.get(), &QPushButton::clicked, this, [this] { Guarded([this] { SupprimerClick(); }); });
  connect(Tester.get(), &QPushButton::clicked, this, [this] { Guarded([this] { TesterClick(); }); });
  for (QComboBox* combo : {authentification.get(), fournisseur.get()}) {
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { Guarded([this] { AuthentificationChange(); }); });
  }
  for (QLineEdit* edit :
       {clientoauth.get(), locataire.get(), autorisation.get(), adressejeton.get(), portee.get(), adressecode.get()}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { Guarded([this] { AuthentificationChange(); }); });
  }
  connect(SeConnecter.get(), &QPushButton::clicked, this, [this] { Guarded([this] { SeConnecterClick(); }); });
  connect(SeConnecterCode.get(), &QPushButton::clicked, this, [this] { Guarded([this] { SeConnecterCodeClick(); }); });
  connect(AnnulerConnexion.get(), &QPushButton::clicked, this,
          [this] { Guarded([this] { AnnulerConnexionClick(); }); });
  UpdateSignInFields();
  ShowAccountList();
  connect(securite.get(), &QComboBox::currentIndexChanged, this, [this] { UpdatePortHint(); });
  connect(protocole.get(), &QComboBox::currentIndexChanged, this, [this] { Guarded([this] { ProtocoleChange(); }); });
  connect(TrackBar1.get(), &QSlider::valueChanged, this, [this] { Guarded([this] { TrackBar1Change(); }); });
  connect(Button1.get(), &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(Annuler.get(), &QPushButton::clicked, this, [this] { Guarded([this] { AnnulerClick(); }); });
  connect(Button2.get(), &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  connect(OpenDialog1.get(), &QFileDialog::fileSelected, this,
          [this](const QString& file) { Guarded([&] { OpenDialog1Select(file); }); });
}

Tparametres::~Tparametres() = default;

void Tparametres::Open() {
  if (isVisible()) throw std::runtime_error("Impossible de rendre modale une fenêtre visible");
  show();
}

void Tparametres::FormShow() {
  // What cannot be read leaves the other accounts out (and in the store as
  // they are): only those shown are saved or removed.
  Accounts_.SetOthers({});
  if (SettingsExist()) {
    auto fill = [](QLineEdit& edit, const QString& value) {
      if (!value.isEmpty()) edit.setText(value);
    };
    fill(*pop3, ReadSetting(S(setting::Pop3)));
    fill(*identifiant, ReadSetting(S(setting::Identifiant)));
    const QString program = ReadSetting(S(setting::Logiciel));
    if (program != S(setting::NoMailProgram)) logiciel->setText(program);
    const QString interval = ReadSetting(S(setting::Intervalle));
    if (!interval.isEmpty()) TrackBar1->setValue(SettingToInt(interval));
    const QString mode = ReadSetting(S(setting::Filtre));
    if (!mode.isEmpty()) filtre->SetItemIndex(SettingToInt(mode));
    fill(*textefiltre, ReadSetting(S(setting::TexteFiltre)));
    // A store written before these values existed keeps plain POP3 on 110.
    ShowingAccount = true;
    protocole->setCurrentIndex(static_cast<int>(ReadProtocol(kFirstAccount)));
    ShowingAccount = false;
    securite->setCurrentIndex(ReadSecurity());
    port->setText(ReadSetting(S(setting::Port)));
    // A store written before "Nouveaux" existed announces every message.
    nouveaux->setChecked(ReadSetting(S(setting::Nouveaux)) == QLatin1String("1"));
    // Nor does it show notifications.
    notification->setChecked(ReadNotification());
    demarrage->setChecked(AutostartShown(false, AutostartProgram));
    nom->setText(ReadSetting(S(setting::Nom)));
    ShowOAuthFields(ReadAuthentication(kFirstAccount), ReadOAuthSettings(kFirstAccount));
    std::vector<TAccountSettings> others;
    for (const TAccountSlot slot : ReadAccountSlots().Slots) {
      if (slot != kFirstAccount) others.push_back(ReadAccount(slot));
    }
    Accounts_.SetOthers(others);
  } else {
    // The default port of the security stays implied (an empty field).
    auto portText = [](const TMailClientAccount& account, int security) {
      const bool implied = !account.Port || *account.Port == DefaultPort(account.Protocol, static_cast<TSecurity>(security));
      return implied ? QString() : QString::number(*account.Port);
    };
    TMailClientAccount account;
    if (ReadMailClientAccount(account)) {
      pop3->setText(account.Server);
      ShowingAccount = true;
      protocole->setCurrentIndex(static_cast<int>(account.Protocol));
      ShowingAccount = false;
      identifiant->setText(account.UserName);
      if (account.Security) securite->setCurrentIndex(*account.Security);
      port->setText(portText(account, securite->currentIndex()));
    }
    // The mail client's other POP3 accounts are proposed beside it.
    const std::vector<TMailClientAccount> found = ReadMailClientAccounts();
    for (std::size_t i = 1; i < found.size() && Accounts_.CanAdd(); ++i) {
      const int index = Accounts_.Add(NewAccountSlot());
      if (index < 0) break;
      TAccountSettings& values = Accounts_.At(index).Values;
      values.Host = found[i].Server;
      values.Protocol = found[i].Protocol;
      values.UserName = found[i].UserName;
      if (found[i].Security) values.Security = static_cast<TSecurity>(*found[i].Security);
      values.PortText = portText(found[i], static_cast<int>(values.Security));
    }
    demarrage->setChecked(AutostartShown(true, AutostartProgram));
    // The desktop's mail program, unless one was chosen already.
    if (logiciel->text() == S(setting::NoMailProgram)) {
      MailProgramLookup->Start([dialog = QPointer<Tparametres>(this), opening = Opening](const QString& program) {
        if (!dialog || opening != dialog->Opening || !dialog->isVisible()) return;
        if (!program.isEmpty() && dialog->logiciel->text() == S(setting::NoMailProgram)) {
          dialog->logiciel->setText(program);
        }
        emit dialog->MailProgramLookedUp();
      });
    }
  }
}

void Tparametres::Button1Click() {
  KeepFields();
  const std::optional<TMissingValue> missing = MissingValue(Accounts_.Values());
  if (missing) {
    if (missing->Index != Selected) {
      ComptesSelect(missing->Index);
      ShowAccountList();
    }
    ShowMissing(missing);
    (missing->Field == TMissingValue::Server ? static_cast<QWidget*>(pop3.get()) : identifiant.get())->setFocus();
    return;
  }
  ShowMissing(std::nullopt);
  // Closed only when this save closed the dialog: a save that raises keeps
  // it open, and the password it sent on its way changes nothing of that.
  auto closed = std::make_shared<bool>(false);
  Save([dialog = QPointer<Tparametres>(this), closed] {
    if (dialog && *closed) emit dialog->Closed(true);
  });
  QDialog::done(QDialog::Accepted);
  *closed = true;
}

void Tparametres::AnnulerClick() { Discard(); }

void Tparametres::FormCloseQuery(bool& canClose) {
  Discard();
  canClose = true;
}

void Tparametres::Discard() {
  if (!isVisible()) return;
  StopTest();
  StopSignIn();
  MailProgramLookup->Abort();
  Show(AtOpening);
  QDialog::done(QDialog::Rejected);
  emit Closed(false);
}

Tparametres::TShown Tparametres::Shown() const {
  TShown shown;
  shown.Host = pop3->text();
  shown.UserName = identifiant->text();
  shown.PortText = port->text();
  shown.Name = nom->text();
  shown.Password = motdepasse->text();
  shown.Program = logiciel->text();
  shown.FilterText = textefiltre->text();
  shown.Protocol = protocole->currentIndex();
  shown.Security = securite->currentIndex();
  shown.Interval = TrackBar1->value();
  shown.Filter = filtre->ItemIndex();
  shown.OnlyNew = nouveaux->isChecked();
  shown.Notification = notification->isChecked();
  shown.Autostart = demarrage->isChecked();
  shown.Trust = Confiance->isChecked();
  shown.Authentication = static_cast<TAuthentication>(authentification->currentIndex());
  shown.OAuth = OAuthFields();
  return shown;
}

void Tparametres::Show(const TShown& shown) {
  // Back on the first account, whose values are the form's.
  Selected = 0;
  pop3->setText(shown.Host);
  identifiant->setText(shown.UserName);
  ShowingAccount = true;
  protocole->setCurrentIndex(shown.Protocol);
  ShowingAccount = false;
  securite->setCurrentIndex(shown.Security);
  port->setText(shown.PortText);
  nom->setText(shown.Name);
  FillingPassword = true;
  motdepasse->setText(shown.Password);
  FillingPassword = false;
  logiciel->setText(shown.Program);
  TrackBar1->setValue(shown.Interval);
  filtre->SetItemIndex(shown.Filter);
  textefiltre->setText(shown.FilterText);
  nouveaux->setChecked(shown.OnlyNew);
  notification->setChecked(shown.Notification);
  demarrage->setChecked(shown.Autostart);
  Confiance->setChecked(shown.Trust);
  ShowOAuthFields(shown.Authentication, shown.OAuth);
  KeepFields();
  Accounts_.At(0).Password = shown.Password;
  ShowMissing(std::nullopt);
}

void Tparametres::ShowMissing(const std::optional<TMissingValue>& missing) {
  ManqueServeur->setVisible(missing && missing->Field == TMissingValue::Server);
  ManqueIdentifiant->setVisible(missing && missing->Field == TMissingValue::UserName);
  layout()->activate();
}

void Tparametres::Button2Click() { OpenDialog1->open(); }

void Tparametres::OpenDialog1Select(const QString& file) {
  if (!file.isEmpty()) logiciel->setText(QDir::toNativeSeparators(file));
}

void Tparametres::TrackBar1Change() {
  inter->setText(QString::number(TrackBar1->value()) + QStringLiteral(" mn"));
}

void Tparametres::ShowRefusedCertificate(const QString& server, const QSslCertificate& certificate,
                                         const QString& reason) {
  if (certificate.isNull()) {
    RefusedServer.clear();
    RefusedDigest.clear();
    Certificat->setVisible(false);
    return;
  }
  const QByteArray digest = certificate.digest(QCryptographicHash::Sha256);
  // A check that runs while the dialog is open keeps what the user ticked.
  if (digest != RefusedDigest || server != RefusedServer) Confiance->setChecked(false);
  RefusedServer = server;
  RefusedDigest = digest;
  CertificatDetails->setText(
      QStringLiteral("Serveur : %1\nSujet : %2\nÉmetteur : %3\nValide du %4 au %5\nEmpreinte SHA-256 :\n%6\n"
                     "Motif : %7")
          .arg(InertLineText(server), DistinguishedName(certificate, false), DistinguishedName(certificate, true),
               Utc(certificate.effectiveDate()), Utc(certificate.expiryDate()), Fingerprint(RefusedDigest),
               reason));
  Certificat->setVisible(true);
}

void Tparametres::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;
  TrackBar1->setFocus();
  const unsigned opening = ++Opening;
  // Each opening starts on the first account, whose fields FormShow fills.
  if (Selected != 0) {
    KeepFields();
    Selected = 0;
    ShowAccount(0);
  }
  StopTest();
  StopSignIn();
  Accounts_.At(0).PasswordKnown = false;
  Accounts_.At(0).RefreshToken.clear();
  SignInShown = {};
  ShowMissing(std::nullopt);
  Guarded([&] {
    FormShow();
    if (!RefusedDigest.isEmpty()) Confiance->setChecked(ReadTrustedCertificate(RefusedServer) == RefusedDigest);
  });
  AtOpening = Shown();
  ShowAccountList();
  UpdateSignInFields();
  // Asks the credential store now, so that the notice is there before typing.
  bool asked = false;
  Guarded([&] {
    ReadPassword([dialog = QPointer<Tparametres>(this), opening](const TPasswordRead& read) {
      if (!dialog) return;
      dialog->ShowPassword(opening, kFirstAccount, read.Password);
      Guarded([&] {
        if (!read.Error.isEmpty()) throw std::runtime_error(read.Error.toStdString());
      });
    });
    asked = true;
  });
  // The store could not be read: the password stays unknown (saving leaves
  // it as it is unless the user types one).
  if (!asked) {
    QTimer::singleShot(0, this, [this, opening] {
      if (opening == Opening && isVisible()) emit PasswordRead();
    });
  }
  SansTrousseau->setVisible(!CredentialStoreAnswers());
  layout()->activate();
  adjustSize();
  if (QScreen* where = screen()) move(where->availableGeometry().center() - rect().center());
}

void Tparametres::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  if (!event->spontaneous()) {
    Guarded([this] {
      StopTest();
      StopSignIn();
      MailProgramLookup->Abort();
    });
  }
}

void Tparametres::ShowPassword(unsigned opening, TAccountSlot slot, const std::optional<QString>& known) {
  if (opening != Opening || !isVisible()) return;
  const int index = Accounts_.IndexOf(slot);
  // Nothing typed for the account since the opening: it gets what is known.
  if (index >= 0 && !Accounts_.At(index).PasswordKnown) {
    TAccountEdits::TEntry& entry = Accounts_.At(index);
    if (known) {
      entry.Password = *known;
      if (index == Selected) {
        FillingPassword = true;
        motdepasse->setText(*known);
        FillingPassword = false;
      }
    }
    entry.PasswordKnown = known || CredentialStoreAnswers(slot);
  }
  SansTrousseau->setVisible(!CredentialStoreAnswers());
  layout()->activate();
  emit PasswordRead();
}

void Tparametres::KeepFields() {
  TAccountSettings& values = Accounts_.At(Selected).Values;
  values.Host = pop3->text();
  values.UserName = identifiant->text();
  values.Protocol = static_cast<TProtocol>(protocole->currentIndex());
  values.Security = static_cast<TSecurity>(securite->currentIndex());
  values.PortText = port->text();
  values.Name = nom->text();
  values.Authentication = static_cast<TAuthentication>(authentification->currentIndex());
  values.OAuth = OAuthFields();
}

void Tparametres::ShowAccount(int index) {
  const TAccountEdits::TEntry& entry = Accounts_.At(index);
  pop3->setText(entry.Values.Host);
  identifiant->setText(entry.Values.UserName);
  ShowingAccount = true;
  protocole->setCurrentIndex(static_cast<int>(entry.Values.Protocol));
  ShowingAccount = false;
  securite->setCurrentIndex(static_cast<int>(entry.Values.Security));
  port->setText(entry.Values.PortText);
  nom->setText(entry.Values.Name);
  FillingPassword = true;
  motdepasse->setText(entry.Password);
  FillingPassword = false;
  ShowOAuthFields(entry.Values.Authentication, entry.Values.OAuth);
  ShowKeptSignIn();
}

void Tparametres::ShowAccountList() {
  KeepFields();
  const QSignalBlocker quiet(comptes.get());
  comptes->clear();
  for (int i = 0; i < Accounts_.Count(); ++i) comptes->addItem(TAccountEdits::Caption(Accounts_.At(i)));
  comptes->setCurrentRow(Selected);
  Ajouter->setEnabled(Accounts_.CanAdd());
  Supprimer->setEnabled(Accounts_.CanRemove(Selected));
}

void Tparametres::UpdateCaption() {
  QListWidgetItem* item = comptes->item(Selected);
  if (item == nullptr) return;
  TAccountEdits::TEntry shown = Accounts_.At(Selected);
  shown.Values.Host = pop3->text();
  shown.Values.Name = nom->text();
  item->setText(TAccountEdits::Caption(shown));
}

void Tparametres::ComptesSelect(int row) {
  if (row < 0 || row >= Accounts_.Count() || row == Selected) return;
  StopTest();
  StopSignIn();
  KeepFields();
  Selected = row;
  ShowAccount(row);
  Supprimer->setEnabled(Accounts_.CanRemove(row));
  TAccountEdits::TEntry& entry = Accounts_.At(row);
  if (entry.PasswordKnown || entry.PasswordAsked) return;
  entry.PasswordAsked = true;
  ReadPassword(entry.Values.Slot, [dialog = QPointer<Tparametres>(this), opening = Opening,
                                   slot = entry.Values.Slot](const TPasswordRead& read) {
    if (!dialog) return;
    dialog->ShowPassword(opening, slot, read.Password);
    Guarded([&] {
      if (!read.Error.isEmpty()) throw std::runtime_error(read.Error.toStdString());
    });
  });
}

void Tparametres::AjouterClick() {
  KeepFields();
  const int index = Accounts_.Add(NewAccountSlot());
  if (index < 0) return;
  StopTest();
  StopSignIn();
  Selected = index;
  ShowAccount(index);
  ShowAccountList();
  pop3->setFocus();
}

void Tparametres::SupprimerClick() {
  if (!Accounts_.CanRemove(Selected)) return;
  StopTest();
  StopSignIn();
  Accounts_.Remove(Selected);
  Selected = std::min(Selected, Accounts_.Count() - 1);
  ShowAccount(Selected);
  ShowAccountList();
}

void Tparametres::TesterClick() {
  KeepFields();
  StopTest();
  const unsigned run = ++TestRun;
  const TAccountEdits::TEntry& entry = Accounts_.At(Selected);
  const QByteArray trusted =
      Selected == 0 ? FirstTrustedCertificate(entry.Values.Host) : TAccountEdits::TrustedCertificate(entry);
  Tester->setEnabled(false);
  ResultatTest->setText(QStringLiteral("Test en cours…"));
  const bool oauth = entry.Values.Authentication == TAuthentication::OAuth2;
  if (oauth && !entry.RefreshToken.isEmpty() && SameSignIn(entry.SignedInWith, entry.Values.OAuth)) {
    StartTest(run, entry.Values, trusted, entry.RefreshToken);
    return;
  }
  if (!oauth && entry.PasswordKnown) {
    StartTest(run, entry.Values, trusted, entry.Password);
    return;
  }
  try {
    ReadSecret(oauth ? TSecret::RefreshToken : TSecret::Password, entry.Values.Slot,
               [dialog = QPointer<Tparametres>(this), run, values = entry.Values, trusted](const TPasswordRead& read) {
      if (!dialog) return;
      Guarded([&] { dialog->StartTest(run, values, trusted, read.Password.value_or(QString())); });
      Guarded([&] {
        if (!read.Error.isEmpty()) throw std::runtime_error(read.Error.toStdString());
      });
    });
  } catch (const std::exception& error) {
    EndTest(QString::fromUtf8(error.what()));
  }
}

void Tparametres::StartTest(unsigned run, const TAccountSettings& values, const QByteArray& trusted,
                            const QString& secret) {
  if (run != TestRun) return;
  // What keeps the test from starting (a port that is no port) is its result.
  try {
    TAccount account;
    account.Protocol = values.Protocol;
    account.Host = values.Host;
    account.Port = values.Port();
    account.UserName = values.UserName.toStdString();
    account.Security = values.Security;
    account.TrustedCertificate = trusted;
    account.Authentication = values.Authentication;
    account.OAuth = values.OAuth;
    const bool oauth = values.Authentication == TAuthentication::OAuth2;
    if (!oauth) account.Password = secret.toStdString();
    ConnectionTest->Start(
        account, TestOptions,
        [dialog = QPointer<Tparametres>(this), run](bool, QString text) {
          if (dialog && run == dialog->TestRun) Guarded([&] { dialog->EndTest(text); });
        },
        oauth ? secret.toStdString() : std::string());
  } catch (const std::exception& error) {
    EndTest(QString::fromUtf8(error.what()));
  }
}

void Tparametres::EndTest(const QString& text) {
  ++TestRun;
  ResultatTest->setText(text);
  Tester->setEnabled(true);
  layout()->activate();
  emit TestEnded();
}

void Tparametres::StopTest() {
  ++TestRun;
  ConnectionTest->Abort();
  ResultatTest->clear();
  Tester->setEnabled(true);
}

QByteArray Tparametres::FirstTrustedCertificate(const QString& host) const {
  if (!RefusedDigest.isEmpty() && host.compare(RefusedServer, Qt::CaseInsensitive) == 0) {
    if (Confiance->isChecked()) return RefusedDigest;
    const QByteArray stored = ReadTrustedCertificate(host);
    return stored == RefusedDigest ? QByteArray() : stored;
  }
  return ReadTrustedCertificate(host);
}

void Tparametres::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  bool answered = false;
  Guarded([&] {
    FormCloseQuery(canClose);
    answered = true;
  });
  if (answered && canClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

void Tparametres::reject() {
  Guarded([this] { AnnulerClick(); });
}

void Tparametres::Save(std::function<void()> stored) {
  KeepFields();
  // stored runs once every account's part has ended.
  auto pending = std::make_shared<int>(1);
  auto ended = [pending, stored = std::move(stored)] {
    if (--*pending == 0) stored();
  };
  auto reported = [ended](const QString& error) {
    Guarded([&] {
      if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
    });
    ended();
  };
  TAccountEdits::TEntry& first = Accounts_.At(0);
  SaveSettings(first.Values.Host, first.Values.UserName,
               first.PasswordKnown ? std::optional<QString>(first.Password) : std::nullopt, logiciel->text(),
               TrackBar1->value(), filtre->ItemIndex(), textefiltre->text(), static_cast<int>(first.Values.Security),
               first.Values.PortText, reported);
  SaveProtocol(kFirstAccount, first.Values.Protocol);
  SaveAuthentication(kFirstAccount, first.Values.Authentication, first.Values.OAuth);
  // A sign-in's token, once its account's values are stored.
  auto saveToken = [&](TAccountEdits::TEntry& entry) {
    const bool fits = entry.Values.Authentication == TAuthentication::OAuth2 && !entry.RefreshToken.isEmpty() &&
                      SameSignIn(entry.SignedInWith, entry.Values.OAuth);
    if (fits) {
      ++*pending;
      SaveRefreshToken(entry.Values.Slot, entry.RefreshToken, reported);
    }
    entry.RefreshToken.clear();
  };
  saveToken(Accounts_.At(0));
  WriteSetting(setting::Nouveaux, nouveaux->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  WriteSetting(setting::Notification, notification->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  // A store that never had a name gets none: a one-account store stays as it was.
  if (first.Values.Name != ReadSetting(S(setting::Nom))) WriteSetting(setting::Nom, first.Values.Name);
  for (int i = 1; i < Accounts_.Count(); ++i) {
    TAccountEdits::TEntry& entry = Accounts_.At(i);
    const bool dropped = !entry.Values.TrustedCertificate.isEmpty() && TAccountEdits::TrustedCertificate(entry).isEmpty();
    entry.Values.TrustedCertificate = TAccountEdits::TrustedCertificate(entry);
    entry.TrustedHost = entry.Values.Host;
    ++*pending;
    SaveAccount(entry.Values, entry.PasswordKnown ? std::optional<QString>(entry.Password) : std::nullopt,
                reported);
    entry.Stored = true;
    saveToken(entry);
    // SaveAccount leaves a certificate alone when given none.
    if (dropped) SaveTrustedCertificate(entry.Values.Slot, entry.Values.Host, {});
  }
  for (const TAccountSlot slot : Accounts_.TakeRemoved()) {
    ++*pending;
    RemoveAccount(slot, ended);
  }
  if (demarrage->isChecked() || AutostartEnabled()) {
    SetAutostart(demarrage->isChecked(), AutostartProgram);
  }
  if (RefusedDigest.isEmpty()) return;
  if (Confiance->isChecked()) {
    SaveTrustedCertificate(RefusedServer, RefusedDigest);
  } else if (ReadTrustedCertificate(RefusedServer) == RefusedDigest) {
    SaveTrustedCertificate(RefusedServer, {});
  }
}

void Tparametres::UpdatePortHint() {
  port->setPlaceholderText(QString::number(DefaultPort(static_cast<TProtocol>(protocole->currentIndex()),
                                                       static_cast<TSecurity>(securite->currentIndex()))));
}

void Tparametres::ProtocoleChange() {
  const auto protocol = static_cast<TProtocol>(protocole->currentIndex());
  const auto security = static_cast<TSecurity>(securite->currentIndex());
  const TProtocol other = protocol == TProtocol::Imap ? TProtocol::Pop3 : TProtocol::Imap;
  // A port the user chose stays; the other protocol's standard one gives way.
  if (!ShowingAccount && port->text() == QString::number(DefaultPort(other, security))) port->clear();
  UpdatePortHint();
}

// ---- The OAuth2 sign-in ------------------------------------------------------

TOAuthSettings Tparametres::OAuthFields() const {
  TOAuthSettings oauth;
  oauth.Provider = static_cast<TOAuthProvider>(fournisseur->currentIndex());
  oauth.ClientId = clientoauth->text();
  oauth.Tenant = locataire->text();
  oauth.AuthorizationUrl = autorisation->text();
  oauth.TokenUrl = adressejeton->text();
  oauth.Scope = portee->text();
  oauth.DeviceUrl = adressecode->text();
  return oauth;
}

void Tparametres::ShowOAuthFields(TAuthentication authentication, const TOAuthSettings& oauth) {
  // One update once every control shows the account.
  {
    const QSignalBlocker quiet[] = {QSignalBlocker(authentification.get()), QSignalBlocker(fournisseur.get()),
                                    QSignalBlocker(clientoauth.get()),      QSignalBlocker(locataire.get()),
                                    QSignalBlocker(autorisation.get()),     QSignalBlocker(adressejeton.get()),
                                    QSignalBlocker(portee.get()),           QSignalBlocker(adressecode.get())};
    authentification->setCurrentIndex(static_cast<int>(authentication));
    fournisseur->setCurrentIndex(static_cast<int>(oauth.Provider));
    clientoauth->setText(oauth.ClientId);
    locataire->setText(oauth.Tenant);
    autorisation->setText(oauth.AuthorizationUrl);
    adressejeton->setText(oauth.TokenUrl);
    portee->setText(oauth.Scope);
    adressecode->setText(oauth.DeviceUrl);
  }
  UpdateSignInFields();
}

void Tparametres::UpdateSignInFields() {
  const auto authentication = static_cast<TAuthentication>(authentification->currentIndex());
  const TOAuthSettings oauth = OAuthFields();
  const TSignInFields fields = SignInFieldsOf(authentication, oauth, SigningIn);
  motdepasse->setEnabled(fields.PasswordEnabled);
  CadreOAuth->setVisible(fields.OAuthShown);
  for (QWidget* tenant : std::initializer_list<QWidget*>{LabelLocataire.get(), locataire.get()}) {
    tenant->setVisible(fields.TenantShown);
  }
  for (QWidget* address : std::initializer_list<QWidget*>{LabelAutorisation.get(), autorisation.get(),
                                                          LabelAdresseJeton.get(), adressejeton.get(),
                                                          LabelPortee.get(), portee.get(),
                                                          LabelAdresseCode.get(), adressecode.get()}) {
    address->setVisible(fields.AddressesShown);
  }
  TOAuthSettings preset;
  preset.Provider = oauth.Provider;
  clientoauth->setPlaceholderText(OAuthEndpointsOf(preset).ClientId);
  ProblemeOAuth->setText(fields.Problem);
  ProblemeOAuth->setVisible(!fields.Problem.isEmpty());
  SeConnecter->setEnabled(fields.SignInEnabled);
  SeConnecterCode->setVisible(fields.DeviceSignInShown);
  SeConnecterCode->setEnabled(fields.DeviceSignInEnabled);
  AnnulerConnexion->setVisible(fields.CancelShown);
  // A kept token of other settings than these will not be saved: it is not told.
  const TAccountEdits::TEntry& entry = Accounts_.At(Selected);
  const bool stale = SignInShown.Stage == TSignInStatus::TokenKept && !SameSignIn(entry.SignedInWith, oauth);
  const QString status = stale ? QString() : SignInStatusText(SignInShown);
  EtatConnexion->setText(status);
  EtatConnexion->setVisible(!status.isEmpty());
  layout()->activate();
}

void Tparametres::ShowKeptSignIn() {
  const TAccountEdits::TEntry& entry = Accounts_.At(Selected);
  SignInShown = entry.RefreshToken.isEmpty() ? TSignInStatus{} : TokenKept(entry.Values.Slot);
  UpdateSignInFields();
}

void Tparametres::AuthentificationChange() { UpdateSignInFields(); }

unsigned Tparametres::StartSignIn() {
  KeepFields();
  StopSignIn();
  SigningIn = true;
  SignInShown = {};
  return ++SignInRun;
}

void Tparametres::SeConnecterClick() {
  const unsigned run = StartSignIn();
  const TAccountEdits::TEntry& entry = Accounts_.At(Selected);
  SignIn = std::make_unique<TOAuthSignIn>(OAuthEndpointsOf(entry.Values.OAuth), Network.get());
  SignIn->Deadline = SignInDeadline;
  SignIn->LoginHint = entry.Values.UserName.trimmed();
  // The sign-in is this dialog's: destroyed with it, its done never runs then.
  const QUrl address = SignIn->Start([this, run, slot = entry.Values.Slot,
                                      settings = entry.Values.OAuth](const TOAuthResult& result) {
    Guarded([&] { EndSignIn(run, slot, settings, result); });
  });
  if (!address.isEmpty()) {
    SignInShown.Stage = TSignInStatus::Waiting;
    if (!OpenBrowser(address)) {
      SignInShown.Stage = TSignInStatus::NoBrowser;
      SignInShown.Address = address.toString(QUrl::FullyEncoded);
    }
  }
  UpdateSignInFields();
}

void Tparametres::SeConnecterCodeClick() {
  const unsigned run = StartSignIn();
  const TAccountEdits::TEntry& entry = Accounts_.At(Selected);
  DeviceSignIn = std::make_unique<TOAuthDeviceSignIn>(OAuthEndpointsOf(entry.Values.OAuth), Network.get());
  DeviceSignIn->Deadline = SignInDeadline;
  DeviceSignIn->PollInterval = DevicePollInterval;
  SignInShown.Stage = TSignInStatus::CodeAsked;
  // As SeConnecterClick's: this dialog's, its callbacks never run once it is gone.
  DeviceSignIn->Start(
      [this, run](const TDeviceCode& code) {
        Guarded([&] {
          if (run != SignInRun) return;
          SignInShown.Stage = TSignInStatus::CodeShown;
          SignInShown.Code = code;
          UpdateSignInFields();
          emit DeviceCodeShown();
        });
      },
      [this, run, slot = entry.Values.Slot, settings = entry.Values.OAuth](const TOAuthResult& result) {
        Guarded([&] { EndSignIn(run, slot, settings, result); });
      });
  UpdateSignInFields();
}

void Tparametres::AnnulerConnexionClick() {
  if (!SigningIn) return;
  if (SignIn) SignIn->Cancel();
  if (DeviceSignIn) DeviceSignIn->Cancel();
}

void Tparametres::EndSignIn(unsigned run, TAccountSlot slot, const TOAuthSettings& settings,
                            const TOAuthResult& result) {
  if (run != SignInRun) return;
  SigningIn = false;
  const int index = Accounts_.IndexOf(slot);
  SignInShown = {};
  SignInShown.Stage = TSignInStatus::Ended;
  SignInShown.Result.Failure = result.Failure;
  SignInShown.Result.Error = result.Error;
  if (result.Failure == TOAuthFailure::None && !result.Tokens.RefreshToken.empty() && index >= 0) {
    TAccountEdits::TEntry& entry = Accounts_.At(index);
    entry.RefreshToken = QString::fromStdString(result.Tokens.RefreshToken);
    entry.SignedInWith = settings;
    SignInShown = TokenKept(slot);
  }
  UpdateSignInFields();
  emit SignInEnded();
}

void Tparametres::StopSignIn() {
  ++SignInRun;
  SignIn.reset();
  DeviceSignIn.reset();
  if (!SigningIn) return;
  SigningIn = false;
  SignInShown = {};
  UpdateSignInFields();
}

}  // namespace mavik
