#include "settings/accounts.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>

#include "settings/storeaccess.h"

namespace mavik {

using namespace store;

namespace {

// N of a group named AccountGroupName(N) with N >= 2; 0 for any other name.
TAccountSlot SlotOfGroup(const QString& group) {
  const QString prefix = QString::fromUtf8(setting::AccountGroup);
  if (!group.startsWith(prefix)) return 0;
  const QStringView digits = QStringView(group).mid(prefix.size());
  if (digits.isEmpty() || digits.front() == u'0' ||
      !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
    return 0;
  }
  bool ok = false;
  const int number = digits.toInt(&ok);
  return ok && number > kFirstAccount ? number : 0;
}

// The store's groups, opened for reading; empty when there is no store.
QStringList Groups(std::unique_ptr<QSettings>& store) {
  if (!SettingsExist()) return {};
  store = OpenStore();
  if (Unreadable(*store)) Fail("Echec à l'obtention des données pour '%s'", QString::fromUtf8(setting::Pop3));
  return store->childGroups();
}

}  // namespace

QString AccountGroupName(TAccountSlot slot) {
  if (slot <= kFirstAccount) return {};
  return QString::fromUtf8(setting::AccountGroup) + QString::number(slot);
}

QString SecretKey(TSecret secret, TAccountSlot slot) {
  const QString key = QString::fromUtf8(secret == TSecret::RefreshToken ? setting::JetonOAuth : setting::MotDePasse);
  if (slot <= kFirstAccount) return key;
  return key + QStringLiteral(" (") + AccountGroupName(slot) + u')';
}

QString PasswordKey(TAccountSlot slot) { return SecretKey(TSecret::Password, slot); }

TAuthentication ReadAuthentication(TAccountSlot slot) {
  const QString text = ReadSetting(slot, QString::fromUtf8(setting::Authentification));
  if (text.isEmpty()) return TAuthentication::Password;
  const int value = SettingToInt(text);
  if (value != static_cast<int>(TAuthentication::Password) && value != static_cast<int>(TAuthentication::OAuth2)) {
    Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Authentification));
  }
  return static_cast<TAuthentication>(value);
}

TOAuthSettings ReadOAuthSettings(TAccountSlot slot) {
  auto read = [slot](const char* name) { return ReadSetting(slot, QString::fromUtf8(name)); };
  TOAuthSettings oauth;
  const QString provider = read(setting::Fournisseur);
  if (!provider.isEmpty()) {
    oauth.Provider = OAuthProviderOfKey(provider);
    if (OAuthProviderKey(oauth.Provider) != provider) {
      Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Fournisseur));
    }
  }
  oauth.ClientId = read(setting::OAuthClient);
  oauth.Tenant = read(setting::OAuthLocataire);
  oauth.AuthorizationUrl = read(setting::OAuthAutorisation);
  oauth.TokenUrl = read(setting::OAuthAdresseJeton);
  oauth.Scope = read(setting::OAuthPortee);
  oauth.DeviceUrl = read(setting::OAuthAdresseCode);
  return oauth;
}

void SaveAuthentication(TAccountSlot slot, TAuthentication authentication, const TOAuthSettings& oauth) {
  if (!PrepareStore()) {
    Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(setting::Authentification));
  }
  auto store = OpenStore();
  WriteAccountValue(*store, slot, setting::Authentification, QString::number(static_cast<int>(authentication)));
  WriteAccountValue(*store, slot, setting::Fournisseur, OAuthProviderKey(oauth.Provider));
  WriteAccountValue(*store, slot, setting::OAuthClient, oauth.ClientId);
  WriteAccountValue(*store, slot, setting::OAuthLocataire, oauth.Tenant);
  WriteAccountValue(*store, slot, setting::OAuthAutorisation, oauth.AuthorizationUrl);
  WriteAccountValue(*store, slot, setting::OAuthAdresseJeton, oauth.TokenUrl);
  WriteAccountValue(*store, slot, setting::OAuthPortee, oauth.Scope);
  WriteAccountValue(*store, slot, setting::OAuthAdresseCode, oauth.DeviceUrl);
}

TProtocol ReadProtocol(TAccountSlot slot) {
  const QString text = ReadSetting(slot, QString::fromUtf8(setting::Protocole));
  if (text.isEmpty() || text == QLatin1String(setting::ProtocolPop3)) return TProtocol::Pop3;
  if (text == QLatin1String(setting::ProtocolImap)) return TProtocol::Imap;
  Fail("Valeur incorrecte pour '%s'", QString::fromUtf8(setting::Protocole));
}

QString ProtocolText(TProtocol protocol) {
  return QString::fromLatin1(protocol == TProtocol::Imap ? setting::ProtocolImap : setting::ProtocolPop3);
}

void SaveProtocol(TAccountSlot slot, TProtocol protocol) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(setting::Protocole));
  auto store = OpenStore();
  WriteAccountValue(*store, slot, setting::Protocole, ProtocolText(protocol));
}

int TAccountSettings::Port() const { return PortFromSetting(PortText, Protocol, Security); }

QString TAccountSettings::DisplayName() const { return Name.isEmpty() ? Host : Name; }

TAccountSlots ReadAccountSlots() {
  TAccountSlots found;
  std::unique_ptr<QSettings> store;
  const QStringList groups = Groups(store);
  if (!store) return found;
  std::vector<TAccountSlot> others;
  for (const QString& group : groups) {
    const TAccountSlot slot = SlotOfGroup(group);
    if (slot != 0 && AccountInStore(*store, slot)) others.push_back(slot);
  }
  std::sort(others.begin(), others.end());
  found.Slots.push_back(kFirstAccount);
  for (const TAccountSlot slot : others) {
    if (static_cast<int>(found.Slots.size()) == setting::MaxAccounts) {
      found.Truncated = true;
      break;
    }
    found.Slots.push_back(slot);
  }
  return found;
}

TAccountSettings ReadAccount(TAccountSlot slot) {
  auto read = [slot](const char* name) { return ReadSetting(slot, QString::fromUtf8(name)); };
  TAccountSettings account;
  account.Slot = slot;
  account.Host = read(setting::Pop3);
  account.UserName = read(setting::Identifiant);
  account.Protocol = ReadProtocol(slot);
  account.Security = static_cast<TSecurity>(ReadSecurity(slot));
  account.PortText = read(setting::Port);
  account.Port();  // raises for a text that is no port
  account.Name = read(setting::Nom);
  account.TrustedCertificate = ReadTrustedCertificate(slot, account.Host);
  account.Authentication = ReadAuthentication(slot);
  account.OAuth = ReadOAuthSettings(slot);
  return account;
}

void SaveAccount(const TAccountSettings& account, const std::optional<QString>& password,
                 std::function<void(const QString& error)> done) {
  if (!PrepareStore()) Fail("Echec à la définition des données pour '%s'", QString::fromUtf8(setting::Pop3));
  auto store = OpenStore();
  const TAccountSlot slot = account.Slot;
  WriteAccountValue(*store, slot, setting::Pop3, account.Host);
  WriteAccountValue(*store, slot, setting::Identifiant, account.UserName);
  WriteAccountValue(*store, slot, setting::Securite, QString::number(static_cast<int>(account.Security)));
  WriteAccountValue(*store, slot, setting::Port, account.PortText);
  WriteAccountValue(*store, slot, setting::Protocole, ProtocolText(account.Protocol));
  WriteAccountValue(*store, slot, setting::Nom, account.Name);
  store.reset();
  SaveAuthentication(slot, account.Authentication, account.OAuth);
  if (!account.TrustedCertificate.isEmpty()) {
    SaveTrustedCertificate(slot, account.Host, account.TrustedCertificate);
  }
  SaveAccountPassword(slot, password, std::move(done));
}

TAccountSlot NewAccountSlot() {
  std::unique_ptr<QSettings> store;
  const QStringList groups = Groups(store);
  TAccountSlot slot = kFirstAccount + 1;
  // Registry keys are named without regard to case: "compte2" is Compte2's there.
  while (groups.contains(AccountGroupName(slot), Qt::CaseInsensitive)) ++slot;
  return slot;
}

void RemoveAccount(TAccountSlot slot, std::function<void()> done) {
  if (slot <= kFirstAccount) {
    Post(std::move(done));
    return;
  }
  const QString group = AccountGroupName(slot);
  if (SettingsExist()) {
    auto store = OpenStore();
    store->remove(group);
    if (!SyncStore(*store)) Fail("Echec à la définition des données pour '%s'", group);
  }
  DeleteAccountSecrets(slot, std::move(done));
}

}  // namespace mavik
