/*
 * Decodes UTF-8 strictly and builds trimming and counting on that one decoder. A decoded length of
 * 0 means no valid sequence starts there: trimming from the front stops at it, while counting
 * steps over a single byte. TrimSpace returns a view into its argument, so the text behind it must
 * outlive the result; ToLowerASCII returns a new string.
 */
#include "strings.hpp"

#include <cstdint>

namespace kestralux {
namespace {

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
    const auto [c, size] = DecodeUTF8(s.substr(s.size() - n));
    // The sequence must reach exactly to the end of the text. For E3 80 80, n = 1 and n = 2 start
    // on continuation bytes and give size 0; n = 3 gives U+3000.
    if (size == n) return isSpace(c) ? n : 0;
  }
  return 0;
}

}  // namespace

DecodedRune DecodeUTF8(std::string_view s) {
  if (s.empty()) return {};
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = at(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t rune = 0, least = 0;
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (s.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return {};
    // Each continuation byte adds six low bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    rune = rune << 6 | (at(i) & 0x3F);
  }
  // Overlong forms decode below the least code point of their length.
  if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {};
  return {rune, length};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [c, size] = DecodeUTF8(s);
    if (size == 0 || !isSpace(c)) break;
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
