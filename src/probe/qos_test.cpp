#include "probe/qos.hpp"

#include <gtest/gtest.h>

#include "probe/ids.hpp"

namespace kestralux::probe {
namespace {

// A stream of `dscp` whose 100 packets all reached the server and came back,
// each arriving under `up` at the server and `down` here, the server marking
// every echo as asked.
markTally clean(std::uint8_t dscp, std::uint8_t up, std::uint8_t down) {
  markTally t;
  t.dscp = dscp;
  t.sentWith = dscp;
  t.answered = true;
  t.sent = t.serverReceived = t.echoed = 100;
  t.upSeen[up] = 100;
  t.downSeen[down] = 100;
  t.downMarked = t.serverTold = 100;
  return t;
}

// The four streams of a clean path, in the order of kQosMarks.
std::vector<markTally> cleanPath() {
  std::vector<markTally> t;
  for (const auto& m : kQosMarks) t.push_back(clean(m.dscp, m.dscp, m.dscp));
  return t;
}

TEST(JudgeQos, ACleanPathKeepsEveryMarkBothWays) {
  const Qos q = JudgeQos(cleanPath());
  EXPECT_TRUE(q.Supported);
  EXPECT_EQ(q.Verdict, "");
  EXPECT_EQ(q.Detail, "");
  ASSERT_EQ(q.Marks.size(), 4U);
  for (std::size_t i = 0; i < q.Marks.size(); ++i) {
    const QosMark& m = q.Marks[i];
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(m.Name, kQosMarks[i].name);
    EXPECT_EQ(m.Dscp, kQosMarks[i].dscp);
    EXPECT_EQ(m.Up, "kept");
    EXPECT_EQ(m.Down, "kept");
    EXPECT_EQ(m.UpSeen, kQosMarks[i].dscp);
    EXPECT_EQ(m.DownSeen, kQosMarks[i].dscp);
    EXPECT_EQ(m.UpAsSeen, 100);
    EXPECT_EQ(m.DownRead, 100);
  }
}

// Each row changes what the voice stream (EF, the first) gathered, and
// says what becomes of it each way and whether the verdict follows.
TEST(JudgeQos, EachOutcomeOfTheVoiceMark) {
  struct Row {
    const char* name;
    void (*change)(markTally& ef, markTally& none);
    std::string_view up, down;
    std::optional<std::int64_t> upSeen, downSeen;
    bool verdict;
  };
  const Row rows[] = {
      {"cleared on the way out",
       [](markTally& ef, markTally&) {
         ef.upSeen = {};
         ef.upSeen[0] = 100;
       },
       "cleared", "kept", 0, 46, true},
      {"rewritten to AF41 on the way back",
       [](markTally& ef, markTally&) {
         ef.downSeen = {};
         ef.downSeen[34] = 100;
       },
       "kept", "changed", 46, 34, true},
      {"most packets decide: 60 kept, 40 cleared",
       [](markTally& ef, markTally&) {
         ef.upSeen[46] = 60;
         ef.upSeen[0] = 40;
       },
       "kept", "kept", 46, 46, false},
      {"marked packets lost on the way out",
       [](markTally& ef, markTally&) {
         ef.serverReceived = ef.echoed = 0;
         ef.upSeen = {};
         ef.downSeen = {};
         ef.downMarked = ef.serverTold = 0;
       },
       "dropped", "not-observable", std::nullopt, std::nullopt, true},
      {"marked echoes lost on the way back",
       [](markTally& ef, markTally&) {
         ef.echoed = 0;
         ef.upSeen = {};
         ef.downSeen = {};
         ef.downMarked = ef.serverTold = 0;
       },
       "not-observable", "dropped", std::nullopt, std::nullopt, true},
      {"under half the unmarked share is dropped",
       [](markTally& ef, markTally&) { ef.serverReceived = 49; }, "dropped", "kept", 46, 46, true},
      {"half the unmarked share is not",
       [](markTally& ef, markTally& none) {
         ef.serverReceived = 50;
         none.serverReceived = 100;
       },
       "kept", "kept", 46, 46, false},
      {"both streams lost alike is no drop of the mark",
       [](markTally& ef, markTally& none) {
         ef.serverReceived = none.serverReceived = 10;
         ef.echoed = none.echoed = 10;
       },
       "kept", "kept", 46, 46, false},
      {"this computer could not mark its packets",
       [](markTally& ef, markTally&) {
         ef.sentWith.reset();
         ef.upSeen = {};
         ef.upSeen[0] = 100;
       },
       "not-observable", "kept", 0, 46, false},
      {"marked with the voice traffic type's 56, which arrived",
       [](markTally& ef, markTally&) {
         ef.sentWith = 56;
         ef.upSeen = {};
         ef.upSeen[56] = 100;
       },
       "kept", "kept", 56, 46, false},
      {"this computer cannot read the echoes' marks",
       [](markTally& ef, markTally&) { ef.downSeen = {}; }, "kept", "not-observable", 46,
       std::nullopt, false},
      {"the server did not mark the echoes as asked",
       [](markTally& ef, markTally&) {
         ef.downMarked = 0;
         ef.downSeen = {};
         ef.downSeen[0] = 100;
       },
       "kept", "not-observable", 46, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = cleanPath();
    row.change(t.front(), t.back());
    const Qos q = JudgeQos(t);
    const QosMark& ef = q.Marks.front();
    EXPECT_EQ(ef.Up, row.up);
    EXPECT_EQ(ef.Down, row.down);
    EXPECT_EQ(ef.UpSeen, row.upSeen);
    EXPECT_EQ(ef.DownSeen, row.downSeen);
    EXPECT_EQ(q.Verdict, row.verdict ? "qos-marks-lost" : "");
    for (std::size_t i = 1; i < q.Marks.size(); ++i) {
      EXPECT_EQ(q.Marks[i].Up, "kept") << i;
      EXPECT_EQ(q.Marks[i].Down, "kept") << i;
    }
  }
}

// Only voice's mark decides the verdict; another mark cleared is reported
// as such and judged by no one.
TEST(JudgeQos, OnlyTheVoiceMarkDecidesTheVerdict) {
  auto t = cleanPath();
  t[1].upSeen = {};
  t[1].upSeen[0] = 100;
  t[2].downSeen = {};
  t[2].downSeen[26] = 100;
  const Qos q = JudgeQos(t);
  EXPECT_EQ(q.Marks[1].Up, "cleared");
  EXPECT_EQ(q.Marks[2].Down, "changed");
  EXPECT_EQ(q.Marks[2].DownSeen, 26);
  EXPECT_EQ(q.Verdict, "");
}

// An older server copies back zeros where a server of the test tells the
// marks: that reads as a server without the test, never as marks cleared.
TEST(JudgeQos, AServerWithoutTheTestJudgesNothing) {
  struct Row {
    const char* name;
    bool answered;
    std::string_view detail, want;
  };
  const Row rows[] = {
      {"answered, marks not told", true, "", "test server does not support the test"},
      {"no hello answered", false, "", "test server not answering"},
      {"no hello granted: busy", false, "test server busy", "test server busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = cleanPath();
    for (markTally& s : t) {
      s.answered = row.answered;
      s.upSeen = {};
      s.downMarked = s.serverTold = 0;
      s.downSeen = {};
      s.downSeen[0] = 100;
    }
    t.front().serverReceived = 0;  // even a stream that seems dropped
    const Qos q = JudgeQos(t, row.detail);
    EXPECT_FALSE(q.Supported);
    EXPECT_EQ(q.Detail, row.want);
    EXPECT_EQ(q.Verdict, "");
    for (const QosMark& m : q.Marks) {
      EXPECT_EQ(m.Up, "not-observable") << m.Name;
      EXPECT_EQ(m.Down, "not-observable") << m.Name;
    }
  }
}

}  // namespace
}  // namespace kestralux::probe
