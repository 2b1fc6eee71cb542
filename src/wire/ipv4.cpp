/*
 * Turns IPv4 addresses from raw bytes or dotted text into four bytes and back into text, with
 * IsDottedDigits settling the shape of a text before ParseDottedDecimal computes any value from
 * it.
 */
#include "wire/ipv4.hpp"

namespace kestralux::wire {

std::optional<IPv4> ToIPv4(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return IPv4{b[0], b[1], b[2], b[3]};
  if (b.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return IPv4{b[12], b[13], b[14], b[15]};
}

std::string DottedDecimal(const IPv4& ip) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

std::string AddrPort::String() const {
  return DottedDecimal(Bytes()) + ":" + std::to_string(Port);
}

bool IsDottedDigits(std::string_view text) {
  int parts = 1;
  bool digit = false;
  for (const char c : text) {
    if (c == '.') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digit;
}

std::optional<IPv4> ParseDottedDecimal(std::string_view text) {
  if (!IsDottedDigits(text)) return std::nullopt;
  IPv4 ip{};
  std::size_t part = 0;
  unsigned value = 0;
  for (const char c : text) {
    if (c == '.') {
      ip[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      continue;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never passes 2559 (255 * 10 + 9) and a long run cannot
    // overflow; "000000255" still ends at 255.
    if (value > 255) return std::nullopt;
  }
  // No dot follows the last part, so it is stored here; the shape check saw exactly three dots, so
  // part is 3.
  ip[part] = static_cast<std::uint8_t>(value);
  return ip;
}

}  // namespace kestralux::wire
