/*
 * Checks the exact usage text and the integer syntax of the flags code. The usage tests compare
 * whole strings, so a change in spacing, order or default display fails them. The integer test
 * runs one table of accepted forms and one of refused forms with their error text.
 */
#include "flags/flags.hpp"

#include <gtest/gtest.h>

namespace kestralux::flags {
namespace {

TEST(FlagSet, UsageShowsOnlyNonZeroDefaults) {
  bool on = true, off = false;
  std::int64_t zero = 0, negative = -3;
  // The embedded quote shows that a string default is printed escaped.
  std::string empty, text = "a\"b";
  FlagSet flags("/usr/bin/prog");
  // Defined out of name order on purpose: the expected text lists them sorted.
  flags.Bool("b", &on, "one-letter switch");
  flags.Bool("off", &off, "off switch");
  flags.Int("zero", &zero, "zero int");
  flags.Int("neg", &negative, "negative int");
  flags.String("empty", &empty, "empty text");
  flags.String("text", &text, "some text");
  EXPECT_EQ(flags.Usage(),
            "Usage of /usr/bin/prog:\n"
            "  -b\tone-letter switch (default true)\n"
            "  -empty string\n    \tempty text\n"
            "  -neg int\n    \tnegative int (default -3)\n"
            "  -off\n    \toff switch\n"
            "  -text string\n    \tsome text (default \"a\\\"b\")\n"
            "  -zero int\n    \tzero int\n");
}

// Described, the text names the program as typed, not by the path it was
// started from, says what it does, and ends with what follows the options.
TEST(FlagSet, DescribedUsageHasItsSections) {
  std::int64_t n = 5;
  FlagSet flags("/opt/x/bin/prog");
  flags.Int("n", &n, "how many, 1 to 9");
  flags.Describe(
      {.Name = "prog", .Purpose = "Counts things.", .Epilogue = "Exit status:\n  0  ok\n"});
  EXPECT_EQ(flags.Usage(),
            "Usage: prog [options]\n"
            "Counts things.\n"
            "\n"
            "Options:\n"
            "  -n int\n    \thow many, 1 to 9 (default 5)\n"
            "\n"
            "Exit status:\n  0  ok\n");
  // No "h" is defined here, so Parse answers with the usage text and status 0 instead of an
  // unknown-flag error.
  const std::string args[] = {"-h"};
  const auto help = flags.Parse(args);
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().message, flags.Usage());
  EXPECT_EQ(help.error().status, 0);
}

TEST(ParseInteger, Forms) {
  // Covers each base in both signs or letter cases where it matters, an underscore right after a
  // prefix, and both ends of the signed range.
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (auto [text, value] : good) {
    auto v = ParseInteger(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, value) << text;
  }
  // The last two rows fail at different points: 0x8000000000000000 fits the unsigned magnitude but
  // not the positive signed range, while 18446744073709551616 already overflows the magnitude.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"0b", "parse error"},
      {"0b2", "parse error"},
      {"08", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"1e3", "parse error"},
      {"--1", "parse error"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
  };
  for (auto [text, error] : bad) {
    auto v = ParseInteger(text);
    // Stops the test here, since reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), error) << text;
  }
}

}  // namespace
}  // namespace kestralux::flags
