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

}  // namespace kestralux::wire
