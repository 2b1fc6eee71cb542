#include "server/limits.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestralux::server {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1h;
const SipKey kKey = {1, 2};

int takes(RateSlots& slots, std::uint64_t source, Clock::time_point now, int tries) {
  int granted = 0;
  for (int i = 0; i < tries; ++i) granted += slots.Take(source, now);
  return granted;
}

TEST(TokenBucket, BurstThenRate) {
  TokenBucket b{5, t0};
  int granted = 0;
  for (int i = 0; i < 10; ++i) granted += b.Take(t0, 2, 5);
  EXPECT_EQ(granted, 5);
  EXPECT_FALSE(b.Take(t0 + 499ms, 2, 5));
  // One token per 500 ms: two by then, whatever the failed take in between.
  EXPECT_TRUE(b.Take(t0 + 1000ms, 2, 5));
  EXPECT_TRUE(b.Take(t0 + 1000ms, 2, 5));
  EXPECT_FALSE(b.Take(t0 + 1000ms, 2, 5));
}

// A time before the last one neither refills the bucket nor takes from it,
// and the last time stays: half a second after it brings one token.
TEST(TokenBucket, AnEarlierTimeChangesNothing) {
  TokenBucket b{5, t0};
  int granted = 0;
  for (int i = 0; i < 10; ++i) granted += b.Take(t0 - 1s, 2, 5);
  EXPECT_EQ(granted, 5);
  EXPECT_TRUE(b.Take(t0 + 500ms, 2, 5));
  EXPECT_FALSE(b.Take(t0 + 500ms, 2, 5));
}

// The tick counter wraps after 2^40 ticks of 62.5 us.
const auto kWrap = (std::int64_t{1} << 40) * 62500ns;

TEST(RateSlots, FullAtFirstUseThenExactRefillUpToTheDepth) {
  RateSlots slots(kKey, 20, 60, t0);
  // A source never seen has its whole burst, even right at the start.
  EXPECT_EQ(takes(slots, 7, t0, 100), 60);
  // 20 a second: 10 after half a second, none more at the same instant.
  EXPECT_EQ(takes(slots, 7, t0 + 500ms, 100), 10);
  EXPECT_EQ(takes(slots, 7, t0 + 500ms, 100), 0);
  // Another source has its own bucket.
  EXPECT_EQ(takes(slots, 8, t0 + 500ms, 100), 60);
  // A long pause refills to the depth, not beyond.
  EXPECT_EQ(takes(slots, 7, t0 + 1h, 100), 60);
}

// Workers read the clock before they update the shared slot, so a take may
// come with a time before the one another worker has just stored. No time
// has passed for it: the drained source gets nothing (not a full bucket
// from the counter's wrap), and its refill still counts from the later time.
TEST(RateSlots, ATimeBeforeTheStoredOneAddsNothing) {
  struct Row {
    const char* name;
    Clock::time_point drained;
    Clock::duration behind;
  };
  const Row rows[] = {
      {"a tick", t0 + 1h, 62500ns},
      {"a millisecond", t0 + 1h, 1ms},
      {"a second", t0 + 1h, 1s},
      {"ten minutes", t0 + 1h, 10min},
      {"from past the wrap to before it", t0 + kWrap + 100ms, 300ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RateSlots slots(kKey, 20, 60, t0);
    EXPECT_EQ(takes(slots, 7, row.drained, 100), 60);
    EXPECT_EQ(takes(slots, 7, row.drained - row.behind, 100), 0);
    EXPECT_EQ(takes(slots, 7, row.drained + 500ms, 100), 10);
  }
}

// Past the counter's wrap, later is still later: half a second across it
// refills half a second's worth, and a slot idle for all but an hour of a
// wrap is full again.
TEST(RateSlots, LaterAcrossTheCounterWrap) {
  struct Row {
    const char* name;
    Clock::time_point drained, later;
    int granted;
  };
  const Row rows[] = {
      {"half a second across it", t0 + kWrap - 200ms, t0 + kWrap + 300ms, 10},
      {"idle for a wrap less an hour", t0 + 1h, t0 + kWrap, 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RateSlots slots(kKey, 20, 60, t0);
    EXPECT_EQ(takes(slots, 7, row.drained, 100), 60);
    EXPECT_EQ(takes(slots, 7, row.later, 100), row.granted);
  }
}

// The tick the counter wraps to is 0, and a drained slot stamped with it
// must not read as a slot never used, which is full.
TEST(RateSlots, DrainedAtTheCountersZeroStaysDrained) {
  RateSlots slots(kKey, 20, 60, t0);
  // Ticks count from 1 at t0, so a wrap less one tick after t0 is tick 0.
  const auto zero = t0 + kWrap - 62500ns;
  EXPECT_EQ(takes(slots, 7, zero, 100), 60);
  EXPECT_EQ(takes(slots, 7, zero, 100), 0);
}

// Tests and fuzzers take small tables: sources that meet in a slot share
// its limit.
TEST(RateSlots, SourcesInOneSlotShareItsLimit) {
  RateSlots slots(kKey, 20, 60, t0, 1);
  EXPECT_EQ(takes(slots, 7, t0, 100), 60);
  EXPECT_EQ(takes(slots, 8, t0, 100), 0);
}

TEST(RateSlots, AFloodOfTakesStillGetsTheRate) {
  // A take every tick for ten seconds: rounding at each one must not eat
  // the refill (at most a few per cent, and never more than the rate).
  // Slow rates add less than a fraction a tick, which must accrue.
  for (const double rate : {20.0, 0.5}) {
    SCOPED_TRACE(rate);
    RateSlots slots(kKey, rate, 60, t0);
    int granted = 0;
    for (auto now = t0; now < t0 + 10s; now += 62500ns) granted += slots.Take(1, now);
    EXPECT_LE(granted, 60 + 10 * rate);
    EXPECT_GE(granted, 60 + static_cast<int>(10 * rate * 0.95));
  }
}

TEST(RateSlots, SharedByThreadsWithoutLosingOrGrantingTwice) {
  RateSlots slots(kKey, 0.001, 600, t0);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { granted += takes(slots, 42, t0, 1000); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted, 600);
}

TEST(SeenWindow, NewDuplicateAndTooOld) {
  SeenWindow w;
  const std::pair<std::uint32_t, bool> steps[] = {
      {5, true},    {5, false},    {3, true},     {3, false},   {1029, true},
      {6, true},     // still inside the window: 1029 - 6 < 1024
      {5, false},    // 1029 - 5 >= 1024: too old to tell, so counted as seen
      {5000, true},  // a jump past the window forgets everything before it
      {4000, true}, {4000, false}, {3976, false}, {4999, true}, {4999, false},
  };
  for (auto [seq, fresh] : steps) EXPECT_EQ(w.Add(seq), fresh) << seq;
}

}  // namespace
}  // namespace kestralux::server
