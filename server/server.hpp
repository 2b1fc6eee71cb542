#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include "error.hpp"
#include "wire/ipv4.hpp"

// The reference test server: the other half of the network test. A SIP
// responder on the standard and alternate ports answers every probe with an
// echo record; a media responder opens sessions and echoes the stream. It is
// built to face the internet: no reply is larger than the datagram that
// caused it, sessions are bounded in number, rate and time, and memory stays
// bounded whatever arrives. Single-threaded: everything runs on the
// io_context given to Start.
namespace kestralux::server {

using namespace std::chrono_literals;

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

struct Config {
  asio::ip::address_v4 Listen = asio::ip::address_v4::any();
  std::uint16_t SIPPort = 5060;  // 0: the system chooses (tests)
  std::uint16_t AlternatePort = 15060;
  std::uint16_t MediaPort = 16000;

  std::uint16_t RateLimit = 50;      // packets per second granted to a session
  std::uint16_t DurationLimit = 60;  // seconds granted to a session
  std::size_t MaxSessions = 2000;
  std::size_t MaxSessionsPerAddress = 32;
  // A session ends this long after its duration limit, or after this long
  // without a packet.
  std::chrono::steady_clock::duration Grace = 15s;
  std::chrono::steady_clock::duration Idle = 10s;
  std::chrono::steady_clock::duration SweepEvery = 1s;

  // SIP probes answered per source address: a steady rate and a burst.
  double SIPRate = 20;
  double SIPBurst = 60;

  // Receives one line per ended session; empty: silent.
  std::function<void(std::string_view)> Log;

  server::Faults Faults;
};

class Server {
 public:
  // Binds the three ports on `io` and starts answering. Fails with
  // "cannot bind <port>: <reason>".
  static std::expected<std::unique_ptr<Server>, Error> Start(asio::io_context& io, Config config);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the sockets and ends every session (each logged); the coroutines
  // then finish on their own. Idempotent.
  void Stop();

  // The bound ports (the chosen ones when 0 was asked for).
  std::uint16_t SIPPort() const;
  std::uint16_t AlternatePort() const;
  std::uint16_t MediaPort() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The answer to one datagram on a SIP port, or nothing. `seen` is where it
// came from, `port` the port it arrived on; the reply is never longer than
// the datagram.
std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     const Faults& faults);

}  // namespace kestralux::server
