/*
 * Builds the echo record as text in two steps: SIPEchoHead writes the fixed lines, and
 * BuildSIPEcho appends either the copy or the truncation mark. Length and hash are taken from the
 * datagram itself, so both forms describe the same bytes.
 */
#include "wire/sip_echo.hpp"

#include "sha256.hpp"
#include "wire/base64.hpp"
#include "wire/deflate.hpp"

namespace kestralux::wire {

std::string SIPEchoHead(std::string_view probeID, const AddrPort& seen, std::int64_t port,
                        std::span<const std::uint8_t> received) {
  const IPv4 ip = seen.Bytes();
  // Four address bytes, then the port with its high byte first, whatever the host's byte order:
  // 40000 (0x9C40) gives 0x9C, 0x40.
  const std::uint8_t seenBytes[6] = {ip[0],
                                     ip[1],
                                     ip[2],
                                     ip[3],
                                     static_cast<std::uint8_t>(seen.Port >> 8),
                                     static_cast<std::uint8_t>(seen.Port)};
  std::string out = "zoka=1\r\nprobe=";
  out += probeID;
  out += "\r\nseen=" + Base64Encode(seenBytes) + "\r\nport=";
  out += std::to_string(port);
  out += "\r\nlen=";
  out += std::to_string(received.size());
  out += "\r\nsha=" + Base64Encode(SHA256(received)) + "\r\n";
  return out;
}

std::string BuildSIPEcho(std::string_view probeID, const AddrPort& seen, std::int64_t port,
                         std::span<const std::uint8_t> received, bool withCopy) {
  std::string out = SIPEchoHead(probeID, seen, port, received);
  out += withCopy ? "raw=" + Base64Encode(DeflateRaw(received)) : std::string("trunc=1");
  out += "\r\n";
  return out;
}

}  // namespace kestralux::wire
