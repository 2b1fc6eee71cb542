#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "probe/async.hpp"
#include "probe/media.hpp"
#include "probe/types.hpp"

// The busy-line test: one voice stream runs while the line is idle, then
// while TCP connections to the test server fill it upward, downward and
// both ways, then while it recovers. What the queues of the office's router
// do to a call when someone uploads a file shows in the stream's added
// one-way delay and loss, each way.
//
// The one-way delays are read off the server's receive time in each echo:
// up is the server's reading less the send time, down the receive time here
// less the server's reading. Each carries the offset between the two clocks,
// which cancels in the difference from the idle phase; the clocks' drift
// over the test is taken out with the idle and recovery phases, when the
// line carries nothing but the stream.
namespace kestralux::probe {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseUpload = "upload";
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseBoth = "both";
inline constexpr std::string_view kPhaseRecovery = "recovery";

// A loaded phase adds a connection each second, up to this many per
// direction, and ends after kLoadPhaseMax (both ways: kBothPhaseMax), or
// once throughput and added delay have held within kSettledShare for
// kSettledSeconds one-second intervals.
inline constexpr int kLoadConnectionsPerDirection = 8;
inline constexpr Duration kIdlePhase = std::chrono::seconds(5);
inline constexpr Duration kLoadPhaseMax = std::chrono::seconds(10);
inline constexpr Duration kBothPhaseMax = std::chrono::seconds(8);
inline constexpr Duration kRecoveryPhase = std::chrono::seconds(3);
inline constexpr double kSettledShare = 0.05;
inline constexpr int kSettledSeconds = 4;
// What a jitter buffer waits for a packet: later ones are lost to the call.
inline constexpr double kJitterBufferMs = 60;

// One voice packet of the stream, by sequence number. Times are wall-clock
// nanoseconds: `sent` this computer's reading at its send (0: the system
// refused it, so it never left), `server` the server's reading at its
// arrival and `received` this computer's at its echo's (both 0: no echo),
// `count` the server's count of the stream's packets it had received by
// then.
struct voicePacket {
  std::int64_t sent = 0;
  std::int64_t server = 0;
  std::int64_t received = 0;
  std::uint32_t count = 0;
};

// One phase as the test ran it: voice packets sent in [start, end) (wall
// nanoseconds on this computer's clock) belong to it; `seconds` holds what
// the load connections carried in each of its one-second intervals, in
// Mbit/s each way (empty for idle and recovery).
struct loadPhaseSpan {
  std::string name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<UpDown> seconds;
};

// Everything the test gathered. `detail` non-empty: nothing could be
// measured, and why (the server does not take part, is busy, or the load
// connections could not reach it); the rest is then empty.
struct loadInput {
  bool supported = false;
  std::string detail;
  std::uint16_t budgetMbps = 0;  // what the server lets a test load, from its hello reply
  std::vector<loadPhaseSpan> phases;
  std::vector<voicePacket> voice;
};

// What the load connections met so far: taken, refused (the last reason
// the server gave), closed without an answer, or never connected.
struct loadAttempts {
  int accepted = 0;
  int unanswered = 0;
  int unconnected = 0;
  std::optional<wire::LoadStatus> refusal;
};

// Why no load could be placed, once none was taken and at least one
// connection failed; nothing otherwise. `mediaPort` is the port to name
// when the connections could not reach the server.
std::optional<std::string> loadFailure(const loadAttempts& attempts, std::int64_t mediaPort);

// The busy-line test's section of the report from what it gathered: each
// phase's figures, in the order of `in.phases`; for each direction whether
// the line itself held its load back (Filled), its grade on the median added
// delay when it did, and busy-line-poor with the router's limit to set in
// Detail when a filled direction's tail or voice loss under load is beyond
// what a call bears. With `in.detail` set nothing is judged: Detail is that
// reason. No echo in the idle phase leaves nothing to measure against:
// Detail says so and nothing is judged. Pure; any task may call it.
Load JudgeLoad(const loadInput& in);

// Whether a router put the stream marked as voice (`marked`, judged as
// `unmarked` was, over the same phases) ahead of the unmarked one, in every
// direction the load filled and queued in: the marked stream's p95 added
// delay at most half the unmarked one's, and its loss under that load at
// most kPrioritisedLossPct. Nothing when no filled direction queued the
// unmarked stream by kQueuedMs or more at p95: there was nothing to put
// voice ahead of.
inline constexpr double kPrioritisedLossPct = 0.5;
inline constexpr double kQueuedMs = 20;
std::optional<bool> votePrioritised(const Load& unmarked, const Load& marked);

// The busy-line test against `server` with `config` (its defaults filled
// in): the voice stream and the load connections through every phase. Every
// socket and timer is released when it returns; a cancelled run gives the
// context's error in `err`.
struct loadOutput {
  Load report;
  // With the marks test: whether the router put the stream marked as voice
  // first (see votePrioritised); nothing when that could not be told.
  std::optional<bool> prioritised;
  std::optional<Error> err;
};
// `observers` watch the voice stream, for benchmarks.
asio::awaitable<loadOutput> loadRun(Context& ctx, const endpoint& server, const Config& config,
                                    mediaTestHooks observers = {});

}  // namespace kestralux::probe
