/*
 * Decides which load connections may run, and paces bytes with a token bucket. Wait and Waited
 * bracket the time a connection is only waiting; Open then checks its opening bytes, writes any
 * reply into the caller's buffer and, on acceptance, counts the connection by session, address and
 * direction. The Place it returns goes back to Closed, which undoes those counts. LoadBudget
 * shares no state with the gate: Take spends bytes, and When tells how long to hold off after a
 * refusal.
 */
#include "server/load_gate.hpp"

#include <algorithm>

namespace kestralux::server {

LoadGate::LoadGate(const LoadSettings& settings, Shared& shared, Counters& counters)
    : settings_(settings),
      shared_(shared),
      counters_(counters),
      sessions_(0, KeyedHash{shared.HashKey}),
      perAddress_(0, KeyedHash{shared.HashKey}),
      waiting_(0, KeyedHash{shared.HashKey}) {}

// The total is checked first, so a full gate adds no map entry for yet another address.
bool LoadGate::Wait(std::uint32_t addr) {
  if (waitingAll_ >= settings_.MaxOpening) return false;
  auto& fromAddress = waiting_[addr];
  if (fromAddress >= settings_.MaxOpeningPerAddress) return false;
  ++fromAddress;
  ++waitingAll_;
  return true;
}

// Call it once for each Wait that returned true: the total falls whether or not the address is
// found. The last one out erases its entry, so the map holds no idle addresses.
void LoadGate::Waited(std::uint32_t addr) {
  if (auto it = waiting_.find(addr); it != waiting_.end() && --it->second == 0) waiting_.erase(it);
  --waitingAll_;
}

// Takes no place, so no Closed may follow a refusal.
LoadDecision LoadGate::refuse(wire::LoadStatus status, std::uint64_t session,
                              std::span<std::uint8_t> out) {
  switch (status) {
    case wire::LoadStatus::Off:
      counters_.Add(Count::LoadRefusedOff);
      break;
    case wire::LoadStatus::Busy:
      counters_.Add(Count::LoadRefusedBusy);
      break;
    default:
      counters_.Add(Count::LoadRefusedTooMany);
      break;
  }
  // WriteLoad runs first and returns the length, which bounds the view the setters then fill in.
  const auto reply = out.first(wire::WriteLoad(out, wire::MediaLoadReply, session));
  wire::SetLoadReply(reply, status, 0);
  wire::SetMediaInstance(reply, settings_.Instance);
  return {.Verdict = LoadVerdict::Refuse,
          .Reply = reply.size(),
          .Status = status,
          .Seconds = 0,
          .Place = {}};
}

LoadDecision LoadGate::Open(std::span<const std::uint8_t> opening, std::uint32_t addr,
                            std::span<std::uint8_t> out) {
  const auto header = wire::CheckLoad(opening);
  // Whoever cannot show a live session's token from this address gets
  // nothing, not even a refusal: the address may be spoofed into a
  // handshake no more than into a datagram, but it has proved nothing.
  if (!header || header->Kind != wire::MediaLoadOpen ||
      !shared_.Live.Live(addr, header->Session, wire::MediaToken(opening))) {
    counters_.Add(Count::LoadUnproven);
    return {};
  }
  // Checked after the proof, so only a proven session learns that load is off.
  if (shared_.Closed()) return refuse(wire::LoadStatus::Off, header->Session, out);

  const auto direction = wire::LoadDirectionOf(opening);
  const bool download = direction == wire::LoadDirection::Download;
  // Closed builds the same key, 0 included; if the two differed, the entry would never be found
  // again.
  const SessionKey key{addr, 0, header->Session};
  // A lookup that inserts nothing, so a refused opening leaves no trace in the counts.
  const auto held = sessions_.find(key);
  // Each direction has its own count: a session at its limit of uploads may still open a download.
  const std::size_t ofSession =
      held == sessions_.end() ? 0 : (download ? held->second.down : held->second.up);
  const auto fromAddress = perAddress_.find(addr);
  if (ofSession >= settings_.MaxPerSession ||
      (fromAddress != perAddress_.end() && fromAddress->second >= settings_.MaxPerAddress)) {
    return refuse(wire::LoadStatus::TooMany, header->Session, out);
  }
  // The session limit holds back new sessions only. Downloads are also limited by number: with
  // Mbps at 100, the 101st at once is Busy, while uploads pass.
  if ((held == sessions_.end() && sessions_.size() >= settings_.MaxSessions) ||
      (download && downloads_ >= settings_.Mbps)) {
    return refuse(wire::LoadStatus::Busy, header->Session, out);
  }

  // Nothing can refuse from here on, so all the counts rise together.
  Held& h = sessions_[key];
  ++(download ? h.down : h.up);
  ++perAddress_[addr];
  ++connections_;
  downloads_ += download;
  counters_.Add(Count::LoadAccepted);
  const auto reply = out.first(wire::WriteLoad(out, wire::MediaLoadReply, header->Session));
  wire::SetLoadReply(reply, wire::LoadStatus::Accepted, settings_.Seconds);
  wire::SetMediaInstance(reply, settings_.Instance);
  return {.Verdict = LoadVerdict::Accept,
          .Reply = reply.size(),
          .Status = wire::LoadStatus::Accepted,
          .Seconds = settings_.Seconds,
          .Place = {addr, header->Session, direction}};
}

// Must run exactly once per accepted Open. A session's entry goes when both directions reach 0,
// which keeps sessions_.size() equal to the sessions in use, as Open's limit assumes.
void LoadGate::Closed(const LoadPlace& place) {
  const bool download = place.Direction == wire::LoadDirection::Download;
  if (auto it = sessions_.find(SessionKey{place.Addr, 0, place.Session}); it != sessions_.end()) {
    --(download ? it->second.down : it->second.up);
    if (it->second.up == 0 && it->second.down == 0) sessions_.erase(it);
  }
  if (auto it = perAddress_.find(place.Addr); it != perAddress_.end() && --it->second == 0) {
    perAddress_.erase(it);
  }
  --connections_;
  downloads_ -= download;
}

// Megabits become bytes: 8 Mbps is 1,000,000 bytes a second. The bucket starts full, so a burst of
// depth bytes can go at once.
LoadBudget::LoadBudget(std::uint32_t mbps, std::size_t depth, Clock::time_point origin)
    : perSecond_(mbps * 1e6 / 8),
      depth_(static_cast<double>(depth)),
      tokens_(depth_),
      last_(origin) {}

// Only computes, so When can ask without changing anything. A time before last_ adds nothing.
double LoadBudget::level(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min(depth_, tokens_ + std::max(0.0, elapsed) * perSecond_);
}

// All or nothing. The refill is stored even on a refusal, together with the time it was counted
// to, so no interval is credited twice. At 8 Mbps, 1 ms after the bucket was emptied, a Take of
// 1500 finds 1000, fails and leaves them there.
bool LoadBudget::Take(Clock::time_point now, std::size_t bytes) {
  const double available = level(now);
  if (now > last_) last_ = now;
  tokens_ = available;
  if (available < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

// In that example 500 bytes are missing, so the answer is 0.5 ms later. The cast rounds down, and
// the extra clock tick keeps the answer from falling just short. The bytes must not exceed the
// depth, which the level never passes.
Clock::time_point LoadBudget::When(Clock::time_point now, std::size_t bytes) const {
  const double missing = static_cast<double>(bytes) - level(now);
  if (missing <= 0) return now;
  return now +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::duration<double>(missing / perSecond_)) +
         Clock::duration(1);
}

}  // namespace kestralux::server
