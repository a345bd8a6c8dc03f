// The mail source of a POP3 account (RFC 1939): ids are the server's UIDL
// ids, resolved to message numbers inside the source for its one session;
// a message without an id the server vouches for gets a session id (its
// number and listed size), which a later session trusts only when its own
// listing gives that number the same size.
#pragma once
#include <QList>
#include <QSslCertificate>

#include <memory>
#include <unordered_map>

#include "engine/mailsource.h"
#include "net/netlimits.h"

namespace mavik {

class TPop3Client;

// What every POP3 session of the program uses besides its account.
struct TPop3Options {
  int TimeOut = 60;  // seconds of silence; TPop3Client::SetTimeOut
  TPop3Limits Limits;
  QList<QSslCertificate> CaCertificates;  // trusted besides the system's store
};

class TPop3Source : public TMailSource {
 public:
  TPop3Source(const TAccount& account, const TPop3Options& options);
  ~TPop3Source() override;

  const TAccount& Account() const override { return Account_; }
  // Greeting (STARTTLS), USER, PASS; for an OAuth2 account AUTH with the
  // access token given (TPop3Authentication::OAuth2).
  void Open(TDone done) override;
  // OAuth2 accounts: the token of the next login, zeroed once it has ended.
  void UseAccessToken(std::string accessToken) override;
  // STAT, then UIDL when the mailbox is not empty; LIST too only when some
  // message has no usable id (session ids take its size). A server that
  // refuses UIDL gives session ids for every message. The sizes of a
  // listing without LIST are 0.
  void List(TDone done) override;
  const TListing& Listing() const override { return Listing_; }
  // The STAT and UIDL replies' bytes: the same digest, the ids not read.
  void ExpectListing(std::uint64_t digest) override { Expected_ = digest; }
  // TOP n 0 for each, pipelined where the server can. A server without TOP
  // gives no header (nullptr): RETR would mark the messages read.
  void FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) override;
  void SendOneAtATime() override;
  // hint: the number the id had when it was last listed (0: none); "UIDL
  // hint" confirms it, otherwise the mailbox is listed again to find the id.
  // TOP n with every line where the server has TOP, RETR otherwise
  // (MayBeMarkedRead).
  void FetchMessage(const std::string& id, int hint, TMessageDone done) override;
  void DeleteMessage(const std::string& id, int hint, TDone done) override;
  void Close(TDone done) override;
  void Abort() override;
  bool Connected() const override;
  const TSourceError& Error() const override { return Error_; }

  // The client, owned by the source (tests read its state).
  TPop3Client& Client() { return *Client_; }

 private:
  // Error_ from the client's last failure; stage tells what a refusal means.
  enum class TStage { Connect, Login, Mailbox };
  void Failed(TStage stage);
  // The number of id in the listing of this session; 0 when not listed.
  int NumberOf(const std::string& id);
  void Fetch(int number, TMessageDone done);
  // The number of id in this session: hint when UIDL hint gives id, else
  // from a listing; then(0) when it is not listed (Error() Protocol) or the
  // session failed (Error() says why).
  void Locate(const std::string& id, int hint, std::function<void(int number)> then);

  TAccount Account_;
  std::unique_ptr<TPop3Client> Client_;
  TListing Listing_;
  std::uint64_t Expected_ = 0;
  bool Listed_ = false;
  std::unordered_map<std::string_view, int> Numbers_;  // id -> number, made when first needed
  TSourceError Error_;
};

}  // namespace mavik
