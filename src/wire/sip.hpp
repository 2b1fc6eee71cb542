#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "sha256.hpp"
#include "wire/ipv4.hpp"

// SIP as the network test speaks it: the fixed-size probe requests, a strict
// parser for replies, the test server's echo record and the ACK. Everything
// here is a pure function of its arguments, safe on any input and from any
// coroutine.
namespace kestralux::wire {

inline constexpr std::size_t kProbeSize = 1200;

// The parameters of one probe; the caller fills them, BuildSIPProbe checks them.
struct SIPProbe {
  std::string Method;                 // "OPTIONS", "REGISTER" or "INVITE"
  std::string ID;                     // 1 to 24 of a-z 0-9 -
  std::string Host;                   // the server as configured
  std::string RunID;                  // 16 lower-case hex digits, one per run
  std::string Branch;                 // 16 lower-case hex digits, one per probe
  std::string Tag;                    // 12 lower-case hex digits, one per probe
  std::string Version;                // the program's version text
  std::vector<std::uint8_t> LocalIP;  // 4 bytes or the IPv4-mapped 16
  std::int64_t LocalPort = 0;

  // "zoka1-" RunID "-" ID "@" local address.
  std::string CallID() const;
};

// The 1200-byte request for `probe`, or "invalid method", "invalid probe
// parameters", "invalid probe identifiers" or "probe fields too long".
std::expected<std::vector<std::uint8_t>, Error> BuildSIPProbe(const SIPProbe& probe);

// The probe id inside a Call-ID of the probes' form, or empty when `callID`
// does not have that form.
std::string_view ProbeIDOfCallID(std::string_view callID);

struct SIPHeader {
  std::string Name;   // lower case
  std::string Value;  // trimmed, continuation lines folded in
  std::string Raw;    // as received; folded lines joined by CR LF
};

struct SIPMessage {
  std::string StartLine;
  std::vector<SIPHeader> Headers;
  std::vector<std::uint8_t> Body;  // everything after the first CR LF CR LF

  // Headers named `name` or its compact form ("t" for "to", "i" for
  // "call-id", and the other compact forms of RFC 3261), in message order.
  std::vector<SIPHeader> Values(std::string_view name) const;
};

// Parses one datagram strictly. Fails with "invalid message size", "missing
// terminator", "missing headers", "invalid header character", "orphan
// continuation", "invalid header" or "invalid header name".
std::expected<SIPMessage, Error> ParseSIP(std::span<const std::uint8_t> datagram);

// The test server's account of a probe it received.
struct SIPEcho {
  std::string Probe;
  AddrPort SeenAddr;
  std::int64_t Port = 0;
  std::int64_t Length = 0;
  Digest SHA256{};
  std::vector<std::uint8_t> Payload;  // the received bytes; empty when truncated
  bool Truncated = false;
};

// The largest message an echo record may describe.
inline constexpr std::int64_t kMaxEchoLength = 1500;

// Reads and verifies an echo record (a reply's body): the copy is inflated
// through a limit of kMaxEchoLength + 1 bytes and must match "len" and "sha".
std::expected<SIPEcho, Error> ParseSIPEcho(std::span<const std::uint8_t> body);

// The ACK for a reply to the INVITE built from `invite`, or an empty buffer
// when the reply does not have exactly one To header.
std::vector<std::uint8_t> BuildACK(const SIPMessage& reply, const SIPProbe& invite);

}  // namespace kestralux::wire
