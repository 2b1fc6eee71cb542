#include "flags/flags.hpp"

#include <gtest/gtest.h>

namespace kestralux::flags {
namespace {

TEST(FlagSet, UsageShowsOnlyNonZeroDefaults) {
  bool on = true, off = false;
  std::int64_t zero = 0, negative = -3;
  std::string empty, text = "a\"b";
  FlagSet flags("/usr/bin/prog");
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

TEST(ParseInteger, Forms) {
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
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), error) << text;
  }
}

}  // namespace
}  // namespace kestralux::flags
