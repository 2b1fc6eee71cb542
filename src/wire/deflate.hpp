#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) both ways: the client
// inflates the copy of its probe that an echo record carries, the test
// server compresses it.
namespace kestralux::wire {

// The longest input DeflateFixed takes: it keeps positions in 16 bits, with
// 0 for none, which is room for any datagram.
inline constexpr std::size_t kMaxFixedInput = 65535 - 1;

// `data` as raw DEFLATE (RFC 1951) in one final block of the fixed Huffman
// codes, or empty when that takes more than `room` bytes (or `data` is
// longer than kMaxFixedInput).
//
// A general compressor spends most of its work on a small message building
// the block's own code tables; the fixed codes need none, and one pass of
// greedy matching (one candidate per 4-byte hash) finds the long repeats
// that make a padded message small. Text with few repeats compresses less
// well than with a compressor's own tables, so a caller with little room
// falls back to one.
std::vector<std::uint8_t> DeflateFixed(std::span<const std::uint8_t> data,
                                       std::size_t room = SIZE_MAX);

// Inflates a raw DEFLATE stream, stopping after `limit` bytes; nothing when
// the stream is broken or ends early. A stream longer than `limit` gives
// its first `limit` bytes: the caller compares lengths.
std::optional<std::vector<std::uint8_t>> InflateLimited(std::span<const std::uint8_t> in,
                                                        std::size_t limit);

// `data` as a raw DEFLATE stream (no zlib or gzip wrapper) at zlib `level`
// (best compression unless told), or empty when the stream would take more
// than `room` bytes: a copy that cannot fit is not worth finishing.
std::vector<std::uint8_t> DeflateRaw(std::span<const std::uint8_t> data, int level = 9,
                                     std::size_t room = SIZE_MAX);

// Raw DEFLATE of messages of at most kMaxEchoLength bytes with one stream
// kept for reuse: setting a stream up (and the 64 KiB of tables a default
// one clears) costs more than compressing a probe, so a server keeps one per
// thread. Its window and tables are sized for such messages; larger input
// is still compressed correctly, less well. At level 1 (the fastest) it
// first tries the fixed codes (DeflateFixed), about a fifth of the work on
// a probe, and builds codes of its own only when those do not fit `room`.
class Deflater {
 public:
  explicit Deflater(int level = 1);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // As DeflateRaw: `data` compressed, or empty when it would take more than
  // `room` bytes.
  std::vector<std::uint8_t> Deflate(std::span<const std::uint8_t> data,
                                    std::size_t room = SIZE_MAX);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace kestralux::wire
