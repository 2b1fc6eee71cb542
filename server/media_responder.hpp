#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "server/counts.hpp"
#include "server/limits.hpp"
#include "server/shared.hpp"
#include "wire/media.hpp"

// The media responder of one worker: hellos, the echo of the stream and the
// statistics, as pure code. It is given each datagram with its sender and
// the time, and the time to sweep; it opens no socket and reads no clock, so
// its tests drive it with a clock they advance by hand.
namespace kestralux::server {

using namespace std::chrono_literals;

struct MediaSettings {
  std::uint16_t RateLimit = 50;      // packets per second granted to a session
  std::uint16_t DurationLimit = 60;  // seconds granted to a session
  // A session ends this long after its duration limit, or after this long
  // without a packet.
  Clock::duration Grace = 15s;
  Clock::duration Idle = 10s;
  // And this long after its statistics were first answered: the client is
  // done then, but may retry a request whose reply it lost (three tries,
  // 300 ms apart) and its last packets may still arrive.
  Clock::duration AfterStats = 2s;
  // The server's instance number, which every reply carries so that a
  // client can tell a restarted server from lost packets (0: not told).
  std::uint64_t Instance = 0;
  // The load budget in Mbit/s that granted hello replies offer to the
  // busy-line test (0: no offer, as from a server without the test).
  std::uint16_t LoadOffer = 0;
  // Receives one line per ended session; empty: silent.
  std::function<void(std::string_view)> Log;
};

// Answers a session gets to its hellos and statistics requests, however
// often it asks.
inline constexpr std::uint32_t kMaxControlReplies = 16;
// How many seconds of the session's rate its bucket holds, so a client that
// stalls and then catches up with a burst still gets every echo.
inline constexpr double kBucketSeconds = 5;
// The marks an echo is put under when its data packet asks: voice (EF),
// video (AF41), signalling (CS3) and none. Only these, so that nobody can
// have the server put its answers into a network's control classes.
inline constexpr std::uint8_t kMarksAnswered[] = {46, 34, 24, 0};

class MediaResponder {
 public:
  MediaResponder(MediaSettings settings, Shared& shared, Counters& counters);
  ~MediaResponder();
  MediaResponder(const MediaResponder&) = delete;
  MediaResponder& operator=(const MediaResponder&) = delete;

  // The reply to one datagram from `from`, received at `now`, written into
  // `out` (room for wire::kMediaReceiveSize bytes). `wall` is the wall clock
  // in nanoseconds since 1970, which echoes carry. A reply is never longer
  // than the datagram. `dscp` is the mark the datagram arrived with, when
  // the system told it: an echo then says so, and one whose data packet
  // asked for a mark gets it in Reply::Dscp if it is one of kMarksAnswered
  // (any other: unmarked).
  Reply Answer(std::span<const std::uint8_t> in, wire::AddrPort from, Clock::time_point now,
               std::int64_t wall, std::span<std::uint8_t> out,
               std::optional<std::uint8_t> dscp = std::nullopt);

  // Ends the sessions past their duration and grace, idle, or done since
  // their statistics were answered, at `now`.
  void Sweep(Clock::time_point now);

  // Ends every session (the server stops).
  void EndAll(Clock::time_point now);

  // Sessions of this worker.
  std::size_t Sessions() const { return sessions_.size(); }

  // The most one session costs in memory, map entries included.
  static std::size_t SessionBytes();

 private:
  struct Session;
  using SessionMap = std::unordered_map<wire::Token, Session, KeyedHash>;

  Session* open(const PeerKey& key, const wire::Token& token, wire::AddrPort from,
                Clock::time_point now);
  void end(SessionMap::iterator it, Clock::time_point now, Count why);
  std::uint64_t allowance() const;
  double bucketDepth() const { return settings_.RateLimit * kBucketSeconds; }

  const MediaSettings settings_;
  Shared& shared_;
  Counters& counters_;
  SessionMap sessions_;
  std::unordered_map<PeerKey, wire::Token, KeyedHash> byPeer_;
};

}  // namespace kestralux::server
