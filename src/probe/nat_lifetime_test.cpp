#include "probe/nat_lifetime.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "probe/ids.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 0x1122334455667788;
const wire::Token kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3};

// The server's side of the exchange, as the test sees it on the wire.
std::vector<std::uint8_t> reply(wire::BindingPhase phase, std::span<const std::uint8_t> request,
                                bool granted = true, std::uint16_t longest = 600,
                                const wire::Token& token = kToken) {
  auto p = wire::NewBinding(wire::MediaBindingReply, kSession);
  wire::SetMediaToken(p, token);
  wire::SetBindingDelay(p, wire::BindingDelay(request));
  wire::SetBindingIndex(p, wire::BindingIndex(request));
  wire::SetBindingReply(p, phase, granted, longest);
  return p;
}

// Drives one test on a hand clock: a server that grants the token, answers
// every request at once, and sends each late answer whose delay is in `kept`
// exactly on time; the others never come.
struct Bench {
  explicit Bench(std::int64_t maxS = 300, std::uint16_t serverLongest = 600)
      : test(kSession, natSchedule(maxS), natTimingFor(defaults({})), t0),
        serverLongest(serverLongest) {}

  Clock::time_point t0 = Clock::time_point{} + 1h;
  Clock::time_point now = t0;
  natLifetime test;
  std::uint16_t serverLongest;
  // The server instance its first grant tells, and that of any later grant:
  // none when later grants go unanswered.
  std::uint64_t instance = 0;
  std::optional<std::uint64_t> laterInstance;
  // Delays answered at once with none granted, each with the longest delay
  // that answer names.
  std::map<std::uint16_t, std::uint16_t> refused;
  std::vector<std::pair<Clock::time_point, natSend>> sent;

  std::vector<natSend> Step() {
    auto out = test.Due(now);
    for (const auto& s : out) sent.emplace_back(now, s);
    return out;
  }

  // Asks for the token, has it granted at once, and returns the requests
  // that this makes due.
  std::vector<natSend> Granted() {
    const auto first = Step();
    test.Receive(0, reply(wire::BindingPhase::Grant, first.at(0).bytes), now);
    return Step();
  }

  // Runs to the end, moving the clock from one wake-up to the next.
  NatLifetime Run(const std::set<std::uint16_t>& kept) {
    std::multimap<Clock::time_point, std::pair<std::size_t, std::vector<std::uint8_t>>> late;
    for (int guard = 0; guard < 1000; ++guard) {
      const auto out = Step();
      for (const natSend& s : out) {
        if (s.socket == 0) {
          const bool first = std::ranges::count(sent, std::size_t{0},
                                                [](const auto& e) { return e.second.socket; }) == 1;
          if (!first && !laterInstance) continue;
          auto grant = reply(wire::BindingPhase::Grant, s.bytes, false, serverLongest);
          wire::SetMediaInstance(grant, first ? instance : *laterInstance);
          test.Receive(0, grant, now);
          continue;
        }
        const std::uint16_t delay = wire::BindingDelay(s.bytes);
        if (const auto r = refused.find(delay); r != refused.end()) {
          test.Receive(s.socket, reply(wire::BindingPhase::AtOnce, s.bytes, false, r->second), now);
          continue;
        }
        test.Receive(s.socket, reply(wire::BindingPhase::AtOnce, s.bytes), now);
        if (kept.contains(delay)) {
          late.emplace(now + std::chrono::seconds(delay),
                       std::pair{s.socket, reply(wire::BindingPhase::Late, s.bytes)});
        }
      }
      if (!out.empty()) continue;  // what the grant made due goes out at once
      if (test.Done()) break;
      auto next = test.NextWake();
      if (!late.empty()) next = std::min(next, late.begin()->first);
      now = next;
      while (!late.empty() && late.begin()->first <= now) {
        test.Receive(late.begin()->second.first, late.begin()->second.second, now);
        late.erase(late.begin());
      }
    }
    EXPECT_TRUE(test.Done());
    return test.Result();
  }
};

TEST(NatSchedule, LadderCutAtTheLongestWhichIsAlwaysTried) {
  using Delays = std::vector<std::uint16_t>;
  EXPECT_EQ(natSchedule(30), (Delays{15, 30}));
  EXPECT_EQ(natSchedule(100), (Delays{15, 30, 45, 60, 90, 100}));
  EXPECT_EQ(natSchedule(300), (Delays{15, 30, 45, 60, 90, 120, 180, 240, 300}));
  EXPECT_EQ(natSchedule(600), (Delays{15, 30, 45, 60, 90, 120, 180, 240, 300, 420, 600}));
  EXPECT_TRUE(natSchedule(0).empty());
}

// A late answer that does not come is a forgotten mapping only if the server
// that was to send it is still the one that gave the token: a restarted one
// forgot the answers it held. So, once every delay is judged and one is
// missing, the test asks for a token again, on the token's schedule, and
// compares the server's instance.
TEST(NatLifetime, AMissingLateAnswerIsAskedOfTheServerAgain) {
  constexpr std::uint64_t kInstance = 0x5eed;
  const std::set<std::uint16_t> upTo60 = {15, 30, 45, 60};
  const struct {
    const char* name;
    std::uint64_t instance;
    std::optional<std::uint64_t> later;
    std::set<std::uint16_t> kept;
    std::vector<Duration> asked;  // the fresh grant requests, from the first
    NatLifetime want;
  } rows[] = {
      {"the same server: the router forgot the mapping",
       kInstance,
       kInstance,
       upTo60,
       {0ms},
       {.Supported = true, .MaxS = 300, .KeptS = 60, .LostS = 90, .Verdict = "nat-timeout-short"}},
      {"another server",
       kInstance,
       0x0dd,
       upTo60,
       {0ms},
       {.Supported = true, .Verdict = "server-restarted", .Detail = std::string(kRestarted)}},
      {"no server any more",
       kInstance,
       std::nullopt,
       upTo60,
       {0ms, 200ms, 600ms, 1400ms, 3000ms},
       {.Supported = true, .Verdict = "server-restarted", .Detail = std::string(kRestarted)}},
      {"a server that tells no instance",
       0,
       std::nullopt,
       upTo60,
       {},
       {.Supported = true, .MaxS = 300, .KeptS = 60, .LostS = 90, .Verdict = "nat-timeout-short"}},
      {"nothing missing",
       kInstance,
       std::nullopt,
       {15, 30, 45, 60, 90, 120, 180, 240, 300},
       {},
       {.Supported = true, .MaxS = 300, .KeptS = 300}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    b.instance = row.instance;
    b.laterInstance = row.later;
    const NatLifetime r = b.Run(row.kept);
    EXPECT_EQ(r.Supported, row.want.Supported);
    EXPECT_EQ(r.MaxS, row.want.MaxS);
    EXPECT_EQ(r.KeptS, row.want.KeptS);
    EXPECT_EQ(r.LostS, row.want.LostS);
    EXPECT_EQ(r.Verdict, row.want.Verdict);
    EXPECT_EQ(r.Detail, row.want.Detail);
    std::vector<Clock::time_point> grants;
    for (const auto& [at, s] : b.sent) {
      if (s.socket != 0) continue;
      grants.push_back(at);
      // A request for a token carries none.
      EXPECT_EQ(wire::MediaToken(s.bytes), wire::Token{});
    }
    ASSERT_EQ(grants.size(), row.asked.size() + 1);
    for (std::size_t i = 0; i < row.asked.size(); ++i) {
      EXPECT_EQ(grants[i + 1] - grants[1], row.asked[i]) << i;
    }
    if (!row.asked.empty()) {
      // Asked once the last delay was judged: 300 s and its slack after
      // the requests went out at the grant.
      EXPECT_EQ(grants[1] - b.t0, 302s);
    }
  }
}

TEST(NatLifetime, JudgesTheBracketOfWhatCameBack) {
  struct Row {
    const char* name;
    std::set<std::uint16_t> kept;
    std::int64_t keptS;
    std::optional<std::int64_t> lostS;
    std::string_view verdict;
  };
  const Row rows[] = {
      {"all kept", {15, 30, 45, 60, 90, 120, 180, 240, 300}, 300, std::nullopt, ""},
      {"none kept", {}, 0, 15, kNatTimeoutShort},
      {"gone by 90 s", {15, 30, 45, 60}, 60, 90, kNatTimeoutShort},
      {"kept 90 s", {15, 30, 45, 60, 90}, 90, 120, ""},
      {"a lost answer below a kept one", {15, 45, 60}, 60, 90, kNatTimeoutShort},
      {"a lost answer below a kept one, longer", {15, 30, 60, 90, 120}, 120, 180, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    const NatLifetime r = bench.Run(row.kept);
    EXPECT_TRUE(r.Supported);
    EXPECT_EQ(r.MaxS, 300);
    EXPECT_EQ(r.KeptS, row.keptS);
    EXPECT_EQ(r.LostS, row.lostS);
    EXPECT_EQ(r.Verdict, row.verdict);
    EXPECT_EQ(r.Detail, "");
    // The test lasts as long as its longest delay, and a little more.
    EXPECT_GE(bench.now - bench.t0, 300s);
    EXPECT_LE(bench.now - bench.t0, 305s);
  }
}

TEST(NatLifetime, EachSocketAsksOnceWithTheTokenItsDelayAndIndex) {
  Bench bench(100);
  bench.Run({15});
  std::map<std::size_t, std::vector<std::uint8_t>> bySocket;
  for (const auto& [at, s] : bench.sent) {
    EXPECT_EQ(at, bench.t0);
    EXPECT_TRUE(bySocket.emplace(s.socket, s.bytes).second) << "socket " << s.socket;
  }
  const auto delays = natSchedule(100);
  ASSERT_EQ(bySocket.size(), delays.size() + 1);
  EXPECT_EQ(bench.test.Sockets(), delays.size() + 1);
  EXPECT_EQ(wire::MediaToken(bySocket[0]), wire::Token{});
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const auto& p = bySocket[i + 1];
    ASSERT_TRUE(wire::ParseBinding(p));
    EXPECT_EQ(wire::ParseBinding(p)->Kind, wire::MediaBindingRequest);
    EXPECT_EQ(wire::MediaToken(p), kToken);
    EXPECT_EQ(wire::BindingDelay(p), delays[i]);
    EXPECT_EQ(wire::BindingIndex(p), i);
  }
}

TEST(NatLifetime, AServerWithoutTheTestIsAskedOnTheHelloScheduleAndJudgesNothing) {
  Bench bench;
  for (bench.Step(); !bench.test.Done(); bench.Step()) bench.now = bench.test.NextWake();
  std::vector<Duration> at;
  for (const auto& [when, s] : bench.sent) {
    EXPECT_EQ(s.socket, 0u);
    at.push_back(when - bench.t0);
  }
  EXPECT_EQ(at, (std::vector<Duration>{0ms, 200ms, 600ms, 1400ms, 3000ms}));
  EXPECT_EQ(bench.now - bench.t0, 5s);
  const NatLifetime r = bench.test.Result();
  EXPECT_FALSE(r.Supported);
  EXPECT_EQ(r.Detail, "test server does not support the test");
  EXPECT_EQ(r.Verdict, "");

  Bench refused;
  refused.test.Refused();
  for (refused.Step(); !refused.test.Done(); refused.Step()) {
    refused.now = refused.test.NextWake();
  }
  EXPECT_EQ(refused.test.Result().Detail, "test server not answering");
}

// The server's longest delay is one it holds: exactly that long is tried.
TEST(NatLifetime, DelaysTheServerWillNotHoldAreNotTried) {
  Bench bench(300, 90);
  const NatLifetime r = bench.Run({15, 30, 45, 60, 90});
  EXPECT_EQ(r.MaxS, 90);
  EXPECT_EQ(r.KeptS, 90);
  EXPECT_EQ(r.LostS, std::nullopt);
  for (const auto& [at, s] : bench.sent) EXPECT_LE(wire::BindingDelay(s.bytes), 90);
}

// A late answer that comes after its delay was judged lost (a slow path, a
// busy server) still shows the mapping held that long.
TEST(NatLifetime, ALateAnswerAfterItWasJudgedLostStillCounts) {
  Bench bench(30);
  const auto asks = bench.Granted();
  ASSERT_EQ(asks.size(), 2u);  // 15 s and 30 s
  for (const natSend& s : asks) {
    bench.test.Receive(s.socket, reply(wire::BindingPhase::AtOnce, s.bytes), bench.now);
  }
  bench.now += 40s;  // both deadlines passed
  bench.Step();
  ASSERT_TRUE(bench.test.Done());
  EXPECT_EQ(bench.test.Result().LostS, 15);
  bench.test.Receive(asks[0].socket, reply(wire::BindingPhase::Late, asks[0].bytes), bench.now);
  const NatLifetime r = bench.test.Result();
  EXPECT_EQ(r.KeptS, 15);
  EXPECT_EQ(r.LostS, 30);
  EXPECT_EQ(r.Verdict, kNatTimeoutShort);
}

TEST(NatLifetime, OnlyTheExpectedAnswersCount) {
  Bench bench(30);
  auto first = bench.Step();
  ASSERT_EQ(first.size(), 1u);
  // A grant on a delay's socket, or without a token, gives no token.
  bench.test.Receive(1, reply(wire::BindingPhase::Grant, first[0].bytes), bench.now);
  bench.test.Receive(0, reply(wire::BindingPhase::Grant, first[0].bytes, false, 600, {}),
                     bench.now);
  EXPECT_TRUE(bench.Step().empty());
  bench.test.Receive(0, reply(wire::BindingPhase::Grant, first[0].bytes), bench.now);
  const auto asks = bench.Step();
  ASSERT_EQ(asks.size(), 2u);  // 15 s and 30 s

  const auto late15 = reply(wire::BindingPhase::Late, asks[0].bytes);
  auto otherSession = late15;
  otherSession[15] ^= 1;
  auto otherToken = late15;
  otherToken[20] ^= 1;
  auto otherDelay = late15;
  wire::SetBindingDelay(otherDelay, 30);
  const std::pair<const char*, std::pair<std::size_t, std::vector<std::uint8_t>>> strays[] = {
      {"another session", {1, otherSession}}, {"another token", {1, otherToken}},
      {"another delay", {1, otherDelay}},     {"another socket", {2, late15}},
      {"the token's socket", {0, late15}},
  };
  for (const auto& [name, stray] : strays) bench.test.Receive(stray.first, stray.second, bench.now);
  bench.now += 60s;
  bench.Step();
  ASSERT_TRUE(bench.test.Done());
  // No answer at once, nor a late one that counts: nothing was measured.
  EXPECT_EQ(bench.test.Result().Detail, "no answer to the test's requests");
  EXPECT_EQ(bench.test.Result().KeptS, 0);
}

TEST(NatLifetime, ARequestIsRepeatedUntilAnsweredAndAnUnheldOneIsNotJudged) {
  Bench bench(30);
  const auto asks = bench.Granted();
  ASSERT_EQ(asks.size(), 2u);
  // 15 s is not held by the server; 30 s is answered only on its third try.
  bench.test.Receive(1, reply(wire::BindingPhase::AtOnce, asks[0].bytes, false, 10), bench.now);
  std::vector<Duration> retries;
  for (auto at : {400ms, 500ms, 1400ms, 1500ms}) {
    bench.now = bench.t0 + at;
    for (const auto& s : bench.Step()) {
      EXPECT_EQ(s.socket, 2u);
      retries.push_back(at);
    }
  }
  EXPECT_EQ(retries, (std::vector<Duration>{500ms, 1500ms}));
  bench.test.Receive(2, reply(wire::BindingPhase::AtOnce, asks[1].bytes), bench.now);
  // Its late answer is due 30 s after the last request, and may be 2 s late.
  EXPECT_EQ(bench.test.NextWake(), bench.t0 + 1500ms + 32s);
  bench.now = bench.test.NextWake() - 1ms;
  bench.Step();
  EXPECT_FALSE(bench.test.Done());
  bench.now += 1ms;
  bench.Step();
  ASSERT_TRUE(bench.test.Done());
  const NatLifetime r = bench.test.Result();
  EXPECT_EQ(r.MaxS, 30);
  EXPECT_EQ(r.KeptS, 0);
  EXPECT_EQ(r.LostS, 30);
  EXPECT_EQ(r.Verdict, kNatTimeoutShort);
}

// A delay the server would not hold is not a delay the mapping outlived: the
// finding stops at the longest one measured.
TEST(NatLifetime, ADelayNotMeasuredIsLeftOut) {
  Bench bench(30);
  const auto asks = bench.Granted();
  ASSERT_EQ(asks.size(), 2u);
  bench.test.Receive(1, reply(wire::BindingPhase::AtOnce, asks[0].bytes), bench.now);
  bench.test.Receive(2, reply(wire::BindingPhase::AtOnce, asks[1].bytes, false, 20), bench.now);
  bench.now += 15s;
  bench.test.Receive(1, reply(wire::BindingPhase::Late, asks[0].bytes), bench.now);
  bench.Step();
  ASSERT_TRUE(bench.test.Done());
  const NatLifetime r = bench.test.Result();
  EXPECT_EQ(r.MaxS, 15);
  EXPECT_EQ(r.KeptS, 15);
  EXPECT_EQ(r.LostS, std::nullopt);
}

// An answer at once that grants nothing tells, by the longest delay it
// names, a server without room (busy: the test ends there and judges
// nothing, whatever else came back) from a delay the server does not hold
// (left out); a grant that holds none of the delays is a server without
// the test, never a busy one.
TEST(NatLifetime, WhatAServerThatGrantsNothingIsTakenFor) {
  struct Row {
    const char* name;
    std::uint16_t grantLongest;
    std::map<std::uint16_t, std::uint16_t> refused;  // delay, the answer's longest
    std::set<std::uint16_t> kept;
    bool supported;
    std::string_view detail;
    std::int64_t maxS, keptS;
    Duration took;
  };
  const Row rows[] = {
      {"no room for either delay", 600, {{15, 600}, {30, 600}}, {}, true, kBusy, 0, 0, 0s},
      {"no room for the longer one", 600, {{30, 600}}, {15}, true, kBusy, 0, 0, 0s},
      {"no room for the one at the longest", 30, {{30, 30}}, {15}, true, kBusy, 0, 0, 0s},
      {"the longer one beyond what the server holds", 600, {{30, 20}}, {15}, true, "", 15, 15, 15s},
      {"answers naming a longest delay of 0",
       600,
       {{15, 0}, {30, 0}},
       {},
       true,
       "no answer to the test's requests",
       0,
       0,
       0s},
      {"a grant naming a longest delay of 0",
       0,
       {},
       {},
       false,
       "test server does not support the test",
       0,
       0,
       0s},
      {"a grant shorter than every delay",
       10,
       {},
       {},
       false,
       "test server does not support the test",
       0,
       0,
       0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench(30, row.grantLongest);
    bench.refused = row.refused;
    const NatLifetime r = bench.Run(row.kept);
    EXPECT_EQ(r.Supported, row.supported);
    EXPECT_EQ(r.Detail, row.detail);
    EXPECT_EQ(r.MaxS, row.maxS);
    EXPECT_EQ(r.KeptS, row.keptS);
    EXPECT_EQ(r.LostS, std::nullopt);
    EXPECT_EQ(r.Verdict, "");
    EXPECT_EQ(bench.now - bench.t0, row.took);
  }
}

}  // namespace
}  // namespace kestralux::probe
