#include "wire/deflate.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "wire/sip.hpp"
#include "wire/testing.hpp"

namespace kestralux::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// zlib's reading of a raw stream: the bytes, or nullopt when it is not one
// complete stream that ends where the buffer does.
std::optional<Bytes> inflateRaw(const Bytes& stream) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  Bytes out(1 << 17);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

Bytes randomBytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, alphabet - 1);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>('A' + pick(gen));
  return b;
}

// The block type of a stream of one block: 1 the fixed codes, 2 its own.
int blockType(const Bytes& stream) {
  return (stream.at(0) >> 1) & 3;
}

TEST(DeflateFixed, ZlibReadsBackEveryKindOfInput) {
  struct Case {
    std::string name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"shorter than a match", {'a', 'b', 'a'}},
      {"a run past the longest match", Bytes(1000, 'p')},
      {"every byte value, twice", {}},
      {"random", randomBytes(1500, 1)},
      {"a probe", *BuildSIPProbe(TestProbe("INVITE", "invite-standard-port-xyz"))},
      {"the largest input", randomBytes(kMaxFixedInput, 2, 4)},
  };
  for (int round = 0; round < 2; ++round)
    for (int v = 0; v < 256; ++v) cases[4].data.push_back(static_cast<std::uint8_t>(v));
  // A repeat at the edges of every distance code and inside the wide ones,
  // up to the longest distance and one past it (which must not be used).
  // Across a run the repeat is the only match there is to find.
  const auto withRepeat = [](std::size_t d, bool same) {
    const Bytes r = randomBytes(32, static_cast<std::uint32_t>(d));
    const Bytes other = randomBytes(64, static_cast<std::uint32_t>(d) + 1);
    Bytes b;
    if (d < 32) {
      // Short distances: the first d bytes again, for 12 bytes at least.
      b.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(d));
      for (std::size_t i = 0; b.size() < 2 * d + 12; ++i) b.push_back(same ? r[i % d] : other[i]);
    } else {
      b.assign(r.begin(), r.begin() + 16);
      b.resize(d, 'z');
      b.insert(b.end(), same ? r.begin() : other.begin(), (same ? r.begin() : other.begin()) + 16);
    }
    return b;
  };
  const std::vector<std::size_t> distances = {
      1,     2,     3,     4,     5,     6,     7,     8,     9,    12,   13,   16,    17,
      24,    25,    32,    33,    48,    49,    64,    65,    96,   97,   128,  129,   192,
      193,   256,   257,   384,   385,   512,   513,   768,   769,  1024, 1025, 1536,  1537,
      2048,  2049,  3072,  3073,  4096,  4097,  6000,  6144,  6145, 8192, 8193, 12288, 12289,
      16384, 16385, 22222, 24576, 24577, 30001, 32767, 32768, 32769};
  for (std::size_t d : distances) {
    cases.push_back({"a repeat at distance " + std::to_string(d), withRepeat(d, true)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = DeflateFixed(c.data);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(blockType(packed), 1);
    EXPECT_EQ(inflateRaw(packed), c.data);
    // Exactly its own size is room enough; a byte less is not.
    EXPECT_EQ(DeflateFixed(c.data, packed.size()), packed);
    EXPECT_TRUE(DeflateFixed(c.data, packed.size() - 1).empty());
  }
  // Each repeat within reach was used: without it the stream is longer.
  // (One out of reach must not be: zlib refuses the distance code.)
  for (std::size_t d : distances) {
    SCOPED_TRACE(d);
    const auto repeated = DeflateFixed(withRepeat(d, true)).size();
    const auto unrepeated = DeflateFixed(withRepeat(d, false)).size();
    if (d <= 32768) {
      EXPECT_LT(repeated, unrepeated);
    }
  }
}

TEST(DeflateFixed, RepeatsMakeItSmall) {
  // A probe is mostly padding: the run must become matches, not literals.
  const Bytes probe = *BuildSIPProbe(TestProbe("OPTIONS", "a"));
  EXPECT_LT(DeflateFixed(probe).size(), probe.size() / 3);
}

TEST(DeflateFixed, RefusesMoreThanADatagram) {
  EXPECT_TRUE(DeflateFixed(Bytes(kMaxFixedInput + 1, 'a')).empty());
}

TEST(Deflater, UsesItsOwnCodesOnlyWhenTheFixedOnesDoNotFit) {
  // Sixteen letters without repeats: the fixed codes spend 8 bits on each,
  // codes of its own about 4.
  const Bytes text = randomBytes(1200, 3, 16);
  const std::size_t fixed = DeflateFixed(text).size();
  Deflater deflater(1);
  const Bytes roomy = deflater.Deflate(text, fixed);
  EXPECT_EQ(blockType(roomy), 1);
  const Bytes tight = deflater.Deflate(text, fixed - 1);
  ASSERT_FALSE(tight.empty());
  EXPECT_EQ(blockType(tight), 2);
  EXPECT_EQ(inflateRaw(tight), text);
  // Other levels ask for the smaller stream, and get it whatever the room.
  EXPECT_EQ(blockType(Deflater(6).Deflate(text)), 2);
}

}  // namespace
}  // namespace kestralux::wire
