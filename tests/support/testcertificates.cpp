#include "support/testcertificates.h"

#include <QDir>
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

  Run(QStringList{"req", "-x509"} + kEcKey +
      QStringList{"-keyout", Path("selfsigned.key"), "-out", Path("selfsigned.pem"), "-days", "2", "-subj",
                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  SelfSigned_ = Load("selfsigned");
}

TestCertificates::~TestCertificates() = default;

TestKeyPair TestCertificates::Load(const QString& name) {
  TestKeyPair pair;
  pair.CertificateFile = Path(name + ".pem");
  pair.KeyFile = Path(name + ".key");
  pair.Certificate = QSslCertificate(ReadAll(pair.CertificateFile));
  pair.Key = QSslKey(ReadAll(pair.KeyFile), QSsl::Ec);
  if (pair.Certificate.isNull() || pair.Key.isNull()) {
    throw std::runtime_error("cannot load the certificate " + name.toStdString());
  }
  return pair;
}

TestKeyPair TestCertificates::Make(const CertificateRequest& request) {
  const QString name = request.Name;
  const QString extensions = Path(name + ".ext");
  QString text = QStringLiteral("basicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth\n");
  if (!request.SubjectAltNames.isEmpty()) text += "subjectAltName=" + request.SubjectAltNames + "\n";
  WriteAll(extensions, text.toUtf8());
  const QString subject = "/CN=" + request.CommonName;
  const QString requestFile = Path(name + ".csr");
  Run(QStringList{"req"} + kEcKey +
      QStringList{"-utf8", "-keyout", Path(name + ".key"), "-out", requestFile, "-subj", subject});
  // "openssl ca" is the only command of openssl 3.0 that sets both dates.
  const QString config = Path(name + ".cnf");
  const QString database = Path(name + ".index");
  WriteAll(database, {});
  WriteAll(Path(name + ".serial"),
           QByteArray::number(qHash(name) & 0x7fffffff, 16).rightJustified(8, '0') + "\n");
  QDir().mkpath(Path(name + ".issued"));
  WriteAll(config, QStringLiteral("[ca]\ndefault_ca = test\n[test]\ndatabase = %1\nnew_certs_dir = %2\n"
                                  "serial = %3\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                  "default_days = 2\n[any]\ncommonName = supplied\n")
                       .arg(database, Path(name + ".issued"), Path(name + ".serial"))
                       .toUtf8());
  QStringList arguments{"ca", "-batch", "-notext", "-config", config, "-in", requestFile, "-extfile",
                        extensions, "-out", Path(name + ".pem")};
  if (request.SelfSigned) {
    arguments << "-selfsign" << "-keyfile" << Path(name + ".key");
  } else {
    arguments << "-cert" << Path("ca.pem") << "-keyfile" << Path("ca.key");
  }
  if (!request.NotBefore.isEmpty()) arguments << "-startdate" << request.NotBefore;
  if (!request.NotAfter.isEmpty()) arguments << "-enddate" << request.NotAfter;
  Run(arguments);
  return Load(name);
}

TestKeyPair TestCertificates::Issue(const QString& name, const QString& subjectAltNames) {
  return Make({.Name = name, .CommonName = name, .SubjectAltNames = subjectAltNames});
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
