/*
 * Pins down how a configuration's gaps are filled, how nanosecond times become UTC text and what a
 * fresh report holds. The tests call the functions directly with fixed inputs, except for the
 * report, whose platform fields depend on the build. No test shares state with another.
 */
#include "probe/types.hpp"

#include <gtest/gtest.h>

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;

// Host and ports are set because they have no default: they must come back as given. Durations are
// compared as raw counts, which also pins the nanosecond unit, so 20 s must read 20'000'000'000.
TEST(Defaults, FillsEveryUnsetField) {
  Config c;
  c.Host = "server.example";
  c.SIPPort = 5060;
  c.AlternatePort = 15060;
  c.MediaPort = 16000;
  c.SourcePort = 5060;
  const Config d = defaults(c);
  EXPECT_EQ(d.Host, "server.example");
  EXPECT_EQ(d.Version, "dev");
  EXPECT_EQ(d.SIPPort, 5060);
  EXPECT_EQ(d.AlternatePort, 15060);
  EXPECT_EQ(d.MediaPort, 16000);
  EXPECT_EQ(d.SourcePort, 5060);
  EXPECT_EQ(d.Duration.count(), 20'000'000'000);
  EXPECT_EQ(d.SIPRetries,
            (std::vector<Duration>{0ns, 500'000'000ns, 1'500'000'000ns, 3'500'000'000ns}));
  EXPECT_EQ(d.HelloRetries, (std::vector<Duration>{0ns, 200'000'000ns, 600'000'000ns,
                                                   1'400'000'000ns, 3'000'000'000ns}));
  EXPECT_EQ(d.SIPTimeout.count(), 7'500'000'000);
  EXPECT_EQ(d.HelloTimeout.count(), 5'000'000'000);
  EXPECT_EQ(d.StragglerWait.count(), 1'000'000'000);
  EXPECT_EQ(d.StatsRetry.count(), 300'000'000);
  EXPECT_EQ(d.Calls, 1);
}

TEST(Defaults, NegativeIsUnsetAndGivenValuesPassThrough) {
  Config neg;
  // -1 ns is the negative value nearest zero, so this tests the edge of the "zero or less" rule.
  neg.Duration = neg.SIPTimeout = neg.HelloTimeout = neg.StragglerWait = neg.StatsRetry = -1ns;
  neg.Calls = -1;
  const Config d = defaults(neg);
  EXPECT_EQ(d.Duration, 20s);
  EXPECT_EQ(d.SIPTimeout, 7500ms);
  EXPECT_EQ(d.HelloTimeout, 5s);
  EXPECT_EQ(d.StragglerWait, 1s);
  EXPECT_EQ(d.StatsRetry, 300ms);
  EXPECT_EQ(d.Calls, 1);

  Config given;
  given.Version = "x";
  // The other side of that edge: 1 ns is the smallest positive duration and already counts as
  // given.
  given.Duration = 1ns;
  given.SIPRetries = {250ms, 100ms};  // need not start at 0, nor be sorted
  given.HelloRetries = {7s};
  // Far above the 7.5 s default, to show that a long timeout isn't capped.
  given.SIPTimeout = 100h;
  given.HelloTimeout = 2ns;
  given.StragglerWait = 3ns;
  given.StatsRetry = 4ns;
  given.Calls = 5;
  const Config g = defaults(given);
  EXPECT_EQ(g.Version, "x");
  EXPECT_EQ(g.Duration, 1ns);
  EXPECT_EQ(g.SIPRetries, given.SIPRetries);
  EXPECT_EQ(g.HelloRetries, given.HelloRetries);
  EXPECT_EQ(g.SIPTimeout, 100h);
  EXPECT_EQ(g.HelloTimeout, 2ns);
  EXPECT_EQ(g.StragglerWait, 3ns);
  EXPECT_EQ(g.StatsRetry, 4ns);
  EXPECT_EQ(g.Calls, 5);
}

// Starts from an empty configuration, so the first pass fills every field compared here and the
// second must find nothing left to replace.
TEST(Defaults, IsIdempotent) {
  const Config once = defaults(Config{});
  const Config twice = defaults(once);
  EXPECT_EQ(twice.Version, once.Version);
  EXPECT_EQ(twice.Duration, once.Duration);
  EXPECT_EQ(twice.SIPRetries, once.SIPRetries);
  EXPECT_EQ(twice.HelloRetries, once.HelloRetries);
  EXPECT_EQ(twice.SIPTimeout, once.SIPTimeout);
  EXPECT_EQ(twice.HelloTimeout, once.HelloTimeout);
  EXPECT_EQ(twice.StragglerWait, once.StragglerWait);
  EXPECT_EQ(twice.StatsRetry, once.StatsRetry);
  EXPECT_EQ(twice.Calls, once.Calls);
}

// The rows cover the epoch itself, a fraction one nanosecond short of the next second, the last
// second of a leap day and a midnight at the year's end.
TEST(RFC3339, SecondsInUTC) {
  const std::pair<std::int64_t, std::string_view> rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'999'999'999, "2023-11-14T22:13:20Z"},  // fractions dropped, not rounded
      {1'709'251'199'000'000'000, "2024-02-29T23:59:59Z"},
      {1'798'675'200'000'000'000, "2026-12-31T00:00:00Z"},
  };
  // The input is printed on failure, since the rows have no names, and the remaining rows still
  // run.
  for (const auto& [ns, want] : rows) EXPECT_EQ(RFC3339(ns), want) << ns;
}

TEST(TemplateReport, NamesTheBuild) {
  const Report r = TemplateReport();
  EXPECT_EQ(r.Schema, 1);
  EXPECT_TRUE(r.Client.OS == "linux" || r.Client.OS == "windows") << r.Client.OS;
#if defined(__x86_64__)
  // The report says "amd64", not the compiler's x86_64 spelling; other architectures go unchecked.
  EXPECT_EQ(r.Client.Arch, "amd64");
#endif
  // The template leaves the version empty; "dev" comes from the configuration's defaults.
  EXPECT_TRUE(r.Client.Version.empty());
  EXPECT_TRUE(r.SIP.Probes.empty());
  EXPECT_TRUE(r.Notes.empty());
  // Absent differs from false: nothing has been measured yet.
  EXPECT_FALSE(r.SIP.Mapping.PortPreserved.has_value());
}

}  // namespace
}  // namespace kestralux::probe
