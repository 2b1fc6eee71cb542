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
std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

// A client socket on loopback with bounded waits.
class Peer {
 public:
  Peer() : socket_(io_, udp::endpoint(kLoopback, 0)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  void send(std::span<const std::uint8_t> data, std::uint16_t to) {
    socket_.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(kLoopback, to));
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
  void start(Config c = {}) {
    c.Listen = kLoopback;
    c.SIPPort = c.AlternatePort = c.MediaPort = 0;
    c.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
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

  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// The reply's echo record, after checking that the reply is a proper SIP
// response to `sent` for probe `p`.
wire::SIPEcho checkReply(const Peer::Datagram& reply, const Bytes& sent, const wire::SIPProbe& p) {
  EXPECT_LE(reply.data.size(), sent.size());
  EXPECT_TRUE(text(reply.data).starts_with("SIP/2.0 "));
  auto msg = wire::ParseSIP(reply.data);
  EXPECT_TRUE(msg);
  if (!msg) return {};
  const auto to = msg->Values("to");
  EXPECT_EQ(to.size(), 1u);
  if (to.size() == 1) {
    EXPECT_NE(to[0].Value.find(";tag="), std::string::npos);
  }
  const auto callID = msg->Values("call-id");
  EXPECT_EQ(callID.size(), 1u);
  if (callID.size() == 1) {
    EXPECT_EQ(callID[0].Value, p.CallID());
  }
  for (const char* name : {"via", "from", "cseq"}) {
    const auto got = msg->Values(name);
    EXPECT_EQ(got.size(), 1u) << name;
  }
  const auto length = msg->Values("content-length");
  EXPECT_EQ(length.size(), 1u);
  if (length.size() == 1) {
    EXPECT_EQ(length[0].Value, std::to_string(msg->Body.size()));
  }
  auto echo = wire::ParseSIPEcho(msg->Body);
  EXPECT_TRUE(echo) << (echo ? "" : echo.error().message);
  return echo ? *echo : wire::SIPEcho{};
}

TEST_F(ServerTest, AnswersEveryProbeMethodOnBothPorts) {
  start();
  Peer peer;
  for (std::uint16_t port : {server_->SIPPort(), server_->AlternatePort()}) {
    for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
      SCOPED_TRACE(method);
      const auto p = probe(peer, method, "probe-" + std::to_string(port));
      const auto sent = *wire::BuildSIPProbe(p);
      peer.send(sent, port);
      auto reply = peer.receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->from, udp::endpoint(kLoopback, port));
      const auto echo = checkReply(*reply, sent, p);
      EXPECT_EQ(echo.Probe, p.ID);
      EXPECT_EQ(echo.SeenAddr, (wire::AddrPort{{127, 0, 0, 1}, peer.port()}));
      EXPECT_EQ(echo.Port, port);
      EXPECT_EQ(echo.Length, 1200);
      EXPECT_EQ(echo.SHA256, platform::SHA256(sent));
      EXPECT_EQ(echo.Payload, sent);
      EXPECT_FALSE(echo.Truncated);
    }
  }
}

TEST_F(ServerTest, IgnoresWhatIsNotAProbe) {
  start();
  Peer peer;
  const auto invite = probe(peer, "INVITE", "invite");
  const auto sentInvite = *wire::BuildSIPProbe(invite);
  auto okReply = wire::ParseSIP(bytes("SIP/2.0 200 OK\r\nTo: <sip:echo@x>;tag=1\r\n\r\n"));
  std::string twoCallIDs = text(sentInvite);
  twoCallIDs.replace(twoCallIDs.find("Max-Forwards"), 0, "i: " + invite.CallID() + "\r\n");
  std::string foreign = text(sentInvite);
  foreign.replace(foreign.find("zoka1-"), 5, "other");
  std::string bye = text(sentInvite);
  bye.replace(0, 6, "BYE   ");

  const Bytes ignored[] = {
      wire::BuildACK(*okReply, invite),
      bytes("SIP/2.0 200 OK\r\nCall-ID: " + invite.CallID() + "\r\n\r\n"),
      bytes(twoCallIDs),
      bytes(foreign),
      bytes(bye),
      bytes("\x00\x01garbage"),
      Bytes(5000, 'x'),
  };
  for (const auto& datagram : ignored) peer.send(datagram, server_->SIPPort());
  // Datagrams from one socket are handled in order: the first answer must be
  // the probe's that follows them.
  const auto p = probe(peer, "OPTIONS", "after");
  const auto sent = *wire::BuildSIPProbe(p);
  peer.send(sent, server_->SIPPort());
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(checkReply(*reply, sent, p).Probe, "after");
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(100)));
}

TEST_F(ServerTest, StagedSIPFaults) {
  Config c;
  c.Faults.UnansweredMethods = {"REGISTER"};
  c.Faults.Rewrite = [](Bytes& b) {
    std::string s = text(b);
    const auto at = s.find("127.0.0.1:");
    s.replace(at, 9, "203.0.113.9");  // what a SIP ALG does to the Via line
    b = bytes(s);
  };
  start(c);
  Peer peer;
  const auto reg = probe(peer, "REGISTER", "reg");
  peer.send(*wire::BuildSIPProbe(reg), server_->SIPPort());
  const auto opt = probe(peer, "OPTIONS", "opt");
  const auto sent = *wire::BuildSIPProbe(opt);
  peer.send(sent, server_->SIPPort());
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto echo = checkReply(*reply, sent, opt);
  EXPECT_EQ(echo.Probe, "opt");
  EXPECT_NE(echo.SHA256, platform::SHA256(sent));
  EXPECT_NE(text(echo.Payload).find("Via: SIP/2.0/UDP 203.0.113.9"), std::string::npos);
  EXPECT_EQ(echo.Length, 1202);
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(100)));
}

TEST_F(ServerTest, SilentPortAndOmittedCopy) {
  Config c;
  c.Faults.OmitCopy = true;
  c.Faults.SilentSIPPort = true;
  start(c);
  Peer peer;
  const auto p = probe(peer, "INVITE", "inv");
  const auto sent = *wire::BuildSIPProbe(p);
  peer.send(sent, server_->SIPPort());
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(100)));
  peer.send(sent, server_->AlternatePort());
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto echo = checkReply(*reply, sent, p);
  EXPECT_TRUE(echo.Truncated);
  EXPECT_EQ(echo.SHA256, platform::SHA256(sent));
}

TEST(AnswerSIP, NeverLargerThanTheRequest) {
  Faults none;
  const wire::AddrPort seen{{198, 51, 100, 7}, 40000};
  // A probe whose padding does not compress: the copy would not fit.
  const wire::SIPProbe p = wire::TestProbe("OPTIONS", "noise");
  auto noisy = *wire::BuildSIPProbe(p);
  std::uint8_t random[1200];
  ASSERT_TRUE(platform::RandomBytes(random));
  const auto pad = text(noisy).find("X-KX-Pad: ") + 10;
  for (std::size_t i = pad; noisy[i] == 'p'; ++i)
    noisy[i] = static_cast<std::uint8_t>('A' + random[i] % 26);
  auto reply = AnswerSIP(noisy, seen, 5060, none);
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), noisy.size());
  EXPECT_NE(reply->find("trunc=1"), std::string::npos);

  // A request so short that even the record without a copy is longer.
  const auto tiny = bytes("OPTIONS sip:h SIP/2.0\r\ni: zoka1-0123456789abcdef-a@h\r\n\r\n");
  EXPECT_FALSE(AnswerSIP(tiny, seen, 5060, none));
  // Longer than any message an echo record can describe.
  auto big = *wire::BuildSIPProbe(p);
  big.insert(big.begin() + 30, 400, 'x');
  EXPECT_FALSE(AnswerSIP(big, seen, 5060, none));
}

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
  ASSERT_TRUE(a.hello(server_->MediaPort()));
  ASSERT_TRUE(b.hello(server_->MediaPort()));
  extra.peer.send(wire::NewMedia(wire::MediaHello, extra.session), server_->MediaPort());
  EXPECT_FALSE(extra.peer.receive(std::chrono::milliseconds(100)));

  ASSERT_TRUE(waitForLogs(2));
  EXPECT_TRUE(logs()[0].starts_with("session 127.0.0.1:")) << logs()[0];
  EXPECT_NE(logs()[0].find("packets=0"), std::string::npos) << logs()[0];
  a.peer.send(a.data(0), server_->MediaPort());
  EXPECT_FALSE(a.peer.receive(std::chrono::milliseconds(100)));
  // The room is free again.
  EXPECT_TRUE(extra.hello(server_->MediaPort()));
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

TEST_F(ServerTest, SIPAnswersPerSourceAreRateLimited) {
  Config c;
  c.SIPRate = 1;
  c.SIPBurst = 3;
  start(c);
  Peer peer;
  const auto sent = *wire::BuildSIPProbe(probe(peer, "OPTIONS", "flood"));
  for (int i = 0; i < 10; ++i) peer.send(sent, server_->SIPPort());
  int answers = 0;
  while (peer.receive(std::chrono::milliseconds(200))) ++answers;
  EXPECT_GE(answers, 3);
  EXPECT_LE(answers, 4);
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
