#pragma once

#include <array>
#include <cstdint>
#include <span>

// SipHash-2-4 (Aumasson and Bernstein): a fast keyed hash. The server keys
// every table whose key a client chooses with a secret drawn at start, so a
// client cannot aim many keys at one bucket, and derives its stateless media
// tokens from it. Pure and safe from any thread.
namespace kestralux::server {

using SipKey = std::array<std::uint64_t, 2>;

// The 64-bit SipHash-2-4 of `data` under `key` (k0 from key bytes 0..7 read
// little-endian, as the reference does).
std::uint64_t SipHash24(const SipKey& key, std::span<const std::uint8_t> data);

// The 128-bit variant (SipHash-2-4-128), its 16 bytes in the reference's order.
std::array<std::uint8_t, 16> SipHash24x128(const SipKey& key, std::span<const std::uint8_t> data);

// `key` from 16 bytes, little-endian halves.
SipKey SipKeyFromBytes(std::span<const std::uint8_t, 16> bytes);

}  // namespace kestralux::server
