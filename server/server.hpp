#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include "error.hpp"
#include "server/counts.hpp"
#include "server/port_claim.hpp"
#include "wire/ipv4.hpp"

// The reference test server: the other half of the network test. A SIP
// responder on the standard and alternate ports answers every probe with an
// echo record; a media responder opens sessions and echoes the stream; on
// the media port too, a binding responder answers the NAT binding test at
// once and after the delay asked for. It is built to face the internet: no
// reply is larger than the datagram that caused it, sessions and pending
// late answers are bounded in number, rate and time, and memory stays
// bounded whatever arrives.
//
// No state is kept for a peer that has not proved its address: the hello
// reply's token is a MAC over the peer's address, port, session id and a
// coarse epoch, and a session comes into being only when a data or
// statistics packet returns a valid token from that address and port.
//
// Workers: the first runs on the io_context given to Start; each further
// one runs on a thread and io_context of its own, with its own sockets bound
// to the same ports (SO_REUSEPORT), so the kernel keeps each client's address
// and port on one worker and a session never moves. Only the token secret,
// the counts of sessions and of pending late answers, and the per-source
// SIP and hello-reply limits are shared (the limits in lock-free tables),
// so a source's limits hold however its ports are spread over the workers;
// each worker has a SIP budget of its own, and sends the late answers it
// took from its own media socket, when they fall due.
//
// Memory ceiling: the four fixed per-source tables take 512 KiB each, each
// session at most MediaResponder::SessionBytes() (384 bytes), and each
// pending late answer at most BindingResponder::PendingBytes() (224 bytes);
// with the defaults (2000 sessions, 65536 late answers) under 17 MiB, at
// the largest the options accept (100000 sessions, 1000000 late answers)
// under 253 MiB, whatever the rate and duration granted and however many
// workers. The busy-line test's connections come on top: under 33 MiB (see
// LoadServer).
namespace kestralux::server {

using namespace std::chrono_literals;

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
  // And this long after its statistics were first answered.
  std::chrono::steady_clock::duration AfterStats = 2s;
  std::chrono::steady_clock::duration SweepEvery = 1s;

  // SIP probes answered per source address and port: a steady rate and a
  // burst. Only valid probes are charged.
  double SIPRate = 20;
  double SIPBurst = 60;
  // And per source address, for all its ports together: room for an office
  // of clients behind one NAT, yet a bound on answers towards one address.
  double SIPAddressRate = 200;
  double SIPAddressBurst = 600;
  // Valid probes answered per second by each worker (a burst of as many),
  // so that a spoofed flood of valid probes cannot take every core. Sized
  // from the measured cost of the costliest probes, padded with bytes that
  // repeat nothing (server_bench --sip-flood with KX_BENCH_HARD_PADDING):
  // an answer, its receive and its send take a worker up to about 50 us, so
  // answering at the budget takes at most a quarter of its core, and a flood
  // of 8,000 a second from random sources leaves room for real clients on
  // two workers.
  double SIPBudgetPerWorker = 5000;
  // zlib level of the probe's copy in the echo record: level 1 keeps every
  // probe of the client's form within the reply at a fraction of the cost.
  int SIPDeflateLevel = 1;

  // Replies that open an exchange (hello replies, the binding test's grants
  // and answers at once), per address and port: rate and burst. A client
  // asks a few times from each socket; a spoofer cannot guess the port of a
  // client's socket, so requests spoofed from its address spend other
  // ports' allowances, never its own.
  double HelloRate = 20;
  double HelloBurst = 40;
  // And per address, over all its ports: a bound on what requests spoofed
  // from one address have sent to it, yet twice the 1,000 a second spoofed
  // from its random ports that it is sized for, so that those leave its own
  // clients answered. Each reply is smaller than its request, so no rate
  // here makes the server an amplifier: 2,000 replies of 48 bytes a second
  // at most, 96 kB/s of UDP payload towards one address.
  double HelloAddressRate = 2000;
  double HelloAddressBurst = 1000;

  // The binding test: the longest delay of a late answer, in seconds (0:
  // the test is off), and how many late answers may wait at once, in all
  // and towards one address (a client uses at most 11).
  std::uint16_t MaxBindingDelay = 600;
  std::size_t MaxPendingBindings = 65536;
  std::size_t MaxPendingBindingsPerAddress = 16;

  // The busy-line test's TCP side on the media port's number: the egress
  // budget all downloads share, in Mbit/s (0: no TCP side and no offer in
  // the hello replies, as from a server without the test), the seconds
  // granted to a connection, and the media sessions loading the line at
  // once. The rest of its bounds are LoadSettings' own.
  std::uint32_t MaxLoadMbps = 1000;
  std::uint16_t LoadSeconds = 15;
  std::size_t MaxLoadSessions = 16;

  // Workers, each with its own sockets; more than one needs SO_REUSEPORT.
  std::size_t Workers = 1;

  // Receives one line per ended session, from any worker's thread; empty: silent.
  std::function<void(std::string_view)> Log;
};

class AnswerWrapper;
class LoadServer;

class Server {
 public:
  // Binds the three ports on `io` (and for each further worker) and starts
  // answering. Each port not left to the system is claimed first (see
  // PortClaim) for as long as the server lives, so that of two servers
  // started at once on the same address and port one fails. Fails with
  // "cannot bind <address>:<port>: <reason>" (the reason "another
  // kestralux-test-server serves it" while another server holds the claim),
  // or with the
  // message of CheckConfig. An address the host does not have yet is bound
  // all the same and answered on once it appears.
  static std::expected<std::unique_ptr<Server>, Error> Start(asio::io_context& io, Config config);
  // The same, with each port of each worker served through `wrapper`
  // (server/answer_wrapper.hpp), which tests use to stage misbehaviour.
  static std::expected<std::unique_ptr<Server>, Error> Start(asio::io_context& io, Config config,
                                                             AnswerWrapper& wrapper);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the sockets and ends every session (each logged); the coroutines
  // then finish on their own, and the further workers' threads are joined.
  // Call it from the thread that runs `io`. Idempotent.
  void Stop();

  // Drains the server before it stops: from now on no session opens and no
  // late answer is scheduled (a hello is told there is no room, as by a
  // full server), while the open sessions are served to their end and the
  // pending late answers leave as they fall due. Runs `drained` once, on the
  // thread that runs `io` and never from within this call: when no session
  // is open any more (found within Config::SweepEvery of the last one's end,
  // or at once when none is) or `limit` after the call, whichever comes
  // first; never after Stop. The server goes on serving until Stop. Call it
  // from the thread that runs `io`; a second call, or one after Stop, does
  // nothing.
  void Drain(std::chrono::steady_clock::duration limit, std::function<void()> drained);

  // The bound ports (the chosen ones when 0 was asked for).
  std::uint16_t SIPPort() const;
  std::uint16_t AlternatePort() const;
  std::uint16_t MediaPort() const;

  // This server's instance number, drawn at random when it started (never
  // 0), which every media and binding reply carries: a client that sees it
  // change knows the server restarted and forgot its session, rather than
  // that the network lost its packets.
  std::uint64_t Instance() const;

  // Sessions open now, across the workers (safe from any thread).
  std::size_t Sessions() const;

  // The binding test's late answers waiting to be sent, across the workers
  // (safe from any thread).
  std::size_t PendingBindings() const;

  // The counts so far, summed over the workers (safe from any thread, also
  // after Stop).
  server::Counts Counts() const;

  struct State;
  struct Extra;

 private:
  Server();
  // Given up last, once every socket is closed.
  std::vector<PortClaim> claims_;
  std::shared_ptr<const Config> config_;
  std::uint64_t instance_ = 0;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<Extra>> extras_;
  std::unique_ptr<LoadServer> load_;  // none with the busy-line test off
};

// The memory the server may use at most with `config`, in bytes.
std::size_t MemoryCeiling(const Config& config);

// Fails with "-workers must be between 1 and 64" or "-max-sessions,
// -max-bindings-pending: memory ceiling of 256 MiB exceeded".
std::expected<void, Error> CheckConfig(const Config& config);

}  // namespace kestralux::server
