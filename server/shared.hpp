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

// What the workers of one server share: the secret behind the hello and
// binding tokens, the counts of sessions and of pending late answers, and
// the per-source limits, all of which must hold however a source's
// datagrams are spread over the workers.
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

// Places taken in all and per address, for what the workers hold on behalf
// of an address: a place one worker takes counts against the limits of
// all, however the address's ports are spread over them. Safe from any
// thread; the lock is taken only to take or give back a place.
class Places {
 public:
  Places(std::size_t max, std::size_t maxPerAddress, SipKey hash)
      : max_(max), maxPerAddress_(maxPerAddress), perAddress_(0, KeyedHash{hash}) {}

  // Whether a place for `addr` would be found now. Reserves nothing.
  bool Room(std::uint32_t addr) const {
    std::lock_guard lock(mu_);
    if (closed_ || taken_ >= max_) return false;
    const auto p = perAddress_.find(addr);
    return p == perAddress_.end() || p->second < maxPerAddress_;
  }

  // Takes a place for `addr`, when there is room.
  bool Reserve(std::uint32_t addr) {
    std::lock_guard lock(mu_);
    auto& fromAddress = perAddress_[addr];
    if (closed_ || taken_ >= max_ || fromAddress >= maxPerAddress_) {
      if (fromAddress == 0) perAddress_.erase(addr);
      return false;
    }
    ++fromAddress;
    takenNow_.store(++taken_, std::memory_order_relaxed);
    return true;
  }

  // No place is found from now on, as if every one were taken; places
  // taken are still given back. Once it returns, Taken() only falls.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // Gives back a place taken for `addr`.
  void Release(std::uint32_t addr) {
    std::lock_guard lock(mu_);
    if (auto p = perAddress_.find(addr); p != perAddress_.end() && --p->second == 0) {
      perAddress_.erase(p);
    }
    takenNow_.store(--taken_, std::memory_order_relaxed);
  }

  // Places taken now (safe from any thread, without the lock).
  std::size_t Taken() const { return takenNow_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_, maxPerAddress_;
  mutable std::mutex mu_;  // guards the counts below
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::unordered_map<std::uint32_t, std::size_t, KeyedHash> perAddress_;
  std::atomic<std::size_t> takenNow_{0};
};

// The media sessions open now, over every worker, by address and session
// id: what a load connection's opening is checked against. The TCP side
// cannot use the session's port, which a NAT gives the client's TCP
// connections afresh, so the address and the token prove the peer. Written
// when a session opens and when it ends, never per packet; safe from any
// thread.
class LiveSessions {
 public:
  explicit LiveSessions(SipKey hash) : live_(0, KeyedHash{hash}) {}

  // A session from `addr` with id `session` opened with `token`. A second
  // session of the same address and id (another port) takes the entry over.
  void Add(std::uint32_t addr, std::uint64_t session, const wire::Token& token) {
    std::lock_guard lock(mu_);
    live_[Key{addr, 0, session}] = token;
  }

  // That session ended; an entry another session took over stays.
  void Remove(std::uint32_t addr, std::uint64_t session, const wire::Token& token) {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(Key{addr, 0, session}); it != live_.end() && it->second == token) {
      live_.erase(it);
    }
  }

  // Whether a session from `addr` with id `session` is open with `token`.
  // The tokens are compared in time that does not depend on where they
  // differ, so that timing the answer cannot find a token byte by byte.
  bool Live(std::uint32_t addr, std::uint64_t session, const wire::Token& token) const {
    std::lock_guard lock(mu_);
    const auto it = live_.find(Key{addr, 0, session});
    if (it == live_.end()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= it->second[i] ^ token[i];
    return diff == 0;
  }

  // Sessions listed now.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  struct Key {
    std::uint32_t addr = 0;
    std::uint32_t zero = 0;  // keeps every byte hashed defined
    std::uint64_t session = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  mutable std::mutex mu_;  // guards the map
  std::unordered_map<Key, wire::Token, KeyedHash> live_;
};

struct SharedLimits {
  std::size_t MaxSessions = 2000;
  std::size_t MaxSessionsPerAddress = 32;
  double SIPRate = 20, SIPBurst = 60;
  double SIPAddressRate = 200, SIPAddressBurst = 600;
  double HelloRate = 20, HelloBurst = 40;
  double HelloAddressRate = 2000, HelloAddressBurst = 1000;
  // Late answers of the binding test waiting to be sent, in all and towards
  // one address (a client uses at most 11 at once).
  std::size_t MaxPendingBindings = 65536;
  std::size_t MaxPendingBindingsPerAddress = 16;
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
        HelloSources(hash, limits.HelloRate, limits.HelloBurst, origin, limits.Slots),
        HelloAddresses(hash, limits.HelloAddressRate, limits.HelloAddressBurst, origin,
                       limits.Slots),
        LateAnswers(limits.MaxPendingBindings, limits.MaxPendingBindingsPerAddress, hash),
        Live(hash),
        tokenKey_(token),
        origin_(origin),
        sessions_(limits.MaxSessions, limits.MaxSessionsPerAddress, hash) {}

  const SipKey HashKey;  // for the workers' own keyed tables
  const SharedLimits Limits;
  // Valid SIP probes answered per source address and port, and per source
  // address; the replies of TakeOpeningReply, the same two ways.
  RateSlots SIPSources, SIPAddresses, HelloSources, HelloAddresses;
  // The binding test's late answers waiting to be sent.
  Places LateAnswers;
  // The media sessions open now, for the load connections' openings.
  LiveSessions Live;

  // Whether a reply that opens an exchange with `to` may be sent at `now`:
  // a hello reply, the binding test's grant or answer at once, or the word
  // that a granted session found no room. Each is smaller than its
  // request, so these limits stop no amplification; they bound what a
  // spoofed source can have sent to someone. First per address and port:
  // a spoofer cannot guess a client's port, so requests spoofed from its
  // address spend other ports' allowances. Then per address, with room for
  // many such requests, so that they leave the client answered. A reply
  // refused per port takes nothing from its address.
  bool TakeOpeningReply(wire::AddrPort to, Clock::time_point now) {
    const std::uint64_t addr = to.Addr;
    return HelloSources.Take(addr << 16 | to.Port, now) && HelloAddresses.Take(addr, now);
  }

  std::uint64_t Epoch(Clock::time_point now) const {
    return static_cast<std::uint64_t>((now - origin_) / kEpoch);
  }

  // The token for `key` in `epoch`: the epoch's low byte, then 15 bytes of
  // MAC. SipHash-2-4-128 rather than HMAC-SHA-256: a spoofed hello must cost
  // next to nothing, and 120 bits of a keyed PRF are beyond guessing.
  wire::Token Token(const PeerKey& key, std::uint64_t epoch) const {
    return mac(key, epoch, Use::Hello);
  }

  // Whether `t` is the token for `key` of this epoch or the one before.
  bool Valid(const PeerKey& key, const wire::Token& t, Clock::time_point now) const {
    return valid(key, t, now, Use::Hello);
  }

  // The binding test's token for session `session` from `addr` in `epoch`:
  // made for the address alone, since behind a NAT each of the client's
  // sockets has a public port of its own. Never a hello token, nor the
  // reverse, whatever the ports.
  wire::Token BindingToken(std::uint32_t addr, std::uint64_t session, std::uint64_t epoch) const {
    return mac(PeerKey{addr, 0, 0, session}, epoch, Use::Binding);
  }

  // Whether `t` is the binding token for `session` from `addr` of this
  // epoch or the one before.
  bool BindingValid(std::uint32_t addr, std::uint64_t session, const wire::Token& t,
                    Clock::time_point now) const {
    return valid(PeerKey{addr, 0, 0, session}, t, now, Use::Binding);
  }

  // Whether a session from `addr` would find room now. Reserves nothing, so
  // hellos spoofed from someone's address cannot lock them out.
  bool Room(std::uint32_t addr) const { return sessions_.Room(addr); }

  // Takes a place for a session from `addr`, when there is room.
  bool Reserve(std::uint32_t addr) { return sessions_.Reserve(addr); }

  // Gives back the place of a session from `addr`.
  void Release(std::uint32_t addr) { sessions_.Release(addr); }

  // Sessions open now, over every worker (safe from any thread).
  std::size_t Open() const { return sessions_.Taken(); }

  // Opens no session and schedules no late answer from now on, whichever
  // worker asks, as if the server were full: a hello is answered with
  // nothing granted, a binding request at once without a late answer.
  // What is open or pending is served to its end (the server drains).
  // Load connections are refused from then on too.
  void Close() {
    sessions_.Close();
    LateAnswers.Close();
    closed_.store(true, std::memory_order_relaxed);
  }

  // Whether Close was called (safe from any thread).
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // What a token is for. A binding token's MAC covers one byte more than a
  // hello token's, so the two never share an input.
  enum class Use : std::uint8_t { Hello, Binding };

  wire::Token mac(const PeerKey& key, std::uint64_t epoch, Use use) const {
    std::uint8_t msg[sizeof key + sizeof epoch + 1];
    std::memcpy(msg, &key, sizeof key);
    std::memcpy(msg + sizeof key, &epoch, sizeof epoch);
    msg[sizeof key + sizeof epoch] = static_cast<std::uint8_t>(use);
    const std::size_t length = use == Use::Hello ? sizeof msg - 1 : sizeof msg;
    const auto digest = SipHash24x128(tokenKey_, std::span(msg, length));
    wire::Token t;
    t[0] = static_cast<std::uint8_t>(epoch);
    std::copy(digest.begin(), digest.begin() + 15, t.begin() + 1);
    return t;
  }

  bool valid(const PeerKey& key, const wire::Token& t, Clock::time_point now, Use use) const {
    const std::uint64_t e = Epoch(now);
    for (std::uint64_t candidate : {e, e - 1}) {
      if (candidate <= e && static_cast<std::uint8_t>(candidate) == t[0] &&
          mac(key, candidate, use) == t) {
        return true;
      }
    }
    return false;
  }

  const SipKey tokenKey_;
  const Clock::time_point origin_;
  Places sessions_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestralux::server
