// The SIP test against the test server on loopback, with the server's staged
// faults, and against small fake responders for what the server never does.
// Each case binds its own local address (127.0.3.N), so cases can run side by
// side while each holds the standard source port of its address.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "probe/manual_env.hpp"
#include "probe/sip.hpp"
#include "probe/testing.hpp"
#include "server/server.hpp"
#include "server/sip_responder.hpp"
#include "server/testing/faults.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

const asio::ip::address_v4 kServerIP = asio::ip::make_address_v4("127.0.0.1");

Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Stands in for the test server where a case needs it to misbehave in ways
// the real one never does: every probe is handed to `answer`, which returns
// the datagrams to send back from the port the probe arrived on.
class FakeServer {
 public:
  using Answer = std::function<std::vector<Bytes>(const Bytes& probe, const udp::endpoint& from,
                                                  std::uint16_t port)>;

  FakeServer(asio::io_context& io, Answer answer)
      : sip_(io, udp::endpoint(kServerIP, 0)),
        alt_(io, udp::endpoint(kServerIP, 0)),
        answer_(std::move(answer)) {
    asio::co_spawn(io, serve(sip_), asio::detached);
    asio::co_spawn(io, serve(alt_), asio::detached);
  }

  std::uint16_t SIPPort() const { return sip_.local_endpoint().port(); }
  std::uint16_t AlternatePort() const { return alt_.local_endpoint().port(); }
  void Stop() {
    sip_.close();
    alt_.close();
  }

  // The test server's own answer.
  static Bytes Proper(const Bytes& probe, const udp::endpoint& from, std::uint16_t port) {
    const auto reply =
        server::AnswerSIP(probe, {from.address().to_v4().to_uint(), from.port()}, port);
    return reply ? bytes(*reply) : Bytes{};
  }

 private:
  asio::awaitable<void> serve(udp::socket& socket) {
    Bytes buf(4096);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, tupled);
      if (ec) co_return;
      const Bytes probe(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (!text(probe).starts_with("OPTIONS") && !text(probe).starts_with("REGISTER") &&
          !text(probe).starts_with("INVITE")) {
        continue;  // the ACKs
      }
      for (const auto& reply : answer_(probe, from, socket.local_endpoint().port())) {
        asio::error_code ignored;
        socket.send_to(asio::buffer(reply), from, 0, ignored);
      }
    }
  }

  udp::socket sip_, alt_;
  Answer answer_;
};

class SIPProbesTest : public testing::Test {
 protected:
  // The schedule of every case: three attempts within 250 ms.
  Config config(std::string_view local, std::uint16_t sipPort, std::uint16_t altPort) {
    local_ = asio::ip::make_address_v4(local);
    Config c;
    c.Host = "127.0.0.1";
    c.SIPPort = sipPort;
    c.AlternatePort = altPort;
    c.SourcePort = 5060;
    c.SIPRetries = {0ms, 60ms, 150ms};
    c.SIPTimeout = 250ms;
    return defaults(c);
  }

  Config serve(std::string_view local, server::Faults faults = {}) {
    server::Config c;
    c.Listen = kServerIP;
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    auto s = server::StartWithFaults(io_, std::move(c), std::move(faults));
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    return config(local, server_->SIPPort(), server_->AlternatePort());
  }

  Config fake(std::string_view local, FakeServer::Answer answer) {
    fake_ = std::make_unique<FakeServer>(io_, std::move(answer));
    return config(local, fake_->SIPPort(), fake_->AlternatePort());
  }

  // Runs the whole SIP test, bounded; `cancelAfter` cancels the run then.
  // `started_` is read just before it starts, so no probe starts before it.
  sipOutput run(const Config& c, std::optional<Clock::duration> cancelAfter = std::nullopt,
                sipTestHooks hooks = {}, Env& env = SystemEnv()) {
    Context ctx(io_.get_executor(), env);
    const endpoint server{kServerIP.to_bytes(), c.SIPPort, c.AlternatePort, 0};
    std::optional<sipOutput> out;
    RunCoroutine(io_, ctx,
                 [&](Context&) -> asio::awaitable<void> {
                   started_ = Clock::now();
                   out = co_await sipProbes(ctx, server, c, local_.to_bytes(), "0123456789abcdef",
                                            nullptr, hooks);
                   if (server_) server_->Stop();
                   if (fake_) fake_->Stop();
                 },
                 {.cancelAfter = cancelAfter});
    return out.value_or(sipOutput{});
  }

  // The SIP test on `env`'s hand clock, with the default schedule. The line
  // turns quiet (the audio has ended) `quietAt` after the start, and the run
  // is cancelled `cancelAt` after it; never when max.
  sipOutput runOnHandClock(const Config& c, ManualEnv& env, Clock::duration quietAt,
                           Clock::duration cancelAt = Clock::duration::max()) {
    Context ctx(io_.get_executor(), env);
    Signal quiet(io_.get_executor());
    const endpoint server{kServerIP.to_bytes(), c.SIPPort, c.AlternatePort, 0};
    std::optional<sipOutput> out;
    const auto start = env.Now();
    started_ = start;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          out = co_await sipProbes(ctx, server, c, local_.to_bytes(), "0123456789abcdef", &quiet);
        },
        asio::detached);
    const auto at = [&](Clock::duration d) {
      return d == Clock::duration::max() ? Clock::time_point::max() : start + d;
    };
    const bool ended = RunOnHandClock(
        io_, env, [&] { return out.has_value(); },
        [&] {
          return std::min(quiet.Raised() ? Clock::time_point::max() : at(quietAt),
                          ctx.Cancelled() ? Clock::time_point::max() : at(cancelAt));
        },
        [&] {
          if (env.Now() >= at(quietAt)) quiet.Raise();
          if (env.Now() >= at(cancelAt)) ctx.Cancel();
        });
    EXPECT_TRUE(ended) << "the SIP test did not end";
    if (fake_) fake_->Stop();
    EXPECT_TRUE(RunUntilIdle(io_));
    return out.value_or(sipOutput{});
  }

  asio::io_context io_;
  asio::ip::address_v4 local_;
  Clock::time_point started_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<FakeServer> fake_;
};

const std::array<std::string_view, 12> kIDs = {
    "options-s5060-d5060", "register-s5060-d5060", "invite-s5060-d5060", "options-seph-d5060",
    "register-seph-d5060", "invite-seph-d5060",    "options-s5060-dalt", "register-s5060-dalt",
    "invite-s5060-dalt",   "options-seph-dalt",    "register-seph-dalt", "invite-seph-dalt",
};

std::vector<std::string> resultsOf(const sipOutput& out) {
  std::vector<std::string> r;
  for (const auto& p : out.results) r.push_back(p.Result);
  return r;
}

std::vector<std::string> repeat(std::string_view a, std::string_view b, std::string_view c) {
  std::vector<std::string> r;
  for (int i = 0; i < 4; ++i) r.insert(r.end(), {std::string(a), std::string(b), std::string(c)});
  return r;
}

TEST_F(SIPProbesTest, CleanPathGivesTwelveCleanResultsInPlanOrder) {
  const auto c = serve("127.0.3.1");
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(out.notes.empty());
  ASSERT_EQ(out.results.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(kIDs[i]);
    const auto& r = out.results[i];
    EXPECT_EQ(r.ID, kIDs[i]);
    EXPECT_EQ(r.Method, i % 3 == 0 ? "OPTIONS" : i % 3 == 1 ? "REGISTER" : "INVITE");
    EXPECT_EQ(r.Result, kClean);
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_GT(r.RTTMs, 0);
    EXPECT_EQ(r.ServerPort, i < 6 ? c.SIPPort : c.AlternatePort);
    if ((i / 3) % 2 == 0) {
      EXPECT_EQ(r.LocalPort, 5060);
    }
    ASSERT_TRUE(r.Seen);
    EXPECT_EQ(r.Seen->IP, "127.0.3.1");
    EXPECT_EQ(r.Seen->Port, r.LocalPort);
    EXPECT_TRUE(r.Changes.empty());
  }
  EXPECT_EQ(out.results[3].LocalPort, out.results[9].LocalPort);  // one ephemeral socket
  const auto v = sipVerdictWithNotes(out, c.SIPPort, c.AlternatePort, true);
  EXPECT_EQ(v.verdict, kSIPClean);
  EXPECT_TRUE(v.notes.empty());
  const auto m = sipMapping(out.results, c.SIPPort, c.AlternatePort);
  EXPECT_EQ(m.PortPreserved, true);
  EXPECT_EQ(m.SameMappingAcrossServerPorts, true);
}

TEST_F(SIPProbesTest, SilencesAndDropsFollowTheSchedule) {
  const struct {
    std::string name;
    std::string local;
    server::Faults faults;
    std::vector<std::string> results;
    std::string_view verdict;
    std::vector<std::string> notes;
  } rows[] = {
      {"alternate port silent",
       "127.0.3.2",
       {.SilentAlternatePort = true},
       {"clean", "clean", "clean", "clean", "clean", "clean", "no-reply", "no-reply", "no-reply",
        "no-reply", "no-reply", "no-reply"},
       kSIPClean,
       {"alt-port-blocked"}},
      {"INVITE never answered",
       "127.0.3.3",
       {.UnansweredMethods = {"INVITE"}},
       repeat("clean", "clean", "dropped"),
       kSIPALGDetected,
       {}},
      {"both ports silent",
       "127.0.3.4",
       {.SilentSIPPort = true, .SilentAlternatePort = true},
       repeat("no-reply", "no-reply", "no-reply"),
       kUDPBlocked,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.reset();
    io_.restart();
    auto c = serve(row.local, row.faults);
    // A time-out before the last offset: that attempt is never sent.
    c.SIPRetries = {0ms, 50ms, 100ms, 300ms};
    c.SIPTimeout = 200ms;
    const auto out = run(c);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(resultsOf(out), row.results);
    for (const auto& r : out.results) {
      if (r.Result != kClean) {
        // A drop is asked again, on the whole schedule, before it stands.
        EXPECT_EQ(r.Attempts, r.Result == kDropped ? 6 : 3) << r.ID;
        EXPECT_FALSE(r.Seen) << r.ID;
      }
    }
    const auto v = sipVerdictWithNotes(out, c.SIPPort, c.AlternatePort, false);
    EXPECT_EQ(v.verdict, row.verdict);
    EXPECT_EQ(v.notes, row.notes);
  }
}

// On a line full of the test's own audio a large probe can find no room in
// the router's queue while smaller ones pass: REGISTER goes unanswered beside
// an answered OPTIONS. It is asked again once the audio has ended, on the
// same schedule from the same socket with the same bytes, and judged by
// what happens then.
TEST_F(SIPProbesTest, AProbeUnansweredBesideAnAnswerIsAskedAgainOnceTheLineIsQuiet) {
  constexpr auto kQuiet = 20s;
  const struct {
    std::string name;
    std::string local;
    bool answeredWhenQuiet;
    Clock::duration cancelAt;
    std::string_view result;
    std::int64_t attempts;
    std::vector<Clock::duration> resent;  // after kQuiet
  } rows[] = {
      {"answered once quiet: judged by that answer",
       "127.0.3.20",
       true,
       Clock::duration::max(),
       kClean,
       5,
       {0s}},
      {"still unanswered: dropped",
       "127.0.3.21",
       false,
       Clock::duration::max(),
       kDropped,
       8,
       {0s, 500ms, 1500ms, 3500ms}},
      // Nothing confirmed the drop: no ALG is to be read into it.
      {"cancelled before the second round ends",
       "127.0.3.22",
       false,
       kQuiet + 1s,
       kNoReply,
       6,
       {0s, 500ms}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.reset();
    io_.restart();
    ManualEnv env;
    std::vector<Clock::duration> registers;  // arrivals towards the SIP port, since the start
    std::vector<Bytes> registerBytes;
    auto c = fake(row.local,
                  [&](const Bytes& probe, const udp::endpoint& from,
                      std::uint16_t port) -> std::vector<Bytes> {
                    const bool busy = env.Now() < started_ + kQuiet;
                    if (port == fake_->SIPPort() && text(probe).starts_with("REGISTER") &&
                        from.port() == 5060) {
                      registers.push_back(env.Now() - started_);
                      registerBytes.push_back(probe);
                      if (busy || !row.answeredWhenQuiet) return {};
                    }
                    return {FakeServer::Proper(probe, from, port)};
                  });
    c.SIPRetries.clear();
    c.SIPTimeout = {};
    c = defaults(c);
    const auto out = runOnHandClock(c, env, kQuiet, row.cancelAt);
    ASSERT_FALSE(out.err);
    ASSERT_EQ(out.results.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
      const auto& r = out.results[i];
      EXPECT_EQ(r.Result, i == 1 ? row.result : kClean) << r.ID;
    }
    const SIPResult& reg = out.results[1];
    EXPECT_EQ(reg.Attempts, row.attempts);
    EXPECT_EQ(reg.Seen.has_value(), row.result == kClean);
    // The first round on its schedule from the start, the second from the
    // moment the line turned quiet; every attempt the same bytes.
    std::vector<Clock::duration> want = {0s, 500ms, 1500ms, 3500ms};
    for (const auto d : row.resent) want.push_back(kQuiet + d);
    EXPECT_EQ(registers, want);
    for (const Bytes& b : registerBytes) EXPECT_EQ(b, registerBytes.front());
  }
}

// Every probe answered: nothing is asked again, and the test ends without
// waiting for the line to turn quiet.
TEST_F(SIPProbesTest, NothingIsAskedAgainWhenEveryProbeWasAnswered) {
  ManualEnv env;
  int probes = 0;
  auto c =
      fake("127.0.3.23", [&](const Bytes& probe, const udp::endpoint& from, std::uint16_t port) {
        ++probes;
        return std::vector<Bytes>{FakeServer::Proper(probe, from, port)};
      });
  const auto out = runOnHandClock(defaults(c), env, Clock::duration::max());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(resultsOf(out), repeat("clean", "clean", "clean"));
  EXPECT_EQ(probes, 12);
  EXPECT_EQ(env.Now(), started_);
}

TEST_F(SIPProbesTest, RewritingRouterIsReportedLineByLine) {
  const struct {
    std::string name;
    std::string local;
    std::function<void(std::vector<std::uint8_t>&)> rewrite;
    bool omitCopy;
    // Labels of the changed lines of the OPTIONS and INVITE probes; empty
    // when no copy came back.
    std::vector<std::string> optionsLabels, inviteLabels;
  } rows[] = {
      {"addresses replaced by another",
       "127.0.3.5",
       [](Bytes& b) {
         std::string s = text(b);
         replaceAll(s, "127.0.3.5", "198.51.100.23");
         b = bytes(s);
       },
       false,
       {"Via", "From", "Call-ID", "Contact"},
       {"Via", "From", "Call-ID", "Contact", "SDP o", "SDP c"}},
      {"a header line inserted",
       "127.0.3.6",
       [](Bytes& b) {
         std::string s = text(b);
         s.insert(s.find("\r\n") + 2, "X-ALG: on\r\n");
         b = bytes(s);
       },
       false,
       {},  // checked below: every line from the insertion on
       {}},
      {"copy left out",
       "127.0.3.7",
       [](Bytes& b) {
         std::string s = text(b);
         replaceAll(s, "X-KX-Pad: p", "X-KX-Pad: q");
         b = bytes(s);
       },
       true,
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.reset();
    io_.restart();
    const auto c = serve(row.local, {.OmitCopy = row.omitCopy, .Rewrite = row.rewrite});
    const auto out = run(c);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(resultsOf(out), repeat("rewritten", "rewritten", "rewritten"));
    for (const auto& r : out.results) ASSERT_TRUE(r.Seen) << r.ID;
    EXPECT_EQ(sipVerdict(out.results, c.SIPPort, c.AlternatePort, true).verdict,
              kSIPRewrittenAllPorts);

    const auto labels = [](const SIPResult& r) {
      std::vector<std::string> l;
      for (const auto& ch : r.Changes) l.push_back(ch.Header);
      return l;
    };
    if (row.omitCopy) {
      for (const auto& r : out.results) EXPECT_TRUE(r.Changes.empty()) << r.ID;
    } else if (!row.optionsLabels.empty()) {
      EXPECT_EQ(labels(out.results[0]), row.optionsLabels);
      EXPECT_EQ(labels(out.results[5]), row.inviteLabels);
      const Change& via = out.results[3].Changes.front();
      EXPECT_NE(via.Received.find("198.51.100.23:" + std::to_string(out.results[3].LocalPort)),
                std::string::npos);
      EXPECT_TRUE(via.ContainsSeen);  // it carries the port the server saw
    } else {
      const auto& changes = out.results[0].Changes;
      ASSERT_GE(changes.size(), 2u);
      EXPECT_EQ(changes[0].Header, "Via");  // named after the line that was sent there
      EXPECT_EQ(changes[0].Received, "X-ALG: on");
      EXPECT_EQ(changes[0].Sent.substr(0, 4), "Via:");
      EXPECT_EQ(changes[1].Received, changes[0].Sent);
    }
  }
}

TEST_F(SIPProbesTest, StandardSourcePortTakenSkipsItsSixProbes) {
  auto c = serve("127.0.3.8");
  udp::socket holder(io_, udp::endpoint(asio::ip::make_address_v4("127.0.3.8"), 5060));
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.notes, std::vector<std::string>{"local-5060-in-use"});
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(kIDs[i]);
    const auto& r = out.results[i];
    EXPECT_EQ(r.ID, kIDs[i]);
    const bool standard = (i / 3) % 2 == 0;
    EXPECT_EQ(r.Result, standard ? kSkipped : kClean);
    if (standard) {
      EXPECT_EQ(r.LocalPort, 0);
      EXPECT_EQ(r.Attempts, 0);
      EXPECT_FALSE(r.Seen);
      EXPECT_TRUE(r.Changes.empty());
    }
  }
  const auto v = sipVerdictWithNotes(out, c.SIPPort, c.AlternatePort, true);
  EXPECT_EQ(v.verdict, kSIPClean);
  EXPECT_EQ(v.notes, std::vector<std::string>{"local-5060-in-use"});
}

TEST_F(SIPProbesTest, RepliesNotFromTheServerForThisProbeAreIntercepted) {
  // OPTIONS: the proper answer. REGISTER: the echo names another probe.
  // INVITE: a Call-ID of another run. From the alternate port, a responder
  // that answers everything by itself.
  std::uint16_t altPort = 0;
  const auto c = fake(
      "127.0.3.9",
      [&](const Bytes& probe, const udp::endpoint& from, std::uint16_t port) -> std::vector<Bytes> {
        std::string reply = text(FakeServer::Proper(probe, from, port));
        if (port == altPort) {
          return {bytes("SIP/2.0 200 OK\r\nVia: x\r\nTo: <sip:a@b>;tag=1\r\nCall-ID: " +
                        wire::ParseSIP(probe)->Values("call-id")[0].Value + "\r\n\r\n")};
        }
        if (text(probe).starts_with("REGISTER"))
          replaceAll(reply, "probe=register-", "probe=options-");
        if (text(probe).starts_with("INVITE"))
          replaceAll(reply, "0123456789abcdef", "fedcba9876543210");
        return {bytes(reply)};
      });
  altPort = static_cast<std::uint16_t>(c.AlternatePort);
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(resultsOf(out),
            (std::vector<std::string>{"clean", "intercepted", "intercepted", "clean", "intercepted",
                                      "intercepted", "intercepted", "intercepted", "intercepted",
                                      "intercepted", "intercepted", "intercepted"}));
  for (const auto& r : out.results) {
    EXPECT_EQ(r.Attempts, 1) << r.ID;
    EXPECT_EQ(r.Seen.has_value(), r.Result == kClean) << r.ID;
  }
  EXPECT_EQ(sipVerdict(out.results, c.SIPPort, c.AlternatePort, true).verdict,
            kSIPRewrittenAllPorts);
}

TEST_F(SIPProbesTest, JunkAndLateRepliesChangeNoResult) {
  // Before each answer: junk from the server's port, a reply from the
  // server's address on another port, and again the answer to the previous
  // probe of the same path, which arrives while the next one waits.
  udp::socket otherPort(io_, udp::endpoint(kServerIP, 0));
  std::map<std::pair<std::uint16_t, std::uint16_t>, Bytes> previous;  // (from port, server port)
  const auto c = fake(
      "127.0.3.10",
      [&](const Bytes& probe, const udp::endpoint& from, std::uint16_t port) -> std::vector<Bytes> {
        const Bytes proper = FakeServer::Proper(probe, from, port);
        std::string foreign = text(proper);
        replaceAll(foreign, "0123456789abcdef", "fedcba9876543210");
        otherPort.send_to(asio::buffer(foreign), from);
        otherPort.send_to(asio::buffer(proper), from);
        std::vector<Bytes> out = {bytes(std::string_view("\x00\x01garbage", 9)), bytes("SIP/2.0"),
                                  bytes("OPTIONS sip:you SIP/2.0\r\n\r\n"), Bytes{}};
        if (auto it = previous.find({from.port(), port}); it != previous.end()) {
          out.push_back(it->second);
        }
        out.push_back(proper);
        previous[{from.port(), port}] = proper;
        return out;
      });
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(resultsOf(out), repeat("clean", "clean", "clean"));
  for (const auto& r : out.results) EXPECT_EQ(r.Attempts, 1) << r.ID;
}

TEST_F(SIPProbesTest, RetriedProbeIsTimedFromItsLatestSendAndTheNextMethodFollowsAtOnce) {
  // Each OPTIONS probe's first attempt is answered only when its second one
  // arrives; REGISTER and INVITE are answered at once. The server's arrival
  // times bound when the client sent and took each reply.
  struct Path {
    std::vector<Clock::time_point> options;
    Clock::time_point registerAt, inviteAt;
    Bytes heldReply;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Path> paths;  // (local port, server port)
  auto c = fake(
      "127.0.3.14",
      [&](const Bytes& probe, const udp::endpoint& from, std::uint16_t port) -> std::vector<Bytes> {
        const auto now = Clock::now();
        Path& path = paths[{from.port(), port}];
        if (text(probe).starts_with("OPTIONS")) {
          path.options.push_back(now);
          if (path.options.size() == 1) {
            path.heldReply = FakeServer::Proper(probe, from, port);
            return {};
          }
          return {path.heldReply};
        }
        (text(probe).starts_with("REGISTER") ? path.registerAt : path.inviteAt) = now;
        return {FakeServer::Proper(probe, from, port)};
      });
  c.SIPRetries = {0ms, 400ms, 800ms};
  c.SIPTimeout = 1200ms;
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(resultsOf(out), repeat("clean", "clean", "clean"));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (std::size_t i = 0; i < 12; i += 3) {
    const SIPResult& options = out.results[i];
    SCOPED_TRACE(options.ID);
    const Path& path = paths[{options.LocalPort, options.ServerPort}];
    ASSERT_EQ(path.options.size(), 2u);
    EXPECT_EQ(options.Attempts, 2);
    // The second attempt left no earlier than 400 ms after the start, and the
    // reply was taken before the REGISTER left: timed from the first send,
    // the round trip would be longer than that by the whole 400 ms.
    EXPECT_LE(options.RTTMs, ms(path.registerAt - started_ - c.SIPRetries[1]));
    // An answered probe does not sit out its schedule: the REGISTER leaves
    // before the OPTIONS probe's next offset, and the INVITE follows the
    // OPTIONS reply sooner than the REGISTER's first retry offset.
    EXPECT_LT(ms(path.registerAt - started_), ms(c.SIPRetries[2]));
    EXPECT_LT(ms(path.inviteAt - path.options[1]), ms(c.SIPRetries[1]));
  }
}

TEST_F(SIPProbesTest, ReplyFromTheOtherServerPortIsSkippedByTheProbeWaitingThere) {
  // Ahead of each answer, the alternate port also sends the answer to the
  // same method's probe on the SIP port from the same socket, as a server
  // whose two ports cross their replies would. It reaches the probe waiting
  // on the alternate port, which must skip it and take its own.
  std::uint16_t altPort = 0;
  const auto c = fake(
      "127.0.3.15",
      [&](const Bytes& probe, const udp::endpoint& from, std::uint16_t port) -> std::vector<Bytes> {
        const Bytes proper = FakeServer::Proper(probe, from, port);
        if (port != altPort) return {proper};
        std::string sibling = text(proper);
        replaceAll(sibling, "-dalt", "-d5060");
        return {bytes(sibling), proper};
      });
  altPort = static_cast<std::uint16_t>(c.AlternatePort);
  const auto out = run(c);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(resultsOf(out), repeat("clean", "clean", "clean"));
  for (const auto& r : out.results) {
    EXPECT_EQ(r.Attempts, 1) << r.ID;
    ASSERT_TRUE(r.Seen) << r.ID;
    EXPECT_EQ(r.Seen->Port, r.LocalPort) << r.ID;
  }
}

// The system's random source until its third draw, then one that fails, each
// draw with its own message.
struct failingDraws : EnvWrapper {
  failingDraws() : EnvWrapper(SystemEnv()) {}
  std::expected<void, Error> Random(std::span<std::uint8_t> out) override {
    if (++draws < 3) return target_.Random(out);
    return std::unexpected(Error{"draw " + std::to_string(draws) + " failed"});
  }
  int draws = 0;
};

TEST_F(SIPProbesTest, FailureToPrepareEndsTheTestWithTheFirstErrorAndNoResults) {
  failingDraws failing;
  const struct {
    std::string name;
    std::string local;
    sipTestHooks hooks;
    Env& env;
    std::string err;
    std::size_t probesSent;
  } rows[] = {
      {"the system-chosen port cannot be bound",
       "127.0.3.16",
       {.OpenSIP =
            [](const asio::any_io_executor& ex, const wire::IPv4& local, std::uint16_t port,
               const wire::IPv4& server) -> std::expected<std::shared_ptr<sipSocket>, Error> {
         if (port == 0) return std::unexpected(Error{"no port left"});
         return openSIP(ex, local, port, server);
       }},
       SystemEnv(),
       "no port left",
       0},
      // The first two draws make the first probe, which is answered; every
      // task fails at its next draw, each with its own message.
      {"the random source fails from the third draw on",
       "127.0.3.17",
       {},
       failing,
       "draw 3 failed",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.reset();
    io_.restart();
    std::size_t probesSent = 0;
    auto c = fake(row.local,
                  [&](const Bytes& probe, const udp::endpoint& from,
                      std::uint16_t port) -> std::vector<Bytes> {
                    ++probesSent;
                    return {FakeServer::Proper(probe, from, port)};
                  });
    // Room enough that the one answered probe is never sent twice.
    c.SIPRetries = {0ms, 2s};
    c.SIPTimeout = 3s;
    const auto out = run(c, std::nullopt, row.hooks, row.env);
    EXPECT_EQ(out.err ? out.err->message : "no error", row.err);
    EXPECT_TRUE(out.results.empty());
    EXPECT_EQ(probesSent, row.probesSent);
    // The standard-port socket was opened and is closed again.
    udp::socket again(io_);
    again.open(udp::v4());
    asio::error_code ec;
    again.bind(udp::endpoint(asio::ip::make_address_v4(row.local), c.SourcePort), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(SIPSocketReader, DropsOtherHostsAndSurvivesOversizedDatagrams) {
  asio::io_context io;
  const auto address = [](std::string_view a) { return asio::ip::make_address_v4(a); };
  udp::socket server(io, udp::endpoint(address("127.0.3.12"), 0));
  // On the server's port, so that only its address tells it apart: from
  // another port it would reach no queue anyway.
  udp::socket otherHost(io, udp::endpoint(address("127.0.3.13"), server.local_endpoint().port()));
  auto s = openSIP(io.get_executor(), {127, 0, 3, 12}, 0, {127, 0, 3, 12});
  ASSERT_TRUE(s);
  const auto probe = (*s)->conn.local_endpoint();
  const auto queue = (*s)->subscribe(server.local_endpoint().port());

  const auto sized = [](std::size_t n) { return "SIP/2.0 " + std::string(n - 8, 'x'); };
  otherHost.send_to(asio::buffer(std::string("SIP/2.0 200 wrong host")), probe);
  for (const std::size_t n : {4096, 4097, 4098, 5000})
    server.send_to(asio::buffer(sized(n)), probe);
  server.send_to(asio::buffer(std::string("SIP/2.0 200 last")), probe);
  // The last one sent is the last one the reader handles.
  ASSERT_TRUE(RunUntil(io, [&] { return queue->Size() == 2; }));
  (*s)->close();
  ASSERT_TRUE(RunUntilIdle(io));

  // Every one longer than the parser takes is dropped alike, as Windows
  // drops it, not judged cut short or refused by the parser.
  std::vector<std::string> got;
  while (auto d = queue->TryTake()) got.push_back(text(*d));
  EXPECT_EQ(got, (std::vector<std::string>{sized(4096), "SIP/2.0 200 last"}));
}

TEST_F(SIPProbesTest, CancellationEndsEveryWaitAndKeepsTheAttempts) {
  auto c = serve("127.0.3.11", {.SilentSIPPort = true, .SilentAlternatePort = true});
  c.SIPRetries = {0ms, 500ms, 1500ms, 3500ms};
  c.SIPTimeout = 7500ms;
  // Between the second attempt (0.5 s) and the third (1.5 s) of the first
  // probes; the second and third probes of each path never start waiting.
  const auto out = run(c, 1s);
  ASSERT_FALSE(out.err);
  ASSERT_EQ(out.results.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(kIDs[i]);
    EXPECT_EQ(out.results[i].Result, kNoReply);
    EXPECT_EQ(out.results[i].Attempts, i % 3 == 0 ? 2 : 0);
  }
}

}  // namespace
}  // namespace kestralux::probe
