#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// SHA-256 (FIPS 180-4), the same code on every system: with the CPU's SHA
// instructions where it has them, chosen on first use.
namespace kestralux {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data`.
Digest SHA256(std::span<const std::uint8_t> data);

// Every SHA-256 this build can use on this machine, the one SHA256 uses
// first; for tests, which check that all give the same digests.
std::vector<Digest (*)(std::span<const std::uint8_t>)> SHA256Implementations();

}  // namespace kestralux
