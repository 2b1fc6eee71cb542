#include "probe/load.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "probe/ids.hpp"
#include "probe/media.hpp"

namespace kestralux::probe {
namespace {

constexpr double kNanosPerMilli = 1e6;

// Drift is taken out only when the recovery phase brought back at least a
// second of the stream: fewer echoes place its median too loosely to tilt
// every phase's baseline by.
constexpr std::size_t kDriftEchoes = 50;

// A load that reached this share of the server's budget may have been held
// back by the budget rather than by the line.
constexpr double kBudgetShare = 0.9;

// The added median delay that tells a queue filling in front of the line.
// A median of hundreds of packets moves by well under a millisecond with the
// path's own wander and what is left of the clocks' drift; a queue of a few
// packets on a line of some Mbit/s adds more. It stays under the best
// grade's 5 ms so that a line whose router keeps its queue short can still
// be graded A+.
constexpr double kFilledDelayMs = 2;
// Voice dropped in the loaded direction says the same of a queue that
// overflows instead of growing.
constexpr double kFilledLossPct = 0.5;

// A call suffers under load beyond these: a jitter buffer no longer hides a
// tail of 100 ms, and the codec's concealment stops hiding loss beyond 1 %.
constexpr double kPoorTailMs = 100;
constexpr double kPoorLossPct = 1;

// The router's limit to advise: a queue moves into the router, where it can
// put voice first, only when the router sends a little slower than the line.
constexpr double kLimitShare = 0.9;

constexpr std::string_view kNoIdleEcho = "the voice stream got no echo while the line was idle";

// The latency-under-load grades of public line tests, on the median added
// delay: below each bound its grade, F from 400 ms.
constexpr std::pair<double, std::string_view> kGrades[] = {
    {5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}};

bool hasEcho(const voicePacket& v) {
  return v.received != 0;
}

double upDelayMs(const voicePacket& v) {
  return static_cast<double>(v.server - v.sent) / kNanosPerMilli;
}

double downDelayMs(const voicePacket& v) {
  return static_cast<double>(v.received - v.server) / kNanosPerMilli;
}

// The nearest-rank percentile of `ascending`, not empty.
double nearestRank(std::span<const double> ascending, std::size_t pct) {
  const std::size_t n = ascending.size();
  return ascending[(pct * n + 99) / 100 - 1];
}

DelayTail tailOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::ranges::sort(values);
  return {.P50 = median(values), .P95 = nearestRank(values, 95), .P99 = nearestRank(values, 99)};
}

const loadPhaseSpan* phaseNamed(const loadInput& in, std::string_view name) {
  const auto it = std::ranges::find(in.phases, name, &loadPhaseSpan::name);
  return it == in.phases.end() ? nullptr : &*it;
}

// A packet that never left (sent 0) falls in no phase: every phase starts
// after the epoch.
bool inPhase(const loadPhaseSpan& p, const voicePacket& v) {
  return v.sent >= p.start && v.sent < p.end;
}

// Where each packet whose echo is missing was lost, as shares of one packet
// up and down. The server's count in the echoes either side of a run of
// missing echoes tells how many of the run reached it; which ones does not
// show, so each gets that share as lost down and the rest as lost up. A run
// with no echo after it is lost up, as the media statistics count it
// without the server's final counts: nothing says it reached the server.
struct lossShares {
  std::vector<double> up, down;
};

lossShares lossSharesOf(std::span<const voicePacket> voice) {
  lossShares s{std::vector<double>(voice.size()), std::vector<double>(voice.size())};
  std::vector<std::size_t> missing;
  std::int64_t countBefore = 0;
  for (std::size_t i = 0; i < voice.size(); ++i) {
    const voicePacket& v = voice[i];
    if (v.sent == 0) continue;
    if (!hasEcho(v)) {
      missing.push_back(i);
      continue;
    }
    if (!missing.empty()) {
      // Counts of echoes that overtook one another can run backwards.
      const auto reached = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(v.count) - countBefore - 1, 0, std::ssize(missing));
      const double down = static_cast<double>(reached) / static_cast<double>(missing.size());
      for (const std::size_t m : missing) {
        s.down[m] = down;
        s.up[m] = 1 - down;
      }
      missing.clear();
    }
    countBefore = v.count;
  }
  for (const std::size_t m : missing) s.up[m] = 1;
  return s;
}

// The delay each way that the line adds nothing to, at a send time: the idle
// phase's median, tilted by the clocks' drift towards the recovery phase's
// median when that is known.
struct baseline {
  std::int64_t idleMid = 0;  // the idle phase's midpoint
  UpDown idle;
  UpDown perNano;  // the drift, ms per ns of send time
  UpDown At(std::int64_t sent) const {
    const auto since = static_cast<double>(sent - idleMid);
    return {.Up = idle.Up + perNano.Up * since, .Down = idle.Down + perNano.Down * since};
  }
};

std::int64_t midpoint(const loadPhaseSpan& p) {
  return p.start + (p.end - p.start) / 2;
}

// The median one-way delays of a phase's echoes, and how many there were.
struct medians {
  UpDown ms;
  std::size_t echoes = 0;
};

medians mediansOf(const loadPhaseSpan& p, std::span<const voicePacket> voice) {
  std::vector<double> up, down;
  for (const voicePacket& v : voice) {
    if (!inPhase(p, v) || !hasEcho(v)) continue;
    up.push_back(upDelayMs(v));
    down.push_back(downDelayMs(v));
  }
  std::ranges::sort(up);
  std::ranges::sort(down);
  return {{.Up = median(up), .Down = median(down)}, up.size()};
}

double percentOf(double part, std::int64_t whole) {
  return whole > 0 ? part * 100 / static_cast<double>(whole) : 0;
}

// One phase's figures. The call score takes the phase's round trip (the idle
// one with the median added each way) and each way's jitter and loss, as the
// audio test scores a call.
LoadPhase judgePhase(const loadPhaseSpan& p, std::span<const voicePacket> voice,
                     const lossShares& lost, const baseline& base, double idleRoundTripMs) {
  LoadPhase out{.Name = p.name, .DurationS = static_cast<double>(p.end - p.start) / 1e9};
  for (const UpDown& s : p.seconds) {
    out.ThroughputMbps.Up += s.Up;
    out.ThroughputMbps.Down += s.Down;
  }
  if (!p.seconds.empty()) {
    out.ThroughputMbps.Up /= static_cast<double>(p.seconds.size());
    out.ThroughputMbps.Down /= static_cast<double>(p.seconds.size());
  }
  std::vector<double> up, down;
  std::vector<bool> back;
  std::int64_t sent = 0;
  UpDown lostCount, late;
  for (std::size_t i = 0; i < voice.size(); ++i) {
    const voicePacket& v = voice[i];
    if (!inPhase(p, v)) continue;
    ++sent;
    back.push_back(hasEcho(v));
    lostCount.Up += lost.up[i];
    lostCount.Down += lost.down[i];
    if (!hasEcho(v)) continue;
    const UpDown zero = base.At(v.sent);
    up.push_back(upDelayMs(v) - zero.Up);
    down.push_back(downDelayMs(v) - zero.Down);
    if (up.back() > kJitterBufferMs) ++late.Up;
    if (down.back() > kJitterBufferMs) ++late.Down;
  }
  const UpDown jitter{.Up = calculateJitter(up), .Down = calculateJitter(down)};
  out.AddedDelayUpMs = tailOf(std::move(up));
  out.AddedDelayDownMs = tailOf(std::move(down));
  out.LossPct = {.Up = percentOf(lostCount.Up, sent), .Down = percentOf(lostCount.Down, sent)};
  out.LatePct = {.Up = percentOf(late.Up, sent), .Down = percentOf(late.Down, sent)};
  const double roundTrip = idleRoundTripMs + out.AddedDelayUpMs.P50 + out.AddedDelayDownMs.P50;
  const double burstR = burstRatio(back);
  out.Mos = {.Out = callScore(roundTrip, jitter.Up, out.LossPct.Up, burstR),
             .Back = callScore(roundTrip, jitter.Down, out.LossPct.Down, burstR)};
  return out;
}

// The rate the load settled at: the mean of the phase's last kSettledSeconds
// seconds (all of them when it had fewer), leaving out the first seconds in
// which connections were still being added.
double reachedMbps(const loadPhaseSpan& p, double UpDown::*way) {
  const std::size_t n = std::min<std::size_t>(p.seconds.size(), kSettledSeconds);
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = p.seconds.size() - n; i < p.seconds.size(); ++i) sum += p.seconds[i].*way;
  return sum / static_cast<double>(n);
}

// Whether the load stopped growing: its last kSettledSeconds seconds within
// kSettledShare of the largest of them, or the phase ran its full length.
bool stoppedGrowing(const loadPhaseSpan& p, double UpDown::*way) {
  const auto full = static_cast<std::size_t>(kLoadPhaseMax / std::chrono::seconds(1));
  if (p.seconds.size() >= full) return true;
  if (p.seconds.size() < static_cast<std::size_t>(kSettledSeconds)) return false;
  const auto last = std::span(p.seconds).last(kSettledSeconds);
  const auto [low, high] = std::ranges::minmax(last, {}, way);
  return high.*way - low.*way <= kSettledShare * high.*way;
}

// Whether a direction was filled by the line itself: the test can judge the
// line's queue only when the line, not the server's budget, held the load
// back. So not filled once the load reached 90 % of the budget (the line may
// be faster than one test may send); otherwise filled when the load stopped
// growing while the median added delay rose by kFilledDelayMs or more (a
// queue formed in front of the line), or when more than kFilledLossPct of
// the voice packets were dropped that way (a queue overflowed).
bool filled(const loadPhaseSpan& p, const LoadPhase& figures, double UpDown::*way,
            const DelayTail& added, std::uint16_t budgetMbps) {
  if (budgetMbps > 0 && reachedMbps(p, way) >= kBudgetShare * budgetMbps) return false;
  if (figures.LossPct.*way > kFilledLossPct) return true;
  return stoppedGrowing(p, way) && added.P50 >= kFilledDelayMs;
}

std::string gradeOf(double medianAddedMs) {
  for (const auto& [below, grade] : kGrades) {
    if (medianAddedMs < below) return std::string(grade);
  }
  return "F";
}

}  // namespace

std::optional<std::string> loadFailure(const loadAttempts& a, std::int64_t mediaPort) {
  if (a.accepted > 0 || (!a.refusal && a.unanswered == 0 && a.unconnected == 0)) {
    return std::nullopt;
  }
  // A server that refuses with a reason is busy, whatever the reason: too
  // many tests or connections at once, or draining before it stops; none of
  // it is the line's.
  if (a.refusal) return std::string(kBusy);
  // A word-less close comes from something that is not our server's load
  // side: a proxy or firewall in between, or another service on the port.
  if (a.unanswered > 0) return std::string(kLoadRefused);
  return fmt::format("{} {}", kLoadUnreachable, mediaPort);
}

Load JudgeLoad(const loadInput& in) {
  Load out{.Supported = in.supported};
  if (!in.detail.empty()) {
    out.Detail = in.detail;
    return out;
  }
  const loadPhaseSpan* idle = phaseNamed(in, kPhaseIdle);
  const medians idleMedians = idle ? mediansOf(*idle, in.voice) : medians{};
  if (idleMedians.echoes == 0) {
    out.Detail = kNoIdleEcho;
    return out;
  }
  baseline base{.idleMid = midpoint(*idle), .idle = idleMedians.ms};
  if (const loadPhaseSpan* recovery = phaseNamed(in, kPhaseRecovery)) {
    const medians after = mediansOf(*recovery, in.voice);
    const auto span = static_cast<double>(midpoint(*recovery) - base.idleMid);
    if (after.echoes >= kDriftEchoes && span > 0) {
      base.perNano = {.Up = (after.ms.Up - base.idle.Up) / span,
                      .Down = (after.ms.Down - base.idle.Down) / span};
    }
  }
  std::vector<double> roundTrips;
  for (const voicePacket& v : in.voice) {
    if (inPhase(*idle, v) && hasEcho(v)) {
      roundTrips.push_back(static_cast<double>(v.received - v.sent) / kNanosPerMilli);
    }
  }
  std::ranges::sort(roundTrips);
  const double idleRoundTrip = median(roundTrips);

  const lossShares lost = lossSharesOf(in.voice);
  for (const loadPhaseSpan& p : in.phases) {
    out.Phases.push_back(judgePhase(p, in.voice, lost, base, idleRoundTrip));
  }
  const auto figuresOf = [&](std::string_view name) -> const LoadPhase* {
    const auto it = std::ranges::find(out.Phases, name, &LoadPhase::Name);
    return it == out.Phases.end() ? nullptr : &*it;
  };
  const LoadPhase* both = figuresOf(kPhaseBoth);

  struct direction {
    std::string_view phase, word;
    double UpDown::*way;
    DelayTail LoadPhase::*added;
    bool* filled;
    std::optional<std::string>* grade;
  };
  const direction directions[] = {
      {kPhaseUpload, "upload", &UpDown::Up, &LoadPhase::AddedDelayUpMs, &out.Filled.Up,
       &out.Grade.Up},
      {kPhaseDownload, "download", &UpDown::Down, &LoadPhase::AddedDelayDownMs, &out.Filled.Down,
       &out.Grade.Down},
  };
  std::vector<std::string> advice;
  for (const direction& d : directions) {
    const loadPhaseSpan* span = phaseNamed(in, d.phase);
    const LoadPhase* figures = figuresOf(d.phase);
    if (!span || !figures) continue;
    const DelayTail& added = figures->*d.added;
    *d.filled = filled(*span, *figures, d.way, added, in.budgetMbps);
    if (!*d.filled) continue;
    *d.grade = gradeOf(added.P50);
    const bool poor = added.P95 > kPoorTailMs || figures->LossPct.*d.way > kPoorLossPct ||
                      (both && both->LossPct.*d.way > kPoorLossPct);
    if (!poor) continue;
    const double reached = reachedMbps(*span, d.way);
    advice.push_back(fmt::format(
        "{0} reached {1:.1f} Mbit/s: set the router's {0} limit to about {2:.1f} Mbit/s", d.word,
        reached, kLimitShare * reached));
  }
  if (!advice.empty()) {
    out.Verdict = kBusyLinePoor;
    out.Detail = fmt::format("{}", fmt::join(advice, "; "));
  }
  return out;
}

}  // namespace kestralux::probe
