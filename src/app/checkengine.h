// The mail check without a window: one object that reads the mailbox
// through a small interface (TMailbox), keeps the headlines of the messages
// it has seen (THeadlineCache), and returns what the tray must show
// (TCheckResult). The form renders that result and nothing else; table tests
// drive the engine with a fake mailbox and no window.
//
// Everything runs on the GUI thread. A mailbox call waits for the server
// while the event loop runs, so other handlers (a timer tick, a menu
// command) can run inside it; Phase() says what the engine is doing then.
#pragma once
#include <QByteArray>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/pop3client.h"

namespace mavik {

// The check's limits, in one place.
inline constexpr int kMaxPendingItems = 30;  // message items of the submenu: the newest
inline constexpr int kMaxCaption = 100;      // characters of an item's caption
inline constexpr std::chrono::minutes kCheckDeadline{10};  // the whole check

// The check's settings, read as one value (ReadCheckSettings). Empty texts
// mean "keep what the previous check had".
struct TCheckSettings {
  bool Exists = false;         // the settings key exists; nothing else is read otherwise
  QString Host;                // "Pop3"
  QString UserName;            // "Identifiant"
  QString Password;            // "Mot de Passe" (the credential store's)
  std::optional<int> Interval; // "Intervalle", minutes; nullopt when empty
  int FilterMode = 0;          // "Filtre": 0 none, 1 sender name, 2 subject
  QString FilterText;          // "TexteFiltre", as stored
  QString MailProgram;         // "Logiciel"
  TSecurity Security = TSecurity::None;  // "Securite"
  int Port = DefaultPort(TSecurity::None);  // "Port", or Security's default
  bool OnlyNew = false;        // "Nouveaux" = "1"
  QByteArray TrustedCertificate;  // "Certificat" for Host (ReadTrustedCertificate); empty: none
};

// The account a mailbox connects to.
struct TAccount {
  QString Host;
  int Port = DefaultPort(TSecurity::None);
  std::string UserName;
  std::string Password;
  TSecurity Security = TSecurity::None;
  // SHA-256 digest of the one certificate accepted whatever the trust store
  // and the host name say; empty: none.
  QByteArray TrustedCertificate;
};

// The certificate a connection was refused on, for the user to trust or not.
struct TRefusedCertificate {
  QString Server;                // the host connected to
  QSslCertificate Certificate = QSslCertificate();  // null: the last refusal was not on a certificate
  QString Reason;                // the French reason
};

// What the engine needs of a POP3 session; TPop3Mailbox is the real one.
// Every call returns whether it succeeded; LastFailure() tells why not.
class TMailbox {
 public:
  // The header bytes of message number, or nullptr when it could not be
  // fetched.
  using THeaderEvent = std::function<void(int number, const std::string* header)>;

  virtual ~TMailbox() = default;
  // The account of the next Connect.
  virtual void SetAccount(const TAccount& account) = 0;
  virtual const TAccount& Account() const = 0;
  // Opens a session (greeting, STARTTLS). False when a session is open.
  virtual bool Connect() = 0;
  // USER, PASS, LIST; MessageCount() after it.
  virtual bool Login() = 0;
  virtual int MessageCount() const = 0;
  // UIDL: entry n holds message n's id, empty when it has none that can be
  // trusted. False (and no ids) when the server gives none.
  virtual bool ReadUniqueIds() = 0;
  virtual const std::vector<std::string>& UniqueIds() const = 0;
  // UIDL n.
  virtual bool UniqueId(int number, std::string& id) = 0;
  // The header of each number, in order, reported through onEach. False when
  // the session ended on the way (the numbers not reported are unknown).
  virtual bool RetrieveHeaders(const std::vector<int>& numbers, const THeaderEvent& onEach) = 0;
  // The whole message, without marking it read on the server. A message over
  // the client's size bound gives its header alone (true, LastMessageCut()).
  virtual bool Peek(int number, std::string& message) = 0;
  // True when the last Peek gave only the header of a message too large.
  virtual bool LastMessageCut() const { return false; }
  // QUIT, then the connection is closed whatever the answer.
  virtual void Quit() = 0;
  // Ends the session (or the attempt) at once.
  virtual void Abort() = 0;
  virtual bool Connected() const = 0;
  virtual TPop3Failure LastFailure() const = 0;
  // French reason of the last failure (TLS failures).
  virtual QString LastError() const = 0;
  // After a Connect refused on the server's certificate: that certificate;
  // otherwise a null one.
  virtual TRefusedCertificate RefusedCertificate() const { return {}; }
};

// TMailbox over a TPop3Client (viewed, not owned).
class TPop3Mailbox : public TMailbox {
 public:
  explicit TPop3Mailbox(TPop3Client* client) : Client_(client) {}
  void SetAccount(const TAccount& account) override;
  const TAccount& Account() const override { return Account_; }
  bool Connect() override;
  bool Login() override;
  int MessageCount() const override;
  bool ReadUniqueIds() override;
  const std::vector<std::string>& UniqueIds() const override;
  bool UniqueId(int number, std::string& id) override;
  bool RetrieveHeaders(const std::vector<int>& numbers, const THeaderEvent& onEach) override;
  bool Peek(int number, std::string& message) override;
  bool LastMessageCut() const override;
  void Quit() override;
  void Abort() override;
  bool Connected() const override;
  TPop3Failure LastFailure() const override;
  QString LastError() const override;
  TRefusedCertificate RefusedCertificate() const override;

 private:
  TPop3Client* Client_;
  TAccount Account_;
};

// Sender name and subject of one message as the menu shows them.
struct THeadline {
  QString Name;
  QString Subject;
  bool Complete = true;  // false: the header could not be parsed to its end
  bool operator==(const THeadline&) const = default;
};

// The headline of a message's header bytes; a header that fails to parse
// gives what could be read (Complete false).
THeadline HeadlineOf(const std::string& header);

// Headlines by unique-id for one account, and the ids the user has already
// seen announced ("Nouveaux"), kept across checks and across restarts in one
// file per account. A file that is missing, damaged, from another version or
// another account is ignored (the cache starts empty); a file that cannot be
// written is left alone. Nothing here is ever reported to the user.
class THeadlineCache {
 public:
  // The cache folder: $XDG_CACHE_HOME/Mavik (~/.cache/Mavik by default), from
  // the environment at the time of the call.
  static QString DefaultFolder();
  // The file of the account (server, port, user name) in folder.
  static QString FilePath(const QString& folder, const TAccount& account);

  // Forgets everything, then reads the account's file in folder.
  void Load(const QString& folder, const TAccount& account);
  // Writes the file (mode 0600, folder 0700) through a temporary file that
  // replaces it, so that a crash never leaves half a file. False when it
  // could not be written.
  bool Save() const;
  // Keeps only the entries whose id is in ids.
  void KeepOnly(const std::unordered_set<std::string>& ids);

  const THeadline* Find(const std::string& id) const;
  void Put(const std::string& id, const THeadline& headline);
  std::size_t Size() const { return Headlines_.size(); }

  // Ids announced when the user started the mail program from the tray.
  std::set<std::string> Seen;

 private:
  QString Path_;
  QString Key_;
  std::map<std::string, THeadline> Headlines_;
};

// Sets target to value for as long as it lives, then puts back what it held.
template <class T>
class TScopedValue {
 public:
  TScopedValue(T& target, T value) : Target_(target), Saved_(std::exchange(target, value)) {}
  ~TScopedValue() { Target_ = Saved_; }
  TScopedValue(const TScopedValue&) = delete;
  TScopedValue& operator=(const TScopedValue&) = delete;

 private:
  T& Target_;
  T Saved_;
};

// What the engine is doing.
enum class TCheckPhase {
  Idle,
  ReadingSettings,  // a check reads its settings (may wait for the credential store)
  WaitingOnServer,  // a check, a preview or the tray's click waits for the server
  ShowingError,     // the error box of a check is open
};

// A pending-message item of the submenu.
struct TPendingItem {
  QString Caption;       // as the menu shows it (accelerator marks escaped)
  int Number = 0;        // POP3 message number; 0 for the count item
  std::string UniqueId;  // empty when the server gave none
  bool Enabled = true;   // false for "… et N autres messages"
  QString Line;          // as a line of the desktop notification shows it (PendingLine)
};

// What the tray shows after a check.
struct TCheckResult {
  enum class TDisplay {
    Unchanged,       // the check did not run (gate, nested check): nothing changes
    Failure,         // the mailbox was not reached: only the tip changes (Tip)
    LoginRefused,    // LastCount 0, blink off, picture 1 (mode 2: the icon file), T6
    NothingPending,  // LastCount 0, blink off, picture 2, Tip; the submenu stays
    Announced,       // announced (TAnnounce), then the submenu rebuilt with Items
    Kept,            // the count did not grow: nothing changes
  };
  TDisplay Display = TDisplay::Unchanged;
  // The server answered: a tip that told why it was not reached gives way.
  bool Reached = false;
  QString Tip;
  bool IconFile = false;  // LoginRefused in mode 2
  // Announced, then ended by the deadline: why, shown over the tip as a
  // failure's would be (the items are those whose headers came).
  QString Failure;
  std::vector<TPendingItem> Items;  // Announced
  // Failure on a certificate: the one refused, which the settings dialog
  // shows; null for every other result.
  TRefusedCertificate Refused;
};

// The announcement of count pending messages with tip: called by Check
// before the items' headers are fetched, so that the sound and the tip come
// before the slow part.
using TAnnounce = std::function<void(int count, const QString& tip)>;


class TCheckEngine {
 public:
  explicit TCheckEngine(std::unique_ptr<TMailbox> mailbox);
  ~TCheckEngine();

  // One check: settings as read for it, the count last announced, and the
  // on-line test's answer. announce runs (once) when the check announces.
  TCheckResult Check(const TCheckSettings& settings, int lastCount, bool online,
                     const TAnnounce& announce);

  // The tray's click: connects and logs off at once when no session is open;
  // with "Nouveaux" the messages announced so far are not counted again.
  void MailProgramStarted();

  // The preview of an item: fetches the message that the item names and
  // keeps the session open for as long as it lives (while the window shows).
  // A message that is gone, or whose number now names another message, is
  // not fetched (nothing is shown); nor is one whose session cannot be
  // opened (another handler's session is never ended).
  class TPreview {
   public:
    TPreview(TCheckEngine& engine, int number, const std::string& uniqueId);
    ~TPreview();
    TPreview(const TPreview&) = delete;
    TPreview& operator=(const TPreview&) = delete;
    bool Fetched() const { return Fetched_; }
    // Message() is the header of a message over the client's size bound.
    bool TooLarge() const { return TooLarge_; }
    const std::string& Message() const { return Message_; }

   private:
    TCheckEngine& Engine_;
    bool Open_ = false;
    bool Fetched_ = false;
    bool TooLarge_ = false;
    std::string Message_;
  };

  // Ends whatever waits on the server at once.
  void Abort();

  TCheckPhase Phase() const { return Phase_; }
  // Sets the phase for as long as it lives, then puts back the previous one.
  class TPhaseScope : public TScopedValue<TCheckPhase> {
   public:
    TPhaseScope(TCheckEngine& engine, TCheckPhase phase) : TScopedValue(engine.Phase_, phase) {}
  };

  TMailbox& Mailbox() { return *Mailbox_; }
  const THeadlineCache& Cache() const { return Cache_; }
  // Folder of the cache files; DefaultFolder() at creation.
  QString CacheFolder;
  // Whole-check deadline; the check fails (session ended) past it.
  std::chrono::milliseconds Deadline = kCheckDeadline;

 private:
  struct TListing;
  TCheckResult Run(const TCheckSettings& settings, int lastCount, const TAnnounce& announce);
  void UseAccount(const TCheckSettings& settings);
  std::map<int, THeadline> Headlines(const std::vector<int>& numbers, const TListing& listing);
  std::vector<TPendingItem> Items(const std::vector<int>& numbers, const TListing& listing,
                                  const std::map<int, THeadline>& headlines, const char* separator);
  TCheckResult Unreached(bool deadline) const;

  std::unique_ptr<TMailbox> Mailbox_;
  THeadlineCache Cache_;
  QString CacheAccountKey_;  // the account whose file Cache_ holds
  bool OnlyNew_ = false;
  // The ids counted by the last check that reached the server.
  std::set<std::string> Counted_;
  TCheckPhase Phase_ = TCheckPhase::Idle;
};

}  // namespace mavik
