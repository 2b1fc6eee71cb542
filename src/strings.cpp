#include "strings.hpp"

#include <cstdint>

namespace kestralux {
namespace {

// Decodes the code point starting `s`; `size` is 0 when there is none.
char32_t decode(std::string_view s, std::size_t& size) {
  size = UTF8SequenceLength(s);
  if (size == 0) return 0;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  switch (size) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white space code point that ends `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  // A code point takes at most four bytes: try each start from the nearest.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    std::size_t size = 0;
    const char32_t c = decode(s.substr(s.size() - n), size);
    if (size == n) return isSpace(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t size = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return size;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t size = 0;
    if (!isSpace(decode(s, size)) || size == 0) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    const std::size_t size = trailingSpace(s);
    if (size == 0) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const std::size_t size = UTF8SequenceLength(s);
    s.remove_prefix(size == 0 ? 1 : size);
    ++count;
  }
  return count;
}

}  // namespace kestralux
