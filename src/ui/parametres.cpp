#include "ui/parametres.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSlider>
#include <QSslCertificate>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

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

// ---- Tparametres ------------------------------------------------------------

Tparametres::Tparametres(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("parametres"));
  setWindowTitle(QStringLiteral("Paramètres"));
  // Fixed dialog frame with a title but no title-bar buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowModality(Qt::ApplicationModal);

  Label1 = MakeLabel(QStringLiteral("Serveur Pop3: "), this);
  pop3 = std::make_unique<QLineEdit>(this);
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
  demarrage->setChecked(setting::NewConfigurationAutostart);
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
  OpenDialog1 = std::make_unique<QFileDialog>(this);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
#ifdef Q_OS_WIN
  OpenDialog1->setNameFilter(QStringLiteral("exe (*.exe)"));
#else
  OpenDialog1->setNameFilter(QStringLiteral("exe (*)"));
#endif

  for (QLineEdit* edit : {pop3.get(), identifiant.get(), motdepasse.get(), textefiltre.get()}) {
    edit->setMinimumWidth(153);
  }

  auto* account = new QGridLayout;
  account->addWidget(Label1.get(), 0, 0);
  account->addWidget(pop3.get(), 0, 1);
  auto* security = new QHBoxLayout;
  security->addWidget(securite.get());
  security->addWidget(Label6.get());
  security->addWidget(port.get());
  account->addWidget(Label5.get(), 1, 0);
  account->addLayout(security, 1, 1);
  account->addWidget(Label2.get(), 2, 0);
  account->addWidget(identifiant.get(), 2, 1);
  account->addWidget(Label3.get(), 3, 0);
  account->addWidget(motdepasse.get(), 3, 1);
  account->addWidget(SansTrousseau.get(), 4, 0, 1, 2);

  auto* program = new QHBoxLayout;
  program->addWidget(Button2.get());
  program->addWidget(logiciel.get(), 1);

  auto* interval = new QHBoxLayout;
  interval->addStretch();
  interval->addWidget(Label4.get());
  interval->addSpacing(8);
  interval->addWidget(inter.get());

  auto* main = new QVBoxLayout(this);
  main->setSizeConstraint(QLayout::SetFixedSize);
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
  main->addWidget(Button1.get(), 0, Qt::AlignHCenter);

  QWidget* order[] = {TrackBar1.get(),   Button1.get(),    pop3.get(),
                      securite.get(),    port.get(),       identifiant.get(),
                      motdepasse.get(),  Button2.get(),    filtre->Button(0),
                      filtre->Button(1), filtre->Button(2), textefiltre.get(), nouveaux.get(),
                      notification.get(), demarrage.get(), Confiance.get()};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  UpdatePortHint();
  connect(motdepasse.get(), &QLineEdit::textChanged, this, [this] {
    if (!FillingPassword) PasswordUnknown = false;
  });
  connect(securite.get(), &QComboBox::currentIndexChanged, this, [this] { UpdatePortHint(); });
  connect(TrackBar1.get(), &QSlider::valueChanged, this, [this] { Guarded([this] { TrackBar1Change(); }); });
  connect(Button1.get(), &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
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
    securite->setCurrentIndex(ReadSecurity());
    port->setText(ReadSetting(S(setting::Port)));
    // A store written before "Nouveaux" existed announces every message.
    nouveaux->setChecked(ReadSetting(S(setting::Nouveaux)) == QLatin1String("1"));
    // Nor does it show notifications.
    notification->setChecked(ReadNotification());
    demarrage->setChecked(AutostartEnabled());
  } else {
    TMailClientAccount account;
    if (ReadMailClientAccount(account)) {
      pop3->setText(account.Server);
      identifiant->setText(account.UserName);
      if (account.Security) securite->setCurrentIndex(*account.Security);
      // The default port of the security stays implied (an empty field).
      const bool implied = !account.Port || *account.Port == DefaultPort(static_cast<TSecurity>(securite->currentIndex()));
      port->setText(implied ? QString() : QString::number(*account.Port));
    }
  }
}

void Tparametres::Button1Click() {
  // Closed only when this save closed the dialog: a save that raises keeps
  // it open, and the password it sent on its way changes nothing of that.
  auto closed = std::make_shared<bool>(false);
  Save([dialog = QPointer<Tparametres>(this), closed] {
    if (dialog && *closed) emit dialog->Closed();
  });
  QDialog::done(QDialog::Accepted);
  *closed = true;
}

void Tparametres::FormCloseQuery(bool& canClose) {
  Button1Click();
  canClose = true;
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
  PasswordUnknown = true;
  Guarded([&] {
    FormShow();
    if (!RefusedDigest.isEmpty()) Confiance->setChecked(ReadTrustedCertificate(RefusedServer) == RefusedDigest);
  });
  // Asks the credential store now, so that the notice is there before typing.
  bool asked = false;
  Guarded([&] {
    ReadPassword([dialog = QPointer<Tparametres>(this), opening](const TPasswordRead& read) {
      if (!dialog) return;
      dialog->ShowPassword(opening, read.Password);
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

void Tparametres::ShowPassword(unsigned opening, const std::optional<QString>& known) {
  if (opening != Opening || !isVisible()) return;
  // Nothing typed in the field since the opening: it shows what is known.
  if (PasswordUnknown) {
    if (known) {
      FillingPassword = true;
      motdepasse->setText(*known);
      FillingPassword = false;
    }
    PasswordUnknown = !known && !CredentialStoreAnswers();
  }
  SansTrousseau->setVisible(!CredentialStoreAnswers());
  layout()->activate();
  emit PasswordRead();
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
  Guarded([this] { Button1Click(); });
}

void Tparametres::Save(std::function<void()> stored) {
  SaveSettings(pop3->text(), identifiant->text(),
               PasswordUnknown ? std::nullopt : std::optional<QString>(motdepasse->text()), logiciel->text(),
               TrackBar1->value(), filtre->ItemIndex(), textefiltre->text(), securite->currentIndex(),
               port->text(), [stored = std::move(stored)](const QString& error) {
                 Guarded([&] {
                   if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
                 });
                 stored();
               });
  WriteSetting(setting::Nouveaux, nouveaux->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  WriteSetting(setting::Notification, notification->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  if (demarrage->isChecked() || AutostartEnabled()) {
    SetAutostart(demarrage->isChecked(), QCoreApplication::applicationFilePath());
  }
  if (RefusedDigest.isEmpty()) return;
  if (Confiance->isChecked()) {
    SaveTrustedCertificate(RefusedServer, RefusedDigest);
  } else if (ReadTrustedCertificate(RefusedServer) == RefusedDigest) {
    SaveTrustedCertificate(RefusedServer, {});
  }
}

void Tparametres::UpdatePortHint() {
  port->setPlaceholderText(QString::number(DefaultPort(static_cast<TSecurity>(securite->currentIndex()))));
}

}  // namespace mavik
