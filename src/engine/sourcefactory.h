// The one choice of a mail source by the account's protocol.
#pragma once
#include <memory>

#include "engine/imapsource.h"
#include "engine/pop3source.h"

namespace mavik {

// A POP3 source with pop3 or an IMAP source with imap, as account's
// protocol says.
std::unique_ptr<TMailSource> MakeMailSource(const TAccount& account, const TPop3Options& pop3,
                                            const TImapOptions& imap);

// The server of protocol keeps a read state of its own (IMAP's \Seen
// flag), which TMailSource::MarkMessageRead sets; a POP3 server has none.
constexpr bool KeepsReadState(TProtocol protocol) { return protocol == TProtocol::Imap; }

}  // namespace mavik
