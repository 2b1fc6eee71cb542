#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include <asio/io_context.hpp>

#include "probe/env.hpp"

// A hand clock for the tests: time moves only when the test says, so a
// schedule of minutes runs in a moment and nothing sleeps.
namespace kestralux::probe {

// Random bytes come from a counter, so a test's ids are fixed.
// Single-threaded, like the run.
class ManualEnv : public Env {
 public:
  explicit ManualEnv(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1),
                     std::int64_t wallStart = 1'700'000'000'000'000'000)
      : now_(start), wallStart_(wallStart), start_(start) {}

  Clock::time_point Now() override { return now_; }
  std::int64_t WallNs() override {
    return wallStart_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_).count();
  }
  std::expected<void, Error> Random(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = nextRandom_++;
    return {};
  }
  // A real timer that never fires by itself: Tick cancels its wait when the
  // hand clock passes the instant.
  void Arm(asio::steady_timer& timer, Clock::time_point instant) override {
    timer.expires_at(Clock::time_point::max());
    Disarm(timer);
    sleepers_.push_back({instant, &timer});
  }
  void Disarm(asio::steady_timer& timer) override {
    std::erase_if(sleepers_, [&](const sleeper& s) { return s.timer == &timer; });
  }

  // Moves the clock on by `d` and ends the waits that have come due.
  void Tick(Clock::duration d) {
    now_ += d;
    for (const auto& s : sleepers_) {
      if (s.instant <= now_) s.timer->cancel();
    }
  }
  // The earliest instant a wait is armed for; max when none is.
  Clock::time_point NextWake() const {
    auto next = Clock::time_point::max();
    for (const auto& s : sleepers_) next = std::min(next, s.instant);
    return next;
  }

 private:
  struct sleeper {
    Clock::time_point instant;
    asio::steady_timer* timer;
  };
  Clock::time_point now_;
  std::int64_t wallStart_;
  Clock::time_point start_;
  std::uint8_t nextRandom_ = 1;
  std::vector<sleeper> sleepers_;
};

// Hands everything to `target`: a test overrides only what it needs to
// behave otherwise, such as a random source that fails.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Clock::time_point Now() override { return target_.Now(); }
  std::int64_t WallNs() override { return target_.WallNs(); }
  std::expected<void, Error> Random(std::span<std::uint8_t> out) override {
    return target_.Random(out);
  }
  void Arm(asio::steady_timer& timer, Clock::time_point instant) override {
    target_.Arm(timer, instant);
  }
  void Disarm(asio::steady_timer& timer) override { target_.Disarm(timer); }

 protected:
  Env& target_;
};

// Runs what is ready on `io` (loopback delivers within the send), then moves
// `env` to the next instant anyone waits for (or `other()`, the next moment a
// test's scripted peer has something to do, with `act()` run after each
// move), until `done()` holds. False when nothing is left to wait for, or
// after `steps` moves: the caller fails.
inline bool RunOnHandClock(
    asio::io_context& io, ManualEnv& env, const std::function<bool()>& done,
    const std::function<Clock::time_point()>& other = [] { return Clock::time_point::max(); },
    const std::function<void()>& act = [] {}, int steps = 100000) {
  io.restart();
  for (int step = 0; step < steps; ++step) {
    while (io.poll() > 0) {
    }
    if (done()) return true;
    const auto next = std::min(env.NextWake(), other());
    if (next == Clock::time_point::max()) return false;
    if (next > env.Now()) env.Tick(next - env.Now());
    act();
  }
  return false;
}

}  // namespace kestralux::probe
