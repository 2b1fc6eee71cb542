#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace kestralux::wire
