/*
 * Runs each SHA-256 implementation usable on this machine over one table of messages with known
 * digests. Results are compared as lower-case hex text, so a mismatch prints both digests in
 * readable form. The messages run from empty to a million bytes, which covers padding that fits
 * the last block and padding that needs another.
 */
#include "sha256.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestralux {
namespace {

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

TEST(SHA256, PublishedVectors) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // Padding takes at least 9 bytes, a 0x80 and an 8-byte length: 55 + 9 = 64 fills one block
  // exactly, while the 56-byte row spills into a second.
  const struct {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string digest;
  } rows[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"fifty-five bytes, the most that leave room for the padding in their block",
       std::vector<std::uint8_t>(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"two blocks of padding", bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"four hundred and forty-eight bits, 896 form",
       bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmno"
             "pqrlmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const auto implementations = SHA256Implementations();
  // Compares addresses, so the first entry has to be SHA256 itself, not just a function with equal
  // digests.
  EXPECT_EQ(implementations.front(), &SHA256);
  for (std::size_t i = 0; i < implementations.size(); ++i) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + ", implementation " + std::to_string(i));
      EXPECT_EQ(hex(implementations[i](row.data)), row.digest);
    }
  }
}

}  // namespace
}  // namespace kestralux
