#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/steady_timer.hpp>

#include "error.hpp"

// Where the client reads its clocks, draws its random numbers and sets its
// timers: the ground floor of the tests, below the waiting primitives. The
// run's Context carries one Env, and every wait, clock reading and random
// draw of the tests goes through it. The program takes the system's; a test
// that must cover minutes of schedule takes a hand clock (manual_env.hpp)
// and moves it itself, so nothing in it sleeps.
namespace kestralux::probe {

using Clock = std::chrono::steady_clock;

class Env {
 public:
  virtual ~Env() = default;

  // The monotonic clock that schedules are laid out on.
  virtual Clock::time_point Now() = 0;
  // The calendar clock in nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t WallNs() = 0;
  // When a datagram was received, on the calendar clock: `stamped`, the
  // system's own stamp of its arrival, where this Env's calendar clock is
  // the system's; otherwise, or without a stamp, WallNs() now.
  virtual std::int64_t ReceivedWallNs(std::optional<std::int64_t> stamped) {
    (void)stamped;
    return WallNs();
  }
  // Fills `out` from a cryptographic source.
  virtual std::expected<void, Error> Random(std::span<std::uint8_t> out) = 0;

  // Sets `timer` to end its wait once this Env's clock reaches `instant`.
  // The system's fires it then; a hand clock cancels its wait instead, so a
  // waiter that wakes with an error asks Now() whether the instant came.
  // Pending waits on `timer` are cancelled, as by expires_at.
  virtual void Arm(asio::steady_timer& timer, Clock::time_point instant) = 0;
  // Forgets `timer`: called once its wait has ended, before it goes away.
  virtual void Disarm(asio::steady_timer& timer) = 0;
};

// Arms a timer for the life of a wait and disarms it on every way out.
class Armed {
 public:
  Armed(Env& env, asio::steady_timer& timer, Clock::time_point instant) : env_(env), timer_(timer) {
    env_.Arm(timer_, instant);
  }
  ~Armed() { env_.Disarm(timer_); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  Env& env_;
  asio::steady_timer& timer_;
};

// The system's clocks, its random source and real timers. Named once, where
// the program builds the run's Context.
Env& SystemEnv();

// A session id from `env`'s random source: eight bytes read big-endian,
// never 0 (1 in its place).
std::expected<std::uint64_t, Error> NewSessionID(Env& env);

// `n` bytes of `env`'s random source as 2n lower-case hexadecimal digits, or
// the random source's error.
std::expected<std::string, Error> randomHex(Env& env, std::size_t n);

}  // namespace kestralux::probe
