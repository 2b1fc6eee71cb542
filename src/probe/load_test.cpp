#include "probe/load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "probe/ids.hpp"

namespace kestralux::probe {
namespace {

// 2025-12-18 on this computer's clock; the server's runs 7 s ahead, so every
// one-way delay carries an offset the judge has to cancel.
constexpr std::int64_t kStart = 1'766'000'000'000'000'000;
constexpr std::int64_t kServerAhead = 7'000'000'000;
constexpr std::int64_t kPacketNs = 20'000'000;
constexpr double kBaseUpMs = 10, kBaseDownMs = 12;

// What one phase does to the voice stream, by the packet's place `j` in the
// phase: every packet gets the added delay each way, every tenth `tailMs`
// more both ways (so that p95 and p99 see it and p50 does not).
struct shape {
  std::string name;
  int seconds = 0;
  double upMs = 0, downMs = 0, tailMs = 0;
  double spikeMs = 0;     // more on j % 50 == 25, both ways: only p99 sees it
  int lostUpEvery = 0;    // j % n == 0 never reached the server
  int lostDownEvery = 0;  // j % n == 1 reached it, its echo did not come back
  int lostDownLast = 0;   // the phase's last n reached the server, their echoes did not come back
  int refusedEvery = 0;   // j % n == n / 2 never left this computer
  int echoEvery = 0;      // only j % n == n / 2 came back, the others reached the server
  std::vector<UpDown> load;
};

// A line whose router keeps its queue short: 20 ms added up while it
// uploads, 8 ms down while it downloads, the load settled both times.
std::vector<shape> goodLine() {
  const std::vector<UpDown> up = {{2, 0.1},   {3.5, 0.2}, {3.8, 0.2},
                                  {3.8, 0.2}, {3.8, 0.2}, {3.8, 0.2}};
  const std::vector<UpDown> down = {{0.5, 20}, {0.8, 38}, {0.9, 40},
                                    {0.9, 40}, {0.9, 40}, {0.9, 40}};
  std::vector<UpDown> both(up.size());
  for (std::size_t i = 0; i < both.size(); ++i) both[i] = {up[i].Up, down[i].Down};
  return {
      {.name = "idle", .seconds = 5},
      {.name = "upload", .seconds = 6, .upMs = 20, .load = up},
      {.name = "download", .seconds = 6, .downMs = 8, .load = down},
      {.name = "both", .seconds = 6, .upMs = 20, .downMs = 8, .load = both},
      {.name = "recovery", .seconds = 3},
  };
}

shape& named(std::vector<shape>& line, std::string_view name) {
  return *std::ranges::find(line, name, &shape::name);
}

// The stream through `line`, 50 packets a second, with the server's clock
// gaining `driftPpm` on this computer's.
loadInput gather(const std::vector<shape>& line, double driftPpm = 0) {
  loadInput in{.supported = true, .budgetMbps = 100};
  std::int64_t at = kStart;
  std::uint32_t serverCount = 0;
  for (const shape& s : line) {
    in.phases.push_back(
        {.name = s.name, .start = at, .end = at + s.seconds * 1'000'000'000LL, .seconds = s.load});
    const int n = s.seconds * 50;
    for (int j = 0; j < n; ++j, at += kPacketNs) {
      voicePacket v;
      if (s.refusedEvery && j % s.refusedEvery == s.refusedEvery / 2) {
        in.voice.push_back(v);
        continue;
      }
      v.sent = at;
      const bool lostUp = s.lostUpEvery && j % s.lostUpEvery == 0;
      const bool lostDown = (s.lostDownEvery && j % s.lostDownEvery == 1) ||
                            (s.echoEvery && j % s.echoEvery != s.echoEvery / 2) ||
                            j >= n - s.lostDownLast;
      const double tail = (j % 10 == 0 ? s.tailMs : 0) + (j % 50 == 25 ? s.spikeMs : 0);
      if (!lostUp) {
        ++serverCount;
        const auto drift = std::llround(static_cast<double>(at - kStart) * driftPpm / 1e6);
        v.server = at + kServerAhead + drift + std::llround((kBaseUpMs + s.upMs + tail) * 1e6);
        v.count = serverCount;
        if (!lostDown) {
          v.received =
              v.server - kServerAhead - drift + std::llround((kBaseDownMs + s.downMs + tail) * 1e6);
        } else {
          v.server = v.count = 0;
        }
      }
      in.voice.push_back(v);
    }
  }
  return in;
}

// Upload that gains 1 Mbit/s every second: a load still growing.
std::vector<UpDown> rising() {
  return {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
}

const LoadPhase& phase(const Load& l, std::string_view name) {
  return *std::ranges::find(l.Phases, name, &LoadPhase::Name);
}

// One exact case: the figures of every phase, with the clocks 7 s apart
// and drifting, the idle phase's spread about its median, and a loaded
// phase whose every tenth packet waits longer than a jitter buffer.
TEST(JudgeLoad, FiguresOfEachPhaseOnAGoodLine) {
  auto line = goodLine();
  named(line, "upload").tailMs = 45;  // 65 ms added: late for a 60 ms buffer
  named(line, "download").spikeMs = 100;
  const Load l = JudgeLoad(gather(line, 40));
  EXPECT_TRUE(l.Supported);
  EXPECT_EQ(l.Detail, "");
  EXPECT_EQ(l.Verdict, "");
  ASSERT_EQ(l.Phases.size(), 5U);
  const char* names[] = {"idle", "upload", "download", "both", "recovery"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(l.Phases[i].Name, names[i]);

  const LoadPhase& idle = phase(l, "idle");
  EXPECT_DOUBLE_EQ(idle.DurationS, 5);
  EXPECT_NEAR(idle.AddedDelayUpMs.P99, 0, 1e-3);
  EXPECT_NEAR(idle.AddedDelayDownMs.P50, 0, 1e-3);
  EXPECT_DOUBLE_EQ(idle.ThroughputMbps.Up, 0);

  const LoadPhase& upload = phase(l, "upload");
  EXPECT_DOUBLE_EQ(upload.DurationS, 6);
  EXPECT_NEAR(upload.ThroughputMbps.Up, 20.7 / 6, 1e-9);
  EXPECT_NEAR(upload.ThroughputMbps.Down, 1.1 / 6, 1e-9);
  EXPECT_NEAR(upload.AddedDelayUpMs.P50, 20, 1e-3);
  EXPECT_NEAR(upload.AddedDelayUpMs.P95, 65, 1e-3);
  EXPECT_NEAR(upload.AddedDelayUpMs.P99, 65, 1e-3);
  EXPECT_NEAR(upload.AddedDelayDownMs.P50, 0, 1e-3);
  EXPECT_NEAR(upload.AddedDelayDownMs.P95, 45, 1e-3);
  EXPECT_NEAR(upload.LatePct.Up, 10, 1e-9);
  EXPECT_NEAR(upload.LatePct.Down, 0, 1e-9);
  EXPECT_DOUBLE_EQ(upload.LossPct.Up, 0);

  const LoadPhase& download = phase(l, "download");
  EXPECT_NEAR(download.AddedDelayDownMs.P50, 8, 1e-3);
  EXPECT_NEAR(download.AddedDelayDownMs.P95, 8, 1e-3);
  EXPECT_NEAR(download.AddedDelayDownMs.P99, 108, 1e-3);
  EXPECT_NEAR(download.LatePct.Down, 2, 1e-9);
  EXPECT_NEAR(download.AddedDelayUpMs.P95, 0, 1e-3);

  // The delay a loaded phase adds costs score; none of this loses a packet.
  EXPECT_GT(idle.Mos.Out, 4.3);
  EXPECT_LT(phase(l, "both").Mos.Out, idle.Mos.Out);
  EXPECT_LT(phase(l, "both").Mos.Back, idle.Mos.Back);

  EXPECT_TRUE(l.Filled.Up);
  EXPECT_TRUE(l.Filled.Down);
  EXPECT_EQ(l.Grade.Up, "A");
  EXPECT_EQ(l.Grade.Down, "A");
}

// The clocks drift apart over the test: the idle and recovery phases place
// the drift, and only with enough echoes from recovery is it taken out.
TEST(JudgeLoad, TakesOutTheClocksDriftWithTheRecoveryPhase) {
  struct Row {
    const char* name;
    double driftPpm;
    int recoveryEchoesLost;         // of the 50 that come back, the last few
    double uploadUp, downloadDown;  // added p50 judged
  };
  // The median packets of idle, upload and download leave 2.49, 7.99 and
  // 13.99 s into the test: 100 ppm adds 0.55 ms up by upload's and takes
  // 1.15 ms off the way down by download's.
  const Row rows[] = {
      {"no drift", 0, 0, 20, 8},
      {"drift taken out with 50 echoes", 100, 0, 20, 8},
      {"49 echoes place no drift", 100, 1, 20.55, 6.85},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = goodLine();
    named(line, "recovery").echoEvery = 3;
    // The last echo comes from the phase's last packet but one.
    if (row.recoveryEchoesLost > 0)
      named(line, "recovery").lostDownLast = row.recoveryEchoesLost * 3 - 1;
    const Load l = JudgeLoad(gather(line, row.driftPpm));
    EXPECT_NEAR(phase(l, "upload").AddedDelayUpMs.P50, row.uploadUp, 5e-3);
    EXPECT_NEAR(phase(l, "download").AddedDelayDownMs.P50, row.downloadDown, 5e-3);
  }
}

// A packet whose echo is missing was lost up or down as the server's counts
// in the echoes around it tell; one that never left counts nowhere.
TEST(JudgeLoad, LossEachWayFromTheServersCounts) {
  struct Row {
    const char* name;
    void (*change)(std::vector<shape>&);
    std::string_view in;
    double up, down, lateUp;
  };
  const Row rows[] = {
      {"every 50th lost up", [](auto& l) { named(l, "upload").lostUpEvery = 50; }, "upload", 2, 0,
       0},
      {"every 50th lost down", [](auto& l) { named(l, "upload").lostDownEvery = 50; }, "upload", 0,
       2, 0},
      {"a run of one lost each way splits evenly",
       [](auto& l) {
         named(l, "both").lostUpEvery = 50;
         named(l, "both").lostDownEvery = 50;
       },
       "both", 2, 2, 0},
      {"echoes missing at the very end: nothing says the server got them",
       [](auto& l) { named(l, "recovery").lostDownLast = 3; }, "recovery", 2, 0, 0},
      {"echoes missing before more came back", [](auto& l) { named(l, "idle").lostDownLast = 5; },
       "idle", 0, 2, 0},
      {"packets that never left are neither sent nor lost",
       [](auto& l) {
         named(l, "upload").refusedEvery = 10;  // j % 10 == 5
         named(l, "upload").lostDownEvery = 5;  // among them j % 10 == 6
         named(l, "upload").tailMs = 45;
       },
       "upload", 0, 100.0 * 60 / 270, 100.0 * 30 / 270},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = goodLine();
    row.change(line);
    const Load l = JudgeLoad(gather(line));
    const LoadPhase& p = phase(l, row.in);
    EXPECT_NEAR(p.LossPct.Up, row.up, 1e-9);
    EXPECT_NEAR(p.LossPct.Down, row.down, 1e-9);
    EXPECT_NEAR(p.LatePct.Up, row.lateUp, 1e-9);
    for (const LoadPhase& other : l.Phases) {
      if (other.Name == row.in) continue;
      EXPECT_EQ(other.LossPct.Up + other.LossPct.Down, 0) << other.Name;
    }
  }
}

// Whether the line, not the server's budget, held each loaded direction
// back, and its grade on the median added delay when it did.
TEST(JudgeLoad, FilledAndGradedByTheLoadedPhase) {
  struct Row {
    const char* name;
    void (*change)(shape& upload, std::uint16_t& budgetMbps);
    bool filled;
    std::optional<std::string> grade;
  };
  using B = std::uint16_t;
  const Row rows[] = {
      {"settled, 20 ms added", [](shape&, B&) {}, true, "A"},
      {"the load reached 90 % of the budget",
       [](shape& s, B&) {
         s.upMs = 300;
         s.load = {{50, 0}, {85, 0}, {90, 0}, {90, 0}, {90, 0}, {90, 0}};
       },
       false, std::nullopt},
      {"under 90 % of the budget",
       [](shape& s, B&) {
         s.load = {{50, 0}, {85, 0}, {89, 0}, {89, 0}, {89, 0}, {89, 0}};
       },
       true, "A"},
      {"a server that tells no budget",
       [](shape& s, B& budget) {
         s.load = {{50, 0}, {85, 0}, {90, 0}, {90, 0}, {90, 0}, {90, 0}};
         budget = 0;
       },
       true, "A"},
      {"still growing", [](shape& s, B&) { s.load = rising(); }, false, std::nullopt},
      {"last four seconds 5 % apart is settled",
       [](shape& s, B&) {
         s.load = {{1, 0}, {2, 0}, {19, 0}, {19.5, 0}, {20, 0}, {19, 0}};
       },
       true, "A"},
      {"more than 5 % apart is not",
       [](shape& s, B&) {
         s.load = {{1, 0}, {2, 0}, {18.9, 0}, {19.5, 0}, {20, 0}, {19, 0}};
       },
       false, std::nullopt},
      {"growing, but ran the phase's full length",
       [](shape& s, B&) {
         s.seconds = 10;
         s.load = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}};
       },
       true, "A"},
      {"growing, voice dropped that way",
       [](shape& s, B&) {
         s.load = rising();
         s.lostUpEvery = 150;  // 2 of 300: 0.67 %
       },
       true, "A"},
      {"voice dropped the other way says nothing of this one",
       [](shape& s, B&) {
         s.load = rising();
         s.lostDownEvery = 50;
       },
       false, std::nullopt},
      {"1.9 ms added: no queue to speak of", [](shape& s, B&) { s.upMs = 1.9; }, false,
       std::nullopt},
      {"2 ms added", [](shape& s, B&) { s.upMs = 2; }, true, "A+"},
      {"4.9 ms", [](shape& s, B&) { s.upMs = 4.9; }, true, "A+"},
      {"5 ms", [](shape& s, B&) { s.upMs = 5; }, true, "A"},
      {"30 ms", [](shape& s, B&) { s.upMs = 30; }, true, "B"},
      {"59.9 ms", [](shape& s, B&) { s.upMs = 59.9; }, true, "B"},
      {"60 ms", [](shape& s, B&) { s.upMs = 60; }, true, "C"},
      {"200 ms", [](shape& s, B&) { s.upMs = 200; }, true, "D"},
      {"399 ms", [](shape& s, B&) { s.upMs = 399; }, true, "D"},
      {"400 ms", [](shape& s, B&) { s.upMs = 400; }, true, "F"},
      {"the tail does not grade", [](shape& s, B&) { s.tailMs = 500; }, true, "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = goodLine();
    std::uint16_t budget = 100;
    row.change(named(line, "upload"), budget);
    loadInput in = gather(line);
    in.budgetMbps = budget;
    const Load l = JudgeLoad(in);
    EXPECT_EQ(l.Filled.Up, row.filled);
    EXPECT_EQ(l.Grade.Up, row.grade);
    EXPECT_TRUE(l.Filled.Down);
    EXPECT_EQ(l.Grade.Down, "A");
  }
}

// busy-line-poor when a filled direction's tail or its voice loss under
// load is beyond what a call bears, with the router's limit to set.
TEST(JudgeLoad, BusyLinePoorWithTheLimitToSet) {
  struct Row {
    const char* name;
    void (*change)(std::vector<shape>&, loadInput&);
    std::string_view detail;  // empty: no verdict
  };
  const Row rows[] = {
      {"p95 of 100 ms", [](auto& l, loadInput&) { named(l, "upload").tailMs = 80; }, ""},
      {"p95 over 100 ms", [](auto& l, loadInput&) { named(l, "upload").tailMs = 81; },
       "upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 Mbit/s"},
      {"1 % lost uploading", [](auto& l, loadInput&) { named(l, "upload").lostUpEvery = 100; }, ""},
      {"over 1 % lost uploading", [](auto& l, loadInput&) { named(l, "upload").lostUpEvery = 50; },
       "upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 Mbit/s"},
      {"over 1 % lost down both ways",
       [](auto& l, loadInput&) { named(l, "both").lostDownEvery = 50; },
       "download reached 40.0 Mbit/s: set the router's download limit to about 36.0 Mbit/s"},
      {"both directions",
       [](auto& l, loadInput&) {
         named(l, "upload").upMs = 150;
         named(l, "download").downMs = 250;
       },
       "upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 Mbit/s; download "
       "reached 40.0 Mbit/s: set the router's download limit to about 36.0 Mbit/s"},
      {"a direction not filled is not judged",
       [](auto& l, loadInput& in) {
         named(l, "download").downMs = 250;
         in.budgetMbps = 40;
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = goodLine();
    loadInput budget{.budgetMbps = 100};
    row.change(line, budget);
    loadInput in = gather(line);
    in.budgetMbps = budget.budgetMbps;
    const Load l = JudgeLoad(in);
    EXPECT_EQ(l.Verdict, row.detail.empty() ? "" : "busy-line-poor");
    EXPECT_EQ(l.Detail, row.detail);
  }
}

// Nothing is judged when the test could not measure: the reason stands as
// given, and so does whether the server takes part.
TEST(JudgeLoad, NothingJudgedWithoutMeasurements) {
  const struct {
    const char* name;
    loadInput in;
    bool supported;
    std::string_view detail;
  } rows[] = {
      {"server without the test", {.detail = std::string(kNotSupported)}, false, kNotSupported},
      {"busy", {.supported = true, .detail = std::string(kBusy)}, true, kBusy},
      {"load blocked",
       [] {
         loadInput in = gather(goodLine());
         in.detail = "the load could not reach the test server: allow TCP port 5004";
         return in;
       }(),
       true, "the load could not reach the test server: allow TCP port 5004"},
      {"no echo while idle",
       [] {
         auto line = goodLine();
         named(line, "idle").lostDownLast = 250;
         return gather(line);
       }(),
       true, "the voice stream got no echo while the line was idle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Load l = JudgeLoad(row.in);
    EXPECT_EQ(l.Supported, row.supported);
    EXPECT_EQ(l.Detail, row.detail);
    EXPECT_TRUE(l.Phases.empty());
    EXPECT_FALSE(l.Filled.Up || l.Filled.Down);
    EXPECT_EQ(l.Grade.Up, std::nullopt);
    EXPECT_EQ(l.Verdict, "");
  }
}

// The load's failure is told only once no connection was taken and one
// failed, and then by what the connections met: any reason the server gave
// is its being busy, never the line's doing.
TEST(LoadFailure, SaysWhyNoLoadCouldBePlaced) {
  struct Row {
    const char* name;
    loadAttempts attempts;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"nothing tried yet", {}, std::nullopt},
      {"one taken beside failures",
       {.accepted = 1, .unanswered = 3, .unconnected = 2, .refusal = wire::LoadStatus::Busy},
       std::nullopt},
      {"busy", {.refusal = wire::LoadStatus::Busy}, "test server busy"},
      {"too many", {.refusal = wire::LoadStatus::TooMany}, "test server busy"},
      {"draining", {.unconnected = 1, .refusal = wire::LoadStatus::Off}, "test server busy"},
      {"closed without a word",
       {.unanswered = 1, .unconnected = 4},
       "the load connections were closed on the way"},
      {"never connected",
       {.unconnected = 1},
       "the load could not reach the test server: allow TCP port 16000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(loadFailure(row.attempts, 16000), row.want);
  }
}

// Whether marked voice went first is told only where the load filled a
// direction and queued the unmarked stream; there, the marked stream must
// wait at most half as long at p95 and lose at most 0.5 %.
TEST(VotePrioritised, MarkedVoiceFirstWhereTheLoadQueuedTheUnmarked) {
  // One stream's upload and download phases: p95 added delay and loss each
  // way, and whether each way was filled.
  const auto stream = [](double upP95, double upLoss, double downP95, double downLoss,
                         bool upFilled, bool downFilled) {
    Load l;
    l.Phases = {
        LoadPhase{.Name = "upload", .AddedDelayUpMs = {.P95 = upP95}, .LossPct = {.Up = upLoss}},
        LoadPhase{.Name = "download",
                  .AddedDelayDownMs = {.P95 = downP95},
                  .LossPct = {.Down = downLoss}}};
    l.Filled.Up = upFilled;
    l.Filled.Down = downFilled;
    return l;
  };
  struct Row {
    const char* name;
    Load unmarked, marked;
    std::optional<bool> want;
  };
  const Row rows[] = {
      {"first both ways", stream(500, 2, 400, 1, true, true), stream(3, 0, 2, 0, true, true), true},
      {"at exactly half", stream(500, 2, 0, 0, true, false), stream(250, 0.5, 0, 0, true, false),
       true},
      {"over half up", stream(500, 2, 0, 0, true, false), stream(251, 0, 0, 0, true, false), false},
      {"lost over 0.5 %", stream(500, 2, 0, 0, true, false), stream(3, 0.6, 0, 0, true, false),
       false},
      {"first up, alike down", stream(500, 0, 400, 0, true, true), stream(3, 0, 390, 0, true, true),
       false},
      {"a way not filled is not asked", stream(500, 0, 400, 0, true, false),
       stream(3, 0, 390, 0, true, false), true},
      {"no queue to go ahead of", stream(19, 0, 0, 0, true, false),
       stream(18, 0, 0, 0, true, false), std::nullopt},
      {"nothing filled", stream(500, 0, 400, 0, false, false), stream(500, 0, 400, 0, false, false),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(votePrioritised(row.unmarked, row.marked), row.want);
  }
}

}  // namespace
}  // namespace kestralux::probe
