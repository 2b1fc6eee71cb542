#include "server/load_gate.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/media_responder.hpp"

namespace kestralux::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using wire::LoadDirection;
using wire::LoadStatus;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
constexpr std::uint32_t kAddr = 0xC6336407, kOtherAddr = 0xC6336408;
constexpr std::uint64_t kInstance = 0xA1B2C3D4E5F60718;

wire::Token tokenOf(std::uint8_t seed) {
  wire::Token t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i * 7);
  return t;
}

Bytes opening(std::uint64_t session, const wire::Token& token, LoadDirection direction) {
  Bytes b(wire::kLoadRecordSize);
  b.resize(wire::WriteLoad(b, wire::MediaLoadOpen, session));
  wire::SetMediaToken(b, token);
  wire::SetLoadDirection(b, direction);
  return b;
}

// A gate over the shared state of a server, whose live sessions the test
// lists by hand as the media responders would.
class LoadGateTest : public testing::Test {
 public:  // the rows of a table call it
  void start(LoadSettings settings = {}) {
    settings.Instance = kInstance;
    gate_.emplace(settings, shared_, counters_);
  }

  // A live session `session` from `addr`, with a token of its own.
  wire::Token live(std::uint32_t addr, std::uint64_t session) {
    const auto t = tokenOf(static_cast<std::uint8_t>(session * 31 + addr));
    shared_.Live.Add(addr, session, t);
    return t;
  }

  struct Opened {
    LoadDecision decision;
    Bytes reply;
  };
  Opened open(const Bytes& in, std::uint32_t addr) {
    Bytes out(wire::kLoadRecordSize, 0xEE);
    const auto d = gate_->Open(in, addr, out);
    out.resize(d.Reply);
    return {d, out};
  }
  // The status told to a connection of `session` from `addr` in `direction`;
  // nothing when it is closed without a word. An accepted one stays open.
  std::optional<LoadStatus> status(std::uint32_t addr, std::uint64_t session,
                                   LoadDirection direction) {
    const auto t = live(addr, session);
    const auto o = open(opening(session, t, direction), addr);
    if (o.decision.Verdict == LoadVerdict::Close) return std::nullopt;
    if (o.decision.Verdict == LoadVerdict::Accept) held_.push_back(o.decision.Place);
    return wire::LoadStatusOf(o.reply);
  }

  Shared shared_{{1, 2}, {3, 4}, SharedLimits{.Slots = 64}, t0};
  Counters counters_;
  std::optional<LoadGate> gate_;
  std::vector<LoadPlace> held_;
};

TEST_F(LoadGateTest, AcceptedOpeningIsAnsweredWithTheGrantInARecordOfItsSize) {
  start(LoadSettings{.Seconds = 15});
  const auto t = live(kAddr, 0x1122334455667788);
  const auto o = open(opening(0x1122334455667788, t, LoadDirection::Download), kAddr);
  ASSERT_EQ(o.decision.Verdict, LoadVerdict::Accept);
  EXPECT_EQ(o.decision.Place.Direction, LoadDirection::Download);
  ASSERT_EQ(o.reply.size(), wire::kLoadRecordSize);
  const auto header = wire::CheckLoad(o.reply);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Kind, wire::MediaLoadReply);
  EXPECT_EQ(header->Session, 0x1122334455667788u);
  EXPECT_EQ(wire::LoadStatusOf(o.reply), LoadStatus::Accepted);
  EXPECT_EQ(wire::LoadSeconds(o.reply), 15);
  EXPECT_EQ(wire::MediaInstance(o.reply), kInstance);
  // The token is not sent back: the reply's bytes 16..31 are zero.
  EXPECT_EQ(wire::MediaToken(o.reply), wire::Token{});
}

TEST_F(LoadGateTest, OnlyALiveSessionsTokenFromItsOwnAddressGetsAWord) {
  start();
  constexpr std::uint64_t kSession = 42;
  const struct {
    std::string name;
    std::function<void(Bytes&, std::uint32_t&)> damage;
  } rows[] = {
      {"intact", [](Bytes&, std::uint32_t&) {}},
      {"another address", [](Bytes&, std::uint32_t& addr) { addr = kOtherAddr; }},
      {"another session id", [](Bytes& b, std::uint32_t&) { b[15] ^= 1; }},
      {"token's first byte", [](Bytes& b, std::uint32_t&) { b[16] ^= 1; }},
      {"token's last byte", [](Bytes& b, std::uint32_t&) { b[31] ^= 0x80; }},
      {"a reply's kind", [](Bytes& b, std::uint32_t&) { b[5] = wire::MediaLoadReply; }},
      {"unknown direction", [](Bytes& b, std::uint32_t&) { b[32] = 3; }},
      {"cut short", [](Bytes& b, std::uint32_t&) { b.pop_back(); }},
      {"session ended",
       [this](Bytes& b, std::uint32_t&) {
         shared_.Live.Remove(kAddr, kSession, wire::MediaToken(b));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto t = live(kAddr, kSession);
    Bytes in = opening(kSession, t, LoadDirection::Upload);
    std::uint32_t from = kAddr;
    row.damage(in, from);
    const auto o = open(in, from);
    if (row.name == "intact") {
      EXPECT_EQ(o.decision.Verdict, LoadVerdict::Accept);
      gate_->Closed(o.decision.Place);
      continue;
    }
    EXPECT_EQ(o.decision.Verdict, LoadVerdict::Close);
    EXPECT_TRUE(o.reply.empty());
  }
  EXPECT_EQ(counters_.Get(Count::LoadUnproven), std::size(rows) - 1);
}

TEST_F(LoadGateTest, RefusesPastEachBoundWithItsReasonAndGivesBackWhatCloses) {
  using D = LoadDirection;
  const struct {
    std::string name;
    LoadSettings settings;
    std::function<void(LoadGateTest&)> fill;
    std::uint32_t addr;
    std::uint64_t session;
    D direction;
    std::optional<LoadStatus> refused;
    // Still accepted beside the refusal.
    std::uint32_t otherAddr;
    std::uint64_t otherSession;
    D otherDirection;
  } rows[] = {
      {"connections of one session in one direction", LoadSettings{},
       [](LoadGateTest& t) {
         for (int i = 0; i < 8; ++i) ASSERT_EQ(t.status(kAddr, 1, D::Upload), LoadStatus::Accepted);
       },
       kAddr, 1, D::Upload, LoadStatus::TooMany, kAddr, 1, D::Download},
      {"connections from one address", LoadSettings{},
       [](LoadGateTest& t) {
         for (int i = 0; i < 8; ++i) {
           ASSERT_EQ(t.status(kAddr, 1, D::Upload), LoadStatus::Accepted);
           ASSERT_EQ(t.status(kAddr, 1, D::Download), LoadStatus::Accepted);
         }
       },
       kAddr, 2, D::Upload, LoadStatus::TooMany, kOtherAddr, 2, D::Upload},
      {"sessions at once", LoadSettings{.MaxSessions = 2},
       [](LoadGateTest& t) {
         ASSERT_EQ(t.status(kAddr, 1, D::Upload), LoadStatus::Accepted);
         ASSERT_EQ(t.status(kOtherAddr, 1, D::Upload), LoadStatus::Accepted);
       },
       kAddr, 2, D::Upload, LoadStatus::Busy, kAddr, 1, D::Download},
      {"downloads the budget has room for", LoadSettings{.Mbps = 2},
       [](LoadGateTest& t) {
         ASSERT_EQ(t.status(kAddr, 1, D::Download), LoadStatus::Accepted);
         ASSERT_EQ(t.status(kOtherAddr, 1, D::Download), LoadStatus::Accepted);
       },
       kAddr, 2, D::Download, LoadStatus::Busy, kAddr, 1, D::Upload},
      {"draining", LoadSettings{}, [](LoadGateTest& t) { t.shared_.Close(); }, kAddr, 1, D::Upload,
       LoadStatus::Off, 0, 0, D::Upload},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    held_.clear();
    start(row.settings);
    row.fill(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status(row.addr, row.session, row.direction), row.refused);
    if (row.refused == LoadStatus::Off) continue;
    EXPECT_EQ(status(row.otherAddr, row.otherSession, row.otherDirection), LoadStatus::Accepted);
    // Once every connection closed, the one refused gets in.
    for (const auto& p : held_) gate_->Closed(p);
    held_.clear();
    EXPECT_EQ(gate_->Connections(), 0u);
    EXPECT_EQ(gate_->Sessions(), 0u);
    EXPECT_EQ(status(row.addr, row.session, row.direction), LoadStatus::Accepted);
  }
}

// Connections that have not sent their opening yet wait within bounds, so
// that one address cannot hold every wait, nor all of them every place.
TEST_F(LoadGateTest, WaitsForOpeningsAreBoundedInAllAndPerAddress) {
  start(LoadSettings{.MaxOpening = 20, .MaxOpeningPerAddress = 16});
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(gate_->Wait(kAddr));
  EXPECT_FALSE(gate_->Wait(kAddr));
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(gate_->Wait(kOtherAddr + i));
  EXPECT_FALSE(gate_->Wait(kOtherAddr + 4));  // all 20 wait
  gate_->Waited(kAddr);
  EXPECT_TRUE(gate_->Wait(kAddr));
  EXPECT_FALSE(gate_->Wait(kAddr));
}

TEST(LoadBudget, HoldsTheDownloadsToItsRate) {
  constexpr std::size_t kChunk = 64 * 1024;
  // 8 Mbit/s: a million bytes a second.
  LoadBudget budget(8, kChunk, t0);
  // Each loop is bounded, so that a budget that never says no fails here.
  std::size_t taken = 0;
  for (auto now = t0; now < t0 + 2s; now += 1ms) {
    for (int i = 0; i < 100 && budget.Take(now, kChunk); ++i) taken += kChunk;
  }
  EXPECT_LE(taken, 2'000'000 + kChunk);
  EXPECT_GE(taken, 2'000'000 - kChunk);

  // Emptied, it tells when the next chunk is there, and not before.
  const auto now = t0 + 3s;
  for (int i = 0; i < 100 && budget.Take(now, kChunk); ++i) {
  }
  const auto when = budget.When(now, kChunk);
  EXPECT_GT(when, now);
  EXPECT_FALSE(budget.Take(when - 1ms, kChunk));
  EXPECT_TRUE(budget.Take(when, kChunk));
}

// The registry the gate reads is written by the media responders: a session
// is listed from its first packet until it ends, and not before or after.
TEST(LiveSessions, ListMediaSessionsWhileTheyAreOpen) {
  Shared shared({1, 2}, {3, 4}, SharedLimits{.Slots = 64}, t0);
  Counters counters;
  MediaResponder responder(MediaSettings{}, shared, counters);
  const wire::AddrPort peer{kAddr, 40000};
  constexpr std::uint64_t kSession = 7;
  Bytes out(wire::kMediaReceiveSize);

  const auto hello = wire::NewMedia(wire::MediaHello, kSession);
  const Reply granted = responder.Answer(hello, peer, t0, 0, out);
  ASSERT_GT(granted.Size, 0u);
  const auto token = wire::MediaToken(out);
  EXPECT_FALSE(shared.Live.Live(kAddr, kSession, token));  // a hello opens nothing

  auto data = wire::NewMedia(wire::MediaData, kSession);
  wire::SetMediaToken(data, token);
  ASSERT_GT(responder.Answer(data, peer, t0, 0, out).Size, 0u);
  EXPECT_TRUE(shared.Live.Live(kAddr, kSession, token));

  responder.Sweep(t0 + 1h);
  EXPECT_EQ(responder.Sessions(), 0u);
  EXPECT_FALSE(shared.Live.Live(kAddr, kSession, token));
  EXPECT_EQ(shared.Live.Size(), 0u);
}

}  // namespace
}  // namespace kestralux::server
