#include "mail/codecs.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "mail/mailerror.h"

namespace mail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an upper-case hexadecimal digit, -1 for anything else.
constexpr std::array<std::int8_t, 256> MakeHexTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) table['A' + i] = static_cast<std::int8_t>(10 + i);
  return table;
}
constexpr auto kHexValue = MakeHexTable();

constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kOther = 65;

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kOther;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  table['='] = kPad;
  return table;
}
constexpr auto kBase64Value = MakeBase64Table();

constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Value of a uuencode character, -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> MakeUUTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '!'; c <= '_'; ++c) table[c] = static_cast<std::int8_t>(c - 0x20);
  table['`'] = 0;
  table[' '] = 0;
  return table;
}
constexpr auto kUUValue = MakeUUTable();

[[noreturn]] void ThrowUUError() { throw EMailError("UUCODE message format error"); }

}  // namespace

std::string DecodeQuotedPrintableText(std::string_view text) {
  std::string out(text.size(), '\0');
  char* dst = out.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
    if (eq == nullptr) eq = end;
    std::memcpy(dst, p, static_cast<std::size_t>(eq - p));
    dst += eq - p;
    if (eq == end) break;
    const std::ptrdiff_t after = end - eq - 1;  // bytes that follow the "="
    p = eq + 1;
    if (after >= 2) {
      const int hi = kHexValue[static_cast<unsigned char>(eq[1])];
      const int lo = kHexValue[static_cast<unsigned char>(eq[2])];
      if ((hi | lo) >= 0) {
        *dst++ = static_cast<char>(hi * 16 + lo);
        p = eq + 3;
        continue;
      }
      if ((eq[1] == '\r' && eq[2] == '\n') || (eq[1] == '\n' && eq[2] == '\r')) {
        p = eq + 3;
        continue;
      }
    }
    if (after == 0) break;  // a final "=" is removed
    const char c = eq[1];
    const bool pairFollows = after >= 2 && ((c == '\r' && eq[2] == '\n') || (c == '\n' && eq[2] == '\r'));
    if ((c == '\r' || c == '\n') && !pairFollows) {
      p = eq + 2;
      continue;
    }
    *dst++ = '=';
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::string EncodeQuotedPrintableText(std::string_view text) {
  // Worst case: every byte escaped, and a soft break after every 72 columns.
  std::string out(text.size() * 3 + (text.size() * 3 / 72 + 1) * 3, '\0');
  char* dst = out.data();
  int count = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x7F || c == '=') {
      dst[0] = '=';
      dst[1] = kHexDigits[c >> 4];
      dst[2] = kHexDigits[c & 0x0F];
      dst += 3;
      count += 3;
    } else {
      *dst++ = ch;
      count = c == '\r' ? 0 : count + 1;
    }
    if (count >= 72) {
      dst[0] = '=';
      dst[1] = '\r';
      dst[2] = '\n';
      dst += 3;
      count = 0;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::string DecodeBase64(std::string_view text) {
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < groups; ++g, src += 4) {
    const std::uint8_t a = kBase64Value[src[0]];
    const std::uint8_t b = kBase64Value[src[1]];
    const std::uint8_t c = kBase64Value[src[2]];
    const std::uint8_t d = kBase64Value[src[3]];
    if ((a | b | c | d) < 64) {
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      dst[0] = static_cast<unsigned char>(v >> 16);
      dst[1] = static_cast<unsigned char>(v >> 8);
      dst[2] = static_cast<unsigned char>(v);
      dst += 3;
      continue;
    }
    // A group of white space only (the spaces and CR LF that may end a line)
    // is layout, not data.
    if (IsBlank(src[0]) && IsBlank(src[1]) && IsBlank(src[2]) && IsBlank(src[3])) continue;
    // Padding and characters outside the alphabet count as 0.
    const std::uint8_t va = a < 64 ? a : 0;
    const std::uint8_t vb = b < 64 ? b : 0;
    std::uint8_t vc = c < 64 ? c : 0;
    std::uint8_t vd = d < 64 ? d : 0;
    int keep = 3;
    if (c == kPad) {
      keep = 1;
      vc = 0;
      vd = 0;
    } else if (d == kPad) {
      keep = 2;
      vd = 0;
    } else if (a == kPad) {
      keep = 0;
    }
    const unsigned char bytes[3] = {
        static_cast<unsigned char>((va << 2) | (vb >> 4)),
        static_cast<unsigned char>(((vb & 0x0F) << 4) | (vc >> 2)),
        static_cast<unsigned char>(((vc & 0x03) << 6) | vd),
    };
    for (int i = 0; i < keep; ++i) *dst++ = bytes[i];
  }
  out.resize(static_cast<std::size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string EncodeBase64Stream(std::string_view source) {
  constexpr std::size_t kLineChars = 76;
  constexpr std::size_t kLineBytes = 57;
  const std::size_t chars = (source.size() + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineChars - 1) / kLineChars;
  std::string out(chars + 2 * lines, '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  std::size_t left = source.size();
  auto group = [&dst](const unsigned char* s) {
    const std::uint32_t v = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
    dst[0] = kBase64Alphabet[v >> 18];
    dst[1] = kBase64Alphabet[(v >> 12) & 63];
    dst[2] = kBase64Alphabet[(v >> 6) & 63];
    dst[3] = kBase64Alphabet[v & 63];
    dst += 4;
  };
  for (; left >= kLineBytes; left -= kLineBytes) {
    for (std::size_t i = 0; i < kLineBytes; i += 3, src += 3) group(src);
    dst[0] = '\r';
    dst[1] = '\n';
    dst += 2;
  }
  if (left == 0) return out;
  for (; left >= 3; left -= 3, src += 3) group(src);
  if (left == 1) {
    dst[0] = kBase64Alphabet[src[0] >> 2];
    dst[1] = kBase64Alphabet[(src[0] & 0x03) << 4];
    dst[2] = '=';
    dst[3] = '=';
    dst += 4;
  } else if (left == 2) {
    dst[0] = kBase64Alphabet[src[0] >> 2];
    dst[1] = kBase64Alphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
    dst[2] = kBase64Alphabet[(src[1] & 0x0F) << 2];
    dst[3] = '=';
    dst += 4;
  }
  dst[0] = '\r';
  dst[1] = '\n';
  return out;
}

int UUCharValue(char c) {
  const int v = kUUValue[static_cast<unsigned char>(c)];
  if (v < 0) ThrowUUError();
  return v;
}

namespace {

// Appends the bytes of one uuencoded line to out.
void AppendUULine(std::string_view line, std::string& out) {
  if (line.empty()) return;
  int n = UUCharValue(line[0]);
  // A count above 45 is taken as 45: a line never carries more.
  if (n > 45) n = 45;
  const std::string_view data = line.substr(1);
  const std::size_t available = data.size() < 60 ? data.size() : 60;
  // The 60 six-bit values of a full line; characters that are not there count as 0.
  unsigned char values[60] = {};
  for (std::size_t i = 0; i < available; ++i) {
    const std::int8_t v = kUUValue[static_cast<unsigned char>(data[i])];
    if (v < 0) ThrowUUError();
    values[i] = static_cast<unsigned char>(v);
  }
  if (n == 45 && data.size() < 60) ThrowUUError();
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(n));
  char* dst = out.data() + old;
  for (int i = 0, k = 0; k < n; i += 4) {
    const unsigned char bytes[3] = {
        static_cast<unsigned char>((values[i] << 2) | (values[i + 1] >> 4)),
        static_cast<unsigned char>((values[i + 1] << 4) | (values[i + 2] >> 2)),
        static_cast<unsigned char>((values[i + 2] << 6) | values[i + 3]),
    };
    for (int j = 0; j < 3 && k < n; ++j, ++k) *dst++ = static_cast<char>(bytes[j]);
  }
}

}  // namespace

std::string DecodeUULine(std::string_view line) {
  std::string out;
  AppendUULine(line, out);
  return out;
}

std::string DecodeUUBlock(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find("\r\n", start);
    const std::size_t next = stop == std::string_view::npos ? text.size() : stop + 2;
    if (stop == std::string_view::npos) stop = text.size();
    if (stop > start) AppendUULine(text.substr(start, stop - start), out);
    start = next;
  }
  return out;
}

}  // namespace mail
