#pragma once

// Throwaway certificates for TLS tests, made with the openssl command when an
// instance is created and removed with it: a test CA, server certificates
// issued by it, and a self-signed one. EC P-256 keys, valid for two days.
// Nothing here is ever trusted outside the test that made it.

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

class QTemporaryDir;

namespace mavik::test {

struct TestKeyPair {
  QString CertificateFile;  // PEM
  QString KeyFile;          // PEM, unencrypted
  QSslCertificate Certificate;
  QSslKey Key;
};

// A certificate to make beside the standard ones.
struct CertificateRequest {
  QString Name{};             // file name stem, unique within the instance
  QString CommonName{};       // the subject's CN (UTF-8 allowed)
  QString SubjectAltNames{};  // openssl form ("DNS:a,IP:127.0.0.1"); empty: no such extension
  bool SelfSigned = false;    // signed by its own key rather than by the test CA
  // openssl dates (YYYYMMDDHHMMSSZ); both empty: from now, for two days.
  QString NotBefore{};
  QString NotAfter{};
};

class TestCertificates {
 public:
  // Throws std::runtime_error (with openssl's output) when openssl fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  QString CaFile() const;
  QList<QSslCertificate> CaCertificates() const;
  // Issued by the CA for "localhost" and 127.0.0.1.
  const TestKeyPair& Server() const { return Server_; }
  // Issued by the CA for "wrong.invalid" only.
  const TestKeyPair& WrongHost() const { return WrongHost_; }
  // For "localhost" and 127.0.0.1, signed by its own key.
  const TestKeyPair& SelfSigned() const { return SelfSigned_; }
  QString Directory() const;
  // Makes one more certificate and key; throws like the constructor.
  TestKeyPair Make(const CertificateRequest& request);

 private:
  TestKeyPair Issue(const QString& name, const QString& subjectAltNames);
  TestKeyPair Load(const QString& name);
  void Run(const QStringList& arguments);
  QString Path(const QString& name) const;

  std::unique_ptr<QTemporaryDir> Dir_;
  TestKeyPair Server_;
  TestKeyPair WrongHost_;
  TestKeyPair SelfSigned_;
};

}  // namespace mavik::test
