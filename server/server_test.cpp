#include "server/server.hpp"

#include <poll.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "platform/platform.hpp"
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
    for (int i = 0; i < 200 && logs().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs().size() >= count;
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

TEST_F(ServerTest, MediaSessionCountsDuplicatesAndGaps) {
  start();
  MediaClient client;
  auto hello = client.hello(server_->MediaPort());
  ASSERT_TRUE(hello);
  auto header = wire::ParseMedia(*hello);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Kind, wire::MediaHelloReply);
  EXPECT_EQ(header->Session, client.session);
  EXPECT_EQ(wire::MediaRateLimit(*hello), 50);
  EXPECT_EQ(wire::MediaDurationLimit(*hello), 60);
  EXPECT_NE(client.token, wire::Token{});

  // A retried hello gets the same session.
  const auto first = client.token;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  EXPECT_EQ(client.token, first);

  // 3 twice, 5 lost; the server count is of distinct packets.
  const std::pair<std::uint32_t, std::uint32_t> sequence[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4},
                                                              {3, 4}, {4, 5}, {6, 6}, {7, 7}};
  for (auto [seq, count] : sequence) {
    const auto sent = client.data(seq, 1000 + seq);
    client.peer.send(sent, server_->MediaPort());
    auto echo = client.peer.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data.size(), sent.size());
    auto h = wire::ParseMedia(echo->data);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Kind, wire::MediaEcho);
    EXPECT_EQ(wire::MediaToken(echo->data), client.token);
    EXPECT_EQ(wire::MediaSeq(echo->data), seq);
    EXPECT_EQ(wire::MediaSendTime(echo->data), 1000 + seq);
    EXPECT_GT(wire::MediaServerTime(echo->data), 1'600'000'000'000'000'000);
    EXPECT_EQ(wire::MediaServerCount(echo->data), count) << seq;
  }
  client.peer.send(client.statsRequest(), server_->MediaPort());
  auto stats = client.peer.receive();
  ASSERT_TRUE(stats);
  EXPECT_EQ(wire::ParseMedia(stats->data)->Kind, wire::MediaStatsReply);
  EXPECT_EQ(wire::MediaToken(stats->data), client.token);
  EXPECT_EQ(wire::MediaReceivedCount(stats->data), 7u);
  EXPECT_EQ(wire::MediaDuplicateCount(stats->data), 1u);
}

// A server that could not open a session says so at the hello, with nothing
// granted, instead of dropping the stream that follows.
TEST_F(ServerTest, FullServerGrantsNothingAtTheHello) {
  struct Case {
    const char* name;
    std::size_t maxSessions, perAddress;
  };
  for (const Case& c : {Case{"server full", 1, 32}, Case{"address full", 10, 1}}) {
    SCOPED_TRACE(c.name);
    Config config;
    config.MaxSessions = c.maxSessions;
    config.MaxSessionsPerAddress = c.perAddress;
    start(config);
    MediaClient first, second;
    second.session = 42;
    ASSERT_TRUE(first.hello(server_->MediaPort()));
    first.peer.send(first.data(0), server_->MediaPort());
    ASSERT_TRUE(first.peer.receive());

    auto refused = second.hello(server_->MediaPort());
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire::MediaRateLimit(*refused), 0);
    EXPECT_EQ(wire::MediaDurationLimit(*refused), 0);
    // The session that has room is still granted its retried hello.
    auto again = first.hello(server_->MediaPort());
    ASSERT_TRUE(again);
    EXPECT_EQ(wire::MediaRateLimit(*again), 50);

    // Read once the server has stopped: a reply is counted after its send.
    auto counts = stopServer();
    EXPECT_EQ(counts[std::size_t(Count::HellosGranted)], 2u);
    EXPECT_EQ(counts[std::size_t(Count::HellosFull)], 1u);
    EXPECT_EQ(counts[std::size_t(Count::SessionsOpened)], 1u);
    EXPECT_EQ(counts[std::size_t(Count::SessionsEndedStopped)], 1u);
  }
}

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
    EXPECT_EQ(echo->SeenAddr, (wire::AddrPort{{127, 0, 0, 1}, peer.port()}));
  }
  MediaClient client;
  client.peer.send(wire::NewMedia(wire::MediaHello, client.session), server_->MediaPort(),
                   secondary);
  auto hello = client.peer.receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->from, udp::endpoint(secondary, server_->MediaPort()));
}

TEST_F(ServerTest, MediaWithoutTheSessionsTokenOrPeerIsIgnored) {
  start();
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  auto wrongToken = client.data(0);
  wrongToken[20] ^= 1;
  auto wrongSession = client.data(0);
  wrongSession[15] ^= 1;
  client.peer.send(wrongToken, server_->MediaPort());
  client.peer.send(wrongSession, server_->MediaPort());
  auto stats = client.statsRequest();
  stats[31] ^= 1;
  client.peer.send(stats, server_->MediaPort());

  // The right token from another address is a spoofed source.
  Peer spoofer;
  spoofer.send(client.data(1), server_->MediaPort());
  EXPECT_FALSE(spoofer.receive(std::chrono::milliseconds(100)));

  client.peer.send(client.data(2), server_->MediaPort());
  auto echo = client.peer.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(wire::MediaSeq(echo->data), 2u);
  EXPECT_EQ(wire::MediaServerCount(echo->data), 1u);
}

TEST_F(ServerTest, ConfiguredLimitsAndMissingStats) {
  Config c;
  c.RateLimit = 40;
  c.DurationLimit = 30;
  c.Faults.DropStatsReplies = true;
  start(c);
  MediaClient client;
  auto hello = client.hello(server_->MediaPort());
  ASSERT_TRUE(hello);
  EXPECT_EQ(wire::MediaRateLimit(*hello), 40);
  EXPECT_EQ(wire::MediaDurationLimit(*hello), 30);
  // Sequence numbers beyond what was granted (40 x 30) are not echoed.
  client.peer.send(client.data(1200), server_->MediaPort());
  client.peer.send(client.statsRequest(), server_->MediaPort());
  client.peer.send(client.data(1199), server_->MediaPort());
  auto echo = client.peer.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(wire::MediaSeq(echo->data), 1199u);
  EXPECT_FALSE(client.peer.receive(std::chrono::milliseconds(100)));
}

TEST_F(ServerTest, CatchUpBurstIsEchoedAndFloodIsCapped) {
  start();
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  // Five seconds' worth at once, as a client that stalled would send, then
  // as much again. Sent in chunks so no socket buffer on the way overflows.
  constexpr int kBurst = 250, kChunk = 50;
  int echoes = 0;
  std::uint32_t seq = 0;
  for (int round = 0; round < 2; ++round) {
    for (int chunk = 0; chunk < kBurst / kChunk; ++chunk) {
      for (int i = 0; i < kChunk; ++i) client.peer.send(client.data(seq++), server_->MediaPort());
      while (client.peer.receive(std::chrono::milliseconds(100))) ++echoes;
    }
    if (round == 0) {
      EXPECT_EQ(echoes, kBurst);
    }
  }
  EXPECT_LT(echoes, 2 * kBurst);
  client.peer.send(client.statsRequest(), server_->MediaPort());
  auto stats = client.peer.receive();
  ASSERT_TRUE(stats);
  EXPECT_EQ(wire::MediaReceivedCount(stats->data), 2u * kBurst);
}

TEST_F(ServerTest, SessionsAreBoundedAndExpire) {
  Config c;
  c.MaxSessions = 2;
  c.Idle = std::chrono::milliseconds(500);
  c.SweepEvery = std::chrono::milliseconds(20);
  start(c);
  MediaClient a, b, extra;
  // A session opens with its first data packet, not with the hello.
  for (MediaClient* client : {&a, &b}) {
    ASSERT_TRUE(client->hello(server_->MediaPort()));
    client->peer.send(client->data(0), server_->MediaPort());
    ASSERT_TRUE(client->peer.receive());
  }
  ASSERT_TRUE(extra.hello(server_->MediaPort()));
  extra.peer.send(extra.data(0), server_->MediaPort());
  EXPECT_FALSE(extra.peer.receive(std::chrono::milliseconds(100)));

  ASSERT_TRUE(waitForLogs(2));
  EXPECT_TRUE(logs()[0].starts_with("session 127.0.0.1:")) << logs()[0];
  EXPECT_NE(logs()[0].find("packets=1"), std::string::npos) << logs()[0];
  // The room is free again, and the token from before still opens it.
  extra.peer.send(extra.data(1), server_->MediaPort());
  EXPECT_TRUE(extra.peer.receive());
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

// Source i of a flood: 127.2.x.y, one address per source.
asio::ip::address_v4 floodAddress(std::uint32_t i) {
  return asio::ip::address_v4(0x7F020000u + 1 + i);
}

TEST_F(ServerTest, SpoofedHellosOpenNothingAndLockNobodyOut) {
  Config c;
  c.MaxSessions = 4;
  start(c);
  // Hellos "from" the victim's address and from many others: with sessions
  // opened on hello, these filled the victim's per-address allowance and
  // the server's session limit.
  constexpr int kFromVictim = 64, kSources = 200;
  {
    Peer spoofer;
    for (std::uint64_t i = 0; i < kFromVictim; ++i) {
      spoofer.send(wire::NewMedia(wire::MediaHello, 5000 + i), server_->MediaPort());
    }
  }
  for (std::uint32_t i = 0; i < kSources; ++i) {
    Peer spoofer(floodAddress(i));
    spoofer.send(wire::NewMedia(wire::MediaHello, 9000 + i), server_->MediaPort());
  }
  MediaClient victim;
  std::optional<Bytes> hello;
  for (int attempt = 0; attempt < 10 && !hello; ++attempt)
    hello = victim.hello(server_->MediaPort());
  ASSERT_TRUE(hello);
  EXPECT_EQ(server_->Sessions(), 0u);  // a hello opens nothing

  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    victim.peer.send(victim.data(seq), server_->MediaPort());
    auto echo = victim.peer.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(wire::MediaSeq(echo->data), seq);
    EXPECT_EQ(wire::MediaServerCount(echo->data), seq + 1);
  }
  EXPECT_EQ(server_->Sessions(), 1u);
}

TEST_F(ServerTest, HelloRepliesTowardsOneAddressAreLimited) {
  Config c;
  c.HelloRate = 0.001;  // no refill within the test
  c.HelloBurst = 5;
  start(c);
  // Hellos that a spoofer sends "from" one address: the replies would all
  // go to whoever owns it.
  Peer target;
  for (std::uint64_t i = 0; i < 20; ++i) {
    target.send(wire::NewMedia(wire::MediaHello, 100 + i), server_->MediaPort());
  }
  int replies = 0;
  while (target.receive(std::chrono::milliseconds(200))) ++replies;
  EXPECT_EQ(replies, 5);
  // Another address has its own allowance.
  Peer other(floodAddress(7));
  other.send(wire::NewMedia(wire::MediaHello, 99), server_->MediaPort());
  EXPECT_TRUE(other.receive());
}

TEST_F(ServerTest, TokenOnlyOpensTheSessionForItsOwnPeerAndId) {
  start();
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  // The token is bound to the address, port and session id it was made for.
  struct Row {
    const char* name;
    bool otherPeer;
    int flipByte;  // -1: none
  };
  const Row rows[] = {
      {"other port", true, -1},
      {"other session id", false, 15},
      {"token damaged", false, 25},
      {"epoch byte damaged", false, 16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Peer other;
    auto packet = client.data(0);
    if (row.flipByte >= 0) packet[static_cast<std::size_t>(row.flipByte)] ^= 1;
    Peer& from = row.otherPeer ? other : client.peer;
    from.send(packet, server_->MediaPort());
    EXPECT_FALSE(from.receive(std::chrono::milliseconds(100)));
  }
  EXPECT_EQ(server_->Sessions(), 0u);
  client.peer.send(client.data(0), server_->MediaPort());
  ASSERT_TRUE(client.peer.receive());
  EXPECT_EQ(server_->Sessions(), 1u);
  // Once the session is open, a retried hello still gets the same token.
  const auto token = client.token;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  EXPECT_EQ(client.token, token);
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
    c.SIPAddressRate = c.HelloRate = 0.001;  // no refill within the test
    c.SIPAddressBurst = 10;
    c.HelloBurst = 5;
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

// Each worker's budget is the one configured: of the probes of an office
// at once, a budget of one answers one.
TEST_F(ServerTest, TheSIPBudgetIsTheConfiguredOne) {
  Config c;
  c.SIPBudgetPerWorker = 1;
  start(c);
  EXPECT_EQ(officeAnswers(*server_, 30, 1), 1);
}

TEST_F(ServerTest, DuplicatesAreTrackedInAWindowWhateverTheGrant) {
  Config c;
  c.RateLimit = 50;
  c.DurationLimit = 600;
  start(c);
  MediaClient client;
  ASSERT_TRUE(client.hello(server_->MediaPort()));
  struct Row {
    std::uint32_t seq;
    std::uint32_t count;  // the server's count of distinct packets after it
  };
  // 0 falls out of the window once 3000 has arrived: it counts as seen.
  const Row rows[] = {{0, 1}, {1, 2}, {1, 2}, {3000, 3}, {0, 3}, {2999, 4}, {2999, 4}, {2500, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seq);
    client.peer.send(client.data(row.seq), server_->MediaPort());
    auto echo = client.peer.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(wire::MediaServerCount(echo->data), row.count);
  }
  client.peer.send(client.statsRequest(), server_->MediaPort());
  auto stats = client.peer.receive();
  ASSERT_TRUE(stats);
  EXPECT_EQ(wire::MediaReceivedCount(stats->data), 5u);
  EXPECT_EQ(wire::MediaDuplicateCount(stats->data), 3u);
}

TEST(ServerConfig, MemoryCeiling) {
  struct Row {
    const char* name;
    std::size_t sessions, workers;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {"defaults", 2000, 1, ""},
      {"largest accepted", 100000, 64, ""},
      {"no worker", 2000, 0, "-workers must be between 1 and 64"},
      {"too many workers", 2000, 65, "-workers must be between 1 and 64"},
      {"too many sessions", 1000000, 64,
       "-max-sessions, -workers: memory ceiling of 256 MiB exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c;
    c.MaxSessions = row.sessions;
    c.Workers = row.workers;
    const auto ok = CheckConfig(c);
    EXPECT_EQ(ok ? "" : ok.error().message, row.error);
  }
  Config defaults;
  EXPECT_LT(MemoryCeiling(defaults), std::size_t{4} << 20);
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
  EXPECT_TRUE(s.error().message.starts_with("cannot bind " + std::to_string(c.AlternatePort)))
      << s.error().message;
}

}  // namespace
}  // namespace kestralux::server
