/*
 * Checks the waiting primitives against short real delays: the bounded queue, the pacer and the
 * one-off sleep. The first test needs no coroutine, since offering and trying to take never wait.
 * The others run as coroutines on one io_context, where a timer handler offers an item or cancels
 * the run while the coroutine is suspended. Cancellation is permanent, so each test cancels last.
 */
#include "probe/async.hpp"

#include <gtest/gtest.h>

#include "probe/testing.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesWhatDoesNotFitAndKeepsOrder) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 3);
  // Capacity 3 takes 0, 1 and 2; 3 and 4 are refused and leave no trace in the order below.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.Offer(i), i < 3) << i;
  EXPECT_EQ(q.TryTake(), 0);
  // Taking 0 left two items, so 7 fits behind 1 and 2.
  EXPECT_TRUE(q.Offer(7));
  q.Close();
  EXPECT_FALSE(q.Offer(8));
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), 7);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(BoundedQueue, TakeWakesOnOfferAndEndsAtDeadlineOrCancel) {
  RunCoroutine([](asio::io_context& io, Context& ctx) -> asio::awaitable<void> {
    BoundedQueue<int> q(io.get_executor(), 4);

    // An item offered while the taker waits wakes it well before its deadline.
    asio::steady_timer later(io, 20ms);
    // Offer cancels the queue's wake timer; Take then loops and finds 42.
    later.async_wait([&](asio::error_code) { q.Offer(42); });
    auto got = co_await q.Take(ctx, Clock::now() + 5s);
    EXPECT_EQ(got, 42);

    // Nothing arrives: the deadline ends the wait.
    got = co_await q.Take(ctx, Clock::now() + 20ms);
    EXPECT_EQ(got, std::nullopt);

    // Cancellation ends a wait with a far deadline, and every later one.
    asio::steady_timer cancel(io, 20ms);
    cancel.async_wait([&](asio::error_code) { ctx.Cancel(); });
    got = co_await q.Take(ctx);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(ctx.Cancelled());
    // Returns without waiting, but only because the queue is empty: Take looks for an item before
    // it checks for cancellation.
    got = co_await q.Take(ctx);
    EXPECT_EQ(got, std::nullopt);
  });
}

TEST(Pacer, KeepsItsGridAndEndsAtOnceWhenTheRunIsCancelled) {
  RunCoroutine([](asio::io_context& io, Context& ctx) -> asio::awaitable<void> {
    {
      // Gone before the run is cancelled: the cancellation must not reach it.
      Pacer gone(ctx, io.get_executor());
    }
    Pacer pacer(ctx, io.get_executor());
    const auto t0 = Clock::now();
    // Each instant is counted from t0, so a late wake does not shift the following ticks.
    for (int i = 1; i <= 3; ++i) {
      const bool came = co_await pacer.Until(t0 + i * 10ms);
      EXPECT_TRUE(came);
      EXPECT_GE(Clock::now(), t0 + i * 10ms);
    }
    const bool past = co_await pacer.Until(t0);
    EXPECT_TRUE(past);

    // The wait itself is cancelled, not left to its hour.
    asio::steady_timer cancel(io, 10ms);
    cancel.async_wait([&](asio::error_code) { ctx.Cancel(); });
    const bool anHourLater = co_await pacer.Until(Clock::now() + 1h);
    EXPECT_FALSE(anHourLater);
    // Until checks cancellation before the clock, so even a past instant gives false.
    const bool afterwards = co_await pacer.Until(Clock::now() - 1s);
    EXPECT_FALSE(afterwards);
  });
}

TEST(SleepUntil, TrueWhenTheInstantComesFalseOnceCancelled) {
  RunCoroutine([](asio::io_context& io, Context& ctx) -> asio::awaitable<void> {
    const bool past = co_await sleepUntil(ctx, Clock::now() - 1s);
    EXPECT_TRUE(past);
    const auto due = Clock::now() + 10ms;
    const bool came = co_await sleepUntil(ctx, due);
    EXPECT_TRUE(came);
    EXPECT_GE(Clock::now(), due);

    asio::steady_timer cancel(io, 10ms);
    // Raising the Context's signal ends the race inside sleepUntil, whose own timer is still an
    // hour away.
    cancel.async_wait([&](asio::error_code) { ctx.Cancel(); });
    const bool anHourLater = co_await sleepUntil(ctx, Clock::now() + 1h);
    EXPECT_FALSE(anHourLater);
    const bool afterwards = co_await sleepUntil(ctx, Clock::now() - 1s);
    EXPECT_FALSE(afterwards);
    EXPECT_EQ(Context::Err().message, "context canceled");
  });
}

}  // namespace
}  // namespace kestralux::probe
