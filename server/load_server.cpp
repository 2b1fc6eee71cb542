#include "server/load_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestralux::server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

// What a download writes at once, from the one buffer of zeros they all
// share, and what an upload reads at once, into a buffer of its own.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kReadChunk = LoadServer::kReadBytes;
// What the downloads may send in a burst: 20 ms of the budget, and at least
// a chunk, which a download takes whole.
std::size_t budgetDepth(std::uint32_t mbps) {
  return std::max<std::size_t>(kChunk, static_cast<std::size_t>(mbps * 1e6 / 8 * 0.02));
}
// How long the listener rests after a failed accept (out of descriptors,
// say) before it tries again, rather than spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

const std::array<std::uint8_t, kChunk> kZeros{};

}  // namespace

// One connection: its socket and timers. Close ends whatever waits on them.
struct Connection {
  Connection(tcp::socket s, std::uint32_t from)
      : socket(std::move(s)),
        peer(from),
        limit(socket.get_executor()),
        wait(socket.get_executor()) {}

  void Close() {
    closed = true;
    asio::error_code ignored;
    socket.close(ignored);
    limit.cancel();
    wait.cancel();
  }

  tcp::socket socket;
  const std::uint32_t peer;  // its address, host order
  asio::steady_timer limit;  // the opening's, then the seconds granted
  asio::steady_timer wait;   // an upload's next progress, a download's budget
  bool closed = false;
  std::uint64_t read = 0;  // an upload's bytes so far
};

struct LoadServer::State : std::enable_shared_from_this<LoadServer::State> {
  State(const LoadSettings& s, std::shared_ptr<Shared> sh)
      : settings(s),
        shared(std::move(sh)),
        gate(settings, *shared, counters),
        budget(settings.Mbps, budgetDepth(settings.Mbps), Clock::now()) {}

  const LoadSettings settings;
  std::shared_ptr<Shared> shared;
  Counters counters;
  LoadGate gate;
  LoadBudget budget;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread thread;
  bool stopped = false;
  // Every connection alive, so that stopping can close them.
  std::unordered_set<std::shared_ptr<Connection>> open;

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(tupled);
      if (stopped) co_return;
      if (ec) {
        retry.expires_after(kAcceptRetry);
        co_await retry.async_wait(tupled);
        if (stopped) co_return;
        continue;
      }
      // A connection that has proved nothing is not worth a wait when
      // too many such already wait.
      asio::error_code peerFailed;
      const auto peer = socket.remote_endpoint(peerFailed);
      if (peerFailed || !gate.Wait(peer.address().to_v4().to_uint())) {
        counters.Add(Count::LoadUnproven);
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket), peer.address().to_v4().to_uint());
      open.insert(c);
      asio::co_spawn(
          io, [self = shared_from_this(), c] { return self->serve(c); }, asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    co_await admitted(*c);
    c->Close();
    open.erase(c);
  }

  asio::awaitable<void> admitted(Connection& c) {
    std::array<std::uint8_t, wire::kLoadRecordSize> in{}, out{};
    c.limit.expires_after(settings.OpenWithin);
    const auto opened = co_await (asio::async_read(c.socket, asio::buffer(in), tupled) ||
                                  c.limit.async_wait(tupled));
    gate.Waited(c.peer);
    if (opened.index() != 0 || std::get<0>(std::get<0>(opened)) || c.closed) {
      counters.Add(Count::LoadUnproven);
      co_return;
    }
    const LoadDecision d = gate.Open(in, c.peer, out);
    if (d.Verdict == LoadVerdict::Close) co_return;
    // Given back however the connection ends from here.
    struct Held {
      LoadGate* gate;
      LoadPlace place;
      ~Held() {
        if (gate != nullptr) gate->Closed(place);
      }
    } held{d.Verdict == LoadVerdict::Accept ? &gate : nullptr, d.Place};
    auto [wrote, n] =
        co_await asio::async_write(c.socket, asio::buffer(out.data(), d.Reply), tupled);
    if (wrote || d.Verdict != LoadVerdict::Accept) co_return;

    c.limit.expires_after(std::chrono::seconds(d.Seconds));
    if (d.Place.Direction == wire::LoadDirection::Upload) {
      co_await (sink(c) && progress(c) && until(c));
    } else {
      co_await (source(c) && drain(c) && until(c));
    }
  }

  // Closes the connection when its seconds run out (or when it has closed).
  asio::awaitable<void> until(Connection& c) {
    co_await c.limit.async_wait(tupled);
    c.Close();
  }

  // An upload: reads and discards until the client closes.
  asio::awaitable<void> sink(Connection& c) {
    std::vector<std::uint8_t> buffer(kReadChunk);
    while (true) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buffer), tupled);
      c.read += n;
      counters.Add(Count::LoadBytesUp, n);
      if (ec) break;
    }
    c.Close();
  }

  // An upload's progress records, on a fixed schedule from its start.
  asio::awaitable<void> progress(Connection& c) {
    auto due = Clock::now();
    std::array<std::uint8_t, wire::kLoadProgressSize> record{};
    while (!c.closed) {
      due += wire::kLoadProgressInterval;
      c.wait.expires_at(due);
      co_await c.wait.async_wait(tupled);
      if (c.closed) break;
      wire::WriteLoadProgress(record, c.read);
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(record), tupled);
      if (ec) break;
    }
    c.Close();
  }

  // A download: zeros as fast as the connection and the budget allow.
  asio::awaitable<void> source(Connection& c) {
    while (!c.closed) {
      const auto now = Clock::now();
      if (!budget.Take(now, kChunk)) {
        c.wait.expires_at(budget.When(now, kChunk));
        co_await c.wait.async_wait(tupled);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kZeros), tupled);
      counters.Add(Count::LoadBytesDown, n);
      if (ec) break;
    }
    c.Close();
  }

  // A download's other direction: the client closing it, or sending what
  // is read and dropped.
  asio::awaitable<void> drain(Connection& c) {
    std::array<std::uint8_t, 512> buffer;
    while (true) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buffer), tupled);
      if (ec) break;
    }
    c.Close();
  }

  void stop() {
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (const auto& c : open) c->Close();
  }
};

std::expected<std::unique_ptr<LoadServer>, Error> LoadServer::Start(
    asio::ip::address_v4 listen, std::uint16_t port, const LoadSettings& settings,
    std::shared_ptr<Shared> shared) {
  std::unique_ptr<LoadServer> server(new LoadServer());
  auto state = std::make_shared<State>(settings, std::move(shared));
  asio::error_code ec;
  state->acceptor.open(tcp::v4(), ec);
  // A server restarted at once finds its port in TIME_WAIT from the last
  // one's connections; the UDP side's claim keeps two servers apart.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // As the UDP side: an address the host does not have yet is bound all
  // the same and served once it appears.
  const int one = 1;
  if (!ec && !listen.is_unspecified() &&
      ::setsockopt(state->acceptor.native_handle(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one) !=
          0) {
    ec = asio::error_code(errno, asio::error::get_system_category());
  }
  if (!ec) state->acceptor.bind(tcp::endpoint(listen, port), ec);
  if (!ec) state->acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        Error{fmt::format("cannot bind {}:{}: {}", listen.to_string(), port, ec.message())});
  }
  asio::co_spawn(
      state->io, [state] { return state->accept(); }, asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  server->state_ = std::move(state);
  return server;
}

LoadServer::~LoadServer() {
  Stop();
}

void LoadServer::Stop() {
  if (!state_ || !state_->thread.joinable()) return;
  asio::post(state_->io, [s = state_] { s->stop(); });
  state_->thread.join();
}

const Counters& LoadServer::Counts() const {
  return state_->counters;
}

}  // namespace kestralux::server
