#include "support/testcertificates.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <stdexcept>

namespace mavik::test {

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return file.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

const QStringList kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificates::TestCertificates() : Dir_(std::make_unique<QTemporaryDir>()) {
  if (!Dir_->isValid()) throw std::runtime_error("cannot make a temporary folder");
  Run(QStringList{"req", "-x509"} + kEcKey +
      QStringList{"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
                  "/CN=Mavik Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
  Server_ = Issue("server", "DNS:localhost,IP:127.0.0.1");
  WrongHost_ = Issue("wronghost", "DNS:wrong.invalid");

  SelfSigned_.CertificateFile = Path("selfsigned.pem");
  SelfSigned_.KeyFile = Path("selfsigned.key");
  Run(QStringList{"req", "-x509"} + kEcKey +
      QStringList{"-keyout", SelfSigned_.KeyFile, "-out", SelfSigned_.CertificateFile, "-days", "2", "-subj",
                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  SelfSigned_.Certificate = QSslCertificate(ReadAll(SelfSigned_.CertificateFile));
  SelfSigned_.Key = QSslKey(ReadAll(SelfSigned_.KeyFile), QSsl::Ec);
  if (SelfSigned_.Certificate.isNull() || SelfSigned_.Key.isNull()) {
    throw std::runtime_error("cannot load the self-signed certificate");
  }
}

TestCertificates::~TestCertificates() = default;

TestKeyPair TestCertificates::Issue(const QString& name, const QString& subjectAltNames) {
  TestKeyPair pair;
  pair.CertificateFile = Path(name + ".pem");
  pair.KeyFile = Path(name + ".key");
  const QString request = Path(name + ".csr");
  const QString extensions = Path(name + ".ext");
  WriteAll(extensions, QStringLiteral("basicConstraints=CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=%1\n")
                           .arg(subjectAltNames)
                           .toUtf8());
  Run(QStringList{"req"} + kEcKey +
      QStringList{"-keyout", pair.KeyFile, "-out", request, "-subj", "/CN=" + name});
  Run({"x509", "-req", "-in", request, "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"), "-set_serial",
       QString::number(qHash(name) & 0x7fffffff), "-days", "2", "-extfile", extensions, "-out",
       pair.CertificateFile});
  pair.Certificate = QSslCertificate(ReadAll(pair.CertificateFile));
  pair.Key = QSslKey(ReadAll(pair.KeyFile), QSsl::Ec);
  if (pair.Certificate.isNull() || pair.Key.isNull()) {
    throw std::runtime_error("cannot load the certificate " + name.toStdString());
  }
  return pair;
}

void TestCertificates::Run(const QStringList& arguments) {
  QProcess openssl;
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
      openssl.exitCode() != 0) {
    throw std::runtime_error("openssl " + arguments.join(' ').toStdString() + " failed: " +
                             openssl.readAll().toStdString() + openssl.errorString().toStdString());
  }
}

QString TestCertificates::Path(const QString& name) const {
  return Dir_->filePath(name);
}

QString TestCertificates::CaFile() const {
  return Path("ca.pem");
}

QList<QSslCertificate> TestCertificates::CaCertificates() const {
  return QSslCertificate::fromPath(CaFile(), QSsl::Pem);
}

QString TestCertificates::Directory() const {
  return Dir_->path();
}

}  // namespace mavik::test
