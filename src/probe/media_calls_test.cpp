// Several calls at once in the media test: against a port that answers like
// the server and keeps where each datagram came from, and a whole run
// against the test server. Each case has a loopback address of its own
// (127.0.42.N) and ports the system chooses.

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "probe/ids.hpp"
#include "probe/media.hpp"
#include "probe/runner.hpp"
#include "probe/testing.hpp"
#include "server/server.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

asio::ip::address_v4 host(std::uint8_t n) {
  return asio::ip::address_v4({127, 0, 42, n});
}

// A media port that answers every session at once as the server would
// (hello, echo, statistics) and keeps each datagram with the port it came
// from. It serves until Close.
class RecordingPort {
 public:
  struct Datagram {
    std::uint16_t port;
    Bytes bytes;
  };

  RecordingPort(asio::io_context& io, const asio::ip::address_v4& address)
      : socket_(io, udp::endpoint(address, 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  endpoint Endpoint() const {
    const auto local = socket_.local_endpoint();
    return {local.address().to_v4().to_bytes(), 0, 0, local.port()};
  }

  // What came in of `kind`.
  std::vector<Datagram> Of(std::uint8_t kind) const {
    std::vector<Datagram> out;
    for (const Datagram& d : received_) {
      if (wire::ParseMedia(d.bytes)->Kind == kind) out.push_back(d);
    }
    return out;
  }

  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  bool silent = false;          // answers nothing
  std::uint32_t echoEvery = 1;  // echoes only the data packets whose seq it divides
  bool answerStats = true;

 private:
  asio::awaitable<void> serve() {
    Bytes buffer(2048);
    udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, tupled);
      if (ec) co_return;
      const Bytes in(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      const auto header = wire::ParseMedia(in);
      if (!header) continue;
      received_.push_back({from.port(), in});
      if (silent) continue;
      if (const auto reply = answer(*header, in)) {
        asio::error_code ignored;
        socket_.send_to(asio::buffer(*reply), from, 0, ignored);
      }
    }
  }

  std::optional<Bytes> answer(const wire::MediaHeader& header, const Bytes& in) {
    if (header.Kind == wire::MediaHello) {
      auto reply = wire::NewMedia(wire::MediaHelloReply, header.Session);
      wire::SetMediaToken(reply, kToken);
      wire::SetMediaLimits(reply, 50, 60);
      return reply;
    }
    if (header.Kind == wire::MediaData) {
      ++data_[header.Session];
      if (wire::MediaSeq(in) % echoEvery != 0) return std::nullopt;
      Bytes echo = in;
      echo[5] = wire::MediaEcho;
      wire::SetMediaServerTime(echo, wire::MediaSendTime(in));
      wire::SetMediaServerCount(echo, data_[header.Session]);
      return echo;
    }
    if (header.Kind == wire::MediaStatsRequest && answerStats) {
      auto reply = wire::NewMedia(wire::MediaStatsReply, header.Session);
      wire::SetMediaToken(reply, kToken);
      wire::SetMediaCounts(reply, data_[header.Session], 0);
      return reply;
    }
    return std::nullopt;
  }

  static constexpr wire::Token kToken = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  udp::socket socket_;
  std::vector<Datagram> received_;
  std::map<std::uint64_t, std::uint32_t> data_;  // data packets per session
};

class MediaCalls : public testing::Test {
 protected:
  static Config shortConfig(std::int64_t calls) {
    Config c;
    c.Duration = 100ms;
    c.HelloRetries = {0ms, 20ms, 60ms};
    c.HelloTimeout = 1s;
    c.StragglerWait = 50ms;
    c.StatsRetry = 30ms;
    c.Calls = calls;
    return defaults(c);
  }

  std::optional<mediaOutput> run(Context& ctx, const endpoint& to, const Config& config,
                                 mediaTestHooks hooks = {}) {
    return RunMedia(io_, ctx, to, config, std::move(hooks));
  }

  // Nothing of a run may be left once it has ended: no socket still read,
  // no timer still set.
  void TearDown() override {
    port_.Close();
    EXPECT_TRUE(RunUntilIdle(io_));
  }

  asio::io_context io_;
  Context ctx_{io_.get_executor(), SystemEnv()};
  RecordingPort port_{io_, host(2)};
};

TEST_F(MediaCalls, EachCallIsASessionOfItsOwnAndOneTickSendsEveryCallsPacket) {
  constexpr std::size_t kCalls = 3;
  constexpr std::uint32_t kTicks = 5;  // 100 ms
  std::vector<std::tuple<std::size_t, std::uint32_t, Clock::time_point>> sends;
  mediaTestHooks hooks;
  hooks.OnSend = [&](std::size_t call, std::uint32_t seq, Clock::time_point due,
                     Clock::time_point) { sends.emplace_back(call, seq, due); };
  const auto out = run(ctx_, port_.Endpoint(), shortConfig(kCalls), hooks);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->err);

  // Each call's hello from a port of its own, each with a session of its
  // own, and every later datagram of a session from its hello's port.
  std::map<std::uint64_t, std::uint16_t> portOf;
  std::set<std::uint16_t> ports;
  for (const auto& hello : port_.Of(wire::MediaHello)) {
    portOf.emplace(wire::ParseMedia(hello.bytes)->Session, hello.port);
    ports.insert(hello.port);
  }
  EXPECT_EQ(portOf.size(), kCalls);
  EXPECT_EQ(ports.size(), kCalls);
  for (const std::uint8_t kind : {wire::MediaData, wire::MediaStatsRequest}) {
    std::map<std::uint64_t, std::size_t> perSession;
    for (const auto& d : port_.Of(kind)) {
      const std::uint64_t session = wire::ParseMedia(d.bytes)->Session;
      EXPECT_EQ(d.port, portOf[session]);
      ++perSession[session];
    }
    EXPECT_EQ(perSession.size(), kCalls);
  }

  // Tick by tick, one packet of every call, all due at the tick's one
  // instant on the one 20 ms grid; the call that goes first moves on by one
  // each tick, so that no call is always the last of the round.
  ASSERT_EQ(sends.size(), kCalls * kTicks);
  const auto t0 = std::get<2>(sends[0]);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [call, seq, due] = sends[i];
    EXPECT_EQ(call, (i / kCalls + i % kCalls) % kCalls);
    EXPECT_EQ(seq, i / kCalls);
    EXPECT_EQ(due - t0, static_cast<std::int64_t>(seq) * 20ms);
  }

  ASSERT_EQ(out->report.Calls.size(), kCalls);
  for (const MediaReport& call : out->report.Calls) {
    EXPECT_EQ(call.Verdict, kQualityGood);
    EXPECT_EQ(call.Sent, kTicks);
    EXPECT_EQ(call.Echoed, kTicks);
    EXPECT_EQ(call.ServerReceived, kTicks);
  }
}

// What the line carried, each way and over every call: the packets that
// reached the server (its counts) and those that came back (the echoes), per
// second of stream, in packets of one call. Half the echoes lost here.
TEST_F(MediaCalls, WhatTheLineCarriedIsCountedEachWay) {
  port_.echoEvery = 2;
  const auto out = run(ctx_, port_.Endpoint(), shortConfig(3));
  ASSERT_TRUE(out);
  const MediaReport& r = out->report;
  for (const MediaReport& call : r.Calls) {
    EXPECT_EQ(call.ServerReceived, 5);
    EXPECT_EQ(call.Echoed, 3);
  }
  ASSERT_TRUE(r.CarriedCalls);
  // 15 and 9 packets in 0.1 s, of 5 a call.
  EXPECT_DOUBLE_EQ(r.CarriedCalls->Out, 3);
  EXPECT_DOUBLE_EQ(r.CarriedCalls->Back, 1.8);
}

// Every call without the server's counts: the note says so once for the run,
// and the echoes' counts stand in for each call's.
TEST_F(MediaCalls, MissingCountsAreNotedOnce) {
  port_.answerStats = false;
  const auto out = run(ctx_, port_.Endpoint(), shortConfig(3));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->notes, std::vector<std::string>{"stats-missing"});
  for (const MediaReport& call : out->report.Calls) EXPECT_EQ(call.ServerReceived, 5);
}

// However the run is cut short, it ends, and TearDown finds every socket and
// timer of every call released. The hellos run side by side: the last
// call's first hello goes out while the others still wait for a reply that
// only the time-out would end.
TEST_F(MediaCalls, CancellationEndsEveryCall) {
  struct Row {
    const char* name;
    bool silent;  // the port answers no hello: the calls are still greeting
    std::function<void(mediaTestHooks&, Context&)> cancel;
  };
  const Row rows[] = {
      {"in the hellos", true,
       [](mediaTestHooks& h, Context& ctx) {
         h.OnHello = [&ctx](std::size_t call, std::size_t, Clock::time_point, Clock::time_point) {
           if (call == 2) ctx.Cancel();
         };
       }},
      {"in the stream", false,
       [](mediaTestHooks& h, Context& ctx) {
         h.OnSend = [&ctx](std::size_t call, std::uint32_t seq, Clock::time_point,
                           Clock::time_point) {
           if (call == 1 && seq == 2) ctx.Cancel();
         };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Context ctx(io_.get_executor(), SystemEnv());
    port_.silent = row.silent;
    Config c = shortConfig(3);
    c.HelloTimeout = 30s;  // only the cancellation can end the hellos in time
    mediaTestHooks hooks;
    row.cancel(hooks, ctx);
    const auto out = run(ctx, port_.Endpoint(), c, std::move(hooks));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->err, std::optional(Context::Err()));
  }
}

// A whole run with three calls at once against the test server: each call
// a session of its own, from a port of its own, and each carried well.
// A server that allows two sessions per address grants all three hellos
// (they make no place) and turns the third session away at its first
// packet. That call is told so, and is not the network's loss.
TEST(MediaCallsOnLoopback, ACallTheServerHasNoRoomForIsNotTheNetworks) {
  asio::io_context io;
  server::Config sc;
  sc.Listen = host(3);
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.MaxSessionsPerAddress = 2;
  auto server = server::Server::Start(io, sc);
  ASSERT_TRUE(server) << server.error().message;
  Config c = ShortRun("127.0.42.3", 0, 0, (*server)->MediaPort());
  c.Calls = 3;
  c = defaults(c);
  const auto ip = host(3).to_bytes();
  const endpoint to{ip, 0, 0, (*server)->MediaPort()};
  std::optional<mediaOutput> out;
  Context ctx(io.get_executor(), SystemEnv());
  ASSERT_TRUE(RunCoroutine(io, ctx, [&](Context&) -> asio::awaitable<void> {
    out = co_await mediaRun(ctx, to, c);
    (*server)->Stop();
  }));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->report.Calls.size(), 3u);
  std::size_t good = 0, busy = 0;
  for (const MediaReport& call : out->report.Calls) {
    good += call.Verdict == kQualityGood;
    if (call.Verdict == kServerUnreachable) {
      ++busy;
      EXPECT_EQ(call.Detail, "test server busy");
      EXPECT_FALSE(call.Mos);
    }
  }
  EXPECT_EQ(good, 2u);
  EXPECT_EQ(busy, 1u);
  EXPECT_EQ(out->report.Verdict, kQualityGood);  // the worst measured call
  // The call turned away carried nothing.
  ASSERT_TRUE(out->report.CarriedCalls);
  EXPECT_DOUBLE_EQ(out->report.CarriedCalls->Out, 2);
  EXPECT_DOUBLE_EQ(out->report.CarriedCalls->Back, 2);
}

TEST(MediaCallsOnLoopback, ThreeCallsAreCarriedWell) {
  asio::io_context io;
  std::vector<std::string> sessions;
  server::Config sc;
  sc.Listen = host(1);
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.Log = [&sessions](std::string_view line) { sessions.emplace_back(line); };
  auto server = server::Server::Start(io, sc);
  ASSERT_TRUE(server) << server.error().message;

  Config c = ShortRun("127.0.42.1", (*server)->SIPPort(), (*server)->AlternatePort(),
                      (*server)->MediaPort());
  c.Calls = 3;
  std::expected<Report, Error> report = std::unexpected(Error{"did not end"});
  Context ctx(io.get_executor(), SystemEnv());
  ASSERT_TRUE(RunCoroutine(io, ctx, [&](Context&) -> asio::awaitable<void> {
    report = co_await probe::Run(ctx, c, ShippedCatalog());
    (*server)->Stop();
  }));
  ASSERT_TRUE(report) << report.error().message;

  const MediaReport& media = report->Media;
  EXPECT_EQ(media.Verdict, kQualityGood);
  ASSERT_EQ(media.Calls.size(), 3u);
  for (const MediaReport& call : media.Calls) {
    EXPECT_EQ(call.Verdict, kQualityGood);
    EXPECT_EQ(call.Sent, 15);
    EXPECT_EQ(call.Echoed, 15);
  }
  EXPECT_EQ(report->Notes, std::vector<std::string>{"no-nat"});
  EXPECT_EQ(report->Overall.Verdict, kSIPClean);

  // The server's log: one line per session, each from a port of its own.
  std::set<std::string> peers;
  for (const std::string& line : sessions) {
    EXPECT_NE(line.find(" packets=15 "), std::string::npos) << line;
    peers.insert(line.substr(0, line.find(" packets=")));
  }
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
}  // namespace kestralux::probe
