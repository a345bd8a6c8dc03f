// Starting Mavik when the user's session opens. Elsewhere than on Windows:
// the autostart entry $XDG_CONFIG_HOME/autostart/mavik.desktop (by default
// ~/.config/autostart/mavik.desktop; the freedesktop.org autostart
// rules). On Windows: the value "Mavik" of
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
//
// Errors are std::runtime_error carrying the program's message text.
#pragma once
#include <QString>

namespace mavik {

// Full path of the autostart entry (non-Windows), from the environment at the
// time of the call.
QString AutostartEntryPath();

// True when Mavik starts at login (the entry or the Run value exists).
bool AutostartEnabled();

// Makes program (a full path) start at login, or stops it. Raises "Impossible
// d'enregistrer le lancement à l'ouverture de session (%s)" (the entry's path)
// when the entry cannot be written or removed.
void SetAutostart(bool enabled, const QString& program);

// The Exec value of a desktop entry that starts program with no argument:
// quoted and escaped as freedesktop.org desktop entries require, so that any
// path (spaces, quotes, "$", "%", backslashes) starts that very file.
QString DesktopExecValue(const QString& program);

}  // namespace mavik
