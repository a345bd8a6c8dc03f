// The mail source of an IMAP account (RFC 3501): the pending messages are
// the unseen ones of INBOX, examined read-only; an id is a message's UID
// qualified by the mailbox's UIDVALIDITY ("<uidvalidity>.<uid>", RFC 3501
// section 2.3.1.1), so an id never names another message once the server
// gives the mailbox new UIDs. Headers come as BODY.PEEK of their fields and a
// message as BODY.PEEK[] within the client's bound: nothing here changes a
// flag or the mailbox.
//
// After a check the source can stay connected and idle (RFC 2177) when the
// server offers IDLE (Watch): each EXISTS, EXPUNGE or FETCH the server sends
// then tells the engine, which checks on the same connection. The idle is
// ended and sent again every TImapOptions::IdleRenewal; an answer to DONE
// that does not come within TImapLimits::DoneSeconds ends the session.
#pragma once
#include <QList>
#include <QSslCertificate>
#include <QTimer>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/mailsource.h"
#include "net/netlimits.h"

namespace mavik {

class TImapClient;

// The renewal of an idle session: well within the 29 minutes of RFC 2177
// section 3 and the NAT and firewall timeouts met in practice.
inline constexpr std::chrono::minutes kIdleRenewal{9};

// What every IMAP session of the program uses besides its account.
struct TImapOptions {
  int TimeOut = 60;  // seconds of silence; TImapClient::SetTimeOut
  TImapLimits Limits;
  QList<QSslCertificate> CaCertificates;  // trusted besides the system's store
  std::chrono::milliseconds IdleRenewal = kIdleRenewal;
};

// The id of uid in a mailbox of uidValidity, and back (nullopt: no such id
// or another UIDVALIDITY's).
std::string ImapId(std::uint32_t uidValidity, std::uint32_t uid);
std::optional<std::uint32_t> ImapUid(std::string_view id, std::uint32_t uidValidity);

class TImapSource : public TMailSource {
 public:
  TImapSource(const TAccount& account, const TImapOptions& options);
  ~TImapSource() override;

  const TAccount& Account() const override { return Account_; }
  // Greeting (STARTTLS), then AUTHENTICATE PLAIN or LOGIN; for an OAuth2
  // account AUTHENTICATE OAUTHBEARER or XOAUTH2 with the access token
  // given. A session kept
  // by Watch is open already: done(true) at once (from the event loop).
  void Open(TDone done) override;
  // OAuth2 accounts: the token of the next login, zeroed once it has ended.
  void UseAccessToken(std::string accessToken) override;
  // EXAMINE INBOX, then UID SEARCH UNSEEN: the unseen messages, oldest
  // first; their sizes unknown (0), no digest.
  void List(TDone done) override;
  const TListing& Listing() const override { return Listing_; }
  // UID FETCH of the headline's fields (BODY.PEEK) of the ids of this
  // mailbox's UIDVALIDITY; an id the server gave nothing for gets nullptr.
  void FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) override;
  // EXAMINE when not done yet, then UID FETCH BODY.PEEK[]<0.n>. An id of
  // another UIDVALIDITY, or a message that is gone, fails as Protocol.
  void FetchMessage(const std::string& id, int hint, TMessageDone done) override;
  // SELECT INBOX, then the message of id goes: UID MOVE to the server's
  // Trash (RFC 6851, RFC 6154) where the server has MOVE and names one, so
  // that the user can still take it back; otherwise \Deleted on it alone
  // and UID EXPUNGE of its UID (RFC 4315), whose failure takes the flag back.
  // A server with neither refuses (TemporarilyRefused, with the sentence
  // that says so). Never a plain EXPUNGE. Holds once ok (DeletesAtOnce).
  void DeleteMessage(const std::string& id, int hint, TDone done) override;
  bool DeletesAtOnce() const override { return true; }
  // SELECT INBOX, then UID STORE +FLAGS (\Seen) on the message of id.
  void MarkMessageRead(const std::string& id, int hint, TDone done) override;
  void Close(TDone done) override;
  void Abort() override;
  bool Connected() const override;
  const TSourceError& Error() const override { return Error_; }
  // "imap <uidvalidity>" once listed: a mailbox given new UIDs has a cache
  // of its own.
  std::string CacheProtocol() const override;
  // IDLE when the server offers it; see the header's comment.
  bool Watch(std::function<void()> changed, std::function<void()> lost) override;

  // The client, owned by the source (tests read its state).
  TImapClient& Client() { return *Client_; }

 private:
  // Action: a change asked by the user, whose refusal is told as such.
  enum class TStage { Connect, Login, Mailbox, Action };
  // SELECT INBOX, then change on the UID of id in it; a failure of either
  // is read as of stage Action; an id of another UIDVALIDITY fails as
  // Protocol.
  void ChangeMessage(const std::string& id, std::function<void(std::uint32_t uid, TDone done)> change, TDone done);
  void Failed(TStage stage);
  // Ends a watch without telling anyone; the idle stops with the next request.
  void Unwatch();
  void StartIdle();

  TAccount Account_;
  TImapOptions Options_;
  std::unique_ptr<TImapClient> Client_;
  TListing Listing_;
  TSourceError Error_;
  std::function<void()> Changed_;
  std::function<void()> Lost_;
  bool Watching_ = false;
  std::uint64_t WatchRun_ = 0;  // counts the watches: an idle's end for an earlier one is dropped
  QTimer Renewal_;
};

}  // namespace mavik
