#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Unpadded URL-safe Base64 (RFC 4648 section 5, alphabet A-Z a-z 0-9 - _),
// strict: no padding, no line breaks, no other alphabet, and the unused low
// bits of the last character must be zero, so each byte string has exactly
// one encoding.
namespace kestralux::wire {

std::string Base64Encode(std::span<const std::uint8_t> data);

// The length of the encoding of `size` bytes.
constexpr std::size_t Base64Length(std::size_t size) {
  return (size * 4 + 2) / 3;
}

// The encoding written at the start of `out`, which has room for
// Base64Length(data.size()) bytes.
void Base64EncodeInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> data);

// Fails with "illegal base64 data at input byte N", N counted from 0.
std::expected<std::vector<std::uint8_t>, Error> Base64Decode(std::string_view text);

}  // namespace kestralux::wire
