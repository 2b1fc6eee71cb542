#include "server/media_responder.hpp"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/faults.hpp"

namespace kestralux::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
constexpr std::int64_t kWall = 1'765'000'000'000'000'000;

// What a hello reply grants: packets a second and seconds.
using Grant = std::pair<std::uint16_t, std::uint16_t>;
const Grant kGranted{50, 60}, kFull{0, 0};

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
  // server counts a reply the system took. With faults_ staged in front of
  // the responder, as a server started with them.
  Bytes answer(const Bytes& in, wire::AddrPort from, Clock::time_point now,
               std::optional<std::uint8_t> dscp = std::nullopt, Reply* sent = nullptr) {
    const PortAnswer served = FaultyAnswers(faults_).Wrap(
        PortRole::Media, [&](std::span<const std::uint8_t> d, wire::AddrPort f, std::uint32_t,
                             std::optional<std::uint8_t> mark, std::span<std::uint8_t> out) {
          return responder_.Answer(d, f, now, kWall, out, mark);
        });
    // Filled as the server's send buffer is, with the replies before.
    Bytes out(wire::kMediaReceiveSize, 0xEE);
    const Reply reply = served(in, from, 0, dscp, out);
    if (sent != nullptr) *sent = reply;
    if (reply.Size > 0 && reply.OnSent != Count::kCount) counters_.Add(reply.OnSent);
    out.resize(reply.Size);
    return out;
  }

  struct Client {
    wire::AddrPort peer;
    std::uint64_t session;
    wire::Token token{};
  };

  // Says hello for `c` and keeps the token; the hello reply.
  Bytes hello(Client& c, Clock::time_point now) {
    auto reply = answer(wire::NewMedia(wire::MediaHello, c.session), c.peer, now);
    if (!reply.empty()) c.token = wire::MediaToken(reply);
    return reply;
  }

  // What the hello reply for `c` grants; nothing when unanswered.
  std::optional<Grant> grant(Client& c, Clock::time_point now) {
    const auto reply = hello(c, now);
    if (reply.empty()) return std::nullopt;
    return Grant{wire::MediaRateLimit(reply), wire::MediaDurationLimit(reply)};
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
    for (int i = 0; i < count; ++i) {
      const auto reply = answer(data(c, from + i), c.peer, now);
      n += !reply.empty() && reply[5] == wire::MediaEcho;
    }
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
  Faults faults_;
};

TEST_F(MediaResponderTest, EchoCarriesTheServerTimeAndCount) {
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  auto sent = data(c, 5);
  wire::SetMediaSendTime(sent, 1234);
  const auto echo = answer(sent, c.peer, t0);
  ASSERT_EQ(echo.size(), sent.size());
  EXPECT_EQ(wire::ParseMedia(echo)->Kind, wire::MediaEcho);
  EXPECT_EQ(wire::MediaSeq(echo), 5u);
  EXPECT_EQ(wire::MediaSendTime(echo), 1234);
  EXPECT_EQ(wire::MediaServerTime(echo), kWall);
  EXPECT_EQ(wire::MediaServerCount(echo), 1u);
}

// The marks test: an echo tells the mark its data packet arrived with when
// the system told it, and leaves under the mark asked for only when that is
// one of the four the server answers; anything else goes out unmarked and
// says so. The echo stays the data packet's size.
TEST_F(MediaResponderTest, EchoTellsTheMarkSeenAndTakesOnlyTheMarksItAnswers) {
  struct Row {
    const char* name;
    std::optional<std::uint8_t> arrived;  // as the system told it
    std::optional<std::uint8_t> asked;    // in the data packet
    std::optional<std::uint8_t> seen, set, leaves;
  };
  const Row rows[] = {
      {"an older client, the mark unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"an older client, marked", 46, std::nullopt, 46, std::nullopt, std::nullopt},
      {"EF asked", 46, 46, 46, 46, 46},
      {"AF41 asked, arrived cleared", 0, 34, 0, 34, 34},
      {"CS3 asked", 24, 24, 24, 24, 24},
      {"none asked", 0, 0, 0, 0, 0},
      {"network control asked", 0, 48, 0, 0, 0},
      {"AF31 asked", 26, 26, 26, 0, 0},
      {"CS7 asked, mark unknown", std::nullopt, 56, std::nullopt, 0, 0},
  };
  std::uint32_t seq = 0;
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sent = data(c, seq++);
    if (row.asked) wire::SetMediaMarkAsked(sent, *row.asked);
    Reply reply;
    const auto echo = answer(sent, c.peer, t0, row.arrived, &reply);
    ASSERT_EQ(echo.size(), sent.size());
    EXPECT_EQ(wire::MediaMarkSeen(echo), row.seen);
    EXPECT_EQ(wire::MediaMarkSet(echo), row.set);
    EXPECT_EQ(reply.Dscp, row.leaves);
  }
}

// The server's count is of distinct packets: a duplicate adds nothing, and
// a number too old for the window counts as a duplicate.
TEST_F(MediaResponderTest, CountsDistinctPacketsWithinAWindow) {
  struct Step {
    std::uint32_t seq, count;  // the server's count after it
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t received, duplicates;
  };
  const Row rows[] = {
      {"a duplicate and a gap",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {3, 4}, {4, 5}, {6, 6}, {7, 7}},
       7,
       1},
      // 0 falls out of the window once 2000 has arrived.
      {"older than the window",
       {{0, 1}, {1, 2}, {1, 2}, {2000, 3}, {0, 3}, {1999, 4}, {1999, 4}, {1500, 5}},
       5,
       3},
      // Copies of packets that arrived in order, coming after later ones.
      {"late copies of earlier packets",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {1, 4}, {2, 4}, {5, 5}, {3, 5}, {4, 6}},
       6,
       3},
  };
  std::uint16_t port = 4000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c{{0x7F000001, port++}, 7};
    ASSERT_FALSE(hello(c, t0).empty());
    for (const auto [seq, count] : row.steps) {
      SCOPED_TRACE(seq);
      const auto echo = answer(data(c, seq), c.peer, t0);
      ASSERT_FALSE(echo.empty());
      EXPECT_EQ(wire::MediaSeq(echo), seq);
      EXPECT_EQ(wire::MediaServerCount(echo), count);
    }
    const auto reply = answer(stats(c), c.peer, t0);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(wire::ParseMedia(reply)->Kind, wire::MediaStatsReply);
    EXPECT_EQ(wire::MediaToken(reply), c.token);
    EXPECT_EQ(wire::MediaReceivedCount(reply), row.received);
    EXPECT_EQ(wire::MediaDuplicateCount(reply), row.duplicates);
  }
}

// A client that stalled catches up with the five seconds its bucket holds;
// beyond that it gets the granted rate, to the packet.
TEST_F(MediaResponderTest, BucketHoldsFiveSecondsThenTheRate) {
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  EXPECT_EQ(echoes(c, 0, 300, t0), 250);
  EXPECT_EQ(echoes(c, 300, 100, t0 + std::chrono::seconds(1)), 50);
  EXPECT_EQ(counters_.Get(Count::Echoes), 300u);
  // Each packet is received, echoed or not.
  const auto reply = answer(stats(c), c.peer, t0 + std::chrono::seconds(1));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(wire::MediaReceivedCount(reply), 400u);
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

// A token opens, and then reaches, only the session of the peer and id it
// was made for: a spoofed source cannot turn the server against someone
// else.
TEST_F(MediaResponderTest, TokenServesOnlyItsOwnPeerAndSession) {
  Client c{{0x7F000001, 4000}, 7};
  ASSERT_FALSE(hello(c, t0).empty());
  struct Row {
    const char* name;
    wire::AddrPort from;
    bool asksStats;
    int flip;  // the byte changed; -1: none
  };
  const Row rows[] = {
      {"another port", {0x7F000001, 4001}, false, -1},
      {"another address", {0x7F000002, 4000}, false, -1},
      {"another session id", c.peer, false, 15},
      {"token damaged", c.peer, false, 25},
      {"epoch byte damaged", c.peer, false, 16},
      {"statistics with a damaged token", c.peer, true, 31},
  };
  for (const bool open : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (open ? ", session open" : ""));
      auto packet = row.asksStats ? stats(c) : data(c, open ? 1 : 0);
      if (row.flip >= 0) packet[static_cast<std::size_t>(row.flip)] ^= 1;
      EXPECT_TRUE(answer(packet, row.from, t0).empty());
    }
    EXPECT_EQ(responder_.Sessions(), open ? 1u : 0u);
    if (!open) {
      ASSERT_FALSE(answer(data(c, 0), c.peer, t0).empty());
    }
  }
  EXPECT_EQ(counters_.Get(Count::IgnoredBadToken), 12u);
  // What was ignored was not received.
  const auto echo = answer(data(c, 2), c.peer, t0);
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(wire::MediaServerCount(echo), 2u);
}

// Hellos spoofed from ports of `addr` that a generator picks, `perSecond`
// of them evenly spread from `from` on for `seconds`, and every 250 ms a
// hello from the address's own client on port 4000: the replies the
// spoofers had sent to the address, their bytes, and the client's hellos
// and their replies.
struct Spoofed {
  int replies = 0;
  std::size_t bytes = 0;
  int clientAsked = 0, clientAnswered = 0;
};

// A hello spoofed from someone's address is answered to that address; a
// spoofer cannot guess the port of the client there, but can send from all
// the others. Replies are limited per address and port (20 a second, bursts
// of 40), and per address (2,000 a second, bursts of 1,000): 1,000 a second
// from its random ports leave the client answered, and more are bounded.
TEST_F(MediaResponderTest, HelloRepliesAreLimitedPerPortAndPerAddress) {
  constexpr std::uint32_t kVictim = 0x0A000001;
  std::minstd_rand ports(7);
  std::uint64_t session = 1;
  const auto spoof = [&](int perSecond, int seconds, Clock::time_point from) {
    Spoofed out;
    const auto gap = std::chrono::duration_cast<Clock::duration>(1s) / perSecond;
    for (int i = 0; i < perSecond * seconds; ++i) {
      const auto now = from + i * gap;
      // Never the client's own port: that one it cannot guess.
      Client c{{kVictim, static_cast<std::uint16_t>(4001 + ports() % 60000)}, ++session};
      if (const auto reply = hello(c, now); !reply.empty()) {
        ++out.replies;
        out.bytes += reply.size();
      }
      if ((now - from) % 250ms < gap) {
        Client own{{kVictim, 4000}, ++session};
        ++out.clientAsked;
        out.clientAnswered += !hello(own, now).empty();
      }
    }
    return out;
  };

  // 1,000 a second for ten seconds: every reply is sent, 48 bytes each.
  const Spoofed steady = spoof(1000, 10, t0);
  EXPECT_EQ(steady.clientAsked, 40);
  EXPECT_EQ(steady.clientAnswered, 40);
  EXPECT_EQ(steady.replies, 10000);
  EXPECT_EQ(steady.bytes, 10000u * 48);

  // Five times as many: the address's burst, then its rate, whoever the
  // replies are for; the client now goes unanswered too.
  const Spoofed flood = spoof(5000, 10, t0 + 1h);
  EXPECT_NEAR(flood.replies + flood.clientAnswered, 1000 + 2000 * 10, 1);
  EXPECT_LT(flood.clientAnswered, flood.clientAsked);

  // Other addresses have allowances of their own, untouched.
  Client other{{0x0A000002, 4000}, ++session};
  EXPECT_TRUE(grant(other, t0 + 1h + 10s));

  // From one port, as a spoofer aiming at one of the address's sockets
  // sends: its burst, then its rate.
  int onePort = 0;
  for (int i = 0; i < 100; ++i) {
    Client c{{0x0A000003, 5060}, ++session};
    onePort += grant(c, t0).has_value();
  }
  EXPECT_EQ(onePort, 40);
  for (int i = 0; i < 100; ++i) {
    Client c{{0x0A000003, 5060}, ++session};
    onePort += grant(c, t0 + 1s).has_value();
  }
  EXPECT_EQ(onePort, 60);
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

// A grant of 40 packets a second for 30 s, and statistics replies dropped
// as a faulty server's are.
class ConfiguredMediaTest : public MediaResponderTest {
 protected:
  ConfiguredMediaTest() : MediaResponderTest({}, {.RateLimit = 40, .DurationLimit = 30}) {
    faults_.DropStatsReplies = true;
  }
};

TEST_F(ConfiguredMediaTest, HelloGrantsTheSettingsAndARetryTheSameToken) {
  Client c{{0x7F000001, 4000}, 0x1122334455667788};
  const auto reply = hello(c, t0);
  ASSERT_FALSE(reply.empty());
  const auto header = wire::ParseMedia(reply);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Kind, wire::MediaHelloReply);
  EXPECT_EQ(header->Session, c.session);
  EXPECT_EQ(wire::MediaRateLimit(reply), 40);
  EXPECT_EQ(wire::MediaDurationLimit(reply), 30);
  // The same token before the session opens and after.
  const auto token = c.token;
  ASSERT_FALSE(hello(c, t0 + 1s).empty());
  EXPECT_EQ(c.token, token);
  // Numbers beyond the 40 x 30 granted are not echoed.
  EXPECT_TRUE(answer(data(c, 1200), c.peer, t0 + 1s).empty());
  EXPECT_FALSE(answer(data(c, 1199), c.peer, t0 + 1s).empty());
  ASSERT_FALSE(hello(c, t0 + 2s).empty());
  EXPECT_EQ(c.token, token);
  EXPECT_TRUE(answer(stats(c), c.peer, t0 + 2s).empty());
  EXPECT_EQ(counters_.Get(Count::HellosGranted), 3u);
  EXPECT_EQ(counters_.Get(Count::SessionsOpened), 1u);
  EXPECT_EQ(counters_.Get(Count::Echoes), 1u);
}

// Room for two sessions, one from each address.
class SessionLimitsTest : public MediaResponderTest {
 protected:
  SessionLimitsTest() : MediaResponderTest({.MaxSessions = 2, .MaxSessionsPerAddress = 1}) {}
};

// A server that could not open a session says so at the hello, with nothing
// granted, instead of dropping the stream that follows. A hello reserves
// nothing: its token opens a session once there is room.
TEST_F(SessionLimitsTest, AFullServerSaysSoAtTheHello) {
  Client a{{0x0A000001, 4000}, 1}, sameAddress{{0x0A000001, 4001}, 2};
  Client b{{0x0A000002, 4000}, 3}, late{{0x0A000003, 4000}, 4};
  EXPECT_EQ(grant(a, t0), kGranted);
  ASSERT_EQ(echoes(a, 0, 1, t0), 1);
  EXPECT_EQ(grant(sameAddress, t0), kFull);
  EXPECT_EQ(grant(b, t0), kGranted);
  ASSERT_EQ(echoes(b, 0, 1, t0), 1);
  EXPECT_EQ(grant(late, t0), kFull);
  // The session that has its place is still granted its retried hello.
  EXPECT_EQ(grant(a, t0), kGranted);
  EXPECT_EQ(echoes(late, 0, 1, t0), 0);
  EXPECT_EQ(counters_.Get(Count::SessionsRefused), 1u);

  ASSERT_EQ(echoes(a, 1, 1, t0 + 5s), 1);
  responder_.Sweep(t0 + 10s + 1ms);  // b has been idle too long
  EXPECT_EQ(echoes(late, 1, 1, t0 + 10s + 1ms), 1);
  EXPECT_EQ(responder_.Sessions(), 2u);
  EXPECT_EQ(counters_.Get(Count::HellosGranted), 3u);
  // Two hellos, and the late one's packet that found no room.
  EXPECT_EQ(counters_.Get(Count::HellosFull), 3u);
  EXPECT_EQ(counters_.Get(Count::SessionsOpened), 3u);
  EXPECT_EQ(counters_.Get(Count::SessionsEndedIdle), 1u);
}

// Hellos make no place, so two from one address are both granted while
// there is room for one; the session that comes second is told at its first
// packet, as a hello would have been, that there is none. Only with its
// token, in a reply shorter than the packet, within the hello replies'
// budget towards that address.
TEST_F(SessionLimitsTest, ASessionThatFindsNoRoomIsToldSo) {
  Client first{{0x0A000001, 4000}, 1}, second{{0x0A000001, 4001}, 2};
  EXPECT_EQ(grant(first, t0), kGranted);
  EXPECT_EQ(grant(second, t0), kGranted);
  ASSERT_EQ(echoes(first, 0, 1, t0), 1);

  const auto full = [](const Bytes& reply, std::uint64_t session) {
    const auto header = wire::ParseMedia(reply);
    return header && header->Kind == wire::MediaHelloReply && header->Session == session &&
           wire::MediaRateLimit(reply) == 0 && wire::MediaDurationLimit(reply) == 0;
  };
  const Bytes packet = data(second, 0);
  const Bytes reply = answer(packet, second.peer, t0);
  EXPECT_TRUE(full(reply, second.session));
  EXPECT_EQ(wire::MediaToken(reply), second.token);
  EXPECT_LT(reply.size(), packet.size());
  EXPECT_TRUE(full(answer(stats(second), second.peer, t0), second.session));
  EXPECT_EQ(counters_.Get(Count::HellosFull), 2u);

  // Without its token, or from another address, nothing.
  Client forged = second;
  forged.token[3] ^= 1;
  EXPECT_TRUE(answer(data(forged, 1), forged.peer, t0).empty());
  forged = second;
  forged.peer.Addr = 0x0A000009;
  EXPECT_TRUE(answer(data(forged, 1), forged.peer, t0).empty());

  // The budget towards its address and port runs out like that of hello
  // replies.
  int told = 0;
  for (std::uint32_t seq = 1; seq < 1000; ++seq)
    told += full(answer(data(second, seq), second.peer, t0), second.session);
  // The hello, the two replies above and these: the burst per address and
  // port.
  EXPECT_EQ(told + 3, 40);
  EXPECT_EQ(told + 2, static_cast<int>(counters_.Get(Count::HellosFull)));
}

// Hellos "from" the victim's address and from many others: were a session,
// or only its place, taken at the hello, these would fill the victim's
// allowance and the server's.
TEST_F(SessionLimitsTest, SpoofedHellosOpenNothingAndLockNobodyOut) {
  constexpr std::uint32_t kVictim = 0x0A000001;
  for (std::uint16_t i = 0; i < 64; ++i) {
    Client spoofed{{kVictim, static_cast<std::uint16_t>(5000 + i)}, 5000u + i};
    ASSERT_EQ(grant(spoofed, t0), kGranted);
  }
  for (std::uint32_t i = 0; i < 200; ++i) {
    Client spoofed{{0x0B000001 + i, 5000}, 9000u + i};
    ASSERT_EQ(grant(spoofed, t0), kGranted);
  }
  EXPECT_EQ(shared_.Open(), 0u);
  Client victim{{kVictim, 4000}, 1};
  EXPECT_EQ(grant(victim, t0), kGranted);
  EXPECT_EQ(echoes(victim, 0, 5, t0), 5);
  EXPECT_EQ(shared_.Open(), 1u);
}

// A draining server (Shared::Close) opens nothing more: a new hello is told
// there is no room, as by a full server, and so is a session granted at its
// hello but not opened yet; the open session is served to its end, and a
// place it gives back makes no room.
TEST_F(MediaResponderTest, ADrainingServerServesWhatIsOpenAndOpensNothing) {
  Client open{{0x0A000001, 4000}, 1}, granted{{0x0A000001, 4001}, 2}, after{{0x0A000002, 4000}, 3};
  EXPECT_EQ(grant(open, t0), kGranted);
  ASSERT_EQ(echoes(open, 0, 1, t0), 1);
  EXPECT_EQ(grant(granted, t0), kGranted);
  shared_.Close();

  EXPECT_EQ(grant(after, t0 + 1s), kFull);
  const Bytes refused = answer(data(granted, 0), granted.peer, t0 + 1s);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(wire::ParseMedia(refused)->Kind, wire::MediaHelloReply);
  EXPECT_EQ(wire::MediaRateLimit(refused), 0);
  EXPECT_EQ(grant(open, t0 + 1s), kGranted);
  EXPECT_EQ(echoes(open, 1, 49, t0 + 1s), 49);
  const Bytes counts = answer(stats(open), open.peer, t0 + 2s);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(wire::MediaReceivedCount(counts), 50u);
  responder_.Sweep(t0 + 4s);
  EXPECT_EQ(shared_.Open(), 0u);
  EXPECT_EQ(counters_.Get(Count::SessionsEndedDone), 1u);

  EXPECT_EQ(grant(after, t0 + 5s), kFull);
  EXPECT_EQ(echoes(granted, 1, 1, t0 + 5s), 0);
  EXPECT_EQ(responder_.Sessions(), 0u);
}

constexpr std::uint64_t kInstance = 0x8877665544332211;

// Room for one session, in a server whose instance number is kInstance.
class MediaInstanceTest : public MediaResponderTest {
 protected:
  MediaInstanceTest() : MediaResponderTest({.MaxSessions = 1}, {.Instance = kInstance}) {}
};

// Every reply tells the server's instance, so that a client can tell a
// restarted server from lost packets. An echo is otherwise the packet
// sent, with the kind, the server's time and its count.
TEST_F(MediaInstanceTest, EveryReplyCarriesTheInstance) {
  Client a{{0x0A000001, 4000}, 1}, second{{0x0A000002, 4000}, 2}, third{{0x0A000003, 4000}, 3};
  const Bytes granted = hello(a, t0);
  const Bytes secondGranted = hello(second, t0);  // before a takes the one place
  Bytes sent = data(a, 9);
  wire::SetMediaSendTime(sent, 1234);
  for (std::size_t i = 64; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
  const Bytes echo = answer(sent, a.peer, t0);
  const Bytes counts = answer(stats(a), a.peer, t0);
  const Bytes full = hello(third, t0);
  const Bytes noRoom = answer(data(second, 0), second.peer, t0);

  struct Row {
    const char* name;
    const Bytes& reply;
    std::uint8_t kind;
  };
  const Row rows[] = {
      {"hello reply", granted, wire::MediaHelloReply},
      {"hello reply of a full server", full, wire::MediaHelloReply},
      {"no room at the first packet", noRoom, wire::MediaHelloReply},
      {"echo", echo, wire::MediaEcho},
      {"statistics reply", counts, wire::MediaStatsReply},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.reply.empty());
    EXPECT_EQ(row.reply[5], row.kind);
    EXPECT_EQ(wire::MediaInstance(row.reply), kInstance);
  }
  EXPECT_EQ(wire::MediaRateLimit(full), 0);
  EXPECT_EQ(wire::MediaRateLimit(noRoom), 0);

  Bytes expected = sent;
  expected[5] = wire::MediaEcho;
  wire::SetMediaServerTime(expected, kWall);
  wire::SetMediaServerCount(expected, 1);
  wire::SetMediaInstance(expected, kInstance);
  EXPECT_EQ(echo, expected);
}

}  // namespace
}  // namespace kestralux::server
