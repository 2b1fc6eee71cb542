#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "probe/async.hpp"
#include "probe/env.hpp"
#include "probe/types.hpp"
#include "wire/media.hpp"

// How long the office's NAT keeps an idle UDP mapping, which decides whether
// a phone that refreshes its registration every so often can still be
// called. Each delay of a schedule gets a socket of its own: one request to
// the test server's media port, an answer at once (the mapping is in use),
// then silence until the server answers once more after the delay. A late
// answer that arrives proves the mapping outlived that much idle time.
//
// The test server gives out a token first, on a socket of its own, and
// answers only requests that carry it: its answers go only to an address that
// has shown it receives them.
//
// Every reply names the server's longest delay, and an answer at once says
// whether a late answer will follow. One that grants none for a delay
// within that longest was refused for want of room: the server is busy,
// and what the other delays would show is not the office's whole picture,
// so the test ends there and judges nothing ("test server busy"). One that
// grants none for a delay beyond it names a delay the server does not hold,
// which says nothing of the NAT and is left out. A grant whose longest
// delay is shorter than every delay tried (0 included, which no server
// with the test sends) holds none of them: judged as a server without the
// test, never as a busy one.
namespace kestralux::probe {

// The delays tried, in seconds, for a longest delay of `maxS`: a fixed
// ladder cut at `maxS`, which is always tried itself.
std::vector<std::uint16_t> natSchedule(std::int64_t maxS);

// The moments of the test, relative to when each step began.
struct natTiming {
  std::vector<Duration> GrantRetries;  // token requests, from the start
  Duration GrantTimeout{};             // no token by then: the server lacks the test
  std::vector<Duration> AskRetries;    // a delay's request, until its first answer
  Duration AskTimeout{};               // no first answer by then: not measured
  Duration LateSlack{};                // how long after its delay a late answer may come
};

// The timing of a run with `config` (its defaults filled in).
natTiming natTimingFor(const Config& config);

// A datagram the test wants sent: on socket 0 (the token's) or on the
// socket of delay i (socket i + 1).
struct natSend {
  std::size_t socket = 0;
  std::vector<std::uint8_t> bytes;
};

// The whole test as pure code: it is told the time and handed what arrives,
// and says what to send and when it next needs to be woken.
class natLifetime {
 public:
  natLifetime(std::uint64_t session, std::vector<std::uint16_t> delays, natTiming timing,
              Clock::time_point start);

  // Sockets the test uses: the token's and one per delay.
  std::size_t Sockets() const { return probes_.size() + 1; }

  // What is due at `now`; moves the test on (a deadline passed is judged).
  std::vector<natSend> Due(Clock::time_point now);
  // A datagram that arrived on `socket` at `now`.
  void Receive(std::size_t socket, std::span<const std::uint8_t> datagram, Clock::time_point now);
  // The server's host said its media port is closed.
  void Refused() { refused_ = true; }

  // The instant Due next has something to do; max once Done.
  Clock::time_point NextWake() const;
  // When the test expects to be done: its longest delay and the slack of a
  // late answer after it has its token, or after its start until then.
  Clock::time_point ExpectedEnd() const;
  bool Done() const;

  // The finding so far; final once Done.
  NatLifetime Result() const;

 private:
  enum class state { waiting, asked, armed, kept, lost, unmeasured };
  struct probe {
    std::uint16_t seconds = 0;
    state st = state::waiting;
    std::size_t sends = 0;
    Clock::time_point lastSent{};
  };

  std::vector<std::uint8_t> request(std::uint16_t seconds, std::uint16_t index) const;
  // Whether every delay asked for is judged.
  bool judged() const;
  // Whether a late answer is missing from a server that tells its instance:
  // a forgotten mapping, or a server that restarted and forgot the answer.
  bool needsCheck() const;

  std::uint64_t session_;
  natTiming timing_;
  Clock::time_point start_;
  std::size_t grantSends_ = 0;
  std::optional<wire::Token> token_;
  Clock::time_point granted_{};
  bool gaveUp_ = false;  // no token in time
  bool refused_ = false;
  bool busy_ = false;           // a delay the server holds was refused for want of room
  std::uint64_t instance_ = 0;  // the server's, from the grant; 0: not told
  // The last step when a late answer is missing: a fresh grant, whose
  // instance says whether the same server is still there.
  bool checking_ = false, checked_ = false, replaced_ = false;
  Clock::time_point checkStart_{};
  std::size_t checkSends_ = 0;
  std::vector<probe> probes_;
};

struct natOutput {
  NatLifetime report;
  std::optional<Error> err;  // a cancelled run, a failed random source
};

// The test against `server.ip`:`server.media`, on the clocks, random source
// and timers of the run's Env. Returns once every socket it opened is closed
// and its receivers have ended. Keeps `expectedEnd`, when given, at the
// test's own ExpectedEnd while it runs.
asio::awaitable<natOutput> natLifetimeRun(Context& ctx, const endpoint& server,
                                          const Config& config,
                                          Clock::time_point* expectedEnd = nullptr);

}  // namespace kestralux::probe
