#include "engine/imapsource.h"

#include <QPointer>

#include <charconv>
#include <unordered_map>

#include "engine/oauthtoken.h"
#include "net/imapclient.h"

namespace mavik {

std::string ImapId(std::uint32_t uidValidity, std::uint32_t uid) {
  return std::to_string(uidValidity) + '.' + std::to_string(uid);
}

std::optional<std::uint32_t> ImapUid(std::string_view id, std::uint32_t uidValidity) {
  const std::size_t dot = id.find('.');
  if (dot == std::string_view::npos || uidValidity == 0) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    if (text.empty() || text.front() == '0') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  if (number(id.substr(0, dot)) != uidValidity) return std::nullopt;
  return number(id.substr(dot + 1));
}

TImapSource::TImapSource(const TAccount& account, const TImapOptions& options)
    : Account_(account), Options_(options), Client_(std::make_unique<TImapClient>()) {
  Client_->Host = account.Host;
  Client_->Port = account.Port;
  Client_->UserName = account.UserName;
  Client_->Password = account.Password;
  Client_->Security = account.Security;
  Client_->Authentication = account.Authentication;
  Client_->Limits = options.Limits;
  Client_->SetTimeOut(options.TimeOut);
  Client_->AddCaCertificates(options.CaCertificates);
  Client_->Talk()->ClientSocket()->Socket()->TrustedCertificate = account.TrustedCertificate;
  Renewal_.setSingleShot(true);
  QObject::connect(&Renewal_, &QTimer::timeout, Client_.get(), [this] {
    if (Watching_) Client_->StopIdle();
  });
}

TImapSource::~TImapSource() { ForgetSecret(Client_->AccessToken); }

void TImapSource::Failed(TStage stage) {
  Error_ = {};
  Error_.Reason = Client_->LastError();
  auto unreachable = [this](TUnreachable why) {
    Error_.Failure = TSourceFailure::Unreachable;
    Error_.Why = why;
  };
  switch (Client_->LastFailure()) {
    case TImapFailure::None:
    case TImapFailure::NotReady:
    case TImapFailure::Refused:
      if (stage == TStage::Action) {
        // The server would not make the change (a mailbox given read-only,
        // a NO to STORE or MOVE): told with the client's sentence; nothing
        // says the message is gone.
        Error_.Failure = TSourceFailure::TemporarilyRefused;
      } else if (stage == TStage::Connect) {
        unreachable(TUnreachable::Greeting);
      } else if (stage == TStage::Login) {
        // A NO to LOGIN or AUTHENTICATE judges the credentials (RFC 3501
        // section 6.2.3; RFC 5530's codes of another cause are Temporary).
        Error_.Failure = TSourceFailure::CredentialsRefused;
        Error_.CredentialsNamed = true;
      } else {
        Error_.Failure = TSourceFailure::Protocol;
      }
      break;
    case TImapFailure::Lookup: unreachable(TUnreachable::Lookup); break;
    case TImapFailure::Connection: unreachable(TUnreachable::Connection); break;
    case TImapFailure::TimeOut: unreachable(TUnreachable::TimeOut); break;
    case TImapFailure::Closed: unreachable(TUnreachable::Closed); break;
    case TImapFailure::Temporary: Error_.Failure = TSourceFailure::TemporarilyRefused; break;
    case TImapFailure::TokenRejected: Error_.Failure = TSourceFailure::TokenRejected; break;
    case TImapFailure::NoSasl: Error_.Failure = TSourceFailure::NoOAuth; break;
    case TImapFailure::TooLarge: Error_.Failure = TSourceFailure::TooLarge; break;
    case TImapFailure::Gone:
    case TImapFailure::Protocol: Error_.Failure = TSourceFailure::Protocol; break;
    case TImapFailure::Tls:
    case TImapFailure::NoStartTls:
    case TImapFailure::LoginDisabled: {
      Error_.Failure = TSourceFailure::SecurityRefused;
      Error_.Refused = RefusedCertificateOf(Client_->Host, *Client_->Talk()->ClientSocket()->Socket());
      break;
    }
  }
}

void TImapSource::Unwatch() {
  Watching_ = false;
  Changed_ = nullptr;
  Lost_ = nullptr;
  Renewal_.stop();
  ++WatchRun_;
}

void TImapSource::Open(TDone done) {
  Unwatch();
  Error_ = {};
  if (Client_->LoggedIn()) {
    QTimer::singleShot(0, Client_.get(), [done = std::move(done)] { done(true); });
    return;
  }
  Client_->Connect([this, done = std::move(done)](bool connected) {
    if (!connected) {
      Failed(TStage::Connect);
      done(false);
      return;
    }
    Client_->Login([this, done](bool loggedIn) {
      ForgetSecret(Client_->AccessToken);
      if (!loggedIn) Failed(TStage::Login);
      done(loggedIn);
    });
  });
}

void TImapSource::UseAccessToken(std::string accessToken) {
  ForgetSecret(Client_->AccessToken);
  Client_->AccessToken = std::move(accessToken);
}

void TImapSource::List(TDone done) {
  Unwatch();
  Error_ = {};
  Listing_ = {};
  // EXAMINE each time: it tells the UIDVALIDITY of this listing.
  Client_->ExamineInbox([this, done = std::move(done)](bool examined) {
    if (!examined) {
      Failed(TStage::Mailbox);
      done(false);
      return;
    }
    Client_->SearchUnseen([this, done](bool searched) {
      if (!searched) {
        Failed(TStage::Mailbox);
        done(false);
        return;
      }
      const std::uint32_t validity = Client_->UidValidity();
      const std::vector<std::uint32_t>& uids = Client_->Uids();
      Listing_.Ids.reserve(uids.size());
      for (const std::uint32_t uid : uids) Listing_.Ids.push_back(ImapId(validity, uid));
      Listing_.Sizes.assign(uids.size(), 0);
      done(true);
    });
  });
}

void TImapSource::FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) {
  Unwatch();
  Error_ = {};
  auto indexOf = std::make_shared<std::unordered_map<std::uint32_t, std::size_t>>();
  auto given = std::make_shared<std::vector<bool>>(ids.size(), false);
  std::vector<std::uint32_t> uids;
  uids.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint32_t> uid = ImapUid(ids[i], Client_->UidValidity());
    if (!uid || !indexOf->emplace(*uid, i).second) continue;
    uids.push_back(*uid);
  }
  auto finish = [this, given, onEach, done = std::move(done)](bool ok) {
    if (!ok) Failed(TStage::Mailbox);
    // What the server did not give is reported unknown, after the rest.
    if (ok) {
      for (std::size_t i = 0; i < given->size(); ++i) {
        if (!(*given)[i]) onEach(i, nullptr);
      }
    }
    done(ok);
  };
  if (uids.empty()) {
    Client_->Noop(finish);
    return;
  }
  Client_->FetchHeaders(
      uids,
      [indexOf, given, onEach](const TImapHeader& header) {
        const auto found = indexOf->find(header.Uid);
        if (found == indexOf->end() || (*given)[found->second]) return;
        (*given)[found->second] = true;
        onEach(found->second, &header.Header);
      },
      finish);
}

void TImapSource::FetchMessage(const std::string& id, int /*hint*/, TMessageDone done) {
  Unwatch();
  Error_ = {};
  auto fetch = [this, id, done](bool examined) {
    if (!examined) {
      Failed(TStage::Mailbox);
      done(false, {});
      return;
    }
    const std::optional<std::uint32_t> uid = ImapUid(id, Client_->UidValidity());
    if (!uid) {
      // The mailbox has new UIDs: the id names no message any more.
      Error_ = {TSourceFailure::Protocol, TUnreachable::Connection, {}, {}};
      done(false, {});
      return;
    }
    Client_->FetchMessage(*uid, [this, done](bool ok) {
      TFetchedMessage message;
      if (!ok) {
        Failed(TStage::Mailbox);
        done(false, std::move(message));
        return;
      }
      message.Bytes = Client_->LastMessage();
      message.Cut = Client_->LastMessageCut();
      done(true, std::move(message));
    });
  };
  if (Client_->Examined()) {
    QTimer::singleShot(0, Client_.get(), [fetch] { fetch(true); });
  } else {
    Client_->ExamineInbox(fetch);
  }
}

void TImapSource::ChangeMessage(const std::string& id, std::function<void(std::uint32_t uid, TDone done)> change,
                                TDone done) {
  Unwatch();
  Error_ = {};
  Client_->SelectInbox([this, id, change = std::move(change), done = std::move(done)](bool selected) {
    if (!selected) {
      Failed(TStage::Action);
      done(false);
      return;
    }
    const std::optional<std::uint32_t> uid = ImapUid(id, Client_->UidValidity());
    if (!uid) {
      // The mailbox has new UIDs: the id names no message any more.
      Error_ = {TSourceFailure::Protocol, TUnreachable::Connection, {}, {}};
      done(false);
      return;
    }
    change(*uid, done);
  });
}

void TImapSource::DeleteMessage(const std::string& id, int /*hint*/, TDone done) {
  ChangeMessage(
      id,
      [this](std::uint32_t uid, TDone done) {
        auto ended = [this, done](bool ok) {
          if (!ok) Failed(TStage::Action);
          done(ok);
        };
        auto expunge = [this, uid, done, ended] {
          if (!Client_->HasCapability("UIDPLUS")) {
            Error_ = {};
            Error_.Failure = TSourceFailure::TemporarilyRefused;
            Error_.Reason = QStringLiteral("Le serveur %1 ne permet pas de supprimer un seul message : "
                                           "rien n'a été supprimé")
                                .arg(Account_.Host);
            done(false);
            return;
          }
          Client_->AddFlag(uid, "\\Deleted", [this, uid, done, ended](bool flagged) {
            if (!flagged) {
              ended(false);
              return;
            }
            Client_->ExpungeUid(uid, [this, uid, done, ended](bool expunged) {
              if (expunged || !Client_->Connected()) {
                ended(expunged);
                return;
              }
              Failed(TStage::Action);
              // The message stays: so its flag goes back as it was.
              Client_->RemoveFlag(uid, "\\Deleted", [this, done, error = Error_](bool) {
                Error_ = error;
                done(false);
              });
            });
          });
        };
        if (!Client_->HasCapability("MOVE") || !Client_->HasCapability("SPECIAL-USE")) {
          expunge();
          return;
        }
        Client_->FindTrash([this, uid, expunge, ended](bool listed) {
          if (!Client_->Connected()) {
            ended(false);
            return;
          }
          if (!listed || Client_->TrashMailbox().empty()) {
            expunge();
            return;
          }
          Client_->MoveUid(uid, Client_->TrashMailbox(), ended);
        });
      },
      std::move(done));
}

void TImapSource::MarkMessageRead(const std::string& id, int /*hint*/, TDone done) {
  ChangeMessage(
      id,
      [this](std::uint32_t uid, TDone done) {
        Client_->AddFlag(uid, "\\Seen", [this, done](bool ok) {
          if (!ok) Failed(TStage::Action);
          done(ok);
        });
      },
      std::move(done));
}

void TImapSource::Close(TDone done) {
  Unwatch();
  Client_->Logout([done = std::move(done)](bool) { done(true); });
}

void TImapSource::Abort() {
  Unwatch();
  Client_->Abort();
}

bool TImapSource::Connected() const { return Client_->Connected() || Client_->Busy(); }

std::string TImapSource::CacheProtocol() const {
  return std::string(kImapProtocol) + ' ' + std::to_string(Client_->UidValidity());
}

bool TImapSource::Watch(std::function<void()> changed, std::function<void()> lost) {
  if (!Client_->LoggedIn() || !Client_->Examined() || !Client_->HasCapability("IDLE")) return false;
  Unwatch();
  Changed_ = std::move(changed);
  Lost_ = std::move(lost);
  Watching_ = true;
  StartIdle();
  return true;
}

void TImapSource::StartIdle() {
  const std::uint64_t run = WatchRun_;
  Client_->Idle(
      [this, run](const TImapIdleEvent&) {
        if (run != WatchRun_ || !Watching_) return;
        if (Changed_) Changed_();
      },
      [this, run](bool ok) {
        if (run != WatchRun_ || !Watching_) return;
        if (ok) {
          // DONE of the renewal answered: idle again.
          StartIdle();
          return;
        }
        Failed(TStage::Mailbox);
        std::function<void()> lost = std::move(Lost_);
        Unwatch();
        Client_->Abort();
        if (lost) lost();
      });
  Renewal_.start(Options_.IdleRenewal);
}

}  // namespace mavik
