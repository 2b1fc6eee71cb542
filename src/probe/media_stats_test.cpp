// The media test's statistics: pure functions over tables of echoes, with no
// socket or clock.

#include "probe/media.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "probe/emodel.hpp"
#include "probe/ids.hpp"

namespace kestralux::probe {
namespace {

// Wall-clock nanoseconds of the first packet of the statistics cases.
constexpr std::int64_t kBase = 1'700'000'000'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

// The echo of packet `seq`, sent on the 20 ms grid, `up` ms to the server and
// `down` ms back; the server count says every packet so far arrived.
mediaEvent echoOf(std::uint32_t seq, double up = 10, double down = 10) {
  const std::int64_t tx = kBase + std::int64_t{seq} * 20 * kMs;
  const std::int64_t server = tx + static_cast<std::int64_t>(up * kMs);
  return {seq, tx, server, server + static_cast<std::int64_t>(down * kMs), seq + 1};
}

std::vector<mediaEvent> echoesOf(std::vector<std::uint32_t> seqs) {
  std::vector<mediaEvent> events;
  for (std::uint32_t s : seqs) events.push_back(echoOf(s));
  return events;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

MediaReport statsOf(std::int64_t sent, const std::vector<mediaEvent>& events,
                    std::optional<mediaStats> stats) {
  MediaReport r;
  r.Verdict = "media-blocked";
  r.Sent = sent;
  computeStats(r, events, stats);
  return r;
}

TEST(MediaStats, CountsLossBurstsOrderAndDuplicates) {
  struct Row {
    const char* name;
    std::int64_t sent;
    std::vector<mediaEvent> events;
    std::optional<mediaStats> stats;
    std::int64_t echoed, serverReceived;
    double lossUp, lossDown;
    std::int64_t burst, reordered, duplicates;
  };
  std::vector<std::uint32_t> withGaps;
  for (std::uint32_t s = 0; s < 30; ++s) {
    if (!(s >= 10 && s <= 14) && s != 20 && s != 21) withGaps.push_back(s);
  }
  auto countedHigh = echoesOf({0, 1, 2, 2, 12});
  countedHigh[3].count = 8;  // on a duplicate
  countedHigh[4].count = 9;  // on a sequence number never sent
  auto countedTooHigh = echoesOf({0, 1});
  countedTooHigh[1].count = 40;

  const Row rows[] = {
      {"all back in order", 1000, echoesOf(range(0, 1000)), mediaStats{1000, 0}, 1000, 1000, 0, 0,
       0, 0, 0},
      {"nothing back, no stats", 50, {}, std::nullopt, 0, 0, 100, 0, 50, 0, 0},
      {"nothing back, all reached the server",
       1000,
       {},
       mediaStats{1000, 0},
       0,
       1000,
       0,
       100,
       1000,
       0,
       0},
      {"nothing sent", 0, echoesOf({0}), std::nullopt, 0, 0, 0, 0, 0, 0, 0},
      {"late arrivals", 4, echoesOf({0, 3, 1, 2}), mediaStats{4, 0}, 4, 4, 0, 0, 0, 2, 0},
      {"copy and late arrival", 3, echoesOf({0, 2, 2, 1}), mediaStats{3, 4}, 3, 3, 0, 0, 0, 1, 5},
      {"two bursts", 30, echoesOf(withGaps), mediaStats{30, 0}, 23, 30, 0, 700.0 / 30, 5, 0, 0},
      {"loss at the end is a burst", 10, echoesOf(range(0, 7)), mediaStats{7, 0}, 7, 7, 30, 0, 3, 0,
       0},
      {"numbers never sent are skipped", 5, echoesOf({0, 1, 7, 2, 3, 4, 0xFFFFFFFF}),
       mediaStats{5, 0}, 5, 5, 0, 0, 0, 0, 0},
      {"server claims more than sent", 10, echoesOf(range(0, 10)), mediaStats{15, 0}, 10, 10, 0, 0,
       0, 0, 0},
      {"server claims fewer than echoed", 10, echoesOf(range(0, 10)), mediaStats{4, 0}, 10, 10, 0,
       0, 0, 0, 0},
      {"losses both ways", 100, echoesOf(range(0, 96)), mediaStats{97, 0}, 96, 97, 3, 100.0 / 97, 4,
       0, 0},
      {"no stats: largest count, also of skipped echoes", 10, countedHigh, std::nullopt, 3, 9, 10,
       600.0 / 9, 7, 0, 1},
      {"no stats: count above sent is cut", 10, countedTooHigh, std::nullopt, 2, 10, 0, 80, 8, 0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MediaReport r = statsOf(row.sent, row.events, row.stats);
    EXPECT_EQ(r.Sent, row.sent);
    EXPECT_EQ(r.Echoed, row.echoed);
    EXPECT_EQ(r.ServerReceived, row.serverReceived);
    EXPECT_DOUBLE_EQ(r.LossUpPct, row.lossUp);
    EXPECT_DOUBLE_EQ(r.LossDownPct, row.lossDown);
    EXPECT_EQ(r.MaxBurstLoss, row.burst);
    EXPECT_EQ(r.Reordered, row.reordered);
    EXPECT_EQ(r.Duplicates, row.duplicates);
  }
}

// A packet this computer refused to send used up its sequence number but
// never left: it is no loss either way, it neither starts nor breaks a run
// of losses, and the echoes of the packets after it all count.
TEST(MediaStats, ARefusedSendIsNoLossAndNoPartOfABurst) {
  struct Row {
    const char* name;
    std::uint32_t numbered;
    std::vector<std::uint32_t> refused;
    std::vector<std::uint32_t> back;  // echoed
    std::uint32_t serverReceived;
    std::int64_t echoed;
    double lossDown;
    std::int64_t burst;
  };
  std::vector<std::uint32_t> everyTenth, allButTenths;
  for (std::uint32_t s = 0; s < 250; ++s) (s % 10 == 5 ? everyTenth : allButTenths).push_back(s);
  const Row rows[] = {
      {"in the middle", 10, {4}, {0, 1, 2, 3, 5, 6, 7, 8, 9}, 9, 9, 0, 0},
      {"the first", 10, {0}, range(1, 10), 9, 9, 0, 0},
      {"the last two", 10, {8, 9}, range(0, 8), 8, 8, 0, 0},
      {"one in ten", 250, everyTenth, allButTenths, 225, 225, 0, 0},
      // 4 and 6 lost on the way back: one run of two around the refused 5.
      {"inside a run of losses", 10, {5}, {0, 1, 2, 3, 7, 8, 9}, 9, 7, 200.0 / 9, 2},
  };
  const MediaReport clean = statsOf(9, echoesOf(range(0, 9)), mediaStats{9, 0});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediaReport r;
    r.Sent = row.numbered - static_cast<std::uint32_t>(row.refused.size());
    computeStats(r, echoesOf(row.back), mediaStats{row.serverReceived, 0}, 0, row.refused);
    EXPECT_EQ(r.SendFailed, std::ssize(row.refused));
    EXPECT_EQ(r.Echoed, row.echoed);
    EXPECT_EQ(r.ServerReceived, row.serverReceived);
    EXPECT_DOUBLE_EQ(r.LossUpPct, 0);
    EXPECT_DOUBLE_EQ(r.LossDownPct, row.lossDown);
    EXPECT_EQ(r.MaxBurstLoss, row.burst);
    EXPECT_EQ(r.Reordered, 0);
    ASSERT_TRUE(r.Mos);
    if (row.lossDown == 0) {
      EXPECT_EQ(r.Verdict, kQualityGood);
      EXPECT_EQ(r.Mos->Back, clean.Mos->Back);
    }
  }
}

TEST(MediaStats, RefusedSendsAreNotedAboveOnePercent) {
  const struct {
    std::int64_t sent, refused;
    bool noted;
  } rows[] = {{100, 0, false}, {99, 1, false}, {98, 2, true}, {198, 2, false},
              {197, 2, true},  {0, 0, false},  {0, 1, true}};
  for (const auto& row : rows) {
    MediaReport r;
    r.Sent = row.sent;
    r.SendFailed = row.refused;
    EXPECT_EQ(sendRefused(r), row.noted) << row.sent << " sent, " << row.refused << " refused";
  }
}

TEST(MediaStats, RoundTripsByNearestRank) {
  struct Row {
    const char* name;
    std::vector<double> rtts;  // in arrival order; negative ones are dropped
    RTT want;
  };
  std::vector<double> thousand(1000);
  for (std::size_t i = 0; i < thousand.size(); ++i) {
    thousand[i] = static_cast<double>((i * 367) % 1000 + 1);  // 1..1000, shuffled
  }
  std::vector<double> twenty(20);
  std::iota(twenty.rbegin(), twenty.rend(), 1.0);
  const Row rows[] = {
      {"two", {10, 20}, {10, 15, 20, 20}},
      {"three unsorted", {5, 1, 3}, {1, 3, 5, 5}},
      {"one", {7.5}, {7.5, 7.5, 7.5, 7.5}},
      {"twenty", twenty, {1, 10.5, 19, 20}},
      {"a thousand", thousand, {1, 500.5, 950, 1000}},
      {"negative ones dropped", {-5, 10, -1, 30}, {10, 20, 30, 30}},
      {"zero kept", {0, 10}, {0, 5, 10, 10}},
      {"all negative", {-5, -1}, {0, 0, 0, 0}},
      {"none", {}, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<mediaEvent> events;
    for (std::size_t i = 0; i < row.rtts.size(); ++i) {
      const auto seq = static_cast<std::uint32_t>(i);
      events.push_back(echoOf(seq, row.rtts[i] / 2, row.rtts[i] / 2));
    }
    const MediaReport r = statsOf(static_cast<std::int64_t>(events.size()), events, std::nullopt);
    EXPECT_DOUBLE_EQ(r.RTTMs.Min, row.want.Min);
    EXPECT_DOUBLE_EQ(r.RTTMs.Median, row.want.Median);
    EXPECT_DOUBLE_EQ(r.RTTMs.P95, row.want.P95);
    EXPECT_DOUBLE_EQ(r.RTTMs.Max, row.want.Max);
  }
}

TEST(MediaStats, MedianOfSortedValues) {
  EXPECT_EQ(median(std::vector<double>{}), 0);
  EXPECT_EQ(median(std::vector<double>{4}), 4);
  EXPECT_EQ(median(std::vector<double>{1, 2, 9}), 2);
  EXPECT_EQ(median(std::vector<double>{1, 2, 3, 9}), 2.5);
}

TEST(MediaStats, JitterDownInArrivalOrderUpInServerOrder) {
  EXPECT_EQ(calculateJitter(std::vector<double>{}), 0);
  EXPECT_EQ(calculateJitter(std::vector<double>{5}), 0);
  EXPECT_EQ(calculateJitter(std::vector<double>{0, 10}), 0.625);
  EXPECT_EQ(calculateJitter(std::vector<double>{0, 10, 10}), 0.5859375);
  EXPECT_EQ(calculateJitter(std::vector<double>{10, 0, 10}), 1.2109375);

  struct Row {
    const char* name;
    std::vector<mediaEvent> events;  // in arrival order
    Jitter want;
  };
  auto t = [](std::int64_t ms) { return kBase + ms * kMs; };
  const Row rows[] = {
      // Down transits (received - server) of 0, 10 and 10 ms.
      {"down after two", {{0, t(0), t(5), t(5), 1}, {1, t(20), t(25), t(35), 2}}, {0, 0.625}},
      {"down after three",
       {{0, t(0), t(5), t(5), 1}, {1, t(20), t(25), t(35), 2}, {2, t(40), t(45), t(55), 3}},
       {0, 0.5859375}},
      // Up transits (server - tx) of 0, 10 and 0 ms in arrival order, but
      // the server saw them as 0, 0, 10; down transits are all 0.
      {"up by server time",
       {{0, t(0), t(0), t(0), 1}, {1, t(10), t(20), t(20), 2}, {2, t(10), t(10), t(10), 3}},
       {0.625, 0}},
      // A round trip below zero is dropped from the round trips only.
      {"negative round trip still counts",
       {{0, t(100), t(100), t(100), 1}, {1, t(100), t(80), t(90), 2}},
       {1.25, 0.625}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MediaReport r =
        statsOf(static_cast<std::int64_t>(row.events.size()), row.events, std::nullopt);
    EXPECT_DOUBLE_EQ(r.JitterMs.Up, row.want.Up);
    EXPECT_DOUBLE_EQ(r.JitterMs.Down, row.want.Down);
  }

  // Times from the wire can be anything; they must not break the arithmetic.
  const std::vector<mediaEvent> wild = {
      {0, kBase, std::numeric_limits<std::int64_t>::min(), kBase + 5 * kMs, 1},
      {1, kBase, std::numeric_limits<std::int64_t>::max(), kBase + 6 * kMs, 2}};
  const MediaReport r = statsOf(2, wild, std::nullopt);
  EXPECT_TRUE(std::isfinite(r.JitterMs.Up));
  EXPECT_TRUE(std::isfinite(r.JitterMs.Down));
  EXPECT_DOUBLE_EQ(r.RTTMs.Max, 6);
}

TEST(MediaStats, QualityThresholdsAreStrict) {
  struct Row {
    const char* name;
    double lossUp, lossDown, jitterUp, jitterDown, rttMedian;
    std::string_view want;
  };
  const Row rows[] = {
      {"all clear", 0, 0, 0, 0, 0, "quality-good"},
      {"loss 1", 1, 0, 0, 0, 0, "quality-good"},
      {"loss just above 1", 0, 1.01, 0, 0, 0, "quality-fair"},
      {"loss 3", 3, 0, 0, 0, 0, "quality-fair"},
      {"loss just above 3 down", 0, 3.001, 0, 0, 0, "quality-poor"},
      {"jitter 30", 0, 0, 30, 0, 0, "quality-good"},
      {"jitter above 30 down", 0, 0, 0, 30.5, 0, "quality-fair"},
      {"jitter 50", 0, 0, 50, 0, 0, "quality-fair"},
      {"jitter above 50", 0, 0, 0, 50.1, 0, "quality-poor"},
      {"rtt 150", 0, 0, 0, 0, 150, "quality-good"},
      {"rtt 150.5", 0, 0, 0, 0, 150.5, "quality-fair"},
      {"rtt 300", 0, 0, 0, 0, 300, "quality-fair"},
      {"rtt above 300", 0, 0, 0, 0, 300.5, "quality-poor"},
      {"worst figure decides", 0.5, 0, 31, 0, 301, "quality-poor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediaReport r;
    r.LossUpPct = row.lossUp;
    r.LossDownPct = row.lossDown;
    r.JitterMs = {row.jitterUp, row.jitterDown};
    r.RTTMs = {0, row.rttMedian, 1000, 1000};  // only the median counts
    EXPECT_EQ(quality(r), row.want);
  }

  // The verdict comes out of the statistics step itself.
  EXPECT_EQ(statsOf(100, echoesOf(range(0, 97)), mediaStats{100, 0}).Verdict, "quality-fair");
  EXPECT_EQ(statsOf(100, echoesOf(range(0, 99)), mediaStats{100, 0}).Verdict, "quality-good");
  EXPECT_EQ(statsOf(10, {}, std::nullopt).Verdict, "quality-poor");
}

// Every sequence number below `sent` but those in `lost`.
std::vector<std::uint32_t> allBut(std::uint32_t sent, const std::vector<std::uint32_t>& lost) {
  std::vector<std::uint32_t> back;
  for (std::uint32_t s = 0; s < sent; ++s) {
    if (std::find(lost.begin(), lost.end(), s) == lost.end()) back.push_back(s);
  }
  return back;
}

double eModelScore(double delayMs, double lossPct, double burstR) {
  return MOSFromRating(
      TransmissionRating({.DelayMs = delayMs, .LossPct = lossPct, .BurstRatio = burstR}));
}

// Each direction's score is the E-model's for a call with that direction's
// loss, the BurstR of the echoes' pattern and a one-way delay of half the
// median round trip + one 20 ms packet + a jitter buffer of twice that
// direction's jitter, at least 20 ms. The echoes here take 10 ms each way
// without jitter: 10 + 20 + 20 = 50 ms.
TEST(MediaStats, CallScorePerDirection) {
  std::vector<std::uint32_t> spread, burst;
  for (std::uint32_t k = 0; k < 10; ++k) {
    spread.push_back(10 * k + 5);
    burst.push_back(40 + k);
  }
  struct Row {
    const char* name;
    std::int64_t sent;
    std::vector<mediaEvent> events;
    std::optional<mediaStats> stats;
    double outDelay, outLoss, backDelay, backLoss, burstR;
  };
  // Lost one at a time, ten in a hundred: of the 89 packets after one that
  // came back 10 were lost (p = 10/89), and every loss was followed by an
  // echo (q = 1). Lost in one run of ten: p = 1/89, q = 1/10.
  const double spreadBurstR = 1 / (10.0 / 89 + 1);
  const double runBurstR = 1 / (1.0 / 89 + 1.0 / 10);
  const Row rows[] = {
      {"clean", 100, echoesOf(range(0, 100)), mediaStats{100, 0}, 50, 0, 50, 0, 1},
      {"spread loss on the way back", 100, echoesOf(allBut(100, spread)), mediaStats{100, 0}, 50, 0,
       50, 10, spreadBurstR},
      {"the same loss in one run", 100, echoesOf(allBut(100, burst)), mediaStats{100, 0}, 50, 0, 50,
       10, runBurstR},
      {"spread loss on the way out", 100, echoesOf(allBut(100, spread)), mediaStats{90, 0}, 50, 10,
       50, 0, spreadBurstR},
      // Nothing came back: no round trip and no jitter, so 0 + 20 + 20 ms;
      // with everything lost the pattern says nothing of bursts.
      {"nothing back", 50, {}, std::nullopt, 40, 100, 40, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MediaReport r = statsOf(row.sent, row.events, row.stats);
    ASSERT_TRUE(r.Mos);
    EXPECT_NEAR(r.Mos->Out, eModelScore(row.outDelay, row.outLoss, row.burstR), 1e-9);
    EXPECT_NEAR(r.Mos->Back, eModelScore(row.backDelay, row.backLoss, row.burstR), 1e-9);
  }

  const MediaReport clean = statsOf(100, echoesOf(range(0, 100)), mediaStats{100, 0});
  EXPECT_NEAR(clean.Mos->Out, 4.4, 0.05);
  EXPECT_EQ(clean.Mos->Back, clean.Mos->Out);
  const MediaReport spreadBack = statsOf(100, echoesOf(allBut(100, spread)), mediaStats{100, 0});
  const MediaReport runBack = statsOf(100, echoesOf(allBut(100, burst)), mediaStats{100, 0});
  EXPECT_EQ(spreadBack.Mos->Out, clean.Mos->Out);
  EXPECT_LT(spreadBack.Mos->Back, clean.Mos->Back);
  EXPECT_LT(runBack.Mos->Back, spreadBack.Mos->Back);
}

// The jitter buffer follows each direction's own jitter once twice the jitter
// passes one packet. Here the way back alternates 10 and 70 ms, so its jitter
// nears 60 ms and its buffer 120 ms; the way out has none and keeps 20 ms.
TEST(MediaStats, CallScoreBuffersEachDirectionsJitter) {
  std::vector<mediaEvent> events;
  for (std::uint32_t seq = 0; seq < 100; ++seq)
    events.push_back(echoOf(seq, 10, seq % 2 ? 70 : 10));
  const MediaReport r = statsOf(100, events, mediaStats{100, 0});
  ASSERT_TRUE(r.Mos);
  ASSERT_EQ(r.JitterMs.Up, 0);
  ASSERT_GT(r.JitterMs.Down, 59);
  const double network = r.RTTMs.Median / 2 + 20;  // (20 + 80) / 2 / 2 + 20
  EXPECT_NEAR(r.Mos->Out, eModelScore(network + 20, 0, 1), 1e-9);
  EXPECT_NEAR(r.Mos->Back, eModelScore(network + 2 * r.JitterMs.Down, 0, 1), 1e-9);
}

// The worst call stands for all: by verdict (a call that got no reply worst
// of all), then by the larger of its two losses, then the earlier call.
TEST(WorstCall, ByVerdictThenLossThenOrder) {
  const auto call = [](const char* verdict, double up = 0, double down = 0) {
    MediaReport r;
    r.Verdict = verdict;
    r.LossUpPct = up;
    r.LossDownPct = down;
    return r;
  };
  const MediaReport good = call("quality-good");
  const MediaReport blocked = call("media-blocked");
  const MediaReport busy = call("server-unreachable");
  struct Row {
    const char* name;
    std::vector<MediaReport> calls;
    std::size_t worst;
  };
  const Row rows[] = {
      {"one call", {good}, 0},
      {"poor before fair before good, whatever the loss",
       {call("quality-good", 0.9), call("quality-poor", 0, 0.1), call("quality-fair", 2.5)},
       1},
      {"fair before good", {call("quality-good", 0.5, 0.5), call("quality-fair")}, 1},
      {"same verdict: the larger loss, up or down",
       {call("quality-fair", 1.5), call("quality-fair", 0.5, 2), call("quality-fair", 1.9, 1.9)},
       1},
      {"same verdict, same loss: the earlier call",
       {call("quality-poor", 4), call("quality-poor", 0, 4)},
       0},
      {"a call not answered before every measured one",
       {call("quality-poor", 100, 0), blocked, good},
       1},
      // The server's refusal is not the network's: a measured call stands.
      {"a call turned away stands behind a measured one",
       {busy, good, call("quality-poor", 50)},
       2},
      {"and behind one that got no reply", {good, busy, blocked}, 2},
      {"every call turned away: the earlier one", {busy, busy}, 0},
      {"several not answered: the earlier call", {good, blocked, call("media-blocked")}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(worstCall(row.calls), row.worst);
  }
}

}  // namespace
}  // namespace kestralux::probe
