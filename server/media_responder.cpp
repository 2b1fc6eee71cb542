#include "server/media_responder.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace kestralux::server {

struct MediaResponder::Session {
  wire::AddrPort peer;
  std::uint64_t id = 0;
  wire::Token token{};
  Clock::time_point start, lastSeen;
  std::optional<Clock::time_point> statsAnswered;  // first answered
  TokenBucket bucket;
  std::uint64_t echoes = 0;
  std::uint32_t received = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t helloReplies = 0;
  std::uint32_t statsReplies = 0;
  SeenWindow seen;
};

MediaResponder::MediaResponder(MediaSettings settings, Shared& shared, Counters& counters)
    : settings_(std::move(settings)),
      shared_(shared),
      counters_(counters),
      sessions_(0, KeyedHash{shared.HashKey}),
      byPeer_(0, KeyedHash{shared.HashKey}) {}

MediaResponder::~MediaResponder() = default;

std::size_t MediaResponder::SessionBytes() {
  // A node of each of the two maps (key, value, next pointer and cached
  // hash), a bucket pointer each at load factor 1, and a share of the
  // per-address count's node.
  return sizeof(Session) + sizeof(wire::Token) + 2 * sizeof(void*) + sizeof(PeerKey) +
         sizeof(wire::Token) + 2 * sizeof(void*) + 2 * sizeof(void*) + 48;
}

std::uint64_t MediaResponder::allowance() const {
  return std::uint64_t{settings_.RateLimit} * settings_.DurationLimit +
         static_cast<std::uint64_t>(bucketDepth());
}

MediaResponder::Session* MediaResponder::open(const PeerKey& key, const wire::Token& token,
                                              wire::AddrPort from, Clock::time_point now) {
  if (!shared_.Reserve(key.addr)) return nullptr;
  Session s;
  s.peer = from;
  s.id = key.session;
  s.token = token;
  s.start = s.lastSeen = now;
  s.bucket = TokenBucket{bucketDepth(), now};
  byPeer_.emplace(key, token);
  shared_.Live.Add(key.addr, key.session, token);
  counters_.Add(Count::SessionsOpened);
  return &sessions_.emplace(token, std::move(s)).first->second;
}

namespace {

std::string_view endReason(Count why) {
  switch (why) {
    case Count::SessionsEndedDone:
      return "done";
    case Count::SessionsEndedDuration:
      return "duration";
    case Count::SessionsEndedIdle:
      return "idle";
    default:
      return "stopped";
  }
}

// `reply`, the echo written in `echo`, with the marks test's fields: the mark
// its data packet arrived with, when known, and the one it asked for on the
// echo, when one of kMarksAnswered.
Reply markEcho(std::span<std::uint8_t> echo, std::optional<std::uint8_t> seen, Reply reply) {
  if (seen) wire::SetMediaMarkSeen(echo, static_cast<std::uint8_t>(*seen & wire::kMaxDSCP));
  if (const auto asked = wire::MediaMarkAsked(echo)) {
    const bool answered = std::ranges::find(kMarksAnswered, *asked) != std::end(kMarksAnswered);
    reply.Dscp = answered ? *asked : 0;
    wire::SetMediaMarkSet(echo, *reply.Dscp);
  }
  return reply;
}

}  // namespace

void MediaResponder::end(SessionMap::iterator it, Clock::time_point now, Count why) {
  counters_.Add(why);
  const Session& s = it->second;
  if (settings_.Log) {
    settings_.Log(fmt::format(
        "session {} packets={} duplicates={} duration={:.1f}s end={}", s.peer.String(), s.received,
        s.duplicates, std::chrono::duration<double>(now - s.start).count(), endReason(why)));
  }
  byPeer_.erase(PeerKey{s.peer.Addr, s.peer.Port, 0, s.id});
  shared_.Live.Remove(s.peer.Addr, s.id, s.token);
  shared_.Release(s.peer.Addr);
  sessions_.erase(it);
}

Reply MediaResponder::Answer(std::span<const std::uint8_t> in, wire::AddrPort from,
                             Clock::time_point now, std::int64_t wall, std::span<std::uint8_t> out,
                             std::optional<std::uint8_t> dscp) {
  const auto header = wire::CheckMedia(in);
  if (!header) {
    counters_.Add(Count::IgnoredMalformed);
    return {};
  }
  const PeerKey key{from.Addr, from.Port, 0, header->Session};

  if (header->Kind == wire::MediaHello) {
    // A retried hello gets the same token: the open session's, or the same
    // MAC. Nothing is stored for a hello.
    wire::Token token;
    bool full = false;
    if (auto known = byPeer_.find(key); known != byPeer_.end()) {
      Session& s = sessions_.find(known->second)->second;
      if (s.helloReplies++ >= kMaxControlReplies) {
        counters_.Add(Count::HellosLimited);
        return {};
      }
      token = s.token;
    } else {
      if (!shared_.TakeOpeningReply(from, now)) {
        counters_.Add(Count::HellosLimited);
        return {};
      }
      token = shared_.Token(key, shared_.Epoch(now));
      // A full server says so now, with nothing granted, rather than
      // dropping the stream later, which the customer would read as loss.
      full = !shared_.Room(key.addr);
    }
    const auto reply = out.first(wire::WriteMedia(out, wire::MediaHelloReply, header->Session));
    wire::SetMediaToken(reply, token);
    if (full) {
      wire::SetMediaLimits(reply, 0, 0);
    } else {
      wire::SetMediaLimits(reply, settings_.RateLimit, settings_.DurationLimit);
      // Offered only where a session can open: a full server's client would
      // find no session to load the line beside.
      if (settings_.LoadOffer > 0) wire::SetMediaLoadOffer(reply, settings_.LoadOffer);
    }
    wire::SetMediaInstance(reply, settings_.Instance);
    return {reply.size(), full ? Count::HellosFull : Count::HellosGranted};
  }

  if (header->Kind != wire::MediaData && header->Kind != wire::MediaStatsRequest) {
    counters_.Add(Count::IgnoredMalformed);
    return {};
  }
  // Only the peer that the token was made for gets answers: a spoofed
  // source cannot turn the server against someone else.
  const wire::Token token = wire::MediaToken(in);
  auto it = sessions_.find(token);
  Session* s = nullptr;
  if (it != sessions_.end()) {
    s = &it->second;
    if (s->id != header->Session || s->peer != from) {
      counters_.Add(Count::IgnoredBadToken);
      return {};
    }
  } else {
    if (!shared_.Valid(key, token, now)) {
      counters_.Add(Count::IgnoredBadToken);
      return {};
    }
    s = open(key, token, from, now);
    if (s == nullptr) {
      counters_.Add(Count::SessionsRefused);
      // Hellos make no place, so several from one address can all be
      // granted and the last of them find no room at its first packet. It
      // is told as a hello would have been: a hello reply granting nothing.
      // Its token shows the address gets our answers; the reply is shorter
      // than the packet and charged as a hello reply is.
      if (!shared_.TakeOpeningReply(from, now)) return {};
      const auto reply = out.first(wire::WriteMedia(out, wire::MediaHelloReply, header->Session));
      wire::SetMediaToken(reply, token);
      wire::SetMediaLimits(reply, 0, 0);
      wire::SetMediaInstance(reply, settings_.Instance);
      return {reply.size(), Count::HellosFull};
    }
  }
  s->lastSeen = now;

  if (header->Kind == wire::MediaStatsRequest) {
    if (s->statsReplies++ >= kMaxControlReplies) return {};
    if (!s->statsAnswered) s->statsAnswered = now;
    const auto reply = out.first(wire::WriteMedia(out, wire::MediaStatsReply, s->id));
    wire::SetMediaToken(reply, s->token);
    wire::SetMediaCounts(reply, s->received, s->duplicates);
    wire::SetMediaInstance(reply, settings_.Instance);
    return {reply.size()};
  }

  const std::uint32_t seq = wire::MediaSeq(in);
  // Beyond what the session was granted.
  if (seq >= std::uint64_t{settings_.RateLimit} * settings_.DurationLimit) return {};
  if (s->seen.Add(seq)) {
    ++s->received;
  } else {
    ++s->duplicates;
  }
  if (s->echoes >= allowance() || !s->bucket.Take(now, settings_.RateLimit, bucketDepth())) {
    return {};
  }
  ++s->echoes;

  std::copy(in.begin(), in.end(), out.begin());
  out[5] = wire::MediaEcho;
  wire::SetMediaServerTime(out, wall);
  wire::SetMediaServerCount(out, s->received);
  wire::SetMediaInstance(out.first(in.size()), settings_.Instance);
  return markEcho(out.first(in.size()), dscp, Reply{in.size(), Count::Echoes});
}

void MediaResponder::Sweep(Clock::time_point now) {
  const auto limit = std::chrono::seconds(settings_.DurationLimit) + settings_.Grace;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto next = std::next(it);
    const auto& answered = it->second.statsAnswered;
    if (answered && now - *answered >= settings_.AfterStats) {
      end(it, now, Count::SessionsEndedDone);
    } else if (now - it->second.start > limit) {
      end(it, now, Count::SessionsEndedDuration);
    } else if (now - it->second.lastSeen > settings_.Idle) {
      end(it, now, Count::SessionsEndedIdle);
    }
    it = next;
  }
}

void MediaResponder::EndAll(Clock::time_point now) {
  while (!sessions_.empty()) end(sessions_.begin(), now, Count::SessionsEndedStopped);
}

}  // namespace kestralux::server
