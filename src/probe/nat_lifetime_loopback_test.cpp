// The NAT mapping test's driver against a scripted server on loopback, on a
// hand clock: five minutes of schedule run in a moment, and nothing sleeps;
// and against the test server itself, in this process.
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "probe/ids.hpp"
#include "probe/manual_env.hpp"
#include "probe/nat_lifetime.hpp"
#include "server/server.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

const wire::Token kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Grants the token, answers each request at once, and holds back the late
// answer of each delay up to `keptUpTo` seconds until the hand clock says.
struct ScriptedServer {
  ScriptedServer(asio::io_context& io, ManualEnv& env, std::uint16_t keptUpTo)
      : socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.44.1"), 0)),
        env(env),
        keptUpTo(keptUpTo) {}

  udp::socket socket;
  ManualEnv& env;
  std::uint16_t keptUpTo;
  // Which arrival of a request is answered: the ones before it are "lost".
  int grantOn = 1, answerOn = 1;
  std::map<std::pair<std::uint16_t, std::uint16_t>, int> arrivals;  // by port and index
  std::set<std::uint16_t> ports;  // the client's sockets, as the server sees them
  std::multimap<Clock::time_point, std::pair<udp::endpoint, std::vector<std::uint8_t>>> late;

  std::vector<std::uint8_t> reply(std::span<const std::uint8_t> request, wire::BindingPhase phase) {
    auto p = wire::NewBinding(wire::MediaBindingReply, wire::ParseBinding(request)->Session);
    wire::SetMediaToken(p, kToken);
    wire::SetBindingDelay(p, wire::BindingDelay(request));
    wire::SetBindingIndex(p, wire::BindingIndex(request));
    wire::SetBindingReply(p, phase, true, 600);
    return p;
  }

  asio::awaitable<void> Serve() {
    std::array<std::uint8_t, 256> buffer{};
    while (true) {
      udp::endpoint from;
      const auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, tupled);
      if (ec) co_return;
      const auto request = std::span<const std::uint8_t>(buffer).first(n);
      if (!wire::ParseBinding(request)) continue;
      ports.insert(from.port());
      const int arrival = ++arrivals[{from.port(), wire::BindingIndex(request)}];
      asio::error_code ignored;
      if (wire::MediaToken(request) == wire::Token{}) {
        if (arrival < grantOn) continue;
        socket.send_to(asio::buffer(reply(request, wire::BindingPhase::Grant)), from, 0, ignored);
        continue;
      }
      if (arrival < answerOn) continue;
      socket.send_to(asio::buffer(reply(request, wire::BindingPhase::AtOnce)), from, 0, ignored);
      const std::uint16_t delay = wire::BindingDelay(request);
      if (delay <= keptUpTo) {
        late.emplace(env.Now() + std::chrono::seconds(delay),
                     std::pair{from, reply(request, wire::BindingPhase::Late)});
      }
    }
  }

  void SendDue() {
    while (!late.empty() && late.begin()->first <= env.Now()) {
      asio::error_code ignored;
      socket.send_to(asio::buffer(late.begin()->second.second), late.begin()->second.first, 0,
                     ignored);
      late.erase(late.begin());
    }
  }
};

struct Lab {
  asio::io_context io{1};
  ManualEnv env;
  Context ctx{io.get_executor(), env};
  ScriptedServer server{io, env, 60};
  std::optional<natOutput> out;

  void Start(std::int64_t maxS) {
    Config config = defaults({});
    config.NatLifetimeMax = std::chrono::seconds(maxS);
    const auto ip = server.socket.local_endpoint().address().to_v4().to_bytes();
    const endpoint to{ip, 0, 0, server.socket.local_endpoint().port()};
    asio::co_spawn(io, server.Serve(), asio::detached);
    asio::co_spawn(
        io,
        [this, to, config]() -> asio::awaitable<void> {
          out = co_await natLifetimeRun(ctx, to, config);
        },
        asio::detached);
  }

  // Runs the test to its end on the hand clock, the server's late answers
  // sent as they fall due; the run is cancelled `cancelAfter` into it.
  bool RunToEnd(Clock::duration cancelAfter = Clock::duration::max()) {
    const auto cancelAt =
        cancelAfter == Clock::duration::max() ? Clock::time_point::max() : env.Now() + cancelAfter;
    return RunOnHandClock(
        io, env, [&] { return out.has_value(); },
        [&] {
          auto next = ctx.Cancelled() ? Clock::time_point::max() : cancelAt;
          if (!server.late.empty()) next = std::min(next, server.late.begin()->first);
          return next;
        },
        [&] {
          if (env.Now() >= cancelAt) ctx.Cancel();
          server.SendDue();
        });
  }
};

TEST(NatLifetimeRun, MeasuresTheBracketOnAHandClockAndClosesEverySocket) {
  Lab lab;
  lab.Start(300);
  const auto start = lab.env.Now();
  ASSERT_TRUE(lab.RunToEnd());
  EXPECT_FALSE(lab.out->err);
  const NatLifetime& r = lab.out->report;
  EXPECT_TRUE(r.Supported);
  EXPECT_EQ(r.MaxS, 300);
  EXPECT_EQ(r.KeptS, 60);
  EXPECT_EQ(r.LostS, 90);
  EXPECT_EQ(r.Verdict, kNatTimeoutShort);
  // Five minutes on the hand clock, and a little more for the last answer.
  EXPECT_GE(lab.env.Now() - start, 300s);
  EXPECT_LE(lab.env.Now() - start, 305s);
  // A socket for the token and one per delay, each with a port of its own.
  EXPECT_EQ(lab.server.ports.size(), natSchedule(300).size() + 1);
  // The run returned only after its receivers ended: once the server's own
  // reader is gone, nothing is left.
  lab.server.socket.close();
  while (lab.io.poll() > 0) {
  }
  EXPECT_TRUE(lab.io.stopped());
}

// The token comes only with the last of its requests, 3 s in, and each
// delay's request is answered only the third time: the repeats still go out
// on their schedule from the token's arrival, not from when the driver
// would have woken next without it.
TEST(NatLifetimeRun, ALateTokenStillGetsEveryRepeatOnTime) {
  Lab lab;
  lab.server.grantOn = 5;
  lab.server.answerOn = 3;
  lab.Start(30);
  ASSERT_TRUE(lab.RunToEnd());
  const NatLifetime& r = lab.out->report;
  EXPECT_TRUE(r.Supported);
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(r.KeptS, 30);
  EXPECT_EQ(r.LostS, std::nullopt);
}

TEST(NatLifetimeRun, ACancelledRunEndsAtOnceWithTheContextsError) {
  Lab lab;
  lab.Start(300);
  ASSERT_TRUE(lab.RunToEnd(100s));
  ASSERT_TRUE(lab.out->err);
  EXPECT_EQ(lab.out->err->message, "context canceled");
  lab.server.socket.close();
  while (lab.io.poll() > 0) {
  }
  EXPECT_TRUE(lab.io.stopped());
}

// The test server in this process, on the same io_context, with room for
// one late answer, in all or towards one address: of a run's requests it
// grants the first and turns the next away for want of room, and the run
// says the server is busy, judging nothing, without waiting for the one
// granted. The hand clock never needs to move.
TEST(NatLifetimeRun, AServerWithNoRoomForLateAnswersIsReportedBusy) {
  struct Row {
    const char* name;
    std::size_t pending, perAddress;
  };
  const Row rows[] = {{"in all", 1, 16}, {"towards the address", 65536, 1}};
  const auto address = asio::ip::make_address_v4("127.0.44.2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io{1};
    server::Config c;
    c.Listen = address;
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    c.MaxPendingBindings = row.pending;
    c.MaxPendingBindingsPerAddress = row.perAddress;
    auto started = server::Server::Start(io, c);
    ASSERT_TRUE(started) << started.error().message;
    auto& server = **started;

    ManualEnv env;
    Context ctx{io.get_executor(), env};
    Config config = defaults({});
    config.NatLifetimeMax = 30s;
    const endpoint to{address.to_bytes(), 0, 0, server.MediaPort()};
    std::optional<natOutput> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await natLifetimeRun(ctx, to, config); },
        asio::detached);
    for (int step = 0; step < 1000 && !out; ++step) io.poll();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->err);
    EXPECT_EQ(out->report.Detail, kBusy);
    EXPECT_TRUE(out->report.Supported);
    EXPECT_EQ(out->report.MaxS, 0);
    EXPECT_EQ(out->report.Verdict, "");
    EXPECT_EQ(server.PendingBindings(), 1u);
    EXPECT_EQ(server.Counts()[std::size_t(server::Count::BindingRefusedFull)], 1u);
    server.Stop();
    while (io.poll() > 0) {
    }
  }
}

}  // namespace
}  // namespace kestralux::probe
