#include "probe/async.hpp"

#include "platform/platform.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace kestralux::probe {

using namespace asio::experimental::awaitable_operators;

namespace {

// Halves joined with &&, so that n tasks nest only log2(n) joins deep.
asio::awaitable<void> allOf(std::size_t first, std::size_t last,
                            const std::function<asio::awaitable<void>(std::size_t)>& task) {
  if (last - first == 1) {
    co_await task(first);
    co_return;
  }
  const std::size_t middle = first + (last - first) / 2;
  co_await (allOf(first, middle, task) && allOf(middle, last, task));
}

}  // namespace

Context::~Context() {
  // A coroutine's frame, and the Pacer in it, may outlive the run's Context
  // when its io_context is destroyed later.
  for (Pacer* p : pacers_) p->ctx_ = nullptr;
}

void Context::Cancel() {
  cancelled_.Raise();
  for (Pacer* p : pacers_) p->timer_.cancel();
}

Pacer::Pacer(Context& ctx, const asio::any_io_executor& ex) : ctx_(&ctx), timer_(ex) {
  ctx_->pacers_.push_back(this);
}

Pacer::~Pacer() {
  if (ctx_ != nullptr) std::erase(ctx_->pacers_, this);
}

asio::awaitable<bool> Pacer::Until(Clock::time_point instant) {
  if (ctx_ == nullptr || ctx_->Cancelled()) co_return false;
  Env& env = ctx_->Env();
  if (env.Now() >= instant) co_return true;
  const Armed armed(env, timer_, instant);
  const auto [ec] = co_await timer_.async_wait(tupled);
  // A timer that fired is the instant come; one cancelled is the run's end,
  // or a hand clock moved past the instant.
  co_return ctx_ != nullptr && !ctx_->Cancelled() && (!ec || env.Now() >= instant);
}

asio::awaitable<bool> sleepUntil(Context& ctx, Clock::time_point instant) {
  if (ctx.Cancelled()) co_return false;
  Env& env = ctx.Env();
  if (env.Now() >= instant) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Armed armed(env, timer, instant);
  co_await (timer.async_wait(tupled) || ctx.Done().Timer().async_wait(tupled));
  co_return !ctx.Cancelled() && env.Now() >= instant;
}

asio::awaitable<bool> sleepUntil(Context& ctx, Clock::time_point instant, Signal& stop) {
  if (ctx.Cancelled() || stop.Raised()) co_return false;
  Env& env = ctx.Env();
  if (env.Now() >= instant) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Armed armed(env, timer, instant);
  co_await (timer.async_wait(tupled) || ctx.Done().Timer().async_wait(tupled) ||
            stop.Timer().async_wait(tupled));
  co_return !ctx.Cancelled() && !stop.Raised() && env.Now() >= instant;
}

asio::awaitable<void> AllOf(std::size_t n, std::function<asio::awaitable<void>(std::size_t)> task) {
  if (n > 0) co_await allOf(0, n, task);
}

asio::awaitable<void> WaitTimerOrCancel(asio::steady_timer& timer, Context& ctx) {
  co_await (timer.async_wait(tupled) || ctx.Done().Timer().async_wait(tupled));
}

asio::awaitable<Received> ReceiveUntil(asio::ip::udp::socket& socket, asio::mutable_buffer buffer,
                                       Clock::time_point deadline, Context& ctx) {
  if (ctx.Cancelled()) co_return Received{asio::error::operation_aborted};
  // A datagram already waiting would win the race against a timer already
  // due: it came too late all the same.
  if (ctx.Env().Now() >= deadline) co_return Received{asio::error::timed_out};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Armed armed(ctx.Env(), timer, deadline);
  auto first = co_await (socket.async_receive(buffer, platform::TruncationFlags(), tupled) ||
                         timer.async_wait(tupled) || ctx.Done().Timer().async_wait(tupled));
  switch (first.index()) {
    case 0: {
      auto [ec, n] = std::get<0>(first);
      co_return Received{ec, n};
    }
    case 1:
      co_return Received{asio::error::timed_out};
    default:
      co_return Received{asio::error::operation_aborted};
  }
}

}  // namespace kestralux::probe
