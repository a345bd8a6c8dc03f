#include "settings/checksettings.h"

#include <QCoreApplication>
#include <utility>

#include "settings/settingsstore.h"

namespace mavik {

TCheckSettings ReadCheckValues() {
  TCheckSettings settings;
  if (!SettingsExist()) return settings;
  settings.Exists = true;
  auto read = [](const char* name) { return ReadSetting(QString::fromUtf8(name)); };
  settings.Host = read(setting::Pop3);
  settings.UserName = read(setting::Identifiant);
  if (const QString interval = read(setting::Intervalle); !interval.isEmpty()) {
    settings.Interval = SettingToInt(interval);
  }
  if (const QString mode = read(setting::Filtre); !mode.isEmpty()) settings.FilterMode = SettingToInt(mode);
  settings.FilterText = read(setting::TexteFiltre);
  settings.MailProgram = read(setting::Logiciel);
  settings.Security = static_cast<TSecurity>(ReadSecurity());
  settings.Port = ReadPort();
  settings.OnlyNew = read(setting::Nouveaux) == QLatin1String("1");
  settings.TrustedCertificate = ReadTrustedCertificate(settings.Host);
  return settings;
}

void ReadCheckSettings(std::function<void(TCheckSettings settings, QString passwordError)> done) {
  TCheckSettings settings = ReadCheckValues();
  if (!settings.Exists) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [done = std::move(done), settings = std::move(settings)] { done(settings, QString()); },
          Qt::QueuedConnection);
    }
    return;
  }
  ReadPassword([done = std::move(done), settings = std::move(settings)](const TPasswordRead& read) mutable {
    settings.Password = read.Password.value_or(QString());
    settings.CredentialStoreSilent = settings.Password.isEmpty() && !CredentialStoreAnswers();
    done(std::move(settings), read.Error);
  });
}

}  // namespace mavik
