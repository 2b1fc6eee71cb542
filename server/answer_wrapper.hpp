#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "server/counts.hpp"
#include "wire/ipv4.hpp"

// The seam between a worker's ports and its responders. Each worker builds
// one answer per port from its responders and hands it to the AnswerWrapper
// given to Server::Start, once, before the first datagram; the port is
// served with what comes back. The program's own server hands in one that
// gives each answer back unchanged, so its ports call the responders and
// nothing else. Tests hand in one that stands in front of the responders
// (server/testing/faults.hpp) to stage a server or a path that misbehaves.
namespace kestralux::server {

// The ports of a worker.
enum class PortRole : std::uint8_t { SIP, Alternate, Media };

// What a port does with one datagram from `from` that reached the local
// address `to` (host order; 0 when the system did not say) carrying the
// DSCP `dscp` (nothing when the system did not say): the reply,
// written into `out`, which has room for the longest datagram the port
// receives. Runs on its worker's thread only.
using PortAnswer = std::function<Reply(std::span<const std::uint8_t> datagram, wire::AddrPort from,
                                       std::uint32_t to, std::optional<std::uint8_t> dscp,
                                       std::span<std::uint8_t> out)>;

class AnswerWrapper {
 public:
  virtual ~AnswerWrapper() = default;

  // The answer that serves `role` in place of `answer`, which it may call.
  // Called only within Server::Start, on its thread, for each port of each
  // worker; what it returns must not refer to the wrapper, which need not
  // outlive Start.
  virtual PortAnswer Wrap(PortRole role, PortAnswer answer) = 0;
};

}  // namespace kestralux::server
