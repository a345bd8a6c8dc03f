#include "engine/sourcefactory.h"

namespace mavik {

std::unique_ptr<TMailSource> MakeMailSource(const TAccount& account, const TPop3Options& pop3,
                                            const TImapOptions& imap) {
  if (account.Protocol == TProtocol::Imap) return std::make_unique<TImapSource>(account, imap);
  return std::make_unique<TPop3Source>(account, pop3);
}

}  // namespace mavik
