#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "server/counts.hpp"
#include "server/limits.hpp"
#include "server/shared.hpp"
#include "wire/ipv4.hpp"
#include "wire/media.hpp"

// The binding test's responder of one worker, as pure code: it measures how
// long a NAT keeps an idle UDP mapping by answering a request once at once
// and once more after the delay the request names. It is given each request
// with its sender and the time, and asked for the answers due at a time; it
// opens no socket and reads no clock, so its tests drive it with a clock
// they advance by hand.
//
// It must not make the server a reflector or an amplifier. A request
// without a token gets only a token, made for the sender's address; only a
// request that returns that token from that address is answered at once and
// gets a late answer, to the address and port it came from, so only an
// address that receives the server's answers gets them. Every answer is 48
// bytes, smaller than the 64-byte request. Grants and answers at once are
// charged as hello replies are (Shared::TakeOpeningReply), per address and
// port and per address; late answers are not, which would shorten the
// lifetime measured, but each needs a request answered at once, and they
// are bounded in number per address and in all (Shared::LateAnswers),
// whatever the workers.
namespace kestralux::server {

struct BindingSettings {
  // The longest delay granted, in seconds. 0 turns the test off: binding
  // requests are left to the media responder, which ignores them as a
  // server without the test does.
  std::uint16_t MaxDelay = 600;
  // The server's instance number, in every answer (0: not told).
  std::uint64_t Instance = 0;
};

class BindingResponder {
 public:
  BindingResponder(BindingSettings settings, Shared& shared, Counters& counters);
  // Gives back the places of the answers still pending.
  ~BindingResponder();
  BindingResponder(const BindingResponder&) = delete;
  BindingResponder& operator=(const BindingResponder&) = delete;

  // Whether the datagram is this responder's: a binding request of its
  // size while the test is on. Everything else on the media port is the
  // media responder's.
  bool Takes(std::span<const std::uint8_t> in) const;

  // The answer at once to one binding request from `from`, which reached
  // the local address `local` (host order, 0: not known), received at `now`,
  // written into `out` (room for at least 48 bytes): a grant of the token,
  // or the answer at once, which says whether a late answer is pending.
  // Nothing for a request that is not one, a wrong token or an address over
  // its reply limit.
  Reply Answer(std::span<const std::uint8_t> in, wire::AddrPort from, std::uint32_t local,
               Clock::time_point now, std::span<std::uint8_t> out);

  // A late answer that has fallen due.
  struct Due {
    Reply reply;  // written into the room given to TakeDue
    wire::AddrPort to;
    std::uint32_t local = 0;  // the address its request reached, 0: not known
  };

  // Takes the earliest answer due at `now`, if any, and writes it into
  // `out` (room for at least 48 bytes). Its place is given back at once,
  // whether or not the system then sends it.
  std::optional<Due> TakeDue(Clock::time_point now, std::span<std::uint8_t> out);

  // When the earliest pending answer falls due; nothing when none is pending.
  std::optional<Clock::time_point> NextDue() const;

  // Drops every pending answer (the server stops).
  void DropAll();

  // Late answers pending in this responder.
  std::size_t Pending() const { return byDue_.size(); }

  // The most one pending answer costs in memory: the nodes of its two
  // sets, the allocator's share of each, and a share of the per-address
  // count's node.
  static std::size_t PendingBytes();

 private:
  // One late answer per request: a repeat while its answer is pending has
  // the same key.
  struct Key {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    std::uint16_t index = 0;
    std::uint64_t session = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Late {
    Clock::time_point due;
    Key key;
    wire::Token token{};
    std::uint32_t local = 0;
    std::uint16_t delay = 0;
  };
  struct EarlierDue {
    bool operator()(const Late& a, const Late& b) const {
      return std::tie(a.due, a.key) < std::tie(b.due, b.key);
    }
  };

  // Whether a late answer for `key` was scheduled now or is pending already.
  bool schedule(const Key& key, const wire::Token& token, std::uint32_t local, std::uint16_t delay,
                Clock::time_point now);
  std::size_t reply(std::span<std::uint8_t> out, std::uint64_t session, const wire::Token& token,
                    std::uint16_t delay, std::uint16_t index, wire::BindingPhase phase,
                    bool granted) const;

  const BindingSettings settings_;
  Shared& shared_;
  Counters& counters_;
  // Ordered trees rather than hash tables: their memory shrinks with them,
  // and keys a client chooses cannot make them slow.
  std::set<Late, EarlierDue> byDue_;
  std::set<Key> keys_;
};

}  // namespace kestralux::server
