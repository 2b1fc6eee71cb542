// Whole runs against the test server on loopback. The server and the tool
// share 127.0.0.1 with ports the system chose, and the tool's standard
// source port is 0 (also system-chosen) unless a case holds it on purpose,
// so cases can run side by side.

#include <poll.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "probe/ids.hpp"
#include "probe/manual_env.hpp"
#include "probe/render.hpp"
#include "probe/runner.hpp"
#include "probe/testing.hpp"
#include "server/server.hpp"
#include "server/testing/faults.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const auto kLoopback = asio::ip::address_v4::loopback();

// A short run against the server on 127.0.0.1.
Config shortRun(std::uint16_t sip, std::uint16_t alt, std::uint16_t media) {
  return ShortRun("127.0.0.1", sip, alt, media);
}

std::uint16_t closedPort(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

// A media port that opens the first session it is asked for and then
// ignores it, so that the whole stream is lost.
asio::awaitable<void> answerOneHello(udp::socket& socket) {
  std::array<std::uint8_t, 2048> buffer{};
  udp::endpoint from;
  while (true) {
    const auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, tupled);
    if (ec) co_return;
    const auto header = wire::ParseMedia(std::span(buffer).first(n));
    if (!header || header->Kind != wire::MediaHello) continue;
    auto reply = wire::NewMedia(wire::MediaHelloReply, header->Session);
    wire::SetMediaLimits(reply, 50, 60);
    asio::error_code ignored;
    socket.send_to(asio::buffer(reply), from, 0, ignored);
    co_return;
  }
}

struct Outcome {
  std::expected<Report, Error> report = std::unexpected(Error{"did not end"});
};

// Runs Run on `io` to its end, bounded; `cancelAfter` interrupts it.
Outcome runOn(asio::io_context& io, const Config& c,
              std::optional<Clock::duration> cancelAfter = std::nullopt,
              server::Server* server = nullptr) {
  Outcome out;
  Context ctx(io.get_executor(), SystemEnv());
  RunCoroutine(io, ctx,
               [&](Context&) -> asio::awaitable<void> {
                 out.report = co_await probe::Run(ctx, c, ShippedCatalog());
                 if (server) server->Stop();
               },
               {.cancelAfter = cancelAfter});
  return out;
}

// A change to one byte of a probe's padding, which leaves it a probe the
// server answers; the ACKs, which have none, pass unchanged.
void flipPadding(std::vector<std::uint8_t>& datagram) {
  const std::string_view pad = "X-KX-Pad: p";
  const auto at = std::search(datagram.begin(), datagram.end(), pad.begin(), pad.end());
  if (at != datagram.end()) at[pad.size() - 1] ^= 1;
}

std::unique_ptr<server::Server> startServer(asio::io_context& io, server::Faults faults = {},
                                            std::uint16_t maxBindingDelay = 600) {
  server::Config c;
  c.Listen = kLoopback;
  c.SIPPort = c.AlternatePort = c.MediaPort = 0;
  c.MaxBindingDelay = maxBindingDelay;
  auto s = server::StartWithFaults(io, std::move(c), std::move(faults));
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// Run to its end on `env`'s hand clock against `server`, which it then stops;
// `onStep` runs after each round of ready work. Nothing when it did not end.
std::optional<std::expected<Report, Error>> runOnHandClock(
    asio::io_context& io, ManualEnv& env, server::Server& server, const Config& c,
    const std::function<void()>& onStep = [] {}) {
  Context ctx(io.get_executor(), env);
  std::optional<std::expected<Report, Error>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await probe::Run(ctx, c, ShippedCatalog());
        server.Stop();
      },
      asio::detached);
  const bool ended = RunOnHandClock(io, env, [&] {
    onStep();
    return out.has_value();
  });
  EXPECT_TRUE(ended) << "the run did not end";
  return out;
}

// Several calls can fill the line, and a probe that finds no room in it is
// no ALG: the SIP test then ends before the calls start. A single call runs
// beside the probes, as the plan has it. The alternate port is silent, so
// the SIP test takes its 22.5 s of schedule, on a hand clock.
TEST(RunOnLoopback, SeveralCallsStartOnlyOnceTheSIPTestHasEnded) {
  for (const std::int64_t calls : {1, 2}) {
    SCOPED_TRACE(calls);
    asio::io_context io;
    ManualEnv env;
    auto server = startServer(io, {.SilentAlternatePort = true});
    auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
    c.SIPRetries.clear();
    c.SIPTimeout = {};
    c.Calls = calls;
    const auto start = env.Now();
    std::optional<Clock::duration> firstHello;
    const auto out = runOnHandClock(io, env, *server, c, [&] {
      if (!firstHello &&
          server->Counts()[static_cast<std::size_t>(server::Count::HellosGranted)] > 0) {
        firstHello = env.Now() - start;
      }
    });
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out) << (*out).error().message;
    EXPECT_EQ((*out)->SIP.Verdict, kSIPClean);
    EXPECT_EQ((*out)->Media.Verdict, kQualityGood);
    ASSERT_TRUE(firstHello);
    EXPECT_EQ(*firstHello, calls == 1 ? 0s : 22500ms);
  }
}

// One call runs beside the SIP probes; a probe that went unanswered beside an
// answer on its path is asked again only once the audio has ended, so that
// the test's own stream is never what kept it from its answer. The server
// never answers INVITE here: asked twice, it is dropped, and that is an ALG.
TEST(RunOnLoopback, ADropIsAskedAgainOnlyOnceTheAudioHasEnded) {
  asio::io_context io;
  ManualEnv env;
  const auto start = env.Now();
  std::vector<Clock::duration> invites;  // when each went unanswered at the server
  auto server = startServer(io, {.UnansweredMethods = {"INVITE"},
                                 .OnUnanswered = [&] { invites.push_back(env.Now() - start); }});
  auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  c.SIPRetries.clear();
  c.SIPTimeout = {};
  c.Duration = 10s;
  const auto out = runOnHandClock(io, env, *server, c);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << (*out).error().message;
  // Started at the hand clock's wall time, 1'700'000'000 s after 1970.
  EXPECT_EQ((*out)->StartedAt, "2023-11-14T22:13:20Z");
  // (The server keeps its rate limits in real time, which ten seconds of
  // stream on a hand clock outrun: the audio's figures say nothing here.)
  const Report& r = **out;
  EXPECT_EQ(r.SIP.Verdict, kSIPALGDetected);
  for (std::size_t i = 2; i < 12; i += 3) {
    EXPECT_EQ(r.SIP.Probes[i].Result, kDropped) << r.SIP.Probes[i].ID;
    EXPECT_EQ(r.SIP.Probes[i].Attempts, 8) << r.SIP.Probes[i].ID;
  }
  // Four paths, each on the schedule from the start, and again from one
  // moment after the stream's ten seconds and the statistics that follow.
  ASSERT_EQ(invites.size(), 32u);
  const std::vector<Clock::duration> schedule = {0s, 500ms, 1500ms, 3500ms};
  const auto quiet = invites[16];
  EXPECT_GE(quiet, 10s);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(invites[i], (i < 16 ? 0s : quiet) + schedule[i % 16 / 4]) << i;
  }
}

// The progress line hears from the run what it does and how long is left:
// with the NAT test, all three tests for the NAT test's longest delay and
// its slack; once SIP and audio are done, the NAT test alone, for what is
// left of the time it gave itself when its token came (at the start: on
// loopback, in no time on a hand clock). The server's late answers run on
// real time and never come here, which changes nothing of that.
TEST(RunOnLoopback, ProgressIsToldByTheTestsThatRun) {
  asio::io_context io;
  ManualEnv env;
  auto server = startServer(io);
  auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  c.NatLifetime = true;
  c.NatLifetimeMax = 30s;
  struct Told {
    std::string doing;
    Duration left;
    Clock::time_point at;
  };
  std::vector<Told> told;
  c.OnProgress = [&](std::string_view doing, Duration left) {
    told.push_back({std::string(doing), left, env.Now()});
  };
  const auto out = runOnHandClock(io, env, *server, c);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << (*out).error().message;
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].doing, "Testing SIP, call audio and how long the router keeps idle mappings");
  EXPECT_EQ(told[0].left, 32s);
  EXPECT_EQ(told[1].doing, "Testing how long the router keeps idle mappings");
  EXPECT_GT(told[1].at, told[0].at);
  EXPECT_EQ(told[1].left + (told[1].at - told[0].at), 32s);
}

// The NAT mapping test against our own server, with a ladder of one second
// that loopback keeps: the late answer comes back through the whole run. A
// server with the test turned off answers as one without it does.
TEST(RunOnLoopback, NatLifetimeAgainstTheServerAndAgainstOneWithoutTheTest) {
  const struct {
    std::uint16_t maxBindingDelay;
    NatLifetime want;
  } rows[] = {
      {600, {.Supported = true, .MaxS = 1, .KeptS = 1}},
      {0, {.Detail = "test server does not support the test"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maxBindingDelay);
    asio::io_context io;
    auto server = startServer(io, {}, row.maxBindingDelay);
    auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
    c.NatLifetime = true;
    c.NatLifetimeMax = 1s;
    const auto out = runOn(io, c, std::nullopt, server.get());
    ASSERT_TRUE(out.report) << out.report.error().message;
    ASSERT_TRUE(out.report->NatLifetime);
    const NatLifetime& n = *out.report->NatLifetime;
    EXPECT_EQ(n.Supported, row.want.Supported);
    EXPECT_EQ(n.MaxS, row.want.MaxS);
    EXPECT_EQ(n.KeptS, row.want.KeptS);
    EXPECT_EQ(n.LostS, row.want.LostS);
    EXPECT_EQ(n.Verdict, "");
    EXPECT_EQ(n.Detail, row.want.Detail);
    EXPECT_EQ(out.report->Overall.Verdict, kSIPClean);
  }
}

TEST(RunOnLoopback, CleanPathIsSIPCleanWithGoodQuality) {
  asio::io_context io;
  auto server = startServer(io);
  const auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  const auto out = runOn(io, c, std::nullopt, server.get());
  ASSERT_TRUE(out.report) << out.report.error().message;
  const Report& r = *out.report;
  EXPECT_EQ(r.Schema, 1);
  EXPECT_EQ(r.Client.Version, "test");
  EXPECT_EQ(r.Server.Host, "127.0.0.1");
  EXPECT_EQ(r.Server.IP, "127.0.0.1");
  EXPECT_EQ(r.Local.IP, "127.0.0.1");
  EXPECT_EQ(r.Public.IP, "127.0.0.1");
  EXPECT_EQ(r.SIP.Verdict, kSIPClean);
  ASSERT_EQ(r.SIP.Probes.size(), 12u);
  for (const auto& p : r.SIP.Probes) EXPECT_EQ(p.Result, kClean) << p.ID;
  EXPECT_EQ(r.SIP.Mapping.PortPreserved, true);
  EXPECT_EQ(r.SIP.Mapping.SameMappingAcrossServerPorts, true);
  EXPECT_EQ(r.Media.Verdict, kQualityGood);
  // A clean loopback path scores as well as the E-model allows a G.711 call.
  ASSERT_TRUE(r.Media.Mos);
  EXPECT_GE(r.Media.Mos->Out, 4.3);
  EXPECT_GE(r.Media.Mos->Back, 4.3);
  EXPECT_FALSE(r.NatLifetime);
  EXPECT_EQ(r.Media.Sent, 15);
  EXPECT_EQ(r.Media.Echoed, 15);
  EXPECT_EQ(r.Media.DurationS, 0.3);
  EXPECT_EQ(r.Notes, std::vector<std::string>{"no-nat"});  // the server saw our own address
  EXPECT_EQ(r.Overall.Verdict, kSIPClean);                 // equal ranks: SIP wins
  EXPECT_EQ(r.Overall.Severity, "ok");
}

TEST(RunOnLoopback, FindingsMergeInOrder) {
  // Standard source port held, alternate port silent, stats never answered.
  asio::io_context io;
  auto server = startServer(io, {.SilentAlternatePort = true, .DropStatsReplies = true});
  udp::socket holder(io, udp::endpoint(kLoopback, 0));
  auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  c.SourcePort = holder.local_endpoint().port();
  const auto out = runOn(io, c, std::nullopt, server.get());
  ASSERT_TRUE(out.report) << out.report.error().message;
  EXPECT_EQ(out.report->SIP.Verdict, kSIPClean);
  EXPECT_EQ(out.report->Notes, (std::vector<std::string>{"local-5060-in-use", "alt-port-blocked",
                                                         "stats-missing", "no-nat"}));
}

// The overall verdict is the media test's only when it is more severe than
// the SIP test's, and the exit status follows it.
TEST(RunOnLoopback, OverallVerdictIsTheMoreSevereOfTheTwo) {
  enum class mediaPort { server, closed, silent, helloOnly };
  const struct {
    std::string name;
    server::Faults faults;
    mediaPort media;
    std::string_view sip, mediaVerdict, overall;
    std::string mediaDetail;
    int exitCode;
  } rows[] = {
      {"SIP silent, media answered",
       {.SilentSIPPort = true, .SilentAlternatePort = true},
       mediaPort::server,
       kSIPBlocked,
       kQualityGood,
       kSIPBlocked,
       "",
       1},
      {"media port closed",
       {},
       mediaPort::closed,
       kSIPClean,
       kServerUnreachable,
       kServerUnreachable,
       "test server not answering",
       2},
      {"everything closed",
       {.SilentSIPPort = true, .SilentAlternatePort = true},
       mediaPort::closed,
       kUDPBlocked,
       kServerUnreachable,
       kServerUnreachable,
       "test server not answering",
       2},
      {"media lost on a clean SIP path",
       {},
       mediaPort::helloOnly,
       kSIPClean,
       kQualityPoor,
       kQualityPoor,
       "",
       1},
      {"media silent on a clean SIP path",
       {},
       mediaPort::silent,
       kSIPClean,
       kMediaBlocked,
       kMediaBlocked,
       "no reply to the audio test packets",
       1},
      {"equally severe: SIP rewritten, media lost",
       {.OmitCopy = true, .Rewrite = flipPadding},
       mediaPort::helloOnly,
       kSIPRewrittenAllPorts,
       kQualityPoor,
       kSIPRewrittenAllPorts,
       "",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto server = startServer(io, row.faults);
    udp::socket own(io, udp::endpoint(kLoopback, 0));
    if (row.media == mediaPort::helloOnly) asio::co_spawn(io, answerOneHello(own), asio::detached);
    const auto media = row.media == mediaPort::server   ? server->MediaPort()
                       : row.media == mediaPort::closed ? closedPort(io)
                                                        : own.local_endpoint().port();
    const auto out = runOn(io, shortRun(server->SIPPort(), server->AlternatePort(), media),
                           std::nullopt, server.get());
    ASSERT_TRUE(out.report) << out.report.error().message;
    EXPECT_EQ(out.report->SIP.Verdict, row.sip);
    EXPECT_EQ(out.report->Media.Verdict, row.mediaVerdict);
    EXPECT_EQ(out.report->Media.Detail, row.mediaDetail);
    EXPECT_EQ(out.report->Overall.Verdict, row.overall);
    EXPECT_EQ(ExitCode(*out.report), row.exitCode);
  }
}

// A full server answers every hello with no grant. The customer's network
// carried the hellos and the replies, so the run must not send them to
// their firewall: the server is busy, and the test could not run.
TEST(RunOnLoopback, AFullServerIsBusyNotBlocked) {
  asio::io_context serverIo;
  server::Config sc;
  sc.Listen = kLoopback;
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.MaxSessions = 1;
  auto started = server::Server::Start(serverIo, std::move(sc));
  ASSERT_TRUE(started) << started.error().message;
  auto& server = *started;
  std::thread serving([&] { serverIo.run(); });

  // Someone else's test holds the one session.
  asio::io_context io;
  udp::socket other(io, udp::endpoint(kLoopback, 0));
  other.connect(udp::endpoint(kLoopback, server->MediaPort()));
  std::array<std::uint8_t, 2048> buffer{};
  const auto exchange = [&](const std::vector<std::uint8_t>& packet) {
    other.send(asio::buffer(packet));
    pollfd p{other.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(buffer).first(other.receive(asio::buffer(buffer)));
  };
  const auto granted = exchange(wire::NewMedia(wire::MediaHello, 5));
  ASSERT_FALSE(granted.empty());
  auto data = wire::NewMedia(wire::MediaData, 5);
  wire::SetMediaToken(data, wire::MediaToken(granted));
  ASSERT_FALSE(exchange(data).empty());
  ASSERT_EQ(server->Sessions(), 1u);

  const auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  const auto out = runOn(io, c);
  asio::post(serverIo, [&] { server->Stop(); });
  serving.join();
  ASSERT_TRUE(out.report) << out.report.error().message;
  const Report& r = *out.report;
  EXPECT_EQ(r.Media.Verdict, kServerUnreachable);
  EXPECT_EQ(r.Media.Detail, "test server busy");
  EXPECT_EQ(r.Media.Sent, 0);
  EXPECT_EQ(r.Overall.Verdict, kServerUnreachable);
  EXPECT_EQ(ExitCode(r), 2);
  std::string text;
  ASSERT_TRUE(WriteText(
      [&](std::string_view bytes) -> std::expected<void, Error> {
        text += bytes;
        return {};
      },
      r, ShippedCatalog()));
  EXPECT_NE(text.find("  Not measured: test server busy\n"), std::string::npos) << text;
}

TEST(RunOnLoopback, NothingComesBackMeansUDPBlockedAndMediaNotMeasured) {
  // Ports that take everything and answer nothing, as behind a firewall that
  // drops UDP.
  asio::io_context io;
  udp::socket sip(io, udp::endpoint(kLoopback, 0)), alt(io, udp::endpoint(kLoopback, 0)),
      media(io, udp::endpoint(kLoopback, 0));
  const auto out = runOn(io, shortRun(sip.local_endpoint().port(), alt.local_endpoint().port(),
                                      media.local_endpoint().port()));
  ASSERT_TRUE(out.report) << out.report.error().message;
  const Report& r = *out.report;
  EXPECT_EQ(r.SIP.Verdict, kUDPBlocked);
  for (const auto& p : r.SIP.Probes) EXPECT_EQ(p.Result, kNoReply) << p.ID;
  EXPECT_EQ(r.Public.IP, "");
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_EQ(r.Media.Verdict, kNotMeasured);
  EXPECT_EQ(r.Media.Detail, "not measured, because no test traffic came back");
  EXPECT_EQ(r.Overall.Verdict, kUDPBlocked);
  EXPECT_EQ(r.Overall.Severity, "fail");
}

TEST(RunOnLoopback, InterruptDuringTheStreamEndsWithTheContextError) {
  asio::io_context io;
  auto server = startServer(io);
  auto c = shortRun(server->SIPPort(), server->AlternatePort(), server->MediaPort());
  c.Duration = 5s;
  const auto out = runOn(io, c, 500ms, server.get());
  ASSERT_FALSE(out.report);
  EXPECT_EQ(out.report.error().message, "context canceled");
}

}  // namespace
}  // namespace kestralux::probe
