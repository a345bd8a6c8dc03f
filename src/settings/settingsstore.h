// The per-user settings store: seven text values under one key. On Windows
// the key is HKEY_CURRENT_USER\Software\Mavik (QSettings' native format);
// elsewhere the file $XDG_CONFIG_HOME/Mavik/Mavik.conf (QSettings' INI
// format, General section), whose existence is what "the key exists" means.
// Errors are std::runtime_error carrying the program's message text.
#pragma once
#include <QString>

namespace mavik {

// Value names and defaults of the store: the only place they are spelled.
namespace setting {
inline constexpr const char* Pop3 = "Pop3";
inline constexpr const char* Identifiant = "Identifiant";
inline constexpr const char* MotDePasse = "Mot de Passe";
inline constexpr const char* Logiciel = "Logiciel";
inline constexpr const char* Intervalle = "Intervalle";
inline constexpr const char* Filtre = "Filtre";
inline constexpr const char* TexteFiltre = "TexteFiltre";
inline constexpr const char* Securite = "Securite";
inline constexpr const char* Port = "Port";
}  // namespace setting

// True when the settings key (file) exists.
bool SettingsExist();

// The value's text cut at its first NUL; empty when the key or the value is
// missing. A value that is not text raises "Type de données incorrect pour '%s'".
QString ReadSetting(const QString& name);

// Writes the values in the documented order, creating the key when missing.
void SaveSettings(const QString& server, const QString& userName, const QString& password,
                  const QString& mailProgram, int interval, int filterMode,
                  const QString& filterText);

// The default POP3 account of the system's mail client (read only).
// False when none was found.
bool ReadMailClientAccount(QString& server, QString& userName);

}  // namespace mavik
