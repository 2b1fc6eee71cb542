#include "server/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "server/answer_wrapper.hpp"
#include "server/binding_responder.hpp"
#include "server/datagrams.hpp"
#include "server/limits.hpp"
#include "server/load_server.hpp"
#include "server/media_responder.hpp"
#include "server/shared.hpp"
#include "server/sip_responder.hpp"
#include "server/siphash.hpp"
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

wire::AddrPort peerOf(const udp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

// The error of a bind that failed, naming the address as well as the port:
// on a host with several addresses the port alone does not tell which one
// was missing or taken.
Error bindFailed(const asio::ip::address_v4& address, std::uint16_t port,
                 const asio::error_code& ec) {
  return Error{fmt::format("cannot bind {}:{}: {}", address.to_string(), port, ec.message())};
}

// Lets a socket bind to one address before the host has it (a floating
// address, or one DHCP has still to give), so that a server started early
// answers there once it appears instead of failing at start. Not for the
// wildcard, which is always there.
asio::error_code allowAbsentAddress(udp::socket& socket, const asio::ip::address_v4& address) {
  const int one = 1;
  if (address.is_unspecified() ||
      ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one) == 0) {
    return {};
  }
  return asio::error_code(errno, asio::error::get_system_category());
}

// Fails when a socket is bound to `address` and `port` already. With
// SO_REUSEPORT a second server of the same user would join the port and
// silently take part of its traffic; a socket without it cannot bind where
// any other is bound, whatever that one's options.
std::expected<void, Error> checkUnserved(asio::io_context& io, const asio::ip::address_v4& address,
                                         std::uint16_t port) {
  if (port == 0) return {};
  udp::socket probe(io);
  asio::error_code ec;
  probe.open(udp::v4(), ec);
  if (!ec) ec = allowAbsentAddress(probe, address);
  if (!ec) probe.bind(udp::endpoint(address, port), ec);
  if (ec) return std::unexpected(bindFailed(address, port, ec));
  return {};
}

// A new instance number: random, so that a restarted server never tells
// its clients the number of the one before; never 0, which on the wire
// means "not told".
std::expected<std::uint64_t, Error> drawInstance() {
  std::uint64_t instance = 0;
  while (instance == 0) {
    std::array<std::uint8_t, sizeof instance> bytes{};
    if (auto r = platform::RandomBytes(bytes); !r) return std::unexpected(r.error());
    std::memcpy(&instance, bytes.data(), sizeof instance);
  }
  return instance;
}

std::int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The program's own server: each port answers straight from the responders.
class Unwrapped final : public AnswerWrapper {
 public:
  PortAnswer Wrap(PortRole, PortAnswer answer) override { return answer; }
};

}  // namespace

std::size_t MemoryCeiling(const Config& c) {
  // The sockets' receive buffers are the kernel's, not counted here; the
  // per-source tables and the count of pending late answers are shared by
  // the workers.
  const std::size_t pending = c.MaxBindingDelay > 0 ? c.MaxPendingBindings : 0;
  return 4 * RateSlots::kBytes + c.MaxSessions * MediaResponder::SessionBytes() +
         pending * BindingResponder::PendingBytes();
}

std::expected<void, Error> CheckConfig(const Config& c) {
  if (c.Workers < 1 || c.Workers > 64)
    return std::unexpected(Error{"-workers must be between 1 and 64"});
  if (MemoryCeiling(c) > (std::size_t{256} << 20)) {
    return std::unexpected(
        Error{"-max-sessions, -max-bindings-pending: memory ceiling of 256 MiB exceeded"});
  }
  return {};
}

// One worker: its sockets, its responders and its counts. The responders
// decide; this is where the sockets and the clocks are.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& io, std::shared_ptr<const Config> c, std::shared_ptr<Shared> sh,
        std::uint64_t instance)
      : configHolder(std::move(c)),
        config(*configHolder),
        shared(std::move(sh)),
        sip(io),
        alternate(io),
        media(io),
        sweep(io),
        late(io),
        drainLimit(io),
        sipResponder(SIPSettings{.Budget = config.SIPBudgetPerWorker,
                                 .DeflateLevel = config.SIPDeflateLevel},
                     *shared, counters, Clock::now()),
        mediaResponder(MediaSettings{.RateLimit = config.RateLimit,
                                     .DurationLimit = config.DurationLimit,
                                     .Grace = config.Grace,
                                     .Idle = config.Idle,
                                     .AfterStats = config.AfterStats,
                                     .Instance = instance,
                                     .LoadOffer = static_cast<std::uint16_t>(
                                         std::min<std::uint32_t>(config.MaxLoadMbps, 65535)),
                                     .Log = config.Log},
                       *shared, counters),
        bindingResponder(BindingSettings{.MaxDelay = config.MaxBindingDelay, .Instance = instance},
                         *shared, counters) {}

  std::shared_ptr<const Config> configHolder;  // outlives the Server for late completions
  const Config& config;
  std::shared_ptr<Shared> shared;
  udp::socket sip, alternate, media;
  std::uint16_t sipPort = 0, alternatePort = 0, mediaPort = 0;  // as bound
  asio::steady_timer sweep;
  // Set to when the earliest late answer falls due.
  asio::steady_timer late;
  bool stopped = false;
  // The first worker's, while the server drains: what runs when it has
  // drained, and the longest it waits for that.
  bool draining = false;
  std::function<void()> drained;
  asio::steady_timer drainLimit;

  // When the datagram being answered arrived, on the wall clock: the
  // system's stamp, or the batch's reading when there is none. An echo
  // carries it, so that time spent queued in this server is not taken for
  // the network's.
  std::int64_t arrivalWall = 0;

  Counters counters;
  // One responder for both SIP ports: they are served on this worker's thread.
  SIPResponder sipResponder;
  MediaResponder mediaResponder;
  BindingResponder bindingResponder;

  // Answers what arrives on `socket` until it is closed, a batch at a time,
  // each reply from the address its request reached, and counted once the
  // system has taken it. Each wake-up drains at most kRounds batches, so a
  // flood on one port cannot starve the others; a batch that is not full
  // means the socket is drained, and nothing waits for more to fill one (an
  // echo's delay is what the customer measures).
  asio::awaitable<void> serve(udp::socket& socket, std::size_t receiveSize, PortAnswer answer) {
    Datagrams batch(receiveSize);
    std::array<Count, Datagrams::kBatch> onSent{};
    while (true) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_read, tupled);
      if (ec || stopped) co_return;
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t arrived = batch.Receive(socket.native_handle());
        const std::int64_t batchWall = wallNanoseconds();
        counters.Add(Count::IgnoredNotUnicast, batch.NotUnicast());
        // Cut short or not IPv4: dropped unread.
        counters.Add(Count::IgnoredMalformed, arrived - batch.Count() - batch.NotUnicast());
        std::size_t queued = 0;
        for (std::size_t i = 0; i < batch.Count(); ++i) {
          const auto in = batch.Received(i);
          arrivalWall = in.arrival.value_or(batchWall);
          const Reply reply =
              answer(in.data, peerOf(in.from), in.to.to_uint(), in.dscp, batch.Room());
          if (reply.Size > 0) {
            batch.Queue(reply.Size, in.from, in.to, reply.Dscp);
            onSent[queued++] = reply.OnSent;
          }
        }
        batch.Send(socket.native_handle());
        for (std::size_t i = 0; i < queued; ++i) {
          if (batch.Sent(i) && onSent[i] != Count::kCount) counters.Add(onSent[i]);
        }
        if (arrived < Datagrams::kBatch) break;
      }
    }
  }

  PortAnswer sipAnswer(server::SIPPort port) {
    return [this, port](std::span<const std::uint8_t> datagram, wire::AddrPort from, std::uint32_t,
                        std::optional<std::uint8_t>, std::span<std::uint8_t> out) {
      return sipResponder.Answer(datagram, from, port, Clock::now(), out);
    };
  }

  PortAnswer mediaAnswer() {
    return [this](std::span<const std::uint8_t> datagram, wire::AddrPort from, std::uint32_t to,
                  std::optional<std::uint8_t> dscp, std::span<std::uint8_t> out) {
      if (!bindingResponder.Takes(datagram)) {
        return mediaResponder.Answer(datagram, from, Clock::now(), arrivalWall, out, dscp);
      }
      const Reply reply = bindingResponder.Answer(datagram, from, to, Clock::now(), out);
      // A late answer due before the one the timer waits for moves it.
      if (const auto due = bindingResponder.NextDue(); due && *due < late.expiry()) {
        late.expires_at(*due);
      }
      return reply;
    };
  }

  // Sends the late answers of the binding test as they fall due, from the
  // media socket and the address each one's request reached. A batch at a
  // time: when more are due, the timer fires again at once, after whatever
  // else waits on this worker. A wait cut short by mediaAnswer moving the
  // timer starts again towards the new time.
  asio::awaitable<void> lateLoop() {
    Datagrams batch(wire::kMediaReceiveSize);
    std::array<Count, Datagrams::kBatch> onSent{};
    while (true) {
      late.expires_at(bindingResponder.NextDue().value_or(Clock::time_point::max()));
      auto [ec] = co_await late.async_wait(tupled);
      if (stopped) co_return;
      if (ec) continue;
      const auto now = Clock::now();
      std::size_t queued = 0;
      while (queued < Datagrams::kBatch) {
        const auto due = bindingResponder.TakeDue(now, batch.Room());
        if (!due) break;
        batch.Queue(due->reply.Size,
                    udp::endpoint(asio::ip::address_v4(due->to.Addr), due->to.Port),
                    asio::ip::address_v4(due->local));
        onSent[queued++] = due->reply.OnSent;
      }
      if (queued == 0) continue;
      batch.Send(media.native_handle());
      for (std::size_t i = 0; i < queued; ++i) {
        if (batch.Sent(i)) counters.Add(onSent[i]);
      }
    }
  }

  asio::awaitable<void> sweepLoop() {
    while (true) {
      sweep.expires_after(config.SweepEvery);
      auto [ec] = co_await sweep.async_wait(tupled);
      if (ec || stopped) co_return;
      mediaResponder.Sweep(Clock::now());
      // Sessions end only in a sweep, and none opens while the server
      // drains: the first worker's next sweep after the last one ended, on
      // whichever worker, finds none open.
      if (drained && shared->Open() == 0) endDrain();
    }
  }

  // The first worker only.
  void drain(Clock::duration limit, std::function<void()> then) {
    if (stopped || draining) return;
    draining = true;
    shared->Close();
    drained = std::move(then);
    drainLimit.expires_after(limit);
    drainLimit.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->endDrain();
    });
    // Told after this call returns, not from within it.
    if (shared->Open() == 0)
      asio::post(sweep.get_executor(), [self = shared_from_this()] { self->endDrain(); });
  }

  void endDrain() {
    if (stopped || !drained) return;
    drainLimit.cancel();
    std::exchange(drained, nullptr)();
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
      // Bound to every address, a socket must be told where each datagram
      // went to answer from there; bound to one, it answers from that one
      // and is spared the control messages.
      if (!ec && config.Listen.is_unspecified() &&
          !Datagrams::EnableDestination(socket->native_handle())) {
        ec = asio::error_code(errno, asio::error::get_system_category());
      }
      if (!ec) ec = allowAbsentAddress(*socket, config.Listen);
      // The marks test reads the mark each media datagram arrived with; a
      // system that will not tell leaves the echoes saying nothing of it.
      if (!ec && socket == &media) Datagrams::EnableMarks(socket->native_handle());
      // An echo's server time is the datagram's arrival, not when its batch
      // was answered; a system that will not tell leaves the batch's time.
      if (!ec && socket == &media) Datagrams::EnableArrivalTimes(socket->native_handle());
      if (!ec) socket->bind(udp::endpoint(config.Listen, ports[i]), ec);
      if (!ec) socket->non_blocking(true, ec);
      // Room for bursts from many callers at once; the system may grant less.
      if (!ec) socket->set_option(udp::socket::receive_buffer_size(1 << 22), ignored);
      if (!ec) *bound = socket->local_endpoint(ec).port();
      if (ec) return std::unexpected(bindFailed(config.Listen, ports[i], ec));
      ports[i] = *bound;
    }
    return {};
  }

  // Each coroutine owns the worker from its spawn: it is captured in the
  // function Asio keeps until the coroutine ends. Each port's answer is
  // wrapped here, once.
  void spawn(asio::io_context& io, AnswerWrapper& wrapper) {
    const auto self = shared_from_this();
    const auto serveWith = [&](udp::socket& socket, std::size_t receiveSize, PortRole role,
                               PortAnswer answer) {
      asio::co_spawn(
          io,
          [self, &socket, receiveSize, answer = wrapper.Wrap(role, std::move(answer))] {
            return self->serve(socket, receiveSize, answer);
          },
          asio::detached);
    };
    serveWith(sip, kSIPReceiveSize, PortRole::SIP,
              sipAnswer(server::SIPPort{.Number = sipPort, .Alternate = false}));
    serveWith(alternate, kSIPReceiveSize, PortRole::Alternate,
              sipAnswer(server::SIPPort{.Number = alternatePort, .Alternate = true}));
    serveWith(media, wire::kMediaReceiveSize, PortRole::Media, mediaAnswer());
    asio::co_spawn(
        io, [self] { return self->sweepLoop(); }, asio::detached);
    asio::co_spawn(
        io, [self] { return self->lateLoop(); }, asio::detached);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    sip.close(ignored);
    alternate.close(ignored);
    media.close(ignored);
    sweep.cancel();
    late.cancel();
    drainLimit.cancel();
    mediaResponder.EndAll(Clock::now());
    bindingResponder.DropAll();
  }
};

// A worker beyond the first: its own io_context, run on its own thread.
struct Server::Extra {
  asio::io_context io{1};
  std::shared_ptr<State> state;
  std::thread thread;
};

std::expected<std::unique_ptr<Server>, Error> Server::Start(asio::io_context& io, Config config) {
  Unwrapped unwrapped;
  return Start(io, std::move(config), unwrapped);
}

std::expected<std::unique_ptr<Server>, Error> Server::Start(asio::io_context& io, Config config,
                                                            AnswerWrapper& wrapper) {
  if (auto ok = CheckConfig(config); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, 32> secret{};
  if (auto r = platform::RandomBytes(secret); !r) return std::unexpected(r.error());
  const auto instance = drawInstance();
  if (!instance) return std::unexpected(instance.error());
  const SharedLimits limits{.MaxSessions = config.MaxSessions,
                            .MaxSessionsPerAddress = config.MaxSessionsPerAddress,
                            .SIPRate = config.SIPRate,
                            .SIPBurst = config.SIPBurst,
                            .SIPAddressRate = config.SIPAddressRate,
                            .SIPAddressBurst = config.SIPAddressBurst,
                            .HelloRate = config.HelloRate,
                            .HelloBurst = config.HelloBurst,
                            .HelloAddressRate = config.HelloAddressRate,
                            .HelloAddressBurst = config.HelloAddressBurst,
                            .MaxPendingBindings = config.MaxPendingBindings,
                            .MaxPendingBindingsPerAddress = config.MaxPendingBindingsPerAddress};
  auto shared =
      std::make_shared<Shared>(SipKeyFromBytes(std::span(secret).first<16>()),
                               SipKeyFromBytes(std::span(secret).last<16>()), limits, Clock::now());

  std::unique_ptr<Server> server(new Server());
  server->config_ = std::make_shared<const Config>(std::move(config));
  server->instance_ = *instance;
  const Config& c = *server->config_;
  std::array<std::uint16_t, 3> ports = {c.SIPPort, c.AlternatePort, c.MediaPort};
  for (const std::uint16_t port : ports) {
    // A port the system chooses is nobody else's.
    if (port == 0) continue;
    auto claim = PortClaim::Take(c.Listen, port);
    if (!claim) return std::unexpected(claim.error());
    server->claims_.push_back(std::move(*claim));
  }
  for (const std::uint16_t port : ports) {
    if (auto ok = checkUnserved(io, c.Listen, port); !ok) return std::unexpected(ok.error());
  }
  server->state_ = std::make_shared<State>(io, server->config_, shared, *instance);
  if (auto ok = server->state_->bind(ports); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 1; i < c.Workers; ++i) {
    auto& extra = server->extras_.emplace_back(std::make_unique<Extra>());
    extra->state = std::make_shared<State>(extra->io, server->config_, shared, *instance);
    if (auto ok = extra->state->bind(ports); !ok) return std::unexpected(ok.error());
  }
  if (c.MaxLoadMbps > 0) {
    auto load = LoadServer::Start(c.Listen, server->state_->mediaPort,
                                  LoadSettings{.Mbps = c.MaxLoadMbps,
                                               .Seconds = c.LoadSeconds,
                                               .MaxSessions = c.MaxLoadSessions,
                                               .Instance = *instance},
                                  shared);
    if (!load) return std::unexpected(load.error());
    server->load_ = std::move(*load);
  }
  server->state_->spawn(io, wrapper);
  for (auto& extra : server->extras_) {
    extra->state->spawn(extra->io, wrapper);
    extra->thread = std::thread([e = extra.get()] { e->io.run(); });
  }
  return server;
}

Server::Server() = default;

Server::~Server() {
  Stop();
}

void Server::Drain(Clock::duration limit, std::function<void()> drained) {
  if (state_) state_->drain(limit, std::move(drained));
}

void Server::Stop() {
  if (load_) load_->Stop();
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
std::uint64_t Server::Instance() const {
  return instance_;
}
std::size_t Server::Sessions() const {
  return state_->shared->Open();
}
std::size_t Server::PendingBindings() const {
  return state_->shared->LateAnswers.Taken();
}

Counts Server::Counts() const {
  server::Counts sum{};
  state_->counters.AddTo(sum);
  for (const auto& extra : extras_) extra->state->counters.AddTo(sum);
  if (load_) load_->Counts().AddTo(sum);
  return sum;
}

}  // namespace kestralux::server
