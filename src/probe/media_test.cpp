// The media test's session against the test server on loopback and against
// small scripted fakes for what the server never does (its statistics are in
// media_stats_test.cpp). Each case has a loopback address of its own
// (127.0.1.N) and ports the system chooses, so cases can run side by side.

#include "probe/media.hpp"

#include <sched.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "probe/ids.hpp"
#include "probe/manual_env.hpp"
#include "probe/render.hpp"
#include "probe/testing.hpp"
#include "server/server.hpp"
#include "server/testing/faults.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// A media port on loopback that a case scripts. Every datagram from the
// client is kept and handed to the handler, which may answer it. With an
// upstream endpoint it is a relay in front of the real server: the handler
// decides what to forward, and the server's answers go back to the client.
class FakeMediaPort : public std::enable_shared_from_this<FakeMediaPort> {
 public:
  using Handler = std::function<void(FakeMediaPort&, std::span<const std::uint8_t>)>;

  FakeMediaPort(asio::io_context& io, const asio::ip::address_v4& address, Handler handler)
      : io_(io), socket_(io, udp::endpoint(address, 0)), upstream_(io), handler_(handler) {}

  void Start(std::optional<udp::endpoint> upstream) {
    asio::co_spawn(io_, serveClient(), asio::detached);
    if (!upstream) return;
    upstream_.open(udp::v4());
    upstream_.connect(*upstream);
    asio::co_spawn(io_, serveUpstream(), asio::detached);
  }

  probe::endpoint Endpoint() const {
    const auto local = socket_.local_endpoint();
    return {local.address().to_v4().to_bytes(), 0, 0, local.port()};
  }

  // To the client, now or after `delay`.
  void Reply(Bytes datagram, Clock::duration delay = {}) {
    if (delay == Clock::duration{}) {
      send(datagram);
      return;
    }
    asio::co_spawn(io_, later(std::move(datagram), delay), asio::detached);
  }

  void Forward(std::span<const std::uint8_t> datagram) {
    asio::error_code ignored;
    upstream_.send(asio::buffer(datagram.data(), datagram.size()), 0, ignored);
  }

  // Datagrams from the client of `kind`; kind 0 counts the malformed ones.
  std::vector<Bytes> Of(std::uint8_t kind) const {
    std::vector<Bytes> out;
    for (const Bytes& d : received_) {
      const auto header = wire::ParseMedia(d);
      if ((header ? header->Kind : 0) == kind) out.push_back(d);
    }
    return out;
  }

  void Close() {
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  void send(std::span<const std::uint8_t> datagram) {
    asio::error_code ignored;
    if (!closed_)
      socket_.send_to(asio::buffer(datagram.data(), datagram.size()), client_, 0, ignored);
  }

  asio::awaitable<void> serveClient() {
    auto self = shared_from_this();
    Bytes buffer(2048);
    while (true) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), client_, tupled);
      if (ec) co_return;
      received_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      handler_(*this, received_.back());
    }
  }

  asio::awaitable<void> serveUpstream() {
    auto self = shared_from_this();
    Bytes buffer(2048);
    while (true) {
      auto [ec, n] = co_await upstream_.async_receive(asio::buffer(buffer), tupled);
      if (ec) co_return;
      send(std::span(buffer).first(n));
    }
  }

  asio::awaitable<void> later(Bytes datagram, Clock::duration delay) {
    auto self = shared_from_this();
    asio::steady_timer timer(io_, delay);
    co_await timer.async_wait(tupled);
    send(datagram);
  }

  asio::io_context& io_;
  udp::socket socket_;
  udp::socket upstream_;
  Handler handler_;
  udp::endpoint client_;
  std::vector<Bytes> received_;
  bool closed_ = false;
};

const wire::Token kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// mediaRun to its end on a hand clock of its own; nothing when it did not end.
// What else is on `io` (a server, fake ports) stays for the caller.
std::optional<mediaOutput> mediaOnHandClock(asio::io_context& io, const endpoint& to,
                                            const Config& config) {
  ManualEnv env;
  Context ctx(io.get_executor(), env);
  std::optional<mediaOutput> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await mediaRun(ctx, to, config); },
      asio::detached);
  EXPECT_TRUE(RunOnHandClock(io, env, [&] { return out.has_value(); })) << "the run did not end";
  return out;
}

Bytes helloReply(std::uint64_t session, const wire::Token& token = kToken, std::uint16_t rate = 50,
                 std::uint16_t seconds = 60) {
  auto p = wire::NewMedia(wire::MediaHelloReply, session);
  wire::SetMediaToken(p, token);
  wire::SetMediaLimits(p, rate, seconds);
  return p;
}

std::uint64_t sessionOf(std::span<const std::uint8_t> datagram) {
  const auto header = wire::ParseMedia(datagram);
  return header ? header->Session : 0;
}

void forwardAll(FakeMediaPort& port, std::span<const std::uint8_t> d) {
  port.Forward(d);
}

class MediaSession : public testing::Test {
 protected:
  // Each case has a loopback address of its own, so that cases running side
  // by side never meet.
  static asio::ip::address_v4 host(std::uint8_t n) { return asio::ip::address_v4({127, 0, 1, n}); }

  // Short schedules, so a case takes a fraction of a second.
  static Config shortConfig(Duration duration) {
    Config c;
    c.Duration = duration;
    c.HelloRetries = {0ms, 20ms, 60ms};
    c.HelloTimeout = 1s;
    c.StragglerWait = 50ms;
    c.StatsRetry = 30ms;
    return defaults(c);
  }

  endpoint startServer(std::uint8_t n, server::Config c = {}, server::Faults faults = {}) {
    c.Listen = host(n);
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    auto s = server::StartWithFaults(io_, std::move(c), std::move(faults));
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return {};
    server_ = std::move(*s);
    return {host(n).to_bytes(), 0, 0, server_->MediaPort()};
  }

  std::shared_ptr<FakeMediaPort> fake(std::uint8_t n, FakeMediaPort::Handler handler,
                                      std::optional<endpoint> upstream = std::nullopt) {
    auto port = std::make_shared<FakeMediaPort>(io_, host(n), std::move(handler));
    std::optional<udp::endpoint> to;
    if (upstream) {
      to = udp::endpoint(asio::ip::address_v4(upstream->ip),
                         static_cast<std::uint16_t>(upstream->media));
    }
    port->Start(to);
    fakes_.push_back(port);
    return port;
  }

  // mediaRun to its end, or nothing when it does not end within the bound.
  // The server and the fakes stay for the next run.
  std::optional<mediaOutput> run(Context& ctx, const endpoint& to, const Config& config,
                                 mediaTestHooks hooks = {}) {
    return RunMedia(io_, ctx, to, config, std::move(hooks));
  }

  std::optional<mediaOutput> run(const endpoint& to, const Config& config,
                                 mediaTestHooks hooks = {}) {
    return run(ctx_, to, config, std::move(hooks));
  }

  void TearDown() override {
    for (auto& f : fakes_) f->Close();
    if (server_) server_->Stop();
    EXPECT_TRUE(RunUntilIdle(io_));
  }

  asio::io_context io_;
  Context ctx_{io_.get_executor(), SystemEnv()};
  std::unique_ptr<server::Server> server_;
  std::vector<std::shared_ptr<FakeMediaPort>> fakes_;
};

TEST_F(MediaSession, StreamIsPacedCountedAndEchoed) {
  const endpoint to = startServer(1);
  struct Row {
    const char* name;
    Duration duration;
    std::int64_t packets;
    bool stall = false;  // the sender's thread stops for three packets' time
  };
  const Row rows[] = {{"below one packet", 10ms, 1},
                      {"a fraction of a second", 59ms, 2},
                      {"seconds and a fraction", 1030ms, 51},
                      {"a stalled sender skips nothing", 200ms, 10, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> seqs;
    std::vector<Clock::time_point> dues;
    mediaTestHooks hooks;
    hooks.OnSend = [&](std::size_t, std::uint32_t seq, Clock::time_point due,
                       Clock::time_point sent) {
      seqs.push_back(seq);
      dues.push_back(due);
      EXPECT_GE(sent, due) << seq;  // never ahead of the grid
      if (row.stall && seq == 2) std::this_thread::sleep_for(70ms);
    };
    const auto out = run(to, shortConfig(row.duration), hooks);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->answered);
    EXPECT_FALSE(out->err);
    EXPECT_TRUE(out->notes.empty());
    const MediaReport& r = out->report;
    EXPECT_EQ(r.Verdict, "quality-good");
    EXPECT_EQ(r.Detail, "");
    EXPECT_DOUBLE_EQ(r.DurationS, static_cast<double>(row.duration.count()) / 1e9);
    EXPECT_EQ(r.Sent, row.packets);
    EXPECT_EQ(r.ServerReceived, row.packets);
    EXPECT_EQ(r.Echoed, row.packets);
    EXPECT_EQ(r.LossUpPct, 0);
    EXPECT_EQ(r.LossDownPct, 0);
    EXPECT_EQ(r.MaxBurstLoss, 0);
    EXPECT_EQ(r.Reordered, 0);
    EXPECT_EQ(r.Duplicates, 0);
    EXPECT_GT(r.RTTMs.Max, 0);
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(row.packets));
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(seqs[i], i);
      EXPECT_EQ(dues[i] - dues[0], static_cast<std::int64_t>(i) * 20ms);
    }
  }
}

TEST_F(MediaSession, HelloWithoutAcceptableReplyFollowsTheScheduleAndGivesUp) {
  struct Row {
    const char* name;
    Duration duration;
    std::vector<Duration> retries;
    std::vector<Bytes> (*answers)(std::uint64_t session);  // to each hello
    const char* verdict = "media-blocked";
    const char* detail = "no reply to the audio test packets";
  };
  // A reply that grants no rate at all is a full server's, not the
  // customer's firewall: the server is answering.
  const auto busy = [](const char* name, Duration duration,
                       std::vector<Bytes> (*answers)(std::uint64_t)) {
    return Row{
        name, duration, {0ms, 20ms, 60ms}, answers, "server-unreachable", "test server busy"};
  };
  const Row rows[] = {
      busy("full", 20ms,
           [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 0, 0)}; }),
      busy("full with a duration", 20ms,
           [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 0, 60)}; }),
      busy("full after a reply too short", 2s,
           [](std::uint64_t s) {
             return std::vector<Bytes>{helloReply(s, kToken, 50, 1), helloReply(s, kToken, 0, 0)};
           }),
      {"rate 1",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 1, 60)}; }},
      {"another session full",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s + 1, kToken, 0, 0)}; }},
      {"silent", 20ms, {0ms, 20ms, 60ms}, [](std::uint64_t) { return std::vector<Bytes>{}; }},
      {"empty schedule",
       20ms,
       {},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s)}; }},
      {"rate 49",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 49, 60)}; }},
      {"200 ms needs a whole second",
       200ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 50, 0)}; }},
      {"a second short",
       2s,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 50, 1)}; }},
      {"rounded up, a second short",
       1s + 1ns,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s, kToken, 50, 1)}; }},
      {"another session",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) { return std::vector<Bytes>{helloReply(s + 1)}; }},
      {"an echo instead",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) {
         auto echo = wire::NewMedia(wire::MediaEcho, s);
         wire::SetMediaToken(echo, kToken);
         return std::vector<Bytes>{echo};
       }},
      {"a reply one byte short",
       20ms,
       {0ms, 20ms, 60ms},
       [](std::uint64_t s) {
         auto p = helloReply(s);
         p.pop_back();
         return std::vector<Bytes>{p};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto port = fake(2, [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      for (auto& a : row.answers(sessionOf(d))) p.Reply(a);
    });
    Config c = shortConfig(row.duration);
    c.HelloRetries = row.retries;
    c.HelloTimeout = 150ms;
    const auto out = run(port->Endpoint(), c);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->answered);
    EXPECT_FALSE(out->err);
    EXPECT_TRUE(out->notes.empty());
    EXPECT_EQ(out->report.Verdict, row.verdict);
    EXPECT_EQ(out->report.Detail, row.detail);
    EXPECT_EQ(out->report.Sent, 0);
    EXPECT_EQ(out->report.DurationS, static_cast<double>(row.duration.count()) / 1e9);
    const auto hellos = port->Of(wire::MediaHello);
    EXPECT_EQ(hellos.size(), row.retries.size());
    for (const Bytes& h : hellos) {
      EXPECT_EQ(sessionOf(h), sessionOf(hellos[0]));  // one session, the same bytes
      EXPECT_EQ(h, hellos[0]);
    }
    EXPECT_TRUE(port->Of(wire::MediaData).empty());
    port->Close();
  }
}

// The hello phase keeps time from its own start: each hello goes out at its
// moment of the schedule, and the phase ends the time-out after the start,
// however late the last hello went out. A reply after that end is too late,
// even one within the time-out of its own hello.
TEST_F(MediaSession, HelloPhaseKeepsTimeFromItsStart) {
  struct Row {
    const char* name;
    std::vector<Duration> retries;
    Duration timeout;
    std::size_t answered;  // the hello (1-based) the port answers, `delay` late
    Duration delay;
  };
  const Row rows[] = {
      {"time-out after the last moment", {10ms, 40ms, 200ms}, 250ms, 3, 150ms},
      {"time-out before the last moment", {0ms, 30ms, 300ms}, 100ms, 2, 120ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto port = fake(9, [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      if (sessionOf(d) != 0 && p.Of(wire::MediaHello).size() == row.answered) {
        p.Reply(helloReply(sessionOf(d)), row.delay);
      }
    });
    Config c = shortConfig(20ms);
    c.HelloRetries = row.retries;
    c.HelloTimeout = row.timeout;
    std::vector<Clock::time_point> dues, sends;
    mediaTestHooks hooks;
    hooks.OnHello = [&](std::size_t, std::size_t attempt, Clock::time_point due,
                        Clock::time_point sent) {
      EXPECT_EQ(attempt, dues.size());
      dues.push_back(due);
      sends.push_back(sent);
    };
    const auto out = run(port->Endpoint(), c, hooks);
    const auto ended = Clock::now();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->answered);
    EXPECT_EQ(out->report.Detail, "no reply to the audio test packets");
    ASSERT_EQ(dues.size(), row.retries.size());
    const auto start = dues[0] - row.retries[0];
    for (std::size_t i = 0; i < dues.size(); ++i) {
      EXPECT_EQ(dues[i] - start, row.retries[i]) << i;
      EXPECT_GE(sends[i], dues[i]) << i;
    }
    EXPECT_GE(ended, start + row.timeout);
    port->Close();
  }
}

TEST_F(MediaSession, HelloIsAcceptedOnlyFromAnAcceptableReplyOfTheSession) {
  const wire::Token other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Row {
    const char* name;
    std::vector<Duration> retries;
    FakeMediaPort::Handler handler;
    std::size_t hellos;
  };
  // Answers the hello of attempt `n` (1-based) only.
  const auto onAttempt = [](std::size_t n, Bytes (*make)(std::uint64_t), Duration delay = {}) {
    return [=](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      if (sessionOf(d) == 0 || p.Of(wire::MediaHello).size() != n) return;
      p.Reply(make(sessionOf(d)), delay);
    };
  };
  const Row rows[] = {
      {"rate 50 and exactly the seconds needed",
       {0ms, 1s},
       onAttempt(1, [](std::uint64_t s) { return helloReply(s, kToken, 50, 1); }),
       1},
      {"strangers before the reply do not end the attempt",
       {0ms, 1s},
       [other](FakeMediaPort& p, std::span<const std::uint8_t> d) {
         const std::uint64_t s = sessionOf(d);
         if (s == 0) return;
         p.Reply(helloReply(s + 1, other));
         auto echo = wire::NewMedia(wire::MediaEcho, s);
         wire::SetMediaToken(echo, other);
         p.Reply(echo);
         auto big = helloReply(s, other);
         big.push_back(0);
         p.Reply(big);
         p.Reply(Bytes(48, 0));
         p.Reply(helloReply(s));
       },
       1},
      {"a refused reply ends only its attempt",
       {0ms, 20ms, 1s},
       [other](FakeMediaPort& p, std::span<const std::uint8_t> d) {
         const std::uint64_t s = sessionOf(d);
         if (s == 0 || p.Of(wire::MediaData).size() > 0) return;
         const bool first = p.Of(wire::MediaHello).size() == 1;
         p.Reply(first ? helloReply(s, other, 49, 60) : helloReply(s));
       },
       2},
      {"a full server's reply ends only its attempt",
       {0ms, 20ms, 1s},
       [](FakeMediaPort& p, std::span<const std::uint8_t> d) {
         const std::uint64_t s = sessionOf(d);
         if (s == 0 || p.Of(wire::MediaData).size() > 0) return;
         const bool first = p.Of(wire::MediaHello).size() == 1;
         p.Reply(first ? helloReply(s, kToken, 0, 0) : helloReply(s));
       },
       2},
      {"a late reply is taken by the next attempt",
       {0ms, 20ms, 1s},
       onAttempt(
           1, [](std::uint64_t s) { return helloReply(s); }, 40ms),
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto port = fake(3, row.handler);
    Config c = shortConfig(20ms);
    c.HelloRetries = row.retries;
    const auto out = run(port->Endpoint(), c);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->answered);
    EXPECT_FALSE(out->err);
    EXPECT_EQ(port->Of(wire::MediaHello).size(), row.hellos);
    // The stream and the statistics requests carry the accepted token.
    const auto data = port->Of(wire::MediaData);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(wire::MediaToken(data[0]), kToken);
    EXPECT_EQ(wire::MediaSeq(data[0]), 0u);
    EXPECT_EQ(sessionOf(data[0]), sessionOf(port->Of(wire::MediaHello)[0]));
    const auto requests = port->Of(wire::MediaStatsRequest);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(wire::MediaToken(requests[0]), kToken);
    // Nothing came back: measured as total loss.
    EXPECT_EQ(out->report.Verdict, "quality-poor");
    EXPECT_EQ(out->report.Sent, 1);
    EXPECT_EQ(out->report.LossUpPct, 100);
    EXPECT_EQ(out->notes, std::vector<std::string>{"stats-missing"});
    port->Close();
  }
}

TEST_F(MediaSession, MissingStatisticsAreAskedForThreeTimes) {
  const endpoint server = startServer(4, {}, {.DropStatsReplies = true});
  auto relay = fake(4, forwardAll, server);
  const auto out = run(relay->Endpoint(), shortConfig(200ms));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->answered);
  EXPECT_FALSE(out->err);
  EXPECT_EQ(out->notes, std::vector<std::string>{"stats-missing"});
  EXPECT_EQ(relay->Of(wire::MediaStatsRequest).size(), 3u);
  // The echoes' server counts stand in for the missing reply.
  EXPECT_EQ(out->report.Sent, 10);
  EXPECT_EQ(out->report.ServerReceived, 10);
  EXPECT_EQ(out->report.Echoed, 10);
  EXPECT_EQ(out->report.Verdict, "quality-good");
}

// The server's counts are asked for up to three times, a StatsRetry apart. A
// reply that comes late is still taken in a later wait; one that comes after
// the last wait is missing.
TEST_F(MediaSession, StatisticsRepliesAreTakenUntilTheLastWaitEnds) {
  constexpr Duration kRetry = 200ms;
  struct Row {
    const char* name;
    std::size_t answered;  // the request (1-based) the port answers, 1.5 waits late
    std::size_t requests;
    bool taken;
  };
  const Row rows[] = {
      {"in the second wait", 1, 2, true},
      {"in the third wait", 2, 3, true},
      {"after the last wait", 3, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto port = fake(10, [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      const auto header = wire::ParseMedia(d);
      if (!header) return;
      if (header->Kind == wire::MediaHello) p.Reply(helloReply(header->Session));
      if (header->Kind == wire::MediaStatsRequest &&
          p.Of(wire::MediaStatsRequest).size() == row.answered) {
        auto reply = wire::NewMedia(wire::MediaStatsReply, header->Session);
        wire::SetMediaToken(reply, kToken);
        wire::SetMediaCounts(reply, 1, 7);
        p.Reply(reply, kRetry * 3 / 2);
      }
    });
    Config c = shortConfig(20ms);
    c.StatsRetry = kRetry;
    std::vector<Clock::time_point> sends;
    mediaTestHooks hooks;
    hooks.OnStatsRequest = [&](std::size_t, Clock::time_point sent) { sends.push_back(sent); };
    const auto out = run(port->Endpoint(), c, hooks);
    ASSERT_TRUE(out);
    for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], kRetry) << i;
    EXPECT_EQ(port->Of(wire::MediaStatsRequest).size(), row.requests);
    // Only the reply gives these counts: no echo came back.
    const MediaReport& r = out->report;
    EXPECT_EQ(r.Sent, 1);
    EXPECT_EQ(r.ServerReceived, row.taken ? 1 : 0);
    EXPECT_EQ(r.Duplicates, row.taken ? 7 : 0);
    EXPECT_EQ(out->notes,
              row.taken ? std::vector<std::string>{} : std::vector<std::string>{"stats-missing"});
    port->Close();
  }
}

// Every packet of the stream is echoed three times, and the server counts
// more duplicates than fit 31 bits. 128 packets is the stream whose echoes
// fill the event queue (twice the packets plus 128) exactly: not one of them
// may be lost, and no count may be cut short on its way into the report.
TEST_F(MediaSession, EveryEchoOfAStreamEchoedThreeTimesIsCounted) {
  constexpr std::uint32_t kServerDuplicates = 0xFFFFFFFF;
  auto port = fake(11, [](FakeMediaPort& p, std::span<const std::uint8_t> d) {
    const auto header = wire::ParseMedia(d);
    if (!header) return;
    if (header->Kind == wire::MediaHello) p.Reply(helloReply(header->Session));
    if (header->Kind == wire::MediaData) {
      Bytes echo(d.begin(), d.end());
      echo[5] = wire::MediaEcho;
      wire::SetMediaServerTime(echo, wire::MediaSendTime(d));
      wire::SetMediaServerCount(echo, wire::MediaSeq(d) + 1);
      for (int copy = 0; copy < 3; ++copy) p.Reply(echo);
    }
    if (header->Kind == wire::MediaStatsRequest) {
      auto reply = wire::NewMedia(wire::MediaStatsReply, header->Session);
      wire::SetMediaToken(reply, kToken);
      wire::SetMediaCounts(reply, 128, kServerDuplicates);
      p.Reply(reply);
    }
  });
  const auto out = run(port->Endpoint(), shortConfig(128 * 20ms));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->notes.empty());
  const MediaReport& r = out->report;
  EXPECT_EQ(r.Sent, 128);
  EXPECT_EQ(r.Echoed, 128);
  EXPECT_EQ(r.ServerReceived, 128);
  const std::int64_t duplicates = 2 * 128 + std::int64_t{kServerDuplicates};
  EXPECT_EQ(r.Duplicates, duplicates);
  Report report;
  report.Media = r;
  EXPECT_NE(JSONDocument(report).find("\"duplicates\": " + std::to_string(duplicates) + ",\n"),
            std::string::npos);
}

TEST_F(MediaSession, ClosedPortIsUnreachable) {
  udp::socket probe(io_, udp::endpoint(host(5), 0));
  const endpoint closed{host(5).to_bytes(), 0, 0, probe.local_endpoint().port()};
  probe.close();
  const auto out = run(closed, shortConfig(200ms));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->answered);
  EXPECT_FALSE(out->err);
  EXPECT_TRUE(out->notes.empty());
  EXPECT_EQ(out->report.Verdict, "server-unreachable");
  EXPECT_EQ(out->report.Detail, "test server not answering");
  EXPECT_EQ(out->report.Sent, 0);
}

TEST_F(MediaSession, CancellationEndsEachPhaseAsItShould) {
  const endpoint server = startServer(6);
  struct Staged {
    endpoint to;
    mediaTestHooks hooks;
    std::shared_ptr<FakeMediaPort> port;
  };
  struct Row {
    const char* name;
    Duration straggler;
    std::function<Staged(Context&)> stage;
    bool answered;
    bool err;
    std::int64_t sent;
    std::vector<std::string> notes;
  };
  const auto cancelAfter = [server](std::uint32_t last) {
    return [server, last](Context& ctx) {
      Staged s{server, {}, nullptr};
      s.hooks.OnSend = [&ctx, last](std::size_t, std::uint32_t seq, Clock::time_point,
                                    Clock::time_point) {
        if (seq == last) ctx.Cancel();
      };
      return s;
    };
  };
  const Row rows[] = {
      {"hello",
       30s,
       [this](Context& ctx) {
         auto port =
             fake(6, [&ctx](FakeMediaPort&, std::span<const std::uint8_t>) { ctx.Cancel(); });
         return Staged{port->Endpoint(), {}, port};
       },
       false,
       true,
       0,
       {}},
      {"stream", 30s, cancelAfter(1), true, true, 2, {}},
      {"straggler wait", 30s, cancelAfter(4), true, true, 5, {}},
      {"statistics request",
       200ms,
       [this, server](Context& ctx) {
         auto relay = fake(
             6,
             [&ctx](FakeMediaPort& p, std::span<const std::uint8_t> d) {
               const auto header = wire::ParseMedia(d);
               if (header && header->Kind == wire::MediaStatsRequest) {
                 ctx.Cancel();
               } else {
                 p.Forward(d);
               }
             },
             server);
         return Staged{relay->Endpoint(), {}, relay};
       },
       true,
       false,
       5,
       {"stats-missing"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Context ctx(io_.get_executor(), SystemEnv());
    // Long waits everywhere, so that only the cancellation can end them in
    // time.
    Config c = shortConfig(100ms);
    c.HelloRetries = {0ms};
    c.HelloTimeout = 30s;
    c.StragglerWait = row.straggler;
    c.StatsRetry = 30s;
    Staged staged = row.stage(ctx);
    const auto out = run(ctx, staged.to, c, std::move(staged.hooks));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->answered, row.answered);
    EXPECT_EQ(out->err, row.err ? std::optional(Context::Err()) : std::nullopt);
    EXPECT_EQ(out->notes, row.notes);
    EXPECT_EQ(out->report.Sent, row.sent);
    EXPECT_EQ(out->report.DurationS, 0.1);
    EXPECT_EQ(out->report.Detail, "");
    if (staged.port) {
      // Nothing is sent again once the run is cancelled.
      EXPECT_EQ(staged.port->Of(wire::MediaHello).size(), 1u);
      EXPECT_LE(staged.port->Of(wire::MediaStatsRequest).size(), 1u);
    }
    if (row.err) {
      EXPECT_EQ(out->report.Verdict, "media-blocked");
      EXPECT_EQ(out->report.Echoed, 0);  // nothing computed
    } else {
      EXPECT_EQ(out->report.Verdict, "quality-good");
      EXPECT_EQ(out->report.Echoed, row.sent);
    }
    if (staged.port) staged.port->Close();  // its handler refers to this row's context
  }
}

// Echoes that pass every check of the session but carry a forged send time,
// or answer a packet never sent (yet): the round trip is timed from the
// client's own send, and echoes of packets not sent are not taken.
TEST_F(MediaSession, ForgedSendTimesAndUnsentSequenceNumbersChangeNoFigure) {
  const endpoint server = startServer(8);
  // `now`: the wall time the relay stamps as the server's.
  const auto echo = [](std::uint64_t session, const wire::Token& token, std::uint32_t seq,
                       std::int64_t sendTime, std::int64_t now) {
    auto p = wire::NewMedia(wire::MediaEcho, session);
    wire::SetMediaToken(p, token);
    wire::SetMediaSeq(p, seq);
    wire::SetMediaSendTime(p, sendTime);
    wire::SetMediaServerTime(p, now);
    wire::SetMediaServerCount(p, seq + 1);
    return p;
  };
  std::size_t injected = 0;
  auto relay = fake(
      8,
      [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
        const auto header = wire::ParseMedia(d);
        if (!header || header->Kind != wire::MediaData) {
          p.Forward(d);
          return;
        }
        const auto seq = wire::MediaSeq(d);
        const auto token = wire::MediaToken(d);
        if (seq == 3) {
          // Before the server's own echo: sent at the start of time, sent
          // in the far future, and packets not sent yet or ever.
          const std::int64_t now = wire::MediaSendTime(d);
          p.Reply(echo(header->Session, token, 3, 1, now));
          p.Reply(echo(header->Session, token, 2, std::int64_t{1} << 62, now));
          p.Reply(echo(header->Session, token, 6, now, now));
          p.Reply(echo(header->Session, token, 70000, now, now));
          injected += 4;
        }
        p.Forward(d);
      },
      server);
  const auto out = run(relay->Endpoint(), shortConfig(200ms));
  ASSERT_TRUE(out);
  EXPECT_EQ(injected, 4u);
  const MediaReport& r = out->report;
  EXPECT_EQ(r.Sent, 10);
  EXPECT_EQ(r.Echoed, 10);
  // The forged echoes of 2 and 3 came first and count; the server's own
  // echoes of them are then the duplicates.
  EXPECT_EQ(r.Duplicates, 2);
  EXPECT_GE(r.RTTMs.Min, 0);
  EXPECT_LT(r.RTTMs.Max, 1000);
  EXPECT_EQ(r.Verdict, "quality-good");
}

// Without the server's statistics, the largest count its echoes carry tells
// how many packets reached it, an echo that is not taken included (one of a
// packet never sent): otherwise the echoes lost on the way back would be
// blamed on the way out. The count is held to what was sent.
TEST_F(MediaSession, AnEchoNotTakenStillTellsTheServersCount) {
  for (const std::uint32_t carried : {10u, 250u}) {
    SCOPED_TRACE(carried);
    auto port = fake(12, [carried](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      const auto header = wire::ParseMedia(d);
      if (!header) return;
      if (header->Kind == wire::MediaHello) p.Reply(helloReply(header->Session));
      if (header->Kind != wire::MediaData) return;  // no statistics
      const std::uint32_t seq = wire::MediaSeq(d);
      Bytes echo(d.begin(), d.end());
      echo[5] = wire::MediaEcho;
      wire::SetMediaServerTime(echo, wire::MediaSendTime(d));
      wire::SetMediaServerCount(echo, seq + 1);
      // The echoes of the second half are lost on the way back.
      if (seq < 5) p.Reply(echo);
      if (seq == 9) {
        wire::SetMediaSeq(echo, 70000);
        wire::SetMediaServerCount(echo, carried);
        p.Reply(echo);
      }
    });
    const auto out = run(port->Endpoint(), shortConfig(200ms));
    ASSERT_TRUE(out);
    const MediaReport& r = out->report;
    EXPECT_EQ(out->notes, std::vector<std::string>{"stats-missing"});
    EXPECT_EQ(r.Sent, 10);
    EXPECT_EQ(r.Echoed, 5);
    EXPECT_EQ(r.ServerReceived, 10);
    EXPECT_EQ(r.LossUpPct, 0);
    EXPECT_EQ(r.LossDownPct, 50);
    port->Close();
  }
}

TEST_F(MediaSession, StrangeDatagramsFromTheServerChangeNoFigure) {
  const endpoint server = startServer(7);
  // Datagrams that pass for the server's (its address and port) but must
  // not count, built for the client's session and token.
  const auto junk = [](std::uint64_t session, const wire::Token& token) {
    wire::Token wrong = token;
    wrong[15] ^= 1;
    const auto echo = [&](std::uint32_t seq, std::uint64_t s, const wire::Token& t) {
      auto p = wire::NewMedia(wire::MediaEcho, s);
      wire::SetMediaToken(p, t);
      wire::SetMediaSeq(p, seq);
      wire::SetMediaServerCount(p, 1000);
      return p;
    };
    std::vector<Bytes> out;
    out.push_back(Bytes(15, 0x5A));
    out.push_back(echo(0, session + 1, token));  // another session
    out.push_back(echo(1, session, wrong));      // the token one byte off
    auto longer = echo(2, session, token);
    longer.push_back(0);
    out.push_back(longer);
    auto shorter = echo(2, session, token);
    shorter.pop_back();
    out.push_back(shorter);
    auto magic = echo(9, session, token);
    magic[0] = 'X';
    out.push_back(magic);
    auto version = echo(9, session, token);
    version[4] = 2;
    out.push_back(version);
    auto data = echo(0, session, token);
    data[5] = wire::MediaData;                            // a packet of ours, reflected
    wire::SetMediaSendTime(data, std::int64_t{7} << 32);  // read as 7 duplicates if taken for stats
    out.push_back(data);
    auto stats = wire::NewMedia(wire::MediaStatsReply, session);
    wire::SetMediaToken(stats, wrong);
    wire::SetMediaCounts(stats, 10, 7);
    out.push_back(stats);
    auto hello = helloReply(session, token);
    hello[39] = 7;  // read as 7 duplicates if taken for stats
    out.push_back(hello);
    out.push_back(Bytes(4096, 0));
    return out;
  };
  std::size_t injected = 0;
  auto relay = fake(
      7,
      [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
        p.Forward(d);
        const auto header = wire::ParseMedia(d);
        if (header && header->Kind == wire::MediaData && wire::MediaSeq(d) == 3) {
          for (const Bytes& j : junk(header->Session, wire::MediaToken(d))) {
            p.Reply(j);
            ++injected;
          }
        }
      },
      server);
  const auto out = run(relay->Endpoint(), shortConfig(200ms));
  ASSERT_TRUE(out);
  EXPECT_GT(injected, 0u);
  EXPECT_TRUE(out->answered);
  EXPECT_FALSE(out->err);
  EXPECT_TRUE(out->notes.empty());
  const MediaReport& r = out->report;
  EXPECT_EQ(r.Sent, 10);
  EXPECT_EQ(r.Echoed, 10);
  EXPECT_EQ(r.ServerReceived, 10);
  EXPECT_EQ(r.Duplicates, 0);
  EXPECT_EQ(r.Reordered, 0);
  EXPECT_EQ(r.MaxBurstLoss, 0);
  EXPECT_EQ(r.Verdict, "quality-good");
}

// Echoes that stop before the stream ends, with no statistics reply after
// them, are a network that dropped everything from then on, or a server that
// restarted and forgot the session. A fresh hello, in a session of its own,
// tells them apart by the server's instance: the same one is the network's
// doing, another, or no answer at all any more, is no finding about it.
TEST_F(MediaSession, AStreamThatWentSilentAsksWhichServerAnswersNow) {
  constexpr std::uint64_t kFirst = 0xAAAA;
  const struct {
    const char* name;
    std::uint64_t instance;            // told by the first hello's reply
    std::optional<std::uint64_t> now;  // told to a later hello; none: unanswered
    std::uint32_t echoedUpTo;          // data packets echoed, from the first
    std::string_view verdict;
    std::size_t freshHellos;
  } rows[] = {
      {"the same server: the network's loss", kFirst, kFirst, 3, kQualityPoor, 1},
      {"another server", kFirst, 0xBBBB, 3, kServerRestarted, 1},
      {"no server any more", kFirst, std::nullopt, 3, kServerRestarted, 3},
      {"silent from the start", kFirst, 0xBBBB, 0, kServerRestarted, 1},
      {"a server that tells no instance", 0, 0xBBBB, 3, kQualityPoor, 0},
      // 60 of 65 packets: silent for less than a second at the end.
      {"only the last packets lost", kFirst, 0xBBBB, 60, kQualityPoor, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t firstSession = 0;
    auto port = fake(20, [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
      const auto header = wire::ParseMedia(d);
      if (!header) return;
      if (header->Kind == wire::MediaHello) {
        if (firstSession == 0) firstSession = header->Session;
        if (header->Session != firstSession && !row.now) return;
        auto reply = helloReply(header->Session);
        wire::SetMediaInstance(reply, header->Session == firstSession ? row.instance : *row.now);
        p.Reply(reply);
      }
      if (header->Kind == wire::MediaData && wire::MediaSeq(d) < row.echoedUpTo) {
        Bytes echo(d.begin(), d.end());
        echo[5] = wire::MediaEcho;
        wire::SetMediaServerTime(echo, wire::MediaSendTime(d));
        wire::SetMediaServerCount(echo, wire::MediaSeq(d) + 1);
        wire::SetMediaInstance(echo, row.instance);
        p.Reply(echo);
      }
    });
    // On a hand clock: the stream's 1.3 s and the fresh hello's schedule take
    // no time.
    const auto out = mediaOnHandClock(io_, port->Endpoint(), shortConfig(1300ms));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->err);
    EXPECT_TRUE(out->answered);
    const MediaReport& r = out->report;
    EXPECT_EQ(r.Verdict, row.verdict);
    EXPECT_EQ(r.Sent, 65);
    std::size_t fresh = 0;
    for (const Bytes& h : port->Of(wire::MediaHello)) fresh += sessionOf(h) != firstSession;
    EXPECT_EQ(fresh, row.freshHellos);
    if (row.verdict == kServerRestarted) {
      EXPECT_EQ(r.Detail, "the test server restarted during the test");
      EXPECT_EQ(r.Echoed, 0);
      EXPECT_EQ(r.LossUpPct, 0);
      EXPECT_FALSE(r.Mos);
      EXPECT_TRUE(out->notes.empty());
    } else {
      EXPECT_EQ(r.Echoed, row.echoedUpTo);
      EXPECT_EQ(out->notes, std::vector<std::string>{"stats-missing"});
    }
  }
}

// Round trips of known lengths, on a hand clock, come out at those lengths:
// the echo of packet N leaves the scripted server 40, 60 or 90 ms after the
// packet did (30, 15 and 5 of the 50 packets), so the typical trip is 40 ms,
// the 95th percentile and the longest 90, the shortest 40. The server's
// clock reads half the trip after the send, as a clock in step would.
TEST_F(MediaSession, RoundTripsOfKnownLengthAreMeasuredAtThoseLengths) {
  ManualEnv env;
  Context ctx(io_.get_executor(), env);
  const auto tripOf = [](std::uint32_t seq) {
    const std::uint32_t tenth = seq % 10;
    return tenth <= 5 ? 40ms : tenth <= 8 ? 60ms : 90ms;
  };
  std::multimap<Clock::time_point, Bytes> due;  // echoes the server still holds
  auto port = fake(21, [&](FakeMediaPort& p, std::span<const std::uint8_t> d) {
    const auto header = wire::ParseMedia(d);
    if (!header) return;
    if (header->Kind == wire::MediaHello) p.Reply(helloReply(header->Session));
    if (header->Kind == wire::MediaStatsRequest) {
      auto stats = wire::NewMedia(wire::MediaStatsReply, header->Session);
      wire::SetMediaToken(stats, kToken);
      wire::SetMediaCounts(stats, 50, 0);
      p.Reply(stats);
    }
    if (header->Kind != wire::MediaData) return;
    const auto trip = tripOf(wire::MediaSeq(d));
    Bytes echo(d.begin(), d.end());
    echo[5] = wire::MediaEcho;
    wire::SetMediaServerTime(echo, wire::MediaSendTime(d) + (trip / 2).count());
    wire::SetMediaServerCount(echo, wire::MediaSeq(d) + 1);
    due.emplace(env.Now() + trip, std::move(echo));
  });
  Config config = shortConfig(1000ms);
  config.StragglerWait = 100ms;  // the last echo, 90 ms after its packet, counts too
  std::optional<mediaOutput> out;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> { out = co_await mediaRun(ctx, port->Endpoint(), config); },
      asio::detached);
  const auto next = [&] { return due.empty() ? Clock::time_point::max() : due.begin()->first; };
  const auto sendDue = [&] {
    while (!due.empty() && due.begin()->first <= env.Now()) {
      port->Reply(due.begin()->second);
      due.erase(due.begin());
    }
  };
  ASSERT_TRUE(RunOnHandClock(
      io_, env, [&] { return out.has_value(); }, next, sendDue));
  const MediaReport& r = out->report;
  EXPECT_EQ(r.Sent, 50);
  EXPECT_EQ(r.Echoed, 50);
  EXPECT_DOUBLE_EQ(r.RTTMs.Min, 40);
  EXPECT_DOUBLE_EQ(r.RTTMs.Median, 40);
  EXPECT_DOUBLE_EQ(r.RTTMs.P95, 90);
  EXPECT_DOUBLE_EQ(r.RTTMs.Max, 90);
}

// Moves this test's process, one thread so far, into a network namespace of
// its own with its loopback up, where a firewall rule touches nothing else.
// False where that is not allowed (not root).
bool ownNetwork() {
  return unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

// A local firewall that refuses some of the stream's packets: the system
// fails those sends (EPERM), as a security program or a full send queue
// would. They never left, so they are neither loss on the way out nor on the
// way back, and the packets after them count as usual.
TEST(MediaRefusedSends, AreLeftOutOfEveryFigureAndSaidApart) {
  if (!ownNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
  asio::io_context io;
  server::Config sc;
  sc.Listen = asio::ip::address_v4::loopback();
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  auto server = server::Server::Start(io, std::move(sc));
  ASSERT_TRUE(server) << server.error().message;
  // The data packets (UDP length 180) whose sequence number, 32 bytes into
  // the payload (bit 64 + 256 of the transport header), is 3 or 14: one in
  // the middle of the 15 and the last.
  const std::string rule = fmt::format(
      "nft add table inet t && nft add chain inet t out '{{ type filter hook output priority 0; "
      "}}' "
      "&& nft add rule inet t out udp dport {} udp length 180 @th,320,32 '{{ 3, 14 }}' drop",
      (*server)->MediaPort());
  ASSERT_EQ(std::system(rule.c_str()), 0) << rule;

  const endpoint to{asio::ip::address_v4::loopback().to_bytes(), 0, 0, (*server)->MediaPort()};
  const Config c = defaults(ShortRun("127.0.0.1", 0, 0, (*server)->MediaPort()));
  const auto out = mediaOnHandClock(io, to, c);
  ASSERT_TRUE(out);
  (*server)->Stop();
  EXPECT_TRUE(RunUntilIdle(io));

  const MediaReport& r = out->report;
  EXPECT_EQ(r.Sent, 13);
  EXPECT_EQ(r.SendFailed, 2);
  EXPECT_EQ(r.ServerReceived, 13);
  EXPECT_EQ(r.Echoed, 13);
  EXPECT_EQ(r.LossUpPct, 0);
  EXPECT_EQ(r.LossDownPct, 0);
  EXPECT_EQ(r.MaxBurstLoss, 0);
  EXPECT_EQ(r.Verdict, kQualityGood);
  // Two in fifteen is more than one in a hundred.
  EXPECT_EQ(out->notes, std::vector<std::string>{std::string(kSendRefused)});
}

}  // namespace
}  // namespace kestralux::probe
