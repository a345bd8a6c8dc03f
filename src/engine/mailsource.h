// A mail source: one account's mailbox as the engine sees it, whatever the
// protocol. Messages are addressed by ids that the source gives in its
// listing; requests are asynchronous and complete through callbacks.
//
// A source is one session with one account: the account is fixed when the
// source is made and stays for its whole life. The engine makes a source for
// each session (a check, a preview), drives it Open, List, FetchHeaders or
// FetchMessage, Close, and drops it.
#pragma once
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/asyncsocket.h"
#include "settings/checksettings.h"

namespace mavik {

// The protocol words of a headline cache's key (THeadlineCache::FilePath).
inline constexpr std::string_view kPop3Protocol = "pop3";
inline constexpr std::string_view kImapProtocol = "imap";

// The certificate a connection was refused on, for the user to trust or not.
struct TRefusedCertificate {
  QString Server;                                   // the host connected to
  QSslCertificate Certificate = QSslCertificate();  // null: the refusal was not on a certificate
  QString Reason;                                   // the French reason
};

// The certificate that socket's TLS handshake with host refused, for the
// settings dialog to offer; null (nothing refused) when the handshake failed
// for another reason than the certificate.
inline TRefusedCertificate RefusedCertificateOf(const QString& host, const TClientConnection& socket) {
  if (!IsCertificateFailure(socket.TlsFailure())) return {};
  return {host, socket.PeerCertificate(), socket.TlsError()};
}

// Why a request of a source failed.
enum class TSourceFailure {
  None,
  Unreachable,         // the server was not reached, or the session ended on the way (Why)
  CredentialsRefused,  // the server refused the user name or the password
  // The server refused the session for now (POP3: [IN-USE], [LOGIN-DELAY],
  // [SYS/TEMP]); the same login may succeed later.
  TemporarilyRefused,
  SecurityRefused,     // no secure connection: TLS failed, STARTTLS missing; Refused tells the certificate
  TooLarge,            // a reply outgrew its bound; the session was ended
  Protocol,            // the server refused a request it should take, or answered outside the protocol
  // OAuth2 accounts (TAccount::Authentication): the server refused the
  // access token as expired or revoked, and a fresh one may pass
  // (TOAuthToken::Rejected); the server offers neither OAUTHBEARER nor
  // XOAUTH2; the provider refused the refresh token, or none was given, so
  // the user must sign in again (no connection was made); the token endpoint
  // could not be reached (no connection was made; Reason says so).
  TokenRejected,
  NoOAuth,
  SignInNeeded,
  TokenUnavailable,
};

// Why a server was not reached.
enum class TUnreachable { Lookup, Connection, TimeOut, Closed, Greeting };

// The failure of a source's last request, with what the user is told.
struct TSourceError {
  TSourceFailure Failure = TSourceFailure::None;
  TUnreachable Why = TUnreachable::Connection;  // with Unreachable
  QString Reason;  // the client's French sentence; never holds a secret
  TRefusedCertificate Refused;  // with SecurityRefused: the certificate, when the refusal was on it
  // With CredentialsRefused: the server gave the user name or the password
  // as the reason (POP3: the refusal carries [AUTH], or no response code at
  // all); false when it gave another one.
  bool CredentialsNamed = false;
  // The server stopped answering requests sent ahead of their replies
  // although it announced that it takes them: later sessions of the account
  // should send one request at a time (TMailSource::SendOneAtATime).
  bool PipelineStalled = false;
};

// Ids of a listing that hold only for the session that listed them: the
// messages of a server that vouches for no id of its own (POP3 without
// UIDL). They start with a space, which no server id holds, and are never
// cached.
inline bool IsSessionId(std::string_view id) { return !id.empty() && id.front() == ' '; }

// The messages of a mailbox as one session listed them, oldest first.
struct TListing {
  std::vector<std::string> Ids;      // one per message, distinct
  std::vector<std::int64_t> Sizes;   // bytes, by the same index; 0 when unknown
  // Of the server's own answer that gave it (POP3: the STAT and UIDL
  // replies' bytes); 0 when there is none to compare (no ids of the server's).
  std::uint64_t Digest = 0;
  // The server's answer has the digest given to ExpectListing: the mailbox
  // is as it was, and Ids and Sizes are left empty (nothing was read per
  // message).
  bool Unchanged = false;
  std::size_t Count() const { return Ids.size(); }
};

// A message fetched whole.
struct TFetchedMessage {
  std::string Bytes;             // the message, lines ending in CR LF
  bool Cut = false;              // over the client's size bound: Bytes holds its header only
  bool MayBeMarkedRead = false;  // fetched in a way that marks it read on many servers (POP3 RETR)
};

class TMailSource {
 public:
  // Completion of a request: ok tells whether it succeeded, Error() why not.
  // A completion runs later, from the event loop, never inside the call that
  // started the request; after Abort() or the source's destruction none runs.
  using TDone = std::function<void(bool ok)>;
  // The header bytes of the message at index of the ids asked for, or
  // nullptr when it could not be fetched without marking it read.
  using THeaderEvent = std::function<void(std::size_t index, const std::string* header)>;
  using TMessageDone = std::function<void(bool ok, TFetchedMessage message)>;

  virtual ~TMailSource() = default;
  virtual const TAccount& Account() const = 0;
  // Opens the session and signs in.
  virtual void Open(TDone done) = 0;
  // The access token the next Open of an OAuth2 account signs in with (a
  // secret: the source zeroes its copies once the login has ended). Sources
  // of password accounts ignore it.
  virtual void UseAccessToken(std::string /*accessToken*/) {}
  // Lists the mailbox: Listing() after it succeeded.
  virtual void List(TDone done) = 0;
  virtual const TListing& Listing() const = 0;
  // The header of each id of the last listing, in order, through onEach;
  // ok false when the session ended on the way (the ids not reported are
  // unknown); when it ended as Protocol, the headers reported may belong to
  // other messages: the caller keeps none of them. Never marks a message
  // read.
  virtual void FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) = 0;
  // The Digest of a listing that an earlier session of the same account
  // gave: when the server's answer has it again, List() gives a listing that
  // is Unchanged. A source that cannot tell ignores it.
  virtual void ExpectListing(std::uint64_t /*digest*/) {}
  // From now on, every request waits for the reply of the one before
  // (after a PipelineStalled failure of an earlier session).
  virtual void SendOneAtATime() {}
  // One message by its id; hint: where the id was when it was last listed
  // (POP3: its number; 0 when not known), which spares a listing when it is
  // still there. A message that is gone, or an id that now names another
  // message, fails (Protocol): nothing else is ever fetched in its place.
  virtual void FetchMessage(const std::string& id, int hint, TMessageDone done) = 0;
  // Deletes the message of id, located as FetchMessage locates it: a message
  // that is gone, or an id that now names another message, fails (Protocol)
  // and nothing is deleted. Unless DeletesAtOnce(), the deletion holds only
  // once Close() reports ok (POP3: the server removes deleted messages when
  // it answers QUIT, RFC 1939 section 6); a session that ends otherwise
  // deletes nothing. A source that cannot delete fails (Protocol).
  virtual void DeleteMessage(const std::string& id, int hint, TDone done) = 0;
  // DeleteMessage's ok means the message is deleted already (IMAP: UID
  // EXPUNGE or UID MOVE answered); Close() confirms nothing more.
  virtual bool DeletesAtOnce() const { return false; }
  // Marks the message of id read on the server, located as FetchMessage
  // locates it: a message that is gone, or an id that now names another
  // message, fails (Protocol) and nothing changes. Holds once ok. Only
  // for a protocol whose server keeps a read state (KeepsReadState of
  // sourcefactory.h); the others fail.
  virtual void MarkMessageRead(const std::string& /*id*/, int /*hint*/, TDone done) {
    QTimer::singleShot(0, [done = std::move(done)] { done(false); });
  }
  // Ends the session politely (POP3 QUIT); the connection is closed whatever
  // the answer, and done runs once it is, ok when the server confirmed the
  // end (POP3: +OK to QUIT).
  virtual void Close(TDone done) = 0;
  // Ends the session at once; no completion runs afterwards.
  virtual void Abort() = 0;
  // True while a connection is open.
  virtual bool Connected() const = 0;
  virtual const TSourceError& Error() const = 0;

  // The protocol word of the headline cache's key for the last listing,
  // with what else its ids hold for (IMAP: "imap <uidvalidity>").
  virtual std::string CacheProtocol() const { return std::string(kPop3Protocol); }

  // After a check: a source whose server can tell of a change keeps its
  // session open and waits for one (IMAP IDLE, RFC 2177); true when it does.
  // Then changed runs, from the event loop, each time the server tells of a
  // change, and lost once when the session ended while waiting (Error()
  // says why; the source is closed). Neither runs after the next request
  // (which ends the wait: the session goes on with it, no new Open needed),
  // Abort(), or the source's end. Sources that cannot push (POP3) return
  // false and stay as they were.
  virtual bool Watch(std::function<void()> /*changed*/, std::function<void()> /*lost*/) { return false; }
};

}  // namespace mavik
