// The settings dialog's refused certificate: what it shows of it, and the
// check box that makes it the one trusted certificate of its server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>

#include "ui/parametres.h"
#include "settings/settingsstore.h"
#include "support/testcertificates.h"
#include "testenv.h"

namespace mavik {
namespace {

using test::CertificateRequest;
using test::SettingsEnvironment;
using test::TestCertificates;
using test::TestKeyPair;

const QString kServer = QStringLiteral("pop.exemple.fr");
const QString kReason = QStringLiteral("le certificat du serveur est auto-signé");

// The SHA-256 fingerprint as openssl prints it ("AB:CD:…").
QString OpensslFingerprint(const TestKeyPair& pair) {
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {"x509", "-noout", "-fingerprint", "-sha256", "-in", pair.CertificateFile});
  EXPECT_TRUE(openssl.waitForFinished(30000));
  const QString line = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
  return line.mid(line.indexOf(u'=') + 1);
}

QByteArray Digest(const QString& fingerprint) { return QByteArray::fromHex(fingerprint.toLatin1()); }

class CertificatTest : public SettingsEnvironment {
 protected:
  void SetUp() override {
    SettingsEnvironment::SetUp();
    WriteStore("Pop3=" + kServer.toUtf8() + "\nIdentifiant=alice\n");
  }

  TestKeyPair Make(const char* name, const QString& commonName) {
    return Certificates.Make({.Name = QString::fromUtf8(name), .CommonName = commonName,
                              .SubjectAltNames = "DNS:" + kServer, .SelfSigned = true,
                              .NotBefore = "20260101000000Z", .NotAfter = "20360101093000Z"});
  }

  TestCertificates Certificates;
};

TEST_F(CertificatTest, ShowsTheCertificateAndTrustsItWhenTicked) {
  const TestKeyPair first = Make("first", kServer);
  const TestKeyPair renewed = Make("renewed", kServer);
  const QString fingerprint = OpensslFingerprint(first);
  ASSERT_EQ(fingerprint.size(), 95) << fingerprint.toStdString();

  Tparametres dialog;
  EXPECT_FALSE(dialog.Certificat->isVisibleTo(&dialog));
  dialog.ShowRefusedCertificate(kServer, first.Certificate, kReason);
  dialog.show();
  EXPECT_TRUE(dialog.Certificat->isVisible());
  EXPECT_EQ(dialog.Certificat->title(), QStringLiteral("Certificat refusé"));
  EXPECT_EQ(dialog.CertificatDetails->text(),
            QStringLiteral("Serveur : pop.exemple.fr\n"
                           "Sujet : CN=pop.exemple.fr\n"
                           "Émetteur : CN=pop.exemple.fr\n"
                           "Valide du 01/01/2026 00:00 UTC au 01/01/2036 09:30 UTC\n"
                           "Empreinte SHA-256 :\n") +
                fingerprint + QStringLiteral("\nMotif : le certificat du serveur est auto-signé"));
  EXPECT_EQ(dialog.Confiance->text(), QStringLiteral("Faire confiance à ce certificat"));
  EXPECT_FALSE(dialog.Confiance->isChecked());

  // Not ticked: nothing is trusted.
  dialog.Button1Click();
  EXPECT_EQ(ReadTrustedCertificate(kServer), QByteArray());

  dialog.show();
  dialog.Confiance->setChecked(true);
  dialog.Button1Click();
  EXPECT_EQ(ReadTrustedCertificate(kServer), Digest(fingerprint));
  EXPECT_EQ(ReadTrustedCertificate(QStringLiteral("autre.exemple.fr")), QByteArray());

  // Opened again on the same refusal: the box shows that it is trusted.
  dialog.show();
  EXPECT_TRUE(dialog.Confiance->isChecked());
  dialog.Button1Click();

  // A renewed certificate is a new refusal: unticked, the trust stays with
  // the first one.
  dialog.ShowRefusedCertificate(kServer, renewed.Certificate, kReason);
  dialog.show();
  EXPECT_FALSE(dialog.Confiance->isChecked());
  EXPECT_TRUE(dialog.CertificatDetails->text().contains(OpensslFingerprint(renewed)));
  dialog.Button1Click();
  EXPECT_EQ(ReadTrustedCertificate(kServer), Digest(fingerprint));

  // Unticking the trusted one withdraws the trust.
  dialog.ShowRefusedCertificate(kServer, first.Certificate, kReason);
  dialog.show();
  ASSERT_TRUE(dialog.Confiance->isChecked());
  dialog.Confiance->setChecked(false);
  dialog.Button1Click();
  EXPECT_EQ(ReadTrustedCertificate(kServer), QByteArray());

  // A check that was not refused on a certificate hides it.
  dialog.ShowRefusedCertificate(kServer, QSslCertificate(), QString());
  dialog.show();
  EXPECT_FALSE(dialog.Certificat->isVisible());
  dialog.Button1Click();
  EXPECT_EQ(ReadSetting(QString::fromUtf8(setting::Pop3)), kServer);
  EXPECT_TRUE(Errors.isEmpty());
}

// The names come from the server: shown inert, on their own line.
TEST_F(CertificatTest, NamesFromTheCertificateAreShownInert) {
  const TestKeyPair hostile = Make("hostile", QStringLiteral("evil\u202Egpj.exe"));
  Tparametres dialog;
  dialog.ShowRefusedCertificate(kServer, hostile.Certificate, kReason);
  const QString details = dialog.CertificatDetails->text();
  EXPECT_TRUE(details.contains(QStringLiteral("Sujet : CN=evilgpj.exe\n"))) << details.toStdString();
  EXPECT_FALSE(details.contains(QChar(0x202E)));
  EXPECT_EQ(dialog.CertificatDetails->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace mavik
