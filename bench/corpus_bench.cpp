// Reading the sender name, the subject and the text/plain body of every
// message of the SpamAssassin corpus, held in memory with CR LF line ends:
// this library, GMime 3 for comparison, and a scan for line ends as the limit
// that no parser can beat. Each iteration is one pass over the whole corpus.
#include <benchmark/benchmark.h>

#include <gmime/gmime.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "mail/mailunit.h"

namespace {

const std::vector<corpus::Message>& Corpus() {
  static const std::vector<corpus::Message> messages =
      corpus::LoadFolder(corpus::SpamAssassinFolder(), "spamassassin");
  return messages;
}

void Account(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& m : Corpus()) bytes += m.text.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(Corpus().size()) * state.iterations());
}

void BM_LineEndScan(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const auto& m : Corpus()) {
      const char* p = m.text.data();
      const char* const end = p + m.text.size();
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  Account(state);
}
BENCHMARK(BM_LineEndScan)->Unit(benchmark::kMillisecond);

// What the program does with each retrieved message: Fill, the part scan and
// the three fields it shows.
void BM_Mavik(benchmark::State& state) {
  mail::TMailMessage message;
  for (auto _ : state) {
    std::size_t fields = 0;
    for (const auto& m : Corpus()) {
      try {
        message.Reset();
        message.Fill(m.text);
        message.FindParts();
        fields += message.GetFromName().size() + message.GetSubject().size() +
                  message.TextPlain.Text().size();
      } catch (const mail::EMailError&) {
        // a malformed uuencoded block: the program reports it and goes on
      }
    }
    benchmark::DoNotOptimize(fields);
  }
  Account(state);
}
BENCHMARK(BM_Mavik)->Unit(benchmark::kMillisecond);

// The first text/plain leaf that is not an attachment, decoded from its
// transfer encoding (charset left alone, as this library does).
GMimeObject* FirstTextPlain(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i)
      if (GMimeObject* found = FirstTextPlain(g_mime_multipart_get_part(multipart, i))) return found;
    return nullptr;
  }
  if (!GMIME_IS_PART(object)) return nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr || !g_mime_content_type_is_type(type, "text", "plain")) return nullptr;
  if (g_mime_part_is_attachment(GMIME_PART(object))) return nullptr;
  return object;
}

void BM_GMime(benchmark::State& state) {
  g_mime_init();
  for (auto _ : state) {
    std::size_t fields = 0;
    for (const auto& m : Corpus()) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.text.data(), m.text.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (message != nullptr) {
        InternetAddressList* from = g_mime_message_get_from(message);
        if (from != nullptr && internet_address_list_length(from) > 0) {
          const char* name = internet_address_get_name(internet_address_list_get_address(from, 0));
          fields += name != nullptr ? std::strlen(name) : 0;
        }
        const char* subject = g_mime_message_get_subject(message);
        fields += subject != nullptr ? std::strlen(subject) : 0;
        if (GMimeObject* body = FirstTextPlain(g_mime_message_get_mime_part(message))) {
          GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(body));
          if (content != nullptr) {
            GMimeStream* decoded = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(content, decoded);
            fields += g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded))->len;
            g_object_unref(decoded);
          }
        }
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(fields);
  }
  Account(state);
}
BENCHMARK(BM_GMime)->Unit(benchmark::kMillisecond);

}  // namespace
