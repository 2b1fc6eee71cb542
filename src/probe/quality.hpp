#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/types.hpp"

// How the call audio's figures are judged: the thresholds of a fair and a
// poor call, and the words that say which figure passed which.
namespace kestralux::probe {

// The larger of the two losses, which the verdict and the worst call go by.
double lossOf(const MediaReport& report);

// "quality-good", "quality-fair" or "quality-poor" from the report's losses,
// jitters and median round trip.
std::string_view quality(const MediaReport& report);

// The figures that made a fair or poor verdict, each with its direction and
// the limit it passed ("loss 2.0% out, over 1%"), in the order loss,
// jitter, round trip; empty for a good or unmeasured stream.
std::vector<std::string> qualityReasons(const MediaReport& report);

// Whether a poor verdict came from the round trip alone: delay, which a
// cable or a quiet line does not cure.
bool poorByDelayOnly(const MediaReport& report);

}  // namespace kestralux::probe
