// libFuzzer target: the test server's media responder, which answers
// whatever the internet sends to its media port. The input is a sequence of
// datagrams, each from one of a few peers and some time after the one
// before, with a sweep now and then. Whatever arrives: no reply is longer
// than its datagram (the server must not amplify), and the sessions never
// outnumber the limit (memory stays bounded).
//
// Each record: peer (1 byte), time to advance in 40 ms steps (1 byte; 255
// also sweeps), length (1 byte), then that many bytes of datagram. A datagram that starts with the
// media header and is a data or statistics packet gets the token of the
// peer's last hello, so the fuzzer reaches past the token check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/media_responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux;
  using namespace kestralux::server;
  constexpr std::size_t kMaxSessions = 3;
  SharedLimits limits;
  limits.MaxSessions = kMaxSessions;
  limits.MaxSessionsPerAddress = 2;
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

  const wire::AddrPort peers[] = {
      {0x7F000001, 4000}, {0x7F000001, 4001}, {0x7F000002, 4000}, {0xC0000201, 5060}};
  wire::Token tokens[std::size(peers)] = {};
  std::vector<std::uint8_t> out(wire::kMediaReceiveSize);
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
    const auto header = wire::ParseMedia(in);
    if (header && (header->Kind == wire::MediaData || header->Kind == wire::MediaStatsRequest)) {
      wire::SetMediaToken(in, tokens[p]);
    }
    const std::size_t n = responder.Answer(in, peers[p], now, 0, out).Size;
    if (n > in.size()) std::abort();
    if (n > 0 && header && header->Kind == wire::MediaHello) {
      tokens[p] = wire::MediaToken(std::span(out).first(n));
    }
    if (responder.Sessions() > kMaxSessions || shared.Open() > kMaxSessions) std::abort();
    if (advance == 0xFF) responder.Sweep(now);
  }
  responder.EndAll(now);
  if (shared.Open() != 0) std::abort();
  return 0;
}
