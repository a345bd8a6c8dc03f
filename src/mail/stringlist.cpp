#include "mail/stringlist.h"

#include <cstring>

#include "mail/linesplitter.h"

namespace mail {

void TStringList::SetText(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul) text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  text_.clear();
  starts_.clear();
  text_.reserve(text.size() + 2);
  for (TLineSplitter lines(text, TLineRule::EveryBreak); lines.Valid(); lines.Advance()) {
    starts_.push_back(text_.size());
    text_.append(lines.Line());
    text_.append("\r\n", 2);
  }
}

void TStringList::Add(std::string_view line) {
  starts_.push_back(text_.size());
  text_.append(line);
  text_.append("\r\n", 2);
}

void TStringList::Insert(std::size_t i, std::string_view line) { Splice(i, 0, &line); }

void TStringList::Set(std::size_t i, std::string_view line) { Splice(i, 1, &line); }

void TStringList::Delete(std::size_t i) { Splice(i, 1, nullptr); }

void TStringList::Splice(std::size_t i, std::size_t removeCount, const std::string_view* line) {
  const std::size_t b = i < starts_.size() ? starts_[i] : text_.size();
  const std::size_t e = i + removeCount < starts_.size() ? starts_[i + removeCount] : text_.size();
  std::string replacement;
  if (line) {
    replacement.reserve(line->size() + 2);
    replacement.append(*line);
    replacement.append("\r\n", 2);
  }
  text_.replace(b, e - b, replacement);
  const std::ptrdiff_t delta =
      static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(e - b);
  starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i),
                starts_.begin() + static_cast<std::ptrdiff_t>(i + removeCount));
  std::size_t k = i;
  if (line) {
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(i), b);
    ++k;
  }
  for (; k < starts_.size(); ++k) starts_[k] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[k]) + delta);
}

}  // namespace mail
