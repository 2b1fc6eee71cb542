#include "server/sip_responder.hpp"

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/faults.hpp"
#include "sha256.hpp"
#include "wire/testing.hpp"

namespace kestralux::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;

const Clock::time_point t0 = Clock::time_point() + 1h;
constexpr SIPPort kStandard{5060, false}, kAlternate{15060, true};
constexpr std::uint32_t kOffice = 0xC6336407;  // 198.51.100.7
constexpr std::size_t kRoom = 4096;            // for a reply, as a SIP port has
const auto kOfficeSeen = wire::AddrPort::FromBytes({198, 51, 100, 7}, 40000);

Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

Bytes probeBytes(const char* method = "OPTIONS") {
  return *wire::BuildSIPProbe(wire::TestProbe(method, "probe"));
}

// `count` consecutive ports of one address, from `first` on.
std::vector<wire::AddrPort> portsOf(std::uint32_t addr, std::uint16_t first, int count) {
  std::vector<wire::AddrPort> peers;
  for (int i = 0; i < count; ++i) peers.push_back({addr, static_cast<std::uint16_t>(first + i)});
  return peers;
}

// `count` consecutive addresses from `first` on, each from port 5060.
std::vector<wire::AddrPort> addressesFrom(std::uint32_t first, int count) {
  std::vector<wire::AddrPort> peers;
  for (int i = 0; i < count; ++i) peers.push_back({first + i, 5060});
  return peers;
}

// What the SIP side counted, so that each test can check every count and
// none moves unnoticed.
struct Tally {
  std::uint64_t standard = 0, alternate = 0;          // answers
  std::uint64_t source = 0, address = 0, budget = 0;  // refusals
  std::uint64_t malformed = 0;
  friend bool operator==(const Tally&, const Tally&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tally& t) {
    return os << "standard=" << t.standard << " alternate=" << t.alternate << " source=" << t.source
              << " address=" << t.address << " budget=" << t.budget << " malformed=" << t.malformed;
  }
};

// A responder on a hand-advanced clock, with the shared state of a server.
class SIPResponderTest : public testing::Test {
 protected:
  explicit SIPResponderTest(SharedLimits limits = {}, SIPSettings settings = {})
      : shared_({1, 2}, {3, 4}, limits, t0),
        responder_(std::move(settings), shared_, counters_, t0) {}

  // The reply of `r` to `datagram` from `from` on `port` at `now`, or an
  // empty one; counted as the server counts a reply the system took. With
  // `faults` staged in front of `r`, as a server started with them.
  Bytes answer(SIPResponder& r, const Bytes& datagram, wire::AddrPort from, SIPPort port,
               Clock::time_point now, const Faults& faults = {}) {
    const PortAnswer served = FaultyAnswers(faults).Wrap(
        port.Alternate ? PortRole::Alternate : PortRole::SIP,
        [&](std::span<const std::uint8_t> d, wire::AddrPort f, std::uint32_t,
            std::optional<std::uint8_t>,
            std::span<std::uint8_t> out) { return r.Answer(d, f, port, now, out); });
    Bytes out(kRoom);
    const Reply reply = served(datagram, from, 0, std::nullopt, out);
    if (reply.Size > 0 && reply.OnSent != Count::kCount) counters_.Add(reply.OnSent);
    out.resize(reply.Size);
    return out;
  }

  Bytes answer(const Bytes& datagram, wire::AddrPort from, SIPPort port, Clock::time_point now) {
    return answer(responder_, datagram, from, port, now);
  }

  // How many of `count` probes from `from` are answered at `now`.
  int answered(wire::AddrPort from, int count, Clock::time_point now, SIPPort port = kStandard) {
    const Bytes probe = probeBytes();
    int n = 0;
    for (int i = 0; i < count; ++i) n += !answer(probe, from, port, now).empty();
    return n;
  }

  // How many of `peers` are answered, each sending one probe at `now`.
  int answeredOnceEach(const std::vector<wire::AddrPort>& peers, Clock::time_point now) {
    int n = 0;
    for (const wire::AddrPort& p : peers) n += answered(p, 1, now);
    return n;
  }

  Tally tally() const {
    return {counters_.Get(Count::SIPAnswersStandard), counters_.Get(Count::SIPAnswersAlternate),
            counters_.Get(Count::SIPRefusedSource),   counters_.Get(Count::SIPRefusedAddress),
            counters_.Get(Count::SIPRefusedBudget),   counters_.Get(Count::IgnoredMalformed)};
  }

  Shared shared_;
  Counters counters_;
  SIPResponder responder_;
};

// The reply's echo record, after checking that the reply is a proper SIP
// response to `sent` for probe `p`.
wire::SIPEcho checkReply(const Bytes& reply, const Bytes& sent, const wire::SIPProbe& p) {
  EXPECT_LE(reply.size(), sent.size());
  EXPECT_TRUE(text(reply).starts_with("SIP/2.0 200 OK\r\n"));
  auto msg = wire::ParseSIP(reply);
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

TEST_F(SIPResponderTest, AnswersEveryMethodOnEitherPortWithItsEcho) {
  const wire::AddrPort from{kOffice, kOfficeSeen.Port};
  // Each answer is counted by the port it came in on.
  const std::pair<SIPPort, Tally> ports[] = {{kStandard, {.standard = 3}},
                                             {kAlternate, {.standard = 3, .alternate = 3}}};
  for (const auto& [port, after] : ports) {
    for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
      SCOPED_TRACE(std::string(method) + " on " + std::to_string(port.Number));
      const auto p = wire::TestProbe(method, "echo");
      const auto sent = *wire::BuildSIPProbe(p);
      const auto reply = answer(sent, from, port, t0);
      ASSERT_FALSE(reply.empty());
      const auto echo = checkReply(reply, sent, p);
      EXPECT_EQ(echo.Probe, "echo");
      EXPECT_EQ(echo.SeenAddr, kOfficeSeen);
      EXPECT_EQ(echo.Port, port.Number);
      EXPECT_EQ(echo.Length, 1200);
      EXPECT_EQ(echo.SHA256, SHA256(sent));
      EXPECT_EQ(echo.Payload, sent);
      EXPECT_FALSE(echo.Truncated);
    }
    EXPECT_EQ(tally(), after);
  }
}

// A probe may name its headers in their compact forms, as SIP allows and
// some middleboxes rewrite them: the answer still carries the request's
// Via, From, To and Call-ID, which a SIP ALG matches it by.
TEST_F(SIPResponderTest, AnswersAProbeWithCompactHeaders) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> forms;  // full, compact
  };
  const Row rows[] = {
      {"v", {{"Via: ", "v: "}}},
      {"f", {{"From: ", "f: "}}},
      {"i", {{"Call-ID: ", "i: "}}},
      {"t", {{"To: ", "t: "}}},
      {"all", {{"Via: ", "v: "}, {"From: ", "f: "}, {"Call-ID: ", "i: "}, {"To: ", "t: "}}},
  };
  std::uint16_t port = 40000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto p = wire::TestProbe("INVITE", "compact");
    std::string sent = text(*wire::BuildSIPProbe(p));
    for (const auto& [full, compact] : row.forms) {
      const auto at = sent.find("\r\n" + full);
      ASSERT_NE(at, std::string::npos) << full;
      sent.replace(at + 2, full.size(), compact);
    }
    const auto request = wire::ParseSIP(bytes(sent));
    ASSERT_TRUE(request);
    const auto reply = answer(bytes(sent), {kOffice, port++}, kStandard, t0);
    ASSERT_FALSE(reply.empty());
    const auto echo = checkReply(reply, bytes(sent), p);
    EXPECT_EQ(echo.Payload, bytes(sent));
    const auto msg = wire::ParseSIP(reply);
    ASSERT_TRUE(msg);
    for (const char* name : {"via", "from", "call-id"}) {
      const auto got = msg->Values(name);
      ASSERT_EQ(got.size(), 1u) << name;
      EXPECT_EQ(got[0].Value, request->Values(name)[0].Value) << name;
    }
    const auto to = msg->Values("to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_TRUE(to[0].Value.starts_with(request->Values("to")[0].Value + ";tag=")) << to[0].Value;
  }
}

// 20 a second with a burst of 60 (the defaults), per address and port.
TEST_F(SIPResponderTest, ASourceGetsItsBurstThenItsRate) {
  const wire::AddrPort source{kOffice, 40000};
  EXPECT_EQ(answered(source, 60, t0), 60);
  EXPECT_EQ(answered(source, 1, t0), 0);
  // Another port of the same address has a bucket of its own.
  EXPECT_EQ(answered({kOffice, 40001}, 1, t0), 1);
  EXPECT_EQ(answered(source, 30, t0 + 1s), 20);
  // A token every 50 ms: one, and only one, that much later.
  EXPECT_EQ(answered(source, 2, t0 + 1050ms), 1);
  EXPECT_EQ(tally(), (Tally{.standard = 82, .source = 12}));
}

// 200 a second with a burst of 600 (the defaults) for all the ports of one
// address together.
TEST_F(SIPResponderTest, AnAddressIsBoundedAcrossItsPorts) {
  EXPECT_EQ(answeredOnceEach(portsOf(kOffice, 1024, 601), t0), 600);
  // Another address is not held back.
  EXPECT_EQ(answered({kOffice + 1, 1024}, 1, t0), 1);
  EXPECT_EQ(answeredOnceEach(portsOf(kOffice, 2000, 201), t0 + 1s), 200);
  EXPECT_EQ(tally(), (Tally{.standard = 801, .address = 2}));
}

// Limits within reach of a few hundred probes: a source's burst of 60, an
// address's of 90 and a worker's budget of 100, refilled at 100 a second.
class TightSIPLimits : public SIPResponderTest {
 protected:
  TightSIPLimits() : SIPResponderTest({.SIPAddressBurst = 90}, {.Budget = 100}) {}
};

TEST_F(TightSIPLimits, TheBudgetHoldsWhateverTheSources) {
  // Valid probes, each from an address of its own.
  EXPECT_EQ(answeredOnceEach(addressesFrom(0x0A000001, 150), t0), 100);
  EXPECT_EQ(answeredOnceEach(addressesFrom(0x0B000001, 2), t0 + 10ms), 1);
  EXPECT_EQ(tally(), (Tally{.standard = 101, .budget = 51}));
}

// The source first, then its address, then the budget: a probe that one
// refuses is charged to none after it, so a source over its own limit
// spends neither what its address has left for other ports nor the budget
// that every client shares.
TEST_F(TightSIPLimits, ARefusedProbeIsChargedToNoLimitAfterIt) {
  EXPECT_EQ(answered({kOffice, 40000}, 100, t0), 60);
  // 30 left of the address's 90, not 0.
  EXPECT_EQ(answeredOnceEach(portsOf(kOffice, 40001, 40), t0), 30);
  // 10 left of the budget's 100, not 0.
  EXPECT_EQ(answeredOnceEach(addressesFrom(0x0A000001, 40), t0), 10);
  EXPECT_EQ(tally(), (Tally{.standard = 100, .source = 40, .address = 10, .budget = 30}));
}

// A hundred of each is more than any of the limits: were any charged for
// what is not a probe, the source's own probes would be refused.
TEST_F(TightSIPLimits, OnlyValidProbesAreCharged) {
  const auto invite = wire::TestProbe("INVITE", "invite");
  const std::string sent = text(*wire::BuildSIPProbe(invite));
  const auto okReply = wire::ParseSIP(bytes("SIP/2.0 200 OK\r\nTo: <sip:echo@x>;tag=1\r\n\r\n"));
  ASSERT_TRUE(okReply);
  std::string twoCallIDs = sent;
  twoCallIDs.replace(twoCallIDs.find("Max-Forwards"), 0, "i: " + invite.CallID() + "\r\n");
  std::string foreign = sent;
  foreign.replace(foreign.find("zoka1-"), 5, "other");
  std::string bye = sent;
  bye.replace(0, 6, "BYE   ");
  std::string tooLong = sent;
  tooLong.insert(tooLong.find("X-KX-Pad: ") + 10, 301, 'p');  // 1501 bytes

  struct Row {
    const char* name;
    Bytes datagram;
    bool malformed;  // counted so; an ACK is what a client sends after each answered INVITE
  };
  const Row rows[] = {
      {"ACK", wire::BuildACK(*okReply, invite), false},
      {"a response", bytes("SIP/2.0 200 OK\r\nCall-ID: " + invite.CallID() + "\r\n\r\n"), true},
      {"two Call-IDs", bytes(twoCallIDs), true},
      {"another program's Call-ID", bytes(foreign), true},
      {"not a probe's method", bytes(bye), true},
      {"longer than an echo can describe", bytes(tooLong), true},
      {"binary", bytes("\x00\x01garbage"sv), true},
      {"empty", {}, true},
  };
  const wire::AddrPort source{kOffice, 40000};
  std::uint64_t malformed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int replies = 0;
    for (int i = 0; i < 100; ++i) replies += !answer(row.datagram, source, kStandard, t0).empty();
    EXPECT_EQ(replies, 0);
    malformed += row.malformed ? 100 : 0;
    EXPECT_EQ(counters_.Get(Count::IgnoredMalformed), malformed);
  }
  EXPECT_EQ(answered(source, 61, t0), 60);
  EXPECT_EQ(tally(), (Tally{.standard = 60, .source = 1, .malformed = 700}));
}

// A port staged as filtered answers nothing, counts nothing and charges
// nothing: the source still has its whole burst on the other port.
TEST_F(SIPResponderTest, SilentPortsAnswerNothingAndChargeNothing) {
  struct Row {
    const char* name;
    Faults faults;
    SIPPort silent, other;
    Tally after;
  };
  const Row rows[] = {
      {"standard port silent", {.SilentSIPPort = true}, kStandard, kAlternate, {.alternate = 60}},
      {"alternate port silent",
       {.SilentAlternatePort = true},
       kAlternate,
       kStandard,
       {.standard = 60, .alternate = 60}},
  };
  const Bytes probe = probeBytes();
  std::uint16_t port = 40000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SIPResponder responder({}, shared_, counters_, t0);
    const wire::AddrPort source{kOffice, port++};
    const Tally before = tally();
    int silent = 0, other = 0;
    for (int i = 0; i < 100; ++i) {
      silent += !answer(responder, probe, source, row.silent, t0, row.faults).empty();
    }
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(tally(), before);
    for (int i = 0; i < 60; ++i) {
      other += !answer(responder, probe, source, row.other, t0, row.faults).empty();
    }
    EXPECT_EQ(other, 60);
    EXPECT_EQ(tally(), row.after);
  }
}

TEST_F(SIPResponderTest, StagedFaultsChangeTheAnswer) {
  // What a SIP ALG does to the Via line.
  const auto rewriteVia = [](Bytes& b) {
    std::string s = text(b);
    s.replace(s.find("Via: SIP/2.0/UDP 192.168.1.20"), 29, "Via: SIP/2.0/UDP 203.0.113.9");
    b = bytes(s);
  };
  struct Row {
    const char* name;
    Faults faults;
    const char* method;
    bool answered;
    std::int64_t length;  // of the datagram as the echo describes it
  };
  const Row rows[] = {
      {"REGISTER unanswered", {.UnansweredMethods = {"REGISTER"}}, "REGISTER", false, 0},
      {"other methods answered", {.UnansweredMethods = {"REGISTER"}}, "INVITE", true, 1200},
      {"copy left out", {.OmitCopy = true}, "OPTIONS", true, 1200},
      {"rewritten on the way", {.Rewrite = rewriteVia}, "OPTIONS", true, 1199},
  };
  const wire::AddrPort source{kOffice, 40000};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto p = wire::TestProbe(row.method, "faulty");
    const auto sent = *wire::BuildSIPProbe(p);
    const auto reply = answer(responder_, sent, source, kStandard, t0, row.faults);
    ASSERT_EQ(!reply.empty(), row.answered);
    if (!row.answered) continue;
    Bytes received = sent;
    if (row.faults.Rewrite) row.faults.Rewrite(received);
    const auto echo = checkReply(reply, sent, p);
    EXPECT_EQ(echo.Length, row.length);
    EXPECT_EQ(echo.SHA256, SHA256(received));
    EXPECT_EQ(echo.Truncated, row.faults.OmitCopy);
    EXPECT_EQ(echo.Payload, row.faults.OmitCopy ? Bytes{} : received);
  }
  // The unanswered method never reached the responder.
  EXPECT_EQ(tally(), (Tally{.standard = 3}));
}

// What is staged for another port leaves a port's answers byte for byte as
// its responder gives them: the faults stand in front of the same answer.
TEST_F(SIPResponderTest, FaultsStagedElsewhereLeaveThePortsAnswersAsTheyWere) {
  struct Row {
    const char* name;
    Faults faults;
    SIPPort port;
  };
  const Row rows[] = {
      {"nothing staged", {}, kStandard},
      {"alternate port silent", {.SilentAlternatePort = true}, kStandard},
      {"standard port silent", {.SilentSIPPort = true}, kAlternate},
      {"statistics replies dropped", {.DropStatsReplies = true}, kStandard},
  };
  std::uint16_t port = 41000;
  for (const auto& row : rows) {
    for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + method);
      // Each with a compressor of its own, fed the same.
      SIPResponder bare({}, shared_, counters_, t0), staged({}, shared_, counters_, t0);
      const wire::AddrPort source{kOffice, port++};
      const auto sent = *wire::BuildSIPProbe(wire::TestProbe(method, "untouched"));
      const auto expected = answer(bare, sent, source, row.port, t0);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(answer(staged, sent, source, row.port, t0, row.faults), expected);
    }
  }
}

TEST(AnswerSIP, NeverLargerThanTheRequest) {
  const auto seen = wire::AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  // A probe whose padding does not compress: the copy would not fit.
  const wire::SIPProbe p = wire::TestProbe("OPTIONS", "noise");
  auto noisy = *wire::BuildSIPProbe(p);
  std::minstd_rand noise(7);
  const auto pad = text(noisy).find("X-KX-Pad: ") + 10;
  for (std::size_t i = pad; noisy[i] == 'p'; ++i) {
    noisy[i] = static_cast<std::uint8_t>('A' + noise() % 26);
  }
  auto reply = AnswerSIP(noisy, seen, 5060);
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), noisy.size());
  EXPECT_NE(reply->find("trunc=1"), std::string::npos);

  // A request so short that even the record without a copy is longer.
  const auto tiny = bytes("OPTIONS sip:h SIP/2.0\r\ni: zoka1-0123456789abcdef-a@h\r\n\r\n");
  EXPECT_FALSE(AnswerSIP(tiny, seen, 5060));
  // Longer than any message an echo record can describe.
  auto big = *wire::BuildSIPProbe(p);
  big.insert(big.begin() + 30, 400, 'x');
  EXPECT_FALSE(AnswerSIP(big, seen, 5060));
}

// The server writes the answer straight into its send buffer, over the
// answers before it, and gives it no more room than the request's length.
TEST(AnswerSIP, WritesOnlyIntoTheRoomItIsGiven) {
  const auto sent = probeBytes("INVITE");
  const auto probe = ParseProbe(sent);
  ASSERT_TRUE(probe);
  const auto whole = AnswerSIP(sent, kOfficeSeen, 5060);
  ASSERT_TRUE(whole);

  Bytes out(kRoom, 0xEE);
  wire::Deflater deflater(1);
  const std::size_t size = AnswerProbe(*probe, sent, kOfficeSeen, 5060, deflater, out);
  ASSERT_EQ(size, whole->size());
  EXPECT_EQ(text(std::span(out).first(size)), *whole);
  EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](auto b) { return b == 0xEE; }));

  // One byte less room than that answer: a whole record still (the copy
  // packed tighter or left out), and nothing written past the room.
  std::fill(out.begin(), out.end(), 0xEE);
  const std::size_t room = whole->size() - 1;
  const std::size_t cut =
      AnswerProbe(*probe, sent, kOfficeSeen, 5060, deflater, std::span(out).first(room));
  ASSERT_GT(cut, 0u);
  EXPECT_LE(cut, room);
  EXPECT_TRUE(std::all_of(out.begin() + room, out.end(), [](auto b) { return b == 0xEE; }));
  const auto msg = wire::ParseSIP(std::span(out).first(cut));
  ASSERT_TRUE(msg);
  const auto echo = wire::ParseSIPEcho(msg->Body);
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->SeenAddr, kOfficeSeen);
  EXPECT_TRUE(echo->Payload.empty() || echo->Payload == sent);
}

TEST(AnswerSIP, EveryDeflateLevelCarriesAnExactCopy) {
  const auto seen = wire::AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
    const auto sent = *wire::BuildSIPProbe(wire::TestProbe(method, "level-check"));
    for (int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(level));
      const auto reply = AnswerSIP(sent, seen, 5060, level);
      ASSERT_TRUE(reply);
      EXPECT_LE(reply->size(), sent.size());
      auto msg = wire::ParseSIP(bytes(*reply));
      ASSERT_TRUE(msg);
      auto echo = wire::ParseSIPEcho(msg->Body);
      ASSERT_TRUE(echo) << echo.error().message;
      EXPECT_EQ(echo->Payload, sent);
      EXPECT_EQ(echo->SeenAddr, seen);
    }
  }
}

}  // namespace
}  // namespace kestralux::server
