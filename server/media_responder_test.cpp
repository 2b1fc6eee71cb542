#include "server/media_responder.hpp"

#include <gtest/gtest.h>

namespace kestralux::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
constexpr std::int64_t kWall = 1'765'000'000'000'000'000;

// A responder on a hand-advanced clock, with the shared state of a server.
class MediaResponderTest : public testing::Test {
 protected:
  explicit MediaResponderTest(SharedLimits limits = {}, MediaSettings settings = {})
      : shared_({1, 2}, {3, 4}, limits, t0), responder_(std::move(settings), shared_, counters_) {}

  // The reply to `in` from `from` at `now`, or an empty one.
  Bytes answer(const Bytes& in, Peer from, Clock::time_point now) {
    Bytes out(wire::kMediaReceiveSize);
    out.resize(responder_.Answer(in, from, now, kWall, out));
    return out;
  }

  struct Client {
    Peer peer;
    std::uint64_t session;
    wire::Token token{};
  };

  // Says hello for `c` and keeps the token; the hello reply.
  Bytes hello(Client& c, Clock::time_point now) {
    auto reply = answer(wire::NewMedia(wire::MediaHello, c.session), c.peer, now);
    if (!reply.empty()) c.token = wire::MediaToken(reply);
    return reply;
  }

  Bytes data(const Client& c, std::uint32_t seq) const {
    auto p = wire::NewMedia(wire::MediaData, c.session);
    wire::SetMediaToken(p, c.token);
    wire::SetMediaSeq(p, seq);
    return p;
  }

  // How many of `count` packets from `from` on are echoed at `now`.
  int echoes(const Client& c, std::uint32_t from, int count, Clock::time_point now) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += !answer(data(c, from + i), c.peer, now).empty();
    return n;
  }

  Shared shared_;
  Counters counters_;
  MediaResponder responder_;
};

TEST_F(MediaResponderTest, EchoCarriesTheServerTimeAndCount) {
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  const auto echo = answer(data(c, 0), c.peer, t0);
  ASSERT_EQ(echo.size(), data(c, 0).size());
  EXPECT_EQ(wire::ParseMedia(echo)->Kind, wire::MediaEcho);
  EXPECT_EQ(wire::MediaServerTime(echo), kWall);
  EXPECT_EQ(wire::MediaServerCount(echo), 1u);
}

// A client that stalled catches up with the five seconds its bucket holds;
// beyond that it gets the granted rate, to the packet.
TEST_F(MediaResponderTest, BucketHoldsFiveSecondsThenTheRate) {
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  EXPECT_EQ(echoes(c, 0, 300, t0), 250);
  EXPECT_EQ(echoes(c, 300, 100, t0 + std::chrono::seconds(1)), 50);
  EXPECT_EQ(counters_.Get(Count::Echoes), 300u);
}

// A token opens its session in the minute it was made and the next one.
TEST_F(MediaResponderTest, TokenValidForItsEpochAndTheNext) {
  struct Row {
    std::chrono::seconds after;
    bool opens;
  };
  std::uint16_t port = 5000;
  for (const Row& row : {Row{std::chrono::seconds(0), true}, Row{std::chrono::seconds(119), true},
                         Row{std::chrono::seconds(120), false}}) {
    SCOPED_TRACE(row.after.count());
    Client c{{0x7F000001, port++}, 9};
    ASSERT_FALSE(hello(c, t0).empty());
    EXPECT_EQ(!answer(data(c, 0), c.peer, t0 + row.after).empty(), row.opens);
  }
  EXPECT_EQ(counters_.Get(Count::IgnoredBadToken), 1u);
}

TEST_F(MediaResponderTest, SessionsEndWhenIdleOrPastTheirTimeAndNotBefore) {
  Client idle{{0x7F000001, 4000}, 1}, busy{{0x7F000001, 4001}, 2};
  for (Client* c : {&idle, &busy}) {
    ASSERT_FALSE(hello(*c, t0).empty());
    ASSERT_FALSE(answer(data(*c, 0), c->peer, t0).empty());
  }
  // Idle for exactly 10 s: still there; a moment more: ended.
  responder_.Sweep(t0 + std::chrono::seconds(10));
  EXPECT_EQ(responder_.Sessions(), 2u);
  // The busy one sends once a second, within its grant.
  for (std::uint32_t s = 1; s <= 74; ++s) {
    ASSERT_FALSE(answer(data(busy, s), busy.peer, t0 + std::chrono::seconds(s)).empty());
    responder_.Sweep(t0 + std::chrono::seconds(s) + std::chrono::milliseconds(1));
  }
  EXPECT_EQ(counters_.Get(Count::SessionsEndedIdle), 1u);
  EXPECT_EQ(responder_.Sessions(), 1u);
  // 60 s granted and 15 s of grace.
  responder_.Sweep(t0 + std::chrono::seconds(75));
  EXPECT_EQ(responder_.Sessions(), 1u);
  responder_.Sweep(t0 + std::chrono::seconds(75) + std::chrono::nanoseconds(1));
  EXPECT_EQ(responder_.Sessions(), 0u);
  EXPECT_EQ(counters_.Get(Count::SessionsEndedDuration), 1u);
  EXPECT_EQ(shared_.Open(), 0u);
}

}  // namespace
}  // namespace kestralux::server
