#include "server/binding_responder.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/media_responder.hpp"

namespace kestralux::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
constexpr std::uint32_t kLocal = 0xC0000201;  // the server's address the requests reached
constexpr std::uint64_t kSession = 0x1122334455667788;

Bytes request(std::uint64_t session, const wire::Token& token, std::uint16_t delay,
              std::uint16_t index) {
  auto p = wire::NewBinding(wire::MediaBindingRequest, session);
  wire::SetMediaToken(p, token);
  wire::SetBindingDelay(p, delay);
  wire::SetBindingIndex(p, index);
  return p;
}

// A late answer as the serve loop would send it.
struct Sent {
  Bytes data;
  wire::AddrPort to;
  std::uint32_t local = 0;
};

// Binding responders on a hand-advanced clock, with the shared state of a
// server; a second responder stands for a second worker.
class BindingResponderTest : public testing::Test {
 protected:
  explicit BindingResponderTest(SharedLimits limits = {}, BindingSettings settings = {})
      : shared_({1, 2}, {3, 4}, limits, t0),
        responder_(settings, shared_, counters_),
        other_(settings, shared_, counters_) {}

  // The reply of `r` to `in` from `from` at `now`, or an empty one; counted
  // as the server counts a reply the system took.
  Bytes answer(BindingResponder& r, const Bytes& in, wire::AddrPort from, Clock::time_point now) {
    Bytes out(wire::kMediaReceiveSize);
    const Reply reply = r.Answer(in, from, kLocal, now, out);
    if (reply.Size > 0 && reply.OnSent != Count::kCount) counters_.Add(reply.OnSent);
    out.resize(reply.Size);
    return out;
  }
  Bytes answer(const Bytes& in, wire::AddrPort from, Clock::time_point now) {
    return answer(responder_, in, from, now);
  }

  // The token a request without one earns for `from` and `session`.
  wire::Token grant(wire::AddrPort from, std::uint64_t session, Clock::time_point now) {
    const auto reply = answer(request(session, {}, 0, 0), from, now);
    return reply.empty() ? wire::Token{} : wire::MediaToken(reply);
  }

  // Whether the answer at once to a request with a token grants a late
  // answer; nothing when there is no answer.
  std::optional<bool> granted(BindingResponder& r, wire::AddrPort from, std::uint16_t delay,
                              std::uint16_t index, Clock::time_point now) {
    const auto reply =
        answer(r,
               request(kSession, shared_.BindingToken(from.Addr, kSession, shared_.Epoch(now)),
                       delay, index),
               from, now);
    if (reply.empty()) return std::nullopt;
    EXPECT_EQ(wire::BindingPhaseOf(reply), wire::BindingPhase::AtOnce);
    return wire::BindingGranted(reply);
  }
  std::optional<bool> granted(wire::AddrPort from, std::uint16_t delay, std::uint16_t index,
                              Clock::time_point now) {
    return granted(responder_, from, delay, index, now);
  }

  // Every answer of `r` due at `now`, counted as sent.
  std::vector<Sent> due(BindingResponder& r, Clock::time_point now) {
    std::vector<Sent> sent;
    Bytes out(wire::kMediaReceiveSize);
    while (const auto d = r.TakeDue(now, out)) {
      counters_.Add(d->reply.OnSent);
      sent.push_back({Bytes(out.begin(), out.begin() + d->reply.Size), d->to, d->local});
    }
    return sent;
  }
  std::vector<Sent> due(Clock::time_point now) { return due(responder_, now); }

  Shared shared_;
  Counters counters_;
  BindingResponder responder_, other_;
};

TEST_F(BindingResponderTest, GrantsATokenThenAnswersAtOnceAndAfterTheDelay) {
  const wire::AddrPort first{0x0A000001, 4000}, second{0x0A000001, 4001};
  const auto grantReply = answer(request(kSession, {}, 30, 2), first, t0);
  ASSERT_EQ(grantReply.size(), 48u);
  ASSERT_EQ(wire::ParseBinding(grantReply)->Kind, wire::MediaBindingReply);
  EXPECT_EQ(wire::ParseBinding(grantReply)->Session, kSession);
  const wire::Token token = wire::MediaToken(grantReply);
  EXPECT_EQ(token, shared_.BindingToken(first.Addr, kSession, 0));
  EXPECT_EQ(wire::BindingDelay(grantReply), 30);
  EXPECT_EQ(wire::BindingIndex(grantReply), 2);
  EXPECT_EQ(wire::BindingPhaseOf(grantReply), wire::BindingPhase::Grant);
  EXPECT_FALSE(wire::BindingGranted(grantReply));
  EXPECT_EQ(wire::BindingMaxDelay(grantReply), 600);
  EXPECT_FALSE(responder_.NextDue());

  // The token is the address's: another socket of the client, with a port
  // of its own, uses it.
  const auto atOnce = answer(request(kSession, token, 30, 2), second, t0 + 1s);
  ASSERT_EQ(atOnce.size(), 48u);
  EXPECT_EQ(wire::ParseBinding(atOnce)->Session, kSession);
  EXPECT_EQ(wire::MediaToken(atOnce), token);
  EXPECT_EQ(wire::BindingDelay(atOnce), 30);
  EXPECT_EQ(wire::BindingIndex(atOnce), 2);
  EXPECT_EQ(wire::BindingPhaseOf(atOnce), wire::BindingPhase::AtOnce);
  EXPECT_TRUE(wire::BindingGranted(atOnce));
  EXPECT_EQ(wire::BindingMaxDelay(atOnce), 600);
  EXPECT_EQ(responder_.NextDue(), t0 + 31s);
  EXPECT_EQ(shared_.LateAnswers.Taken(), 1u);

  EXPECT_TRUE(due(t0 + 31s - 1ns).empty());
  const auto late = due(t0 + 31s);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].to, second);
  EXPECT_EQ(late[0].local, kLocal);
  const Bytes& l = late[0].data;
  ASSERT_EQ(l.size(), 48u);
  EXPECT_EQ(wire::ParseBinding(l)->Kind, wire::MediaBindingReply);
  EXPECT_EQ(wire::ParseBinding(l)->Session, kSession);
  EXPECT_EQ(wire::MediaToken(l), token);
  EXPECT_EQ(wire::BindingDelay(l), 30);
  EXPECT_EQ(wire::BindingIndex(l), 2);
  EXPECT_EQ(wire::BindingPhaseOf(l), wire::BindingPhase::Late);
  EXPECT_TRUE(wire::BindingGranted(l));
  EXPECT_EQ(wire::BindingMaxDelay(l), 600);

  EXPECT_TRUE(due(t0 + 24h).empty());
  EXPECT_FALSE(responder_.NextDue());
  EXPECT_EQ(shared_.LateAnswers.Taken(), 0u);
  EXPECT_EQ(counters_.Get(Count::BindingGrants), 1u);
  EXPECT_EQ(counters_.Get(Count::BindingAtOnce), 1u);
  EXPECT_EQ(counters_.Get(Count::BindingLate), 1u);
}

// Late answers leave in the order they fall due, whatever the order they
// were asked for in.
TEST_F(BindingResponderTest, LateAnswersFallDueInTheirOrder) {
  const wire::AddrPort a{0x0A000001, 4000}, b{0x0A000002, 4000};
  ASSERT_EQ(granted(a, 20, 1, t0), true);
  ASSERT_EQ(granted(b, 5, 2, t0), true);
  ASSERT_EQ(granted(a, 10, 3, t0), true);
  ASSERT_EQ(granted(b, 5, 4, t0 + 1s), true);
  EXPECT_EQ(responder_.NextDue(), t0 + 5s);
  std::vector<std::uint16_t> order;
  for (const auto& s : due(t0 + 10s)) order.push_back(wire::BindingIndex(s.data));
  EXPECT_EQ(order, (std::vector<std::uint16_t>{2, 4, 3}));
  EXPECT_EQ(responder_.NextDue(), t0 + 20s);
}

// A request earns an answer only with the token made for its sender's
// address and session, this epoch or the one before. Whoever forges the
// source, or has another address's token, gets nothing, now or later.
TEST_F(BindingResponderTest, OnlyTheTokenOfTheSendersAddressAndSessionIsAnswered) {
  const wire::AddrPort client{0x0A000001, 4000};
  struct Row {
    const char* name;
    wire::AddrPort from;
    std::uint64_t session;
    Clock::time_point at;
    wire::Token token;
    bool answered;
  };
  auto flipped = shared_.BindingToken(client.Addr, kSession, 0);
  flipped[9] ^= 1;
  const Row rows[] = {
      {"its own", client, kSession, t0, shared_.BindingToken(client.Addr, kSession, 0), true},
      {"the epoch after", client, kSession, t0 + kEpoch,
       shared_.BindingToken(client.Addr, kSession, 0), true},
      {"two epochs after", client, kSession, t0 + 2 * kEpoch,
       shared_.BindingToken(client.Addr, kSession, 0), false},
      {"a byte changed", client, kSession, t0, flipped, false},
      {"another address's", client, kSession, t0, shared_.BindingToken(0x0A000002, kSession, 0),
       false},
      {"from another address",
       {0x0A000002, 4000},
       kSession,
       t0,
       shared_.BindingToken(client.Addr, kSession, 0),
       false},
      {"another session's", client, kSession + 1, t0,
       shared_.BindingToken(client.Addr, kSession, 0), false},
      {"a hello token of the peer", client, kSession, t0,
       shared_.Token(PeerKey{client.Addr, client.Port, 0, kSession}, 0), false},
      {"a hello token of port 0", client, kSession, t0,
       shared_.Token(PeerKey{client.Addr, 0, 0, kSession}, 0), false},
  };
  std::uint16_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto refused = counters_.Get(Count::BindingRefusedToken);
    const auto reply = answer(request(row.session, row.token, 5, ++index), row.from, row.at);
    EXPECT_EQ(!reply.empty(), row.answered);
    EXPECT_EQ(due(row.at + 24h).size(), row.answered ? 1u : 0u);
    EXPECT_EQ(counters_.Get(Count::BindingRefusedToken) - refused, row.answered ? 0u : 1u);
  }
}

// Nor does a binding token open a media session: a data packet from port 0,
// whose hello token would be made from the same address and session, is
// not echoed.
TEST_F(BindingResponderTest, ABindingTokenIsNoHelloToken) {
  MediaResponder media({}, shared_, counters_);
  const wire::AddrPort client{0x0A000001, 4000}, portZero{0x0A000001, 0};
  const auto token = grant(client, kSession, t0);
  ASSERT_NE(token, wire::Token{});
  auto data = wire::NewMedia(wire::MediaData, kSession);
  wire::SetMediaToken(data, token);
  Bytes out(wire::kMediaReceiveSize);
  EXPECT_EQ(media.Answer(data, portZero, t0, 0, out).Size, 0u);
  EXPECT_EQ(media.Sessions(), 0u);
  EXPECT_EQ(counters_.Get(Count::IgnoredBadToken), 1u);
}

// No reply to anything but a binding request of its size, so no datagram
// of another length, and no reply of another server, is answered; and
// every reply is smaller than the request.
TEST_F(BindingResponderTest, OnlyRequestsOfTheirSizeAreTaken) {
  const wire::AddrPort client{0x0A000001, 4000};
  const auto token = grant(client, kSession, t0);
  const Bytes good = request(kSession, token, 5, 1);
  struct Row {
    const char* name;
    Bytes datagram;
  };
  Bytes longer = good, shorter = good, noSession = good;
  longer.push_back(0);
  shorter.pop_back();
  std::fill(noSession.begin() + 8, noSession.begin() + 16, 0);
  auto reply = wire::NewBinding(wire::MediaBindingReply, kSession);
  wire::SetMediaToken(reply, token);
  Bytes padded = good;
  padded.resize(wire::kMediaMaxSize);
  const Row rows[] = {
      {"one byte longer", longer},          {"one byte shorter", shorter},
      {"as long as a data packet", padded}, {"session 0", noSession},
      {"a binding reply", reply},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(responder_.Takes(row.datagram));
    EXPECT_TRUE(answer(row.datagram, client, t0).empty());
  }
  EXPECT_EQ(counters_.Get(Count::IgnoredMalformed), std::size(rows));
  EXPECT_FALSE(responder_.NextDue());
  ASSERT_TRUE(responder_.Takes(good));
  EXPECT_EQ(answer(good, client, t0).size(), 48u);
  EXPECT_LT(48u, good.size());
}

// The longest delay bounds what may be asked; 0 asks for no late answer.
TEST(BindingDelay, IsBoundedByTheLongestDelay) {
  struct Row {
    std::uint16_t delay;
    bool granted;
    std::uint64_t refused;
  };
  const Row rows[] = {
      {0, false, 0}, {1, true, 0}, {30, true, 0}, {31, false, 1}, {65535, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay);
    Shared shared({1, 2}, {3, 4}, {}, t0);
    Counters counters;
    BindingResponder responder({.MaxDelay = 30}, shared, counters);
    const wire::AddrPort client{0x0A000001, 4000};
    Bytes out(wire::kMediaReceiveSize);
    const auto token = shared.BindingToken(client.Addr, kSession, 0);
    const auto n =
        responder.Answer(request(kSession, token, row.delay, 1), client, 0, t0, out).Size;
    ASSERT_EQ(n, 48u);
    EXPECT_EQ(wire::BindingGranted(out), row.granted);
    EXPECT_EQ(wire::BindingMaxDelay(out), 30);
    EXPECT_EQ(counters.Get(Count::BindingRefusedDelay), row.refused);
    EXPECT_EQ(responder.NextDue(),
              row.granted ? std::optional(t0 + std::chrono::seconds(row.delay)) : std::nullopt);
  }
}

// A longest delay of 0 is a server without the test: its requests are the
// media responder's, which ignores them.
TEST(BindingDelay, ZeroTurnsTheTestOff) {
  Shared shared({1, 2}, {3, 4}, {}, t0);
  Counters counters;
  BindingResponder responder({.MaxDelay = 0}, shared, counters);
  const wire::AddrPort client{0x0A000001, 4000};
  Bytes out(wire::kMediaReceiveSize);
  for (const auto& token : {wire::Token{}, shared.BindingToken(client.Addr, kSession, 0)}) {
    const auto in = request(kSession, token, 0, 1);
    EXPECT_FALSE(responder.Takes(in));
    EXPECT_EQ(responder.Answer(in, client, 0, t0, out).Size, 0u);
  }
  EXPECT_EQ(counters.Get(Count::BindingGrants) + counters.Get(Count::BindingAtOnce), 0u);
}

// One late answer per request: repeats while it is pending are answered at
// once, and schedule nothing more; another index of the same socket is
// another request, and so is a repeat once the answer has gone.
TEST_F(BindingResponderTest, ARepeatedRequestSchedulesOneLateAnswer) {
  const wire::AddrPort client{0x0A000001, 4000};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(granted(client, 5, 1, t0 + i * 1s), true);
  EXPECT_EQ(responder_.Pending(), 1u);
  EXPECT_EQ(granted(client, 5, 2, t0), true);
  EXPECT_EQ(responder_.Pending(), 2u);
  EXPECT_EQ(due(t0 + 5s).size(), 2u);
  EXPECT_TRUE(due(t0 + 24h).empty());
  EXPECT_EQ(counters_.Get(Count::BindingAtOnce), 4u);
  EXPECT_EQ(granted(client, 5, 1, t0 + 6s), true);
  EXPECT_EQ(due(t0 + 11s).size(), 1u);
}

// Three late answers towards one address, five in all, whichever worker
// took the requests.
class PendingLimitsTest : public BindingResponderTest {
 protected:
  PendingLimitsTest()
      : BindingResponderTest({.MaxPendingBindings = 5, .MaxPendingBindingsPerAddress = 3}) {}
};

TEST_F(PendingLimitsTest, HoldPerAddressAndInAllAcrossWorkers) {
  const std::uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003;
  // The client's sockets land on both workers.
  EXPECT_EQ(granted(responder_, {a, 4000}, 10, 1, t0), true);
  EXPECT_EQ(granted(other_, {a, 4001}, 10, 2, t0), true);
  EXPECT_EQ(granted(responder_, {a, 4002}, 20, 3, t0), true);
  EXPECT_EQ(granted(other_, {a, 4003}, 10, 4, t0), false);
  EXPECT_EQ(granted(responder_, {a, 4004}, 10, 5, t0), false);
  EXPECT_EQ(granted(other_, {b, 4000}, 10, 1, t0), true);
  EXPECT_EQ(granted(responder_, {b, 4001}, 10, 2, t0), true);
  EXPECT_EQ(granted(other_, {c, 4000}, 10, 1, t0), false);
  EXPECT_EQ(counters_.Get(Count::BindingRefusedFull), 3u);
  EXPECT_EQ(shared_.LateAnswers.Taken(), 5u);

  // Places come back as answers are sent.
  EXPECT_EQ(due(responder_, t0 + 10s).size(), 2u);
  EXPECT_EQ(granted(other_, {c, 4000}, 10, 1, t0 + 10s), true);
  EXPECT_EQ(granted(other_, {a, 4003}, 10, 4, t0 + 10s), true);
  EXPECT_EQ(granted(other_, {a, 4004}, 10, 5, t0 + 10s), false);
}

// Grants and answers at once are replies towards the sender, as hello
// replies are, and share their budget per address and port and per
// address: requests spoofed from someone's address cannot flood it. Late
// answers are not charged: held back, they would look like a NAT that
// forgot the mapping.
class BudgetTest : public BindingResponderTest {
 protected:
  BudgetTest()
      : BindingResponderTest({.HelloRate = 0.001,
                              .HelloBurst = 3,
                              .HelloAddressRate = 0.001,
                              .HelloAddressBurst = 5}) {}
};

TEST_F(BudgetTest, GrantsAndAnswersAtOnceShareTheHelloRepliesBudget) {
  const wire::AddrPort victim{0x0A000001, 4000}, victimAgain{0x0A000001, 4001},
      victimLast{0x0A000001, 4002}, other{0x0A000002, 4000};
  MediaResponder media({}, shared_, counters_);
  Bytes out(wire::kMediaReceiveSize);
  ASSERT_GT(media.Answer(wire::NewMedia(wire::MediaHello, 9), victim, t0, 0, out).Size, 0u);
  ASSERT_NE(grant(victim, kSession, t0), wire::Token{});
  ASSERT_EQ(granted(victim, 5, 1, t0), true);
  // The port's three are spent; its address has two left.
  EXPECT_EQ(grant(victim, kSession, t0), wire::Token{});
  EXPECT_EQ(granted(victim, 5, 2, t0), std::nullopt);
  EXPECT_EQ(granted(victimAgain, 5, 3, t0), true);
  EXPECT_NE(grant(victimAgain, kSession, t0), wire::Token{});
  // The address's five are spent, whatever the port.
  EXPECT_EQ(granted(victimLast, 5, 4, t0), std::nullopt);
  EXPECT_EQ(grant(victimLast, kSession, t0), wire::Token{});
  EXPECT_EQ(counters_.Get(Count::BindingRefusedLimited), 4u);
  EXPECT_EQ(responder_.Pending(), 2u);
  EXPECT_EQ(granted(other, 5, 1, t0), true);
  EXPECT_EQ(due(t0 + 5s).size(), 3u);
}

// The token is checked before the budget is charged: requests spoofed
// from a client's own address and port, with tokens the spoofer made up or
// took from elsewhere, far beyond the port's and the address's bursts,
// leave the client's own request answered.
TEST_F(BudgetTest, WrongTokensSpendNoBudget) {
  const wire::AddrPort victim{0x0A000001, 4000};
  auto flipped = shared_.BindingToken(victim.Addr, kSession, 0);
  flipped[0] ^= 1;
  const wire::Token wrong[] = {flipped, shared_.BindingToken(0x0A000002, kSession, 0),
                               shared_.BindingToken(victim.Addr, kSession + 1, 0)};
  for (int i = 0; i < 20; ++i) {
    for (const auto& token : wrong) {
      EXPECT_TRUE(answer(request(kSession, token, 5, 1), victim, t0).empty());
    }
  }
  EXPECT_EQ(counters_.Get(Count::BindingRefusedToken), 60u);
  EXPECT_EQ(granted(victim, 5, 1, t0), true);
  EXPECT_EQ(counters_.Get(Count::BindingRefusedLimited), 0u);
}

// A stopping server drops what is pending, and gives back its places.
TEST_F(BindingResponderTest, DroppedAnswersGiveBackTheirPlaces) {
  {
    BindingResponder worker({}, shared_, counters_);
    ASSERT_EQ(granted(worker, {0x0A000001, 4000}, 5, 1, t0), true);
    ASSERT_EQ(granted(responder_, {0x0A000001, 4001}, 5, 1, t0), true);
    ASSERT_EQ(granted(responder_, {0x0A000002, 4000}, 9, 1, t0), true);
    EXPECT_EQ(shared_.LateAnswers.Taken(), 3u);
  }
  EXPECT_EQ(shared_.LateAnswers.Taken(), 2u);
  responder_.DropAll();
  EXPECT_EQ(shared_.LateAnswers.Taken(), 0u);
  EXPECT_FALSE(responder_.NextDue());
  EXPECT_TRUE(due(t0 + 24h).empty());
}

// A draining server (Shared::Close) schedules no more late answers and
// says so as a full table does; those pending still fall due.
TEST_F(BindingResponderTest, ADrainingServerSchedulesNoMoreLateAnswers) {
  const wire::AddrPort client{0x0A000001, 4000};
  ASSERT_EQ(granted(client, 5, 1, t0), true);
  shared_.Close();
  EXPECT_EQ(granted(client, 5, 2, t0 + 1s), false);
  EXPECT_EQ(counters_.Get(Count::BindingRefusedFull), 1u);
  EXPECT_EQ(due(t0 + 5s).size(), 1u);
  EXPECT_EQ(granted(client, 5, 2, t0 + 5s), false);
  EXPECT_EQ(responder_.Pending(), 0u);
}

constexpr std::uint64_t kInstance = 0x8877665544332211;

class BindingInstanceTest : public BindingResponderTest {
 protected:
  BindingInstanceTest() : BindingResponderTest({}, {.MaxDelay = 60, .Instance = kInstance}) {}
};

// Every answer tells the server's instance: a late answer that stays away
// is told apart from one a restarted server forgot by the answers before it.
TEST_F(BindingInstanceTest, EveryAnswerCarriesTheInstance) {
  const wire::AddrPort client{0x0A000001, 4000};
  const Bytes grantReply = answer(request(kSession, {}, 5, 1), client, t0);
  const wire::Token token = wire::MediaToken(grantReply);
  const Bytes atOnce = answer(request(kSession, token, 5, 1), client, t0);
  const Bytes tooLong = answer(request(kSession, token, 61, 2), client, t0);
  const auto late = due(t0 + 5s);
  ASSERT_EQ(late.size(), 1u);

  struct Row {
    const char* name;
    const Bytes& reply;
    wire::BindingPhase phase;
    bool granted;
  };
  const Row rows[] = {
      {"grant", grantReply, wire::BindingPhase::Grant, false},
      {"at once", atOnce, wire::BindingPhase::AtOnce, true},
      {"at once, nothing granted", tooLong, wire::BindingPhase::AtOnce, false},
      {"late", late[0].data, wire::BindingPhase::Late, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.reply.size(), 48u);
    EXPECT_EQ(wire::BindingPhaseOf(row.reply), row.phase);
    EXPECT_EQ(wire::BindingGranted(row.reply), row.granted);
    EXPECT_EQ(wire::MediaInstance(row.reply), kInstance);
  }
}

}  // namespace
}  // namespace kestralux::server
