#include "server/binding_responder.hpp"

#include <algorithm>
#include <chrono>

namespace kestralux::server {

BindingResponder::BindingResponder(BindingSettings settings, Shared& shared, Counters& counters)
    : settings_(settings), shared_(shared), counters_(counters) {}

BindingResponder::~BindingResponder() {
  DropAll();
}

std::size_t BindingResponder::PendingBytes() {
  // A tree node is its colour and three links, then the value; the
  // allocator adds a header and rounds up to 16 bytes. The per-address
  // count's node (48 bytes) is shared by the address's answers, but each
  // address may have one answer only: its node, and up to two bucket links
  // of the hash table once it has grown, count in full.
  constexpr std::size_t kNode = 4 * sizeof(void*);
  constexpr std::size_t kAllocator = 16;
  constexpr std::size_t kBuckets = 2 * sizeof(void*);
  return kNode + sizeof(Late) + kAllocator + kNode + sizeof(Key) + kAllocator + 48 + kBuckets;
}

bool BindingResponder::Takes(std::span<const std::uint8_t> in) const {
  // Asked of every datagram on the media port, the stream's included: the
  // size and the kind byte turn those away before the header is checked.
  return settings_.MaxDelay != 0 && in.size() == wire::BindingSize(wire::MediaBindingRequest) &&
         in[5] == wire::MediaBindingRequest && wire::CheckBinding(in).has_value();
}

std::size_t BindingResponder::reply(std::span<std::uint8_t> out, std::uint64_t session,
                                    const wire::Token& token, std::uint16_t delay,
                                    std::uint16_t index, wire::BindingPhase phase,
                                    bool granted) const {
  const auto packet = out.first(wire::WriteBinding(out, wire::MediaBindingReply, session));
  wire::SetMediaToken(packet, token);
  wire::SetBindingDelay(packet, delay);
  wire::SetBindingIndex(packet, index);
  wire::SetBindingReply(packet, phase, granted, settings_.MaxDelay);
  wire::SetMediaInstance(packet, settings_.Instance);
  return packet.size();
}

bool BindingResponder::schedule(const Key& key, const wire::Token& token, std::uint32_t local,
                                std::uint16_t delay, Clock::time_point now) {
  if (keys_.contains(key)) return true;
  // A delay of 0 asks for no late answer; it is no refusal.
  if (delay == 0) return false;
  if (delay > settings_.MaxDelay) {
    counters_.Add(Count::BindingRefusedDelay);
    return false;
  }
  if (!shared_.LateAnswers.Reserve(key.addr)) {
    counters_.Add(Count::BindingRefusedFull);
    return false;
  }
  keys_.insert(key);
  byDue_.insert(Late{.due = now + std::chrono::seconds(delay),
                     .key = key,
                     .token = token,
                     .local = local,
                     .delay = delay});
  return true;
}

Reply BindingResponder::Answer(std::span<const std::uint8_t> in, wire::AddrPort from,
                               std::uint32_t local, Clock::time_point now,
                               std::span<std::uint8_t> out) {
  const auto header = wire::CheckBinding(in);
  if (settings_.MaxDelay == 0 || !header || header->Kind != wire::MediaBindingRequest) {
    counters_.Add(Count::IgnoredMalformed);
    return {};
  }
  const std::uint64_t session = header->Session;
  const wire::Token token = wire::MediaToken(in);
  const std::uint16_t delay = wire::BindingDelay(in);
  const std::uint16_t index = wire::BindingIndex(in);

  if (token == wire::Token{}) {
    // Nothing is stored for a grant; its token proves the address later.
    if (!shared_.TakeOpeningReply(from, now)) {
      counters_.Add(Count::BindingRefusedLimited);
      return {};
    }
    const auto granted = shared_.BindingToken(from.Addr, session, shared_.Epoch(now));
    return {reply(out, session, granted, delay, index, wire::BindingPhase::Grant, false),
            Count::BindingGrants};
  }
  // Checked before the reply budget is charged, so that requests spoofed
  // from someone's address with made-up tokens cannot spend it.
  if (!shared_.BindingValid(from.Addr, session, token, now)) {
    counters_.Add(Count::BindingRefusedToken);
    return {};
  }
  if (!shared_.TakeOpeningReply(from, now)) {
    counters_.Add(Count::BindingRefusedLimited);
    return {};
  }
  const bool granted = schedule({from.Addr, from.Port, index, session}, token, local, delay, now);
  return {reply(out, session, token, delay, index, wire::BindingPhase::AtOnce, granted),
          Count::BindingAtOnce};
}

std::optional<BindingResponder::Due> BindingResponder::TakeDue(Clock::time_point now,
                                                               std::span<std::uint8_t> out) {
  if (byDue_.empty() || byDue_.begin()->due > now) return std::nullopt;
  const Late late = *byDue_.begin();
  byDue_.erase(byDue_.begin());
  keys_.erase(late.key);
  shared_.LateAnswers.Release(late.key.addr);
  const std::size_t size = reply(out, late.key.session, late.token, late.delay, late.key.index,
                                 wire::BindingPhase::Late, true);
  return Due{.reply = {size, Count::BindingLate},
             .to = {late.key.addr, late.key.port},
             .local = late.local};
}

std::optional<Clock::time_point> BindingResponder::NextDue() const {
  if (byDue_.empty()) return std::nullopt;
  return byDue_.begin()->due;
}

void BindingResponder::DropAll() {
  for (const Late& late : byDue_) shared_.LateAnswers.Release(late.key.addr);
  byDue_.clear();
  keys_.clear();
}

}  // namespace kestralux::server
