#include "server/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "server/datagrams.hpp"
#include "server/limits.hpp"
#include "server/sip_responder.hpp"
#include "server/siphash.hpp"
#include "wire/base64.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"

namespace kestralux::server {
namespace {

using asio::ip::udp;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

// Batches drained per wake-up before the loop yields to the other sockets.
constexpr int kRounds = 2;
// One byte more than any datagram we answer, so longer ones show as too long.
constexpr std::size_t kSIPReceiveSize = 4097;
// Answers a session gets to its hellos and statistics requests, however
// often it asks.
constexpr std::uint32_t kMaxControlReplies = 16;
// How many seconds of the session's rate its bucket holds, so a client that
// stalls and then catches up with a burst still gets every echo.
constexpr double kBucketSeconds = 5;

wire::AddrPort addrPort(const udp::endpoint& e) {
  return {e.address().to_v4().to_bytes(), e.port()};
}

// A hello's token is valid in the epoch it was made and the next one: long
// enough for a client's retries, short enough that a captured token soon
// stops opening sessions.
constexpr auto kEpoch = std::chrono::seconds(60);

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

struct PeerKey {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  std::uint16_t zero = 0;  // keeps every byte hashed defined
  std::uint64_t session = 0;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

struct Session {
  udp::endpoint peer;
  std::uint64_t id = 0;
  wire::Token token{};
  Clock::time_point start, lastSeen;
  TokenBucket bucket;
  std::uint64_t echoes = 0;
  std::uint32_t received = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t helloReplies = 0;
  std::uint32_t statsReplies = 0;
  SeenWindow seen;
};

// What every worker shares: the secret, the session limits, and the limits
// towards one address, which must hold however a source's datagrams are
// spread over the workers.
struct Shared {
  Shared(SipKey token, SipKey hash, const Config& c)
      : tokenKey(token),
        hashKey(hash),
        perAddress(0, KeyedHash{hash}),
        sipSources(hash, c.SIPRate, c.SIPBurst, origin),
        sipAddresses(hash, c.SIPAddressRate, c.SIPAddressBurst, origin),
        helloTargets(hash, c.HelloRate, c.HelloBurst, origin) {}

  SipKey tokenKey{}, hashKey{};
  Clock::time_point origin = Clock::now();
  std::mutex mu;  // guards the counts below; taken only to open or end a session
  std::size_t sessions = 0;
  std::unordered_map<std::uint32_t, std::size_t, KeyedHash> perAddress;
  std::atomic<std::size_t> open{0};
  RateSlots sipSources, sipAddresses, helloTargets;

  std::uint64_t epoch(Clock::time_point now) const {
    return static_cast<std::uint64_t>((now - origin) / kEpoch);
  }

  // The token for `key` in `epoch`: the epoch's low byte, then 15 bytes of
  // MAC. SipHash-2-4-128 rather than HMAC-SHA-256: a spoofed hello must cost
  // next to nothing, and 120 bits of a keyed PRF are beyond guessing.
  wire::Token token(const PeerKey& key, std::uint64_t epoch) const {
    std::uint8_t msg[sizeof key + sizeof epoch];
    std::memcpy(msg, &key, sizeof key);
    std::memcpy(msg + sizeof key, &epoch, sizeof epoch);
    const auto mac = SipHash24x128(tokenKey, msg);
    wire::Token t;
    t[0] = static_cast<std::uint8_t>(epoch);
    std::copy(mac.begin(), mac.begin() + 15, t.begin() + 1);
    return t;
  }

  bool valid(const PeerKey& key, const wire::Token& t, Clock::time_point now) const {
    const std::uint64_t e = epoch(now);
    for (std::uint64_t candidate : {e, e - 1}) {
      if (candidate <= e && static_cast<std::uint8_t>(candidate) == t[0] &&
          token(key, candidate) == t) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

std::size_t SessionBytes() {
  // A node of each of the two maps (key, value, next pointer and cached
  // hash), a bucket pointer each at load factor 1, and a share of the
  // per-address count's node.
  return sizeof(Session) + sizeof(wire::Token) + 2 * sizeof(void*) + sizeof(PeerKey) +
         sizeof(wire::Token) + 2 * sizeof(void*) + 2 * sizeof(void*) + 48;
}

std::size_t MemoryCeiling(const Config& c) {
  // The sockets' receive buffers are the kernel's, not counted here; the
  // per-source tables are shared by the workers.
  return 3 * RateSlots::kBytes + c.MaxSessions * SessionBytes();
}

std::expected<void, Error> CheckConfig(const Config& c) {
  if (c.Workers < 1 || c.Workers > 64)
    return std::unexpected(Error{"-workers must be between 1 and 64"});
  if (MemoryCeiling(c) > (std::size_t{256} << 20)) {
    return std::unexpected(Error{"-max-sessions, -workers: memory ceiling of 256 MiB exceeded"});
  }
  return {};
}

// One worker: its sockets, its sessions and its per-source tables.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& io, std::shared_ptr<const Config> c, std::shared_ptr<Shared> sh)
      : configHolder(std::move(c)),
        config(*configHolder),
        shared(std::move(sh)),
        sip(io),
        alternate(io),
        media(io),
        sweep(io),
        sessions(0, KeyedHash{shared->hashKey}),
        byPeer(0, KeyedHash{shared->hashKey}),
        sipBudget{budgetRate(), Clock::now()} {}

  std::shared_ptr<const Config> configHolder;  // outlives the Server for late completions
  const Config& config;
  std::shared_ptr<Shared> shared;
  udp::socket sip, alternate, media;
  std::uint16_t sipPort = 0, alternatePort = 0, mediaPort = 0;  // as bound
  asio::steady_timer sweep;
  bool stopped = false;

  std::unordered_map<wire::Token, Session, KeyedHash> sessions;
  std::unordered_map<PeerKey, wire::Token, KeyedHash> byPeer;
  TokenBucket sipBudget;
  // One stream for both SIP ports: they are served on this worker's thread.
  wire::Deflater deflater{config.SIPDeflateLevel};
  // Written by this worker's thread only, read by whoever asks for Counts;
  // on a line of their own, away from what other workers touch.
  alignas(64) std::array<std::atomic<std::uint64_t>, std::tuple_size_v<server::Counts>> counts{};

  void count(Count c) {
    auto& n = counts[static_cast<std::size_t>(c)];
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  double budgetRate() const {
    return std::max(1.0, config.SIPBudget / static_cast<double>(config.Workers));
  }

  std::uint64_t allowance() const {
    return std::uint64_t{config.RateLimit} * config.DurationLimit +
           static_cast<std::uint64_t>(mediaBucketDepth());
  }

  double mediaBucketDepth() const { return config.RateLimit * kBucketSeconds; }

  // Whether a session from `addr` would find room now. Reserves nothing, so
  // hellos spoofed from someone's address cannot lock them out.
  bool room(std::uint32_t addr) const {
    std::lock_guard lock(shared->mu);
    if (shared->sessions >= config.MaxSessions) return false;
    const auto p = shared->perAddress.find(addr);
    return p == shared->perAddress.end() || p->second < config.MaxSessionsPerAddress;
  }

  // Opens the session whose token `from` has just proved, when there is room.
  Session* openSession(const PeerKey& key, const wire::Token& token, const udp::endpoint& from,
                       Clock::time_point now) {
    {
      std::lock_guard lock(shared->mu);
      auto& fromAddress = shared->perAddress[key.addr];
      if (shared->sessions >= config.MaxSessions || fromAddress >= config.MaxSessionsPerAddress) {
        if (fromAddress == 0) shared->perAddress.erase(key.addr);
        return nullptr;
      }
      ++fromAddress;
      ++shared->sessions;
      shared->open.store(shared->sessions, std::memory_order_relaxed);
    }
    Session s;
    s.peer = from;
    s.id = key.session;
    s.token = token;
    s.start = s.lastSeen = now;
    s.bucket = TokenBucket{mediaBucketDepth(), now};
    byPeer.emplace(key, token);
    count(Count::SessionsOpened);
    return &sessions.emplace(token, std::move(s)).first->second;
  }

  void endSession(std::unordered_map<wire::Token, Session, KeyedHash>::iterator it,
                  Clock::time_point now, Count why) {
    count(why);
    const Session& s = it->second;
    if (config.Log) {
      config.Log(fmt::format("session {}:{} packets={} duplicates={} duration={:.1f}s",
                             s.peer.address().to_string(), s.peer.port(), s.received, s.duplicates,
                             std::chrono::duration<double>(now - s.start).count()));
    }
    const std::uint32_t addr = s.peer.address().to_v4().to_uint();
    byPeer.erase(PeerKey{addr, s.peer.port(), 0, s.id});
    {
      std::lock_guard lock(shared->mu);
      if (auto p = shared->perAddress.find(addr);
          p != shared->perAddress.end() && --p->second == 0) {
        shared->perAddress.erase(p);
      }
      --shared->sessions;
      shared->open.store(shared->sessions, std::memory_order_relaxed);
    }
    sessions.erase(it);
  }

  // The reply to one media datagram, written into `out`; its size, or 0.
  std::size_t answerMedia(std::span<const std::uint8_t> in, const udp::endpoint& from,
                          std::span<std::uint8_t> out) {
    const auto header = wire::ParseMedia(in);
    if (!header) {
      count(Count::IgnoredMalformed);
      return 0;
    }
    const auto now = Clock::now();
    const PeerKey key{from.address().to_v4().to_uint(), from.port(), 0, header->Session};

    if (header->Kind == wire::MediaHello) {
      // A retried hello gets the same token: the open session's, or the
      // same MAC. Nothing is stored for a hello.
      wire::Token token;
      bool full = false;
      if (auto known = byPeer.find(key); known != byPeer.end()) {
        Session& s = sessions.find(known->second)->second;
        if (s.helloReplies++ >= kMaxControlReplies) {
          count(Count::HellosLimited);
          return 0;
        }
        token = s.token;
      } else {
        if (!shared->helloTargets.Take(key.addr, now)) {
          count(Count::HellosLimited);
          return 0;
        }
        token = shared->token(key, shared->epoch(now));
        // A full server says so now, with nothing granted, rather than
        // dropping the stream later, which the customer would read as loss.
        full = !room(key.addr);
      }
      count(full ? Count::HellosFull : Count::HellosGranted);
      auto reply = wire::NewMedia(wire::MediaHelloReply, header->Session);
      wire::SetMediaToken(reply, token);
      if (full) {
        wire::SetMediaLimits(reply, 0, 0);
      } else {
        wire::SetMediaLimits(reply, config.RateLimit, config.DurationLimit);
      }
      std::copy(reply.begin(), reply.end(), out.begin());
      return reply.size();
    }

    if (header->Kind != wire::MediaData && header->Kind != wire::MediaStatsRequest) {
      count(Count::IgnoredMalformed);
      return 0;
    }
    // Only the peer that the token was made for gets answers: a spoofed
    // source cannot turn the server against someone else.
    const wire::Token token = wire::MediaToken(in);
    auto it = sessions.find(token);
    Session* s = nullptr;
    if (it != sessions.end()) {
      s = &it->second;
      if (s->id != header->Session || s->peer != from) {
        count(Count::IgnoredBadToken);
        return 0;
      }
    } else {
      if (!shared->valid(key, token, now)) {
        count(Count::IgnoredBadToken);
        return 0;
      }
      s = openSession(key, token, from, now);
      if (s == nullptr) {
        count(Count::SessionsRefused);
        return 0;
      }
    }
    s->lastSeen = now;

    if (header->Kind == wire::MediaStatsRequest) {
      if (config.Faults.DropStatsReplies || s->statsReplies++ >= kMaxControlReplies) return 0;
      auto reply = wire::NewMedia(wire::MediaStatsReply, s->id);
      wire::SetMediaToken(reply, s->token);
      wire::SetMediaCounts(reply, s->received, s->duplicates);
      std::copy(reply.begin(), reply.end(), out.begin());
      return reply.size();
    }

    const std::uint32_t seq = wire::MediaSeq(in);
    // Beyond what the session was granted.
    if (seq >= std::uint64_t{config.RateLimit} * config.DurationLimit) return 0;
    if (s->seen.Add(seq)) {
      ++s->received;
    } else {
      ++s->duplicates;
    }
    if (s->echoes >= allowance() || !s->bucket.Take(now, config.RateLimit, mediaBucketDepth())) {
      return 0;
    }
    ++s->echoes;
    count(Count::Echoes);

    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::copy(in.begin(), in.end(), out.begin());
    out[5] = wire::MediaEcho;
    wire::SetMediaServerTime(out, wall);
    wire::SetMediaServerCount(out, s->received);
    return in.size();
  }

  // What a responder sends back for one datagram: the reply's bytes, or
  // nothing. The bytes stay valid until the next call.
  using Answer = std::function<std::span<const std::uint8_t>(std::span<const std::uint8_t> datagram,
                                                             const udp::endpoint& from)>;

  // Answers what arrives on `socket` until it is closed, a batch at a time,
  // each reply from the address its request reached. Each wake-up drains at
  // most kRounds batches, so a flood on one port cannot starve the others; a
  // batch that is not full means the socket is drained, and nothing waits
  // for more to fill one (an echo's delay is what the customer measures).
  asio::awaitable<void> serve(udp::socket& socket, std::size_t receiveSize, Answer answer) {
    auto self = shared_from_this();
    Datagrams batch(receiveSize);
    while (true) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_read, tupled);
      if (ec || stopped) co_return;
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t arrived = batch.Receive(socket.native_handle());
        // Cut short or not IPv4: dropped unread.
        for (std::size_t i = batch.Count(); i < arrived; ++i) count(Count::IgnoredMalformed);
        for (std::size_t i = 0; i < batch.Count(); ++i) {
          const auto in = batch.Received(i);
          const auto reply = answer(in.data, in.from);
          if (!reply.empty()) batch.Queue(reply, in.from, in.to);
        }
        batch.Send(socket.native_handle());
        if (arrived < Datagrams::kBatch) break;
      }
    }
  }

  Answer sipAnswer(std::uint16_t port, bool silent) {
    return [this, port, silent, reply = std::string()](
               std::span<const std::uint8_t> datagram,
               const udp::endpoint& from) mutable -> std::span<const std::uint8_t> {
      if (silent) return {};
      // Parsing first: junk costs little and must not use up a real
      // client's allowance.
      const auto probe = ParseProbe(datagram, config.Faults);
      if (!probe) {
        // A client acknowledges each answered INVITE: expected, not junk.
        if (!IsACK(datagram)) count(Count::IgnoredMalformed);
        return {};
      }
      const auto now = Clock::now();
      // Per address and port, so that the clients of one office behind a
      // NAT do not share one allowance; per address with a higher limit,
      // so that answers towards one spoofed address stay bounded.
      const std::uint64_t addr = from.address().to_v4().to_uint();
      if (!shared->sipSources.Take(addr << 16 | from.port(), now)) {
        count(Count::SIPRefusedSource);
        return {};
      }
      if (!shared->sipAddresses.Take(addr, now)) {
        count(Count::SIPRefusedAddress);
        return {};
      }
      if (!sipBudget.Take(now, budgetRate(), budgetRate())) {
        count(Count::SIPRefusedBudget);
        return {};
      }
      auto answer = AnswerProbe(*probe, datagram, addrPort(from), port, config.Faults, deflater);
      if (!answer) {
        count(Count::IgnoredMalformed);  // too short to carry its own answer
        return {};
      }
      count(port == sipPort ? Count::SIPAnswersStandard : Count::SIPAnswersAlternate);
      reply = std::move(*answer);
      return {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()};
    };
  }

  Answer mediaAnswer() {
    return [this, reply = std::array<std::uint8_t, wire::kMediaReceiveSize>{}](
               std::span<const std::uint8_t> datagram,
               const udp::endpoint& from) mutable -> std::span<const std::uint8_t> {
      return std::span(reply).first(answerMedia(datagram, from, reply));
    };
  }

  asio::awaitable<void> sweepLoop() {
    auto self = shared_from_this();
    while (true) {
      sweep.expires_after(config.SweepEvery);
      auto [ec] = co_await sweep.async_wait(tupled);
      if (ec || stopped) co_return;
      const auto now = Clock::now();
      const auto limit = std::chrono::seconds(config.DurationLimit) + config.Grace;
      for (auto it = sessions.begin(); it != sessions.end();) {
        const auto next = std::next(it);
        if (now - it->second.start > limit) {
          endSession(it, now, Count::SessionsEndedDuration);
        } else if (now - it->second.lastSeen > config.Idle) {
          endSession(it, now, Count::SessionsEndedIdle);
        }
        it = next;
      }
    }
  }

  // Binds the three sockets; ports of 0 in `ports` are chosen by the system
  // and written back, so further workers bind the same ones.
  std::expected<void, Error> bind(std::array<std::uint16_t, 3>& ports) {
    const std::tuple<udp::socket*, std::uint16_t*> sockets[] = {
        {&sip, &sipPort}, {&alternate, &alternatePort}, {&media, &mediaPort}};
    for (std::size_t i = 0; i < 3; ++i) {
      auto [socket, bound] = sockets[i];
      asio::error_code ec, ignored;
      socket->open(udp::v4(), ec);
      if (!ec && config.Workers > 1) {
        const int one = 1;
        if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) !=
            0) {
          ec = asio::error_code(errno, asio::error::get_system_category());
        }
      }
      if (!ec && !Datagrams::EnableDestination(socket->native_handle())) {
        ec = asio::error_code(errno, asio::error::get_system_category());
      }
      if (!ec) socket->bind(udp::endpoint(config.Listen, ports[i]), ec);
      if (!ec) socket->non_blocking(true, ec);
      // Room for bursts from many callers at once; the system may grant less.
      if (!ec) socket->set_option(udp::socket::receive_buffer_size(1 << 22), ignored);
      if (!ec) *bound = socket->local_endpoint(ec).port();
      if (ec) {
        return std::unexpected(Error{fmt::format("cannot bind {}: {}", ports[i], ec.message())});
      }
      ports[i] = *bound;
    }
    return {};
  }

  void spawn(asio::io_context& io) {
    asio::co_spawn(io, serve(sip, kSIPReceiveSize, sipAnswer(sipPort, config.Faults.SilentSIPPort)),
                   asio::detached);
    asio::co_spawn(io,
                   serve(alternate, kSIPReceiveSize,
                         sipAnswer(alternatePort, config.Faults.SilentAlternatePort)),
                   asio::detached);
    asio::co_spawn(io, serve(media, wire::kMediaReceiveSize, mediaAnswer()), asio::detached);
    asio::co_spawn(io, sweepLoop(), asio::detached);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    sip.close(ignored);
    alternate.close(ignored);
    media.close(ignored);
    sweep.cancel();
    const auto now = Clock::now();
    while (!sessions.empty()) endSession(sessions.begin(), now, Count::SessionsEndedStopped);
  }
};

// A worker beyond the first: its own io_context, run on its own thread.
struct Server::Extra {
  asio::io_context io{1};
  std::shared_ptr<State> state;
  std::thread thread;
};

std::expected<std::unique_ptr<Server>, Error> Server::Start(asio::io_context& io, Config config) {
  if (auto ok = CheckConfig(config); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, 32> secret{};
  if (auto r = platform::RandomBytes(secret); !r) return std::unexpected(r.error());
  auto shared = std::make_shared<Shared>(SipKeyFromBytes(std::span(secret).first<16>()),
                                         SipKeyFromBytes(std::span(secret).last<16>()), config);

  std::unique_ptr<Server> server(new Server());
  server->config_ = std::make_shared<const Config>(std::move(config));
  const Config& c = *server->config_;
  std::array<std::uint16_t, 3> ports = {c.SIPPort, c.AlternatePort, c.MediaPort};
  server->state_ = std::make_shared<State>(io, server->config_, shared);
  if (auto ok = server->state_->bind(ports); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 1; i < c.Workers; ++i) {
    auto& extra = server->extras_.emplace_back(std::make_unique<Extra>());
    extra->state = std::make_shared<State>(extra->io, server->config_, shared);
    if (auto ok = extra->state->bind(ports); !ok) return std::unexpected(ok.error());
  }
  server->state_->spawn(io);
  for (auto& extra : server->extras_) {
    extra->state->spawn(extra->io);
    extra->thread = std::thread([e = extra.get()] { e->io.run(); });
  }
  return server;
}

Server::Server() = default;

Server::~Server() {
  Stop();
}

void Server::Stop() {
  if (state_) state_->stop();
  for (auto& extra : extras_) {
    if (!extra->thread.joinable()) continue;
    asio::post(extra->io, [s = extra->state] { s->stop(); });
    extra->thread.join();
  }
}

std::uint16_t Server::SIPPort() const {
  return state_->sipPort;
}
std::uint16_t Server::AlternatePort() const {
  return state_->alternatePort;
}
std::uint16_t Server::MediaPort() const {
  return state_->mediaPort;
}
std::size_t Server::Sessions() const {
  return state_->shared->open.load(std::memory_order_relaxed);
}

Counts Server::Counts() const {
  server::Counts sum{};
  const auto add = [&sum](const State& worker) {
    for (std::size_t i = 0; i < sum.size(); ++i) {
      sum[i] += worker.counts[i].load(std::memory_order_relaxed);
    }
  };
  add(*state_);
  for (const auto& extra : extras_) add(*extra->state);
  return sum;
}

}  // namespace kestralux::server
