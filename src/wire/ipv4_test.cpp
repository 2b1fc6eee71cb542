#include "wire/ipv4.hpp"

#include <gtest/gtest.h>

namespace kestralux::wire {
namespace {

TEST(DottedDigits, DecimalWhateverTheLeadingZeros) {
  const struct {
    std::string_view text;
    bool dottedDigits;
    std::optional<IPv4> address;
  } rows[] = {
      {"192.168.1.10", true, IPv4{192, 168, 1, 10}},
      {"192.168.001.010", true, IPv4{192, 168, 1, 10}},
      {"0.0.0.0", true, IPv4{0, 0, 0, 0}},
      {"255.255.255.255", true, IPv4{255, 255, 255, 255}},
      {"000000255.1.1.1", true, IPv4{255, 1, 1, 1}},
      {"1.2.3.256", true, std::nullopt},
      {"1.2.3", false, std::nullopt},
      {"1.2.3.4.5", false, std::nullopt},
      {"1..3.4", false, std::nullopt},
      {"1.2.3.", false, std::nullopt},
      {".1.2.3", false, std::nullopt},
      {"1.2.3.4a", false, std::nullopt},
      {"0x7f.0.0.1", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsDottedDigits(row.text), row.dottedDigits);
    EXPECT_EQ(ParseDottedDecimal(row.text), row.address);
  }
}

}  // namespace
}  // namespace kestralux::wire
