// The busy-line test's run: the voice stream, and beside it the phases of
// load connections to the test server's media port over TCP.
#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "probe/ids.hpp"
#include "probe/load.hpp"
#include "probe/media.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// How long the stream asks the server for: every phase at its longest, with
// room for the connections' handshakes. The stream ends once the recovery
// phase has.
constexpr Duration kLoadStreamLength = 45s;
// What each read or write of a load connection moves at most.
constexpr std::size_t kLoadChunk = 64 * 1024;
// A loaded phase gives up once this long has passed without one load
// connection taken: the load cannot reach the server, or it refuses.
constexpr Duration kNoLoadWait = 4s;
// How much the added delay may vary and still count as settled, beside
// kSettledShare of it: a quiet line's voice packets vary by about this.
constexpr double kSettledDelayMs = 2;

const std::array<std::uint8_t, kLoadChunk> kZeros{};

double nsToMs(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return median(v);
}

// One load connection of a phase. Its socket is closed by whoever ends the
// phase, which ends the coroutines reading and writing it. Its stage says
// where it waits; once it has ended, what it met is in loadAttempts.
enum class loadStage { connecting, opening, answered, ended };

struct loadConn {
  explicit loadConn(const asio::any_io_executor& ex, wire::LoadDirection d) : socket(ex), dir(d) {}
  tcp::socket socket;
  wire::LoadDirection dir;
  loadStage stage = loadStage::connecting;
  std::uint64_t progress = 0;  // of an upload: the server's last count
};

// What the connections met, with those still connecting or waiting for the
// server's answer counted as failed so far.
loadAttempts attemptsSoFar(loadAttempts a, const std::list<loadConn>& conns) {
  for (const loadConn& c : conns) {
    if (c.stage == loadStage::connecting) ++a.unconnected;
    if (c.stage == loadStage::opening) ++a.unanswered;
  }
  return a;
}

// Bytes the load connections of one phase carried, each way, and what its
// uploads wrote.
struct carried {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t written = 0;
};

// When the uploads of a phase may write their next chunk: never faster, in
// all, than the server lets one test load. The server's budget bounds what
// it sends; what it receives costs its operator the same, and a line
// faster than the budget is one this test cannot fill either way.
struct uploadPace {
  Clock::time_point start;
  double bytesPerSecond = 0;
  Clock::time_point due(std::uint64_t written) const {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(written) / bytesPerSecond));
  }
};

// The run of the load phases beside the voice stream. One thread: the
// stream's hooks and the phases read and write it in turn.
struct loadDriver {
  loadDriver(Context& ctx, const endpoint& server) : ctx(ctx), server(server) {}

  Context& ctx;
  endpoint server;
  streamGrant grant;
  bool over = false;  // the stream may end
  loadInput in;
  // Each stream's voice packets by sequence number (the unmarked, then the
  // one marked as voice, when the marks are tested too), and the order the
  // echoes of the stream the load was placed with came in.
  std::array<std::vector<voicePacket>, 2> voice;
  std::vector<std::uint32_t> arrivals;
  std::size_t arrivalsSeen = 0;     // of `arrivals`, those a phase has looked at
  double idleUp = 0, idleDown = 0;  // the idle phase's median one-way delays, ms
  loadAttempts attempts;
  bool restarted = false;

  void sent(std::size_t call, std::uint32_t seq, std::int64_t wall) {
    auto& v = voice.at(call);
    if (seq >= v.size()) v.resize(seq + 1);
    v[seq].sent = wall;
  }

  void echoed(std::size_t call, const mediaEvent& e) {
    auto& v = voice.at(call);
    if (e.seq >= v.size() || v[e.seq].received != 0) return;  // a duplicate
    v[e.seq].server = e.server;
    v[e.seq].received = e.received;
    v[e.seq].count = e.count;
    if (call == grant.call) arrivals.push_back(e.seq);
  }

  // The median one-way delays of the echoes that came since the last look,
  // in ms each way (offset included); nothing when none came.
  std::optional<UpDown> delaysSinceLastLook() {
    std::vector<double> up, down;
    for (; arrivalsSeen < arrivals.size(); ++arrivalsSeen) {
      const voicePacket& p = voice[grant.call][arrivals[arrivalsSeen]];
      up.push_back(nsToMs(p.server - p.sent));
      down.push_back(nsToMs(p.received - p.server));
    }
    if (up.empty()) return std::nullopt;
    return UpDown{medianOf(std::move(up)), medianOf(std::move(down))};
  }
};

// Opens one load connection of `d` and keeps it busy until its socket is
// closed or the server ends it, adding what it carries to `bytes`.
asio::awaitable<void> runConnection(loadDriver& d, loadConn& c, carried& bytes,
                                    const uploadPace& pace, Signal& ended) {
  Context& ctx = d.ctx;
  struct Ends {
    loadConn& c;
    ~Ends() { c.stage = loadStage::ended; }
  } ends{c};
  const tcp::endpoint to(asio::ip::address_v4(d.server.ip),
                         static_cast<std::uint16_t>(d.server.media));
  // Neither the connect nor the server's answer has a deadline of its own:
  // the phase counts a connection still at either as failed once it has
  // waited long enough for a first load, and closes it at its end.
  if (auto [ec] = co_await c.socket.async_connect(to, tupled); ec) {
    if (!ended.Raised()) ++d.attempts.unconnected;
    co_return;
  }
  c.stage = loadStage::opening;
  std::array<std::uint8_t, wire::kLoadRecordSize> record{};
  wire::WriteLoad(record, wire::MediaLoadOpen, d.grant.session);
  wire::SetMediaToken(record, d.grant.token);
  wire::SetLoadDirection(record, c.dir);
  if (auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(record), tupled); ec) {
    ++d.attempts.unanswered;
    co_return;
  }
  std::array<std::uint8_t, wire::kLoadRecordSize> reply{};
  if (auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(reply), tupled); ec) {
    if (!ended.Raised()) ++d.attempts.unanswered;
    co_return;
  }
  c.stage = loadStage::answered;
  const auto header = wire::CheckLoad(reply);
  if (!header || header->Kind != wire::MediaLoadReply || header->Session != d.grant.session) {
    ++d.attempts.unanswered;
    co_return;
  }
  if (const auto status = wire::LoadStatusOf(reply); status != wire::LoadStatus::Accepted) {
    d.attempts.refusal = status;
    co_return;
  }
  const std::uint64_t instance = wire::MediaInstance(reply);
  if (instance != 0 && d.grant.instance != 0 && instance != d.grant.instance) d.restarted = true;
  ++d.attempts.accepted;

  if (c.dir == wire::LoadDirection::Download) {
    std::vector<std::uint8_t> buffer(kLoadChunk);
    while (true) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buffer), tupled);
      bytes.down += n;
      if (ec) co_return;
    }
  }
  // An upload writes until the socket fails, and reads what the server
  // tells of what it has read: what this computer wrote includes what still
  // waits in its own buffers. Either end closes the socket, which ends the
  // other.
  const auto write = [&]() -> asio::awaitable<void> {
    while (true) {
      if (!co_await sleepUntil(ctx, pace.due(bytes.written), ended)) break;
      bytes.written += kZeros.size();
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kZeros), tupled);
      if (ec) break;
    }
    asio::error_code ignored;
    c.socket.close(ignored);
  };
  const auto read = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, wire::kLoadProgressSize> progress{};
    while (true) {
      auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(progress), tupled);
      if (ec) break;
      const std::uint64_t total = wire::LoadProgress(progress);
      if (total > c.progress) {
        bytes.up += total - c.progress;
        c.progress = total;
      }
    }
    asio::error_code ignored;
    c.socket.close(ignored);
  };
  co_await (write() && read());
}

// Whether the last kSettledSeconds of `samples` lie within kSettledShare of
// their largest (or `floor` of each other, whichever is more).
bool settled(std::span<const double> samples, double floor) {
  if (samples.size() < static_cast<std::size_t>(kSettledSeconds)) return false;
  const auto last = samples.last(static_cast<std::size_t>(kSettledSeconds));
  const auto [lo, hi] = std::ranges::minmax(last);
  return hi - lo <= std::max(kSettledShare * hi, floor);
}

// One loaded phase: a connection more each second in each direction it
// loads, until its longest or until throughput and added delay settle.
// False when the run was cancelled or no load could be placed.
asio::awaitable<bool> loadedPhase(loadDriver& d, std::string_view name, bool up, bool down,
                                  Duration longest) {
  Context& ctx = d.ctx;
  Env& env = ctx.Env();
  const auto ex = co_await asio::this_coro::executor;
  loadPhaseSpan span{.name = std::string(name), .start = env.WallNs()};
  const auto start = env.Now();
  Signal ended(ex);
  carried bytes;
  const uploadPace pace{start, d.in.budgetMbps * 1e6 / 8};
  std::list<loadConn> conns;  // never moves a connection its coroutine holds
  const int directions = (up ? 1 : 0) + (down ? 1 : 0);
  const auto slots = static_cast<std::size_t>(kLoadConnectionsPerDirection * directions);

  const auto slot = [&](std::size_t i) -> asio::awaitable<void> {
    const auto second = static_cast<std::int64_t>(i) / directions;
    if (!co_await sleepUntil(ctx, start + std::chrono::seconds(second), ended)) co_return;
    const bool upward = up && (!down || i % 2 == 0);
    loadConn& c = conns.emplace_back(
        ex, upward ? wire::LoadDirection::Upload : wire::LoadDirection::Download);
    co_await runConnection(d, c, bytes, pace, ended);
  };

  bool ok = true;
  const auto control = [&]() -> asio::awaitable<void> {
    std::vector<double> throughput, delay;
    carried before;
    d.delaysSinceLastLook();  // what came before the phase is not its own
    for (int second = 1;; ++second) {
      const auto due = start + std::chrono::seconds(second);
      if (!co_await sleepUntil(ctx, due)) {
        ok = false;
        break;
      }
      const UpDown mbps{static_cast<double>(bytes.up - before.up) * 8 / 1e6,
                        static_cast<double>(bytes.down - before.down) * 8 / 1e6};
      before = bytes;
      span.seconds.push_back(mbps);
      throughput.push_back((up ? mbps.Up : 0) + (down ? mbps.Down : 0));
      if (const auto delays = d.delaysSinceLastLook()) {
        delay.push_back(
            std::max(up ? delays->Up - d.idleUp : 0, down ? delays->Down - d.idleDown : 0));
      }
      if (env.Now() - start >= kNoLoadWait) {
        const loadAttempts soFar = attemptsSoFar(d.attempts, conns);
        if (loadFailure(soFar, 0)) {
          d.attempts = soFar;
          ok = false;
          break;
        }
      }
      if (env.Now() - start >= longest) break;
      if (settled(throughput, 0) && settled(delay, kSettledDelayMs)) break;
    }
    ended.Raise();
    for (loadConn& c : conns) {
      asio::error_code ignored;
      c.socket.close(ignored);
    }
  };
  co_await (control() && AllOf(slots, slot));
  span.end = env.WallNs();
  d.in.phases.push_back(std::move(span));
  co_return ok;
}

// A phase of the stream alone, `length` long.
asio::awaitable<bool> quietPhase(loadDriver& d, std::string_view name, Duration length) {
  Env& env = d.ctx.Env();
  loadPhaseSpan span{.name = std::string(name), .start = env.WallNs()};
  const bool ok = co_await sleepUntil(d.ctx, env.Now() + length);
  span.end = env.WallNs();
  d.in.phases.push_back(std::move(span));
  co_return ok;
}

// Every phase in turn, once the stream's hello is granted; the stream ends
// with them.
asio::awaitable<void> phases(loadDriver& d, streamGrant grant) {
  struct EndsStream {
    loadDriver& d;
    ~EndsStream() { d.over = true; }
  } endsStream{d};
  d.grant = grant;
  d.in.supported = grant.loadOffer.has_value();
  if (!grant.loadOffer || *grant.loadOffer == 0) {
    d.in.detail = kNotSupported;
    co_return;
  }
  d.in.budgetMbps = *grant.loadOffer;
  if (!co_await quietPhase(d, kPhaseIdle, kIdlePhase)) co_return;
  if (const auto idle = d.delaysSinceLastLook()) {
    d.idleUp = idle->Up;
    d.idleDown = idle->Down;
  }
  struct loaded {
    std::string_view name;
    bool up, down;
    Duration longest;
  };
  for (const loaded& p : {loaded{kPhaseUpload, true, false, kLoadPhaseMax},
                          loaded{kPhaseDownload, false, true, kLoadPhaseMax},
                          loaded{kPhaseBoth, true, true, kBothPhaseMax}}) {
    if (!co_await loadedPhase(d, p.name, p.up, p.down, p.longest)) {
      if (auto why = loadFailure(d.attempts, d.server.media)) d.in.detail = std::move(*why);
      co_return;
    }
  }
  co_await quietPhase(d, kPhaseRecovery, kRecoveryPhase);
}

asio::awaitable<loadOutput> runLoad(Context& ctx, endpoint server, Config config,
                                    mediaTestHooks observers) {
  config.Duration = kLoadStreamLength;
  auto d = std::make_unique<loadDriver>(ctx, server);
  loadedStreamHooks hooks{
      .beside = [&d = *d](streamGrant g) { return phases(d, g); },
      .onSend = [&d = *d](std::size_t call, std::uint32_t seq,
                          std::int64_t wall) { d.sent(call, seq, wall); },
      .onEcho = [&d = *d](std::size_t call, const mediaEvent& e) { d.echoed(call, e); },
      .stop = [&d = *d] { return d.over; },
  };
  // With the marks test, a stream marked as voice runs beside the unmarked
  // one, to tell whether the router puts it first.
  const auto marked = config.Qos ? std::optional(kVoiceDSCP) : std::nullopt;
  auto stream =
      co_await loadedStreamRun(ctx, server, config, std::move(hooks), std::move(observers), marked);
  loadOutput out;
  if (stream.err || ctx.Cancelled()) {
    out.err = stream.err ? *stream.err : Context::Err();
    co_return out;
  }
  // Why nothing can be judged, where something stands in the way; the
  // judge then says only that.
  if (!stream.answered) {
    const auto& detail = stream.report.Detail;
    d->in.detail = detail.empty() ? std::string(kNotAnswering) : detail;
  } else if (stream.report.Verdict == kServerRestarted || d->restarted) {
    d->in.detail = kRestarted;
  }
  d->in.voice = std::move(d->voice[0]);
  out.report = JudgeLoad(d->in);
  if (marked && d->in.detail.empty()) {
    d->in.voice = std::move(d->voice[1]);
    out.prioritised = votePrioritised(out.report, JudgeLoad(d->in));
  }
  co_return out;
}

}  // namespace

std::optional<bool> votePrioritised(const Load& unmarked, const Load& marked) {
  const auto phaseOf = [](const Load& l, std::string_view name) -> const LoadPhase* {
    const auto p = std::ranges::find(l.Phases, name, &LoadPhase::Name);
    return p == l.Phases.end() ? nullptr : &*p;
  };
  struct way {
    bool filled;
    std::string_view phase;
    bool up;
  };
  std::optional<bool> vote;
  for (const way w : {way{unmarked.Filled.Up, kPhaseUpload, true},
                      way{unmarked.Filled.Down, kPhaseDownload, false}}) {
    const LoadPhase* u = phaseOf(unmarked, w.phase);
    const LoadPhase* m = phaseOf(marked, w.phase);
    if (!w.filled || u == nullptr || m == nullptr) continue;
    const double queued = (w.up ? u->AddedDelayUpMs : u->AddedDelayDownMs).P95;
    if (queued < kQueuedMs) continue;
    const double markedP95 = (w.up ? m->AddedDelayUpMs : m->AddedDelayDownMs).P95;
    const double markedLoss = w.up ? m->LossPct.Up : m->LossPct.Down;
    const bool first = markedP95 <= queued / 2 && markedLoss <= kPrioritisedLossPct;
    vote = vote.value_or(true) && first;
  }
  return vote;
}

asio::awaitable<loadOutput> loadRun(Context& ctx, const endpoint& server, const Config& config,
                                    mediaTestHooks observers) {
  return runLoad(ctx, server, config, std::move(observers));
}

}  // namespace kestralux::probe
