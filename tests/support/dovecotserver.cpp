#include "dovecotserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace mavik::test {
namespace {

std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void WriteFile(const QString& path, std::string_view bytes) {
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.toStdString());
}

// Runs a tool to its end; throws with its output when it fails.
void Run(const QString& program, const QStringList& arguments, const QString& folder) {
  QProcess process;
  process.setWorkingDirectory(folder);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000))
    throw std::runtime_error("cannot start " + program.toStdString() + ": " +
                             process.errorString().toStdString());
  process.waitForFinished(60000);
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    throw std::runtime_error(program.toStdString() + " " + arguments.join(' ').toStdString() +
                             " failed:\n" + process.readAll().toStdString());
}

QString FindDovecot() {
  QString path = QStandardPaths::findExecutable(QStringLiteral("dovecot"));
  if (path.isEmpty())
    path = QStandardPaths::findExecutable(QStringLiteral("dovecot"), {QStringLiteral("/usr/sbin")});
  if (path.isEmpty())
    throw std::runtime_error("dovecot not found (Debian packages dovecot-pop3d, dovecot-imapd)");
  return path;
}

struct Account {
  std::string Name;
  unsigned Uid = 0;
  unsigned Gid = 0;
};

Account LookUpUser(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr)
    throw std::runtime_error(std::string("system user ") + name + " missing (Debian package dovecot-core)");
  return {entry->pw_name, entry->pw_uid, entry->pw_gid};
}

Account CurrentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("current user has no passwd entry");
  return {entry->pw_name, entry->pw_uid, entry->pw_gid};
}

std::string CurrentGroup() {
  const group* entry = ::getgrgid(::getegid());
  if (entry == nullptr) throw std::runtime_error("current group has no entry");
  return entry->gr_name;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

void CheckField(const std::string& value, const char* what) {
  if (value.empty() || value.find_first_of(":\r\n") != std::string::npos)
    throw std::runtime_error(std::string("test user ") + what + " must be non-empty without ':' or line breaks");
}

}  // namespace

DovecotServer::DovecotServer(DovecotOptions options)
    : Options_(std::move(options)), Dir_(std::make_unique<QTemporaryDir>()) {
  if (!Dir_->isValid()) throw std::runtime_error("cannot make a temporary folder");
  for (const DovecotUser& user : Options_.Users) {
    CheckField(user.Name, "name");
    CheckField(user.Password, "password");
  }
  const Account mail = RunningAsRoot() ? LookUpUser("dovecot") : CurrentUser();
  MailUid_ = mail.Uid;
  MailGid_ = mail.Gid;
  // The login and mail processes, which do not run as root, reach into the folder.
  QFile::setPermissions(Directory(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                         QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
  QDir dir(Directory());
  dir.mkpath(QStringLiteral("base"));
  dir.mkpath(QStringLiteral("state"));
  dir.mkpath(QStringLiteral("rawlog-login"));
  dir.mkpath(QStringLiteral("rawlog-mail"));
  if (RunningAsRoot()) {
    const Account login = LookUpUser("dovenull");
    if (::chown(Path("rawlog-login").toLocal8Bit().constData(), login.Uid, login.Gid) != 0 ||
        ::chown(Path("rawlog-mail").toLocal8Bit().constData(), MailUid_, MailGid_) != 0)
      throw std::runtime_error("cannot hand the raw log folders to Dovecot's users");
  }
  MakeCertificates();
  WritePasswd();
  for (const DovecotUser& user : Options_.Users) SetMailbox(user.Name, {});
  PickPorts();
  Start();
}

DovecotServer::~DovecotServer() { Stop(); }

QString DovecotServer::Directory() const { return Dir_->path(); }

QString DovecotServer::Path(const char* name) const {
  return Directory() + QLatin1Char('/') + QLatin1String(name);
}

QString DovecotServer::CaFile() const { return Path("ca.pem"); }

QList<QSslCertificate> DovecotServer::CaCertificates() const {
  return QSslCertificate::fromPath(CaFile(), QSsl::Pem);
}

QString DovecotServer::ServerCertificateFile() const { return Path("server.pem"); }

QString DovecotServer::UserHome(const std::string& user) const {
  return Path("home") + QLatin1Char('/') + QString::fromStdString(user);
}

void DovecotServer::MakeCertificates() {
  const QString openssl = QStringLiteral("openssl");
  const QString folder = Directory();
  const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  auto serverExtensions = [](const std::string& names) {
    return "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=" + names + "\n";
  };
  WriteFile(Path("localhost.cnf"), serverExtensions("DNS:localhost,IP:127.0.0.1"));
  WriteFile(Path("wronghost.cnf"), serverExtensions("DNS:wrong.invalid"));

  Run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                               QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("30"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=Mavik Test CA"),
                               QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
      folder);

  const auto certificate = Options_.Certificate;
  const QString subject = certificate == ServerCertificate::WrongHost ? QStringLiteral("/CN=wrong.invalid")
                                                                      : QStringLiteral("/CN=localhost");
  const QString extensions = certificate == ServerCertificate::WrongHost ? QStringLiteral("wronghost.cnf")
                                                                         : QStringLiteral("localhost.cnf");
  if (certificate == ServerCertificate::SelfSigned) {
    Run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                     QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("30"),
                                 QStringLiteral("-subj"), subject, QStringLiteral("-addext"),
                                 QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")},
        folder);
  } else {
    Run(openssl, QStringList{QStringLiteral("req")} + ecKey +
                     QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.csr"), QStringLiteral("-subj"), subject},
        folder);
    Run(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                  QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                  QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("30"),
                  QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-extfile"), extensions},
        folder);
  }
}

void DovecotServer::WritePasswd() {
  std::string text;
  for (const DovecotUser& user : Options_.Users)
    text += user.Name + ":{PLAIN}" + user.Password + ":" + std::to_string(MailUid_) + ":" +
            std::to_string(MailGid_) + "::" + UserHome(user.Name).toStdString() + "::\n";
  WriteFile(Path("passwd"), text);
}

void DovecotServer::PickPorts() {
  // The listeners are bound at the same time so that the ports differ.
  const std::size_t count = Options_.Imap ? 4 : 2;
  std::vector<std::unique_ptr<QTcpServer>> listeners;
  for (std::size_t i = 0; i < count; ++i) listeners.push_back(std::make_unique<QTcpServer>());
  if (Options_.FirstPort == 0) {
    for (const auto& listener : listeners) {
      if (!listener->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free loopback port");
    }
  } else {
    std::size_t bound = 0;
    for (unsigned port = Options_.FirstPort; port <= Options_.LastPort && bound < count; ++port) {
      if (listeners[bound]->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) ++bound;
    }
    if (bound < count)
      throw std::runtime_error(std::string(count == 2 ? "no two" : "no four") + " free loopback ports from " +
                               std::to_string(Options_.FirstPort) + " to " + std::to_string(Options_.LastPort));
  }
  PlainPort_ = listeners[0]->serverPort();
  TlsPort_ = listeners[1]->serverPort();
  ImapPort_ = Options_.Imap ? listeners[2]->serverPort() : 0;
  ImapsPort_ = Options_.Imap ? listeners[3]->serverPort() : 0;
}

void DovecotServer::WriteConfig() {
  const std::string dir = Directory().toStdString();
  const bool root = RunningAsRoot();
  const std::string loginUser = root ? "dovenull" : CurrentUser().Name;
  const std::string internalUser = root ? "dovecot" : CurrentUser().Name;
  std::string conf;
  conf += "# Private test server: loopback only, everything in " + dir + "\n";
  conf += Options_.Imap ? "protocols = pop3 imap\n" : "protocols = pop3\n";
  conf += "listen = 127.0.0.1\n";
  conf += "base_dir = " + dir + "/base\n";
  conf += "state_dir = " + dir + "/state\n";
  conf += "instance_name = mavik-test-" + std::to_string(PlainPort_) + "\n";
  conf += "log_path = " + dir + "/dovecot.log\n";
  conf += "auth_verbose = yes\n";
  conf += Options_.OAuth2IntrospectionUrl.empty() ? "auth_mechanisms = plain\n"
                                                 : "auth_mechanisms = plain " + Options_.OAuth2Mechanisms + "\n";
  // USER/PASS over the plain port is what the "no security" setting speaks.
  conf += "disable_plaintext_auth = no\n";
  conf += "auth_failure_delay = 0\n";
  conf += "default_login_user = " + loginUser + "\n";
  conf += "default_internal_user = " + internalUser + "\n";
  if (!root) conf += "default_internal_group = " + CurrentGroup() + "\n";
  conf += "first_valid_uid = " + std::to_string(MailUid_) + "\n";
  conf += "last_valid_uid = 0\n";
  conf += "first_valid_gid = 0\n";
  conf += "mail_location = maildir:~/Maildir\n";
  if (Options_.Trash) {
    conf += "namespace inbox {\n  inbox = yes\n  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n}\n";
  }
  if (Options_.VszLimitMb > 0) conf += "default_vsz_limit = " + std::to_string(Options_.VszLimitMb) + "M\n";
  conf += "mail_fsync = never\n";
  conf += "pop3_no_flag_updates = yes\n";
  if (Options_.LockSession) conf += "pop3_lock_session = yes\n";
  conf += "ssl = yes\n";
  conf += "ssl_cert = <" + dir + "/server.pem\n";
  conf += "ssl_key = <" + dir + "/server.key\n";
  conf += "ssl_min_protocol = TLSv1.2\n";
  if (!Options_.OAuth2IntrospectionUrl.empty()) {
    WriteFile(Path("oauth2.conf"), "introspection_mode = post\nintrospection_url = " +
                                       Options_.OAuth2IntrospectionUrl +
                                       "\nusername_attribute = username\nactive_attribute = active\n"
                                       "active_value = true\ntimeout_msecs = 10000\n");
    // Only the OAuth2 mechanisms reach it; a password goes on to the file.
    conf += "passdb {\n  driver = oauth2\n  mechanisms = " + Options_.OAuth2Mechanisms + "\n  args = " + dir +
            "/oauth2.conf\n}\n";
  }
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "/passwd\n}\n";
  conf += "userdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n";
  if (Options_.RawLog) conf += "protocol pop3 {\n  rawlog_dir = " + dir + "/rawlog-mail\n}\n";
  // No penalty delays after refused passwords: tests refuse passwords on purpose.
  conf += "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  conf += "service pop3-login {\n  chroot =\n";
  if (Options_.Prestarted) conf += "  service_count = 0\n  process_min_avail = 2\n";
  if (Options_.RawLog) conf += "  executable = pop3-login -R " + dir + "/rawlog-login\n";
  conf += "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " + std::to_string(PlainPort_) + "\n  }\n";
  conf += "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " + std::to_string(TlsPort_) +
          "\n    ssl = yes\n  }\n}\n";
  if (Options_.Imap) {
    if (Options_.RawLog) conf += "protocol imap {\n  rawlog_dir = " + dir + "/rawlog-mail\n}\n";
    conf += "service imap-login {\n  chroot =\n";
    if (Options_.RawLog) conf += "  executable = imap-login -R " + dir + "/rawlog-login\n";
    conf += "  inet_listener imap {\n    address = 127.0.0.1\n    port = " + std::to_string(ImapPort_) + "\n  }\n";
    conf += "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(ImapsPort_) +
            "\n    ssl = yes\n  }\n}\n";
  }
  if (!root) conf += "service auth-worker {\n  user = $default_internal_user\n}\n";
  if (Options_.Prestarted) conf += "service pop3 {\n  service_count = 0\n  process_min_avail = 20\n}\n";
  WriteFile(Path("dovecot.conf"), conf);
}

void DovecotServer::Start() {
  if (IsRunning()) return;
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(why)) return;
    // Another program may have taken a port between PickPorts and Dovecot's bind.
    if (why.find("Address already in use") == std::string::npos) break;
    PickPorts();
  }
  throw std::runtime_error("Dovecot did not start: " + why);
}

bool DovecotServer::TryStart(std::string& why) {
  WriteConfig();
  QFile::remove(Path("base") + QStringLiteral("/master.pid"));
  Process_ = std::make_unique<QProcess>();
  Process_->setProcessChannelMode(QProcess::MergedChannels);
  // The server must not outlive a test process that crashes; its own process
  // group lets Stop() reach every process that it forked.
  Process_->setChildProcessModifier([] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  });
  Process_->start(FindDovecot(), {QStringLiteral("-F"), QStringLiteral("-c"), Path("dovecot.conf")});
  if (!Process_->waitForStarted(10000)) {
    why = "cannot run dovecot: " + Process_->errorString().toStdString();
    Process_.reset();
    return false;
  }
  if (WaitUntilServing(why)) return true;
  Stop();
  why += "\n--- dovecot output:\n" + Output_ + "\n--- dovecot log:\n" + Log();
  return false;
}

bool DovecotServer::WaitUntilServing(std::string& why) {
  // Dovecot binds every listener before it starts any process: once the plain
  // port greets, the TLS port is bound too.
  QDeadlineTimer deadline(Options_.StartTimeout);
  while (!deadline.hasExpired()) {
    if (Process_->state() != QProcess::Running) {
      Process_->waitForFinished(1000);
      Output_ = Process_->readAll().toStdString();
      why = "dovecot exited with code " + std::to_string(Process_->exitCode());
      return false;
    }
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, PlainPort_);
    if (probe.waitForConnected(1000)) {
      QByteArray greeting;
      while (!greeting.contains('\n') && probe.waitForReadyRead(2000)) greeting += probe.readAll();
      if (greeting.startsWith("+OK")) {
        probe.write("QUIT\r\n");
        probe.waitForBytesWritten(1000);
        probe.disconnectFromHost();
        return true;
      }
    }
    Process_->waitForFinished(20);
  }
  Output_ = Process_->readAll().toStdString();
  why = "no greeting on port " + std::to_string(PlainPort_) + " before the deadline";
  return false;
}

void DovecotServer::Stop() {
  if (!Process_) return;
  if (Process_->state() != QProcess::NotRunning) {
    // Dovecot's master lingers a second after its children have gone; by then
    // the log is written, so what is left of the group is killed.
    const pid_t group = static_cast<pid_t>(Process_->processId());
    ::kill(-group, SIGTERM);
    if (!Process_->waitForFinished(300)) ::kill(-group, SIGKILL);
    Process_->waitForFinished(10000);
  }
  Output_ += Process_->readAll().toStdString();
  Process_.reset();
}

bool DovecotServer::IsRunning() const { return Process_ && Process_->state() == QProcess::Running; }

const DovecotUser& DovecotServer::FindUser(const std::string& user) const {
  auto it = std::find_if(Options_.Users.begin(), Options_.Users.end(),
                         [&](const DovecotUser& u) { return u.Name == user; });
  if (it == Options_.Users.end()) throw std::runtime_error("no test user " + user);
  return *it;
}

void DovecotServer::ChownTree(const QString& path) const {
  if (!RunningAsRoot()) return;
  if (::lchown(QFile::encodeName(path).constData(), MailUid_, MailGid_) != 0) {
    // A session that has just ended may still rename its temporary files
    // (dovecot-uidlist.tmp) while the tree is walked: a file gone is no fault.
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot chown " + path.toStdString());
  }
  if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& entry : entries) ChownTree(path + QLatin1Char('/') + entry);
  }
}

QString DovecotServer::EmptyMaildir(const std::string& user) {
  FindUser(user);
  const QString maildir = UserHome(user) + QStringLiteral("/Maildir");
  // The whole Maildir goes, Dovecot's index and UID list included, so that the
  // next session sees exactly the messages written next.
  QDir(maildir).removeRecursively();
  for (const char* sub : {"cur", "new", "tmp"}) QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
  ++MailboxGeneration_;
  return maildir;
}

void DovecotServer::SetMailbox(const std::string& user, const std::vector<std::string>& messages) {
  const QString maildir = EmptyMaildir(user);
  // Dovecot numbers new messages in the order of the time stamps that begin
  // their file names.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const QString name = QStringLiteral("%1.M%2P%3.mavik")
                             .arg(1000000000 + static_cast<qulonglong>(i))
                             .arg(i)
                             .arg(MailboxGeneration_);
    WriteFile(maildir + QStringLiteral("/new/") + name, messages[i]);
  }
  ChownTree(UserHome(user));
}

void DovecotServer::SetDeliveredMailbox(const std::string& user, const std::vector<std::string>& messages) {
  SetDeliveredMailbox(user, messages.size(), [&messages](std::size_t i) { return std::string_view(messages[i]); });
}

void DovecotServer::SetDeliveredMailbox(const std::string& user, std::size_t count,
                                        const std::function<std::string_view(std::size_t)>& message) {
  const QString maildir = EmptyMaildir(user);
  ChownTree(UserHome(user));
  const std::string folder = QFile::encodeName(maildir).toStdString() + "/new/";
  const bool root = RunningAsRoot();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = message(i);
    std::size_t virtualSize = text.size();
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
      if (at == 0 || text[at - 1] != '\r') ++virtualSize;
    }
    const std::string path = folder + std::to_string(1000000000 + i) + ".M" + std::to_string(i) + "P" +
                             std::to_string(MailboxGeneration_) + ".mavik,S=" + std::to_string(text.size()) +
                             ",W=" + std::to_string(virtualSize);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    if (written && root) written = ::fchown(fd, MailUid_, MailGid_) == 0;
    int error = written ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (!written || error != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
  }
}

void DovecotServer::SetMailboxFromFolder(const std::string& user, const QString& folder) {
  const QDir dir(folder);
  if (!dir.exists()) throw std::runtime_error("no folder " + folder.toStdString());
  std::vector<std::string> messages;
  for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
    std::string text = ReadFile(dir.filePath(name));
    if (text.rfind("From ", 0) == 0) text.erase(0, text.find('\n') + 1);
    messages.push_back(std::move(text));
  }
  SetMailbox(user, messages);
}

void DovecotServer::DeliverMessage(const std::string& user, const std::string& message) {
  FindUser(user);
  const QString maildir = UserHome(user) + QStringLiteral("/Maildir");
  // After every name SetMailbox gave: Dovecot orders new files by name.
  const QString name = QStringLiteral("%1.M%2P%3.delivered")
                           .arg(2000000000 + static_cast<qulonglong>(Delivered_))
                           .arg(Delivered_)
                           .arg(MailboxGeneration_);
  ++Delivered_;
  const QString temporary = maildir + QStringLiteral("/tmp/") + name;
  WriteFile(temporary, message);
  ChownTree(temporary);
  if (::rename(QFile::encodeName(temporary).constData(),
               QFile::encodeName(maildir + QStringLiteral("/new/") + name).constData()) != 0)
    throw std::runtime_error("cannot deliver into " + maildir.toStdString());
}

int DovecotServer::SeenCount(const std::string& user) const {
  FindUser(user);
  const QString maildir = UserHome(user) + QStringLiteral("/Maildir");
  int seen = 0;
  for (const char* sub : {"/new", "/cur"}) {
    for (const QString& name : QDir(maildir + QLatin1String(sub)).entryList(QDir::Files)) {
      const qsizetype info = name.lastIndexOf(QStringLiteral(":2,"));
      if (info >= 0 && name.mid(info + 3).contains(QLatin1Char('S'))) ++seen;
    }
  }
  return seen;
}

bool DovecotServer::MarkSeen(const std::string& user, int uid) const { return AddFlag(user, uid, "\\Seen"); }

bool DovecotServer::AddFlag(const std::string& user, int uid, const std::string& flag) const {
  const DovecotUser& account = FindUser(user);
  QTcpSocket socket;
  socket.connectToHost(Address(), ImapPort_);
  if (!socket.waitForConnected(10000)) return false;
  std::string received;
  QDeadlineTimer deadline(10000);
  // Reads until the line that starts with tagged; true when it says OK.
  auto await = [&](const std::string& tagged) {
    std::size_t at;
    while ((at = received.find(tagged)) == std::string::npos || received.find('\n', at) == std::string::npos) {
      if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return false;
      received += socket.readAll().toStdString();
    }
    return received.compare(at + tagged.size(), 2, "OK") == 0;
  };
  if (!await("* ")) return false;
  const std::string commands[] = {"a LOGIN \"" + account.Name + "\" \"" + account.Password + "\"", "b SELECT INBOX",
                                  "c UID STORE " + std::to_string(uid) + " +FLAGS (" + flag + ")", "d LOGOUT"};
  for (const std::string& command : commands) {
    socket.write((command + "\r\n").c_str());
    if (!await("\r\n" + command.substr(0, 2))) return false;
  }
  return true;
}

int DovecotServer::MailboxSize(const std::string& user) const {
  FindUser(user);
  const QString maildir = UserHome(user) + QStringLiteral("/Maildir");
  return static_cast<int>(QDir(maildir + QStringLiteral("/new")).entryList(QDir::Files).size() +
                          QDir(maildir + QStringLiteral("/cur")).entryList(QDir::Files).size());
}

std::vector<std::string> DovecotServer::MaildirMessages(const std::string& user, const std::string& folder) const {
  FindUser(user);
  QString maildir = UserHome(user) + QStringLiteral("/Maildir");
  if (!folder.empty()) maildir += QStringLiteral("/.") + QString::fromStdString(folder);
  std::vector<std::string> messages;
  for (const char* sub : {"/new", "/cur"}) {
    for (const QString& name : QDir(maildir + QLatin1String(sub)).entryList(QDir::Files)) {
      const qsizetype info = name.lastIndexOf(QStringLiteral(":2,"));
      messages.push_back((info < 0 ? name : name.left(info)).toStdString() + " " +
                         (info < 0 ? std::string() : name.mid(info + 3).toStdString()));
    }
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

std::string DovecotServer::Log() const { return ReadFile(Path("dovecot.log")); }

bool DovecotServer::WaitForLog(std::string_view text, int times, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        const std::string log = Log();
        int found = 0;
        for (std::size_t at = log.find(text); at != std::string::npos && found < times; at = log.find(text, at + 1))
          ++found;
        return found >= times;
      },
      timeout);
}

bool DovecotServer::Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  for (;;) {
    if (condition()) return true;
    if (deadline.hasExpired()) return false;
    // Like QTRY_*: the test's own timers and sockets go on meanwhile.
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(20);
  }
}

std::string DovecotServer::ClientBytes() const {
  // Each line of a raw log begins with the time it was received: files are
  // put in the order of their first line.
  std::vector<std::pair<double, std::string>> files;
  for (const char* sub : {"rawlog-login", "rawlog-mail"}) {
    const QDir dir(Path(sub));
    for (const QString& name : dir.entryList({QStringLiteral("*.in")}, QDir::Files)) {
      std::string text = ReadFile(dir.filePath(name));
      const double stamp = std::atof(text.c_str());
      files.emplace_back(stamp, std::move(text));
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string bytes;
  for (const auto& file : files) {
    const std::string& text = file.second;
    for (std::size_t line = 0; line < text.size();) {
      // Drop the "<seconds>.<microseconds> " that begins every line.
      std::size_t data = line;
      while (data < text.size() && (std::isdigit(static_cast<unsigned char>(text[data])) || text[data] == '.')) ++data;
      if (data > line && data < text.size() && text[data] == ' ') ++data;
      else data = line;
      const std::size_t end = text.find('\n', data);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      bytes.append(text, data, next - data);
      line = next;
    }
  }
  return bytes;
}

}  // namespace mavik::test
