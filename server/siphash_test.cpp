/*
 * Pins both hash widths to fixed vectors for one key and messages of counting bytes, and checks
 * that a one-bit key change alters both results, so a slip in block loading, padding or
 * finalisation shows up here.
 */
#include "server/siphash.hpp"

#include <gtest/gtest.h>

namespace kestralux::server {
namespace {

// The reference implementation's key 00 01 .. 0f and messages 00 01 .. (n-1).
SipKey referenceKey() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return SipKeyFromBytes(k);
}

std::vector<std::uint8_t> referenceMessage(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(SipHash, ReferenceVectors) {
  struct Row {
    std::size_t length;
    std::uint64_t hash;
  };
  // Lengths on both sides of the 8-byte block boundary.
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd},  {7, 0xab0200f58b01d137},
      {8, 0x93f5f5799a932462}, {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(SipHash24(referenceKey(), referenceMessage(row.length)), row.hash);
  }
}

TEST(SipHash, ReferenceVector128) {
  const std::array<std::uint8_t, 16> empty = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                              0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
  // An empty message absorbs the length block alone, so this checks key setup, finalisation and
  // output byte order without any message data.
  EXPECT_EQ(SipHash24x128(referenceKey(), {}), empty);
}

TEST(SipHash, KeyChangesEveryOutput) {
  SipKey other = referenceKey();
  // Flips the lowest bit of the second key word, which turns key byte 8 from 0x08 into 0x09.
  other[1] ^= 1;
  const auto m = referenceMessage(12);
  EXPECT_NE(SipHash24(referenceKey(), m), SipHash24(other, m));
  EXPECT_NE(SipHash24x128(referenceKey(), m), SipHash24x128(other, m));
}

}  // namespace
}  // namespace kestralux::server
