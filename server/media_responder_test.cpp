#include "server/media_responder.hpp"

#include <string>
#include <vector>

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
      : shared_({1, 2}, {3, 4}, limits, t0),
        responder_(logged(std::move(settings)), shared_, counters_) {}

  // `s` with its lines kept in logs_.
  MediaSettings logged(MediaSettings s) {
    s.Log = [this](std::string_view line) { logs_.emplace_back(line); };
    return s;
  }

  // The reply to `in` from `from` at `now`, or an empty one; counted as the
  // server counts a reply the system took.
  Bytes answer(const Bytes& in, Peer from, Clock::time_point now) {
    Bytes out(wire::kMediaReceiveSize);
    const Reply reply = responder_.Answer(in, from, now, kWall, out);
    if (reply.Size > 0 && reply.OnSent != Count::kCount) counters_.Add(reply.OnSent);
    out.resize(reply.Size);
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

  Bytes stats(const Client& c) const {
    auto p = wire::NewMedia(wire::MediaStatsRequest, c.session);
    wire::SetMediaToken(p, c.token);
    return p;
  }

  std::vector<std::string> logs_;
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

// A client that has its statistics is done: its session ends soon after,
// not after ten seconds of silence, yet a retried request within that time
// is still answered with the same counts.
TEST_F(MediaResponderTest, SessionEndsShortlyAfterItsStatisticsWereAnswered) {
  Client c{{0x7F000001, 4000}, 3}, other{{0x7F000001, 4001}, 4};
  for (Client* client : {&c, &other}) {
    ASSERT_FALSE(hello(*client, t0).empty());
    ASSERT_EQ(echoes(*client, 0, 50, t0 + 1s), 50);
  }
  const auto asked = t0 + 2s;
  const auto reply = answer(stats(c), c.peer, asked);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(wire::ParseMedia(reply)->Kind, wire::MediaStatsReply);
  const auto retried = answer(stats(c), c.peer, asked + 1900ms);
  ASSERT_FALSE(retried.empty());
  EXPECT_EQ(wire::MediaReceivedCount(retried), 50u);
  responder_.Sweep(asked + 1999ms);
  EXPECT_EQ(responder_.Sessions(), 2u);
  responder_.Sweep(asked + 2s);
  EXPECT_EQ(responder_.Sessions(), 1u);
  EXPECT_EQ(counters_.Get(Count::SessionsEndedDone), 1u);
  EXPECT_EQ(counters_.Get(Count::SessionsEndedIdle), 0u);
  EXPECT_EQ(shared_.Open(), 1u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "session 127.0.0.1:4000 packets=50 duplicates=0 duration=3.0s end=done");
}

}  // namespace
}  // namespace kestralux::server
