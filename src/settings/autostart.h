// Starting Mavik when the user's session opens, and the desktop entries of
// programs. Elsewhere than on Windows: the autostart entry
// $XDG_CONFIG_HOME/autostart/mavik.desktop (by default
// ~/.config/autostart/mavik.desktop; the freedesktop.org autostart
// rules). On Windows: the value "Mavik" of
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
//
// Starting at login is proposed only for an installed program
// (IsInstalledProgram), and written only when the settings dialog saves.
//
// Errors are std::runtime_error carrying the program's message text.
#pragma once
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QProcess;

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

// True when program (a full path) is an installed program rather than one of
// a build tree: no folder that holds it, from its own up to the root, holds a
// CMakeCache.txt (the mark of a CMake build folder). Symbolic links are
// followed first. A program installed into a folder inside a build folder
// counts as a build tree's.
bool IsInstalledProgram(const QString& program);

// Whether "Lancer Mavik à l'ouverture de session" shows checked when the
// settings dialog opens: when Mavik starts at login (AutostartEnabled); for a
// new configuration (no store yet) also when program is installed
// (IsInstalledProgram), never for a build tree's.
bool AutostartShown(bool newConfiguration, const QString& program);

// The Exec value of a desktop entry that starts program with no argument:
// quoted and escaped as freedesktop.org desktop entries require, so that any
// path (spaces, quotes, "$", "%", backslashes) starts that very file.
QString DesktopExecValue(const QString& program);

// The program that a desktop entry's Exec value (as written in the file) runs:
// its first argument, unescaped and unquoted as freedesktop.org desktop
// entries require; the inverse of DesktopExecValue. Empty when value names
// none (empty, or an unclosed quote).
QString DesktopExecProgram(const QString& value);

// The Exec value of the group [Desktop Entry] of the desktop entry at path
// (those of other groups, such as actions, are not its); empty when the file
// cannot be read or has none.
QString ReadDesktopExec(const QString& path);

// The desktop file id ("thunderbird.desktop") that the first line of a
// default-application query gives: that line's last word when it ends with
// ".desktop". Reads both "xdg-mime query default" ("thunderbird.desktop")
// and "gio mime" ("Default application for “…”: thunderbird.desktop").
QString DefaultDesktopId(const QByteArray& output);

// How long a lookup of the desktop's mail program may take in all.
inline constexpr std::chrono::milliseconds kMailProgramDeadline{5000};

// Asks the desktop which program opens mailto: links, without waiting: the
// handler of x-scheme-handler/mailto that `xdg-mime query default` names,
// else the one `gio mime` names (each run from PATH with LC_ALL=C; a tool
// that is not there is skipped); its desktop entry is looked for as
// applications/<id> in the XDG data folders ($XDG_DATA_HOME, then
// $XDG_DATA_DIRS), and the program is the one its Exec runs
// (DesktopExecProgram) when that is an executable file (a bare name: on PATH).
class TMailProgramLookup {
 public:
  TMailProgramLookup();
  ~TMailProgramLookup();
  TMailProgramLookup(const TMailProgramLookup&) = delete;
  TMailProgramLookup& operator=(const TMailProgramLookup&) = delete;

  // Starts a lookup; an earlier one is aborted. found runs once, from the
  // event loop (never inside Start), with the program as the entry's Exec
  // writes it ("thunderbird", "/opt/courrier/bin/courrier"), or an empty
  // string when the desktop names none, no tool answered, or
  // kMailProgramDeadline passed.
  void Start(std::function<void(const QString&)> found);
  // Ends a running lookup: its found never runs. A tool still running is
  // killed, and its process object deletes itself once it has ended (or
  // with the application).
  void Abort();

 private:
  void RunTool(std::size_t index);
  void Finish(const QString& program);

  std::unique_ptr<QObject> Context_;  // the lookup's timers and connections; none while idle
  QProcess* Running_ = nullptr;       // the tool running, owned by Context_
  std::function<void(const QString&)> Found_;
};

}  // namespace mavik
