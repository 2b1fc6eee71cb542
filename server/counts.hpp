#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestralux::server {

// What the server counts for its operators.
enum class Count : std::size_t {
  SessionsOpened,
  SessionsEndedDuration,  // ran past the duration granted and the grace
  SessionsEndedIdle,
  SessionsEndedDone,     // its statistics were answered and the client's retries had time
  SessionsEndedStopped,  // open when the server stopped
  SessionsRefused,       // a proven peer found the server, or its address, full
  Echoes,
  HellosGranted,
  HellosFull,             // answered with no rate and no duration: no room for a session
  HellosLimited,          // unanswered: too many replies towards that address or session
  BindingGrants,          // binding requests without a token, answered with one
  BindingAtOnce,          // binding requests with a valid token, answered at once
  BindingLate,            // late answers sent after the delay asked for
  BindingRefusedToken,    // unanswered: a token that is wrong, stale or another address's
  BindingRefusedFull,     // no late answer: no room for one, in all or towards the address
  BindingRefusedDelay,    // no late answer: a delay longer than the server's longest
  BindingRefusedLimited,  // unanswered: too many replies towards that address
  SIPAnswersStandard,
  SIPAnswersAlternate,
  SIPRefusedSource,  // over the limit of the source address and port
  SIPRefusedAddress,
  SIPRefusedBudget,
  IgnoredMalformed,    // neither a probe, an ACK nor a media packet we answer
  IgnoredBadToken,     // media with a token that is wrong, stale or another peer's
  IgnoredNotUnicast,   // sent to a broadcast or multicast address: no reply can leave from there
  LoadAccepted,        // load connections accepted
  LoadRefusedOff,      // refused: the server drains
  LoadRefusedBusy,     // refused: load sessions at once, or downloads the budget allows, used up
  LoadRefusedTooMany,  // refused: the session or its address holds all it may
  LoadUnproven,        // closed without a word: no opening, or no live session's token
  LoadBytesUp,         // bytes read from upload connections
  LoadBytesDown,       // bytes of zeros sent on download connections
  kCount
};
using Counts = std::array<std::uint64_t, static_cast<std::size_t>(Count::kCount)>;

// A responder's reply, written into the room it was given: its size (0: no
// reply) and what to count once the system has taken it. An answer the
// system refuses to send was never given, so it is not counted.
struct Reply {
  std::size_t Size = 0;
  Count OnSent = Count::kCount;  // kCount: nothing
  // The DSCP the reply leaves with; nothing: the socket's own (unmarked).
  std::optional<std::uint8_t> Dscp;
};

// One worker's counts: only the worker's thread adds, so adding is a plain
// load and store, and anyone may read them at any time.
class Counters {
 public:
  void Add(Count c, std::uint64_t by = 1) {
    auto& n = counts_[static_cast<std::size_t>(c)];
    n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  // Adds these counts to `sum`.
  void AddTo(Counts& sum) const {
    for (std::size_t i = 0; i < sum.size(); ++i) {
      sum[i] += counts_[i].load(std::memory_order_relaxed);
    }
  }

  std::uint64_t Get(Count c) const {
    return counts_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
  }

 private:
  // On a line of its own, away from what other workers touch.
  alignas(64) std::array<std::atomic<std::uint64_t>, std::tuple_size_v<Counts>> counts_{};
};

}  // namespace kestralux::server
