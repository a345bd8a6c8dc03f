#include "settings/checksettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <utility>

#include "settings/accounts.h"
#include "settings/storeaccess.h"

namespace mavik {

TCheckSettings ReadCheckValues() { return ReadCheckValues(kFirstAccount); }

TCheckSettings ReadCheckValues(TAccountSlot slot) {
  TCheckSettings settings;
  settings.Slot = slot;
  if (!SettingsExist()) return settings;
  if (slot > kFirstAccount) {
    auto store = store::OpenStore();
    if (store::Unreadable(*store)) {
      store::Fail("Echec à l'obtention des données pour '%s'", QString::fromUtf8(setting::Pop3));
    }
    if (!store::AccountInStore(*store, slot)) return settings;
  }
  settings.Exists = true;
  auto read = [](const char* name) { return ReadSetting(QString::fromUtf8(name)); };
  auto own = [slot](const char* name) { return ReadSetting(slot, QString::fromUtf8(name)); };
  settings.Host = own(setting::Pop3);
  settings.UserName = own(setting::Identifiant);
  if (const QString interval = read(setting::Intervalle); !interval.isEmpty()) {
    settings.Interval = SettingToInt(interval);
  }
  if (const QString mode = read(setting::Filtre); !mode.isEmpty()) settings.FilterMode = SettingToInt(mode);
  settings.FilterText = read(setting::TexteFiltre);
  settings.MailProgram = read(setting::Logiciel);
  settings.Protocol = ReadProtocol(slot);
  settings.Security = static_cast<TSecurity>(ReadSecurity(slot));
  settings.Port = ReadPort(slot);
  settings.OnlyNew = read(setting::Nouveaux) == QLatin1String("1");
  settings.TrustedCertificate = ReadTrustedCertificate(slot, settings.Host);
  settings.Name = own(setting::Nom);
  settings.Authentication = ReadAuthentication(slot);
  settings.OAuth = ReadOAuthSettings(slot);
  return settings;
}

void ReadCheckSettings(std::function<void(TCheckSettings settings, QString passwordError)> done) {
  ReadCheckSettings(kFirstAccount, std::move(done));
}

void ReadCheckSettings(TAccountSlot slot, std::function<void(TCheckSettings settings, QString passwordError)> done) {
  TCheckSettings settings = ReadCheckValues(slot);
  if (!settings.Exists) {
    store::Post([done = std::move(done), settings = std::move(settings)] { done(settings, QString()); });
    return;
  }
  // An OAuth2 account's secret is its refresh token; it has no password.
  const TSecret secret =
      settings.Authentication == TAuthentication::OAuth2 ? TSecret::RefreshToken : TSecret::Password;
  ReadSecret(secret, slot,
             [slot, secret, done = std::move(done), settings = std::move(settings)](const TPasswordRead& read) mutable {
               const QString text = read.Password.value_or(QString());
               if (secret == TSecret::RefreshToken) {
                 settings.RefreshToken = text.toStdString();
               } else {
                 settings.Password = text;
               }
               settings.CredentialStoreSilent = text.isEmpty() && !CredentialStoreAnswers(secret, slot);
               done(std::move(settings), read.Error);
             });
}

}  // namespace mavik
