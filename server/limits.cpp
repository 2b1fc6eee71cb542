#include "server/limits.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <span>

namespace kestralux::server {

bool TokenBucket::Take(Clock::time_point now, double rate, double depth) {
  // A time before the last one adds nothing and is not kept: taking it as a
  // negative refill would hold back tokens that are there.
  if (now > last) {
    tokens = std::min(depth, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

namespace {

// A slot's word: the time of its last refill in ticks (high 40 bits, wrapping
// after 2.2 years, which only matters to a slot idle that long) and its
// tokens in fractions (low 24 bits). Fine fractions and ticks keep what a
// flood's frequent takes lose to rounding under a few per cent of the rate.
constexpr int kTokenBits = 24;
constexpr std::uint64_t kTokenMask = (std::uint64_t{1} << kTokenBits) - 1;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << (64 - kTokenBits)) - 1;
constexpr double kUnit = 16384;                   // fractions per token
constexpr double kTicksPerSecond = 16000;         // 62.5 us
constexpr double kMaxDepth = kTokenMask / kUnit;  // 1023 tokens
// Workers read the clock before they update a slot, so one may come with a
// time a little before the stamp another has just stored: no time has
// passed then, and the stamp stays. Such gaps are far below this bound (17
// minutes of ticks). A stamp older than a whole wrap less the bound (a slot
// idle for 2.2 years) looks the same and waits the gap out; taking half the
// range as behind would hold such a drained slot for up to a year.
constexpr std::uint64_t kMaxBehind = std::uint64_t{1} << 24;

}  // namespace

RateSlots::RateSlots(SipKey key, double rate, double depth, Clock::time_point origin,
                     std::size_t slots)
    : key_(key),
      perTick_(rate * kUnit / kTicksPerSecond),
      full_(static_cast<std::uint64_t>(std::min(depth, kMaxDepth) * kUnit)),
      origin_(origin),
      mask_(slots - 1),
      slots_(new std::atomic<std::uint64_t>[slots]()) {
  assert(std::has_single_bit(slots));
}

bool RateSlots::Take(std::uint64_t source, Clock::time_point now) {
  const std::size_t i =
      SipHash24(key_, std::span(reinterpret_cast<const std::uint8_t*>(&source), sizeof source)) &
      mask_;
  auto& slot = slots_[i];
  const double since = std::chrono::duration<double>(now - origin_).count() * kTicksPerSecond;
  // Counted from 1: a word of 0 marks a slot never used.
  const std::uint64_t tick = (static_cast<std::uint64_t>(std::max(0.0, since)) + 1) & kTimeMask;
  const auto unit = static_cast<std::uint64_t>(kUnit);

  std::uint64_t old = slot.load(std::memory_order_relaxed);
  while (true) {
    std::uint64_t tokens = full_, stamp = tick;
    if (old != 0) {
      const std::uint64_t then = old >> kTokenBits;
      const std::uint64_t elapsed = (tick - then) & kTimeMask;
      const double refill =
          elapsed > kTimeMask - kMaxBehind ? 0 : static_cast<double>(elapsed) * perTick_;
      tokens = old & kTokenMask;
      if (refill >= 1) {
        tokens = std::min(full_, tokens + static_cast<std::uint64_t>(
                                              std::min(refill, static_cast<double>(full_))));
      } else {
        // The fraction of a fraction goes on accruing; a stamp from a
        // reading behind it never moves back.
        stamp = then;
      }
    }
    const bool granted = tokens >= unit;
    if (granted) tokens -= unit;
    // Never the word of a slot never used, which reads as full: a slot
    // drained at the counter's tick 0 is stored as drained a tick later.
    const std::uint64_t word = stamp << kTokenBits | tokens;
    if (slot.compare_exchange_weak(old, word != 0 ? word : std::uint64_t{1} << kTokenBits,
                                   std::memory_order_relaxed)) {
      return granted;
    }
  }
}

bool SeenWindow::Add(std::uint32_t seq) {
  if (!any_ || seq > highest_) {
    const std::uint32_t from = any_ ? highest_ + 1 : seq;
    if (seq - from >= kSeenWindow) {
      bits_.fill(0);
    } else {
      for (std::uint32_t s = from; s < seq; ++s) clear(s);
    }
    highest_ = seq;
    any_ = true;
    set(seq);
    return true;
  }
  if (highest_ - seq >= kSeenWindow || test(seq)) return false;
  set(seq);
  return true;
}

}  // namespace kestralux::server
