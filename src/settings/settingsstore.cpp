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
#include <string_view>
#include <vector>

#include <qt6keychain/keychain.h>

#include "net/oauth2.h"
#include "settings/accounts.h"
#include "settings/storeaccess.h"

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mavik {

namespace store {

void Fail(const char* pattern, const QString& argument) {
  QString message = QString::fromUtf8(pattern);
  message.replace(QStringLiteral("%s"), argument);
  throw std::runtime_error(message.toStdString());
}

#ifndef Q_OS_WIN
// The settings file made private when it is the user's own regular file:
// written, it is 0600; read, it loses what group and others may do. Never
// through a symbolic link, never anything else's mode.
enum class TStoreUse { Read, Written };
void KeepStorePrivate(const QString& path, TStoreUse use) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    const mode_t mode = info.st_mode & 07777;
    const mode_t wanted = use == TStoreUse::Written ? (S_IRUSR | S_IWUSR) : (mode & S_IRWXU);
    if (mode != wanted) ::fchmod(fd, wanted);
  }
  ::close(fd);
}
#endif

std::unique_ptr<QSettings> OpenStore() {
#ifdef Q_OS_WIN
  return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\Mavik"),
                                     QSettings::NativeFormat);
#else
  // A file that an older version or an editor left readable by others holds
  // the password where no keychain answers: private before it is read.
  KeepStorePrivate(SettingsFilePath(), TStoreUse::Read);
  return std::make_unique<QSettings>(SettingsFilePath(), QSettings::IniFormat);
#endif
}

// The empty private file comes first, so that the store is never readable by
// others, not even for a moment.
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
  KeepStorePrivate(store.fileName(), TStoreUse::Written);
#endif
  return store.status() == QSettings::NoError;
}

// A change that could not be written (a read-only folder, a full disk) stays
// pending in QSettings, which tries it again and reports AccessError at every
// later opening; the values still read (with that change), so that is no
// reason to fail a reader.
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

void Post(std::function<void()> call) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
  }
}

QString AccountKey(TAccountSlot slot, const char* name) {
  const QString group = AccountGroupName(slot);
  return group.isEmpty() ? QString::fromUtf8(name) : group + u'/' + QString::fromUtf8(name);
}

bool AccountInStore(const QSettings& store, TAccountSlot slot) {
  return slot <= kFirstAccount || store.contains(AccountKey(slot, setting::Pop3));
}

namespace {

// The text that means what a missing name means, beside the empty one;
// empty when there is none.
QString MissingDefaultText(std::string_view name) {
  if (name == setting::Securite || name == setting::Authentification) return QStringLiteral("0");
  if (name == setting::Protocole) return QString::fromLatin1(setting::ProtocolPop3);
  if (name == setting::Fournisseur) return OAuthProviderKey(TOAuthProvider::Microsoft);
  if (name == setting::OAuthLocataire) return QString::fromLatin1(setting::OAuthDefaultTenant);
  return {};
}

// The values of [General] that a one-account store has always had are
// written whatever they hold; those that came later are left out at their
// default there too, so that such a store stays as it was.
bool LeftOutInGeneral(std::string_view name) {
  for (const char* later : {setting::Nom, setting::Protocole, setting::Authentification, setting::Fournisseur,
                            setting::OAuthClient, setting::OAuthLocataire, setting::OAuthAutorisation,
                            setting::OAuthAdresseJeton, setting::OAuthPortee, setting::OAuthAdresseCode,
                            setting::JetonOAuth}) {
    if (name == later) return true;
  }
  return false;
}

}  // namespace

bool PutAccountValue(QSettings& store, TAccountSlot slot, const char* name, const QString& value) {
  const std::string_view value_name = name;
  const bool missingDefault = value.isEmpty() || value == MissingDefaultText(value_name);
  const bool removed = missingDefault && (slot > kFirstAccount ? value_name != setting::Pop3
                                                               : LeftOutInGeneral(value_name));
  if (removed) {
    store.remove(AccountKey(slot, name));
  } else {
    store.setValue(AccountKey(slot, name), value);
  }
  return SyncStore(store);
}

void WriteAccountValue(QSettings& store, TAccountSlot slot, const char* name, const QString& value) {
  if (!PutAccountValue(store, slot, name, value)) {
    Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
  }
}

}  // namespace store

using namespace store;

namespace {

QString CutAtNul(QString text) {
  const qsizetype nul = text.indexOf(QChar(u'\0'));
  if (nul >= 0) text.truncate(nul);
  return text;
}

// ---- Credential store -------------------------------------------------------

Q_LOGGING_CATEGORY(lcCredentials, "mavik.credentials", QtWarningMsg)

using TWaiting = std::vector<std::function<void(const TPasswordRead&)>>;

// One secret of one slot: what the credential store and the clear-text
// fallback handle alike.
struct TEntry {
  TSecret Secret = TSecret::Password;
  TAccountSlot Slot = kFirstAccount;
  auto operator<=>(const TEntry&) const = default;
};

// The clear-text value of a secret.
const char* ValueName(TSecret secret) {
  return secret == TSecret::RefreshToken ? setting::JetonOAuth : setting::MotDePasse;
}

// What this run knows of one slot's secret.
struct SecretState {
  // Tells this state from the slot's earlier ones (ForgetPassword, a removed
  // account): a request started for one of them changes nothing of it.
  unsigned Run = 0;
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

std::map<TEntry, SecretState>& SecretStates() {
  static std::map<TEntry, SecretState> states;
  return states;
}

TAccountSlot Normalised(TAccountSlot slot) { return slot < kFirstAccount ? kFirstAccount : slot; }
TEntry Normalised(TEntry entry) { return {entry.Secret, Normalised(entry.Slot)}; }

SecretState& Secrets(TEntry entry) {
  static unsigned runs = 0;
  auto [it, made] = SecretStates().try_emplace(Normalised(entry));
  if (made) it->second.Run = ++runs;
  return it->second;
}

// entry's state while it is still that of run; null once forgotten.
SecretState* SecretsOfRun(TEntry entry, unsigned run) {
  auto& states = SecretStates();
  const auto it = states.find(Normalised(entry));
  return it != states.end() && it->second.Run == run ? &it->second : nullptr;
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

// The log names the request, the secret when it is not the password, and
// the account's group after the first.
QByteArray Request(const char* what, TEntry entry) {
  QByteArray label = what;
  if (entry.Secret != TSecret::Password) label += QByteArray(" ") + ValueName(entry.Secret);
  if (Normalised(entry.Slot) > kFirstAccount) label += ' ' + AccountGroupName(entry.Slot).toUtf8();
  return label;
}

void StartJob(QKeychain::Job* job, TEntry entry, const char* what,
              std::function<void(const JobResult&)> done) {
  if (QCoreApplication::instance() == nullptr) {
    delete job;
    return;
  }
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(SecretKey(entry.Secret, entry.Slot));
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
  const QByteArray request = Request(what, entry);
  QObject::connect(job, &QKeychain::Job::finished, deadline, [finish, request](QKeychain::Job* ended) {
    JobResult result;
    switch (ended->error()) {
      case QKeychain::NoError:
        result.Result = Outcome::Done;
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(ended)) result.Text = read->textData();
        qCDebug(lcCredentials) << request.constData() << "answered";
        break;
      case QKeychain::EntryNotFound:
        result.Result = Outcome::NotFound;
        qCDebug(lcCredentials) << request.constData() << "answered: no password";
        break;
      default:
        qCDebug(lcCredentials) << request.constData() << "failed, error" << ended->error();
        break;
    }
    finish(result);
  });
  QObject::connect(deadline, &QTimer::timeout, deadline, [finish, request] {
    qCDebug(lcCredentials) << request.constData() << "unanswered at the deadline";
    finish(JobResult{});
  });
  qCDebug(lcCredentials) << request.constData() << "request";
  deadline->start(CredentialDeadline());
  job->start();
}

// Writes password to the credential store and reads it back: held only when
// the store holds exactly it.
void PutInCredentialStore(TEntry entry, const QString& password, std::function<void(bool held)> done) {
  const unsigned run = Secrets(entry).Run;
  auto* job = new QKeychain::WritePasswordJob(Service());
  job->setTextData(password);
  StartJob(job, entry, "write", [entry, password, run, done = std::move(done)](const JobResult& written) {
    if (written.Result != Outcome::Done) {
      if (SecretState* state = SecretsOfRun(entry, run)) state->Answers = false;
      done(false);
      return;
    }
    StartJob(new QKeychain::ReadPasswordJob(Service()), entry, "read back",
             [entry, password, run, done](const JobResult& read) {
               if (SecretState* state = SecretsOfRun(entry, run)) {
                 state->Answers = read.Result != Outcome::NoAnswer;
               }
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
std::shared_ptr<TWaiting> StartWaiting(SecretState& state, std::function<void(const TPasswordRead&)> done) {
  auto waiting = std::make_shared<TWaiting>();
  waiting->push_back(std::move(done));
  state.Waiting = waiting;
  return waiting;
}

// Ends the request of waiting (started for slot's state of run): its callers
// get found, or the password of this run when that state is still current.
void EndWaiting(TEntry entry, const std::shared_ptr<TWaiting>& waiting, unsigned run,
                const std::optional<QString>& found, const QString& error) {
  std::optional<QString> password = found;
  if (SecretState* state = SecretsOfRun(entry, run)) {
    if (state->Waiting == waiting) state->Waiting.reset();
    password = state->Given;
  }
  const TPasswordRead read = Answer(password, error);
  for (const auto& done : *waiting) done(read);
}

// Once a run, before the credential store is asked: a clear-text secret
// in entry's group (kept there while no credential store answered); nullopt
// when there is none.
std::optional<QString> ClearTextSecretOnce(TEntry entry) {
  SecretState& state = Secrets(entry);
  if (state.MoveTried || !SettingsExist()) return std::nullopt;
  state.MoveTried = true;
  const QString name = AccountKey(entry.Slot, ValueName(entry.Secret));
  auto store = OpenStore();
  if (!store->contains(name)) return std::nullopt;
  const QVariant value = store->value(name);
  if (value.typeId() != QMetaType::QString) {
    Fail("Type de données incorrect pour '%s'", QString::fromUtf8(ValueName(entry.Secret)));
  }
  const QString password = CutAtNul(value.toString());
  if (password.isEmpty()) return std::nullopt;
  return password;
}

// Writes the secret ("Mot de Passe", "JetonOAuth") in clear text in entry's
// group; false when it could not be written. An account removed meanwhile
// gets no group back.
bool WriteClearTextSecret(TEntry entry, const QString& password) {
  if (!PrepareStore()) return false;
  auto store = OpenStore();
  if (!AccountInStore(*store, entry.Slot)) return true;
  return PutAccountValue(*store, entry.Slot, ValueName(entry.Secret), password);
}

// Erases the clear-text secret of entry's group, only when it is moved (not
// nullopt: any); false when it could not be erased.
bool EraseClearTextSecret(TEntry entry, const std::optional<QString>& moved = std::nullopt) {
  const QString name = AccountKey(entry.Slot, ValueName(entry.Secret));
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

QString ReadSetting(const QString& name) { return ReadSetting(kFirstAccount, name); }

QString ReadSetting(TAccountSlot slot, const QString& name) {
  if (!SettingsExist()) return {};
  auto store = OpenStore();
  if (Unreadable(*store)) Fail("Echec à l'obtention des données pour '%s'", name);
  const QString group = AccountGroupName(slot);
  const QVariant value = store->value(group.isEmpty() ? name : group + u'/' + name);
  if (!value.isValid()) return {};
  if (value.typeId() != QMetaType::QString) Fail("Type de données incorrect pour '%s'", name);
  return CutAtNul(value.toString());
}

void SaveSettings(const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port,
                  std::function<void(const QString& error)> done) {
  SaveSettings(kFirstAccount, server, userName, password, mailProgram, interval, filterMode, filterText,
               security, port, std::move(done));
}

void SaveSettings(TAccountSlot slot, const QString& server, const QString& userName,
                  const std::optional<QString>& password, const QString& mailProgram, int interval,
                  int filterMode, const QString& filterText, int security, const QString& port,
                  std::function<void(const QString& error)> done) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(setting::Pop3));
  auto store = OpenStore();
  auto write = [&](const char* name, const QString& value) {
    WriteAccountValue(*store, kFirstAccount, name, value);
  };
  WriteAccountValue(*store, slot, setting::Pop3, server);
  WriteAccountValue(*store, slot, setting::Identifiant, userName);
  write(setting::Logiciel, mailProgram);
  write(setting::Intervalle, QString::number(interval));
  write(setting::Filtre, QString::number(filterMode));
  write(setting::TexteFiltre, filterText);
  WriteAccountValue(*store, slot, setting::Securite, QString::number(security));
  WriteAccountValue(*store, slot, setting::Port, port);
  store.reset();
  SaveAccountPassword(slot, password, std::move(done));
}

void store::SaveAccountPassword(TAccountSlot slot, const std::optional<QString>& password,
                                std::function<void(const QString& error)> done) {
  SaveAccountSecret(TSecret::Password, slot, password, std::move(done));
}

void store::SaveAccountSecret(TSecret secret, TAccountSlot slot, const std::optional<QString>& text,
                              std::function<void(const QString& error)> done) {
  if (!text) {
    Post([done = std::move(done)] { done(QString()); });
    return;
  }
  // Without a credential store the secret stays in the (private) store.
  const TEntry entry{secret, slot};
  StoreSecret(secret, slot, *text, [entry, text = *text, done = std::move(done)](bool held) {
    const bool kept = held ? EraseClearTextSecret(entry) : WriteClearTextSecret(entry, text);
    done(kept ? QString() : WriteFailure(ValueName(entry.Secret)));
  });
}

void store::DeleteAccountSecret(TSecret secret, TAccountSlot slot, std::function<void()> done) {
  const TEntry entry{secret, slot};
  SecretStates().erase(Normalised(entry));
  StartJob(new QKeychain::DeletePasswordJob(Service()), entry, "delete",
           [done = std::move(done)](const JobResult&) { done(); });
}

void store::DeleteAccountSecrets(TAccountSlot slot, std::function<void()> done) {
  // Both entries, then done once.
  auto pending = std::make_shared<int>(2);
  auto one = [pending, done = std::move(done)] {
    if (--*pending == 0) done();
  };
  DeleteAccountSecret(TSecret::Password, slot, one);
  DeleteAccountSecret(TSecret::RefreshToken, slot, one);
}

void WriteSetting(const char* name, const QString& value) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
  auto store = OpenStore();
  store->setValue(QString::fromUtf8(name), value);
  if (!SyncStore(*store)) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(name));
}

bool ReadNotification() { return ReadSetting(QString::fromUtf8(setting::Notification)) == u'1'; }

bool ReadConfirmDelete() { return ReadSetting(QString::fromUtf8(setting::ConfirmerSuppression)) != u'0'; }

int SettingToInt(const QString& text) {
  bool ok = false;
  const int value = text.toInt(&ok, 10);
  if (!ok) Fail("'%s' n'est pas une valeur entière correcte", text);
  return value;
}

int ReadSecurity() { return ReadSecurity(kFirstAccount); }

int ReadSecurity(TAccountSlot slot) {
  const QString text = ReadSetting(slot, QString::fromUtf8(setting::Securite));
  if (text.isEmpty()) return setting::SecurityNone;
  const int security = SettingToInt(text);
  if (security < setting::SecurityNone || security > setting::SecurityStartTls) {
    Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Securite));
  }
  return security;
}

int ReadPort() { return ReadPort(kFirstAccount); }

int ReadPort(TAccountSlot slot) {
  const QString text = ReadSetting(slot, QString::fromUtf8(setting::Port));
  const TProtocol protocol = ReadProtocol(slot);
  return PortFromSetting(text, protocol, static_cast<TSecurity>(ReadSecurity(slot)));
}

int PortFromSetting(const QString& text, TProtocol protocol, TSecurity security) {
  if (text.isEmpty()) return DefaultPort(protocol, security);
  const int port = SettingToInt(text);
  if (port < 1 || port > 65535) Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Port));
  return port;
}

void ReadPassword(std::function<void(const TPasswordRead&)> done) { ReadPassword(kFirstAccount, std::move(done)); }

void ReadPassword(TAccountSlot slot, std::function<void(const TPasswordRead&)> done) {
  ReadSecret(TSecret::Password, slot, std::move(done));
}

void ReadSecret(TSecret secret, TAccountSlot slot, std::function<void(const TPasswordRead&)> done) {
  const TEntry entry{secret, slot};
  SecretState& state = Secrets(entry);
  if (state.Waiting) {
    state.Waiting->push_back(std::move(done));
    return;
  }
  const unsigned run = state.Run;
  if (const std::optional<QString> clear = ClearTextSecretOnce(entry)) {
    // The move: the password of this run at once, erased from the store once
    // the credential store holds it. A store that cannot be written keeps it,
    // which is told to the callers of this request (the check goes on with
    // the password).
    state.Given = *clear;
    auto waiting = StartWaiting(state, std::move(done));
    PutInCredentialStore(entry, *clear, [entry, waiting, run, moved = *clear](bool held) {
      const bool kept = !held || EraseClearTextSecret(entry, moved);
      EndWaiting(entry, waiting, run, moved, kept ? QString() : WriteFailure(ValueName(entry.Secret)));
    });
    return;
  }
  if (state.Given) {
    Post([done = std::move(done), read = Answer(state.Given)] { done(read); });
    return;
  }
  auto waiting = StartWaiting(state, std::move(done));
  StartJob(new QKeychain::ReadPasswordJob(Service()), entry, "read",
           [entry, waiting, run](const JobResult& result) {
             std::optional<QString> found;
             if (result.Result == Outcome::Done) found = result.Text;
             if (SecretState* now = SecretsOfRun(entry, run)) {
               now->Answers = result.Result != Outcome::NoAnswer;
               // A password given while the request was pending is the newer one.
               if (!now->Given) now->Given = found;
             }
             EndWaiting(entry, waiting, run, found, QString());
           });
}

void StorePassword(const QString& password, std::function<void(bool held)> done) {
  StorePassword(kFirstAccount, password, std::move(done));
}

void StorePassword(TAccountSlot slot, const QString& password, std::function<void(bool held)> done) {
  StoreSecret(TSecret::Password, slot, password, std::move(done));
}

void StoreSecret(TSecret secret, TAccountSlot slot, const QString& text, std::function<void(bool held)> done) {
  const TEntry entry{secret, slot};
  SecretState& state = Secrets(entry);
  state.Given = text;
  // A clear-text secret still in the store is older than this one: it is
  // not moved (SaveSettings replaces or erases it).
  state.MoveTried = true;
  PutInCredentialStore(entry, text, std::move(done));
}

void SaveRefreshToken(TAccountSlot slot, const QString& token, std::function<void(const QString& error)> done) {
  SaveAccountSecret(TSecret::RefreshToken, slot, token, std::move(done));
}

void RemoveRefreshToken(TAccountSlot slot, std::function<void(const QString& error)> done) {
  const TEntry entry{TSecret::RefreshToken, slot};
  const QString error = EraseClearTextSecret(entry) ? QString() : WriteFailure(setting::JetonOAuth);
  DeleteAccountSecret(TSecret::RefreshToken, slot, [error, done = std::move(done)] { done(error); });
  // Gone in this run: nothing is asked of the credential store nor moved from the file.
  SecretState& state = Secrets(entry);
  state.Given = QString();
  state.MoveTried = true;
}

bool CredentialStoreAnswers() { return CredentialStoreAnswers(kFirstAccount); }

bool CredentialStoreAnswers(TAccountSlot slot) { return CredentialStoreAnswers(TSecret::Password, slot); }

bool CredentialStoreAnswers(TSecret secret, TAccountSlot slot) {
  const auto& states = SecretStates();
  const auto it = states.find(Normalised(TEntry{secret, slot}));
  return it == states.end() || it->second.Answers;
}

void SetCredentialStoreDeadline(std::chrono::milliseconds deadline) { CredentialDeadline() = deadline; }

void ForgetPassword() { SecretStates().clear(); }

QByteArray ReadTrustedCertificate(const QString& server) { return ReadTrustedCertificate(kFirstAccount, server); }

QByteArray ReadTrustedCertificate(TAccountSlot slot, const QString& server) {
  const QString value = ReadSetting(slot, QString::fromUtf8(setting::Certificat));
  const qsizetype space = value.lastIndexOf(u' ');
  if (server.isEmpty() || space < 0 || value.left(space).compare(server, Qt::CaseInsensitive) != 0) return {};
  const QByteArray hex = value.mid(space + 1).toLatin1();
  const QByteArray digest = QByteArray::fromHex(hex);
  if (hex.size() != 64 || digest.size() != 32 || digest.toHex() != hex.toLower()) return {};
  return digest;
}

void SaveTrustedCertificate(const QString& server, const QByteArray& digest) {
  SaveTrustedCertificate(kFirstAccount, server, digest);
}

void SaveTrustedCertificate(TAccountSlot slot, const QString& server, const QByteArray& digest) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(setting::Certificat));
  auto store = OpenStore();
  WriteAccountValue(*store, slot, setting::Certificat,
                    digest.isEmpty() ? QString() : server + u' ' + QString::fromLatin1(digest.toHex()));
}

#ifndef Q_OS_WIN
namespace {

// The prefs of the default Thunderbird profile (its prefs.js); false when
// there is none.
bool ReadThunderbirdPrefs(std::map<QString, QString>& prefs) {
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
    prefs = PrefsReader(QString::fromUtf8(file.readAll())).Read();
    return true;
  }
  return false;
}

// Thunderbird's account (as "account3") when its server is a POP3 one.
bool ThunderbirdMailAccount(const std::map<QString, QString>& prefs, const QString& account,
                            TMailClientAccount& found) {
  auto pref = [&](const QString& name) {
    const auto it = prefs.find(name);
    return it == prefs.end() ? QString() : it->second;
  };
  if (account.isEmpty()) return false;
  const QString id = pref(QStringLiteral("mail.account.") + account + QStringLiteral(".server"));
  if (id.isEmpty()) return false;
  const QString prefix = QStringLiteral("mail.server.") + id + u'.';
  const QString type = pref(prefix + QStringLiteral("type"));
  if (type == QStringLiteral("pop3")) {
    found.Protocol = TProtocol::Pop3;
  } else if (type == QStringLiteral("imap")) {
    found.Protocol = TProtocol::Imap;
  } else {
    return false;
  }
  // Thunderbird keeps the original names and records edits as "real" ones.
  found.Server = pref(prefix + QStringLiteral("realhostname"));
  if (found.Server.isEmpty()) found.Server = pref(prefix + QStringLiteral("hostname"));
  found.UserName = pref(prefix + QStringLiteral("realuserName"));
  if (found.UserName.isEmpty()) found.UserName = pref(prefix + QStringLiteral("userName"));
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

// Thunderbird's default account, else the first one listed; then the others
// in their order.
QStringList ThunderbirdAccounts(const std::map<QString, QString>& prefs) {
  auto pref = [&](const char* name) {
    const auto it = prefs.find(QString::fromUtf8(name));
    return it == prefs.end() ? QString() : it->second;
  };
  QStringList accounts;
  for (const QString& listed : pref("mail.accountmanager.accounts").split(u',')) {
    if (!listed.trimmed().isEmpty()) accounts << listed.trimmed();
  }
  const QString preferred = pref("mail.accountmanager.defaultaccount");
  if (!preferred.isEmpty()) {
    accounts.removeAll(preferred);
    accounts.prepend(preferred);
  }
  return accounts;
}

}  // namespace
#endif

bool ReadMailClientAccount(TMailClientAccount& found) {
#ifdef Q_OS_WIN
  QString& server = found.Server;
  QString& userName = found.UserName;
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
  std::map<QString, QString> prefs;
  if (!ReadThunderbirdPrefs(prefs)) return false;
  const QStringList accounts = ThunderbirdAccounts(prefs);
  return !accounts.isEmpty() && ThunderbirdMailAccount(prefs, accounts.front(), found);
#endif
}

std::vector<TMailClientAccount> ReadMailClientAccounts() {
  std::vector<TMailClientAccount> found;
#ifdef Q_OS_WIN
  TMailClientAccount account;
  if (ReadMailClientAccount(account)) found.push_back(account);
#else
  std::map<QString, QString> prefs;
  if (!ReadThunderbirdPrefs(prefs)) return found;
  for (const QString& name : ThunderbirdAccounts(prefs)) {
    if (found.size() >= static_cast<std::size_t>(setting::MaxAccounts)) break;
    TMailClientAccount account;
    if (ThunderbirdMailAccount(prefs, name, account)) found.push_back(account);
  }
#endif
  return found;
}

}  // namespace mavik
