#include "mail/stringlist.h"

#include <cstring>

namespace mail {

namespace {

std::size_t FindByte(const char* data, std::size_t from, std::size_t end, char c) {
  if (from >= end) return end;
  const void* p = std::memchr(data + from, c, end - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - data) : end;
}

}  // namespace

void TStringList::SetText(std::string_view text) {
  const char* d = text.data();
  const std::size_t end = FindByte(d, 0, text.size(), '\0');
  text_.clear();
  starts_.clear();
  text_.reserve(end + 2);
  std::size_t cr = FindByte(d, 0, end, '\r');
  std::size_t lf = FindByte(d, 0, end, '\n');
  std::size_t i = 0;
  while (i < end) {
    if (cr < i) cr = FindByte(d, i, end, '\r');
    if (lf < i) lf = FindByte(d, i, end, '\n');
    const std::size_t j = cr < lf ? cr : lf;
    starts_.push_back(text_.size());
    text_.append(d + i, j - i);
    text_.append("\r\n", 2);
    if (j >= end) break;
    i = (d[j] == '\r' && j + 1 < end && d[j + 1] == '\n') ? j + 2 : j + 1;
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
