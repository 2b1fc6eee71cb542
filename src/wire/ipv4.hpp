#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestralux::wire {

using IPv4 = std::array<std::uint8_t, 4>;

// The address as one number, in host byte order (the first byte highest),
// and back.
constexpr std::uint32_t ToUint(const IPv4& ip) {
  return std::uint32_t{ip[0]} << 24 | std::uint32_t{ip[1]} << 16 | std::uint32_t{ip[2]} << 8 |
         ip[3];
}
constexpr IPv4 FromUint(std::uint32_t addr) {
  return {static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
          static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
}

// An IPv4 address with a UDP port: the one shape of it in both programs,
// from the echo record's "seen" to the test server's peers. The address is
// kept as a number (host order), which tables key on; the bytes and the
// text are named conversions.
struct AddrPort {
  std::uint32_t Addr = 0;
  std::uint16_t Port = 0;

  static constexpr AddrPort FromBytes(const IPv4& ip, std::uint16_t port) {
    return {ToUint(ip), port};
  }
  constexpr IPv4 Bytes() const { return FromUint(Addr); }
  // "198.51.100.7:40000".
  std::string String() const;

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
