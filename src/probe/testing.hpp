#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "catalog/catalog.hpp"
#include "probe/async.hpp"
#include "probe/media.hpp"
#include "probe/types.hpp"

// Running the tests' coroutines and waiting for their datagrams, each bounded
// so that a wait that never ends fails the test instead of hanging it.
namespace kestralux::probe {

// Runs `io` one handler at a time until `done()` holds, checked after each.
// False when it runs out of work first, or `bound` passes: the caller fails.
template <class Done>
[[nodiscard]] bool RunUntil(asio::io_context& io, Done done,
                            Clock::duration bound = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + bound;
  io.restart();
  while (!done()) {
    if (io.run_one_until(deadline) == 0) return false;
  }
  return true;
}

// Runs what is left on `io` (the reader of a closed socket, a stopped
// server) until there is nothing; false when something is still there after
// `bound`.
[[nodiscard]] inline bool RunUntilIdle(asio::io_context& io,
                                       Clock::duration bound = std::chrono::seconds(5)) {
  io.restart();
  io.run_for(bound);
  return io.stopped();
}

// The verdict catalog the program ships, loaded once for all tests.
inline const Catalog& ShippedCatalog() {
  static const Catalog loaded = LoadCatalog().value();
  return loaded;
}

struct RunLimits {
  // Cancels the run's Context this long after the start, as an interrupt does.
  std::optional<Clock::duration> cancelAfter;
  // Far longer than any case needs: a body that has not ended by then fails.
  Clock::duration bound = std::chrono::seconds(20);
  // Once the body has ended, what else is on the io_context runs out too,
  // within the same bound. Off where a server outlives the run for the next.
  bool drain = true;
};

// Runs the coroutine `body(ctx)` on `io` to its end. False, and the test has
// failed, when it did not end within the bound, or (with drain) work was
// left on `io` after it. An exception from the body comes out of here.
template <class F>
bool RunCoroutine(asio::io_context& io, Context& ctx, F body, RunLimits limits = {}) {
  struct Ending {
    bool ended = false;
    std::exception_ptr error;
  };
  // Shared with the completion, which may come after a failed run returned.
  auto ending = std::make_shared<Ending>();
  const auto deadline = Clock::now() + limits.bound;
  asio::steady_timer cancel(io);
  if (limits.cancelAfter) {
    cancel.expires_after(*limits.cancelAfter);
    cancel.async_wait([&ctx](asio::error_code ec) {
      if (!ec) ctx.Cancel();
    });
  }
  asio::co_spawn(
      io, [&ctx, body = std::move(body)]() mutable -> asio::awaitable<void> { co_await body(ctx); },
      [ending](std::exception_ptr e) {
        ending->ended = true;
        ending->error = e;
      });
  const bool ended = RunUntil(
      io, [&] { return ending->ended; }, limits.bound);
  cancel.cancel();
  if (!ended) {
    ADD_FAILURE() << "the coroutine did not end";
    return false;
  }
  if (ending->error) std::rethrow_exception(ending->error);
  if (limits.drain && !RunUntilIdle(io, deadline - Clock::now())) {
    ADD_FAILURE() << "work was left after the coroutine ended";
    return false;
  }
  return true;
}

// mediaRun to its end on `io`, or nothing when it does not end within the
// bound. What else is on `io` (a server, fake ports) stays for the next run.
inline std::optional<mediaOutput> RunMedia(asio::io_context& io, Context& ctx, const endpoint& to,
                                           const Config& config, mediaTestHooks hooks = {}) {
  std::optional<mediaOutput> result;
  RunCoroutine(io, ctx,
               [&](Context&) -> asio::awaitable<void> {
                 result = co_await mediaRun(ctx, to, config, std::move(hooks));
               },
               {.drain = false});
  return result;
}

// A short run against `host`: a stream of 15 packets and schedules in tens
// of milliseconds.
inline Config ShortRun(std::string host, std::uint16_t sip, std::uint16_t alt,
                       std::uint16_t media) {
  using namespace std::chrono_literals;
  Config c;
  c.Host = std::move(host);
  c.Version = "test";
  c.SIPPort = sip;
  c.AlternatePort = alt;
  c.MediaPort = media;
  c.SourcePort = 0;
  c.Duration = 300ms;
  c.SIPRetries = {0ms, 50ms, 100ms};
  c.SIPTimeout = 200ms;
  c.HelloRetries = {0ms, 50ms, 100ms};
  c.HelloTimeout = 200ms;
  c.StragglerWait = 100ms;
  c.StatsRetry = 50ms;
  return c;
}

// The same on an io_context and a Context of its own: `body(io, ctx)`.
template <class F>
bool RunCoroutine(F body, RunLimits limits = {}) {
  asio::io_context io;
  Context ctx(io.get_executor(), SystemEnv());
  return RunCoroutine(
      io, ctx, [&io, &body](Context& c) { return body(io, c); }, limits);
}

}  // namespace kestralux::probe
