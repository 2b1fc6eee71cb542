#include "probe/qos.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "probe/ids.hpp"
#include "probe/media.hpp"

namespace kestralux::probe {
namespace {

// The mark most packets arrived with, how many did, and how many had their
// mark read at all; nothing when none had. A tie goes to the lower mark.
struct arrival {
  std::optional<std::uint8_t> most;
  std::int64_t asMost = 0;
  std::int64_t read = 0;
};

arrival arrivalOf(const std::array<std::int64_t, 64>& byMark) {
  arrival a;
  a.read = std::accumulate(byMark.begin(), byMark.end(), std::int64_t{0});
  if (a.read == 0) return a;
  const auto most = std::ranges::max_element(byMark);
  a.most = static_cast<std::uint8_t>(most - byMark.begin());
  a.asMost = *most;
  return a;
}

// Whether `got` of `of` is less than half the share the reference got: a
// path that treats the mark worse than no mark at all. A reference that
// got nothing through says nothing of the mark.
bool underHalf(std::int64_t got, std::int64_t of, std::int64_t refGot, std::int64_t refOf) {
  if (of <= 0 || refOf <= 0 || refGot <= 0) return false;
  // got/of < refGot/(2 refOf), kept in integers.
  return got * 2 * refOf < refGot * of;
}

std::string_view byArrival(const arrival& a, std::uint8_t sent) {
  if (!a.most) return kMarkNotObservable;
  if (*a.most == sent) return kMarkKept;
  if (*a.most == 0) return kMarkCleared;
  return kMarkChanged;
}

std::string_view upOutcome(const markTally& t, const markTally& ref, bool reference,
                           const arrival& seen) {
  if (!t.sentWith) return kMarkNotObservable;
  if (!reference && underHalf(t.serverReceived, t.sent, ref.serverReceived, ref.sent)) {
    return kMarkDropped;
  }
  return byArrival(seen, *t.sentWith);
}

std::string_view downOutcome(const markTally& t, const markTally& ref, bool reference,
                             const arrival& seen) {
  if (!reference && underHalf(t.echoed, t.serverReceived, ref.echoed, ref.serverReceived)) {
    return kMarkDropped;
  }
  // An echo the server did not mark as asked, or whose mark this computer
  // could not read, says nothing of the way back.
  if (t.downMarked == 0) return kMarkNotObservable;
  return byArrival(seen, t.dscp);
}

bool lost(std::string_view outcome) {
  return outcome == kMarkCleared || outcome == kMarkChanged || outcome == kMarkDropped;
}

}  // namespace

Qos JudgeQos(std::span<const markTally> tallies, std::string_view detail) {
  Qos q;
  if (tallies.empty()) return q;
  const markTally& ref = tallies.back();
  const bool anyAnswered = std::ranges::any_of(tallies, &markTally::answered);
  q.Supported = std::ranges::any_of(tallies, [](const markTally& t) { return t.serverTold > 0; });
  if (!anyAnswered) {
    q.Detail = detail.empty() ? std::string(kNotAnswering) : std::string(detail);
  } else if (!q.Supported) {
    q.Detail = "test server does not support the test";
  }
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const markTally& t = tallies[i];
    const bool reference = i + 1 == tallies.size();
    const auto up = arrivalOf(t.upSeen);
    const auto down = arrivalOf(t.downSeen);
    QosMark m{.Dscp = t.dscp,
              .Name = std::string(i < kQosMarks.size() ? kQosMarks[i].name : ""),
              .Up = std::string(kMarkNotObservable),
              .Down = std::string(kMarkNotObservable),
              .Sent = t.sent,
              .ServerReceived = t.serverReceived,
              .Echoed = t.echoed,
              .UpRead = up.read,
              .UpAsSeen = up.asMost,
              .DownRead = down.read,
              .DownAsSeen = down.asMost};
    if (t.sentWith) m.UpSent = *t.sentWith;
    if (up.most) m.UpSeen = *up.most;
    if (down.most) m.DownSeen = *down.most;
    if (q.Supported) {
      m.Up = upOutcome(t, ref, reference, up);
      m.Down = downOutcome(t, ref, reference, down);
    }
    if (t.dscp == kVoiceDSCP && (lost(m.Up) || lost(m.Down))) q.Verdict = kQosMarksLost;
    q.Marks.push_back(std::move(m));
  }
  return q;
}

asio::awaitable<qosOutput> qosRun(Context& ctx, const endpoint& server, const Config& config) {
  std::array<std::uint8_t, kQosMarks.size()> dscps{};
  for (std::size_t i = 0; i < dscps.size(); ++i) dscps[i] = kQosMarks[i].dscp;
  auto marked = co_await markedRun(ctx, server, config, dscps);
  qosOutput out;
  out.err = std::move(marked.err);
  out.report = JudgeQos(marked.tallies, marked.detail);
  co_return out;
}

}  // namespace kestralux::probe
