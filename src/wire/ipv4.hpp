#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Whether `text` is four dot-separated runs of decimal digits: an address
// as the user means it, never a name to hand to a resolver (whose legacy
// rules read "010" as octal).
bool IsDottedDigits(std::string_view text);

// Such a text as the decimal address it says, whatever zeros lead a part
// ("192.168.001.010" is 192.168.1.10); nothing when a part exceeds 255 or
// the text is not dotted digits.
std::optional<IPv4> ParseDottedDecimal(std::string_view text);

}  // namespace kestralux::wire
