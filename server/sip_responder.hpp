#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ipv4.hpp"
#include "wire/sip.hpp"

// The SIP responder: what the server answers to one datagram on a SIP port,
// as pure code (bytes and the sender in, the answer out), so that it can be
// tested and fuzzed without sockets.
namespace kestralux::server {

// Misbehaviour that tests stage in-process; the shipped binary never sets it.
struct Faults {
  bool SilentSIPPort = false;  // the standard SIP port receives but never answers
  bool SilentAlternatePort = false;
  std::set<std::string> UnansweredMethods;  // probe methods that get no answer
  bool OmitCopy = false;                    // always "trunc=1" instead of the copy
  // Changes a probe before it is echoed, as a rewriting router on the way would.
  std::function<void(std::vector<std::uint8_t>&)> Rewrite;
  bool DropStatsReplies = false;
};

// A probe that passed every check, ready to be answered.
struct Probe {
  wire::SIPMessage msg;
  std::string_view probeID;  // into msg
};

// The datagram as a probe of ours (OPTIONS, REGISTER or INVITE with one
// Call-ID that carries a probe id, at most kMaxEchoLength bytes), or nothing.
// Cheap next to the answer: the server parses before it charges a source.
std::optional<Probe> ParseProbe(std::span<const std::uint8_t> datagram, const Faults& faults);

// The answer to `probe`, parsed from `datagram`, seen from `seen` on `port`:
// a response with the echo record, the copy compressed into the room left,
// never longer than the datagram; nothing when even the record does not fit.
std::optional<std::string> AnswerProbe(const Probe& probe, std::span<const std::uint8_t> datagram,
                                       const wire::AddrPort& seen, std::uint16_t port,
                                       const Faults& faults, wire::Deflater& deflater);

// The answer to one datagram on a SIP port, or nothing. `seen` is where it
// came from, `port` the port it arrived on; the reply is never longer than
// the datagram.
std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     const Faults& faults, wire::Deflater& deflater);
// The same with a stream of its own at `deflateLevel`.
std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     const Faults& faults, int deflateLevel = 1);

// Whether the datagram is an ACK, which the client sends after each
// answered INVITE and which needs no answer.
bool IsACK(std::span<const std::uint8_t> datagram);

}  // namespace kestralux::server
