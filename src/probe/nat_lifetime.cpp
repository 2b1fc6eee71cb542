#include "probe/nat_lifetime.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include "platform/platform.hpp"
#include "probe/ids.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Phones are usually set to refresh every 30 to 60 s, and services ask for
// mappings that live 90 s at least: one that is gone by then loses calls.
constexpr std::int64_t kShortS = 90;

// Fine where routers' defaults and phones' refresh intervals lie, coarser
// beyond; the longest a run may ask for is 600 s.
constexpr std::uint16_t kLadder[] = {15, 30, 45, 60, 90, 120, 180, 240, 300, 420, 600};

constexpr std::string_view kUnsupported = "test server does not support the test";
constexpr std::string_view kNoAnswers = "no answer to the test's requests";

}  // namespace

std::vector<std::uint16_t> natSchedule(std::int64_t maxS) {
  std::vector<std::uint16_t> delays;
  if (maxS <= 0) return delays;
  const auto longest = static_cast<std::uint16_t>(std::min<std::int64_t>(maxS, 65535));
  for (const std::uint16_t d : kLadder) {
    if (d < longest) delays.push_back(d);
  }
  delays.push_back(longest);
  return delays;
}

natTiming natTimingFor(const Config& config) {
  // The token is asked for as a hello is: its schedule and its patience.
  return natTiming{.GrantRetries = config.HelloRetries,
                   .GrantTimeout = config.HelloTimeout,
                   .AskRetries = {0ms, 500ms, 1500ms},
                   .AskTimeout = 3s,
                   .LateSlack = 2s};
}

natLifetime::natLifetime(std::uint64_t session, std::vector<std::uint16_t> delays, natTiming timing,
                         Clock::time_point start)
    : session_(session), timing_(std::move(timing)), start_(start) {
  probes_.reserve(delays.size());
  for (const std::uint16_t d : delays) probes_.push_back(probe{.seconds = d});
}

std::vector<std::uint8_t> natLifetime::request(std::uint16_t seconds, std::uint16_t index) const {
  auto p = wire::NewBinding(wire::MediaBindingRequest, session_);
  if (token_) wire::SetMediaToken(p, *token_);
  wire::SetBindingDelay(p, seconds);
  wire::SetBindingIndex(p, index);
  return p;
}

namespace {

// Moves `sent` past every moment of `schedule` (from `origin`) that has come
// by `now`; true when it moved, which is one send however many moments a late
// wake-up passed.
bool advance(std::size_t& sent, std::span<const Duration> schedule, Clock::time_point origin,
             Clock::time_point now) {
  const std::size_t before = sent;
  while (sent < schedule.size() && now >= origin + schedule[sent]) ++sent;
  return sent != before;
}

}  // namespace

bool natLifetime::judged() const {
  return std::ranges::none_of(
      probes_, [](const probe& p) { return p.st == state::asked || p.st == state::armed; });
}

bool natLifetime::needsCheck() const {
  return instance_ != 0 && !busy_ &&
         std::ranges::any_of(probes_, [](const probe& p) { return p.st == state::lost; });
}

std::vector<natSend> natLifetime::Due(Clock::time_point now) {
  std::vector<natSend> out;
  if (!token_) {
    if (gaveUp_) return out;
    if (advance(grantSends_, timing_.GrantRetries, start_, now)) {
      out.push_back({0, request(0, 0)});
    }
    if (now >= start_ + timing_.GrantTimeout) gaveUp_ = true;
    return out;
  }
  for (std::size_t i = 0; i < probes_.size(); ++i) {
    probe& p = probes_[i];
    if (p.st == state::asked) {
      if (now >= granted_ + timing_.AskTimeout) {
        p.st = state::unmeasured;
      } else if (advance(p.sends, timing_.AskRetries, granted_, now)) {
        out.push_back({i + 1, request(p.seconds, static_cast<std::uint16_t>(i))});
        p.lastSent = now;
      }
    } else if (p.st == state::armed &&
               now >= p.lastSent + std::chrono::seconds(p.seconds) + timing_.LateSlack) {
      p.st = state::lost;
    }
  }
  // A server that restarted forgot the late answers it held, and the
  // mapping did not: asked for a token again, as at the start, it answers
  // with another instance, or not at all.
  if (!checking_ && !checked_ && judged() && needsCheck()) {
    checking_ = true;
    checkStart_ = now;
  }
  if (checking_) {
    if (advance(checkSends_, timing_.GrantRetries, checkStart_, now)) {
      auto fresh = wire::NewBinding(wire::MediaBindingRequest, session_);
      out.push_back({0, std::move(fresh)});
    }
    if (now >= checkStart_ + timing_.GrantTimeout) {
      checking_ = false;
      checked_ = true;
      replaced_ = true;
    }
  }
  return out;
}

void natLifetime::Receive(std::size_t socket, std::span<const std::uint8_t> datagram,
                          Clock::time_point now) {
  const auto header = wire::ParseBinding(datagram);
  if (!header || header->Kind != wire::MediaBindingReply || header->Session != session_) return;
  const wire::Token token = wire::MediaToken(datagram);
  const wire::BindingPhase phase = wire::BindingPhaseOf(datagram);
  if (socket == 0) {
    if (phase != wire::BindingPhase::Grant || token == wire::Token{}) return;
    if (checking_) {
      checking_ = false;
      checked_ = true;
      replaced_ = wire::MediaInstance(datagram) != instance_;
      return;
    }
    if (token_ || gaveUp_) return;
    token_ = token;
    granted_ = now;
    instance_ = wire::MediaInstance(datagram);
    // Delays the server would not hold are not asked for at all.
    const std::uint16_t longest = wire::BindingMaxDelay(datagram);
    for (probe& p : probes_) p.st = p.seconds <= longest ? state::asked : state::waiting;
    return;
  }
  const std::size_t i = socket - 1;
  if (!token_ || i >= probes_.size() || token != *token_ || wire::BindingIndex(datagram) != i ||
      wire::BindingDelay(datagram) != probes_[i].seconds) {
    return;
  }
  probe& p = probes_[i];
  if (phase == wire::BindingPhase::AtOnce && p.st == state::asked) {
    if (wire::BindingGranted(datagram)) {
      p.st = state::armed;
    } else if (p.seconds <= wire::BindingMaxDelay(datagram)) {
      // No room for it now: nothing the other delays show will be judged,
      // so none is waited for.
      busy_ = true;
      for (probe& other : probes_) {
        if (other.st == state::asked || other.st == state::armed) other.st = state::unmeasured;
      }
    } else {
      p.st = state::unmeasured;
    }
  } else if (phase == wire::BindingPhase::Late &&
             (p.st == state::asked || p.st == state::armed || p.st == state::lost)) {
    // Late past its deadline still shows the mapping held.
    p.st = state::kept;
  }
}

Clock::time_point natLifetime::ExpectedEnd() const {
  std::uint16_t longest = 0;
  for (const probe& p : probes_) longest = std::max(longest, p.seconds);
  return (token_ ? granted_ : start_) + std::chrono::seconds(longest) + timing_.LateSlack;
}

Clock::time_point natLifetime::NextWake() const {
  if (Done()) return Clock::time_point::max();
  if (!token_) {
    auto next = start_ + timing_.GrantTimeout;
    if (grantSends_ < timing_.GrantRetries.size()) {
      next = std::min(next, start_ + timing_.GrantRetries[grantSends_]);
    }
    return next;
  }
  if (checking_) {
    auto next = checkStart_ + timing_.GrantTimeout;
    if (checkSends_ < timing_.GrantRetries.size()) {
      next = std::min(next, checkStart_ + timing_.GrantRetries[checkSends_]);
    }
    return next;
  }
  auto next = Clock::time_point::max();
  for (const probe& p : probes_) {
    if (p.st == state::asked) {
      next = std::min(next, granted_ + timing_.AskTimeout);
      if (p.sends < timing_.AskRetries.size()) {
        next = std::min(next, granted_ + timing_.AskRetries[p.sends]);
      }
    } else if (p.st == state::armed) {
      next = std::min(next, p.lastSent + std::chrono::seconds(p.seconds) + timing_.LateSlack);
    }
  }
  return next;
}

bool natLifetime::Done() const {
  if (gaveUp_) return true;
  if (!token_) return false;
  return judged() && !checking_ && (checked_ || !needsCheck());
}

NatLifetime natLifetime::Result() const {
  NatLifetime r;
  r.Supported = token_.has_value();
  if (!token_) {
    r.Detail = refused_ ? kNotAnswering : kUnsupported;
    return r;
  }
  if (replaced_) {
    r.Verdict = kServerRestarted;
    r.Detail = kRestarted;
    return r;
  }
  if (busy_) {
    r.Detail = kBusy;
    return r;
  }
  if (std::ranges::all_of(probes_, [](const probe& p) { return p.st == state::waiting; })) {
    r.Supported = false;
    r.Detail = kUnsupported;
    return r;
  }
  // Only what was measured counts: a delay the server would not hold, or
  // whose first answer never came, says nothing of how long mappings live.
  bool measured = false;
  for (const probe& p : probes_) {
    if (p.st != state::kept && p.st != state::lost) continue;
    measured = true;
    r.MaxS = std::max<std::int64_t>(r.MaxS, p.seconds);
    if (p.st == state::kept) r.KeptS = std::max<std::int64_t>(r.KeptS, p.seconds);
  }
  // A late answer lost below the longest kept one is a lost packet, not a
  // forgotten mapping: the bracket starts at the longest kept.
  for (const probe& p : probes_) {
    if (p.st == state::lost && p.seconds > r.KeptS && (!r.LostS || p.seconds < *r.LostS)) {
      r.LostS = p.seconds;
    }
  }
  if (!measured) {
    r.Detail = kNoAnswers;
  } else if (r.LostS && *r.LostS <= kShortS) {
    r.Verdict = kNatTimeoutShort;
  }
  return r;
}

namespace {

// Reads what comes back on `socket`, the test's socket `index`, until it is
// closed, and hands it to the test with its arrival time; `flush` sends what
// that made due.
asio::awaitable<void> receiveOn(udp::socket& socket, std::size_t index, natLifetime& test, Env& env,
                                const std::function<void()>& flush) {
  std::array<std::uint8_t, wire::kMediaReceiveSize> buffer{};
  while (true) {
    const auto [ec, size] =
        co_await socket.async_receive(asio::buffer(buffer), platform::TruncationFlags(), tupled);
    if (DatagramTooLong(ec, size, buffer.size())) continue;
    if (platform::IsConnectionRefused(ec)) {
      test.Refused();
      continue;
    }
    if (ec) co_return;
    test.Receive(index, std::span<const std::uint8_t>(buffer).first(size), env.Now());
    flush();
  }
}

// Sends what is due and sleeps until the next moment, until the test is
// done or the run cancelled; then closes every socket, which ends the
// receivers. True when the test ran to its end.
asio::awaitable<bool> drive(Context& ctx, natLifetime& test, std::span<udp::socket> sockets,
                            asio::steady_timer& wake, const std::function<void()>& flush) {
  struct CloseOnExit {
    std::span<udp::socket> sockets;
    ~CloseOnExit() {
      for (auto& s : sockets) {
        asio::error_code ignored;
        s.close(ignored);
      }
    }
  } closeOnExit{sockets};
  while (true) {
    flush();
    if (test.Done()) co_return true;
    // What arrives can bring the next moment forward (the token makes the
    // requests and their repeats due): the receivers cut this sleep short.
    wake.expires_at(Clock::time_point::max());
    const auto woke = co_await (sleepUntil(ctx, test.NextWake()) || wake.async_wait(tupled));
    if ((woke.index() == 0 && !std::get<0>(woke)) || ctx.Cancelled()) co_return false;
  }
}

asio::awaitable<natOutput> runTest(Context& ctx, endpoint server, Config config,
                                   Clock::time_point* expectedEnd) {
  Env& env = ctx.Env();
  natOutput out;
  const auto session = NewSessionID(env);
  if (!session) {
    out.err = session.error();
    co_return out;
  }

  const auto maxS = std::chrono::duration_cast<std::chrono::seconds>(config.NatLifetimeMax).count();
  natLifetime test(*session, natSchedule(maxS), natTimingFor(config), env.Now());

  const auto ex = co_await asio::this_coro::executor;
  std::vector<udp::socket> sockets;
  sockets.reserve(test.Sockets());
  const udp::endpoint to(asio::ip::address_v4(server.ip), static_cast<std::uint16_t>(server.media));
  for (std::size_t i = 0; i < test.Sockets(); ++i) {
    asio::error_code ec;
    udp::socket& s = sockets.emplace_back(ex);
    s.open(udp::v4(), ec);
    if (!ec) s.connect(to, ec);
    if (ec) {
      // The sockets opened so far close with the vector.
      out.report.Detail = kNotAnswering;
      co_return out;
    }
  }

  // Sends what is due, and has the driver work out its next moment again.
  asio::steady_timer wake(ex);
  const std::function<void()> flush = [&] {
    for (const natSend& send : test.Due(env.Now())) {
      asio::error_code ec;
      sockets[send.socket].send(asio::buffer(send.bytes), 0, ec);
      if (platform::IsConnectionRefused(ec)) test.Refused();
    }
    if (expectedEnd != nullptr) *expectedEnd = test.ExpectedEnd();
    wake.cancel();
  };
  // One receiver per socket, all joined: each ends when the driver closes
  // its socket.
  const bool ended =
      co_await (drive(ctx, test, sockets, wake, flush) && AllOf(sockets.size(), [&](std::size_t i) {
                  return receiveOn(sockets[i], i, test, env, flush);
                }));
  if (!ended) out.err = Context::Err();
  out.report = test.Result();
  co_return out;
}

}  // namespace

asio::awaitable<natOutput> natLifetimeRun(Context& ctx, const endpoint& server,
                                          const Config& config, Clock::time_point* expectedEnd) {
  return runTest(ctx, server, config, expectedEnd);
}

}  // namespace kestralux::probe
