/*
 * Checks the two report forms, the JSON document and the text for a person, together with the exit
 * status and the pieces the text is built from. A test fills a Report or one of its sections,
 * often starting from TemplateReport, runs it through the code under test and compares the result.
 * Where the layout itself matters the whole output is compared byte for byte; where one line or
 * key matters a fragment is searched for; and where key order is settled elsewhere the document is
 * parsed and compared as JSON. Sink and failingWriter stand at the far end of WriteJSON and
 * WriteText, to catch what was written or to refuse it. The section writers append to a string, so
 * a test that reuses one has to clear it between calls.
 */
#include "probe/render.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "catalog/catalog.hpp"
#include "probe/ids.hpp"
#include "probe/sip.hpp"
#include "probe/testing.hpp"

namespace kestralux::probe {
namespace {

// Handed to the section writers as their page URL, so an expected link is this text, then
// "#verdict-" and the verdict's id. WriteText has no such parameter; its tests expect
// build::kPageURL for the note links and the report's own URL for the result.
const char kPage[] = "https://nettest.kestralux.example/results";

// Collects what a writer was given, one entry per write.
struct Sink {
  // Keeping the writes apart is what lets a test see that a report went out in a single write;
  // joined into one string, two half writes would look the same as one whole.
  std::vector<std::string> writes;
  // The lambda holds a pointer to this Sink, so the Sink must outlive the Writer and stay where it
  // is while the Writer is in use. The tests keep it as a local and pass the Writer as a
  // temporary.
  Writer writer() {
    return [this](std::string_view b) -> std::expected<void, Error> {
      // Copies the bytes into a string of its own, because the view need not stay valid once the
      // writer has returned.
      writes.emplace_back(b);
      return {};
    };
  }
};

// Refuses the first write with a fixed message. The two writer-failure tests look for that same
// message, which shows that the error is handed on as it is and not replaced.
Writer failingWriter() {
  return [](std::string_view) -> std::expected<void, Error> {
    return std::unexpected(Error{"disk full"});
  };
}

// The report of a run that got no further than the name lookup: no probes, a media duration of 0
// and no start time. Four tests rely on it, among them the byte-exact one and the one that expects
// a call quality heading without seconds, so a field set here changes what they see.
Report unreachableReport() {
  Report r = TemplateReport();
  r.Client.Version = "1.2.3";
  r.Client.OS = "windows";
  r.Client.Arch = "amd64";
  r.Server.Host = "nettest.example";
  r.SIP.Verdict = "server-unreachable";
  r.Media.Verdict = "not-measured";
  r.Media.Detail = "DNS lookup failed";
  r.Overall = {"server-unreachable", "error", std::string(kPage) + "#verdict-server-unreachable"};
  return r;
}

// Shows what a nearly empty report still contains. Unknown addresses stay as empty strings, empty
// lists as [], and the two mapping answers as null, while "startedAt" and "mos" are left out
// altogether.
TEST(WriteJSON, UnreachableReportIsByteExact) {
  Sink sink;
  ASSERT_TRUE(WriteJSON(sink.writer(), unreachableReport()));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], R"({
  "schema": 1,
  "client": {
    "version": "1.2.3",
    "os": "windows",
    "arch": "amd64"
  },
  "server": {
    "host": "nettest.example",
    "ip": ""
  },
  "local": {
    "ip": ""
  },
  "public": {
    "ip": ""
  },
  "sip": {
    "verdict": "server-unreachable",
    "probes": [],
    "mapping": {
      "portPreserved": null,
      "sameMappingAcrossServerPorts": null
    }
  },
  "media": {
    "verdict": "not-measured",
    "durationS": 0,
    "sent": 0,
    "serverReceived": 0,
    "echoed": 0,
    "lossUpPct": 0,
    "lossDownPct": 0,
    "rttMs": {
      "min": 0,
      "median": 0,
      "p95": 0,
      "max": 0
    },
    "jitterMs": {
      "up": 0,
      "down": 0
    },
    "maxBurstLoss": 0,
    "reordered": 0,
    "duplicates": 0,
    "detail": "DNS lookup failed"
  },
  "notes": [],
  "overall": {
    "verdict": "server-unreachable",
    "severity": "error",
    "url": "https://nettest.kestralux.example/results#verdict-server-unreachable"
  }
}
)");
}

// The counterpart with the optional keys filled in: a start time, a probe with and one without a
// seen address, a change, both mapping answers and the scores. "detail" is the key that has to
// stay away, since it is not set.
TEST(WriteJSON, MeasuredReportIsByteExact) {
  Report r = TemplateReport();
  r.Client = {"dev", "linux", "amd64"};
  r.StartedAt = "2026-12-18T09:30:12Z";
  r.Server = {"203.0.113.5", "203.0.113.5"};
  r.Local.IP = "192.168.1.20";
  r.Public.IP = "198.51.100.7";
  r.SIP.Verdict = "sip-alg-detected";
  // The fields go in by position: id, method, local port, server port, result, seen address,
  // attempts, round trip, changes. The two ports are both integers, so swapping them would compile
  // and show up only in the output.
  SIPResult rewritten{"options-s5060-d5060",       "OPTIONS", 5060, 5060, "rewritten",
                      Seen{"198.51.100.7", 40001}, 2,         12.5, {}};
  rewritten.Changes.push_back({"Via", "Via: a", "Via: b", true});
  // A skipped probe has local port 0 even though its id names 5060, and no seen address. JSON
  // keeps the 0 and writes "seen" as null; the text form is the one that puts 5060 in its place,
  // as the summary test below shows.
  SIPResult skipped{"invite-s5060-d15060", "INVITE", 0, 15060, "skipped", std::nullopt, 0, 0, {}};
  r.SIP.Probes = {rewritten, skipped};
  // The mapping answers have three states. False here must come out as false, not as the null of
  // an answer that was never set.
  r.SIP.Mapping.PortPreserved = false;
  r.SIP.Mapping.SameMappingAcrossServerPorts = true;
  r.Media.Verdict = "quality-fair";
  r.Media.DurationS = 20;
  r.Media.Sent = 1000;
  r.Media.ServerReceived = 990;
  r.Media.Echoed = 985;
  r.Media.LossUpPct = 1;
  // Media figures are rounded to three decimals, so this prints as 0.505.
  r.Media.LossDownPct = 0.5050505050505051;
  // In order: min, median, p95, max. The last value, 1e-7, vanishes in the rounding to three
  // decimals and prints as 0, whereas a probe's own round trip is not rounded and would print as
  // 1e-7.
  r.Media.RTTMs = {10.25, 24, 61.5, 1e-7};
  // A value as large as 1e21 passes through the rounding unharmed and comes out in exponent form,
  // as 1e+21.
  r.Media.JitterMs = {1.25, 1e21};
  r.Media.MaxBurstLoss = 3;
  r.Media.Reordered = 1;
  r.Media.Duplicates = 2;
  // Scores get one decimal instead of three: 4.3876 becomes 4.4, and 4.25, an exact tie, goes to
  // the even digit and becomes 4.2.
  r.Media.Mos = MOS{4.3876, 4.25};
  r.Notes = {"stats-missing", "no-nat"};
  r.Overall = {"sip-alg-detected", "fail", "u#verdict-sip-alg-detected"};
  EXPECT_EQ(JSONDocument(r), R"({
  "schema": 1,
  "client": {
    "version": "dev",
    "os": "linux",
    "arch": "amd64"
  },
  "startedAt": "2026-12-18T09:30:12Z",
  "server": {
    "host": "203.0.113.5",
    "ip": "203.0.113.5"
  },
  "local": {
    "ip": "192.168.1.20"
  },
  "public": {
    "ip": "198.51.100.7"
  },
  "sip": {
    "verdict": "sip-alg-detected",
    "probes": [
      {
        "id": "options-s5060-d5060",
        "method": "OPTIONS",
        "localPort": 5060,
        "serverPort": 5060,
        "result": "rewritten",
        "seen": {
          "ip": "198.51.100.7",
          "port": 40001
        },
        "attempts": 2,
        "rttMs": 12.5,
        "changes": [
          {
            "header": "Via",
            "sent": "Via: a",
            "received": "Via: b",
            "containsSeen": true
          }
        ]
      },
      {
        "id": "invite-s5060-d15060",
        "method": "INVITE",
        "localPort": 0,
        "serverPort": 15060,
        "result": "skipped",
        "seen": null,
        "attempts": 0,
        "rttMs": 0,
        "changes": []
      }
    ],
    "mapping": {
      "portPreserved": false,
      "sameMappingAcrossServerPorts": true
    }
  },
  "media": {
    "verdict": "quality-fair",
    "durationS": 20,
    "sent": 1000,
    "serverReceived": 990,
    "echoed": 985,
    "lossUpPct": 1,
    "lossDownPct": 0.505,
    "rttMs": {
      "min": 10.25,
      "median": 24,
      "p95": 61.5,
      "max": 0
    },
    "jitterMs": {
      "up": 1.25,
      "down": 1e+21
    },
    "maxBurstLoss": 3,
    "reordered": 1,
    "duplicates": 2,
    "mos": {
      "out": 4.4,
      "back": 4.2
    }
  },
  "notes": [
    "stats-missing",
    "no-nat"
  ],
  "overall": {
    "verdict": "sip-alg-detected",
    "severity": "fail",
    "url": "u#verdict-sip-alg-detected"
  }
}
)");
}

// The number form, seen through the one number a skipped probe carries.
TEST(WriteJSON, NumberForm) {
  // The expected form has the shortest digits that read back as the same double, so a third takes
  // sixteen digits and 0.1 takes one. Numbers from 0.000001 up to just below 1e21 are written out
  // in full; smaller and larger ones get an exponent, with a sign when it is positive and no
  // leading zero. The rows sit on both sides of each limit: 0.000001 against 1e-7, and
  // 123456789012345680000 against 1e+21.
  const std::pair<double, const char*> rows[] = {
      {0, "0"},
      {20, "20"},
      {12.5, "12.5"},
      {-3.75, "-3.75"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.00000123, "0.00000123"},
      {1.5e-10, "1.5e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
  };
  for (auto [value, text] : rows) {
    SCOPED_TRACE(text);
    Report r = TemplateReport();
    r.SIP.Probes.push_back({});
    r.SIP.Probes[0].RTTMs = value;
    const std::string doc = JSONDocument(r);
    // The comma and line feed after the number make the match exact, so "20" would not be found in
    // "20.5". The "rttMs" of the media section cannot match by accident, because a brace follows
    // it and not a number.
    EXPECT_NE(doc.find(std::string("\"rttMs\": ") + text + ",\n"), std::string::npos) << doc;
  }
}

TEST(WriteJSON, TextEscapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain <sip:a@b>&", "plain <sip:a@b>&"},
      {"q\"b\\", R"(q\"b\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9E"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)"},
      {"\xFF", R"(\ufffd)"},
      {"x\xC3", R"(x\ufffd)"},                              // cut short at the end
      {"\xE2\x82", R"(\ufffd\ufffd)"},                      // each stray byte on its own
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // overlong
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                     // a real U+FFFD stays
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(out);
    Report r = TemplateReport();
    r.Notes = {in};
    const std::string doc = JSONDocument(r);
    // Searches for the whole one-entry array, brackets included, so a stray extra byte before or
    // after the escaped text would make the match fail.
    EXPECT_NE(doc.find("\"notes\": [\n    \"" + out + "\"\n  ]"), std::string::npos) << doc;
  }
}

TEST(WriteJSON, AnyBytesInChangesKeepTheDocumentValid) {
  // The seed is fixed and the standard lays down the sequence of mt19937, so a round that fails
  // once fails again with the same bytes.
  std::mt19937 random(20261216);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 63, so the empty string comes up as well.
    std::string noise(random() % 64, '\0');
    // Every other string stays ASCII, so both halves of the check run.
    const unsigned mask = round % 2 ? 0xFF : 0x7F;
    for (char& c : noise) c = static_cast<char>(random() & mask);
    Report r = TemplateReport();
    SIPResult result;
    // The noise is put next to text that could go wrong with it. When it ends in the first byte of
    // a longer character, the "<" behind it must not be swallowed as the rest of that character,
    // and U+2028 has to be escaped whatever follows.
    result.Changes.push_back({noise, noise + "<&>", "\xE2\x80\xA8" + noise, true});
    r.SIP.Probes.push_back(result);
    // With these arguments a parse error gives a discarded value instead of an exception, so the
    // assertion below can name the round. The parser also rejects invalid UTF-8, which makes this
    // a check of the encoding and not just of the syntax.
    const auto parsed = nlohmann::json::parse(JSONDocument(r), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    const auto& change = parsed["sip"]["probes"][0]["changes"][0];
    // ASCII, control bytes included, comes back as it was sent.
    if (std::ranges::all_of(noise, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // Rounds with a byte of 0x80 or above are checked for validity alone, because stray bytes
      // are replaced on the way out and the original can no longer be compared.
      EXPECT_EQ(change["header"], noise);
    }
  }
}

// An empty detail drops the key instead of writing an empty string, unlike the addresses.
TEST(WriteJSON, DetailKeyOnlyWhenSet) {
  Report r = TemplateReport();
  EXPECT_EQ(JSONDocument(r).find("\"detail\""), std::string::npos);
  r.Media.Detail = "x";
  // The closing brace in the fragment also fixes the place: "detail" follows "duplicates" and ends
  // the section when there are no scores.
  EXPECT_NE(JSONDocument(r).find("\"duplicates\": 0,\n    \"detail\": \"x\"\n  }"),
            std::string::npos);
}

// Present only when the run asked for it, after the media section, with the
// keys that are not always meaningful left out.
TEST(WriteJSON, NatLifetimeOnlyWhenAskedFor) {
  Report r = TemplateReport();
  EXPECT_EQ(JSONDocument(r).find("natLifetime"), std::string::npos);
  // Detail is not set, so that key is missing from the fragment below. A bracket with both ends,
  // 60 and 90, shows "lostS" as a number; the second value in this test shows it as null.
  r.NatLifetime = NatLifetime{
      .Supported = true, .MaxS = 300, .KeptS = 60, .LostS = 90, .Verdict = "nat-timeout-short"};
  const std::string doc = JSONDocument(r);
  // Pins both the section's place, directly between "media" and "notes" when no other optional
  // section is present, and the order of its keys. The parsed comparison further down could not do
  // that, since it ignores the order of keys.
  EXPECT_NE(doc.find("    \"duplicates\": 0\n  },\n  \"natLifetime\": {\n    \"keptS\": 60,\n"
                     "    \"lostS\": 90,\n    \"maxS\": 300,\n    \"supported\": true,\n"
                     "    \"verdict\": \"nat-timeout-short\"\n  },\n  \"notes\""),
            std::string::npos)
      << doc;
  // A test that could not run: "verdict" disappears because it is empty, but "lostS" stays as null
  // and the two other figures as 0, so a reader of the JSON still finds them.
  r.NatLifetime = NatLifetime{.Detail = "test server does not support the test"};
  const auto parsed = nlohmann::json::parse(JSONDocument(r));
  EXPECT_EQ(parsed["natLifetime"],
            nlohmann::json::parse(R"({"keptS": 0, "lostS": null, "maxS": 0, "supported": false,
                                      "detail": "test server does not support the test"})"));
}

// A busy-line section: the idle line, and an upload that added a tail and
// lost voice, graded up but not down.
Load busyLine() {
  // Shared by the JSON test, the text test of this section and the test of the section order, so a
  // changed figure has to be followed through their expectations. Each delay triple is p50, p95
  // and p99, and each pair is up then down, or out then back for the scores. The values are chosen
  // to need rounding: 3.45678 shows as 3.457 in JSON and as 3.5 in the text.
  return Load{
      .Supported = true,
      .Phases = {LoadPhase{.Name = "idle",
                           .DurationS = 5.0004,
                           .AddedDelayUpMs = {-0.01, 0.4, 0.61234},
                           .AddedDelayDownMs = {0, 0.3, 0.5},
                           .Mos = {4.41, 4.39}},
                 LoadPhase{.Name = "upload",
                           .DurationS = 6.02,
                           .ThroughputMbps = {3.45678, 0.1834},
                           .AddedDelayUpMs = {84.2, 131.0006, 180},
                           .AddedDelayDownMs = {0.4, 1.25, 2},
                           .LossPct = {1.6667, 0},
                           .LatePct = {40.3333, 0},
                           .Mos = {3.04, 4.36}}},
      .Filled = {.Up = true, .Down = false},
      .Grade = {.Up = "C"},
      .Verdict = "busy-line-poor",
      .Detail = "upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 Mbit/s"};
}

// Only when asked for, right after the NAT section; figures rounded as the
// media figures are, a grade null for a direction not filled.
TEST(WriteJSON, LoadOnlyWhenAskedFor) {
  Report r = TemplateReport();
  // The quotes are part of the search, so only a key or a value that is exactly load would match
  // and not a longer word that contains it.
  EXPECT_EQ(JSONDocument(r).find("\"load\""), std::string::npos);
  // The two neighbouring sections carry nothing but a detail, which is enough to have them written
  // and so to show where "load" lands between them.
  r.NatLifetime = NatLifetime{.Detail = "x"};
  r.Qos = Qos{.Detail = "y"};
  r.Load = busyLine();
  const std::string doc = JSONDocument(r);
  // The NAT section ends with its "detail", so finding "load" straight behind the closing brace
  // proves that nothing comes between the two.
  EXPECT_NE(doc.find("    \"detail\": \"x\"\n  },\n  \"load\": {\n    \"supported\": true,\n"),
            std::string::npos)
      << doc;
  EXPECT_LT(doc.find("\"load\""), doc.find("\"qos\""));
  // The figures go to three decimals, such as 131.0006 to 131.001, and the scores to one, such as
  // 4.39 to 4.4. A small negative delay is kept here as -0.01, while the text form shows it as
  // 0.0. The download was not filled, so its grade is null and not an empty string.
  EXPECT_EQ(nlohmann::json::parse(doc)["load"], nlohmann::json::parse(R"({
      "supported": true,
      "phases": [
        {"name": "idle", "durationS": 5.0, "throughputMbps": {"up": 0, "down": 0},
         "addedDelayMs": {"up": {"p50": -0.01, "p95": 0.4, "p99": 0.612},
                          "down": {"p50": 0, "p95": 0.3, "p99": 0.5}},
         "lossPct": {"up": 0, "down": 0}, "latePct": {"up": 0, "down": 0},
         "mos": {"out": 4.4, "back": 4.4}},
        {"name": "upload", "durationS": 6.02, "throughputMbps": {"up": 3.457, "down": 0.183},
         "addedDelayMs": {"up": {"p50": 84.2, "p95": 131.001, "p99": 180},
                          "down": {"p50": 0.4, "p95": 1.25, "p99": 2}},
         "lossPct": {"up": 1.667, "down": 0}, "latePct": {"up": 40.333, "down": 0},
         "mos": {"out": 3.0, "back": 4.4}}],
      "filled": {"up": true, "down": false},
      "grade": {"up": "C", "down": null},
      "verdict": "busy-line-poor",
      "detail": "upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 Mbit/s"})"));
  // An added delay a hair below the idle line's median is 0, not "-0".
  r.Load->Phases[0].AddedDelayDownMs.P50 = -0.0004;
  // The value -0.0004 rounds to zero at three decimals and would keep its sign. The comma in the
  // search matters: without it the idle line's genuine -0.01 would match too.
  EXPECT_EQ(JSONDocument(r).find("-0,"), std::string::npos);
  // When the test is not supported the lists and pairs stay in the document, empty, false or null,
  // while "verdict" is left out.
  r.Load = Load{.Detail = "test server does not support the test"};
  EXPECT_EQ(nlohmann::json::parse(JSONDocument(r))["load"], nlohmann::json::parse(R"({
      "supported": false, "phases": [], "filled": {"up": false, "down": false},
      "grade": {"up": null, "down": null},
      "detail": "test server does not support the test"})"));
}

// The marks test's section: only when asked for, after the media section (and
// the NAT one), each mark with its outcomes, the marks seen (null when none
// was read) and the counts behind them.
TEST(WriteJSON, QosOnlyWhenAskedFor) {
  Report r = TemplateReport();
  EXPECT_EQ(JSONDocument(r).find("qos"), std::string::npos);
  // DownSeen is not set, which must give null, whereas UpSeen is 0 and must give 0: a mark that
  // arrived cleared is a different finding from a mark that could not be read. Prioritised is set
  // to false for the same reason, to be told apart from an answer that does not exist.
  r.Qos = Qos{.Supported = true,
              .Marks = {QosMark{.Dscp = 46,
                                .Name = "EF",
                                .Up = "cleared",
                                .Down = "not-observable",
                                .UpSent = 46,
                                .UpSeen = 0,
                                .Sent = 100,
                                .ServerReceived = 99,
                                .Echoed = 98,
                                .UpRead = 98,
                                .UpAsSeen = 97}},
              .Prioritised = false,
              .Verdict = "qos-marks-lost"};
  const std::string doc = JSONDocument(r);
  EXPECT_NE(doc.find("    \"duplicates\": 0\n  },\n  \"qos\": {\n    \"supported\": true,\n"),
            std::string::npos)
      << doc;
  const auto parsed = nlohmann::json::parse(doc);
  EXPECT_EQ(parsed["qos"], nlohmann::json::parse(R"({"supported": true, "marks": [
      {"dscp": 46, "name": "EF", "up": "cleared", "upSent": 46, "upSeen": 0,
       "down": "not-observable", "downSeen": null, "sent": 100, "serverReceived": 99,
       "echoed": 98, "upRead": 98, "upAsSeen": 97, "downRead": 0, "downAsSeen": 0}],
      "prioritised": false, "verdict": "qos-marks-lost"})"));
  // Leaves Prioritised and Verdict unset. Both keys then disappear from the section, instead of
  // showing as null and an empty string.
  r.Qos = Qos{.Detail = "test server not answering"};
  EXPECT_EQ(nlohmann::json::parse(JSONDocument(r))["qos"],
            nlohmann::json::parse(
                R"({"supported": false, "marks": [], "detail": "test server not answering"})"));
}

// The scores come only with a measured stream, after every other key of the
// media section, "detail" included.
TEST(WriteJSON, MosKeyLastAndOnlyWhenSet) {
  Report r = TemplateReport();
  r.Media.Verdict = "media-blocked";
  r.Media.Detail = "x";
  EXPECT_EQ(JSONDocument(r).find("\"mos\""), std::string::npos);
  std::string text;
  // The text form follows the same rule as the JSON: without scores there is no score line at all.
  writeMedia(text, kPage, r.Media);
  EXPECT_EQ(text.find("Call score"), std::string::npos);

  r.Media.Mos = MOS{4.04, 1};
  // Has the detail and the scores in the section together, so their order can be seen: "mos" comes
  // last. The fragment also shows 4.04 written as 4, without a trailing ".0".
  EXPECT_NE(JSONDocument(r).find("\"detail\": \"x\",\n    \"mos\": {\n      \"out\": 4,\n"
                                 "      \"back\": 1\n    }\n  },\n  \"notes\""),
            std::string::npos)
      << JSONDocument(r);
}

// Both forms round a score to one decimal alike: the binary value, ties to
// even. 4.25 and 3.75 are exact ties; 4.35 is stored just below its tie and
// 4.45 just above.
TEST(WriteJSON, ScoreRoundedAsTheTextShowsIt) {
  // Each row is the score, its JSON form and its text form. The forms differ in the last row
  // alone, where JSON drops the decimal and the text keeps it. For 4.25 the candidates are 4.2 and
  // 4.3 and the even digit wins; for 3.75 the same rule leads up to 3.8.
  const std::tuple<double, const char*, const char*> rows[] = {
      {4.25, "4.2", "4.2"}, {3.75, "3.8", "3.8"}, {4.35, "4.3", "4.3"},
      {4.45, "4.5", "4.5"}, {4.5, "4.5", "4.5"},  {1, "1", "1.0"},
  };
  for (auto [score, json, text] : rows) {
    SCOPED_TRACE(score);
    Report r = TemplateReport();
    r.Media.Verdict = "quality-good";
    // The way back is held at 2.5, which needs no rounding, so a mismatch can come from the
    // outward score alone.
    r.Media.Mos = MOS{score, 2.5};
    const std::string doc = JSONDocument(r);
    EXPECT_NE(doc.find(std::string("\"out\": ") + json + ",\n"), std::string::npos) << doc;
    std::string out;
    writeMedia(out, kPage, r.Media);
    EXPECT_NE(out.find(std::string("  Call score   ") + text + " out, 2.5 back"), std::string::npos)
        << out;
  }
}

// Several calls at once: the section's own keys are the worst call's, then
// every call under those same keys in the same order, and how many calls
// were carried well. A single call's section has neither key.
TEST(WriteJSON, SeveralCallsAreListedUnderTheSectionsOwnKeys) {
  MediaReport good;
  good.Verdict = "quality-good";
  good.DurationS = 5;
  good.Sent = 250;
  good.ServerReceived = 250;
  good.Echoed = 249;
  good.LossDownPct = 0.4;
  good.RTTMs = {10, 12, 20, 31.5};
  good.JitterMs = {1.5, 0.25};
  good.Duplicates = 1;
  MediaReport blocked;
  blocked.Verdict = "media-blocked";
  blocked.DurationS = 5;
  blocked.Detail = "no reply to the audio test packets";
  // A copy of the good call that differs in the packets refused locally. It shows that
  // "sendFailed" is written right after "sent" when it is not zero, and is missing from the two
  // calls where it is.
  MediaReport refused = good;
  refused.SendFailed = 3;
  Report r = TemplateReport();
  // The test itself puts the worst call's figures into the section, as the report is expected to
  // arrive, and then hangs the list of calls on it.
  r.Media = blocked;
  r.Media.Calls = {good, blocked, refused};
  // Both values must print as 2. The one just under 2 must not come out as a long run of nines,
  // and 1.96 shows that the three decimals used for loss and delay do not apply to this pair.
  r.Media.CarriedCalls = Carried{.Out = 2.0 - 1e-9, .Back = 1.96};
  const std::string doc = JSONDocument(r);
  // The two leading spaces belong to the search, so it finds the section's key at the top level.
  // The comparison then covers the text from here up to the "notes" key, whose position is turned
  // into a length by subtracting the start.
  const auto from = doc.find("  \"media\": {");
  EXPECT_EQ(doc.substr(from, doc.find("  \"notes\"") - from), R"(  "media": {
    "verdict": "media-blocked",
    "durationS": 5,
    "sent": 0,
    "serverReceived": 0,
    "echoed": 0,
    "lossUpPct": 0,
    "lossDownPct": 0,
    "rttMs": {
      "min": 0,
      "median": 0,
      "p95": 0,
      "max": 0
    },
    "jitterMs": {
      "up": 0,
      "down": 0
    },
    "maxBurstLoss": 0,
    "reordered": 0,
    "duplicates": 0,
    "detail": "no reply to the audio test packets",
    "calls": [
      {
        "verdict": "quality-good",
        "durationS": 5,
        "sent": 250,
        "serverReceived": 250,
        "echoed": 249,
        "lossUpPct": 0,
        "lossDownPct": 0.4,
        "rttMs": {
          "min": 10,
          "median": 12,
          "p95": 20,
          "max": 31.5
        },
        "jitterMs": {
          "up": 1.5,
          "down": 0.25
        },
        "maxBurstLoss": 0,
        "reordered": 0,
        "duplicates": 1
      },
      {
        "verdict": "media-blocked",
        "durationS": 5,
        "sent": 0,
        "serverReceived": 0,
        "echoed": 0,
        "lossUpPct": 0,
        "lossDownPct": 0,
        "rttMs": {
          "min": 0,
          "median": 0,
          "p95": 0,
          "max": 0
        },
        "jitterMs": {
          "up": 0,
          "down": 0
        },
        "maxBurstLoss": 0,
        "reordered": 0,
        "duplicates": 0,
        "detail": "no reply to the audio test packets"
      },
      {
        "verdict": "quality-good",
        "durationS": 5,
        "sent": 250,
        "sendFailed": 3,
        "serverReceived": 250,
        "echoed": 249,
        "lossUpPct": 0,
        "lossDownPct": 0.4,
        "rttMs": {
          "min": 10,
          "median": 12,
          "p95": 20,
          "max": 31.5
        },
        "jitterMs": {
          "up": 1.5,
          "down": 0.25
        },
        "maxBurstLoss": 0,
        "reordered": 0,
        "duplicates": 1
      }
    ],
    "callsGood": 2,
    "carriedCalls": {
      "out": 2,
      "back": 2
    }
  },
)");

  // An empty list takes "calls" and "callsGood" with it. The search below leaves the closing quote
  // off the key so that it covers both names at once.
  r.Media.Calls.clear();
  r.Media.CarriedCalls.reset();
  EXPECT_EQ(JSONDocument(r).find("\"calls"), std::string::npos);
  // The section is now the blocked call alone, whose count of refused packets is 0, so the key
  // must be gone as well.
  EXPECT_EQ(JSONDocument(r).find("\"sendFailed"), std::string::npos);
}

TEST(WriteJSON, WriterFailureIsReturned) {
  auto result = WriteJSON(failingWriter(), unreachableReport());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "disk full");
}

TEST(ExitCode, FollowsTheOverallSeverity) {
  // The comparison is exact: "OK" and "Warn" are not in the catalog's spelling and end with 2, as
  // the empty text does. A severity that is not recognised can therefore never pass for a good
  // result.
  const std::pair<const char*, int> rows[] = {{"ok", 0}, {"warn", 1}, {"fail", 1}, {"error", 2},
                                              {"", 2},   {"OK", 2},   {"Warn", 2}};
  for (auto [severity, code] : rows) {
    // A default Report is enough, because the severity is the one thing the exit status depends
    // on.
    Report r;
    r.Overall.Severity = severity;
    EXPECT_EQ(ExitCode(r), code) << '"' << severity << '"';
  }
}

// What a run ends with for each verdict the catalog holds, the report
// carrying the verdict's severity as a run sets it.
TEST(ExitCode, EveryCatalogVerdictBySeverity) {
  // The expected status is written out for each id and not worked out from the severity, so a
  // verdict whose severity is changed in the catalog shows up here as a changed exit status.
  const std::pair<std::string_view, int> rows[] = {
      {"sip-clean", 0},         {"quality-good", 0},       {"quality-fair", 1},
      {"sip-inconclusive", 1},  {"sip-alg-detected", 1},   {"sip-rewritten-all-ports", 1},
      {"sip-blocked", 1},       {"udp-blocked", 1},        {"media-blocked", 1},
      {"quality-poor", 1},      {"server-unreachable", 2}, {"server-restarted", 2},
      {"nat-timeout-short", 1}, {"qos-marks-lost", 1},     {"busy-line-poor", 1},
  };
  const auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  // Ties the table to the catalog in both directions. A verdict added there without a row here
  // fails on the count, and a row whose verdict was removed fails on the count or in the lookup
  // below.
  ASSERT_EQ(catalog->Verdicts.size(), std::size(rows));
  for (auto [id, status] : rows) {
    SCOPED_TRACE(id);
    const auto [verdict, found] = catalog->Find(id);
    ASSERT_TRUE(found);
    Report r;
    r.Overall = {verdict.ID, verdict.Severity, ""};
    EXPECT_EQ(ExitCode(r), status);
  }
}

// Takes the local port first and the server port second, the reverse of the printed line:
// result(1, 2, ...) reads "To port 2 from port 1". The other fields keep their defaults, so there
// are no changes and no seen address.
SIPResult result(std::int64_t local, std::int64_t server, std::string res) {
  SIPResult r;
  r.LocalPort = local;
  r.ServerPort = server;
  r.Result = std::move(res);
  return r;
}

TEST(SIPSummary, GroupsByPortPairKeepingTheWorstResult) {
  struct Row {
    const char* name;
    std::vector<SIPResult> results;
    std::vector<std::string> lines;
  };
  // The rows fix the ranking through pairs: rewritten beats intercepted in either order,
  // intercepted beats dropped, and a result the code does not know beats rewritten, so that
  // something new is never hidden behind a known one. Equal ranks keep the first. The result text
  // starts after 38 characters; "To port 5060 from port 5060" has 27, so 11 spaces follow. In the
  // last row the ports alone bring the line to 57 characters, so there is no padding and nothing
  // is cut.
  const Row rows[] = {
      {"none", {}, {}},
      {"worst of three",
       {result(5060, 5060, "clean"), result(5060, 5060, "dropped"), result(5060, 5060, "no-reply")},
       {"To port 5060 from port 5060           some messages got no reply"}},
      {"rewritten beats intercepted",
       {result(5060, 5060, "intercepted"), result(5060, 5060, "rewritten")},
       {"To port 5060 from port 5060           rewritten"}},
      {"intercepted does not beat rewritten",
       {result(5060, 5060, "rewritten"), result(5060, 5060, "intercepted")},
       {"To port 5060 from port 5060           rewritten"}},
      {"intercepted beats dropped",
       {result(5060, 5060, "intercepted"), result(5060, 5060, "dropped")},
       {"To port 5060 from port 5060           answered by something other than the test server"}},
      {"unknown result outranks all and prints as itself",
       {result(1, 2, "rewritten"), result(1, 2, "strange")},
       {"To port 2 from port 1                 strange"}},
      {"equal unknown ranks keep the first",
       {result(1, 2, "odd"), result(1, 2, "strange")},
       {"To port 2 from port 1                 odd"}},
      {"skipped shows port 5060",
       {result(0, 15060, "skipped")},
       {"To port 15060 from port 5060          skipped, local port 5060 is in use"}},
      {"order of first occurrence",
       {result(5060, 5060, "clean"), result(61234, 5060, "clean"), result(5060, 15060, "rewritten"),
        result(61234, 15060, "rewritten"), result(5060, 5060, "clean")},
       {"To port 5060 from port 5060           unchanged",
        "To port 5060 from port 61234          unchanged",
        "To port 15060 from port 5060          rewritten",
        "To port 15060 from port 61234         rewritten"}},
      {"long text is not cut",
       {result(1234567890123456789, 1234567890123456789, "no-reply")},
       {"To port 1234567890123456789 from port 1234567890123456789no reply"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sipSummary(row.results), row.lines);
  }
}

TEST(WriteMedia, MeasuredAndNotMeasured) {
  MediaReport m;
  m.DurationS = 20;
  m.Verdict = "quality-good";
  // The median and the maximum are the two that reach the text. 23.5 is a tie and goes to the even
  // 24, and 60.6 becomes 61.
  m.RTTMs = {1, 23.5, 30, 60.6};
  m.JitterMs = {1.25, 0.75};
  m.LossUpPct = 0;
  // Prints as 0.1%, because the double nearest to 0.05 lies slightly above it and so is not a tie.
  m.LossDownPct = 0.05;
  m.Mos = MOS{4.38, 3.96};
  std::string out;
  writeMedia(out, kPage, m);
  EXPECT_EQ(out,
            "Call quality check (20 seconds)\n"
            "  Round trip   24 ms typical, 61 ms worst\n"
            "  Jitter       1.2 ms out, 0.8 ms back\n"
            "  Packet loss  0.0% out, 0.1% back\n"
            "  Packets      0 sent, 0 came back; at most 0 lost in a row, 0 out of order, 0 "
            "duplicated\n"
            "  Call score   4.4 out, 4.0 back (MOS, 1 to 5; 4.4 is the best a phone call reaches)\n"
            "  More: https://nettest.kestralux.example/results#verdict-quality-good\n");
  // The overall result links the same verdict: once is enough.
  out.clear();
  // Passes false for the link, as for a report whose overall result already points to this
  // verdict.
  writeMedia(out, kPage, m, false);
  EXPECT_EQ(out.find("More:"), std::string::npos) << out;

  MediaReport blocked;
  // A tie again, for the heading this time: 20.5 goes down to 20 seconds, while the 21.5 used
  // further down goes up to 22.
  blocked.DurationS = 20.5;
  blocked.Verdict = "media-blocked";
  blocked.Detail = "no reply to the audio test packets";
  out.clear();
  writeMedia(out, kPage, blocked);
  EXPECT_EQ(out,
            "Call quality check (20 seconds)\n"
            "  Not measured: no reply to the audio test packets\n");

  // Without a detail the verdict's id takes its place, so the line still gives some reason.
  blocked.Detail.clear();
  blocked.DurationS = 21.5;
  out.clear();
  writeMedia(out, kPage, blocked);
  EXPECT_EQ(out, "Call quality check (22 seconds)\n  Not measured: media-blocked\n");

  // Packets this computer refused to send, after the loss they are not.
  m.Sent = 900;
  // The refused packets are not part of Sent, so the total in the expected line is their sum: 900
  // and 100 make "100 of 1000".
  m.SendFailed = 100;
  out.clear();
  writeMedia(out, kPage, m);
  EXPECT_NE(out.find("  Packet loss  0.0% out, 0.1% back\n"
                     "  Packets      900 sent, 0 came back; at most 0 lost in a row, 0 out of "
                     "order, 0 duplicated\n"
                     "  Not sent     this computer refused to send 100 of 1000 test packets; a "
                     "local firewall or security program usually does that\n"
                     "  Call score"),
            std::string::npos)
      << out;
}

// What a person reads where the figures alone would mislead: a LAN's round
// trip below a millisecond, a reason that says "not measured" itself, a test
// that never ran, a verdict other than good and the figure behind it.
TEST(WriteMedia, SaysWhatTheFiguresMean) {
  // Builds a 20-second call from the figures that decide a verdict. The verdict is given and not
  // worked out from the figures, so each row has to pair the two sensibly itself.
  const auto measured = [](std::string verdict, RTT rtt, Jitter jitter, double lossUp,
                           double lossDown) {
    MediaReport m;
    m.DurationS = 20;
    m.Verdict = std::move(verdict);
    m.RTTMs = rtt;
    m.JitterMs = jitter;
    m.LossUpPct = lossUp;
    m.LossDownPct = lossDown;
    return m;
  };
  MediaReport lan = measured("quality-good", {0.1, 0.18, 0.3, 1.04}, {}, 0, 0);
  MediaReport notMeasured;
  notMeasured.Verdict = "not-measured";
  notMeasured.Detail = "not measured, because no test traffic came back";
  notMeasured.DurationS = 20;
  MediaReport neverRan;
  neverRan.Verdict = "not-measured";
  neverRan.Detail = "DNS lookup failed";
  // Some rows sit right at a switch of format: 9.92 prints as 9.9, but 9.96 would round to 10.0
  // and is therefore printed as a whole 10. The reasons use the limits of the verdict given: over
  // 1% loss for a borderline call, and over 3% loss, 50 ms jitter or 300 ms round trip for a poor
  // one. In the last row a round trip of 200 ms is below the poor limit, so the jitter alone is
  // named.
  const struct {
    const char* name;
    MediaReport media;
    std::string_view line;
  } rows[] = {
      {"a LAN's round trip", lan, "  Round trip   0.2 ms typical, 1.0 ms worst\n"},
      {"just below ten, with its decimal", measured("quality-good", {9, 9.92, 10, 10.4}, {}, 0, 0),
       "  Round trip   9.9 ms typical, 10 ms worst\n"},
      {"ten and more in whole milliseconds",
       measured("quality-good", {9, 9.96, 10, 10.4}, {}, 0, 0),
       "  Round trip   10 ms typical, 10 ms worst\n"},
      {"the reason says it", notMeasured,
       "Call quality check (20 seconds)\n  Not measured, because no test traffic came back\n"},
      {"never ran", neverRan, "Call quality check\n  Not measured: DNS lookup failed\n"},
      {"borderline by loss back", measured("quality-fair", {}, {}, 0.5, 2),
       "  Borderline because: loss 2.0% back, over 1%\n"},
      {"poor by every figure", measured("quality-poor", {0, 320, 0, 400}, {51, 2}, 4, 1),
       "  Poor because: loss 4.0% out, over 3%; jitter 51.0 ms out, over 50 ms; round trip 320 "
       "ms typical, over 300 ms\n"},
      {"poor, one figure only fair", measured("quality-poor", {0, 200, 0, 200}, {1, 60}, 0, 0),
       "  Poor because: jitter 60.0 ms back, over 50 ms\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    writeMedia(out, kPage, row.media);
    EXPECT_NE(out.find(row.line), std::string::npos) << out;
  }
  // A good call gets no line of reasons at all.
  std::string good;
  writeMedia(good, kPage, lan);
  EXPECT_EQ(good.find("because"), std::string::npos) << good;
}

// The overall result's words where the catalog's would send a person the
// wrong way: a server that answered nothing at all, a call poor for its
// round trip alone, a test server that could not be reached.
TEST(WriteText, ResultFitsWhatWasFound) {
  const Catalog& catalog = ShippedCatalog();
  Report silent = TemplateReport();
  silent.Server = {"192.0.2.99", "192.0.2.99"};
  silent.SIP.Verdict = "udp-blocked";
  silent.Media.Verdict = "not-measured";
  silent.Overall = {"udp-blocked", "fail", "U"};
  Report distant = TemplateReport();
  distant.Media.Verdict = "quality-poor";
  distant.Media.RTTMs = {300, 320, 330, 340};
  // The round trip of 320 ms is over the limit of 300 and there is no loss or jitter, so distance
  // is the one explanation left. The next two reports are copies of this one with a single figure
  // added.
  distant.Overall = {"quality-poor", "fail", "U"};
  Report lossy = distant;
  lossy.Media.LossUpPct = 5;
  Report jittery = distant;
  // 31 ms is far from the 50 ms limit for a poor call and just over the 30 ms limit for a
  // borderline one, yet it is enough to bring back the catalog's own advice.
  jittery.Media.JitterMs = {0, 31};
  // Takes the advice from the catalog instead of quoting it, so that rewording it there does not
  // break this test.
  const auto poor = catalog.Find("quality-poor").first;
  // One text that must appear and one that must not. The second catches advice that was added next
  // to the catalog's instead of replacing it. Both are views, so what they refer to, poor.Action
  // included, has to live until the loop has ended.
  const struct {
    const char* name;
    Report report;
    std::string_view has, hasNot;
  } rows[] = {
      {"nothing answered", silent,
       "Result: The test server did not answer at all.\nCheck first that 192.0.2.99 is the right "
       "address for the test server. If it is, UDP traffic is blocked on the way: Permit "
       "outgoing UDP",
       "Result: UDP"},
      {"far away", distant, "a VPN or a route through a distant place", poor.Action},
      {"far away and lossy", lossy, poor.Action, "VPN"},
      {"far away and jittery back", jittery, poor.Action, "VPN"},
      {"not reached", unreachableReport(),
       "SIP ALG check\n  Not tested: the test server could not be reached\n\nCall quality check\n",
       "(0 seconds)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sink sink;
    ASSERT_TRUE(WriteText(sink.writer(), row.report, catalog));
    const std::string& text = sink.writes.at(0);
    EXPECT_NE(text.find(row.has), std::string::npos) << text;
    EXPECT_EQ(text.find(row.hasNot), std::string::npos) << text;
  }
}

TEST(WriteNatLifetime, SaysTheBracketOrWhyThereIsNone) {
  // The sentence depends on which ends of the bracket exist. With both it names the two; with 300
  // kept and nothing lost it says the mapping outlasted the longest wait; with nothing kept and 15
  // lost it says the shortest wait was already too long. The link follows the verdict alone: the
  // bracket from 120 to 180 carries none and gets no link.
  const std::pair<NatLifetime, std::string> rows[] = {
      {{.Supported = true, .MaxS = 300, .KeptS = 60, .LostS = 90, .Verdict = "nat-timeout-short"},
       "  Idle mappings kept for 60 s, gone by 90 s\n"
       "  More: https://nettest.kestralux.example/results#verdict-nat-timeout-short\n"},
      {{.Supported = true, .MaxS = 300, .KeptS = 120, .LostS = 180},
       "  Idle mappings kept for 120 s, gone by 180 s\n"},
      {{.Supported = true, .MaxS = 300, .KeptS = 300},
       "  Idle mappings kept for 300 s, the longest measured\n"},
      {{.Supported = true, .MaxS = 30, .LostS = 15, .Verdict = "nat-timeout-short"},
       "  Idle mappings gone by 15 s, the shortest measured\n"
       "  More: https://nettest.kestralux.example/results#verdict-nat-timeout-short\n"},
      {{.Detail = "test server does not support the test"},
       "  Not measured: test server does not support the test\n"},
  };
  for (const auto& [nat, want] : rows) {
    std::string out;
    writeNatLifetime(out, kPage, nat);
    // The section begins with its own blank line, which separates it from whatever was written
    // before it.
    EXPECT_EQ(out, "\nNAT mapping check\n" + want);
  }
}

TEST(WriteLoad, ALinePerPhaseTheGradesAndWhatToDo) {
  Load both = busyLine();
  // Filled.Down is still false here, and the download is nevertheless shown with its grade: the
  // text goes by whether there is a grade, and gives the reason for a missing one when the grade
  // is empty.
  both.Grade.Down = "A+";
  both.Verdict.clear();
  both.Detail.clear();
  // Quicker than the idle line: nothing added that a caller would hear.
  both.Phases[0].AddedDelayUpMs.P50 = -0.3;
  // The text shows less than the JSON: the p50 and p95 delays, loss and load, but not the p99, the
  // late packets or the scores. Delays below 10 ms have a decimal and larger ones do not, so 84.2
  // becomes 84 and 1.25 becomes 1.2. The idle line has no load to report. In the last row the test
  // was supported but has no phases, which leaves the detail as the reason.
  const std::pair<Load, std::string> rows[] = {
      {busyLine(),
       "  Idle         delay added 0.0 ms out, 0.0 ms back (95 %: 0.4 and 0.3 ms); lost 0.0% out, "
       "0.0% back\n"
       "  Uploading    delay added 84 ms out, 0.4 ms back (95 %: 131 and 1.2 ms); lost 1.7% out, "
       "0.0% back; load 3.5 Mbit/s up, 0.2 down\n"
       "  Grades       upload C; download not graded, the line is faster than the test server "
       "lets one test send\n"
       "  To do        upload reached 3.8 Mbit/s: set the router's upload limit to about 3.4 "
       "Mbit/s\n"
       "  More: https://nettest.kestralux.example/results#verdict-busy-line-poor\n"},
      {both,
       "  Idle         delay added 0.0 ms out, 0.0 ms back (95 %: 0.4 and 0.3 ms); lost 0.0% out, "
       "0.0% back\n"
       "  Uploading    delay added 84 ms out, 0.4 ms back (95 %: 131 and 1.2 ms); lost 1.7% out, "
       "0.0% back; load 3.5 Mbit/s up, 0.2 down\n"
       "  Grades       upload C; download A+\n"},
      {{.Supported = true,
        .Detail = "the load could not reach the test server: allow TCP port 5004"},
       "  Not measured: the load could not reach the test server: allow TCP port 5004\n"},
  };
  for (const auto& [load, want] : rows) {
    std::string out;
    writeLoad(out, kPage, load);
    EXPECT_EQ(out, "\nBusy-line check\n" + want);
  }
}

TEST(WriteQos, ALinePerMarkWithWhatBecameOfItEachWay) {
  // Sent with the very mark it stands for, 46, so no "sent as" follows. Outward, cleared means it
  // arrived as 0; on the way back it was changed to 34, and the line names that value.
  const QosMark ef{.Dscp = 46,
                   .Name = "EF",
                   .Up = "cleared",
                   .Down = "changed",
                   .UpSent = 46,
                   .UpSeen = 0,
                   .DownSeen = 34};
  // UpSent differs from the mark itself, 56 against 34, and that is what adds "sent as 56". A
  // dropped mark is reported with its counts, 3 of 100, instead of a value seen.
  const QosMark af41{.Dscp = 34,
                     .Name = "AF41",
                     .Up = "dropped",
                     .Down = "not-observable",
                     .UpSent = 56,
                     .Sent = 100,
                     .ServerReceived = 3};
  const QosMark none{.Dscp = 0, .Name = "none", .Up = "kept", .Down = "kept", .UpSent = 0};
  // The second row has a mark, but the test was not supported, so the detail is printed and the
  // mark is not. The last two rows differ in Prioritised alone: true and false each get their own
  // sentence, and the first row, where it is unset, has none.
  const std::pair<Qos, std::string> rows[] = {
      {{.Supported = true, .Marks = {ef, af41, none}, .Verdict = "qos-marks-lost"},
       "  EF (46)     out cleared to 0, back changed to 34\n"
       "  AF41 (34)   out dropped (3 of 100 arrived), back not observable; sent as 56\n"
       "  none (0)    out kept, back kept\n"
       "  More: https://nettest.kestralux.example/results#verdict-qos-marks-lost\n"},
      {{.Marks = {none}, .Detail = "test server does not support the test"},
       "  Not measured: test server does not support the test\n"},
      {{.Supported = true, .Marks = {none}, .Prioritised = true},
       "  none (0)    out kept, back kept\n"
       "  Busy line   voice marked EF went ahead of the load\n"},
      {{.Supported = true, .Marks = {none}, .Prioritised = false},
       "  none (0)    out kept, back kept\n"
       "  Busy line   voice marked EF waited behind the load as unmarked voice did\n"},
  };
  for (const auto& [qos, want] : rows) {
    std::string out;
    writeQos(out, kPage, qos);
    EXPECT_EQ(out, "\nQoS marks check\n" + want);
  }
}

// Several calls at once: after the worst call's figures, how many calls
// were carried well and a line per call, measured or not.
TEST(WriteMedia, SeveralCallsGetALineEach) {
  MediaReport good;
  good.Verdict = "quality-good";
  // Only the median is set, because a call's own line shows no other round-trip figure.
  good.RTTMs.Median = 23.6;
  good.JitterMs = {1.3, 0.7};
  good.LossDownPct = 0.4;
  MediaReport fair;
  fair.Verdict = "quality-fair";
  fair.RTTMs = {30, 41, 60, 90};
  // The line for a call has room for one jitter, the larger of its two directions: 31.5 for this
  // call and 1.3 for the good one. The section above it shows both.
  fair.JitterMs = {2.3, 31.5};
  fair.LossUpPct = 1.5;
  MediaReport busy;
  busy.Verdict = "server-unreachable";
  busy.Detail = "test server busy";
  // These lines are the same whichever call is shown as the worst, so both expectations below
  // share them. 2.46 and 2.44 carried calls round to 2.5 and 2.4, and one call of the three has
  // the good verdict.
  const std::string lines =
      "  Calls        3 at once: the line carried about 2.5 calls' worth out and 2.4 back; 1 "
      "carried well\n"
      "  Call 1       good, loss 0.0% out, 0.4% back, jitter 1.3 ms, round trip 24 ms\n"
      "  Call 2       fair, loss 1.5% out, 0.0% back, jitter 31.5 ms, round trip 41 ms\n"
      "  Call 3       not measured: test server busy\n";

  // The borderline call stands for the section and is also in the list, so its figures appear
  // twice, once in full and once on its own line.
  MediaReport m = fair;
  m.DurationS = 20;
  m.Calls = {good, fair, busy};
  m.CarriedCalls = Carried{.Out = 2.46, .Back = 2.44};
  std::string out;
  writeMedia(out, kPage, m);
  EXPECT_EQ(out,
            "Call quality check (20 seconds, the worst of 3 calls)\n"
            "  Round trip   41 ms typical, 90 ms worst\n"
            "  Jitter       2.3 ms out, 31.5 ms back\n"
            "  Packet loss  1.5% out, 0.0% back\n"
            "  Packets      0 sent, 0 came back; at most 0 lost in a row, 0 out of order, 0 "
            "duplicated\n"
            "  Borderline because: loss 1.5% out, over 1%; jitter 31.5 ms back, over 30 ms\n" +
                lines + "  More: https://nettest.kestralux.example/results#verdict-quality-fair\n");

  // Replaces the whole section, the list of calls included, which is why the calls and the carried
  // figures have to be set again. A worst call without measurements still gets the lines for the
  // others, but no link.
  m = busy;
  m.DurationS = 20;
  m.Calls = {good, fair, busy};
  m.CarriedCalls = Carried{.Out = 2.46, .Back = 2.44};
  out.clear();
  writeMedia(out, kPage, m);
  EXPECT_EQ(out,
            "Call quality check (20 seconds, the worst of 3 calls)\n"
            "  Not measured: test server busy\n" +
                lines);

  // No call answered: nothing to say of what the line carried.
  m.CarriedCalls.reset();
  out.clear();
  writeMedia(out, kPage, m);
  // The count of well carried calls remains, joined by a comma now that the part about the line is
  // gone.
  EXPECT_NE(out.find("  Calls        3 at once, 1 carried well\n"), std::string::npos) << out;
}

TEST(Format, RoundsHalfToEvenOnTheBinaryValue) {
  // 10.5, 12.5, 0.125 and 0.25 are exact ties; 0.15 is stored just below
  // its tie. Round trips below 10 ms get a decimal, rounded the same way.
  MediaReport m;
  m.Verdict = "quality-good";
  // The rows together rule out the simpler rules: 12.5 goes down to 12 and 13.5 up to 14, so ties
  // are neither always cut nor always raised. 0.35 is stored just below its tie, like 0.15, and
  // prints as 0.3. The maximum is never set and shows as 0.0.
  const std::tuple<double, double, const char*> rows[] = {
      {10.5, 0.125, "  Round trip   10 ms typical, 0.0 ms worst\n  Jitter       0.1 ms out"},
      {12.5, 0.15, "  Round trip   12 ms typical, 0.0 ms worst\n  Jitter       0.1 ms out"},
      {13.5, 0.25, "  Round trip   14 ms typical, 0.0 ms worst\n  Jitter       0.2 ms out"},
      {0.25, 0.35, "  Round trip   0.2 ms typical, 0.0 ms worst\n  Jitter       0.3 ms out"},
  };
  for (auto [rtt, jitter, text] : rows) {
    // Only the two figures under test are overwritten; the verdict and the zeros elsewhere carry
    // over from round to round.
    m.RTTMs.Median = rtt;
    m.JitterMs.Up = jitter;
    std::string out;
    writeMedia(out, kPage, m);
    EXPECT_NE(out.find(text), std::string::npos) << out;
  }
}

TEST(TokenDiff, ShowsOnlyTheChangedTokens) {
  struct Row {
    const char* sent;
    const char* received;
    const char* sentPart;
    const char* receivedPart;
  };
  // Tokens that agree at the start and at the end are cut away and the stretch between them is
  // shown, with its delimiters. In "x y z" against "x q z" the x and the z go and y and q remain.
  // A colon does not end a token, so an address keeps its port even when the port did not change.
  // When no token is left on either side the full texts are shown, as for "a b c", since otherwise
  // the reader would see two empty parts.
  const Row rows[] = {
      {"SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bKabc;rport",
       "SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKabc;rport", "192.168.1.20:5060",
       "198.51.100.7:5060"},
      {"<sip:zoka@10.0.0.1:5060>", "<sip:zoka@10.0.0.1:5060>;expires=60", "", "expires=60"},
      {"a b c", "a  b,c", "a b c", "a  b,c"},  // only the delimiters differ
      {"a b", "a b", "a b", "a b"},
      {"x y z", "x q z", "y", "q"},
      {"a a", "a", "a", ""},  // the suffix never reaches into the prefix
      {"", "new", "", "new"},
      {";;", ",", ";;", ","},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_EQ(tokenDiff(row.sent, row.received),
              std::make_pair(std::string(row.sentPart), std::string(row.receivedPart)));
  }
}

TEST(ChangedValue, DependsOnTheKindOfLine) {
  struct Row {
    const char* header;
    LineKind kind;
    const char* line;
    const char* value;
  };
  // A request line is kept whole and an SDP line loses its letter and equals sign. Header lines,
  // and lines of no known kind, lose everything up to the first colon and then the surrounding
  // spaces. Where the separator is missing, as in "c" or "no colon here", the line comes back
  // complete.
  const Row rows[] = {
      {"Request line", LineKind::RequestLine, "OPTIONS sip:echo@h SIP/2.0",
       "OPTIONS sip:echo@h SIP/2.0"},
      {"SDP c", LineKind::SDP, "c=IN IP4 10.0.0.1", "IN IP4 10.0.0.1"},
      {"SDP c", LineKind::SDP, "c", "c"},
      {"Via", LineKind::Header, "Via:   SIP/2.0/UDP a:1  ", "SIP/2.0/UDP a:1"},
      {"Contact", LineKind::Header, "Contact: <sip:zoka@1.2.3.4:5060>", "<sip:zoka@1.2.3.4:5060>"},
      {"Line", LineKind::Other, "no colon here", "no colon here"},
      {"Line", LineKind::Other, ": after a colon ", "after a colon"},
      // Headers named like the labels of the other kinds.
      {"SDP c", LineKind::Header, "SDP c: IN", "IN"},
      {"Request line", LineKind::Header, "Request line: x", "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // The line goes in as an argument of its own, next to the change, so the same function can
    // serve both the sent and the received side. The change supplies the kind.
    Change c{row.header, row.line, "", false, row.kind};
    EXPECT_EQ(changedValue(c, row.line), row.value);
  }
}

TEST(FriendlyChange, NamesFromTheTableOrAsGiven) {
  // The lookup ignores case, so VIA is shown as Via. A label without an entry comes back
  // unchanged, which holds for "SDP a" as well, although other SDP labels have names of their own.
  const std::pair<const char*, const char*> rows[] = {
      {"Via", "Via"},
      {"VIA", "Via"},
      {"Call-ID", "Call-ID"},
      {"CSeq", "CSeq"},
      {"SDP o", "Media origin"},
      {"SDP c", "Media address"},
      {"SDP m", "Audio port"},
      {"Request line", "Request"},
      {"Max-Forwards", "Max-Forwards"},
      {"User-Agent", "User-Agent"},
      {"SDP a", "SDP a"},
      {"Line", "Line"},
  };
  for (auto [header, shown] : rows) {
    EXPECT_EQ(std::get<0>(friendlyChange({header, "x: 1", "x: 2", false})), shown) << header;
  }
  // Brings the pieces together: the request line is kept whole by its kind, then the common tokens
  // are cut. The at sign ends a token, so "sip:echo" goes with the start and "SIP/2.0" with the
  // end, and the two host names remain.
  auto [name, sent, received] =
      friendlyChange({"Request line", "OPTIONS sip:echo@a.example SIP/2.0",
                      "OPTIONS sip:echo@b.example SIP/2.0", false, LineKind::RequestLine});
  EXPECT_EQ(name, "Request");
  EXPECT_EQ(sent, "a.example");
  EXPECT_EQ(received, "b.example");
}

// A view of the text's own memory, not a copy, so the text must outlive the result. The callers
// pass literals, which last for the whole program.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The kind of a line comes from the comparison, not from its label: a header
// named like a label keeps the header's value. The changes differ only in
// their delimiters, so the whole values show.
TEST(FriendlyChange, KindFromTheComparisonNotFromTheLabel) {
  // The blank line ends the headers, so "c=" is compared as SDP, while "SDP x" above it is an
  // ordinary header in spite of its name.
  const auto changes = diffSIP(asBytes("OPTIONS sip:a SIP/2.0\r\nSDP x: a b\r\n"
                                       "Request line: a b\r\n\r\nc=IN IP4 a\r\n"),
                               asBytes("OPTIONS  sip:a SIP/2.0\r\nSDP x: a;b\r\n"
                                       "Request line: a,b\r\n\r\nc=IN  IP4 a\r\n"),
                               std::nullopt);
  using Shown = std::tuple<std::string, std::string, std::string>;
  // The third row is the telling one. The shown name still comes from the label and reads
  // "Request", but the value is "a b", cut at the colon as for a header. Going by the label for
  // the value as well would have shown the line whole.
  const Shown rows[] = {
      {"Request", "OPTIONS sip:a SIP/2.0", "OPTIONS  sip:a SIP/2.0"},
      {"SDP x", "a b", "a;b"},
      {"Request", "a b", "a,b"},
      {"Media address", "IN IP4 a", "IN  IP4 a"},
  };
  // Has to hold before the loop, which uses the index for both lists and would read past the end
  // of the rows if there were more changes than expected.
  ASSERT_EQ(changes.size(), std::size(rows));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].Sent);
    EXPECT_EQ(friendlyChange(changes[i]), rows[i]);
  }
}

// The port is the server's, the one the heading of the changes names; the local port is fixed at
// 5060 and does not appear there.
SIPResult rewrittenOn(std::int64_t port, std::vector<Change> changes) {
  SIPResult r = result(5060, port, "rewritten");
  r.Changes = std::move(changes);
  return r;
}

TEST(RouterChanges, PrintsEachChangeOnce) {
  const Change via{"Via", "Via: SIP/2.0/UDP 10.0.0.2:5060;rport",
                   "Via: SIP/2.0/UDP 198.51.100.7:5060;rport", true};
  // The kind is given because the value of an SDP line begins after the equals sign; the header
  // changes around it leave the kind at its default.
  const Change sdp{"SDP c", "c=IN IP4 10.0.0.2", "c=IN IP4 198.51.100.7", true, LineKind::SDP};
  // The text report leaves out changes to this header. A result with nothing else to show must not
  // leave a heading without lines, which one of the rows below checks.
  const Change pad{"X-KX-Pad", "X-KX-Pad: ppp", "X-KX-Pad: pp", false};
  // The address is the same on both sides and just a parameter was added, so the sent part is
  // empty and the line has nothing before its arrow.
  const Change param{"Contact", "Contact: <sip:zoka@10.0.0.2:5060>",
                     "Contact: <sip:zoka@10.0.0.2:5060>;alg", false};
  // Pieces of a changed value as a router may send them, and as the report
  // must show them: escaped when they would steer a terminal, as they are
  // when they are text.
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {"\xc2\x9b", "\\u009b"},   // C1 CSI, as UTF-8
      {"\xc2\x9f", "\\u009f"},   // the last C1 control
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space, the first character after them
      {"2J", "2J"},
      {"\x9b", "\\x9b"},            // C1 CSI, as a raw byte
      {"\xe2\x80\xae", "\\u202e"},  // right-to-left override
      {"evil", "evil"},
      {"\xe2\x81\xa6", "\\u2066"},  // left-to-right isolate
      {"x", "x"},
      {"\xe2\x81\xa9", "\\u2069"},  // pop directional isolate
      {" \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e ",
       " \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e "},  // letters, euro, emoji
      {"\xc0\xaf", "\\xc0\\xaf"},                             // overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                             // cut short
  };
  // The pieces are joined into one header value, so the escaping must find its place again after
  // each broken one. Order matters: the cut-short piece is last because a continuation byte behind
  // it could complete the character and change the expected text.
  std::string steeringSent, steeringShown =
                                "  Your router changed our test messages on port 5060:\n"
                                "    Subject  a  ->  ";
  for (const auto& [sent, shown] : pieces) {
    steeringSent += sent;
    steeringShown += shown;
  }
  // The text must be complete before the rows are made. The last row keeps the pointer from
  // c_str(), and a later append could move the buffer and leave that pointer dangling.
  steeringShown += "\n";
  struct Row {
    const char* name;
    std::vector<SIPResult> results;
    const char* text;
  };
  // Lines already printed are remembered across results, so a repeated change is dropped and a
  // result that adds nothing new has no heading either; the message about missing detail is not
  // held back that way. Names are padded to eight characters, with a space behind them, and longer
  // ones such as "Media address" just push the value along. For Grün the padding counts four
  // characters, not five bytes. Tab passes as it is, while the carriage return becomes \x0d.
  const Row rows[] = {
      {"nothing rewritten", {result(5060, 5060, "clean"), result(5060, 5060, "intercepted")}, ""},
      {"no copy, twice on one port",
       {rewrittenOn(15060, {}), rewrittenOn(15060, {})},
       "  Your router changed our test messages on port 15060, but this report has no detail for "
       "them.\n"
       "  Your router changed our test messages on port 15060, but this report has no detail for "
       "them.\n"},
      {"identical changes under the first heading only",
       {rewrittenOn(5060, {via}), rewrittenOn(5060, {via}), rewrittenOn(5060, {via})},
       "  Your router changed our test messages on port 5060:\n"
       "    Via      10.0.0.2:5060  ->  198.51.100.7:5060\n"},
      {"second result adds only its new lines",
       {rewrittenOn(5060, {via}), rewrittenOn(5060, {via, sdp})},
       "  Your router changed our test messages on port 5060:\n"
       "    Via      10.0.0.2:5060  ->  198.51.100.7:5060\n"
       "  Your router changed our test messages on port 5060:\n"
       "    Media address 10.0.0.2  ->  198.51.100.7\n"},
      {"pad only prints nothing", {rewrittenOn(5060, {pad})}, ""},
      {"appended parameter",
       {rewrittenOn(15060, {pad, param})},
       "  Your router changed our test messages on port 15060:\n"
       "    Contact    ->  alg\n"},
      {"terminal controls shown, not obeyed",
       {rewrittenOn(5060, {{"Subject\x1b[2J", "Subject\x1b[2J: a",
                            "Subject\x1b[2J: b\x07\x7f\tc\rd", false}})},
       "  Your router changed our test messages on port 5060:\n"
       "    Subject\\x1b[2J a  ->  b\\x07\\x7f\tc\\x0dd\n"},
      {"a name past ASCII padded by its characters, not its bytes",
       {rewrittenOn(5060, {{"Gr\xc3\xbcn", "", "Gr\xc3\xbcn: 1", false}})},
       "  Your router changed our test messages on port 5060:\n"
       "    Gr\xc3\xbcn       ->  1\n"},
      {"C1 controls, reordering marks and broken UTF-8 shown, not obeyed",
       {rewrittenOn(5060, {{"Subject", "Subject: a", "Subject: " + steeringSent, false}})},
       steeringShown.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    writeRouterChanges(out, row.results);
    EXPECT_EQ(out, row.text);
  }
}

TEST(WriteText, WholeReport) {
  Report r = TemplateReport();
  r.Client.Version = "1.0";
  r.Server = {"nettest.example", "203.0.113.5"};
  r.Local.IP = "192.168.1.20";
  // The second probe was rewritten but has no list of changes, which brings up the sentence about
  // missing detail within a full report.
  r.SIP.Probes = {result(5060, 5060, "clean"), result(61234, 15060, "rewritten")};
  r.Media.Verdict = "quality-fair";
  r.Media.DurationS = 20;
  r.Media.RTTMs = {10, 24, 30, 61};
  r.Media.JitterMs = {1.25, 0.8};
  r.Media.LossUpPct = 2;
  r.Media.Sent = 1000;
  r.Media.ServerReceived = 980;
  r.Media.Echoed = 980;
  r.Media.MaxBurstLoss = 3;
  r.Media.Reordered = 2;
  r.Media.Duplicates = 1;
  r.Media.Mos = MOS{3.61, 4.32};
  // The heading shows this time without its seconds and with "UTC" in place of the Z.
  r.StartedAt = "2026-12-18T09:30:12Z";
  // The overall verdict is the same as the one for the call, so the call quality section leaves
  // out its own link and "U" is printed once, below the result.
  r.Overall = {"quality-fair", "warn", "U"};
  r.Notes = {"stats-missing", "vpn-suspected"};
  Sink sink;
  ASSERT_TRUE(WriteText(sink.writer(), r, ShippedCatalog()));
  ASSERT_EQ(sink.writes.size(), 1u);
  const auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  // The result's title and advice are read from the catalog, so this test fixes their place in the
  // report and the full stop after the title, but not their wording.
  const auto fair = catalog->Find("quality-fair").first;
  // The public address was never set and shows as "unknown". Each note appears twice: as a bare id
  // on the notes line, and below it with an explanation and a link built from the program's own
  // page URL, not from the report's.
  EXPECT_EQ(sink.writes[0],
            "Kestralux Network Test (1.0), 2026-12-18 09:30 UTC\n"
            "Test server: nettest.example (203.0.113.5)\n"
            "This computer: 192.168.1.20   Your public address: unknown\n"
            "\n"
            "SIP ALG check\n"
            "  To port 5060 from port 5060           unchanged\n"
            "  To port 15060 from port 61234         rewritten\n"
            "  Your router changed our test messages on port 15060, but this report has no "
            "detail for them.\n"
            "\n"
            "Call quality check (20 seconds)\n"
            "  Round trip   24 ms typical, 61 ms worst\n"
            "  Jitter       1.2 ms out, 0.8 ms back\n"
            "  Packet loss  2.0% out, 0.0% back\n"
            "  Packets      1000 sent, 980 came back; at most 3 lost in a row, 2 out of order, 1 "
            "duplicated\n"
            "  Call score   3.6 out, 4.3 back (MOS, 1 to 5; 4.4 is the best a phone call "
            "reaches)\n"
            "  Borderline because: loss 2.0% out, over 1%\n"
            "\n"
            "Result: " +
                fair.Title + ".\n" + fair.Action +
                "\nMore: U\n"
                "Notes: stats-missing, vpn-suspected\n"
                "  The server's own counts did not arrive: " +
                std::string(build::kPageURL) +
                "#note-stats-missing\n"
                "  The test went through a VPN: " +
                std::string(build::kPageURL) + "#note-vpn-suspected\n");
}

// The tests run when asked for follow the call quality section in the
// order the JSON lists them.
TEST(WriteText, BusyLineSectionBetweenTheNatAndMarksOnes) {
  Report r = TemplateReport();
  // A detail is all a section needs to be printed with its heading, and the headings are what the
  // comparison below works with.
  r.NatLifetime = NatLifetime{.Detail = "x"};
  r.Load = busyLine();
  r.Qos = Qos{.Detail = "y"};
  Sink sink;
  ASSERT_TRUE(WriteText(sink.writer(), r, ShippedCatalog()));
  const std::string& text = sink.writes.at(0);
  const std::size_t nat = text.find("\nNAT mapping check\n");
  // The search includes the start of the first phase line, so a section that fell back to "Not
  // measured" would not count as found.
  const std::size_t load = text.find("\nBusy-line check\n  Idle ");
  ASSERT_NE(nat, std::string::npos);
  ASSERT_NE(load, std::string::npos);
  EXPECT_LT(nat, load);
  EXPECT_LT(load, text.find("\nQoS marks check\n"));
}

// The notes line shows bare ids; the results page explains each one, from
// the catalog's notes, in the order they can appear.
TEST(WriteText, EveryNoteOnTheNotesLineIsExplainedOnTheResultsPage) {
  std::vector<std::string_view> explained;
  for (const auto& n : ShippedCatalog().Notes) {
    explained.push_back(n.ID);
    EXPECT_FALSE(n.Title.empty() || n.Meaning.empty() || n.Action.empty()) << n.ID;
  }
  // Compares order as well as content. A note added to the catalog or to kNotes alone fails here,
  // and so do the same notes in a different order.
  EXPECT_EQ(explained, std::vector<std::string_view>(kNotes.begin(), kNotes.end()));
}

TEST(WriteText, EmptyReportShowsUnknownsAndNoNotesLine) {
  Report r = TemplateReport();
  // An id the catalog does not hold. The title and the advice are then empty, which leaves
  // "Result: ." and a blank line, and the report is still written to its end.
  r.Overall.Verdict = "no-such-verdict";
  Sink sink;
  ASSERT_TRUE(WriteText(sink.writer(), r, ShippedCatalog()));
  // Shows how the gaps are filled: an address becomes "unknown", but the version and the host name
  // stay empty. The start time, the seconds in the heading and the notes line are left out
  // entirely.
  EXPECT_EQ(sink.writes.at(0),
            "Kestralux Network Test ()\n"
            "Test server:  (unknown)\n"
            "This computer: unknown   Your public address: unknown\n"
            "\n"
            "SIP ALG check\n"
            "\n"
            "Call quality check\n"
            "  Not measured: \n"
            "\n"
            "Result: .\n"
            "\n"
            "More: \n");
}

TEST(WriteText, WriterFailureIsReturned) {
  // The report itself is complete and the catalog valid, so the refused write is the one thing
  // that can make this fail.
  auto result = WriteText(failingWriter(), unreachableReport(), ShippedCatalog());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "disk full");
}

}  // namespace
}  // namespace kestralux::probe
