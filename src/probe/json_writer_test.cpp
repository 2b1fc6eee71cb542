#include "probe/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestralux::probe {
namespace {

// The one-line form of a lone value: the writer at the top level writes no
// indentation, so the document is the value and the line feed.
template <typename Write>
std::string alone(Write write) {
  JSONWriter j;
  write(j);
  return std::move(j).Take();
}

TEST(JSONWriter, Integers) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {2147483648, "2147483648"},  // past 32 bits
      {-2147483649LL, "-2147483649"},
      {4294967296LL, "4294967296"},
      {9007199254740993LL, "9007199254740993"},  // past 2^53: no trip through a double
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (auto [value, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alone([&](JSONWriter& j) { j.Integer(value); }), std::string(text) + "\n");
  }
}

// Shortest digits that read back to the same double; plain from 1e-6 to
// below 1e21, an exponent outside.
TEST(JSONWriter, Numbers) {
  const std::pair<double, const char*> rows[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {2.675, "2.675"},  // stored just below, still shown as written
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},  // just below the plain range
      {-1.5e-7, "-1.5e-7"},
      {9007199254740993.0, "9007199254740992"},              // past 2^53: the nearest double
      {9223372036854775807.0, "9223372036854776000"},        // shortest digits, padded
      {std::nextafter(1e21, 0.0), "999999999999999900000"},  // the largest plain one
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (auto [value, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alone([&](JSONWriter& j) { j.Number(value); }), std::string(text) + "\n");
  }
}

TEST(JSONWriter, Escapes) {
  const std::pair<std::string, const char*> rows[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1b\x1f ~\x7f", 6), "\"\\u0000\\u001b\\u001f ~\x7f\""},
      {"<&>", R"("<&>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x93\x9E", "\"\xC3\xA9\xF0\x9F\x93\x9E\""},
      {"\x80"
       "a\xC3",
       R"("\ufffda\ufffd")"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(out);
    EXPECT_EQ(alone([&](JSONWriter& j) { j.Text(in); }), std::string(out) + "\n");
  }
  // Keys are escaped as values are.
  EXPECT_EQ(alone([](JSONWriter& j) {
              j.OpenObject();
              j.Text("k\"\n", "v");
              j.CloseObject();
            }),
            "{\n  \"k\\\"\\n\": \"v\"\n}\n");
}

TEST(JSONWriter, Layout) {
  const std::string doc = alone([](JSONWriter& j) {
    j.OpenObject();
    j.Integer("n", 1);
    j.Key("empty");
    j.OpenArray();
    j.CloseArray();
    j.Key("none");
    j.OpenObject();
    j.CloseObject();
    j.Key("list");
    j.OpenArray();
    j.Boolean(true);
    j.Null();
    j.OpenObject();
    j.Boolean("b", false);
    j.CloseObject();
    j.CloseArray();
    j.CloseObject();
  });
  EXPECT_EQ(doc,
            "{\n"
            "  \"n\": 1,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"b\": false\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace kestralux::probe
