// One message through the whole read path of the program and back: Fill, the
// part scan, SetTextHtml (normalisation), Rebuild, and Fill of the rebuilt
// source. Shared by the corpus tests and the fuzzer.
#pragma once

#include <string>
#include <string_view>

#include "mail/mailunit.h"

namespace corpus {

// The whole regenerated source of a message: its header lines, the empty line
// and the rebuilt body.
inline std::string WholeSource(mail::TMailMessage& message) {
  std::string source;
  for (const std::string_view line : message.Header)
    if (!line.empty()) {
      source += line;
      source += "\r\n";
    }
  source += "\r\n";
  source += message.MessageSource();
  return source;
}

struct RoundTrip {
  std::string plain;      // TextPlain after the first parse
  std::string fromName, fromAddress, subject;
  std::string rebuilt;    // WholeSource after SetTextHtml and Rebuild
  std::string plainAgain; // TextPlain after filling `rebuilt`
  std::string fromNameAgain, fromAddressAgain, subjectAgain;
};

// Errors the library reports for malformed input (mail::EMailError) leave the
// steps after them undone and propagate.
inline RoundTrip RunRoundTrip(std::string_view text) {
  RoundTrip r;
  mail::TMailMessage message;
  message.Reset();
  message.Fill(text);
  message.FindParts();
  r.plain = message.TextPlain.Text();
  r.fromName = message.GetFromName();
  r.fromAddress = message.GetFromAddress();
  r.subject = message.GetSubject();
  const std::string html =
      message.TextHtml.Empty() ? std::string("<html><body><p>Aper\xE7u</p></body></html>\r\n")
                               : message.TextHtml.Text();
  message.SetTextHtml(html);
  message.Rebuild();
  r.rebuilt = WholeSource(message);

  mail::TMailMessage again;
  again.Fill(r.rebuilt);
  again.FindParts();
  r.plainAgain = again.TextPlain.Text();
  r.fromNameAgain = again.GetFromName();
  r.fromAddressAgain = again.GetFromAddress();
  r.subjectAgain = again.GetSubject();
  return r;
}

}  // namespace corpus
