#include "corpus.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corpus {

std::string Prepare(std::string_view file) {
  if (file.starts_with("From ")) {
    const auto cut = file.find('\n');
    file = cut == std::string_view::npos ? std::string_view{} : file.substr(cut + 1);
  }
  std::string text;
  text.reserve(file.size() + file.size() / 32);
  char previous = 0;
  for (const char c : file) {
    if (c == '\n' && previous != '\r') text += '\r';
    text += c;
    previous = c;
  }
  return text;
}

std::vector<Message> LoadFolder(const std::filesystem::path& folder, std::string_view prefix) {
  if (!std::filesystem::is_directory(folder))
    throw std::runtime_error("corpus folder " + folder.string() +
                             " is missing: run scripts/fetch-corpora");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".txt")
      files.push_back(entry.path().lexically_relative(folder));
  std::sort(files.begin(), files.end());
  std::vector<Message> messages;
  messages.reserve(files.size());
  for (const auto& rel : files) {
    std::ifstream in(folder / rel, std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + (folder / rel).string());
    messages.push_back({std::string(prefix) + "/" + rel.generic_string(), Prepare(raw)});
  }
  return messages;
}

std::vector<Message> Sample(std::vector<Message> all, std::size_t step) {
  if (step <= 1) return all;
  std::vector<Message> picked;
  for (std::size_t i = 0; i < all.size(); i += step) picked.push_back(std::move(all[i]));
  return picked;
}

std::filesystem::path CorporaRoot() { return MAVIK_CORPORA; }
std::filesystem::path SpamAssassinFolder() { return CorporaRoot() / "spamassassin" / "data"; }
std::filesystem::path PythonEmailFolder() { return CorporaRoot() / "python-email"; }

}  // namespace corpus
