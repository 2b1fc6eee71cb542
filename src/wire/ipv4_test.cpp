/*
 * Table-driven tests for reading IPv4 addresses from text and from bytes, where each row holds an
 * input and the result expected of it, with nullopt for a refusal.
 */
#include "wire/ipv4.hpp"

#include <vector>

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
    // EXPECT_EQ carries on after a failure, so the trace is what tells which row a message belongs
    // to.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsDottedDigits(row.text), row.dottedDigits);
    EXPECT_EQ(ParseDottedDecimal(row.text), row.address);
  }
}

// An address from the system comes as four bytes or as an IPv6 address; only
// the IPv4-mapped form of the latter (::ffff:a.b.c.d) holds an IPv4 address.
TEST(ToIPv4, FourBytesOrTheMappedForm) {
  using Bytes = std::vector<std::uint8_t>;
  const auto mapped = [](std::size_t at, std::uint8_t value) {
    Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
    b[at] = value;
    return b;
  };
  const struct {
    std::string_view name;
    Bytes bytes;
    std::optional<IPv4> address;
  } rows[] = {
      {"four bytes", {192, 0, 2, 1}, IPv4{192, 0, 2, 1}},
      {"mapped", mapped(0, 0), IPv4{192, 0, 2, 1}},
      {"first of the zeros set", mapped(0, 1), std::nullopt},
      {"last of the zeros set", mapped(9, 1), std::nullopt},
      {"first marker byte zero", mapped(10, 0), std::nullopt},
      {"second marker byte zero", mapped(11, 0), std::nullopt},
      {"three bytes", {192, 0, 2}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToIPv4(row.bytes), row.address);
  }
}

}  // namespace
}  // namespace kestralux::wire
