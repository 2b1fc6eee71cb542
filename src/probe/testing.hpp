#pragma once

#include <chrono>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kestralux::probe {

// Runs the coroutine `body(io)` on a fresh io_context to its end, bounded so
// that a wait that never ends fails the test instead of hanging it.
template <class F>
void RunCoroutine(F body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io);
        finished = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(finished) << "the coroutine did not end";
}

}  // namespace kestralux::probe
