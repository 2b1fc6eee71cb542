#include "strings.hpp"

#include <gtest/gtest.h>

namespace kestralux {
namespace {

// Each form at its edges: the last refused and the first accepted value.
TEST(DecodeUTF8, AcceptsExactlyTheWellFormedSequences) {
  struct Row {
    const char* name;
    std::string bytes;
    char32_t rune;
    std::size_t length;  // 0: not a sequence
  };
  const Row rows[] = {
      {"empty", "", 0, 0},
      {"ASCII", "A", U'A', 1},
      {"DEL", "\x7f", 0x7F, 1},
      {"lone continuation byte", "\x80", 0, 0},
      {"overlong two-byte", "\xc1\xbf", 0, 0},
      {"smallest two-byte", "\xc2\x80", 0x80, 2},
      {"largest two-byte", "\xdf\xbf", 0x7FF, 2},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
      {"smallest three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"first after the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
      {"smallest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"largest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"past the largest", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte past F4", "\xf5\x80\x80\x80", 0, 0},
      {"cut short", "\xe2\x80", 0, 0},
      {"bad continuation", "\xe2\x28\xa1", 0, 0},
      {"only the first sequence", "\xc3\xa9z", 0xE9, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [rune, length] = DecodeUTF8(row.bytes);
    EXPECT_EQ(length, row.length);
    EXPECT_EQ(rune, row.rune);
    EXPECT_EQ(UTF8SequenceLength(row.bytes), row.length);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {" \t a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"x\xc2", "x\xc2"},                  // a cut sequence is kept
      {"x \x80", "x \x80"},                // a stray byte is kept, and the space before it
      {"\xe2\x80\x8a", ""},                // hair space, the last of U+2000..U+200A
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(RuneCount, CountsAnInvalidByteAsOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80!"), 2u);
}

}  // namespace
}  // namespace kestralux
