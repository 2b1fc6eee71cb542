#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "error.hpp"
#include "probe/env.hpp"

// The few waiting primitives the tests are written with. Everything runs on
// one thread: none of these is safe to touch from another.
//
// Every timed wait here ends at whichever comes first of its own event, its
// deadline and the cancellation of the run. The racing of those (Asio's
// awaitable operators) lives only in async.cpp, because it is slow to compile
// and easy to get wrong.
namespace kestralux::probe {

class Pacer;

// Socket and timer results come back as values, never as exceptions.
inline constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

// A flag raised once. Waits already pending on it end at once when it is
// raised, and later ones do not wait at all.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  // Idempotent.
  void Raise() {
    raised_ = true;
    // In the past: pending waits end now, later waits complete at once.
    timer_.expires_at(Clock::time_point{});
  }
  bool Raised() const { return raised_; }

  // The timer that fires when the flag is raised, for racing against it.
  asio::steady_timer& Timer() { return timer_; }

 private:
  bool raised_ = false;
  asio::steady_timer timer_;
};

// The run's cancellation, owned by whoever starts the run (an interrupt
// cancels it), and the Env every test of the run reads its clocks, timers
// and random numbers from. Every wait of the tests ends at once when it is
// cancelled. `env` must outlive the Context and every wait on it.
class Context {
 public:
  Context(const asio::any_io_executor& ex, Env& env) : env_(&env), cancelled_(ex) {}
  ~Context();
  // Pacers hold on to it.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.Raised(); }
  // What a cancelled run ends with.
  static Error Err() { return Error{"context canceled"}; }

  // Raised when the run is cancelled.
  Signal& Done() { return cancelled_; }

  probe::Env& Env() const { return *env_; }

 private:
  friend class Pacer;
  probe::Env* env_;
  Signal cancelled_;
  std::vector<Pacer*> pacers_;  // their waits cancelled directly by Cancel
};

// Waits until `instant` on the run's Env: true when it came, false when the
// run was cancelled first (also when it already was, even with the instant in
// the past).
asio::awaitable<bool> sleepUntil(Context& ctx, Clock::time_point instant);

// Sleeps on one timer again and again, for a loop that keeps a grid (the
// media stream, 50 times a second). The run's cancellation cancels that
// timer's wait itself, so a tick is one timer wait and nothing more, where
// sleepUntil makes a timer and races it against the cancellation (two
// coroutines, their allocations, and a posted loser) several times the cost.
class Pacer {
 public:
  Pacer(Context& ctx, const asio::any_io_executor& ex);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // As sleepUntil (false also when the wait itself was cancelled, or the
  // run's Context is gone). One wait at a time.
  asio::awaitable<bool> Until(Clock::time_point instant);

 private:
  friend class Context;
  Context* ctx_;  // null once the Context is gone
  asio::steady_timer timer_;
};

// As sleepUntil, and false as well once `stop` is raised first.
asio::awaitable<bool> sleepUntil(Context& ctx, Clock::time_point instant, Signal& stop);

// Runs task(0) to task(n - 1) side by side and returns once every one has
// ended: the join of a number of children known only at run time. `task`
// is kept until then, so its captures may be what the children use. A task
// that throws cancels the others.
asio::awaitable<void> AllOf(std::size_t n, std::function<asio::awaitable<void>(std::size_t)> task);

// Waits until `timer` fires, is cancelled, or the run is cancelled. The
// building block of BoundedQueue::Take.
asio::awaitable<void> WaitTimerOrCancel(asio::steady_timer& timer, Context& ctx);

// One datagram from the connected `socket` into `buffer`, or an error:
// asio::error::timed_out at `deadline` (at once when it has passed, even with
// a datagram waiting), operation_aborted when the run was cancelled, or the
// socket's own error (connection refused, say).
struct Received {
  asio::error_code ec;
  std::size_t size = 0;
};
asio::awaitable<Received> ReceiveUntil(asio::ip::udp::socket& socket, asio::mutable_buffer buffer,
                                       Clock::time_point deadline, Context& ctx);

// Whether a receive into `room` bytes (with platform::TruncationFlags) that
// ended with `ec` after `size` bytes met a datagram longer than the buffer:
// Windows fails the receive, Linux tells the whole length. Either way it is
// one to drop, not to read cut short.
inline bool DatagramTooLong(const asio::error_code& ec, std::size_t size, std::size_t room) {
  return ec == asio::error::message_size || (!ec && size > room);
}

// A first-in first-out queue of fixed capacity between two coroutines of the
// run. The producer never waits: Offer refuses what does not fit. One
// consumer at a time takes.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), wake_(ex) {}

  // False, and `item` is dropped, when the queue is full or closed.
  bool Offer(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_.cancel();
    return true;
  }

  // Items already queued can still be taken; nothing more is accepted.
  void Close() {
    closed_ = true;
    wake_.cancel();
  }

  // The oldest item, without waiting.
  std::optional<T> TryTake() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The oldest item; nothing once `deadline` has come, the run is cancelled,
  // or the queue is closed and empty.
  asio::awaitable<std::optional<T>> Take(Context& ctx,
                                         Clock::time_point deadline = Clock::time_point::max()) {
    while (true) {
      if (auto item = TryTake()) co_return item;
      if (closed_ || ctx.Cancelled() || ctx.Env().Now() >= deadline) co_return std::nullopt;
      const Armed armed(ctx.Env(), wake_, deadline);
      co_await WaitTimerOrCancel(wake_, ctx);
    }
  }

  std::size_t Size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  asio::steady_timer wake_;  // its deadline is the taker's; Offer cuts it short
};

}  // namespace kestralux::probe
