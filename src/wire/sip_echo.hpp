#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/ipv4.hpp"

// The test server's side of the echo record, whose reader (ParseSIPEcho) and
// layout are in wire/sip.hpp.
namespace kestralux::wire {

// The test server's side of the echo record: the record for the `received`
// datagram of probe `probeID`, seen from `seen` on server port `port`, with
// the compressed copy when `withCopy` is true and "trunc=1" otherwise. Lines
// end in CR LF.
std::string BuildSIPEcho(std::string_view probeID, const AddrPort& seen, std::int64_t port,
                         std::span<const std::uint8_t> received, bool withCopy);

// The lines of that record before the copy ("zoka" to "sha"), for a server
// that decides on the copy itself.
std::string SIPEchoHead(std::string_view probeID, const AddrPort& seen, std::int64_t port,
                        std::span<const std::uint8_t> received);

}  // namespace kestralux::wire
