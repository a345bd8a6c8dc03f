// The headlines of the messages a check has seen, kept across checks and
// restarts, the ids the user has acknowledged ("Nouveaux") and those marked
// read.
#pragma once
#include <QString>

#include <cstdint>
#include <set>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/mailsource.h"
#include "settings/checksettings.h"

namespace mavik {

// The bounds of the cache in one place. A file larger than
// kMaxCacheFileBytes is ignored before a byte of it is read; a headline
// keeps at most kMaxHeadlineName characters (UTF-16 code units) of its
// sender name and kMaxHeadlineSubject of its subject, cut so that no
// surrogate pair is split (a pair across the bound is dropped whole), both
// when it is put in the cache and when it is read from a file.
inline constexpr std::int64_t kMaxCacheFileBytes = std::int64_t{64} << 20;
inline constexpr qsizetype kMaxHeadlineName = 256;
inline constexpr qsizetype kMaxHeadlineSubject = 1000;
// A temporary file of a save (the cache file's name, a dot and six letters
// or digits) older than this is what a killed save left, and the next save
// removes it; a younger one may be another save's in progress.
inline constexpr int kStaleTemporarySeconds = 60;

// Sender name and subject of one message as the menu shows them.
struct THeadline {
  QString Name;
  QString Subject;
  bool Complete = true;  // false: the header could not be parsed to its end
  bool operator==(const THeadline&) const = default;
};

// The headline of a message's header bytes, within the bounds above (what
// the menu shows and the filter reads is what the cache would keep); a
// header that fails to parse gives what could be read (Complete false).
THeadline HeadlineOf(const std::string& header);

// Headlines by unique-id for one account, and the ids the user has already
// seen announced ("Nouveaux"), kept across checks and across restarts in one
// file per account. A file that is missing, damaged, from another version or
// another account is ignored (the cache starts empty); a file that cannot be
// written is left alone. Nothing here is ever reported to the user.
//
// On Unix the folder and the file are trusted only as the user's own: the
// folder must be a directory (not a symlink) owned by the user and writable
// by nobody else, the file a regular file (never opened through a symlink,
// never in a way that can block, as a FIFO would) owned by the user and
// writable by nobody else. A folder or file that is not trusted is neither
// read (the cache starts empty) nor written, and its mode is never changed;
// anything else in the file's place (a symlink, a FIFO) is ignored like a
// damaged file and replaced by the next save.
class THeadlineCache {
 public:
  // The cache folder: $XDG_CACHE_HOME/Mavik (~/.cache/Mavik by default), from
  // the environment at the time of the call.
  static QString DefaultFolder();
  // The file of the account (server, port, user name) in folder.
  static QString FilePath(const QString& folder, const TAccount& account,
                          std::string_view protocol = kPop3Protocol);

  // Forgets everything, then reads the account's file in folder.
  void Load(const QString& folder, const TAccount& account, std::string_view protocol = kPop3Protocol);
  // Writes the file (mode 0600) through a temporary file that replaces it,
  // so that a crash never leaves half a file; a missing folder is made, mode
  // 0700. Removes the stale temporary files of this file (see
  // kStaleTemporarySeconds). False when it could not be written or the
  // folder or file is not trusted.
  bool Save() const;
  // Keeps only the entries whose id is in ids; true when any was dropped.
  bool KeepOnly(const std::unordered_set<std::string_view>& ids);

  const THeadline* Find(const std::string& id) const;
  // Keeps headline cut to the bounds above.
  void Put(const std::string& id, const THeadline& headline);
  std::size_t Size() const { return Headlines_.size(); }

  // Ids announced when the user started the mail program from the tray
  // ("Nouveaux"); TOnlyNew reads and writes them.
  std::set<std::string> Seen;
  // Ids the user marked read (a server without read state: POP3): never
  // counted while listed; they leave with their messages, as Seen's do.
  std::set<std::string> Read;

 private:
  QString Path_;
  QString Key_;
  std::map<std::string, THeadline> Headlines_;
};

// "Nouveaux" in one place: with it on, a message that was pending when the
// user started the mail program from the tray is not announced again. The
// ids counted by the last check that reached the server become acknowledged
// when the mail program starts; the acknowledged ids live in the cache's
// file (Seen) and leave it with their messages.
class TOnlyNew {
 public:
  explicit TOnlyNew(THeadlineCache& cache) : Cache_(cache) {}
  // "Nouveaux" as the check read it; off, every message counts.
  bool Enabled = false;
  // True when id is not to be counted.
  bool Acknowledged(const std::string& id) const { return Enabled && Cache_.Seen.contains(id); }
  // The ids the last check counted (only kept when Enabled).
  void Counted(std::vector<std::string> ids);
  // The user started the mail program: what was counted is acknowledged
  // (and saved). False when nothing changed.
  bool MailProgramStarted();

 private:
  THeadlineCache& Cache_;
  std::set<std::string> Counted_;
};

}  // namespace mavik
