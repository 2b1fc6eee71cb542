#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestralux::wire {

using IPv4 = std::array<std::uint8_t, 4>;

// An IPv4 address and UDP port.
struct AddrPort {
  IPv4 IP{};
  std::uint16_t Port = 0;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The address as 4 bytes: `bytes` itself when it has 4, the last four of the
// IPv4-mapped 16-byte form (ten zero bytes, two 0xFF bytes); nothing for any
// other length or 16-byte address.
std::optional<IPv4> ToIPv4(std::span<const std::uint8_t> bytes);

// Dotted decimal without leading zeros.
std::string DottedDecimal(const IPv4& ip);

}  // namespace kestralux::wire
