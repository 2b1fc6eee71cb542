#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by the wire formats and the report.
namespace kestralux {

// The code point of the valid UTF-8 sequence that starts `s`, and its
// length; a length of 0 when `s` is empty or starts with bytes that are not
// one (overlong forms, surrogates and code points above U+10FFFF are not
// valid).
struct DecodedRune {
  char32_t Rune = 0;
  std::size_t Length = 0;
};
DecodedRune DecodeUTF8(std::string_view s);

// Length of the valid UTF-8 sequence that starts `s`, or 0 (as DecodeUTF8).
inline std::size_t UTF8SequenceLength(std::string_view s) {
  return DecodeUTF8(s).Length;
}

// `s` without the white space (as Unicode defines it) at both ends.
std::string_view TrimSpace(std::string_view s);

// `c`, or its small letter when it is one of A-Z.
inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// The number of code points in `s`, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace kestralux
