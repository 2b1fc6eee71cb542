#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "server/counts.hpp"
#include "server/limits.hpp"
#include "server/shared.hpp"
#include "wire/media.hpp"

// The busy-line test's load connections, as pure code: whether a TCP
// connection on the media port's number may load the line, given the
// record it opened with and its peer's address, and the budget the
// downloads share. No socket and no clock: load_server.cpp does the I/O.
namespace kestralux::server {

using namespace std::chrono_literals;

struct LoadSettings {
  // The egress budget all downloads share, in Mbit/s; each download is
  // promised at least 1 Mbit/s of it, so it also bounds the downloads at
  // once. The server runs no load side at all when it is 0.
  std::uint32_t Mbps = 1000;
  // Seconds granted to a connection, after which the server closes it: the
  // client's longest phase is 10 s.
  std::uint16_t Seconds = 15;
  // Media sessions loading the line at once, in all.
  std::size_t MaxSessions = 16;
  // Connections at once of one session in one direction, and from one
  // address over all its sessions.
  std::size_t MaxPerSession = 8;
  std::size_t MaxPerAddress = 16;
  // How long a new connection has to send its opening record, and how many
  // may be waiting to at once, in all and from one address: a connection
  // proves nothing until then, so one address cannot hold every wait.
  Clock::duration OpenWithin = 2s;
  std::size_t MaxOpening = 256;
  std::size_t MaxOpeningPerAddress = 16;
  // The server's instance, which every reply carries.
  std::uint64_t Instance = 0;
};

// What an accepted connection holds until it is given back.
struct LoadPlace {
  std::uint32_t Addr = 0;
  std::uint64_t Session = 0;
  wire::LoadDirection Direction = wire::LoadDirection::Upload;
};

enum class LoadVerdict : std::uint8_t {
  Close,   // not a proven peer: closed without a word
  Refuse,  // the reply says why; then closed
  Accept,  // the reply grants Seconds; Place is held until LoadGate::Closed
};

struct LoadDecision {
  LoadVerdict Verdict = LoadVerdict::Close;
  std::size_t Reply = 0;  // bytes of reply written, 0 or wire::kLoadRecordSize
  wire::LoadStatus Status = wire::LoadStatus::Off;
  std::uint16_t Seconds = 0;
  LoadPlace Place;
};

// Admits load connections against the live media sessions of `shared` and
// the bounds of the settings. Counts each decision in `counters`. For one
// thread: the load side's.
class LoadGate {
 public:
  LoadGate(const LoadSettings& settings, Shared& shared, Counters& counters);

  // The decision on a connection from `addr` (host order) whose first bytes
  // are `opening`, with its reply written into `out` (room for
  // wire::kLoadRecordSize bytes). Only an opening that is a valid
  // MediaLoadOpen with the token of a session live now from `addr` gets a
  // reply, and that reply is the size of the opening.
  LoadDecision Open(std::span<const std::uint8_t> opening, std::uint32_t addr,
                    std::span<std::uint8_t> out);

  // Gives back the place of an accepted connection that has closed.
  void Closed(const LoadPlace& place);

  // Whether a new connection from `addr` may wait for its opening: false
  // (close it) when too many wait already, in all or from `addr`. One that
  // may holds its wait until Waited.
  bool Wait(std::uint32_t addr);
  void Waited(std::uint32_t addr);

  // Connections accepted and not yet closed, and the sessions they load.
  std::size_t Connections() const { return connections_; }
  std::size_t Sessions() const { return sessions_.size(); }

 private:
  struct SessionKey {
    std::uint32_t addr = 0;
    std::uint32_t zero = 0;  // keeps every byte hashed defined
    std::uint64_t session = 0;
    friend bool operator==(const SessionKey&, const SessionKey&) = default;
  };
  struct Held {
    std::size_t up = 0, down = 0;
  };

  LoadDecision refuse(wire::LoadStatus status, std::uint64_t session, std::span<std::uint8_t> out);

  const LoadSettings settings_;
  Shared& shared_;
  Counters& counters_;
  std::unordered_map<SessionKey, Held, KeyedHash> sessions_;
  std::unordered_map<std::uint32_t, std::size_t, KeyedHash> perAddress_;
  std::unordered_map<std::uint32_t, std::size_t, KeyedHash> waiting_;
  std::size_t waitingAll_ = 0;
  std::size_t connections_ = 0;
  std::size_t downloads_ = 0;
};

// The egress budget the downloads share: a token bucket of bytes. Taking is
// all or nothing, so a download writes whole chunks. For one thread.
class LoadBudget {
 public:
  // `mbps` Mbit/s, with room for bursts of `depth` bytes (at least the
  // largest Take); full at `origin`.
  LoadBudget(std::uint32_t mbps, std::size_t depth, Clock::time_point origin);

  // Takes `bytes` at `now` when the bucket holds them.
  bool Take(Clock::time_point now, std::size_t bytes);

  // When Take(`bytes`) would succeed, if nothing else took from the bucket
  // after `now`.
  Clock::time_point When(Clock::time_point now, std::size_t bytes) const;

 private:
  double level(Clock::time_point now) const;

  const double perSecond_;  // bytes
  const double depth_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace kestralux::server
