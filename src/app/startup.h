// What happens before the tray program runs: the command line, the one
// instance of a user session, the display, and Qt's own French texts.
#pragma once
#include <QString>
#include <QStringList>
#include <memory>

class QApplication;
class QLockFile;

namespace mavik {

// The program's name and version as the "À propos" menu and --version show it.
inline constexpr const char* kVersionText = "Mavik " MAVIK_VERSION ", notificateur de courrier POP3";

// What the command line asks for. Text is what to print: the help (Help, on
// standard output), the version (Version, on standard output) or one French
// sentence (Error, on standard error); empty for Run.
struct TCommandLine {
  enum class TAction { Run, Help, Version, Error };
  TAction Action = TAction::Run;
  QString Text;
};

// Reads arguments (the program's name first). Options: -h/--help,
// -v/--version; Qt's own options (-platform NAME, -display NAME, -style
// NAME, -reverse...) are left to QApplication. Anything else is an Error.
// Needs no QCoreApplication.
TCommandLine ParseCommandLine(const QStringList& arguments);

// Exit statuses of main().
inline constexpr int kExitUsage = 2;      // a command line Error
inline constexpr int kExitNoDisplay = 1;  // no display could be opened

// The lock that keeps one Mavik per user session: the file mavik.lock in the
// user's runtime folder ($XDG_RUNTIME_DIR). A lock left by a process that no
// longer runs (killed, crashed) is taken over.
class TInstanceLock {
 public:
  // folder empty: the user's runtime folder.
  explicit TInstanceLock(const QString& folder = {});
  ~TInstanceLock();  // releases the lock when held

  // False only when another running Mavik holds the lock. When the lock
  // cannot be made at all (no runtime folder, no right to write there) this
  // Mavik runs all the same: true.
  bool Acquire();
  QString FilePath() const;

 private:
  std::unique_ptr<QLockFile> lock_;
};

// The sentence a second Mavik prints before it exits (status 0).
inline constexpr const char* kAlreadyRunning = "Mavik est déjà lancé dans cette session.";
// The sentence printed when no display can be opened (status kExitNoDisplay).
inline constexpr const char* kNoDisplay =
    "Mavik ne trouve aucun affichage graphique : lancez-le dans une session de bureau "
    "(X11 ou Wayland).";

// Creates the QApplication. When Qt cannot open a display (it would abort
// the process), prints kNoDisplay alone on standard error and ends the
// process with kExitNoDisplay instead; Qt's own messages of that failure are
// dropped, those of a start that succeeds are passed on.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv);

// Loads Qt's own French texts (qtbase_fr.qm from Qt's translations folder,
// QLibraryInfo::TranslationsPath) into the application whatever the user's
// locale, as the program's own texts are French. False when they are missing.
bool LoadQtFrench();

}  // namespace mavik
