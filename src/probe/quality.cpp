/*
 * Grades a stream's loss, jitter and round trip against two fixed sets of limits, and words the
 * figures that passed them. The grade and its reasons read the same limits, so a reason quotes the
 * limit its verdict used. The reasons and the delay check go by the verdict stored in the report,
 * so it must be set first.
 */
#include "probe/quality.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "probe/ids.hpp"

namespace kestralux::probe {
double lossOf(const MediaReport& r) {
  return std::max(r.LossUpPct, r.LossDownPct);
}

namespace {

// The limits of each figure: beyond the first, a call is borderline; beyond
// the second, poor.
struct Limits {
  double lossPct, jitterMs, rttMs;
};
constexpr Limits kFair{1, 30, 150}, kPoor{3, 50, 300};

bool beyond(const MediaReport& r, const Limits& l) {
  return lossOf(r) > l.lossPct || std::max(r.JitterMs.Up, r.JitterMs.Down) > l.jitterMs ||
         r.RTTMs.Median > l.rttMs;
}

}  // namespace

std::string_view quality(const MediaReport& report) {
  // Poor is tested first, since a figure beyond its limits is beyond the fair ones too. Limits are
  // exclusive: a loss of exactly 3% is fair.
  if (beyond(report, kPoor)) return kQualityPoor;
  if (beyond(report, kFair)) return kQualityFair;
  return kQualityGood;
}

std::vector<std::string> qualityReasons(const MediaReport& r) {
  const Limits* limits = r.Verdict == kQualityPoor   ? &kPoor
                         : r.Verdict == kQualityFair ? &kFair
                                                     : nullptr;
  std::vector<std::string> reasons;
  if (limits == nullptr) return reasons;
  const auto worse = [](double out, double back) {
    return back > out ? std::pair{back, "back"} : std::pair{out, "out"};
  };
  if (const auto [loss, way] = worse(r.LossUpPct, r.LossDownPct); loss > limits->lossPct) {
    reasons.push_back(fmt::format("loss {:.1f}% {}, over {:g}%", loss, way, limits->lossPct));
  }
  if (const auto [jitter, way] = worse(r.JitterMs.Up, r.JitterMs.Down); jitter > limits->jitterMs) {
    reasons.push_back(
        fmt::format("jitter {:.1f} ms {}, over {:g} ms", jitter, way, limits->jitterMs));
  }
  if (r.RTTMs.Median > limits->rttMs) {
    reasons.push_back(
        fmt::format("round trip {:.0f} ms typical, over {:g} ms", r.RTTMs.Median, limits->rttMs));
  }
  return reasons;
}

bool poorByDelayOnly(const MediaReport& r) {
  // Loss and jitter must be within the fair limits, so a 350 ms round trip with 2% loss gives
  // false.
  return r.Verdict == kQualityPoor && r.RTTMs.Median > kPoor.rttMs && lossOf(r) <= kFair.lossPct &&
         std::max(r.JitterMs.Up, r.JitterMs.Down) <= kFair.jitterMs;
}

}  // namespace kestralux::probe
