#include "settings/settingsstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QTimer>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qt6keychain/keychain.h>

namespace mavik {
namespace {

[[noreturn]] void Fail(const char* pattern, const QString& argument) {
  QString message = QString::fromUtf8(pattern);
  message.replace(QStringLiteral("%s"), argument);
  throw std::runtime_error(message.toStdString());
}

QString CutAtNul(QString text) {
  const qsizetype nul = text.indexOf(QChar(u'\0'));
  if (nul >= 0) text.truncate(nul);
  return text;
}

std::unique_ptr<QSettings> OpenStore() {
#ifdef Q_OS_WIN
  return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\Mavik"),
                                     QSettings::NativeFormat);
#else
  return std::make_unique<QSettings>(SettingsFilePath(), QSettings::IniFormat);
#endif
}

// Creates the folder and an empty private file when missing, so that the
// store is never readable by others, not even for a moment.
bool PrepareStore() {
#ifdef Q_OS_WIN
  return true;
#else
  const QString path = SettingsFilePath();
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) return false;
  if (!info.exists()) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      return false;
    }
  }
  return QFileInfo(path).isFile();
#endif
}

// QSettings rewrites the file through a temporary one; keep it private.
bool SyncStore(QSettings& store) {
  store.sync();
#ifndef Q_OS_WIN
  QFile::setPermissions(store.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
  return store.status() == QSettings::NoError;
}

// True when the store's values cannot be read. A change that could not be
// written (a read-only folder, a full disk) stays pending in QSettings, which
// tries it again and reports AccessError at every later opening; the values
// still read (with that change), so that is no reason to fail a reader.
bool Unreadable(const QSettings& store) {
  switch (store.status()) {
    case QSettings::NoError: return false;
    case QSettings::FormatError: return true;
    case QSettings::AccessError: break;
  }
#ifdef Q_OS_WIN
  return true;
#else
  return !QFileInfo(store.fileName()).isReadable();
#endif
}

// ---- Credential store -------------------------------------------------------

Q_LOGGING_CATEGORY(lcCredentials, "mavik.credentials", QtWarningMsg)

using TWaiting = std::vector<std::function<void(const TPasswordRead&)>>;

struct PasswordState {
  std::optional<QString> Given;  // known in this run
  bool Answers = true;
  bool MoveTried = false;  // the move of a clear-text password was tried in this run
  // The callers of ReadPassword waiting for the pending request; null: none.
  std::shared_ptr<TWaiting> Waiting;
};

std::chrono::milliseconds& CredentialDeadline() {
  static std::chrono::milliseconds deadline{20000};
  return deadline;
}

PasswordState& Passwords() {
  static PasswordState state;
  return state;
}

// Counts ForgetPassword: a request started in an earlier run changes nothing
// of the current one.
unsigned& RunNumber() {
  static unsigned run = 0;
  return run;
}

void Post(std::function<void()> call) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
  }
}

enum class Outcome { Done, NotFound, NoAnswer };

struct JobResult {
  Outcome Result = Outcome::NoAnswer;
  QString Text;
};

const QString& Service() {
  static const QString service = QString::fromUtf8(setting::CredentialService);
  return service;
}

// Starts a QtKeychain job; done runs once, from a later turn of the event
// loop, with its result, or with NoAnswer when the deadline comes first. A
// job that has not finished by then is left to finish (and delete itself)
// on its own; its result is dropped.
void StartJob(QKeychain::Job* job, const char* what, std::function<void(const JobResult&)> done) {
  if (QCoreApplication::instance() == nullptr) {
    delete job;
    return;
  }
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(QString::fromUtf8(setting::MotDePasse));
  auto* deadline = new QTimer;
  deadline->setSingleShot(true);
  auto pending = std::make_shared<std::function<void(const JobResult&)>>(std::move(done));
  auto finish = [deadline, pending](const JobResult& result) {
    if (!*pending) return;
    auto call = std::move(*pending);
    *pending = nullptr;
    deadline->deleteLater();
    Post([call = std::move(call), result] { call(result); });
  };
  QObject::connect(job, &QKeychain::Job::finished, deadline, [finish, what](QKeychain::Job* ended) {
    JobResult result;
    switch (ended->error()) {
      case QKeychain::NoError:
        result.Result = Outcome::Done;
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(ended)) result.Text = read->textData();
        qCDebug(lcCredentials) << what << "answered";
        break;
      case QKeychain::EntryNotFound:
        result.Result = Outcome::NotFound;
        qCDebug(lcCredentials) << what << "answered: no password";
        break;
      default:
        qCDebug(lcCredentials) << what << "failed, error" << ended->error();
        break;
    }
    finish(result);
  });
  QObject::connect(deadline, &QTimer::timeout, deadline, [finish, what] {
    qCDebug(lcCredentials) << what << "unanswered at the deadline";
    finish(JobResult{});
  });
  qCDebug(lcCredentials) << what << "request";
  deadline->start(CredentialDeadline());
  job->start();
}

// Writes password to the credential store and reads it back: held only when
// the store holds exactly it.
void PutInCredentialStore(const QString& password, std::function<void(bool held)> done) {
  const unsigned run = RunNumber();
  auto* job = new QKeychain::WritePasswordJob(Service());
  job->setTextData(password);
  StartJob(job, "write", [password, run, done = std::move(done)](const JobResult& written) {
    if (written.Result != Outcome::Done) {
      if (run == RunNumber()) Passwords().Answers = false;
      done(false);
      return;
    }
    StartJob(new QKeychain::ReadPasswordJob(Service()), "read back",
             [password, run, done](const JobResult& read) {
               if (run == RunNumber()) Passwords().Answers = read.Result != Outcome::NoAnswer;
               done(read.Result == Outcome::Done && read.Text == password);
             });
  });
}

TPasswordRead Answer(const std::optional<QString>& password, const QString& error = {}) {
  TPasswordRead read;
  if (password && !password->isEmpty()) read.Password = password;
  read.Error = error;
  return read;
}

// Makes the callers of ReadPassword wait for a new request, done first.
std::shared_ptr<TWaiting> StartWaiting(std::function<void(const TPasswordRead&)> done) {
  auto waiting = std::make_shared<TWaiting>();
  waiting->push_back(std::move(done));
  Passwords().Waiting = waiting;
  return waiting;
}

// Ends the request of waiting (started in run): its callers get found, or
// the password of this run when the run is still the current one.
void EndWaiting(const std::shared_ptr<TWaiting>& waiting, unsigned run, const std::optional<QString>& found,
                const QString& error) {
  std::optional<QString> password = found;
  if (run == RunNumber()) {
    if (Passwords().Waiting == waiting) Passwords().Waiting.reset();
    password = Passwords().Given;
  }
  const TPasswordRead read = Answer(password, error);
  for (const auto& done : *waiting) done(read);
}

// Once a run, before the credential store is asked: a clear-text password
// in the store (kept there while no credential store answered); nullopt
// when there is none.
std::optional<QString> ClearTextPasswordOnce() {
  PasswordState& state = Passwords();
  if (state.MoveTried || !SettingsExist()) return std::nullopt;
  state.MoveTried = true;
  const QString name = QString::fromUtf8(setting::MotDePasse);
  auto store = OpenStore();
  if (!store->contains(name)) return std::nullopt;
  const QVariant value = store->value(name);
  if (value.typeId() != QMetaType::QString) Fail("Type de données incorrect pour '%s'", name);
  const QString password = CutAtNul(value.toString());
  if (password.isEmpty()) return std::nullopt;
  return password;
}

// Writes "Mot de Passe" in clear text; false when it could not be written.
bool WriteClearTextPassword(const QString& password) {
  if (!PrepareStore()) return false;
  auto store = OpenStore();
  store->setValue(QString::fromUtf8(setting::MotDePasse), password);
  return SyncStore(*store);
}

// Erases the clear-text "Mot de Passe", only when it is moved (not nullopt:
// any); false when it could not be erased.
bool EraseClearTextPassword(const std::optional<QString>& moved = std::nullopt) {
  const QString name = QString::fromUtf8(setting::MotDePasse);
  if (!SettingsExist()) return true;
  auto store = OpenStore();
  if (!store->contains(name)) return true;
  // Saved again meanwhile: that one is not the moved password.
  if (moved && CutAtNul(store->value(name).toString()) != *moved) return true;
  store->remove(name);
  return SyncStore(*store);
}

QString WriteFailure(const char* name) {
  return QStringLiteral("Echec à la définition des données pour '%1'").arg(QString::fromUtf8(name));
}

// ---- Thunderbird profile ----------------------------------------------------

using IniSection = std::map<QString, QString>;

struct IniFile {
  std::vector<std::pair<QString, IniSection>> Sections;
};

IniFile ReadIni(const QString& path) {
  IniFile ini;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return ini;
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QChar(u'\n'));
  for (QString line : lines) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      ini.Sections.emplace_back(line.mid(1, line.size() - 2).trimmed(), IniSection{});
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0 || ini.Sections.empty()) continue;
    ini.Sections.back().second[line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
  }
  return ini;
}

QString Value(const IniSection& section, const QString& key) {
  const auto it = section.find(key);
  return it == section.end() ? QString() : it->second;
}

// The folder of the default profile under root, empty when there is none.
QString DefaultProfileDir(const QString& root) {
  const IniFile ini = ReadIni(root + QStringLiteral("/profiles.ini"));
  std::vector<const IniSection*> profiles;
  for (const auto& [name, section] : ini.Sections) {
    if (name.startsWith(QStringLiteral("Profile"))) profiles.push_back(&section);
  }
  auto resolve = [&](const QString& path, const IniSection* profile) {
    const bool relative = profile != nullptr
                              ? Value(*profile, QStringLiteral("IsRelative")) != u'0'
                              : QDir::isRelativePath(path);
    return relative ? root + u'/' + path : path;
  };
  // Thunderbird 68 and later name the profile of each installation.
  for (const auto& [name, section] : ini.Sections) {
    if (!name.startsWith(QStringLiteral("Install"))) continue;
    const QString path = Value(section, QStringLiteral("Default"));
    if (path.isEmpty()) continue;
    const IniSection* match = nullptr;
    for (const IniSection* profile : profiles) {
      if (Value(*profile, QStringLiteral("Path")) == path) match = profile;
    }
    return resolve(path, match);
  }
  for (const IniSection* profile : profiles) {
    if (Value(*profile, QStringLiteral("Default")) == u'1') {
      return resolve(Value(*profile, QStringLiteral("Path")), profile);
    }
  }
  if (profiles.size() == 1) {
    const QString path = Value(*profiles.front(), QStringLiteral("Path"));
    if (!path.isEmpty()) return resolve(path, profiles.front());
  }
  return {};
}

// Reader of the pref(...) calls of a prefs.js file: string values unescaped,
// other values (numbers, true, false) as written.
class PrefsReader {
 public:
  explicit PrefsReader(QString text) : Text(std::move(text)) {}

  std::map<QString, QString> Read() {
    std::map<QString, QString> prefs;
    while (SkipBlanks()) {
      const qsizetype start = Pos;
      QString name;
      QString value;
      if (ReadCall(name, value)) {
        prefs[name] = value;
      } else {
        Pos = start;
        SkipLine();
      }
    }
    return prefs;
  }

 private:
  bool AtEnd() const { return Pos >= Text.size(); }
  QChar Peek() const { return AtEnd() ? QChar() : Text.at(Pos); }

  void SkipLine() {
    while (!AtEnd() && Text.at(Pos) != u'\n') ++Pos;
  }

  // Skips white space and comments; false at the end of the text.
  bool SkipBlanks() {
    while (!AtEnd()) {
      const QChar c = Text.at(Pos);
      if (c.isSpace()) {
        ++Pos;
      } else if (c == u'#' || Text.mid(Pos, 2) == QStringLiteral("//")) {
        SkipLine();
      } else if (Text.mid(Pos, 2) == QStringLiteral("/*")) {
        const qsizetype end = Text.indexOf(QStringLiteral("*/"), Pos + 2);
        Pos = end < 0 ? Text.size() : end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  bool Expect(QChar c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++Pos;
    return true;
  }

  bool ReadString(QString& out) {
    SkipBlanks();
    const QChar quote = Peek();
    if (quote != u'"' && quote != u'\'') return false;
    ++Pos;
    out.clear();
    while (!AtEnd()) {
      QChar c = Text.at(Pos++);
      if (c == quote) return true;
      if (c != u'\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return false;
      c = Text.at(Pos++);
      if (c == u'n') {
        out += u'\n';
      } else if (c == u't') {
        out += u'\t';
      } else if (c == u'r') {
        out += u'\r';
      } else if (c == u'u' || c == u'x') {
        const int digits = c == u'u' ? 4 : 2;
        bool ok = false;
        const uint code = Text.mid(Pos, digits).toUInt(&ok, 16);
        if (!ok) return false;
        Pos += digits;
        out += QChar(static_cast<char16_t>(code));
      } else {
        out += c;
      }
    }
    return false;
  }

  bool ReadCall(QString& name, QString& value) {
    const qsizetype open = Text.indexOf(u'(', Pos);
    if (open < 0) return false;
    const QString function = Text.mid(Pos, open - Pos).trimmed();
    if (function != QStringLiteral("user_pref") && function != QStringLiteral("pref") &&
        function != QStringLiteral("sticky_pref")) {
      return false;
    }
    Pos = open + 1;
    if (!ReadString(name) || !Expect(u',')) return false;
    SkipBlanks();
    if (Peek() == u'"' || Peek() == u'\'') {
      if (!ReadString(value)) return false;
    } else {
      const qsizetype start = Pos;
      while (!AtEnd() && Peek() != u')' && Peek() != u'\n') ++Pos;
      value = Text.mid(start, Pos - start).trimmed();
    }
    return Expect(u')') && Expect(u';');
  }

  QString Text;
  qsizetype Pos = 0;
};

}  // namespace

QString ConfigHome() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base;
}

QString SettingsFilePath() { return ConfigHome() + QStringLiteral("/Mavik/Mavik.conf"); }

bool SettingsExist() {
#ifdef Q_OS_WIN
  QSettings software(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat);
  return software.childGroups().contains(QStringLiteral("Mavik"), Qt::CaseInsensitive);
#else
  return QFileInfo(SettingsFilePath()).isFile();
#endif
}

QString ReadSetting(const QString& name) {
  if (!SettingsExist()) return {};
  auto store = OpenStore();
  if (Unreadable(*store)) Fail("Echec à l'obtention des données pour '%s'", name);
  const QVariant value = store->value(name);
  if (!value.isValid()) return {};
  if (value.typeId() != QMetaType::QString) Fail("Type de données incorrect pour '%s'", name);
  return CutAtNul(value.toString());
}

void SaveSettings(const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port,
                  std::function<void(const QString& error)> done) {
  const QString first = QString::fromUtf8(setting::Pop3);
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", first);
  auto store = OpenStore();
  auto write = [&](const char* name, const QString& value) {
    store->setValue(QString::fromUtf8(name), value);
    if (!SyncStore(*store)) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
  };
  write(setting::Pop3, server);
  write(setting::Identifiant, userName);
  write(setting::Logiciel, mailProgram);
  write(setting::Intervalle, QString::number(interval));
  write(setting::Filtre, QString::number(filterMode));
  write(setting::TexteFiltre, filterText);
  write(setting::Securite, QString::number(security));
  write(setting::Port, port);
  store.reset();
  if (!password) {
    Post([done = std::move(done)] { done(QString()); });
    return;
  }
  // Without a credential store the password stays in the (private) store.
  StorePassword(*password, [password = *password, done = std::move(done)](bool held) {
    const bool kept = held ? EraseClearTextPassword() : WriteClearTextPassword(password);
    done(kept ? QString() : WriteFailure(setting::MotDePasse));
  });
}

void WriteSetting(const char* name, const QString& value) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
  auto store = OpenStore();
  store->setValue(QString::fromUtf8(name), value);
  if (!SyncStore(*store)) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
}

bool ReadNotification() { return ReadSetting(QString::fromUtf8(setting::Notification)) == u'1'; }

int SettingToInt(const QString& text) {
  bool ok = false;
  const int value = text.toInt(&ok, 10);
  if (!ok) Fail("'%s' n'est pas une valeur entière correcte", text);
  return value;
}

int ReadSecurity() {
  const QString text = ReadSetting(QString::fromUtf8(setting::Securite));
  if (text.isEmpty()) return setting::SecurityNone;
  const int security = SettingToInt(text);
  if (security < setting::SecurityNone || security > setting::SecurityStartTls) {
    Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Securite));
  }
  return security;
}


int ReadPort() {
  const QString text = ReadSetting(QString::fromUtf8(setting::Port));
  if (text.isEmpty()) return DefaultPort(static_cast<TSecurity>(ReadSecurity()));
  const int port = SettingToInt(text);
  if (port < 1 || port > 65535) Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Port));
  return port;
}

void ReadPassword(std::function<void(const TPasswordRead&)> done) {
  PasswordState& state = Passwords();
  if (state.Waiting) {
    state.Waiting->push_back(std::move(done));
    return;
  }
  const unsigned run = RunNumber();
  if (const std::optional<QString> clear = ClearTextPasswordOnce()) {
    // The move: the password of this run at once, erased from the store once
    // the credential store holds it. A store that cannot be written keeps it,
    // which is told to the callers of this request (the check goes on with
    // the password).
    state.Given = *clear;
    auto waiting = StartWaiting(std::move(done));
    PutInCredentialStore(*clear, [waiting, run, moved = *clear](bool held) {
      const bool kept = !held || EraseClearTextPassword(moved);
      EndWaiting(waiting, run, moved, kept ? QString() : WriteFailure(setting::MotDePasse));
    });
    return;
  }
  if (state.Given) {
    Post([done = std::move(done), read = Answer(state.Given)] { done(read); });
    return;
  }
  auto waiting = StartWaiting(std::move(done));
  StartJob(new QKeychain::ReadPasswordJob(Service()), "read", [waiting, run](const JobResult& result) {
    std::optional<QString> found;
    if (result.Result == Outcome::Done) found = result.Text;
    if (run == RunNumber()) {
      PasswordState& now = Passwords();
      now.Answers = result.Result != Outcome::NoAnswer;
      // A password given while the request was pending is the newer one.
      if (!now.Given) now.Given = found;
    }
    EndWaiting(waiting, run, found, QString());
  });
}

void StorePassword(const QString& password, std::function<void(bool held)> done) {
  PasswordState& state = Passwords();
  state.Given = password;
  // A clear-text password still in the store is older than this one: it is
  // not moved (SaveSettings replaces or erases it).
  state.MoveTried = true;
  PutInCredentialStore(password, std::move(done));
}

bool CredentialStoreAnswers() { return Passwords().Answers; }

void SetCredentialStoreDeadline(std::chrono::milliseconds deadline) { CredentialDeadline() = deadline; }

void ForgetPassword() {
  ++RunNumber();
  Passwords() = PasswordState{};
}

QByteArray ReadTrustedCertificate(const QString& server) {
  const QString value = ReadSetting(QString::fromUtf8(setting::Certificat));
  const qsizetype space = value.lastIndexOf(u' ');
  if (server.isEmpty() || space < 0 || value.left(space).compare(server, Qt::CaseInsensitive) != 0) return {};
  const QByteArray hex = value.mid(space + 1).toLatin1();
  const QByteArray digest = QByteArray::fromHex(hex);
  if (hex.size() != 64 || digest.size() != 32 || digest.toHex() != hex.toLower()) return {};
  return digest;
}

void SaveTrustedCertificate(const QString& server, const QByteArray& digest) {
  const QString name = QString::fromUtf8(setting::Certificat);
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", name);
  auto store = OpenStore();
  store->setValue(name, digest.isEmpty() ? QString() : server + u' ' + QString::fromLatin1(digest.toHex()));
  if (!SyncStore(*store)) Fail("Echec à la définition des données pour '%s'", name);
}

bool ReadMailClientAccount(TMailClientAccount& found) {
  QString& server = found.Server;
  QString& userName = found.UserName;
#ifdef Q_OS_WIN
  QSettings manager(QStringLiteral("HKEY_CURRENT_USER\\software\\microsoft\\internet account manager"),
                    QSettings::NativeFormat);
  if (!QSettings(QStringLiteral("HKEY_CURRENT_USER\\software\\microsoft"), QSettings::NativeFormat)
           .childGroups()
           .contains(QStringLiteral("internet account manager"), Qt::CaseInsensitive)) {
    return false;
  }
  const QString id = manager.value(QStringLiteral("default mail account")).toString();
  if (id.isEmpty()) return false;
  if (!manager.childGroups().contains(QStringLiteral("accounts"), Qt::CaseInsensitive)) return false;
  manager.beginGroup(QStringLiteral("accounts"));
  if (!manager.childGroups().contains(id, Qt::CaseInsensitive)) return false;
  manager.beginGroup(id);
  server = manager.value(QStringLiteral("POP3 Server")).toString();
  userName = manager.value(QStringLiteral("POP3 User Name")).toString();
  return true;
#else
  const QString home = QDir::homePath();
  const QStringList roots{home + QStringLiteral("/.thunderbird"),
                          home + QStringLiteral("/.var/app/org.mozilla.Thunderbird/.thunderbird"),
                          home + QStringLiteral("/snap/thunderbird/common/.thunderbird")};
  for (const QString& root : roots) {
    if (!QFileInfo(root + QStringLiteral("/profiles.ini")).isFile()) continue;
    const QString profile = DefaultProfileDir(root);
    if (profile.isEmpty()) return false;
    QFile file(profile + QStringLiteral("/prefs.js"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const auto prefs = PrefsReader(QString::fromUtf8(file.readAll())).Read();
    auto pref = [&](const QString& name) {
      const auto it = prefs.find(name);
      return it == prefs.end() ? QString() : it->second;
    };
    QString account = pref(QStringLiteral("mail.accountmanager.defaultaccount"));
    if (account.isEmpty()) {
      account = pref(QStringLiteral("mail.accountmanager.accounts")).section(u',', 0, 0).trimmed();
    }
    if (account.isEmpty()) return false;
    const QString id = pref(QStringLiteral("mail.account.") + account + QStringLiteral(".server"));
    if (id.isEmpty()) return false;
    const QString prefix = QStringLiteral("mail.server.") + id + u'.';
    if (pref(prefix + QStringLiteral("type")) != QStringLiteral("pop3")) return false;
    // Thunderbird keeps the original names and records edits as "real" ones.
    server = pref(prefix + QStringLiteral("realhostname"));
    if (server.isEmpty()) server = pref(prefix + QStringLiteral("hostname"));
    userName = pref(prefix + QStringLiteral("realuserName"));
    if (userName.isEmpty()) userName = pref(prefix + QStringLiteral("userName"));
    // socketType: 0 (also when missing, Thunderbird's default) plain, 1 (an
    // old "STARTTLS when offered") and 2 STARTTLS, 3 TLS from the first byte.
    const QString socketType = pref(prefix + QStringLiteral("socketType"));
    if (socketType.isEmpty() || socketType == u'0') {
      found.Security = setting::SecurityNone;
    } else if (socketType == u'1' || socketType == u'2') {
      found.Security = setting::SecurityStartTls;
    } else if (socketType == u'3') {
      found.Security = setting::SecurityTls;
    }
    bool numeric = false;
    const int port = pref(prefix + QStringLiteral("port")).toInt(&numeric);
    if (numeric && port >= 1 && port <= 65535) found.Port = port;
    return true;
  }
  return false;
#endif
}

}  // namespace mavik
