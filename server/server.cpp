#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"

namespace kestralux::server {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

// Datagrams drained per wake-up before the loop yields to the other sockets.
constexpr int kBatch = 64;
// One byte more than any datagram we answer, so longer ones show as too long.
constexpr std::size_t kSIPReceiveSize = 4097;
// Answers a session gets to its hellos and statistics requests, however
// often it asks.
constexpr std::uint32_t kMaxControlReplies = 16;
// How many seconds of the session's rate its bucket holds, so a client that
// stalls and then catches up with a burst still gets every echo.
constexpr double kBucketSeconds = 5;

std::string_view methodOf(std::string_view startLine) {
  for (std::string_view m : {"OPTIONS", "REGISTER", "INVITE"}) {
    if (startLine.size() > m.size() && startLine.starts_with(m) && startLine[m.size()] == ' ') {
      return m;
    }
  }
  return {};
}

wire::AddrPort addrPort(const udp::endpoint& e) {
  return {e.address().to_v4().to_bytes(), e.port()};
}

struct TokenHash {
  std::size_t operator()(const wire::Token& t) const {
    std::uint64_t v;
    std::memcpy(&v, t.data(), sizeof v);  // the token is random: any 8 bytes hash well
    return v;
  }
};

struct HelloKey {
  std::uint32_t addr;
  std::uint16_t port;
  std::uint64_t session;
  friend bool operator==(const HelloKey&, const HelloKey&) = default;
};

struct HelloKeyHash {
  std::size_t operator()(const HelloKey& k) const {
    return std::hash<std::uint64_t>{}(k.session ^ (std::uint64_t{k.addr} << 16 | k.port));
  }
};

// Allows `rate` events a second on average and bursts of up to `depth`.
struct TokenBucket {
  double tokens;
  Clock::time_point last;

  bool take(Clock::time_point now, double rate, double depth) {
    tokens = std::min(depth, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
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
  std::vector<bool> seen;  // one bit per sequence number the session may use
};

}  // namespace

std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     const Faults& faults) {
  if (datagram.size() > static_cast<std::size_t>(wire::kMaxEchoLength)) return std::nullopt;
  auto msg = wire::ParseSIP(datagram);
  if (!msg) return std::nullopt;
  const std::string_view method = methodOf(msg->StartLine);
  if (method.empty() || faults.UnansweredMethods.contains(std::string(method))) return std::nullopt;
  const auto callIDs = msg->Values("call-id");
  if (callIDs.size() != 1) return std::nullopt;
  const std::string_view probeID = wire::ProbeIDOfCallID(callIDs[0].Value);
  if (probeID.empty()) return std::nullopt;

  std::vector<std::uint8_t> received(datagram.begin(), datagram.end());
  if (faults.Rewrite) faults.Rewrite(received);

  // A response as RFC 3261 (8.2.6) has it: the request's Via, From, Call-ID
  // and CSeq, its To with our tag, and a Content-Length. Middleboxes with a
  // SIP ALG drop responses that lack them. The tag comes from the request's
  // bytes, so a retransmitted request gets the same response.
  const std::size_t tag = std::hash<std::string_view>{}(
      {reinterpret_cast<const char*>(received.data()), received.size()});
  std::string head = "SIP/2.0 200 OK\r\n";
  for (const auto& h : msg->Headers) {
    if (h.Name == "via" || h.Name == "v" || h.Name == "from" || h.Name == "f" || h.Name == "cseq") {
      head += h.Raw + "\r\n";
    }
  }
  const auto to = msg->Values("to");
  std::string toValue = to.empty() ? "<sip:echo@invalid>" : to[0].Value;
  if (toValue.find(";tag=") == std::string::npos)
    toValue += fmt::format(";tag={:08x}", tag & 0xFFFFFFFF);
  head += "To: " + toValue + "\r\nCall-ID: " + callIDs[0].Value + "\r\n";

  const auto reply = [&](bool withCopy) {
    const std::string body = wire::BuildSIPEcho(probeID, seen, port, received, withCopy);
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Never send more than arrived: without the copy when it does not fit, and
  // nothing at all when even that is too long.
  std::string out = faults.OmitCopy ? std::string() : reply(true);
  if (out.empty() || out.size() > datagram.size()) out = reply(false);
  if (out.size() > datagram.size()) return std::nullopt;
  return out;
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& io, Config c)
      : config(std::move(c)), sip(io), alternate(io), media(io), sweep(io) {}

  Config config;
  udp::socket sip, alternate, media;
  std::uint16_t sipPort = 0, alternatePort = 0, mediaPort = 0;  // as bound
  asio::steady_timer sweep;
  bool stopped = false;

  std::unordered_map<wire::Token, Session, TokenHash> sessions;
  std::unordered_map<HelloKey, wire::Token, HelloKeyHash> hellos;
  std::unordered_map<std::uint32_t, std::size_t> sessionsPerAddress;
  std::unordered_map<std::uint32_t, TokenBucket> sipBuckets;

  std::uint64_t allowance() const {
    return std::uint64_t{config.RateLimit} * config.DurationLimit +
           static_cast<std::uint64_t>(mediaBucketDepth());
  }

  double mediaBucketDepth() const { return config.RateLimit * kBucketSeconds; }

  bool sipAllowed(std::uint32_t addr, Clock::time_point now) {
    auto it = sipBuckets.try_emplace(addr, TokenBucket{config.SIPBurst, now}).first;
    return it->second.take(now, config.SIPRate, config.SIPBurst);
  }

  // The session `from` opened with hello `key`, opened now if it is new and
  // there is room; nullptr when there is none.
  Session* helloSession(const HelloKey& key, const udp::endpoint& from, Clock::time_point now) {
    if (auto known = hellos.find(key); known != hellos.end()) {
      if (auto it = sessions.find(known->second); it != sessions.end()) return &it->second;
    }
    const auto perAddress = sessionsPerAddress.find(key.addr);
    const std::size_t fromAddress = perAddress == sessionsPerAddress.end() ? 0 : perAddress->second;
    if (sessions.size() >= config.MaxSessions || fromAddress >= config.MaxSessionsPerAddress) {
      return nullptr;
    }
    wire::Token token;
    if (!platform::RandomBytes(token)) return nullptr;
    Session s;
    s.peer = from;
    s.id = key.session;
    s.token = token;
    s.start = s.lastSeen = now;
    s.bucket = {mediaBucketDepth(), now};
    s.seen.resize(std::size_t{config.RateLimit} * config.DurationLimit);
    hellos.emplace(key, token);
    ++sessionsPerAddress[key.addr];
    return &sessions.emplace(token, std::move(s)).first->second;
  }

  void endSession(std::unordered_map<wire::Token, Session, TokenHash>::iterator it,
                  Clock::time_point now) {
    const Session& s = it->second;
    if (config.Log) {
      config.Log(fmt::format("session {}:{} packets={} duplicates={} duration={:.1f}s",
                             s.peer.address().to_string(), s.peer.port(), s.received, s.duplicates,
                             std::chrono::duration<double>(now - s.start).count()));
    }
    const std::uint32_t addr = s.peer.address().to_v4().to_uint();
    hellos.erase(HelloKey{addr, s.peer.port(), s.id});
    if (auto p = sessionsPerAddress.find(addr); p != sessionsPerAddress.end() && --p->second == 0) {
      sessionsPerAddress.erase(p);
    }
    sessions.erase(it);
  }

  // The reply to one media datagram, written into `out`; its size, or 0.
  std::size_t answerMedia(std::span<const std::uint8_t> in, const udp::endpoint& from,
                          std::span<std::uint8_t> out) {
    const auto header = wire::ParseMedia(in);
    if (!header) return 0;
    const auto now = Clock::now();
    const std::uint32_t addr = from.address().to_v4().to_uint();

    if (header->Kind == wire::MediaHello) {
      Session* s = helloSession({addr, from.port(), header->Session}, from, now);
      if (s == nullptr || s->helloReplies++ >= kMaxControlReplies) return 0;
      s->lastSeen = now;
      auto reply = wire::NewMedia(wire::MediaHelloReply, header->Session);
      wire::SetMediaToken(reply, s->token);
      wire::SetMediaLimits(reply, config.RateLimit, config.DurationLimit);
      std::copy(reply.begin(), reply.end(), out.begin());
      return reply.size();
    }

    if (header->Kind != wire::MediaData && header->Kind != wire::MediaStatsRequest) return 0;
    // Only the peer that opened the session, with its token, gets answers:
    // a spoofed source cannot turn the server against someone else.
    auto it = sessions.find(wire::MediaToken(in));
    if (it == sessions.end()) return 0;
    Session& s = it->second;
    if (s.id != header->Session || s.peer != from) return 0;
    s.lastSeen = now;

    if (header->Kind == wire::MediaStatsRequest) {
      if (config.Faults.DropStatsReplies || s.statsReplies++ >= kMaxControlReplies) return 0;
      auto reply = wire::NewMedia(wire::MediaStatsReply, s.id);
      wire::SetMediaToken(reply, s.token);
      wire::SetMediaCounts(reply, s.received, s.duplicates);
      std::copy(reply.begin(), reply.end(), out.begin());
      return reply.size();
    }

    const std::uint32_t seq = wire::MediaSeq(in);
    if (seq >= s.seen.size()) return 0;  // beyond what the session was granted
    if (s.seen[seq]) {
      ++s.duplicates;
    } else {
      s.seen[seq] = true;
      ++s.received;
    }
    if (s.echoes >= allowance() || !s.bucket.take(now, config.RateLimit, mediaBucketDepth())) {
      return 0;
    }
    ++s.echoes;

    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::copy(in.begin(), in.end(), out.begin());
    out[5] = wire::MediaEcho;
    wire::SetMediaServerTime(out, wall);
    wire::SetMediaServerCount(out, s.received);
    return in.size();
  }

  // What a responder sends back for one datagram: the reply's bytes, or
  // nothing. The bytes stay valid until the next call.
  using Answer = std::function<std::span<const std::uint8_t>(std::span<const std::uint8_t> datagram,
                                                             const udp::endpoint& from)>;

  // Answers what arrives on `socket` until it is closed. Each wake-up drains
  // at most kBatch datagrams, so a flood on one port cannot starve the others.
  asio::awaitable<void> serve(udp::socket& socket, std::size_t receiveSize, Answer answer) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(receiveSize);
    while (true) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_read, tupled);
      if (ec || stopped) co_return;
      for (int i = 0; i < kBatch; ++i) {
        udp::endpoint from;
        asio::error_code rec;
        const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, rec);
        if (rec == asio::error::would_block) break;
        if (rec || !from.address().is_v4()) continue;
        const auto reply = answer(std::span(buf).first(n), from);
        if (reply.empty()) continue;
        asio::error_code ignored;  // a reply that cannot go out now is a lost datagram
        socket.send_to(asio::buffer(reply.data(), reply.size()), from, 0, ignored);
      }
    }
  }

  Answer sipAnswer(std::uint16_t port, bool silent) {
    return [this, port, silent, reply = std::string()](
               std::span<const std::uint8_t> datagram,
               const udp::endpoint& from) mutable -> std::span<const std::uint8_t> {
      if (silent || !sipAllowed(from.address().to_v4().to_uint(), Clock::now())) return {};
      auto answer = AnswerSIP(datagram, addrPort(from), port, config.Faults);
      if (!answer) return {};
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
        if (now - it->second.start > limit || now - it->second.lastSeen > config.Idle) {
          endSession(it, now);
        }
        it = next;
      }
      // A source whose bucket has refilled is indistinguishable from a new one.
      std::erase_if(sipBuckets, [&](const auto& kv) {
        return std::chrono::duration<double>(now - kv.second.last).count() * config.SIPRate >=
               config.SIPBurst;
      });
    }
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
    while (!sessions.empty()) endSession(sessions.begin(), now);
  }
};

std::expected<std::unique_ptr<Server>, Error> Server::Start(asio::io_context& io, Config config) {
  auto state = std::make_shared<State>(io, std::move(config));
  const Config& c = state->config;
  const std::tuple<udp::socket*, std::uint16_t, std::uint16_t*> sockets[] = {
      {&state->sip, c.SIPPort, &state->sipPort},
      {&state->alternate, c.AlternatePort, &state->alternatePort},
      {&state->media, c.MediaPort, &state->mediaPort}};
  for (auto [socket, port, bound] : sockets) {
    asio::error_code ec, ignored;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(c.Listen, port), ec);
    if (!ec) socket->non_blocking(true, ec);
    // Room for bursts from many callers at once; the system may grant less.
    if (!ec) socket->set_option(udp::socket::receive_buffer_size(1 << 22), ignored);
    if (!ec) *bound = socket->local_endpoint(ec).port();
    if (ec) return std::unexpected(Error{fmt::format("cannot bind {}: {}", port, ec.message())});
  }
  asio::co_spawn(io,
                 state->serve(state->sip, kSIPReceiveSize,
                              state->sipAnswer(state->sipPort, c.Faults.SilentSIPPort)),
                 asio::detached);
  asio::co_spawn(io,
                 state->serve(state->alternate, kSIPReceiveSize,
                              state->sipAnswer(state->alternatePort, c.Faults.SilentAlternatePort)),
                 asio::detached);
  asio::co_spawn(io, state->serve(state->media, wire::kMediaReceiveSize, state->mediaAnswer()),
                 asio::detached);
  asio::co_spawn(io, state->sweepLoop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  state_->stop();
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

}  // namespace kestralux::server
