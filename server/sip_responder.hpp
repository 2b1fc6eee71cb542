#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/counts.hpp"
#include "server/limits.hpp"
#include "server/shared.hpp"
#include "wire/deflate.hpp"
#include "wire/ipv4.hpp"
#include "wire/sip.hpp"

// The SIP responder: what the server answers to one datagram on a SIP port,
// as pure code (bytes, the sender and the time in, the answer out), so that
// it can be tested and fuzzed without sockets or a clock.
namespace kestralux::server {

// A probe that passed every check, ready to be answered.
struct Probe {
  wire::SIPMessage msg;
  std::string_view probeID;  // into msg
};

// The datagram as a probe of ours (OPTIONS, REGISTER or INVITE with one
// Call-ID that carries a probe id, at most kMaxEchoLength bytes), or nothing.
// Cheap next to the answer: the server parses before it charges a source.
std::optional<Probe> ParseProbe(std::span<const std::uint8_t> datagram);

// The answer to `probe`, parsed from `datagram`, seen from `seen` on `port`,
// written at the start of `out`: a response with the echo record, the copy
// compressed into the room left, never longer than the datagram or `out`.
// Its size; 0 when even the record does not fit.
std::size_t AnswerProbe(const Probe& probe, std::span<const std::uint8_t> datagram,
                        const wire::AddrPort& seen, std::uint16_t port, wire::Deflater& deflater,
                        std::span<std::uint8_t> out);

// The answer to one datagram on a SIP port, or nothing. `seen` is where it
// came from, `port` the port it arrived on; the reply is never longer than
// the datagram.
std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     wire::Deflater& deflater);
// The same with a stream of its own at `deflateLevel`.
std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     int deflateLevel = 1);

// Whether the datagram is an ACK, which the client sends after each
// answered INVITE and which needs no answer.
bool IsACK(std::span<const std::uint8_t> datagram);

// The SIP port a datagram arrived on: its number, which the echo record
// carries, and which of the two it is, which the counts tell apart.
struct SIPPort {
  std::uint16_t Number = 0;
  bool Alternate = false;
};

struct SIPSettings {
  // Valid probes answered per second by this responder, with a burst of as
  // many: a spoofed flood of valid probes cannot take every core.
  double Budget = 5000;
  int DeflateLevel = 1;  // zlib level of the probe's copy
};

// The SIP responder of one worker, for both SIP ports: it owns the
// compressor and the worker's budget, charges the limits per source that
// all workers share, and counts what it ignores or refuses. One thread at a
// time.
class SIPResponder {
 public:
  // `now` is when the budget starts full.
  SIPResponder(SIPSettings settings, Shared& shared, Counters& counters, Clock::time_point now);

  // The answer to one datagram from `from` that arrived on `port` at `now`,
  // written into `out`, which has room for the datagram; never longer than
  // the datagram.
  Reply Answer(std::span<const std::uint8_t> datagram, wire::AddrPort from, SIPPort port,
               Clock::time_point now, std::span<std::uint8_t> out);

 private:
  const SIPSettings settings_;
  const double budgetRate_;  // probes a second, and the burst: at least one
  Shared& shared_;
  Counters& counters_;
  TokenBucket budget_;
  wire::Deflater deflater_;
};

}  // namespace kestralux::server
