// Loading of the fetched mail corpora (scripts/fetch-corpora) for the corpus
// tests, the fuzzer seeds and the benchmark.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corpus {

struct Message {
  std::string name;  // "<corpus>/<path relative to the corpus folder>"
  std::string text;  // prepared as a POP3 client hands it over (see Prepare)
};

// The text of a corpus file as a mailbox would deliver it: a leading mbox
// "From " line is removed and every LF that is not preceded by CR becomes CR LF.
std::string Prepare(std::string_view file);

// Every *.txt file below folder, sorted by relative path, each prepared; the
// names start with prefix and "/". Throws std::runtime_error when the folder
// does not exist (the corpora were not fetched).
std::vector<Message> LoadFolder(const std::filesystem::path& folder, std::string_view prefix);

// Every step-th message, starting with the first (step 1: all of them).
std::vector<Message> Sample(std::vector<Message> all, std::size_t step);

// The folder that scripts/fetch-corpora fills (.cache/corpora of the source tree).
std::filesystem::path CorporaRoot();

// The SpamAssassin folders (easy-ham-1, ...) and the Python email examples.
std::filesystem::path SpamAssassinFolder();
std::filesystem::path PythonEmailFolder();

}  // namespace corpus
