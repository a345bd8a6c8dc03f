// Feeds one input to the codecs and the header field utilities and checks
// the properties that hold for every input: encoders round-trip, the run list
// agrees with the byte decoding, the line readers cover the text and leave the
// buffer as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailunit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename F>
void IgnoringUUErrors(F f) {
  try {
    f();
  } catch (const mail::EMailError& e) {
    Check(std::string_view(e.what()) == "UUCODE message format error");
  }
}

// Decodes base64 line by line, as a body decoder does.
std::string DecodeBase64Lines(std::string_view encoded) {
  std::string out;
  for (mail::TLineSplitter l(encoded, mail::TLineRule::CrLf); l.Valid(); l.Advance())
    out += mail::DecodeBase64(mail::TrimSpaces(l.LineWithBreak()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Codecs.
  Check(mail::DecodeQuotedPrintableText(mail::EncodeQuotedPrintableText(input)) == input);
  (void)mail::DecodeQuotedPrintableText(input);
  const std::string b64 = mail::EncodeBase64Stream(input);
  Check(DecodeBase64Lines(b64) == input);
  Check(mail::DecodeBase64(input).size() <= input.size() / 4 * 3);
  IgnoringUUErrors([&] { Check(mail::DecodeUULine(input).size() <= 45); });
  IgnoringUUErrors([&] { (void)mail::DecodeUUBlock(input); });

  // Encoded words: the run list concatenated is the byte decoding.
  IgnoringUUErrors([&] {
    const std::string decoded = mail::DecodeEncodedWords(input);
    std::string joined;
    const auto runs = mail::DecodeEncodedWordRuns(input);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Check(!runs[i].Bytes.empty());
      joined += runs[i].Bytes;
    }
    Check(joined == decoded);
  });

  // Header lines: the input split at its first NUL into a line and an argument.
  const std::size_t cut = input.find('\0');
  const std::string_view line = input.substr(0, cut);
  const std::string_view arg = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  if (line.empty() || line.front() != ' ') {
    const std::string normalized = mail::NormalizeHeaderLine(line);
    Check(mail::NormalizeHeaderLine(normalized) == normalized);
  }
  (void)mail::GetLineValue(line);
  (void)mail::GetLineParam(line, arg);
  const std::string withValue = mail::SetLineValue(line, arg);
  const std::string withParam = mail::SetLineParam(line, arg, "v");
  (void)mail::GetLineParam(withParam, arg);
  (void)mail::IsIPAddress(line);
  mail::TStringList list;
  list.Add(line);
  list.Add(withValue);
  list.Add(withParam);
  Check(mail::FindHeaderLine(&list, arg, 0) < 3);

  // A header's From and Subject read from its From, Subject and
  // Content-Type entries alone are those of the whole header.
  {
    static constexpr std::string_view kRead[] = {"From", "Subject", "Content-Type"};
    const std::string entries = mail::HeaderEntriesNamed(input, kRead);
    Check(entries.size() <= input.size());
    mail::TMailMessage whole;
    mail::TMailMessage part;
    bool wholeFailed = false;
    bool partFailed = false;
    try {
      whole.Fill(input, true);
    } catch (const mail::EMailError&) {
      wholeFailed = true;
    }
    try {
      part.Fill(entries, true);
    } catch (const mail::EMailError&) {
      partFailed = true;
    }
    if (input.size() <= whole.ParseLimits.MaxHeaderBytes && !wholeFailed && !partFailed) {
      Check(whole.HeaderValue("From") == part.HeaderValue("From"));
      Check(whole.GetFromNameRuns() == part.GetFromNameRuns());
      Check(whole.GetSubjectRuns() == part.GetSubjectRuns());
    }
  }

  // The line splitter: under either rule the lines and their breaks make up
  // the text, and no line holds a break of its rule.
  for (const mail::TLineRule rule : {mail::TLineRule::CrLf, mail::TLineRule::AnyBreak, mail::TLineRule::EveryBreak}) {
    std::string rebuilt;
    for (mail::TLineSplitter l(input, rule); l.Valid(); l.Advance()) {
      // Every line but the last one ends in a break.
      Check(l.Start() <= l.End() && l.End() <= l.NextStart());
      Check(l.End() < l.NextStart() || l.End() == input.size());
      const std::string_view line = l.Line();
      Check(rule == mail::TLineRule::CrLf ? line.find("\r\n") == std::string_view::npos
                                          : line.find_first_of("\r\n") == std::string_view::npos);
      rebuilt += l.LineWithBreak();
    }
    Check(rebuilt == input);
  }
  return 0;
}
