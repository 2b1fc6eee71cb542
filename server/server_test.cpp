#include "server/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "platform/platform.hpp"
#include "server/answer_wrapper.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/testing.hpp"

namespace kestralux::server {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
const auto kLoopback = asio::ip::address_v4::loopback();

Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A client socket on loopback with bounded waits.
class Peer {
 public:
  explicit Peer(asio::ip::address_v4 address = kLoopback)
      : socket_(io_, udp::endpoint(address, 0)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int handle() { return socket_.native_handle(); }

  void send(std::span<const std::uint8_t> data, std::uint16_t to,
            asio::ip::address_v4 toAddress = kLoopback) {
    socket_.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(toAddress, to));
  }

  struct Datagram {
    Bytes data;
    udp::endpoint from;
  };

  // The next datagram, or nothing after `timeout`.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram d;
    d.data.resize(65536);
    d.data.resize(socket_.receive_from(asio::buffer(d.data), d.from));
    return d;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

class ServerTest : public testing::Test {
 protected:
  void start(Config c = {}, asio::ip::address_v4 listen = kLoopback) {
    c.Listen = listen;
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    c.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
      logged_.notify_all();
    };
    c.Workers = workers_;
    auto s = Server::Start(io_, std::move(c));
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (!server_) return;
    asio::post(io_, [this] { server_->Stop(); });
    thread_.join();
  }

  // Stops the server, so that a case can start another; its counts at the end.
  Counts stopServer() {
    TearDown();
    const Counts counts = server_->Counts();
    server_.reset();
    io_.restart();
    return counts;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Waits, within a bound, until the server has logged `count` lines.
  bool waitForLogs(std::size_t count) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, std::chrono::seconds(2), [&] { return logs_.size() >= count; });
  }

  wire::SIPProbe probe(const Peer& peer, std::string method, std::string id) const {
    wire::SIPProbe p = wire::TestProbe(std::move(method), std::move(id));
    p.Host = "127.0.0.1";
    p.LocalIP = {127, 0, 0, 1};
    p.LocalPort = peer.port();
    return p;
  }

  std::size_t workers_ = 1;
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> logs_;
};

// A media client of one session.
struct MediaClient {
  Peer peer;
  std::uint64_t session = 0x1122334455667788;
  wire::Token token{};

  std::optional<Bytes> hello(std::uint16_t port) {
    peer.send(wire::NewMedia(wire::MediaHello, session), port);
    auto reply = peer.receive();
    if (!reply) return std::nullopt;
    token = wire::MediaToken(reply->data);
    return reply->data;
  }

  Bytes data(std::uint32_t seq, std::int64_t sendTime = 1000) const {
    auto p = wire::NewMedia(wire::MediaData, session);
    wire::SetMediaToken(p, token);
    wire::SetMediaSeq(p, seq);
    wire::SetMediaSendTime(p, sendTime);
    return p;
  }

  Bytes statsRequest() const {
    auto p = wire::NewMedia(wire::MediaStatsRequest, session);
    wire::SetMediaToken(p, token);
    return p;
  }
};

TEST_F(ServerTest, CountsEveryWayADatagramIsHandled) {
  Config c;
  c.SIPRate = 1;
  c.SIPBurst = 1;
  start(c);
  // Media: a session with two echoes, then a packet with a wrong token and
  // one that is not a kind we answer, each followed by a packet that is
  // answered, so the server has seen it when the answer arrives.
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  for (std::uint32_t seq : {0u, 1u}) {
    client.peer.send(client.data(seq), server_->MediaPort());
    ASSERT_TRUE(client.peer.receive());
  }
  auto wrongToken = client.data(2);
  wrongToken[20] ^= 1;
  auto echo = client.data(3);
  echo[5] = wire::MediaEcho;
  for (const auto& ignored : {wrongToken, echo}) {
    client.peer.send(ignored, server_->MediaPort());
    client.peer.send(client.statsRequest(), server_->MediaPort());
    ASSERT_TRUE(client.peer.receive());
  }

  // SIP: one answer on each port; the second probe from the same source
  // and port meets that source's limit.
  Peer peer;
  for (auto port : {server_->SIPPort(), server_->AlternatePort()}) {
    peer.send(*wire::BuildSIPProbe(probe(peer, "OPTIONS", "counted")), port);
  }
  ASSERT_TRUE(peer.receive());
  // A datagram longer than the room for any probe is cut short on receipt.
  Peer other;
  other.send(Bytes(5000, 'x'), server_->AlternatePort());
  other.send(*wire::BuildSIPProbe(probe(other, "OPTIONS", "counted")), server_->AlternatePort());
  ASSERT_TRUE(other.receive());

  auto counts = stopServer();
  const std::pair<Count, std::uint64_t> expected[] = {{Count::HellosGranted, 1},
                                                      {Count::SessionsOpened, 1},
                                                      {Count::Echoes, 2},
                                                      {Count::IgnoredBadToken, 1},
                                                      {Count::IgnoredMalformed, 2},
                                                      {Count::SIPAnswersStandard, 1},
                                                      {Count::SIPAnswersAlternate, 1},
                                                      {Count::SIPRefusedSource, 1},
                                                      {Count::SessionsEndedStopped, 1}};
  for (auto [count, value] : expected) {
    EXPECT_EQ(counts[std::size_t(count)], value) << std::size_t(count);
  }
}

// An answer the system refuses to send was never given: a probe from port 0
// (which no socket sends from, but a raw one can forge) is answered to port
// 0, which the system refuses, and must not count as answered.
TEST_F(ServerTest, AnAnswerTheSystemRefusesIsNotCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging a datagram from port 0 needs a raw socket";
  start();
  Peer peer;
  const auto sent = *wire::BuildSIPProbe(probe(peer, "OPTIONS", "from-port-0"));
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  ASSERT_GE(raw, 0);
  // The UDP header (source port 0, no checksum) and the probe; the system
  // adds the IP header.
  Bytes datagram(8);
  const std::uint16_t port = server_->SIPPort();
  const auto length = static_cast<std::uint16_t>(8 + sent.size());
  datagram[2] = static_cast<std::uint8_t>(port >> 8), datagram[3] = static_cast<std::uint8_t>(port);
  datagram[4] = static_cast<std::uint8_t>(length >> 8);
  datagram[5] = static_cast<std::uint8_t>(length);
  datagram.insert(datagram.end(), sent.begin(), sent.end());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto n = ::sendto(raw, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(raw);
  ASSERT_EQ(n, static_cast<ssize_t>(datagram.size()));
  // Handled in order on the same socket: once this one is answered, the
  // forged one has been too.
  peer.send(sent, port);
  ASSERT_TRUE(peer.receive());
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::SIPAnswersStandard)], 1u);
}

// Nor is a late answer the system refuses: a binding request forged from
// port 0 with its address's token is answered at once and late to port 0,
// and neither counts. A request from a real socket, due after it, shows
// when the late one has been tried.
TEST_F(ServerTest, ALateAnswerTheSystemRefusesIsNotCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging a datagram from port 0 needs a raw socket";
  const auto address = asio::ip::make_address_v4("127.0.43.4");
  start({}, address);
  Peer peer(address);
  auto request = wire::NewBinding(wire::MediaBindingRequest, 5);
  wire::SetBindingDelay(request, 1);
  peer.send(request, server_->MediaPort(), address);
  const auto grant = peer.receive();
  ASSERT_TRUE(grant);
  wire::SetMediaToken(request, wire::MediaToken(grant->data));

  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address.to_uint());
  // From the address the token was made for, not loopback's first.
  ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  Bytes datagram(8);
  const std::uint16_t port = server_->MediaPort();
  const auto length = static_cast<std::uint16_t>(8 + request.size());
  datagram[2] = static_cast<std::uint8_t>(port >> 8), datagram[3] = static_cast<std::uint8_t>(port);
  datagram[4] = static_cast<std::uint8_t>(length >> 8);
  datagram[5] = static_cast<std::uint8_t>(length);
  datagram.insert(datagram.end(), request.begin(), request.end());
  const auto n = ::sendto(raw, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(raw);
  ASSERT_EQ(n, static_cast<ssize_t>(datagram.size()));
  // Another index of the real socket, due after the forged one.
  wire::SetBindingIndex(request, 1);
  peer.send(request, server_->MediaPort(), address);
  const auto atOnce = peer.receive();
  ASSERT_TRUE(atOnce);
  ASSERT_TRUE(wire::BindingGranted(atOnce->data));
  const auto late = peer.receive(std::chrono::seconds(5));
  ASSERT_TRUE(late);
  ASSERT_EQ(wire::BindingPhaseOf(late->data), wire::BindingPhase::Late);
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::BindingAtOnce)], 1u);
  EXPECT_EQ(counts[std::size_t(Count::BindingLate)], 1u);
}

// On a host with several addresses, a server on all of them answers each
// request from the address it reached: the client, and any NAT on the way,
// drop replies from another.
TEST_F(ServerTest, RepliesLeaveFromTheAddressTheRequestReached) {
  start({}, asio::ip::address_v4::any());
  const auto secondary = asio::ip::make_address_v4("127.0.0.9");
  Peer peer;
  const auto p = probe(peer, "OPTIONS", "addressed");
  for (auto port : {server_->SIPPort(), server_->AlternatePort()}) {
    peer.send(*wire::BuildSIPProbe(p), port, secondary);
    auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, udp::endpoint(secondary, port));
    // Its echo names the port reached and the client as seen.
    const auto msg = wire::ParseSIP(reply->data);
    ASSERT_TRUE(msg);
    const auto echo = wire::ParseSIPEcho(msg->Body);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Port, port);
    EXPECT_EQ(echo->SeenAddr, (wire::AddrPort::FromBytes({127, 0, 0, 1}, peer.port())));
  }
  MediaClient client;
  client.peer.send(wire::NewMedia(wire::MediaHello, client.session), server_->MediaPort(),
                   secondary);
  auto hello = client.peer.receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->from, udp::endpoint(secondary, server_->MediaPort()));
}

// And so does a late answer, sent long after its request from a timer: it
// leaves from the address that request reached, where the client's NAT
// expects it, not from the one the system would choose.
TEST_F(ServerTest, LateAnswersLeaveFromTheAddressTheRequestReached) {
  start({}, asio::ip::address_v4::any());
  const auto secondary = asio::ip::make_address_v4("127.0.47.2");
  const udp::endpoint media(secondary, server_->MediaPort());
  Peer peer(asio::ip::make_address_v4("127.0.47.3"));
  auto request = wire::NewBinding(wire::MediaBindingRequest, 47);
  wire::SetBindingDelay(request, 1);
  peer.send(request, media.port(), secondary);
  const auto grant = peer.receive();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->from, media);
  wire::SetMediaToken(request, wire::MediaToken(grant->data));
  peer.send(request, media.port(), secondary);
  const auto atOnce = peer.receive();
  ASSERT_TRUE(atOnce);
  ASSERT_TRUE(wire::BindingGranted(atOnce->data));
  const auto late = peer.receive(std::chrono::seconds(5));
  ASSERT_TRUE(late);
  EXPECT_EQ(wire::BindingPhaseOf(late->data), wire::BindingPhase::Late);
  EXPECT_EQ(late->from, media);
}

// The sweep runs on the server's own timer: an idle session ends, and is
// logged, while the server serves.
TEST_F(ServerTest, IdleSessionsAreSweptWhileServing) {
  Config c;
  c.Idle = std::chrono::milliseconds(50);
  c.SweepEvery = std::chrono::milliseconds(20);
  start(c);
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  client.peer.send(client.data(0), server_->MediaPort());
  ASSERT_TRUE(client.peer.receive());
  ASSERT_TRUE(waitForLogs(1));
  const std::string line = logs()[0];
  EXPECT_TRUE(line.starts_with("session 127.0.0.1:")) << line;
  EXPECT_NE(line.find(" packets=1 duplicates=0 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" end=idle")) << line;
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::SessionsEndedIdle)], 1u);
  EXPECT_EQ(counts[std::size_t(Count::SessionsEndedStopped)], 0u);
}

TEST_F(ServerTest, GarbageLeavesOtherSessionsServed) {
  start();
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  Peer attacker;
  std::uint8_t noise[1500];
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(platform::RandomBytes(noise));
    const std::size_t size = 1 + noise[0] % sizeof noise;
    attacker.send(std::span(noise).first(size), i % 2 ? server_->MediaPort() : server_->SIPPort());
  }
  attacker.send(bytes("ZOKA"), server_->MediaPort());
  // The kernel may drop datagrams while the flood fills the socket buffer,
  // ours among them: what matters is that the session is still answered.
  std::optional<Peer::Datagram> echo;
  for (std::uint32_t seq = 0; seq < 10 && !echo; ++seq) {
    client.peer.send(client.data(seq), server_->MediaPort());
    echo = client.peer.receive(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(echo);
  EXPECT_EQ(wire::ParseMedia(echo->data)->Kind, wire::MediaEcho);
  EXPECT_FALSE(attacker.receive(std::chrono::milliseconds(50)));
}

// Clients that share one address (an office behind a NAT), each sending a
// full run's probes at once; the answers they get.
int officeAnswers(Server& server, int clients, int probesEach) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < clients; ++i) {
    auto& peer = *peers.emplace_back(std::make_unique<Peer>());
    for (int j = 0; j < probesEach; ++j) {
      auto p = wire::TestProbe("OPTIONS", "c" + std::to_string(i) + "-" + std::to_string(j));
      p.LocalPort = peer.port();
      peer.send(*wire::BuildSIPProbe(p), j % 2 ? server.AlternatePort() : server.SIPPort());
    }
  }
  // Answers come in the server's order, not the peers': wait on all of them
  // at once until half a second passes without one (a slow build answers
  // late, not never).
  std::vector<pollfd> fds;
  for (auto& peer : peers) fds.push_back({peer->handle(), POLLIN, 0});
  int answers = 0;
  while (::poll(fds.data(), fds.size(), 500) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        if (peers[i]->receive(std::chrono::milliseconds(0))) ++answers;
      }
    }
  }
  return answers;
}

TEST_F(ServerTest, AnOfficeBehindOneNATIsServedWhole) {
  start();
  EXPECT_EQ(officeAnswers(*server_, 30, 6), 30 * 6);
}

// Limits towards one address are the server's, not each worker's: a source
// whose ports are spread over the workers meets the same ceiling.
TEST_F(ServerTest, LimitsTowardsOneAddressHoldWhateverTheWorkers) {
  for (const std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    workers_ = workers;
    Config c;
    c.SIPAddressRate = c.HelloAddressRate = 0.001;  // no refill within the test
    c.SIPAddressBurst = 10;
    c.HelloAddressBurst = 5;
    start(c);
    EXPECT_EQ(officeAnswers(*server_, 40, 1), 10);

    std::vector<std::unique_ptr<Peer>> peers;
    for (std::uint64_t i = 0; i < 20; ++i) {
      auto& peer = *peers.emplace_back(std::make_unique<Peer>());
      peer.send(wire::NewMedia(wire::MediaHello, 100 + i), server_->MediaPort());
    }
    int replies = 0;
    for (auto& peer : peers) replies += peer->receive(std::chrono::milliseconds(100)).has_value();
    EXPECT_EQ(replies, 5);
    stopServer();
  }
}

// Hellos spoofed from many ports of a client's address, as many as the
// replies towards one address may burst to, still leave the client's own
// hello answered: the replies are limited per address and port first, and
// the spoofers cannot send from the client's.
TEST_F(ServerTest, HellosSpoofedFromOtherPortsOfAnAddressLeaveItsClientAnswered) {
  const auto address = asio::ip::make_address_v4("127.0.45.1");
  const auto clientAddress = asio::ip::make_address_v4("127.0.45.2");
  start({}, address);
  std::uint64_t session = 1;
  for (int port = 0; port < 200; ++port) {
    Peer spoofed(clientAddress);
    for (int i = 0; i < 4; ++i) {
      spoofed.send(wire::NewMedia(wire::MediaHello, ++session), server_->MediaPort(), address);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(spoofed.receive()) << port << " " << i;
  }
  Peer client(clientAddress);
  client.send(wire::NewMedia(wire::MediaHello, ++session), server_->MediaPort(), address);
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(wire::MediaRateLimit(reply->data), 50);
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::HellosGranted)], 801u);
  EXPECT_EQ(counts[std::size_t(Count::HellosLimited)], 0u);
}

// Each worker's budget is the one configured: of the probes of an office
// at once, a budget of one answers one.
TEST_F(ServerTest, TheSIPBudgetIsTheConfiguredOne) {
  Config c;
  c.SIPBudgetPerWorker = 1;
  start(c);
  EXPECT_EQ(officeAnswers(*server_, 30, 1), 1);
}

// Holds the media port's worker inside its answer to a hello, once asked
// to, until released: what arrives meanwhile waits in the socket.
class HeldAtHello final : public AnswerWrapper {
 public:
  PortAnswer Wrap(PortRole role, PortAnswer answer) override {
    if (role != PortRole::Media) return answer;
    return [this, answer](std::span<const std::uint8_t> datagram, wire::AddrPort from,
                          std::uint32_t to, std::optional<std::uint8_t> dscp,
                          std::span<std::uint8_t> out) {
      if (datagram.size() > 5 && datagram[5] == wire::MediaHello) {
        std::unique_lock lock(mu_);
        if (hold_) {
          holding_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !hold_; });
        }
      }
      return answer(datagram, from, to, dscp, out);
    };
  }

  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool waitUntilHolding() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false, holding_ = false;
};

std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An echo's server time is when its packet arrived, not when the worker got
// to it: a packet that waits behind another's answer is stamped before the
// worker reads it. Ordered, not timed: the packet is sent between two
// readings of the wall clock while the worker is held, and only released
// after the second.
TEST(ServerEcho, ServerTimeIsTheArrival) {
  const auto address = asio::ip::make_address_v4("127.0.80.4");
  HeldAtHello held;
  asio::io_context io;
  Config c;
  c.Listen = address;
  c.SIPPort = c.AlternatePort = c.MediaPort = 0;
  auto started = Server::Start(io, c, held);
  ASSERT_TRUE(started) << started.error().message;
  auto server = std::move(*started);
  std::thread thread([&io] { io.run(); });
  const std::uint16_t port = server->MediaPort();

  Peer peer(address);
  constexpr std::uint64_t kSession = 0x4040;
  const auto hello = wire::NewMedia(wire::MediaHello, kSession);
  peer.send(hello, port, address);
  const auto granted = peer.receive();
  ASSERT_TRUE(granted);
  const auto data = [&](std::uint32_t seq) {
    auto p = wire::NewMedia(wire::MediaData, kSession);
    wire::SetMediaToken(p, wire::MediaToken(granted->data));
    wire::SetMediaSeq(p, seq);
    return p;
  };
  peer.send(data(0), port, address);
  ASSERT_TRUE(peer.receive());
  held.hold();
  peer.send(hello, port, address);
  ASSERT_TRUE(held.waitUntilHolding());
  const std::int64_t before = wallNow();
  peer.send(data(1), port, address);
  const std::int64_t after = wallNow();
  held.release();
  std::optional<std::int64_t> serverTime;
  for (int i = 0; i < 2 && !serverTime; ++i) {
    const auto reply = peer.receive();
    if (!reply) break;
    if (reply->data.size() > 5 && reply->data[5] == wire::MediaEcho) {
      serverTime = wire::MediaServerTime(reply->data);
    }
  }
  ASSERT_TRUE(serverTime);
  EXPECT_GE(*serverTime, before);
  EXPECT_LE(*serverTime, after);

  asio::post(io, [&server] { server->Stop(); });
  thread.join();
}

TEST(ServerConfig, MemoryCeiling) {
  struct Row {
    const char* name;
    std::size_t sessions, pending, workers;
    const char* error;  // empty: accepted
  };
  constexpr auto kTooMuch =
      "-max-sessions, -max-bindings-pending: memory ceiling of 256 MiB exceeded";
  const Row rows[] = {
      {"defaults", 2000, 65536, 1, ""},
      {"largest the options accept", 100000, 1000000, 64, ""},
      {"no worker", 2000, 65536, 0, "-workers must be between 1 and 64"},
      {"too many workers", 2000, 65536, 65, "-workers must be between 1 and 64"},
      {"too many sessions", 1000000, 65536, 64, kTooMuch},
      {"too many late answers", 2000, 2000000, 1, kTooMuch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c;
    c.MaxSessions = row.sessions;
    c.MaxPendingBindings = row.pending;
    c.Workers = row.workers;
    const auto ok = CheckConfig(c);
    EXPECT_EQ(ok ? "" : ok.error().message, row.error);
  }
  Config defaults;
  EXPECT_LT(MemoryCeiling(defaults), std::size_t{17} << 20);
  Config largest;
  largest.MaxSessions = 100000;
  largest.MaxPendingBindings = 1000000;
  EXPECT_LT(MemoryCeiling(largest), std::size_t{253} << 20);
  // With the test off, no late answer waits.
  Config off = largest;
  off.MaxBindingDelay = 0;
  EXPECT_LT(MemoryCeiling(off), std::size_t{39} << 20);
}

class TwoWorkers : public ServerTest {
 protected:
  TwoWorkers() { workers_ = 2; }
};

TEST_F(TwoWorkers, EverySessionStaysWithItsWorker) {
  start();
  // Clients on several ports land on either worker; each must be served
  // whole: hello, stream and statistics.
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<MediaClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto& c = *clients.emplace_back(std::make_unique<MediaClient>());
    c.session += static_cast<std::uint64_t>(i);
    ASSERT_TRUE(c.hello(server_->MediaPort()));
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
      c.peer.send(c.data(seq), server_->MediaPort());
      auto echo = c.peer.receive();
      ASSERT_TRUE(echo);
      EXPECT_EQ(wire::MediaServerCount(echo->data), seq + 1);
    }
    Peer sip;
    const auto p = probe(sip, "OPTIONS", "w" + std::to_string(i));
    sip.send(*wire::BuildSIPProbe(p), server_->AlternatePort());
    EXPECT_TRUE(sip.receive());
  }
  EXPECT_EQ(server_->Sessions(), static_cast<std::size_t>(kClients));
  // The counts are the sum over both workers.
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::SessionsOpened)], std::uint64_t{kClients});
  EXPECT_EQ(counts[std::size_t(Count::Echoes)], std::uint64_t{3 * kClients});
  EXPECT_EQ(counts[std::size_t(Count::SIPAnswersAlternate)], std::uint64_t{kClients});
}

// The binding test through the sockets: a client's sockets, spread over
// the workers, meet one limit of late answers towards its address, and the
// late answers leave, when due, from the media port to each socket.
TEST_F(TwoWorkers, LateBindingAnswersArriveAndTheirLimitHoldsAcrossWorkers) {
  const auto address = asio::ip::make_address_v4("127.0.43.1");
  const auto clientAddress = asio::ip::make_address_v4("127.0.43.2");
  Config c;
  c.MaxPendingBindingsPerAddress = 4;
  start(c, address);
  const std::uint64_t session = 0x0102030405060708;
  auto request = [session](const wire::Token& token, std::uint16_t index) {
    auto p = wire::NewBinding(wire::MediaBindingRequest, session);
    wire::SetMediaToken(p, token);
    wire::SetBindingDelay(p, 1);
    wire::SetBindingIndex(p, index);
    return p;
  };
  std::vector<std::unique_ptr<Peer>> sockets;
  for (int i = 0; i < 8; ++i) sockets.push_back(std::make_unique<Peer>(clientAddress));
  sockets[0]->send(request({}, 0), server_->MediaPort(), address);
  const auto grant = sockets[0]->receive();
  ASSERT_TRUE(grant);
  const wire::Token token = wire::MediaToken(grant->data);

  std::vector<Peer*> granted;
  for (std::uint16_t i = 0; i < sockets.size(); ++i) {
    sockets[i]->send(request(token, i), server_->MediaPort(), address);
    const auto atOnce = sockets[i]->receive();
    ASSERT_TRUE(atOnce);
    ASSERT_EQ(wire::BindingPhaseOf(atOnce->data), wire::BindingPhase::AtOnce);
    if (wire::BindingGranted(atOnce->data)) granted.push_back(sockets[i].get());
  }
  EXPECT_EQ(granted.size(), 4u);
  for (Peer* peer : granted) {
    const auto late = peer->receive(std::chrono::seconds(5));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->from, udp::endpoint(address, server_->MediaPort()));
    EXPECT_EQ(late->data.size(), 48u);
    EXPECT_EQ(wire::BindingPhaseOf(late->data), wire::BindingPhase::Late);
  }
  EXPECT_EQ(server_->PendingBindings(), 0u);
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::BindingGrants)], 1u);
  EXPECT_EQ(counts[std::size_t(Count::BindingAtOnce)], 8u);
  EXPECT_EQ(counts[std::size_t(Count::BindingRefusedFull)], 4u);
  EXPECT_EQ(counts[std::size_t(Count::BindingLate)], 4u);
}

// A probe sent to a broadcast address reaches every worker's socket, and
// no answer could leave from that address: ignored, and counted so, while a
// probe to the server's own address is answered and counted once.
TEST_F(TwoWorkers, WhatWasSentToABroadcastAddressIsIgnored) {
  start({}, asio::ip::address_v4::any());
  Peer peer;
  const int one = 1;
  ASSERT_EQ(::setsockopt(peer.handle(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
  const auto broadcast = asio::ip::make_address_v4("127.255.255.255");
  const auto p = probe(peer, "OPTIONS", "broadcast");
  peer.send(*wire::BuildSIPProbe(p), server_->SIPPort(), broadcast);
  peer.send(*wire::BuildSIPProbe(p), server_->SIPPort());
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from.address(), kLoopback);
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(100)));
  const auto counts = stopServer();
  EXPECT_EQ(counts[std::size_t(Count::SIPAnswersStandard)], 1u);
  EXPECT_GE(counts[std::size_t(Count::IgnoredNotUnicast)], 1u);
  EXPECT_EQ(counts[std::size_t(Count::IgnoredMalformed)], 0u);
}

TEST_F(ServerTest, StopEndsAndLogsEverySession) {
  start();
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  client.peer.send(client.data(0), server_->MediaPort());
  ASSERT_TRUE(client.peer.receive());
  asio::post(io_, [this] { server_->Stop(); });
  thread_.join();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("packets=1 duplicates=0"), std::string::npos) << logs()[0];
  server_.reset();
}

// A claim has one holder per address and port, whoever asks, until it is
// given up; other ports and addresses are claims of their own.
TEST(PortClaim, OneHolderPerAddressAndPortUntilGivenUp) {
  const auto address = asio::ip::make_address_v4("127.0.0.52");
  auto held = PortClaim::Take(address, 5060);
  ASSERT_TRUE(held) << held.error().message;
  const auto again = PortClaim::Take(address, 5060);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "cannot bind 127.0.0.52:5060: another kestralux-test-server serves it");
  EXPECT_TRUE(PortClaim::Take(address, 5061));
  EXPECT_TRUE(PortClaim::Take(asio::ip::make_address_v4("127.0.0.53"), 5060));
  {
    const PortClaim moved = std::move(*held);
    EXPECT_FALSE(PortClaim::Take(address, 5060));
  }
  EXPECT_TRUE(PortClaim::Take(address, 5060));
}

// A draining server serves the sessions open to their end and opens none
// more; it has drained once the last one has ended, or at its limit,
// whichever comes first, whatever the workers the sessions are on.
TEST_F(ServerTest, DrainingServesTheOpenSessionsToTheirEndAndOpensNoneMore) {
  struct Row {
    const char* name;
    std::size_t workers;
    bool asksStats;  // or stays silent, and open, until the limit
    std::chrono::milliseconds limit;
    std::size_t openWhenDrained;
  };
  const Row rows[] = {
      {"the last session ends", 1, true, 20s, 0},
      {"the last session ends, two workers", 2, true, 20s, 0},
      {"the limit passes first", 1, false, 200ms, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    workers_ = row.workers;
    Config c;
    c.AfterStats = 100ms;
    c.SweepEvery = 20ms;
    start(c);
    // Several clients, so that two workers both hold sessions.
    std::vector<std::unique_ptr<MediaClient>> clients;
    for (std::uint64_t i = 0; i < 4; ++i) {
      auto& client = *clients.emplace_back(std::make_unique<MediaClient>());
      client.session += i;
      ASSERT_TRUE(client.hello(server_->MediaPort()));
      client.peer.send(client.data(0), server_->MediaPort());
      ASSERT_TRUE(client.peer.receive());
    }

    // Shared with the server's thread, which may outlive a failed case.
    auto draining = std::make_shared<std::promise<void>>();
    auto drained = std::make_shared<std::promise<std::size_t>>();
    asio::post(io_, [this, draining, drained, limit = row.limit] {
      server_->Drain(limit, [this, drained] { drained->set_value(server_->Sessions()); });
      draining->set_value();
    });
    ASSERT_EQ(draining->get_future().wait_for(2s), std::future_status::ready);

    MediaClient late;
    late.session = 99;
    const auto refused = late.hello(server_->MediaPort());
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire::MediaRateLimit(*refused), 0);
    for (auto& client : clients) {
      for (std::uint32_t seq = 1; seq < 5; ++seq) {
        client->peer.send(client->data(seq), server_->MediaPort());
        const auto echo = client->peer.receive();
        ASSERT_TRUE(echo);
        EXPECT_EQ(wire::ParseMedia(echo->data)->Kind, wire::MediaEcho);
      }
      if (!row.asksStats) continue;
      client->peer.send(client->statsRequest(), server_->MediaPort());
      const auto counts = client->peer.receive();
      ASSERT_TRUE(counts);
      EXPECT_EQ(wire::MediaReceivedCount(counts->data), 5u);
    }
    auto done = drained->get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), row.openWhenDrained);
    const auto counts = stopServer();
    EXPECT_EQ(counts[std::size_t(Count::SessionsOpened)], 4u);
    EXPECT_EQ(counts[std::size_t(Count::HellosFull)], 1u);
    EXPECT_EQ(counts[std::size_t(Count::SessionsEndedDone)], row.asksStats ? 4u : 0u);
  }
}

// Each start draws another instance number, which every worker's replies
// carry: a client that sees it change knows the server restarted.
TEST_F(TwoWorkers, EachStartDrawsAnInstanceThatEveryWorkerTells) {
  std::uint64_t before = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    start();
    const std::uint64_t instance = server_->Instance();
    EXPECT_NE(instance, 0u);
    EXPECT_NE(instance, before);
    // Clients on many ports, so that both workers answer some.
    for (std::uint64_t i = 0; i < 16; ++i) {
      MediaClient client;
      client.session += i;
      const auto reply = client.hello(server_->MediaPort());
      ASSERT_TRUE(reply);
      EXPECT_EQ(wire::MediaInstance(*reply), instance);
    }
    before = instance;
    stopServer();
  }
}

TEST(ServerStart, ReportsAPortInUse) {
  asio::io_context io;
  Config c;
  c.Listen = kLoopback;
  c.SIPPort = 0;
  c.MediaPort = 0;
  udp::socket taken(io, udp::endpoint(kLoopback, 0));
  c.AlternatePort = taken.local_endpoint().port();
  auto s = Server::Start(io, c);
  ASSERT_FALSE(s);
  // The address too: on a host with several, the port alone does not say
  // which one is taken.
  EXPECT_EQ(s.error().message,
            fmt::format("cannot bind 127.0.0.1:{}: Address already in use", c.AlternatePort));
}

}  // namespace
}  // namespace kestralux::server
