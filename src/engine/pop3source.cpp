#include "engine/pop3source.h"

#include <QTimer>

#include <algorithm>
#include <memory>

#include "engine/oauthtoken.h"
#include "net/pop3client.h"

namespace mavik {

namespace {

// A session id: " <number> <size>", the message's number and listed size.
// Another session can only trust it when its listing gives that number the
// same size (the nearest a server without ids lets anyone come to knowing
// the message is the same one).
std::string SessionId(int number, std::int64_t size) {
  return ' ' + std::to_string(number) + ' ' + std::to_string(size);
}

int SessionNumber(const std::string& id) {
  int number = 0;
  for (std::size_t i = 1; i < id.size() && id[i] != ' '; ++i) {
    if (id[i] < '0' || id[i] > '9' || number > 100000000) return 0;
    number = number * 10 + (id[i] - '0');
  }
  return number;
}

}  // namespace

TPop3Source::TPop3Source(const TAccount& account, const TPop3Options& options)
    : Account_(account), Client_(std::make_unique<TPop3Client>()) {
  Client_->Host = account.Host;
  Client_->Port = account.Port;
  Client_->UserName = account.UserName;
  Client_->Password = account.Password;
  Client_->Security = account.Security;
  if (account.Authentication == TAuthentication::OAuth2) Client_->Authentication = TPop3Authentication::OAuth2;
  Client_->DeleteOnRetrieve = false;
  Client_->Limits = options.Limits;
  Client_->SetTimeOut(options.TimeOut);
  Client_->AddCaCertificates(options.CaCertificates);
  Client_->Talk()->ClientSocket()->Socket()->TrustedCertificate = account.TrustedCertificate;
}

TPop3Source::~TPop3Source() { ForgetSecret(Client_->AccessToken); }

void TPop3Source::Failed(TStage stage) {
  Error_ = {};
  Error_.Reason = Client_->LastError();
  Error_.PipelineStalled = Client_->PipelineStalled();
  auto unreachable = [this](TUnreachable why) {
    Error_.Failure = TSourceFailure::Unreachable;
    Error_.Why = why;
  };
  switch (Client_->LastFailure()) {
    case TPop3Failure::None:
    case TPop3Failure::NotReady:
    case TPop3Failure::Refused:
      if (stage == TStage::Connect) {
        unreachable(TUnreachable::Greeting);
      } else if (stage == TStage::Login) {
        Error_.Failure = TSourceFailure::CredentialsRefused;
        Error_.CredentialsNamed = Client_->RefusalNamesCredentials();
      } else {
        Error_.Failure = TSourceFailure::Protocol;
      }
      break;
    case TPop3Failure::Lookup: unreachable(TUnreachable::Lookup); break;
    case TPop3Failure::Connection: unreachable(TUnreachable::Connection); break;
    case TPop3Failure::TimeOut: unreachable(TUnreachable::TimeOut); break;
    case TPop3Failure::Closed: unreachable(TUnreachable::Closed); break;
    case TPop3Failure::Temporary: Error_.Failure = TSourceFailure::TemporarilyRefused; break;
    case TPop3Failure::TokenRejected: Error_.Failure = TSourceFailure::TokenRejected; break;
    case TPop3Failure::NoSasl: Error_.Failure = TSourceFailure::NoOAuth; break;
    case TPop3Failure::TooLarge: Error_.Failure = TSourceFailure::TooLarge; break;
    case TPop3Failure::TooManyMessages:
    case TPop3Failure::Protocol: Error_.Failure = TSourceFailure::Protocol; break;
    case TPop3Failure::Tls:
    case TPop3Failure::NoStls: {
      Error_.Failure = TSourceFailure::SecurityRefused;
      Error_.Refused = RefusedCertificateOf(Client_->Host, *Client_->Talk()->ClientSocket()->Socket());
      break;
    }
  }
}

void TPop3Source::Open(TDone done) {
  Error_ = {};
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

void TPop3Source::UseAccessToken(std::string accessToken) {
  ForgetSecret(Client_->AccessToken);
  Client_->AccessToken = std::move(accessToken);
}

void TPop3Source::List(TDone done) {
  Error_ = {};
  Listing_ = {};
  Listed_ = false;
  Numbers_.clear();
  Client_->KnownUniqueIdsDigest = Expected_;
  // STAT and UIDL: the count and the ids are all a listing needs. Sizes
  // only make the session ids of messages without a usable UIDL id, for
  // which LIST follows.
  Client_->Stat([this, done = std::move(done)](bool counted) {
    if (!counted || Client_->MessageCount() < 0) {
      Failed(TStage::Mailbox);
      done(false);
      return;
    }
    auto take = [this, done](bool withIds, std::vector<std::string> ids) {
      const int count = Client_->MessageCount();
      ids.resize(static_cast<std::size_t>(count));
      const std::vector<std::int32_t>& sizes = Client_->MessageSizes();
      Listing_.Sizes.resize(ids.size(), 0);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + 1 < sizes.size()) Listing_.Sizes[i] = sizes[i + 1];
        if (ids[i].empty()) ids[i] = SessionId(static_cast<int>(i) + 1, Listing_.Sizes[i]);
      }
      Listing_.Ids = std::move(ids);
      Listing_.Digest = withIds ? Client_->UniqueIdsDigest() : 0;
      Listed_ = true;
      done(true);
    };
    // The sizes of the messages that have no id of the server's.
    auto withSizes = [this, take, done](bool withIds, std::vector<std::string> ids) {
      auto sized = std::make_shared<std::vector<std::string>>(std::move(ids));
      Client_->List([this, take, done, withIds, sized](bool listed) {
        if (!listed || Client_->MessageCount() < 0) {
          Failed(TStage::Mailbox);
          done(false);
          return;
        }
        take(withIds, std::move(*sized));
      });
    };
    if (Client_->MessageCount() == 0) {
      take(false, {});
      return;
    }
    Client_->ReadUniqueIds([this, take, withSizes, done](bool read) {
      // A server without UIDL vouches for no id: numbers for this session.
      if (!read && (Client_->LastFailure() != TPop3Failure::Refused || !Client_->Connected())) {
        Failed(TStage::Mailbox);
        done(false);
        return;
      }
      if (read && Client_->UniqueIdsUnchanged()) {
        // The server's replies are the same bytes as the expected ones.
        Listing_.Digest = Expected_;
        Listing_.Unchanged = true;
        Listed_ = true;
        done(true);
        return;
      }
      std::vector<std::string> ids;
      if (read) {
        ids = Client_->TakeUniqueIds();
        if (!ids.empty()) ids.erase(ids.begin());  // entry 0 names no message
      }
      ids.resize(static_cast<std::size_t>(Client_->MessageCount()));
      const bool allNamed = std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); });
      if (read && allNamed) {
        take(true, std::move(ids));
      } else {
        withSizes(read, std::move(ids));
      }
    });
  });
}

int TPop3Source::NumberOf(const std::string& id) {
  if (IsSessionId(id)) {
    const int number = SessionNumber(id);
    const bool same = number > 0 && static_cast<std::size_t>(number) <= Listing_.Count() &&
                      Listing_.Ids[static_cast<std::size_t>(number) - 1] == id;
    return same ? number : 0;
  }
  if (Numbers_.empty() && !Listing_.Ids.empty()) {
    Numbers_.reserve(Listing_.Ids.size());
    for (std::size_t i = 0; i < Listing_.Ids.size(); ++i) Numbers_.emplace(Listing_.Ids[i], static_cast<int>(i) + 1);
  }
  const auto found = Numbers_.find(id);
  return found == Numbers_.end() ? 0 : found->second;
}

void TPop3Source::FetchHeaders(const std::vector<std::string>& ids, THeaderEvent onEach, TDone done) {
  Error_ = {};
  std::vector<int> numbers;
  numbers.reserve(ids.size());
  // Numbers in the order of ids; an id that is not listed is reported as
  // not fetched.
  auto indexOf = std::make_shared<std::unordered_map<int, std::size_t>>();
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int number = NumberOf(ids[i]);
    if (number <= 0) {
      unknown.push_back(i);
      continue;
    }
    numbers.push_back(number);
    indexOf->emplace(number, i);
  }
  auto report = [this, indexOf, onEach](int number, bool fetched) {
    const auto found = indexOf->find(number);
    if (found == indexOf->end()) return;
    onEach(found->second, fetched ? &Client_->LastMessage() : nullptr);
  };
  auto finish = [this, unknown, onEach, done = std::move(done)](bool ok) {
    if (!ok) Failed(TStage::Mailbox);
    for (std::size_t i : unknown) onEach(i, nullptr);
    done(ok);
  };
  if (numbers.empty()) {
    Client_->ReadCapabilities([finish](bool) { finish(true); });
    return;
  }
  Client_->RetrieveHeaders(numbers, report, finish);
}

void TPop3Source::SendOneAtATime() { Client_->OneRequestAtATime = true; }

void TPop3Source::Locate(const std::string& id, int hint, std::function<void(int number)> then) {
  Error_ = {};
  auto fromListing = [this, id, then](bool) {
    // The listing also tells a message that is gone.
    if (!Listed_ && Error_.Failure != TSourceFailure::None) {
      then(0);
      return;
    }
    const int number = NumberOf(id);
    if (number <= 0) Error_ = {TSourceFailure::Protocol, TUnreachable::Connection, {}, {}};
    then(number);
  };
  // A session id is checked against this session's listing.
  if (hint <= 0 || IsSessionId(id)) {
    List(fromListing);
    return;
  }
  // The number may name another message by now: the id tells.
  Client_->UniqueId(hint, [this, id, hint, then, fromListing](bool ok, const std::string& given) {
    if (ok && given == id) {
      then(hint);
    } else if (!Client_->Connected()) {
      Failed(TStage::Mailbox);
      then(0);
    } else {
      List(fromListing);
    }
  });
}

void TPop3Source::FetchMessage(const std::string& id, int hint, TMessageDone done) {
  Locate(id, hint, [this, done](int number) {
    if (number <= 0) {
      done(false, {});
      return;
    }
    Fetch(number, done);
  });
}

void TPop3Source::DeleteMessage(const std::string& id, int hint, TDone done) {
  Locate(id, hint, [this, done](int number) {
    if (number <= 0) {
      done(false);
      return;
    }
    Client_->Delete(number, [this, done](bool ok) {
      if (!ok) Failed(TStage::Mailbox);
      done(ok);
    });
  });
}

void TPop3Source::Fetch(int number, TMessageDone done) {
  Client_->Peek(number, [this, done = std::move(done)](bool ok) {
    TFetchedMessage message;
    if (!ok && !Client_->LastMessageCut()) {
      Failed(TStage::Mailbox);
      done(false, std::move(message));
      return;
    }
    message.Bytes = Client_->LastMessage();
    message.Cut = Client_->LastMessageCut();
    message.MayBeMarkedRead = Client_->PeekUsedRetrieve();
    done(true, std::move(message));
  });
}

void TPop3Source::Close(TDone done) {
  Client_->Quit([this, done = std::move(done)](bool ok) {
    // Nothing of a session stays resident (a large message, the reply buffers).
    Client_->ReleaseMessage();
    if (!ok) Failed(TStage::Mailbox);
    done(ok);
  });
}

void TPop3Source::Abort() { Client_->Abort(); }

bool TPop3Source::Connected() const { return Client_->Connected() || Client_->Busy(); }

}  // namespace mavik
