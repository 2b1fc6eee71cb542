/*
 * Computes SipHash-2-4 in two output widths over one shared path. begin mixes the key and the
 * whole message into a State, and finish turns that state into 64 output bits. The wide hash calls
 * finish twice on the same State, so its second half depends on the first call having run.
 */
#include "server/siphash.hpp"

#include <bit>

namespace kestralux::server {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starting at p[7] leaves p[0] in the low byte, whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t finish(std::uint64_t marker) {
    v2 ^= marker;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

State begin(const SipKey& key, std::span<const std::uint8_t> data, bool wide) {
  State s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
          key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64(data.data() + i));
  // The top byte is the length modulo 256, and the leftover bytes fill up from the bottom. For 15
  // bytes, that is 0x0f on top and bytes 8 to 14 below. A length divisible by 8 still absorbs this
  // block.
  std::uint64_t last = std::uint64_t{data.size() & 0xFF} << 56;
  for (std::size_t i = whole; i < data.size(); ++i)
    last |= std::uint64_t{data[i]} << 8 * (i - whole);
  s.absorb(last);
  return s;
}

}  // namespace

std::uint64_t SipHash24(const SipKey& key, std::span<const std::uint8_t> data) {
  return begin(key, data, false).finish(0xff);
}

std::array<std::uint8_t, 16> SipHash24x128(const SipKey& key, std::span<const std::uint8_t> data) {
  State s = begin(key, data, true);
  const std::uint64_t first = s.finish(0xee);
  s.v1 ^= 0xdd;
  const std::uint64_t second = s.finish(0);
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first >> 8 * i);
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(second >> 8 * i);
  }
  return out;
}

SipKey SipKeyFromBytes(std::span<const std::uint8_t, 16> bytes) {
  return {load64(bytes.data()), load64(bytes.data() + 8)};
}

}  // namespace kestralux::server
