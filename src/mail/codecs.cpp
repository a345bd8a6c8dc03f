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

[[noreturn]] void ThrowUUError() { throw EMailError("UUCODE message format error"); }

}  // namespace

std::string DecodeQuotedPrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
    if (eq == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, eq);
    const std::ptrdiff_t after = end - eq - 1;  // bytes that follow the "="
    if (after >= 2) {
      const int hi = kHexValue[static_cast<unsigned char>(eq[1])];
      const int lo = kHexValue[static_cast<unsigned char>(eq[2])];
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        p = eq + 3;
        continue;
      }
      if ((eq[1] == '\r' && eq[2] == '\n') || (eq[1] == '\n' && eq[2] == '\r')) {
        p = eq + 3;
        continue;
      }
    }
    if (after >= 1) {
      const char c = eq[1];
      const char next = after >= 2 ? eq[2] : '\0';
      if ((c == '\r' && !(after >= 2 && next == '\n')) || (c == '\n' && !(after >= 2 && next == '\r'))) {
        p = eq + 2;
        continue;
      }
      out.push_back('=');
      p = eq + 1;
      continue;
    }
    // A final "=" is removed.
    p = eq + 1;
  }
  return out;
}

std::string EncodeQuotedPrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  int count = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x7F || c == '=') {
      const char escape[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      out.append(escape, 3);
      count += 3;
    } else {
      out.push_back(ch);
      count = c == '\r' ? 0 : count + 1;
    }
    if (count >= 72) {
      out.append("=\r\n", 3);
      count = 0;
    }
  }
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
  const std::size_t chars = (source.size() + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineChars - 1) / kLineChars;
  std::string out(chars + 2 * lines, '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  std::size_t left = source.size();
  std::size_t column = 0;
  auto put4 = [&](char c0, char c1, char c2, char c3) {
    dst[0] = c0;
    dst[1] = c1;
    dst[2] = c2;
    dst[3] = c3;
    dst += 4;
    column += 4;
    if (column == kLineChars) {
      dst[0] = '\r';
      dst[1] = '\n';
      dst += 2;
      column = 0;
    }
  };
  while (left >= 3) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    put4(kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 63], kBase64Alphabet[(v >> 6) & 63],
         kBase64Alphabet[v & 63]);
    src += 3;
    left -= 3;
  }
  if (left == 1) {
    put4(kBase64Alphabet[src[0] >> 2], kBase64Alphabet[(src[0] & 0x03) << 4], '=', '=');
  } else if (left == 2) {
    put4(kBase64Alphabet[src[0] >> 2], kBase64Alphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)],
         kBase64Alphabet[(src[1] & 0x0F) << 2], '=');
  }
  if (column != 0) {
    dst[0] = '\r';
    dst[1] = '\n';
  }
  return out;
}

int UUCharValue(char c) {
  if (c == '`' || c == ' ') return 0;
  if (c >= '!' && c <= '_') return c - 0x20;
  ThrowUUError();
}

std::string DecodeUULine(std::string_view line) {
  if (line.empty()) return {};
  int n = UUCharValue(line[0]);
  // A count above 45 is taken as 45: a line never carries more.
  if (n > 45) n = 45;
  const std::string_view data = line.substr(1);
  std::size_t available = data.size() < 60 ? data.size() : 60;
  if (n == 45 && data.size() < 60) {
    for (const char c : data) UUCharValue(c);
    ThrowUUError();
  }
  unsigned char bytes[45] = {};
  std::size_t bit = 0;
  for (std::size_t i = 0; i < available; ++i, bit += 6) {
    const unsigned v = static_cast<unsigned>(UUCharValue(data[i]));
    // Six bits, most significant first, at bit offset "bit" of the 360.
    const std::size_t byte = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const unsigned wide = v << (10 - shift);  // place the 6 bits in a 16-bit window
    bytes[byte] = static_cast<unsigned char>(bytes[byte] | (wide >> 8));
    if (byte + 1 < sizeof bytes) bytes[byte + 1] = static_cast<unsigned char>(bytes[byte + 1] | (wide & 0xFF));
  }
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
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
    if (stop > start) out += DecodeUULine(text.substr(start, stop - start));
    start = next;
  }
  return out;
}

}  // namespace mail
