// TStringList: the ordered list of lines used for header fields and for the
// decoded text bodies of a message.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// An ordered list of byte lines. The lines live in one buffer, each followed
// by CR LF, so Text() costs nothing and reading a line allocates nothing.
// A line may itself hold a lone CR or LF (header entries do); Text() then does
// not split back into the same lines.
class TStringList {
public:
  TStringList() = default;
  explicit TStringList(std::string_view text) { SetText(text); }

  // The lines, each followed by CR LF; empty for an empty list.
  const std::string& Text() const noexcept { return text_; }

  // Replaces the lines by those of `text`: lines end at CR LF, at a lone CR
  // or at a lone LF; a NUL byte ends the text; a final line break adds no
  // empty line.
  void SetText(std::string_view text);

  std::size_t Count() const noexcept { return starts_.size(); }
  bool Empty() const noexcept { return starts_.empty(); }

  // Line i without its CR LF; valid until the list changes. i < Count().
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t b = starts_[i];
    const std::size_t e = (i + 1 < starts_.size() ? starts_[i + 1] : text_.size()) - 2;
    return std::string_view(text_).substr(b, e - b);
  }

  void Add(std::string_view line);
  void Insert(std::size_t i, std::string_view line);  // i <= Count()
  void Set(std::size_t i, std::string_view line);     // i < Count()
  void Delete(std::size_t i);                         // i < Count()
  void Clear() noexcept {
    text_.clear();
    starts_.clear();
  }

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const TStringList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }

  private:
    const TStringList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, Count()}; }

  bool operator==(const TStringList& o) const { return starts_ == o.starts_ && text_ == o.text_; }

private:
  void Splice(std::size_t i, std::size_t removeCount, const std::string_view* line);

  std::string text_;                // every line followed by CR LF
  std::vector<std::size_t> starts_;  // offset of each line in text_
};

}  // namespace mail
