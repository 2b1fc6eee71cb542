#include "server/load_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "server/server.hpp"
#include "wire/media.hpp"

// The load side's wiring on loopback, against a whole server and a media
// session opened over UDP. Addresses 127.0.80.1 and .2 are this file's.
namespace kestralux::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The longest any single wait of these tests may take, and the longest a
// connection granted a second is followed: bounds, so that a server that
// never closes fails the test instead of hanging it.
constexpr int kWaitMs = 5000;
constexpr auto kGiveUp = 10s;

// A plain TCP connection from `to`'s own address (loopback would otherwise
// send from 127.0.0.1), closed on every way out.
class Tcp {
 public:
  explicit Tcp(asio::ip::address_v4 to, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.to_uint());
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(port);
    connected_ = connected_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected_) error_ = errno;
  }
  ~Tcp() { ::close(fd_); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }

  bool send(std::span<const std::uint8_t> b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Sends without waiting: how much the system took.
  std::size_t offer(std::span<const std::uint8_t> b) {
    const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // What arrives next, up to `room` bytes: empty at the end of the stream,
  // nothing when nothing came within `waitMs`.
  std::optional<Bytes> receive(std::size_t room, int waitMs = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    Bytes b(room);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // Exactly `n` bytes, or nothing.
  std::optional<Bytes> receiveExactly(std::size_t n) {
    Bytes all;
    while (all.size() < n) {
      auto part = receive(n - all.size());
      if (!part || part->empty()) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

struct Session {
  std::uint64_t id = 0;
  wire::Token token{};
  Bytes helloReply;
};

// Opens a media session from `from` to the server's media port, as the
// client does: a hello, then a data packet with the token granted.
std::optional<Session> openSession(asio::ip::address_v4 from, std::uint16_t port,
                                   std::uint64_t id) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(from, 0));
  const asio::ip::udp::endpoint server(from, port);
  s.send_to(asio::buffer(wire::NewMedia(wire::MediaHello, id)), server);
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return std::nullopt;
  Session session{.id = id};
  session.helloReply.resize(wire::kMediaReceiveSize);
  session.helloReply.resize(s.receive(asio::buffer(session.helloReply)));
  session.token = wire::MediaToken(session.helloReply);
  auto data = wire::NewMedia(wire::MediaData, id);
  wire::SetMediaToken(data, session.token);
  s.send_to(asio::buffer(data), server);
  // Its echo shows the session is open.
  if (::poll(&p, 1, kWaitMs) != 1) return std::nullopt;
  return session;
}

Bytes opening(const Session& s, wire::LoadDirection direction) {
  Bytes b(wire::kLoadRecordSize);
  b.resize(wire::WriteLoad(b, wire::MediaLoadOpen, s.id));
  wire::SetMediaToken(b, s.token);
  wire::SetLoadDirection(b, direction);
  return b;
}

// A whole server on `listen`, run on a thread of its own, stopped on every
// way out.
class Running {
 public:
  Running(asio::ip::address_v4 listen, std::uint32_t mbps) {
    Config c;
    c.Listen = listen;
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    c.MaxLoadMbps = mbps;
    c.LoadSeconds = 1;
    auto s = Server::Start(io_, std::move(c));
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() { stop(); }

  // Stops the server, from its own thread as it asks, and waits for it.
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { server_->Stop(); });
    thread_.join();
  }

  Server* operator->() { return server_.get(); }
  explicit operator bool() const { return server_ != nullptr; }

 private:
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST(LoadServer, DownloadAndUploadFlowUntilTheirSecondsRunOut) {
  const auto address = asio::ip::make_address_v4("127.0.80.1");
  Running server(address, 80);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->MediaPort();
  const auto session = openSession(address, port, 0x5151);
  ASSERT_TRUE(session);
  EXPECT_EQ(wire::MediaLoadOffer(session->helloReply), 80);

  {
    SCOPED_TRACE("a stranger");
    Tcp stranger(address, port);
    ASSERT_TRUE(stranger.connected());
    Session forged = *session;
    forged.token[3] ^= 1;
    ASSERT_TRUE(stranger.send(opening(forged, wire::LoadDirection::Download)));
    EXPECT_EQ(stranger.receive(64), Bytes{});  // closed without a word
  }
  {
    SCOPED_TRACE("download");
    Tcp down(address, port);
    ASSERT_TRUE(down.connected());
    ASSERT_TRUE(down.send(opening(*session, wire::LoadDirection::Download)));
    const auto reply = down.receiveExactly(wire::kLoadRecordSize);
    ASSERT_TRUE(reply);
    EXPECT_EQ(wire::LoadStatusOf(*reply), wire::LoadStatus::Accepted);
    EXPECT_EQ(wire::LoadSeconds(*reply), 1);
    EXPECT_EQ(wire::MediaInstance(*reply), server->Instance());
    std::size_t zeros = 0;
    bool ended = false, allZero = true;
    // Bounded: a server that does not end the download at its second fails here.
    for (const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
         !ended && std::chrono::steady_clock::now() < giveUp;) {
      const auto part = down.receive(64 * 1024);
      ASSERT_TRUE(part) << "the download neither sent nor ended";
      ended = part->empty();
      zeros += part->size();
      for (const auto b : *part) allZero &= b == 0;
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(zeros, 0u);
    EXPECT_TRUE(allZero);
  }
  {
    SCOPED_TRACE("upload");
    Tcp up(address, port);
    ASSERT_TRUE(up.connected());
    ASSERT_TRUE(up.send(opening(*session, wire::LoadDirection::Upload)));
    const auto reply = up.receiveExactly(wire::kLoadRecordSize);
    ASSERT_TRUE(reply);
    EXPECT_EQ(wire::LoadStatusOf(*reply), wire::LoadStatus::Accepted);
    const Bytes chunk(16 * 1024, 0x55);
    std::uint64_t sent = 0, last = 0;
    std::size_t records = 0;
    Bytes pending;
    bool ended = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
         !ended && std::chrono::steady_clock::now() < giveUp;) {
      sent += up.offer(chunk);
      const auto part = up.receive(64, 5);
      if (!part) continue;
      ended = part->empty();
      pending.insert(pending.end(), part->begin(), part->end());
      while (pending.size() >= wire::kLoadProgressSize) {
        const auto read = wire::LoadProgress(std::span<const std::uint8_t, wire::kLoadProgressSize>(
            pending.data(), wire::kLoadProgressSize));
        EXPECT_GE(read, last);
        EXPECT_LE(read, sent);
        last = read;
        ++records;
        pending.erase(pending.begin(), pending.begin() + wire::kLoadProgressSize);
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pending.empty());
    EXPECT_GE(records, 1u);
    EXPECT_GT(last, 0u);
  }
  server.stop();
  const auto counts = server->Counts();
  EXPECT_EQ(counts[static_cast<std::size_t>(Count::LoadAccepted)], 2u);
  EXPECT_EQ(counts[static_cast<std::size_t>(Count::LoadUnproven)], 1u);
  EXPECT_GT(counts[static_cast<std::size_t>(Count::LoadBytesDown)], 0u);
  EXPECT_GT(counts[static_cast<std::size_t>(Count::LoadBytesUp)], 0u);
}

// A connection that proves nothing holds nothing for long: one that never
// sends its opening is closed at the end of the time it has for it, without
// a word. The load side alone, with a short time to open.
TEST(LoadServer, ASilentConnectionIsClosedWithoutAWordOnceItsTimeToOpenIsOut) {
  const auto address = asio::ip::make_address_v4("127.0.80.3");
  auto shared =
      std::make_shared<Shared>(SipKey{1, 2}, SipKey{3, 4}, SharedLimits{.Slots = 64}, Clock::now());
  // A port of its own: the system picks one for a UDP socket of this
  // address, whose number the listener then takes over TCP.
  asio::io_context io;
  const std::uint16_t port =
      asio::ip::udp::socket(io, asio::ip::udp::endpoint(address, 0)).local_endpoint().port();
  auto load = LoadServer::Start(address, port, LoadSettings{.OpenWithin = 200ms}, shared);
  ASSERT_TRUE(load) << load.error().message;
  Tcp silent(address, port);
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.receive(64), Bytes{});
  (*load)->Stop();
  EXPECT_EQ((*load)->Counts().Get(Count::LoadUnproven), 1u);
}

TEST(LoadServer, ABudgetOfZeroListensNowhereAndOffersNothing) {
  const auto address = asio::ip::make_address_v4("127.0.80.2");
  Running server(address, 0);
  ASSERT_TRUE(server);
  const auto session = openSession(address, server->MediaPort(), 0x5252);
  ASSERT_TRUE(session);
  EXPECT_EQ(wire::MediaLoadOffer(session->helloReply), std::nullopt);
  // Bytes 36..39 as a server without the test leaves them.
  EXPECT_EQ(Bytes(session->helloReply.begin() + 36, session->helloReply.begin() + 40), Bytes(4));
  Tcp tcp(address, server->MediaPort());
  EXPECT_FALSE(tcp.connected());
  EXPECT_EQ(tcp.error(), ECONNREFUSED);
}

}  // namespace
}  // namespace kestralux::server
