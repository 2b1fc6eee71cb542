#include "wire/deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <zlib.h>

namespace kestralux::wire {
namespace {

// A code as it goes on the wire: Huffman codes are sent most significant bit
// first into a stream packed from the least significant bit, so they are
// kept reversed, with any extra bits already placed above them.
struct Code {
  std::uint32_t bits = 0;
  std::uint8_t length = 0;
};

constexpr std::uint32_t reversed(std::uint32_t v, int length) {
  std::uint32_t r = 0;
  for (int i = 0; i < length; ++i) r |= ((v >> i) & 1U) << (length - 1 - i);
  return r;
}

// The fixed literal/length code (RFC 1951, 3.2.6).
constexpr Code fixedCode(int symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr std::array<Code, 256> kLiterals = [] {
  std::array<Code, 256> t{};
  for (int s = 0; s < 256; ++s) t[s] = fixedCode(s);
  return t;
}();

constexpr Code kEndOfBlock = fixedCode(256);

constexpr int kMinMatch = 4;  // what one 32-bit load compares
constexpr int kMaxMatch = 258;
constexpr std::size_t kMaxDistance = 32768;

// Symbol, reversed code and extra bits of every match length, in one code.
constexpr std::array<Code, kMaxMatch + 1> kLengths = [] {
  constexpr int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<Code, kMaxMatch + 1> t{};
  for (int length = 3; length <= kMaxMatch; ++length) {
    int i = 28;
    while (base[i] > length) --i;
    const Code c = fixedCode(257 + i);
    t[length] = {c.bits | static_cast<std::uint32_t>(length - base[i]) << c.length,
                 static_cast<std::uint8_t>(c.length + extra[i])};
  }
  return t;
}();

// Distance codes are all five bits long: code 2n or 2n+1 for distances above
// 2^n, with n-1 extra bits.
Code distanceCode(std::uint32_t distance) {
  const std::uint32_t d = distance - 1;
  if (d < 4) return {reversed(d, 5), 5};
  const int n = std::bit_width(d) - 1;
  const std::uint32_t code = 2 * static_cast<std::uint32_t>(n) + ((d >> (n - 1)) & 1U);
  const std::uint32_t extra = d & ((1U << (n - 1)) - 1);
  return {reversed(code, 5) | extra << 5, static_cast<std::uint8_t>(5 + n - 1)};
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A datagram's message fills a small part of 2,048 slots, and its positions
// fit 16 bits: a small table is cheap to clear on every call.
constexpr int kHashBits = 11;

std::uint32_t hash(std::uint32_t fourBytes) {
  return (fourBytes * 2654435761U) >> (32 - kHashBits);
}

static_assert(std::endian::native == std::endian::little,
              "BitWriter stores its words in the machine's order");

// Packs codes from the least significant bit, 32 bits at a time, into a
// buffer with room for one more word than the limit, so a write never
// checks bounds; the limit is checked once per word.
class BitWriter {
 public:
  BitWriter(std::vector<std::uint8_t>& out, std::size_t limit) : out_(out), limit_(limit) {
    out_.resize(limit + 8);
  }

  // False once the output has passed the limit.
  bool Put(Code c) {
    acc_ |= static_cast<std::uint64_t>(c.bits) << count_;
    count_ += c.length;
    if (count_ < 32) return true;
    const auto word = static_cast<std::uint32_t>(acc_);
    std::memcpy(out_.data() + size_, &word, 4);
    size_ += 4;
    acc_ >>= 32;
    count_ -= 32;
    return size_ <= limit_;
  }

  // The bytes written, or false when they take more than the limit.
  bool Finish() {
    while (count_ > 0) {
      out_[size_++] = static_cast<std::uint8_t>(acc_);
      acc_ >>= 8;
      count_ = std::max(count_ - 8, 0);
    }
    if (size_ > limit_) return false;
    out_.resize(size_);
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t limit_;
  std::size_t size_ = 0;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

}  // namespace

std::vector<std::uint8_t> DeflateFixed(std::span<const std::uint8_t> data, std::size_t room) {
  if (data.size() > kMaxFixedInput) return {};
  // Never more than every byte a 9-bit literal, the block's header and end.
  const std::size_t bound = data.size() * 9 / 8 + 3;
  std::vector<std::uint8_t> out;
  BitWriter w(out, std::min(room, bound));
  if (!w.Put({0b011, 3})) return {};  // the final block, of the fixed codes

  // Positions plus one, so that zero is "none yet".
  std::array<std::uint16_t, 1U << kHashBits> last{};
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  bool fits = true;
  while (fits && i + kMinMatch <= n) {
    const std::uint32_t here = load32(p + i);
    std::uint16_t& slot = last[hash(here)];
    const std::size_t candidate = slot;
    slot = static_cast<std::uint16_t>(i + 1);
    if (candidate != 0 && i + 1 - candidate <= kMaxDistance && load32(p + candidate - 1) == here) {
      const std::size_t from = candidate - 1;
      const std::size_t most = std::min<std::size_t>(kMaxMatch, n - i);
      std::size_t length = kMinMatch;
      while (length < most && p[from + length] == p[i + length]) ++length;
      fits = w.Put(kLengths[length]) && w.Put(distanceCode(static_cast<std::uint32_t>(i - from)));
      i += length;
    } else {
      fits = w.Put(kLiterals[p[i]]);
      ++i;
    }
  }
  for (; fits && i < n; ++i) fits = w.Put(kLiterals[p[i]]);
  if (!fits || !w.Put(kEndOfBlock) || !w.Finish()) return {};
  return out;
}

std::optional<std::vector<std::uint8_t>> InflateLimited(std::span<const std::uint8_t> in,
                                                        std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(limit);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  // A full buffer is the limit, not an error: the caller compares lengths.
  if (rc != Z_STREAM_END && z.avail_out > 0) return std::nullopt;
  out.resize(produced);
  return out;
}

namespace {

// `data` through the fresh (or reset) stream `z`, or empty when it does not
// fit in `room`.
std::vector<std::uint8_t> deflateWith(z_stream& z, std::span<const std::uint8_t> data,
                                      std::size_t room) {
  std::vector<std::uint8_t> out(
      std::min<std::size_t>(room, deflateBound(&z, static_cast<uLong>(data.size()))));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it
  // unless `room` is smaller.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  return out;
}

}  // namespace

std::vector<std::uint8_t> DeflateRaw(std::span<const std::uint8_t> data, int level,
                                     std::size_t room) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  auto out = deflateWith(z, data, room);
  deflateEnd(&z);
  return out;
}

// A window of 2 KiB reaches back over a whole message of kMaxEchoLength
// bytes, so nothing is lost against the default 32 KiB; tables of memLevel
// 4 give the same output for such messages at about half the work of
// clearing and filling the default ones.
struct Deflater::Stream {
  z_stream z{};
  bool ok = false;
  bool fixedFirst = false;
};

Deflater::Deflater(int level) : stream_(std::make_unique<Stream>()) {
  stream_->fixedFirst = level == 1;
  stream_->ok = deflateInit2(&stream_->z, level, Z_DEFLATED, -11, 4, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (stream_->ok) deflateEnd(&stream_->z);
}

std::vector<std::uint8_t> Deflater::Deflate(std::span<const std::uint8_t> data, std::size_t room) {
  if (stream_->fixedFirst) {
    if (auto fixed = DeflateFixed(data, room); !fixed.empty()) return fixed;
  }
  if (!stream_->ok || deflateReset(&stream_->z) != Z_OK) return {};
  return deflateWith(stream_->z, data, room);
}

}  // namespace kestralux::wire
