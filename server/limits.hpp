#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "server/siphash.hpp"

// The server's limits, as pure code: each decision takes `now`, so tests
// drive them with a clock they advance by hand.
namespace kestralux::server {

using Clock = std::chrono::steady_clock;

// Allows `rate` events a second on average and bursts of up to `depth`.
struct TokenBucket {
  double tokens = 0;
  Clock::time_point last;

  bool Take(Clock::time_point now, double rate, double depth);
};

// Token buckets for many sources in a fixed table indexed by a keyed hash
// of the source: memory stays the same whatever number of sources arrives,
// and sources that share a slot share a limit, which an attacker cannot
// arrange without the key. Safe from any thread, so one table serves every
// worker and a source's limit is the same however its datagrams are spread
// over them.
class RateSlots {
 public:
  // Slots in the server's tables, and what one of them takes in memory.
  static constexpr std::size_t kSlots = 1 << 16;
  static constexpr std::size_t kBytes = kSlots * sizeof(std::uint64_t);

  // `origin` is the earliest `now` that Take will see; `slots` is a power
  // of two. Fewer slots let more sources share one: small tables are for
  // tests and fuzzing, where the server's would cost more than the run.
  RateSlots(SipKey key, double rate, double depth, Clock::time_point origin,
            std::size_t slots = kSlots);

  bool Take(std::uint64_t source, Clock::time_point now);

 private:
  SipKey key_;
  double perTick_;      // token fractions a tick adds
  std::uint64_t full_;  // token fractions of a full bucket
  Clock::time_point origin_;
  std::size_t mask_;  // slots less one
  // One word per slot, updated with compare-and-swap; 0 is a slot never
  // used, which is full.
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

// Which of the last kSeenWindow sequence numbers arrived: duplicates are
// told apart in a fixed 128 bytes whatever the rate and duration granted.
inline constexpr std::uint32_t kSeenWindow = 1024;

class SeenWindow {
 public:
  // Whether `seq` is new; a number older than the window counts as seen,
  // since it cannot be told from a duplicate any more.
  bool Add(std::uint32_t seq);

 private:
  void set(std::uint32_t s) { bits_[s % kSeenWindow / 64] |= std::uint64_t{1} << s % 64; }
  void clear(std::uint32_t s) { bits_[s % kSeenWindow / 64] &= ~(std::uint64_t{1} << s % 64); }
  bool test(std::uint32_t s) const { return bits_[s % kSeenWindow / 64] >> s % 64 & 1; }

  std::array<std::uint64_t, kSeenWindow / 64> bits_{};
  std::uint32_t highest_ = 0;
  bool any_ = false;
};

}  // namespace kestralux::server
