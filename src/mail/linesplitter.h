// TLineSplitter: the one line splitter of the library and of the POP3 client.
// Plain C++20, no allocation: lines are views into the text, found with
// memchr.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace mail {

// Which bytes end a line. CR CR LF is one line end in the message model and
// in POP3 replies: servers that keep a message with CR LF line ends and turn
// each LF into CR LF when they send it (Courier, GNU Mailutils, popa3d)
// deliver it so; an mbox that already held CR CR LF comes as CR CR CR LF.
enum class TLineRule {
  // CR LF or CR CR LF; any other CR or LF is an ordinary byte of the line
  // (RFC 5322 section 2.1). The message model's rule: parsing, body decoding.
  CrLf,
  // CR LF, CR LF after any number of further CRs (CR CR LF, CR CR CR LF...),
  // a lone CR or a lone LF; LF CR is two line ends. The rule of POP3 replies.
  AnyBreak,
  // CR LF, a lone CR or a lone LF: CR CR LF is two line ends, LF CR too. The
  // rule of the string list's SetText.
  EveryBreak,
};

// Steps through the lines of a text. A line exists while its start lies
// inside the text: an empty text has no line, and a text that ends in a line
// break has no empty line after it. Offsets count from the start of the text;
// the text must outlive the splitter.
//
//   for (TLineSplitter lines(text, TLineRule::CrLf); lines.Valid(); lines.Advance()) use(lines.Line());
//   std::string_view line; while (lines.Next(line)) use(line);
class TLineSplitter {
public:
  // The splitter stands on the line that starts at `from` (no line when from
  // is at or past the end).
  TLineSplitter(std::string_view text, TLineRule rule, std::size_t from = 0) noexcept
      : d_(text.data()), n_(text.size()), rule_(rule) {
    Seek(from);
  }

  // Whether the splitter stands on a line.
  bool Valid() const noexcept { return start_ < n_; }
  // The current line without its line break.
  std::string_view Line() const noexcept { return {d_ + start_, end_ - start_}; }
  // The current line with its line break (if it has one).
  std::string_view LineWithBreak() const noexcept { return {d_ + start_, next_ - start_}; }
  // Offset of the current line's first byte (the text's size when not Valid).
  std::size_t Start() const noexcept { return start_; }
  // Offset of the current line's break, or the text's size when it has none.
  std::size_t End() const noexcept { return end_; }
  // Offset just past the current line's break: the next line's start.
  std::size_t NextStart() const noexcept { return next_; }
  // Moves to the next line.
  void Advance() noexcept { Seek(next_); }
  // When Valid: sets line to the current line, advances and returns true;
  // otherwise returns false.
  bool Next(std::string_view& line) noexcept {
    if (!Valid()) return false;
    line = Line();
    Advance();
    return true;
  }

private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t Find(char c, std::size_t from) const noexcept {
    if (from >= n_) return n_;
    const void* p = std::memchr(d_ + from, c, n_ - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d_) : n_;
  }

  // The length of the line end that starts with the CR at cr: 2 for CR LF, 3
  // for CR CR LF under CrLf, the CRs and the LF of CR ... CR LF under
  // AnyBreak, 1 for any other CR.
  std::size_t BreakAt(std::size_t cr) noexcept {
    if (cr + 1 < n_ && d_[cr + 1] == '\n') return 2;
    if (rule_ == TLineRule::CrLf) return cr + 2 < n_ && d_[cr + 1] == '\r' && d_[cr + 2] == '\n' ? 3 : 1;
    if (rule_ == TLineRule::EveryBreak || cr < lonelyCrs_) return 1;
    std::size_t p = cr + 1;
    while (p < n_ && d_[p] == '\r') ++p;
    if (p < n_ && d_[p] == '\n') return p + 1 - cr;
    // Each CR of this run is a line end of its own: the run is not read
    // again for each of them.
    lonelyCrs_ = p;
    return 1;
  }

  void Seek(std::size_t pos) noexcept {
    if (pos >= n_) {
      start_ = end_ = next_ = n_;
      return;
    }
    start_ = pos;
    if (rule_ == TLineRule::CrLf)
      SeekCrLf(pos);
    else
      SeekAnyBreak(pos);
  }

  void SeekCrLf(std::size_t p) noexcept {
    for (;;) {
      const std::size_t cr = Find('\r', p);
      if (cr + 1 >= n_) {
        end_ = next_ = n_;
        return;
      }
      const std::size_t size = BreakAt(cr);
      if (size > 1) {
        end_ = cr;
        next_ = cr + size;
        return;
      }
      p = cr + 1;
    }
  }

  // AnyBreak and EveryBreak. The next CR and LF are remembered across lines,
  // so that a text with only one kind of break is not searched for the other
  // at every line.
  void SeekAnyBreak(std::size_t pos) noexcept {
    if (cr_ == kNone || cr_ < pos) cr_ = Find('\r', pos);
    if (lf_ == kNone || lf_ < pos) lf_ = Find('\n', pos);
    end_ = cr_ < lf_ ? cr_ : lf_;
    if (end_ >= n_) {
      end_ = next_ = n_;
    } else {
      next_ = end_ + (d_[end_] == '\r' ? BreakAt(end_) : 1);
    }
  }

  const char* d_;
  std::size_t n_;
  TLineRule rule_;
  std::size_t start_ = 0, end_ = 0, next_ = 0;
  std::size_t cr_ = kNone, lf_ = kNone;  // AnyBreak, EveryBreak: next CR and LF at or after the last search
  std::size_t lonelyCrs_ = 0;  // AnyBreak: the CRs before this, from the last run read, are lone CRs
};

}  // namespace mail
