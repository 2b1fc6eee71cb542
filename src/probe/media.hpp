#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "probe/async.hpp"
#include "probe/qos.hpp"
#include "probe/quality.hpp"
#include "probe/types.hpp"
#include "wire/media.hpp"

// The media quality test: a hello handshake with the test server's media
// port, a stream of MediaData packets every 20 ms that the server echoes, the
// server's own counts at the end, and the figures and quality verdict drawn
// from what came back. Everything runs on the run's single thread.
namespace kestralux::probe {

// One accepted MediaEcho. Times are wall-clock nanoseconds since the Unix
// epoch: `tx` the client's send time, `server` the server's reading,
// `received` the client's reading right after the echo was read.
struct mediaEvent {
  std::uint32_t seq = 0;
  std::int64_t tx = 0;
  std::int64_t server = 0;
  std::int64_t received = 0;
  std::uint32_t count = 0;  // MediaData packets the server had received by then
};

// One accepted MediaStatsReply.
struct mediaStats {
  std::uint32_t received = 0;  // distinct MediaData packets that reached the server
  std::uint32_t duplicates = 0;
};

// What the media task hands back. `answered` is true once the server accepted
// the hello (of any call); `notes` is empty or "stats-missing" (once, however
// many calls lacked the server's counts); `err` is set only for a run
// cancelled before the statistics request and for a failed random source.
// With several calls, `report` is the worst call's and lists every call's.
struct mediaOutput {
  MediaReport report;
  bool answered = false;
  std::vector<std::string> notes;
  std::optional<Error> err;
};

// Observers of the stream for benchmarks and tests; the run itself sets none.
// `call` is the call's place (0 to Config::Calls - 1).
struct mediaTestHooks {
  // After each hello send attempt: its place in the call's schedule, the
  // instant it was due and the instant read just before the send.
  std::function<void(std::size_t call, std::size_t attempt, Clock::time_point due,
                     Clock::time_point sent)>
      OnHello;
  // After each MediaData send attempt: its sequence number, the instant it
  // was due and the instant read just before the send. The calls' packets
  // of one tick come one after another, in call order.
  std::function<void(std::size_t call, std::uint32_t seq, Clock::time_point due,
                     Clock::time_point sent)>
      OnSend;
  // After each MediaStatsRequest send attempt: the instant read just before
  // the send.
  std::function<void(std::size_t call, Clock::time_point sent)> OnStatsRequest;
};

// The whole media test against `server.ip`:`server.media`: `config.Calls`
// sessions at once, each with a socket, session id, hello, receiver and
// statistics of its own, their streams paced together on one grid. `config`
// must have its defaults. `server` and `config` are copied at the call;
// `ctx` must outlive the returned awaitable. Every way the conversation fails
// is a verdict in the report, not an error. Returns only after every
// receiver has ended, with every socket and timer released.
asio::awaitable<mediaOutput> mediaRun(Context& ctx, const endpoint& server, const Config& config,
                                      mediaTestHooks hooks = {});

// The streams of the marks test: one session per entry of `dscps`, run as
// mediaRun runs its calls, config.QosDuration long; each stream's packets
// leave under its mark and ask for their echoes to come back under it.
// What each gathered, in the order of `dscps`; `detail` is why a stream's
// hello got no grant (the first such), `err` the context's error when the
// run was cancelled. Returns with every socket and timer released.
struct markedOutput {
  std::vector<markTally> tallies;
  std::string detail;
  std::optional<Error> err;
};
asio::awaitable<markedOutput> markedRun(Context& ctx, const endpoint& server, const Config& config,
                                        std::span<const std::uint8_t> dscps);

// The busy-line test's voice stream: one call of config.Duration, run as
// mediaRun runs it, with `beside` running alongside from the grant of its
// hello on (the stream then starts at once). With `markedToo`, a second
// call (place 1) beside the first, its packets and their echoes under that
// mark, as the marks test's streams are; `beside` then starts from the
// grant of the first call answered. Each packet the system took is told
// to `onSend` with its call's place and wall-clock send time, and each
// echo taken to `onEcho`. Before each tick the stream asks `stop`, and
// ends (as if its duration were over) once it says so. Any hook may be
// empty.
struct streamGrant {
  std::size_t call = 0;  // the place of the call granted
  std::uint64_t session = 0;
  wire::Token token{};
  std::uint64_t instance = 0;  // the server's, from the hello reply; 0: not told
  // What the server lets one test load, in Mbit/s; nothing: it takes no load.
  std::optional<std::uint16_t> loadOffer;
};
struct loadedStreamHooks {
  std::function<asio::awaitable<void>(streamGrant)> beside;
  std::function<void(std::size_t call, std::uint32_t seq, std::int64_t sentWall)> onSend;
  std::function<void(std::size_t call, const mediaEvent&)> onEcho;
  std::function<bool()> stop;
};
asio::awaitable<mediaOutput> loadedStreamRun(Context& ctx, const endpoint& server,
                                             const Config& config, loadedStreamHooks hooks,
                                             mediaTestHooks observers = {},
                                             std::optional<std::uint8_t> markedToo = {});

// The call whose figures stand for all (its place in `calls`, which must not
// be empty): the worst verdict, a call that got no reply worse than any
// measured one, then quality-poor, quality-fair and quality-good; among
// equals the larger loss (the greater of up and down), then the earlier
// call. A call the server turned away (busy, or its port refused) is chosen
// only when every call was: it says nothing of the network.
std::size_t worstCall(std::span<const MediaReport> calls);

// The statistics step, exposed for tests and benchmarks.

// Fills the figures, the quality verdict and the call scores of `report`,
// whose `Sent` is set, from the echoes in the order they arrived, the
// server's counts if they came, the largest server count of the echoes that
// were not taken, and the sequence numbers whose send the system refused.
// The stream numbered Sent + refused packets from 0; loss, bursts and echoes
// count only those that went out, and `SendFailed` the refused ones.
void computeStats(MediaReport& report, std::span<const mediaEvent> events,
                  std::optional<mediaStats> stats, std::uint32_t otherCount = 0,
                  std::span<const std::uint32_t> refused = {});

// The median of `ascending` (sorted values); 0 when it is empty.
double median(std::span<const double> ascending);

// Whether this computer refused to send more than 1 % of the stream's
// packets: enough to say so in the notes, since a path cannot be judged by
// what never went onto it.
bool sendRefused(const MediaReport& report);

// The RFC 3550 interarrival jitter (gain 1/16) of transit times in the order
// given; 0 for fewer than two.
double calculateJitter(std::span<const double> transits);

// BurstR of the loss pattern in `seen` (which packets came back, in the
// order sent), from the two-state model G.107 uses: p = P(lost | previous
// came back), q = P(came back | previous lost), BurstR = 1 / (p + q). 1 when
// either state is never followed by another packet, which is the case when
// nothing or everything was lost.
double burstRatio(const std::vector<bool>& seen);

// The call score (MOS, 1 to 4.5) of one direction of a call over a path with
// a median round trip of `rttMedianMs`, that direction's jitter and loss in
// percent, and the loss pattern's BurstR (docs/call-score.md).
double callScore(double rttMedianMs, double jitterMs, double lossPct, double burstR);

}  // namespace kestralux::probe
