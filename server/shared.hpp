#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "server/limits.hpp"
#include "server/siphash.hpp"
#include "wire/ipv4.hpp"
#include "wire/media.hpp"

// What the workers of one server share: the secret behind the hello tokens,
// the session counts, and the per-source limits, which must hold however a
// source's datagrams are spread over the workers.
namespace kestralux::server {

// A hash keyed with the server's secret: a client that chooses the keys
// (session ids, tokens, addresses) cannot aim them at one bucket.
struct KeyedHash {
  SipKey key;
  template <typename T>
  std::size_t operator()(const T& value) const {
    static_assert(std::has_unique_object_representations_v<T>, "every byte of a key is hashed");
    return SipHash24(key, {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
  }
};

// A media session's key before it exists: the peer and its session id.
struct PeerKey {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  std::uint16_t zero = 0;  // keeps every byte hashed defined
  std::uint64_t session = 0;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

struct SharedLimits {
  std::size_t MaxSessions = 2000;
  std::size_t MaxSessionsPerAddress = 32;
  double SIPRate = 20, SIPBurst = 60;
  double SIPAddressRate = 200, SIPAddressBurst = 600;
  double HelloRate = 50, HelloBurst = 100;
  // Slots in each per-source table, a power of two; tests and fuzzers,
  // which build many, take a few.
  std::size_t Slots = RateSlots::kSlots;
};

// A hello's token is valid in the epoch it was made and the next one: long
// enough for a client's retries, short enough that a captured token soon
// stops opening sessions.
inline constexpr auto kEpoch = std::chrono::seconds(60);

class Shared {
 public:
  // `origin` is the earliest `now` the server will see.
  Shared(SipKey token, SipKey hash, const SharedLimits& limits, Clock::time_point origin)
      : HashKey(hash),
        Limits(limits),
        SIPSources(hash, limits.SIPRate, limits.SIPBurst, origin, limits.Slots),
        SIPAddresses(hash, limits.SIPAddressRate, limits.SIPAddressBurst, origin, limits.Slots),
        HelloTargets(hash, limits.HelloRate, limits.HelloBurst, origin, limits.Slots),
        tokenKey_(token),
        origin_(origin),
        perAddress_(0, KeyedHash{hash}) {}

  const SipKey HashKey;  // for the workers' own keyed tables
  const SharedLimits Limits;
  // Valid SIP probes answered per source address and port, per source
  // address, and hello replies towards one address.
  RateSlots SIPSources, SIPAddresses, HelloTargets;

  std::uint64_t Epoch(Clock::time_point now) const {
    return static_cast<std::uint64_t>((now - origin_) / kEpoch);
  }

  // The token for `key` in `epoch`: the epoch's low byte, then 15 bytes of
  // MAC. SipHash-2-4-128 rather than HMAC-SHA-256: a spoofed hello must cost
  // next to nothing, and 120 bits of a keyed PRF are beyond guessing.
  wire::Token Token(const PeerKey& key, std::uint64_t epoch) const {
    std::uint8_t msg[sizeof key + sizeof epoch];
    std::memcpy(msg, &key, sizeof key);
    std::memcpy(msg + sizeof key, &epoch, sizeof epoch);
    const auto mac = SipHash24x128(tokenKey_, msg);
    wire::Token t;
    t[0] = static_cast<std::uint8_t>(epoch);
    std::copy(mac.begin(), mac.begin() + 15, t.begin() + 1);
    return t;
  }

  // Whether `t` is the token for `key` of this epoch or the one before.
  bool Valid(const PeerKey& key, const wire::Token& t, Clock::time_point now) const {
    const std::uint64_t e = Epoch(now);
    for (std::uint64_t candidate : {e, e - 1}) {
      if (candidate <= e && static_cast<std::uint8_t>(candidate) == t[0] &&
          Token(key, candidate) == t) {
        return true;
      }
    }
    return false;
  }

  // Whether a session from `addr` would find room now. Reserves nothing, so
  // hellos spoofed from someone's address cannot lock them out.
  bool Room(std::uint32_t addr) const {
    std::lock_guard lock(mu_);
    if (sessions_ >= Limits.MaxSessions) return false;
    const auto p = perAddress_.find(addr);
    return p == perAddress_.end() || p->second < Limits.MaxSessionsPerAddress;
  }

  // Takes a place for a session from `addr`, when there is room.
  bool Reserve(std::uint32_t addr) {
    std::lock_guard lock(mu_);
    auto& fromAddress = perAddress_[addr];
    if (sessions_ >= Limits.MaxSessions || fromAddress >= Limits.MaxSessionsPerAddress) {
      if (fromAddress == 0) perAddress_.erase(addr);
      return false;
    }
    ++fromAddress;
    open_.store(++sessions_, std::memory_order_relaxed);
    return true;
  }

  // Gives back the place of a session from `addr`.
  void Release(std::uint32_t addr) {
    std::lock_guard lock(mu_);
    if (auto p = perAddress_.find(addr); p != perAddress_.end() && --p->second == 0) {
      perAddress_.erase(p);
    }
    open_.store(--sessions_, std::memory_order_relaxed);
  }

  // Sessions open now, over every worker (safe from any thread).
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const SipKey tokenKey_;
  const Clock::time_point origin_;
  mutable std::mutex mu_;  // guards the counts below; taken only to open or end a session
  std::size_t sessions_ = 0;
  std::unordered_map<std::uint32_t, std::size_t, KeyedHash> perAddress_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace kestralux::server
