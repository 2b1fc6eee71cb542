#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "error.hpp"
#include "server/answer_wrapper.hpp"
#include "server/server.hpp"

// Misbehaviour that tests stage in front of the test server's responders:
// a port that a firewall filters, a method that something on the way drops,
// a router that rewrites a probe, a server that leaves out its copy, replies
// lost on the way back. The responders stay as the program ships them; this
// wrapper decides what reaches them and what of their replies leaves, so a
// test sees the responders' own answers wherever it stages nothing. Built
// into the tests and benchmarks only.
namespace kestralux::server {

struct Faults {
  bool SilentSIPPort = false;  // the standard SIP port receives but never answers
  bool SilentAlternatePort = false;
  std::set<std::string> UnansweredMethods;  // probe methods that never reach the responder
  // Told of each datagram kept from the responder so, on its worker's thread.
  std::function<void()> OnUnanswered;
  bool OmitCopy = false;  // always "trunc=1" instead of the copy
  // Changes each datagram on a SIP port (the ACKs too) before the responder
  // sees it, as a rewriting router on the way would.
  std::function<void(std::vector<std::uint8_t>&)> Rewrite;
  bool DropStatsReplies = false;  // the media port's statistics replies never leave
};

// Stands `faults` in front of each port's responders. A port with nothing
// staged for it keeps the answer it was given. The answers it returns may
// run on several workers' threads at once; `Rewrite` and `OnUnanswered`
// must allow that.
class FaultyAnswers final : public AnswerWrapper {
 public:
  explicit FaultyAnswers(Faults faults);

  PortAnswer Wrap(PortRole role, PortAnswer answer) override;

 private:
  std::shared_ptr<const Faults> faults_;
};

// Server::Start with `faults` staged on every worker.
std::expected<std::unique_ptr<Server>, Error> StartWithFaults(asio::io_context& io, Config config,
                                                              Faults faults);

}  // namespace kestralux::server
