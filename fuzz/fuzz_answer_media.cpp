// libFuzzer target: the test server's media port, which answers whatever
// the internet sends to it: the media responder, and the binding responder
// for the datagrams the server routes to it. The input is a sequence of
// datagrams, each from one of a few peers and some time after the one
// before, with a sweep now and then; late binding answers are taken as they
// fall due. A load record among them is handed to the load gate as a TCP
// connection's opening from the peer's address, and the oldest connection
// it accepted closes whenever the time advances by an odd step. Whatever arrives: no reply is
// longer than its datagram (the server must not amplify), the sessions and the pending late answers
// never outnumber their limits (memory stays bounded), and a late answer is 48 bytes and goes only
// to the address its token was made for (the server must not reflect). An echo leaves under no mark
// but the four the server answers, and only an echo is marked. The fuzzer may learn a token from
// the comparisons it watches, which no one on the network can: it still proves that address.
//
// Each record: peer (1 byte: the peer in its low two bits, the mark the
// datagram arrived with in the upper six, or none when they are all set),
// time to advance in 40 ms steps (1 byte; 255
// also sweeps), length (1 byte), then that many bytes of datagram. A
// datagram that starts with the media header and is a data or statistics
// packet gets the token of the peer's last hello, and a binding request
// whose token starts with byte 1 the token of the peer's last binding grant,
// so the fuzzer reaches past the token checks; a load opening gets the
// token of the peer's last hello too. The gate answers only an opening with
// a live session's token from its own address, in a record of the
// opening's size, and holds no more connections and sessions than its
// bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/binding_responder.hpp"
#include "server/load_gate.hpp"
#include "server/media_responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux;
  using namespace kestralux::server;
  constexpr std::size_t kMaxSessions = 3;
  constexpr std::size_t kMaxPending = 4;
  SharedLimits limits;
  limits.MaxSessions = kMaxSessions;
  limits.MaxSessionsPerAddress = 2;
  limits.MaxPendingBindings = kMaxPending;
  limits.MaxPendingBindingsPerAddress = 3;
  // A few peers need a few slots; the server's tables would take most of
  // each run to clear.
  limits.Slots = 64;
  auto now = Clock::time_point() + std::chrono::hours(1);
  Shared shared({1, 2}, {3, 4}, limits, now);
  Counters counters;
  MediaSettings settings;
  settings.RateLimit = 50;
  settings.DurationLimit = 5;
  MediaResponder responder(settings, shared, counters);
  // Delays within reach of a few records' advance.
  BindingResponder binding({.MaxDelay = 20}, shared, counters);

  const wire::AddrPort peers[] = {
      {0x7F000001, 4000}, {0x7F000001, 4001}, {0x7F000002, 4000}, {0xC0000201, 5060}};
  constexpr std::uint32_t kLocal = 0xC6336401;
  wire::Token tokens[std::size(peers)] = {};
  wire::Token grants[std::size(peers)] = {};
  const LoadSettings loadSettings{.MaxSessions = 2, .MaxPerSession = 2, .MaxPerAddress = 3};
  LoadGate gate(loadSettings, shared, counters);
  std::vector<LoadPlace> held;
  std::vector<std::uint8_t> out(wire::kMediaReceiveSize);
  // Whether `token` was made for `addr` and `session` in an epoch a late
  // answer due now may carry: its request's, or the one before.
  const auto madeFor = [&](std::uint32_t addr, std::uint64_t session, const wire::Token& token) {
    const std::uint64_t e = shared.Epoch(now);
    for (std::uint64_t back = 0; back <= std::min<std::uint64_t>(e, 2); ++back) {
      if (shared.BindingToken(addr, session, e - back) == token) return true;
    }
    return false;
  };
  const auto takeDue = [&] {
    while (const auto due = binding.TakeDue(now, out)) {
      const auto late = std::span(out).first(due->reply.Size);
      if (late.size() != 48 || due->local != kLocal) std::abort();
      if (std::find(std::begin(peers), std::end(peers), due->to) == std::end(peers)) std::abort();
      if (!madeFor(due->to.Addr, wire::ParseBinding(late)->Session, wire::MediaToken(late))) {
        std::abort();
      }
    }
  };
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t p = data[at] % std::size(peers);
    const std::uint8_t advance = data[at + 1];
    now += std::chrono::milliseconds(advance) * 40;
    const std::size_t length = data[at + 2];
    at += 3;
    if (length > size - at) break;
    std::vector<std::uint8_t> in(data + at, data + at + length);
    at += length;
    takeDue();

    std::size_t n = 0;
    if (advance % 2 == 1 && !held.empty()) {
      gate.Closed(held.front());
      held.erase(held.begin());
    }
    if (const auto load = wire::CheckLoad(in)) {
      if (load->Kind == wire::MediaLoadOpen) wire::SetMediaToken(in, tokens[p]);
      const bool live = shared.Live.Live(peers[p].Addr, load->Session, wire::MediaToken(in));
      const LoadDecision d = gate.Open(in, peers[p].Addr, out);
      n = d.Reply;
      if (n > 0 && !live) std::abort();
      if ((n == 0) != (d.Verdict == LoadVerdict::Close)) std::abort();
      if (n > 0 && n != wire::kLoadRecordSize) std::abort();
      if (d.Verdict == LoadVerdict::Accept) held.push_back(d.Place);
      if (gate.Sessions() > loadSettings.MaxSessions || gate.Connections() != held.size()) {
        std::abort();
      }
    } else if (binding.Takes(in)) {
      if (wire::MediaToken(in)[0] == 1) wire::SetMediaToken(in, grants[p]);
      n = binding.Answer(in, peers[p], kLocal, now, out).Size;
      if (n > 0 && wire::BindingPhaseOf(std::span(out).first(n)) == wire::BindingPhase::Grant) {
        grants[p] = wire::MediaToken(std::span(out).first(n));
      }
    } else {
      const auto header = wire::ParseMedia(in);
      if (header && (header->Kind == wire::MediaData || header->Kind == wire::MediaStatsRequest)) {
        wire::SetMediaToken(in, tokens[p]);
      }
      const std::uint8_t arrived = data[at - length - 3] >> 2;
      const Reply reply = responder.Answer(
          in, peers[p], now, 0, out,
          arrived == wire::kMaxDSCP ? std::nullopt : std::optional<std::uint8_t>(arrived));
      n = reply.Size;
      if (reply.Dscp) {
        const auto echo = std::span<const std::uint8_t>(out).first(n);
        if (std::find(std::begin(kMarksAnswered), std::end(kMarksAnswered), *reply.Dscp) ==
                std::end(kMarksAnswered) ||
            n == 0 || out[5] != wire::MediaEcho || wire::MediaMarkSet(echo) != reply.Dscp) {
          std::abort();
        }
      }
      if (n > 0 && header && header->Kind == wire::MediaHello) {
        tokens[p] = wire::MediaToken(std::span(out).first(n));
      }
    }
    if (n > in.size()) std::abort();
    if (responder.Sessions() > kMaxSessions || shared.Open() > kMaxSessions) std::abort();
    if (binding.Pending() > kMaxPending || shared.LateAnswers.Taken() > kMaxPending) std::abort();
    if (advance == 0xFF) responder.Sweep(now);
  }
  responder.EndAll(now);
  binding.DropAll();
  for (const auto& place : held) gate.Closed(place);
  if (gate.Connections() != 0 || gate.Sessions() != 0 || shared.Live.Size() != 0) std::abort();
  if (shared.Open() != 0 || shared.LateAnswers.Taken() != 0) std::abort();
  return 0;
}
