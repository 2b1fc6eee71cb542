#include "probe/media.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <expected>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include "platform/platform.hpp"
#include "probe/emodel.hpp"
#include "probe/env.hpp"
#include "probe/ids.hpp"
#include "probe/qos.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::int64_t kPacketsPerSecond = 50;
constexpr auto kPacketInterval = 20ms;
constexpr int kStatsRequests = 3;
constexpr std::size_t kStatsQueueCapacity = 4;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// One packet of audio in milliseconds: what the sender records before it can
// send, and the least a receiver's jitter buffer holds.
constexpr double kPacketMs = 20;

constexpr std::string_view kNoReply = "no reply to the audio test packets";

// Echoes that stop at least this many packets (a second of stream) before
// its end, with no statistics reply after it, are a stream that went silent.
constexpr std::uint32_t kSilentTail = 50;

// b - a in milliseconds. The times come off the wire, so the subtraction
// wraps instead of overflowing.
double millisBetween(std::int64_t a, std::int64_t b) {
  const auto ns =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a));
  return static_cast<double>(ns) / 1e6;
}

double inSeconds(Duration d) {
  return static_cast<double>(d.count() / kNanosPerSecond) +
         static_cast<double>(d.count() % kNanosPerSecond) / 1e9;
}

// The duration limit the server must grant: whole seconds, rounded up, as
// the 16-bit number the hello reply carries.
std::uint16_t secondsNeeded(Duration d) {
  const std::int64_t whole = d.count() / kNanosPerSecond;
  return static_cast<std::uint16_t>(whole + (d.count() % kNanosPerSecond > 0 ? 1 : 0));
}

// Split into whole seconds and the rest so that long durations cannot
// overflow; never less than one packet.
std::int64_t packetCount(Duration d) {
  const std::int64_t count = d.count() / kNanosPerSecond * kPacketsPerSecond +
                             d.count() % kNanosPerSecond * kPacketsPerSecond / kNanosPerSecond;
  return std::max<std::int64_t>(count, 1);
}

// One call: a session of its own, with its socket (and so its own port),
// id and token, and what its receiver gathers. Coroutines hold references
// to it, so it never moves once the calls have started.
struct call {
  call(const asio::any_io_executor& ex, std::size_t index, std::size_t packets)
      : index(index),
        socket(ex),
        sendTimes(packets, 0),
        events(ex, 2 * packets + 128),
        stats(ex, kStatsQueueCapacity) {}

  std::size_t index;
  udp::socket socket;
  std::uint64_t session = 0;
  wire::Token token{};
  std::vector<std::uint8_t> data;  // its MediaData packet
  // Filled by the stream as it sends, read by the receiver: one thread.
  std::vector<std::int64_t> sendTimes;
  BoundedQueue<mediaEvent> events;
  BoundedQueue<mediaStats> stats;
  std::uint32_t otherCount = 0;
  std::uint32_t echoedUpTo = 0;  // one past the highest sequence number echoed; 0: none
  std::optional<mediaStats> serverCounts;
  std::uint64_t instance = 0;  // the server's, from the hello reply; 0: not told
  // The server granted the hello but then had no room for the session.
  bool turnedAway = false;
  mediaOutput out;
  // A stream of the marks test: the mark its packets leave under and ask
  // for on their echoes, what the system made of it, whether the system
  // tells the echoes' marks, and the marks counted off them. Nothing for a
  // call.
  std::optional<std::uint8_t> mark;
  platform::OutgoingMark outgoing;
  bool readsMarks = false;
  markTally tally;
  // The busy-line test's voice stream: its hooks and the server's load
  // offer. None for any other call.
  const loadedStreamHooks* load = nullptr;
  std::optional<std::uint16_t> loadOffer;
  bool readsArrivals = false;  // the system stamps each echo's arrival
};

// Connects the call's socket to the media port; false, with the verdict
// set, when there is no socket to talk with.
bool openSocket(call& c, const endpoint& server) {
  asio::error_code ec;
  c.socket.open(udp::v4(), ec);
  if (!ec) {
    const udp::endpoint to(asio::ip::address_v4(server.ip),
                           static_cast<std::uint16_t>(server.media));
    c.socket.connect(to, ec);
  }
  if (!ec) return true;
  c.out.report.Verdict = kServerUnreachable;
  c.out.report.Detail = kNotAnswering;
  return false;
}

enum class helloEnd { accepted, cancelled, refused, sendFailed, unanswered };

struct helloResult {
  helloEnd end = helloEnd::unanswered;
  wire::Token token{};
  std::uint64_t instance = 0;  // of the last reply of the session
  // A reply of this session granted no rate at all: the server's way of
  // saying it has no room, which is not the customer's network.
  bool full = false;
  std::optional<std::uint16_t> loadOffer;  // of the granting reply
};

// Sends the call's hello at each moment of the schedule until a reply of
// its session grants the rate and the duration (with `anyReply`, until any
// reply of its session). A reply that grants too little ends only its
// attempt: the next one may still succeed.
asio::awaitable<helloResult> hello(Context& ctx, call& c, const Config& config,
                                   const mediaTestHooks& hooks, bool anyReply = false) {
  Env& env = ctx.Env();
  const auto packet = wire::NewMedia(wire::MediaHello, c.session);
  const auto& retries = config.HelloRetries;
  const std::uint16_t needed = secondsNeeded(config.Duration);
  std::array<std::uint8_t, wire::kMediaReceiveSize> buffer{};
  const auto start = env.Now();
  bool full = false;
  std::uint64_t instance = 0;
  for (std::size_t i = 0; i < retries.size(); ++i) {
    const auto due = start + retries[i];
    if (!co_await sleepUntil(ctx, due)) co_return helloResult{helloEnd::cancelled};
    const auto sentAt = env.Now();
    asio::error_code ec;
    c.socket.send(asio::buffer(packet), 0, ec);
    if (hooks.OnHello) hooks.OnHello(c.index, i, due, sentAt);
    if (platform::IsConnectionRefused(ec)) co_return helloResult{helloEnd::refused};
    if (ec) co_return helloResult{helloEnd::sendFailed};

    auto deadline = start + config.HelloTimeout;
    if (i + 1 < retries.size()) deadline = std::min(deadline, start + retries[i + 1]);
    while (true) {
      const auto got = co_await ReceiveUntil(c.socket, asio::buffer(buffer), deadline, ctx);
      if (platform::IsConnectionRefused(got.ec)) co_return helloResult{helloEnd::refused};
      if (DatagramTooLong(got.ec, got.size, buffer.size())) continue;  // see receiveEchoes
      if (got.ec) break;
      const auto reply = std::span<const std::uint8_t>(buffer).first(got.size);
      const auto header = wire::ParseMedia(reply);
      if (!header || header->Kind != wire::MediaHelloReply || header->Session != c.session) {
        continue;
      }
      instance = wire::MediaInstance(reply);
      if (anyReply) co_return helloResult{helloEnd::accepted, {}, instance};
      const std::uint16_t rate = wire::MediaRateLimit(reply);
      full = full || rate == 0;
      if (rate < kPacketsPerSecond) break;
      if (wire::MediaDurationLimit(reply) < needed) break;
      co_return helloResult{helloEnd::accepted, wire::MediaToken(reply), instance, false,
                            wire::MediaLoadOffer(reply)};
    }
  }
  // A cancellation during the last attempt's read ends the loop like its
  // deadline would; it is still a cancelled run.
  co_return helloResult{
      ctx.Cancelled() ? helloEnd::cancelled : helloEnd::unanswered, {}, instance, full};
}

// Records how the call's hello ended; true when its stream may start.
bool greeted(call& c, const helloResult& greeting) {
  MediaReport& report = c.out.report;
  switch (greeting.end) {
    case helloEnd::accepted:
      c.token = greeting.token;
      c.instance = greeting.instance;
      c.loadOffer = greeting.loadOffer;
      c.out.answered = true;
      return true;
    case helloEnd::cancelled:
      c.out.err = Context::Err();
      return false;
    case helloEnd::refused:
      report.Verdict = kServerUnreachable;
      report.Detail = kNotAnswering;
      return false;
    case helloEnd::sendFailed:
      return false;
    case helloEnd::unanswered:
      if (greeting.full) {
        report.Verdict = kServerUnreachable;
        report.Detail = kBusy;
      } else {
        report.Detail = kNoReply;
      }
      return false;
  }
  return false;
}

// Adds the marks of one echo of a stream that asked for `asked`: the one
// the server read off its packet, and `arrived`, its own here.
void countMarks(markTally& t, std::uint8_t asked, std::span<const std::uint8_t> echo,
                std::optional<std::uint8_t> arrived) {
  const auto seen = wire::MediaMarkSeen(echo);
  const auto set = wire::MediaMarkSet(echo);
  if (seen || set) ++t.serverTold;
  if (seen) ++t.upSeen[*seen];
  // Only an echo the server put under the mark asked for says what the
  // way back did to it.
  if (set != asked) return;
  ++t.downMarked;
  if (arrived) ++t.downSeen[*arrived & wire::kMaxDSCP];
}

// Reads echoes and statistics replies of the call's session until its
// socket is closed (or fails). Never waits on a queue. An echo is taken only
// for a packet this client sent, and its send time is the client's own
// (`sendTimes`, 0 for a packet not sent yet), never the one it carries back:
// a forged one would make any round trip. The server's count that an echo
// not taken carries still counts: the largest goes to `otherCount`, without
// taking room in the queue that the session's echoes need.
//
// A stream of the marks test also counts the marks of each echo it takes:
// the one the server read off its packet, and `arrived`, its own here.
void take(call& c, std::span<const std::uint8_t> datagram, std::int64_t receivedAt,
          std::optional<std::uint8_t> arrived = std::nullopt) {
  const auto header = wire::ParseMedia(datagram);
  if (!header || header->Session != c.session || wire::MediaToken(datagram) != c.token) return;
  if (header->Kind == wire::MediaEcho) {
    const std::uint32_t seq = wire::MediaSeq(datagram);
    if (seq >= c.sendTimes.size() || c.sendTimes[seq] == 0) {
      c.otherCount = std::max(c.otherCount, wire::MediaServerCount(datagram));
      return;
    }
    const mediaEvent event{seq, c.sendTimes[seq], wire::MediaServerTime(datagram), receivedAt,
                           wire::MediaServerCount(datagram)};
    c.events.Offer(event);
    if (c.load && c.load->onEcho) c.load->onEcho(c.index, event);
    c.echoedUpTo = std::max(c.echoedUpTo, seq + 1);
    if (c.mark) countMarks(c.tally, *c.mark, datagram, arrived);
  } else if (header->Kind == wire::MediaStatsReply) {
    c.stats.Offer(
        mediaStats{wire::MediaReceivedCount(datagram), wire::MediaDuplicateCount(datagram)});
  } else if (header->Kind == wire::MediaHelloReply && wire::MediaRateLimit(datagram) == 0) {
    c.turnedAway = true;
  }
}

asio::awaitable<void> receiveEchoes(call& c, Env& env) {
  std::array<std::uint8_t, wire::kMediaReceiveSize> buffer{};
  while (true) {
    const auto [ec, size] =
        co_await c.socket.async_receive(asio::buffer(buffer), platform::TruncationFlags(), tupled);
    // A datagram longer than the buffer is dropped on every system alike: one
    // stray datagram must not end the reception of the echoes.
    if (DatagramTooLong(ec, size, buffer.size())) continue;
    if (ec) break;
    const std::int64_t receivedAt = env.WallNs();
    take(c, std::span<const std::uint8_t>(buffer).first(size), receivedAt);
  }
}

// receiveEchoes for a stream whose system tells the mark of each datagram,
// or stamps its arrival (the receive time is then the stamp, as the Env
// allows), read through the system's own call, which Asio has no word for. One
// datagram per wake-up: the socket stays blocking (the stream sends on it)
// and the read still never waits.
asio::awaitable<void> receiveMarkedEchoes(call& c, Env& env) {
  std::array<std::uint8_t, wire::kMediaReceiveSize> buffer{};
  const auto handle = static_cast<std::uintptr_t>(c.socket.native_handle());
  while (true) {
    const auto [ec] = co_await c.socket.async_wait(udp::socket::wait_read, tupled);
    if (ec) co_return;
    const auto got = platform::ReceiveMarked(handle, buffer);
    const std::int64_t receivedAt = env.ReceivedWallNs(got ? got->arrived : std::nullopt);
    if (!got &&
        (got.error() == asio::error::message_size || got.error() == asio::error::would_block)) {
      continue;
    }
    if (!got) co_return;
    take(c, std::span<const std::uint8_t>(buffer).first(got->size), receivedAt, got->dscp);
  }
}

// Asks the system to mark what a stream of the marks test sends and to tell
// the marks of what it receives.
void prepareMarks(call& c) {
  const auto handle = static_cast<std::uintptr_t>(c.socket.native_handle());
  c.outgoing = platform::OutgoingMark::Set(handle, *c.mark);
  c.tally.sentWith = c.outgoing.Sent();
  c.readsMarks = platform::ReceiveMarks(handle);
}

// Sends `packets` MediaData packets of every call on one grid of absolute
// due times, so that a late wake-up delays one tick and not all that
// follow; a tick past its due time goes out at once. One wake-up per tick
// sends every call's packet, each stamped with the time read just before
// its own send. Counts each call's sends that succeeded in its `Sent`; a
// send the system refused keeps its sequence number unused, so that what
// this computer never sent is not taken for loss on the way.
// False when the run was cancelled first.
asio::awaitable<bool> sendStream(Context& ctx, std::span<call* const> calls, std::size_t packets,
                                 const mediaTestHooks& hooks) {
  Env& env = ctx.Env();
  Pacer pacer(ctx, co_await asio::this_coro::executor);
  const auto t0 = env.Now();
  const loadedStreamHooks* load = calls.front()->load;
  for (std::size_t i = 0; i < packets; ++i) {
    const auto due = t0 + static_cast<std::int64_t>(i) * kPacketInterval;
    if (!co_await pacer.Until(due)) co_return false;
    if (load && load->stop && load->stop()) break;
    const auto seq = static_cast<std::uint32_t>(i);
    // The call that goes first moves on each tick: a line that cannot carry
    // them all drops from each in turn, as it would from phones whose calls
    // are not in step, not always from the last ones of the round.
    for (std::size_t k = 0; k < calls.size(); ++k) {
      call* c = calls[(i + k) % calls.size()];
      wire::SetMediaSeq(c->data, seq);
      const auto sentAt = env.Now();
      const std::int64_t wall = env.WallNs();
      wire::SetMediaSendTime(c->data, wall);
      asio::error_code ec;
      c->socket.send(asio::buffer(c->data), 0, ec);
      if (!ec) {
        ++c->out.report.Sent;
        c->sendTimes[i] = wall;
        if (c->load && c->load->onSend) c->load->onSend(c->index, seq, wall);
      }
      if (hooks.OnSend) hooks.OnSend(c->index, seq, due, sentAt);
    }
  }
  co_return true;
}

// Asks for the call's server counts up to three times; the first reply
// wins. A cancelled run gives up waiting but keeps what was measured.
asio::awaitable<std::optional<mediaStats>> requestStats(Context& ctx, call& c, Duration wait,
                                                        const mediaTestHooks& hooks) {
  auto request = wire::NewMedia(wire::MediaStatsRequest, c.session);
  wire::SetMediaToken(request, c.token);
  Env& env = ctx.Env();
  for (int attempt = 0; attempt < kStatsRequests; ++attempt) {
    const auto sentAt = env.Now();
    asio::error_code ignored;
    c.socket.send(asio::buffer(request), 0, ignored);
    if (hooks.OnStatsRequest) hooks.OnStatsRequest(c.index, sentAt);
    if (auto reply = co_await c.stats.Take(ctx, env.Now() + wait)) co_return reply;
    if (ctx.Cancelled()) break;
  }
  co_return std::nullopt;
}

// The calls' side after the hello: the stream, the wait for late echoes and
// each call's request for the server's counts. Every socket is closed on
// every way out, since that is what ends the receivers beside it. False
// when the run was cancelled before the statistics request.
asio::awaitable<bool> talk(Context& ctx, std::span<call* const> calls, const Config& config,
                           const mediaTestHooks& hooks) {
  struct CloseOnExit {
    std::span<call* const> calls;
    ~CloseOnExit() {
      for (call* c : calls) {
        asio::error_code ignored;
        c->outgoing = {};  // the system's hold on the socket goes first
        c->socket.close(ignored);
      }
    }
  } closeOnExit{calls};

  for (call* c : calls) {
    c->data = wire::NewMedia(wire::MediaData, c->session);
    wire::SetMediaToken(c->data, c->token);
    if (c->mark) wire::SetMediaMarkAsked(c->data, *c->mark);
  }
  const std::size_t packets = calls.front()->sendTimes.size();
  if (!co_await sendStream(ctx, calls, packets, hooks)) co_return false;
  if (!co_await sleepUntil(ctx, ctx.Env().Now() + config.StragglerWait)) co_return false;
  co_await AllOf(calls.size(), [&](std::size_t i) -> asio::awaitable<void> {
    calls[i]->serverCounts = co_await requestStats(ctx, *calls[i], config.StatsRetry, hooks);
  });
  co_return true;
}

// Whether the call's stream went silent at least a second before its end,
// without the server's counts after it: the network dropped everything from
// then on, or the server restarted and forgot the session.
bool wentSilent(const call& c) {
  return !c.serverCounts && c.echoedUpTo + kSilentTail <= c.sendTimes.size();
}

// Whether the server that told `instance` at the hello is gone: a fresh
// hello, from a socket and session of its own, is answered with another
// instance, or not at all any more. False when that cannot be asked.
asio::awaitable<bool> serverReplaced(Context& ctx, const endpoint& server, const Config& config,
                                     std::uint64_t instance) {
  call asking(co_await asio::this_coro::executor, 0, 1);
  if (!openSocket(asking, server)) co_return false;
  const auto session = NewSessionID(ctx.Env());
  if (!session) co_return false;
  asking.session = *session;
  const helloResult greeting = co_await hello(ctx, asking, config, {}, true);
  asio::error_code ignored;
  asking.socket.close(ignored);
  if (greeting.end == helloEnd::cancelled || greeting.end == helloEnd::sendFailed) co_return false;
  co_return greeting.instance != instance;
}

// A call measured against a server that did not stay the same: its figures
// say nothing of the network.
void restarted(call& c) {
  const MediaReport& r = c.out.report;
  c.out.report = MediaReport{.Verdict = std::string(kServerRestarted),
                             .DurationS = r.DurationS,
                             .Sent = r.Sent,
                             .SendFailed = r.SendFailed,
                             .Detail = std::string(kRestarted)};
  c.out.notes.clear();
}

// The figures of a call whose talk ended, from what its receiver gathered.
void finish(call& c) {
  c.events.Close();
  std::vector<mediaEvent> echoes;
  echoes.reserve(c.events.Size());
  while (auto event = c.events.TryTake()) echoes.push_back(*event);
  // The stream tried every packet; one without a send time was refused.
  std::vector<std::uint32_t> refused;
  for (std::size_t seq = 0; seq < c.sendTimes.size(); ++seq) {
    if (c.sendTimes[seq] == 0) refused.push_back(static_cast<std::uint32_t>(seq));
  }
  computeStats(c.out.report, echoes, c.serverCounts, c.otherCount, refused);
  if (!c.serverCounts) c.out.notes.emplace_back(kStatsMissing);
  if (sendRefused(c.out.report)) c.out.notes.emplace_back(kSendRefused);
}

// How many calls' worth of packets crossed each way, over every call: those
// that reached the server (its counts) and those that came back, per second
// of stream, in packets of one call. Calls that were never measured carried
// nothing.
std::optional<Carried> carriedCalls(std::span<const MediaReport> calls) {
  std::int64_t up = 0, down = 0;
  double seconds = 0;
  for (const MediaReport& c : calls) {
    up += c.ServerReceived;
    down += c.Echoed;
    seconds = std::max(seconds, c.DurationS);
  }
  if (seconds <= 0) return std::nullopt;
  const double perCall = seconds * static_cast<double>(kPacketsPerSecond);
  return Carried{.Out = static_cast<double>(up) / perCall,
                 .Back = static_cast<double>(down) / perCall};
}

// One output for the run: a single call's as it is; of several, the worst
// call's report with every call's listed, and what any call found.
mediaOutput combine(std::vector<call>& calls) {
  if (calls.size() == 1) return std::move(calls.front().out);
  mediaOutput out;
  std::vector<MediaReport> reports;
  reports.reserve(calls.size());
  bool statsMissing = false, refused = false;
  for (call& c : calls) {
    // Several hellos from one address may all be granted before any of
    // their sessions takes its place, and the server turn the last away at
    // its first packet: that call was never measured, and its loss is not
    // the network's.
    if (c.turnedAway && c.out.report.ServerReceived == 0) {
      c.out.report.Verdict = kServerUnreachable;
      c.out.report.Detail = kBusy;
      c.out.report.Mos.reset();
    }
    reports.push_back(std::move(c.out.report));
    out.answered = out.answered || c.out.answered;
    if (!out.err) out.err = c.out.err;
    const auto noted = [&](std::string_view note) {
      return std::ranges::find(c.out.notes, note) != c.out.notes.end();
    };
    statsMissing = statsMissing || noted(kStatsMissing);
    refused = refused || noted(kSendRefused);
  }
  out.report = reports[worstCall(reports)];
  if (out.answered && out.report.Verdict != kServerRestarted) {
    out.report.CarriedCalls = carriedCalls(reports);
  }
  out.report.Calls = std::move(reports);
  if (statsMissing) out.notes.emplace_back(kStatsMissing);
  if (refused) out.notes.emplace_back(kSendRefused);
  return out;
}

// `count` calls of `config.Duration`, not started. They never move: the
// vector has room for them all.
std::vector<call> newCalls(const asio::any_io_executor& ex, const Config& config,
                           std::size_t count) {
  const auto packets = static_cast<std::size_t>(packetCount(config.Duration));
  std::vector<call> calls;
  calls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    call& c = calls.emplace_back(ex, i, packets);
    c.out.report.Verdict = kMediaBlocked;
    c.out.report.DurationS = inSeconds(config.Duration);
  }
  return calls;
}

// The calls' whole conversation, from opening their sockets to their
// figures, each left in its call's `out`.
asio::awaitable<void> converse(Context& ctx, const endpoint& server, const Config& config,
                               const mediaTestHooks& hooks, std::vector<call>& calls) {
  std::vector<call*> opened;
  for (call& c : calls) {
    if (openSocket(c, server)) opened.push_back(&c);
  }
  for (call* c : opened) {
    auto session = NewSessionID(ctx.Env());
    if (!session) {
      c->out.err = session.error();
      co_return;
    }
    c->session = *session;
  }

  std::vector<helloResult> greetings(opened.size());
  co_await AllOf(opened.size(), [&](std::size_t i) -> asio::awaitable<void> {
    greetings[i] = co_await hello(ctx, *opened[i], config, hooks);
  });
  std::vector<call*> answered;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (greeted(*opened[i], greetings[i])) answered.push_back(opened[i]);
  }
  if (answered.empty()) co_return;
  // The marks go on once the session is open: a path that drops a mark
  // then shows as that stream's packets lost beside the unmarked one's,
  // not as a server that never answered.
  for (call* c : answered) {
    if (c->mark) prepareMarks(*c);
    // The busy-line test's one-way delays back end at each echo's arrival:
    // the system's stamp, where it gives one, leaves out how long this
    // thread, busy with the load, took to read it.
    if (c->load) {
      c->readsArrivals =
          platform::ReceiveArrivalTimes(static_cast<std::uintptr_t>(c->socket.native_handle()));
    }
  }

  // The receivers end before the calls they fill go out of scope: the talk
  // closes every socket however it ends, which ends them.
  // What runs beside the stream of the busy-line test, from its grant on.
  const auto beside = [&]() -> asio::awaitable<void> {
    const call& c = *answered.front();
    if (c.load && c.load->beside) {
      co_await c.load->beside(streamGrant{c.index, c.session, c.token, c.instance, c.loadOffer});
    }
  };
  const bool finished = co_await (talk(ctx, answered, config, hooks) &&
                                  AllOf(answered.size(),
                                        [&](std::size_t i) {
                                          call& c = *answered[i];
                                          return c.readsMarks || c.readsArrivals
                                                     ? receiveMarkedEchoes(c, ctx.Env())
                                                     : receiveEchoes(c, ctx.Env());
                                        }) &&
                                  beside());
  // A finding about the network needs the same server throughout: a stream
  // that went silent is either, and the server's instance tells which.
  bool replaced = false;
  if (finished && !ctx.Cancelled()) {
    const auto silent = std::ranges::find_if(
        answered, [](const call* c) { return c->instance != 0 && wentSilent(*c); });
    if (silent != answered.end()) {
      replaced = co_await serverReplaced(ctx, server, config, (*silent)->instance);
    }
  }
  for (call* c : answered) {
    if (!finished) {
      c->out.err = Context::Err();
      continue;
    }
    finish(*c);
    if (replaced) restarted(*c);
  }
}

asio::awaitable<mediaOutput> runCalls(Context& ctx, endpoint server, Config config,
                                      mediaTestHooks hooks) {
  auto calls =
      newCalls(co_await asio::this_coro::executor, config, static_cast<std::size_t>(config.Calls));
  co_await converse(ctx, server, config, hooks, calls);
  co_return combine(calls);
}

asio::awaitable<markedOutput> runMarked(Context& ctx, endpoint server, Config config,
                                        std::vector<std::uint8_t> dscps) {
  config.Duration = config.QosDuration;
  auto calls = newCalls(co_await asio::this_coro::executor, config, dscps.size());
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i].mark = dscps[i];
  co_await converse(ctx, server, config, {}, calls);
  markedOutput out;
  for (call& c : calls) {
    if (!out.err) out.err = c.out.err;
    markTally t = c.tally;
    t.dscp = *c.mark;
    t.answered = c.out.answered;
    t.sent = c.out.report.Sent;
    t.serverReceived = c.out.report.ServerReceived;
    t.echoed = c.out.report.Echoed;
    out.tallies.push_back(t);
    // A stream no hello got through for says why, as the audio test does.
    if (out.detail.empty() && !c.out.answered) out.detail = c.out.report.Detail;
  }
  co_return out;
}

asio::awaitable<mediaOutput> runLoaded(Context& ctx, endpoint server, Config config,
                                       loadedStreamHooks hooks, mediaTestHooks observers,
                                       std::optional<std::uint8_t> markedToo) {
  auto calls = newCalls(co_await asio::this_coro::executor, config, markedToo ? 2 : 1);
  for (call& c : calls) c.load = &hooks;
  if (markedToo) calls.back().mark = *markedToo;
  co_await converse(ctx, server, config, observers, calls);
  co_return combine(calls);
}

int verdictRank(std::string_view verdict) {
  // A call the server turned away (busy) or whose port refused it says
  // nothing of this network: it stands for the run only when every call
  // was turned away. A server that restarted leaves no call measured.
  if (verdict == kServerRestarted) return 4;
  if (verdict == kServerUnreachable) return -1;
  if (verdict == kQualityGood) return 0;
  if (verdict == kQualityFair) return 1;
  if (verdict == kQualityPoor) return 2;
  return 3;
}

}  // namespace

double burstRatio(const std::vector<bool>& seen) {
  std::int64_t afterBack = 0, lostAfterBack = 0, afterLost = 0, backAfterLost = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i - 1]) {
      ++afterBack;
      if (!seen[i]) ++lostAfterBack;
    } else {
      ++afterLost;
      if (seen[i]) ++backAfterLost;
    }
  }
  if (afterBack == 0 || afterLost == 0) return 1;
  const double p = static_cast<double>(lostAfterBack) / static_cast<double>(afterBack);
  const double q = static_cast<double>(backAfterLost) / static_cast<double>(afterLost);
  return 1 / (p + q);
}

// The call score of one direction (docs/call-score.md). The clocks of the two
// ends are not in step, so only the round trip is known: half of it stands
// for the network's one-way delay. To that come one packet of audio recorded
// before it is sent, and a jitter buffer of twice that direction's jitter,
// never less than one packet.
double callScore(double rttMedianMs, double jitterMs, double lossPct, double burstR) {
  const double delay = rttMedianMs / 2 + kPacketMs + std::max(2 * jitterMs, kPacketMs);
  return MOSFromRating(
      TransmissionRating({.DelayMs = delay, .LossPct = lossPct, .BurstRatio = burstR}));
}

asio::awaitable<mediaOutput> mediaRun(Context& ctx, const endpoint& server, const Config& config,
                                      mediaTestHooks hooks) {
  // Not a coroutine itself: the copies are made now, so a caller may pass
  // temporaries to a task that starts later.
  return runCalls(ctx, server, config, std::move(hooks));
}

asio::awaitable<markedOutput> markedRun(Context& ctx, const endpoint& server, const Config& config,
                                        std::span<const std::uint8_t> dscps) {
  return runMarked(ctx, server, config, {dscps.begin(), dscps.end()});
}

asio::awaitable<mediaOutput> loadedStreamRun(Context& ctx, const endpoint& server,
                                             const Config& config, loadedStreamHooks hooks,
                                             mediaTestHooks observers,
                                             std::optional<std::uint8_t> markedToo) {
  return runLoaded(ctx, server, config, std::move(hooks), std::move(observers), markedToo);
}

std::size_t worstCall(std::span<const MediaReport> calls) {
  std::size_t worst = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const int rank = verdictRank(calls[i].Verdict);
    const int worstRank = verdictRank(calls[worst].Verdict);
    if (rank > worstRank || (rank == worstRank && lossOf(calls[i]) > lossOf(calls[worst]))) {
      worst = i;
    }
  }
  return worst;
}

bool sendRefused(const MediaReport& r) {
  const std::int64_t numbered = r.Sent + r.SendFailed;
  return numbered > 0 && r.SendFailed * 100 > numbered;
}

double median(std::span<const double> ascending) {
  const std::size_t n = ascending.size();
  if (n == 0) return 0;
  if (n % 2 == 1) return ascending[n / 2];
  return (ascending[n / 2 - 1] + ascending[n / 2]) * 0.5;
}

double calculateJitter(std::span<const double> transits) {
  double jitter = 0;
  for (std::size_t i = 1; i < transits.size(); ++i) {
    jitter += (std::abs(transits[i] - transits[i - 1]) - jitter) * 0.0625;
  }
  return jitter;
}

void computeStats(MediaReport& report, std::span<const mediaEvent> events,
                  std::optional<mediaStats> stats, std::uint32_t otherCount,
                  std::span<const std::uint32_t> refused) {
  // Sequence numbers are 32-bit on the wire; so is the bound they are held
  // to. The stream numbered every packet it tried, sent or refused.
  const auto numbered = static_cast<std::uint32_t>(report.Sent + std::ssize(refused));
  std::vector<bool> wasSent(numbered, true);
  for (const std::uint32_t seq : refused) {
    if (seq < numbered) wasSent[seq] = false;
  }
  std::vector<bool> seen(numbered);
  std::vector<const mediaEvent*> accepted;
  accepted.reserve(std::min<std::size_t>(events.size(), numbered));
  std::uint32_t highest = 0;
  std::uint32_t largestCount = otherCount;
  std::int64_t duplicates = 0;
  std::int64_t reordered = 0;
  for (const mediaEvent& e : events) {
    largestCount = std::max(largestCount, e.count);
    if (e.seq >= numbered || !wasSent[e.seq]) continue;
    if (seen[e.seq]) {
      ++duplicates;
      continue;
    }
    seen[e.seq] = true;
    if (!accepted.empty() && e.seq < highest) ++reordered;
    if (accepted.empty() || e.seq > highest) highest = e.seq;
    accepted.push_back(&e);
  }

  const auto echoed = static_cast<std::int64_t>(accepted.size());
  std::int64_t serverReceived = largestCount;
  if (stats) {
    serverReceived = stats->received;
    duplicates += stats->duplicates;
  }
  serverReceived = std::max(std::min(serverReceived, report.Sent), echoed);

  report.Echoed = echoed;
  report.ServerReceived = serverReceived;
  report.Duplicates = duplicates;
  report.Reordered = reordered;
  report.LossUpPct = report.Sent > 0 ? static_cast<double>(report.Sent - serverReceived) * 100.0 /
                                           static_cast<double>(report.Sent)
                                     : 0;
  report.LossDownPct = serverReceived > 0 ? static_cast<double>(serverReceived - echoed) * 100.0 /
                                                static_cast<double>(serverReceived)
                                          : 0;

  report.SendFailed = std::ssize(refused);

  // Loss runs and their pattern over the packets that went out: a refused
  // one neither breaks a run of losses nor adds to it.
  std::vector<bool> back;
  back.reserve(report.Sent > 0 ? static_cast<std::size_t>(report.Sent) : 0);
  for (std::uint32_t seq = 0; seq < numbered; ++seq) {
    if (wasSent[seq]) back.push_back(seen[seq]);
  }
  std::int64_t run = 0;
  std::int64_t longest = 0;
  for (const bool came : back) {
    run = came ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  report.MaxBurstLoss = longest;

  std::vector<double> values;
  values.reserve(accepted.size());
  for (const mediaEvent* e : accepted) {
    // A negative round trip means the wall clock stepped back; it says
    // nothing about the network.
    if (const double rtt = millisBetween(e->tx, e->received); rtt >= 0) values.push_back(rtt);
  }
  report.RTTMs = {};
  if (!values.empty()) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    report.RTTMs.Min = values.front();
    report.RTTMs.Median = median(values);
    report.RTTMs.P95 = values[(95 * n + 99) / 100 - 1];
    report.RTTMs.Max = values.back();
  }

  values.clear();
  for (const mediaEvent* e : accepted) values.push_back(millisBetween(e->server, e->received));
  report.JitterMs.Down = calculateJitter(values);

  std::sort(accepted.begin(), accepted.end(),
            [](const mediaEvent* a, const mediaEvent* b) { return a->server < b->server; });
  values.clear();
  for (const mediaEvent* e : accepted) values.push_back(millisBetween(e->tx, e->server));
  report.JitterMs.Up = calculateJitter(values);

  report.Verdict = quality(report);
  // Only the round trip's pattern is seen, so both directions get its BurstR.
  const double burstR = burstRatio(back);
  report.Mos = MOS{
      .Out = callScore(report.RTTMs.Median, report.JitterMs.Up, report.LossUpPct, burstR),
      .Back = callScore(report.RTTMs.Median, report.JitterMs.Down, report.LossDownPct, burstR),
  };
}

}  // namespace kestralux::probe
