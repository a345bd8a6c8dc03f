#pragma once

// A private Dovecot POP3 server for tests and benchmarks, and with
// DovecotOptions::Imap an IMAP server too.
//
// Each instance lives in its own temporary folder: a test CA and the server's
// certificates (made with openssl when the instance is created), a dovecot.conf,
// a passwd-file with the given users, one Maildir per user, Dovecot's log and
// the raw logs of the connections. The server listens on free loopback ports
// only, so any number of instances can run side by side (ctest -j). It runs in
// the foreground as a child of the test process and is stopped by the
// destructor (and by the kernel if the test process dies first).
//
// As root, Dovecot's login processes run as "dovenull" and the mail processes
// as "dovecot" (Dovecot refuses root for both); as any other user everything
// runs as that user.

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QProcess;
class QTemporaryDir;

namespace mavik::test {

struct DovecotUser {
  std::string Name;      // no ':' or line break
  std::string Password;  // no ':' or line break
};

// The certificate that the TLS listeners (implicit TLS and STLS) present.
enum class ServerCertificate {
  Trusted,     // issued by the test CA for "localhost" and 127.0.0.1
  SelfSigned,  // for "localhost" and 127.0.0.1, but signed by its own key only
  WrongHost,   // issued by the test CA, for "wrong.invalid" only
};

struct DovecotOptions {
  std::vector<DovecotUser> Users{{"alice", "secret"}};
  ServerCertificate Certificate = ServerCertificate::Trusted;
  // Records every byte of every connection (before and after login) under
  // Directory()/rawlog. Costs time: benchmarks turn it off.
  bool RawLog = true;
  // pop3_lock_session = yes: a POP3 session holds the mailbox from login to
  // QUIT; another login meanwhile is refused with [IN-USE].
  bool LockSession = false;
  // Dovecot's high-performance configuration: login processes serve many
  // connections each, and login and POP3 processes wait already started and
  // are used again (every user is the same system user here), so that a
  // connection starts no process. For benchmarks of many sessions at once on
  // this machine, where the starts of a server's processes would otherwise be
  // counted against the client that shares its processors.
  bool Prestarted = false;
  // Also serves IMAP (Debian package dovecot-imapd) on two more ports: plain
  // with STARTTLS (RFC 3501, RFC 2595) and implicit TLS (RFC 8314). Plain
  // passwords are taken over the plain port too, as for POP3.
  bool Imap = false;
  // When not empty: the SASL mechanisms XOAUTH2 and OAUTHBEARER are offered
  // too, and a passdb of driver oauth2 asks this introspection address
  // (RFC 7662, POSTed "token=...", tests/support/oauth2_server.py) whether
  // a token is active and whose it is (its "username"); the users' mailboxes
  // stay those of Users. Passwords are still taken.
  std::string OAuth2IntrospectionUrl;
  // The OAuth2 mechanisms offered with it (Dovecot's names), "xoauth2"
  // alone as Microsoft's servers offer.
  std::string OAuth2Mechanisms = "xoauth2 oauthbearer";
  // The inbox namespace has a mailbox "Trash" with the \Trash attribute
  // (RFC 6154), made at the first login; otherwise none has it.
  bool Trash = false;
  // Dovecot's default_vsz_limit in MB, the address space of each of its
  // processes; 0 keeps Dovecot's own (256 MB), which a POP3 session of a
  // mailbox of a million messages exceeds.
  int VszLimitMb = 0;
  std::chrono::milliseconds StartTimeout{30000};
  // The loopback ports to listen on, all within FirstPort..LastPort (the
  // demo on a shared machine); 0: any free ports, as tests take them.
  quint16 FirstPort = 0;
  quint16 LastPort = 0;
};

class DovecotServer {
 public:
  // Makes the folder, the certificates and the configuration, then starts the
  // server and returns once both ports answer. Throws std::runtime_error (with
  // Dovecot's output and log) when the server cannot be started.
  explicit DovecotServer(DovecotOptions options = {});
  // Stops the server and removes the folder.
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Stop() ends the server (a client then meets a refused connection); Start()
  // brings it back with the same users, mailboxes and certificates. The ports
  // stay the same unless another program took one in between.
  void Start();
  void Stop();
  bool IsRunning() const;

  // The server listens on this numeric address only. Its certificate names
  // both "localhost" and 127.0.0.1 (ServerCertificate::Trusted).
  static QString Address() { return QStringLiteral("127.0.0.1"); }
  quint16 PlainPort() const { return PlainPort_; }  // plain POP3, offers STLS (RFC 2595)
  quint16 TlsPort() const { return TlsPort_; }      // implicit TLS (RFC 8314)
  // With Options.Imap; 0 otherwise.
  quint16 ImapPort() const { return ImapPort_; }    // plain IMAP, offers STARTTLS
  quint16 ImapsPort() const { return ImapsPort_; }  // IMAP over implicit TLS

  // PEM file of the test CA, and its certificate, to add to a client's trust.
  QString CaFile() const;
  QList<QSslCertificate> CaCertificates() const;
  // PEM file of the certificate that the server presents.
  QString ServerCertificateFile() const;

  const std::vector<DovecotUser>& Users() const { return Options_.Users; }
  QString Directory() const;

  // Replaces everything in the user's mailbox by these messages, in this order
  // (message number i + 1 is messages[i]). Messages are raw bytes, lines ending
  // in LF or CR LF; the server sends them with CR LF and dot-stuffing. Safe to
  // call between sessions, while the server runs.
  void SetMailbox(const std::string& user, const std::vector<std::string>& messages);
  // Same, each file named as Dovecot's own delivery names it, with the
  // message's size and its size with CR LF line ends
  // (",S=<bytes>,W=<CR LF bytes>"): the server then reads the sizes from the
  // names instead of opening every file. Written without the per-file
  // overhead of SetMailbox, for mailboxes of tens of thousands of messages.
  // Dovecot keys its index by file name: in a large mailbox, names that end
  // alike (messages of one size) make every session of the server slow.
  void SetDeliveredMailbox(const std::string& user, const std::vector<std::string>& messages);
  // Same with count messages, message i + 1 being message(i), asked for one
  // at a time and written before the next is asked for: a mailbox larger
  // than what the caller can hold at once.
  void SetDeliveredMailbox(const std::string& user, std::size_t count,
                           const std::function<std::string_view(std::size_t)>& message);
  // Same as SetMailbox, taking every regular file of a folder in the order of
  // the file names; a leading mbox "From " separator line is dropped.
  void SetMailboxFromFolder(const std::string& user, const QString& folder);
  // Adds one message to the user's mailbox as a delivery does (written in
  // tmp/, then moved to new/), without touching the others: a session that
  // is open, idle or not, sees it arrive. Safe while the server runs.
  void DeliverMessage(const std::string& user, const std::string& message);
  // Number of the user's messages whose Maildir file name carries the Seen
  // flag (":2,...S...").
  int SeenCount(const std::string& user) const;
  // Marks the message of uid in the user's INBOX seen from an IMAP session
  // of its own (LOGIN, SELECT, UID STORE +FLAGS (\Seen), LOGOUT on the plain
  // IMAP port), as another mail program does when its user reads it. Needs
  // Options.Imap; false when a step failed or took more than 10 s.
  bool MarkSeen(const std::string& user, int uid) const;
  // The same with any flag ("\\Deleted": as a mail program that deletes
  // without expunging).
  bool AddFlag(const std::string& user, int uid, const std::string& flag) const;
  // Number of messages currently stored in the user's mailbox.
  int MailboxSize(const std::string& user) const;
  // The user's messages in the maildir of folder (empty: INBOX; "Trash":
  // its ".Trash"), one per file as "<unique name> <flags>" (the name
  // without its ":2,..." part, which Dovecot changes when flags do; flags
  // as the file name carries them, "" in new/), in name order: so that
  // two calls compare message by message.
  std::vector<std::string> MaildirMessages(const std::string& user, const std::string& folder = {}) const;

  // Dovecot's log so far (logins, refused passwords, failed TLS handshakes...).
  std::string Log() const;
  // Waits (as Eventually does) until the log contains `text` at least `times`
  // times (Dovecot writes it a little after the event); true if it did within
  // the timeout.
  bool WaitForLog(std::string_view text, int times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Polls `condition` until it holds or the timeout passes; its last value.
  // For what Dovecot writes to files a little after the event (raw logs).
  // Processes the events of the thread meanwhile, as QTRY_VERIFY does.
  static bool Eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What clients sent, in the order of the connections, from Dovecot's raw
  // logs: the clear text before TLS or login, and what the mail process read
  // after login (decrypted). The encrypted bytes of TLS records appear as they
  // came. Includes the "QUIT\r\n" of the probe that Start() sends. Empty when
  // RawLog is off.
  std::string ClientBytes() const;

 private:
  void MakeCertificates();
  void WriteConfig();
  void WritePasswd();
  void PickPorts();
  bool TryStart(std::string& why);
  bool WaitUntilServing(std::string& why);
  QString UserHome(const std::string& user) const;
  QString Path(const char* name) const;
  const DovecotUser& FindUser(const std::string& user) const;
  void ChownTree(const QString& path) const;
  // Empties the user's Maildir (index and UID list included); its path.
  QString EmptyMaildir(const std::string& user);

  DovecotOptions Options_;
  std::unique_ptr<QTemporaryDir> Dir_;
  std::unique_ptr<QProcess> Process_;
  std::string Output_;  // Dovecot's own stderr/stdout of the last start
  quint16 PlainPort_ = 0;
  quint16 TlsPort_ = 0;
  quint16 ImapPort_ = 0;
  quint16 ImapsPort_ = 0;
  int Delivered_ = 0;
  unsigned MailUid_ = 0;
  unsigned MailGid_ = 0;
  int MailboxGeneration_ = 0;
};

}  // namespace mavik::test
