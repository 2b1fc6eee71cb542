// The front end's run with a stand-in for the test: what it checks, what it
// writes where, and the status it ends with.
#include "cli/app.hpp"

#include <functional>
#include <span>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "build_config.hpp"

namespace kestralux::cli {
namespace {

using namespace std::chrono_literals;

// Compared with the whole of standard error, newline included, so a second message beside it fails
// the row as well.
const char kDurationMessage[] = "duration must be between 5 and 60 seconds\n";

// The process's side of a run, recorded.
struct Streams {
  // Bytes pile up over the life of the object: a second run on the same Streams adds to what the
  // first one wrote.
  std::string out, err;
  int pauses = 0;
  bool outFails = false;

  // The callbacks hold `this`, so the Streams has to outlive the Console and stay where it is.
  // Progress and InterruptSignals are left at their defaults; the progress test switches the first
  // on in its own copy.
  Console console() {
    return Console{
        .Out = [this](std::string_view bytes) -> std::expected<void, Error> {
          // Fails before anything is kept, so `out` stays empty, while Err goes on working and can
          // record what the run says about the failure.
          if (outFails) return std::unexpected(Error{"write failed"});
          out += bytes;
          return {};
        },
        .Err = [this](std::string_view bytes) -> std::expected<void, Error> {
          err += bytes;
          return {};
        },
        .Pause = [this] { ++pauses; },
    };
  }
};

// Stands in for the test: ends at once with `result` and keeps the
// configuration it was given.
struct FakeTest {
  std::expected<probe::Report, Error> result;
  // Empty until the test body runs, so it also tells whether the run got as far as starting the
  // test.
  std::optional<probe::Config> given;

  // The coroutine reaches `this` through the lambda object, which its frame does not hold, so the
  // returned Test must live until the coroutine has finished. The configuration is a parameter by
  // value and does live in the frame.
  Test test() {
    return [this](probe::Context&, probe::Config config,
                  const Catalog&) -> asio::awaitable<std::expected<probe::Report, Error>> {
      given = std::move(config);
      // A member is copied here, not moved, so a test can still compare the output with
      // `fake.result` after the run.
      co_return result;
    };
  }
};

// Just the severity varies. The verdict stays "sip-clean" even with the severity "fail", so an
// exit status of 1 in such a row can have come from the severity alone.
probe::Report reportWithSeverity(std::string severity) {
  probe::Report r = probe::TemplateReport();
  r.SIP.Verdict = "sip-clean";
  r.Media.Verdict = "quality-good";
  r.Overall = {.Verdict = "sip-clean", .Severity = std::move(severity)};
  return r;
}

// Puts the program name in front, where Run expects it, and takes `args` by value so that the
// caller's row is left as it was. The reference to the FakeTest lets the caller read `given`
// afterwards.
int run(std::vector<std::string> args, Streams& streams, FakeTest& fake,
        std::string program = "kx") {
  args.insert(args.begin(), std::move(program));
  return Run(args, streams.console(), fake.test());
}

// The overload for a test written as a lambda, which converts to Test but not to FakeTest.
int run(std::vector<std::string> args, Streams& streams, Test test) {
  args.insert(args.begin(), "kx");
  return Run(args, streams.console(), std::move(test));
}

// Renders the expected text with the same writer and the built-in catalog. Tests that compare
// against it check that Run writes this rendering whole and adds nothing; they do not check its
// wording. A catalog that fails to load makes value() throw, which fails the test.
std::string textOf(const probe::Report& report) {
  std::string text;
  const auto written = probe::WriteText(
      [&](std::string_view bytes) -> std::expected<void, Error> {
        text += bytes;
        return {};
      },
      report, LoadCatalog().value());
  EXPECT_TRUE(written);
  return text;
}

// A command line and what comes of it: refused with `error` on standard
// error (status 2, nothing on standard output, no test), or, with no error,
// the test run with a configuration that `given` checks.
struct RangeRow {
  std::string name;
  std::vector<std::string> args;
  std::string error;
  // Called just for rows with an empty `error`. Refused rows leave it empty, and an accepted row
  // must set it, since calling an empty std::function throws.
  std::function<void(const probe::Config&)> given;
};

// Gives each row its own Streams and FakeTest, so neither output nor a recorded configuration
// carries over to the next one.
void expectRanges(std::span<const RangeRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Streams streams;
    FakeTest fake{reportWithSeverity("ok")};
    const int status = run(row.args, streams, fake);
    if (row.error.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(streams.err, "");
      // Must be an ASSERT, because the next line dereferences the optional. It returns from this
      // function, so the rows after a failing one are not tried.
      ASSERT_TRUE(fake.given);
      row.given(*fake.given);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(streams.err, row.error);
      EXPECT_EQ(streams.out, "");
      EXPECT_FALSE(fake.given);
    }
  }
}

// Checks that the test got `duration`.
std::function<void(const probe::Config&)> duration(std::chrono::seconds want) {
  // `want` is captured by value because the returned function is called long after this one has
  // returned.
  return [want](const probe::Config& c) { EXPECT_EQ(c.Duration, want); };
}

TEST(Run, DurationFrom5To60) {
  // 4 and 61 lie one step outside the limits, 5 and 60 on them, so a comparison off by one fails a
  // row. The highest value is joined with "=" to cover that spelling too.
  const RangeRow rows[] = {
      {"below the range", {"-duration", "4"}, kDurationMessage, {}},
      {"lowest", {"-duration", "5"}, "", duration(5s)},
      {"highest", {"-duration=60"}, "", duration(60s)},
      {"above the range", {"-duration", "61"}, kDurationMessage, {}},
      {"negative", {"-duration", "-1"}, kDurationMessage, {}},
  };
  expectRanges(rows);
}

// A word left after the options says what is wrong with it and what was
// probably meant, whatever else is wrong with the line.
TEST(Run, AStrayWordIsNamedWithTheLikelyFix) {
  const std::string server =
      "unexpected argument \"198.51.100.10\": to test against that server, type -server "
      "198.51.100.10\n";
  // The third row has two things wrong, yet expects the message about the word alone: leftover
  // words are looked at before the ranges. "-json" takes no separate value, so "false" is left
  // over, and "--" ends the options, so the "-json" after it is a plain word. In the last row the
  // escape byte must come out as the four characters \x1b in both places, so the terminal never
  // receives it.
  const RangeRow rows[] = {
      {"the server typed as after ping", {"198.51.100.10"}, server, {}},
      {"after a good duration", {"-duration", "5", "198.51.100.10"}, server, {}},
      {"beside a bad duration", {"-duration", "4", "198.51.100.10"}, server, {}},
      {"a switch's separate value",
       {"-json", "false"},
       "unexpected argument \"false\": a switch takes its value after \"=\", as in "
       "-json=false\n",
       {}},
      {"an option after a word",
       {"--", "-json"},
       "unexpected argument \"-json\": options go before anything else\n",
       {}},
      {"a word a terminal would obey",
       {"\x1b[2J"},
       "unexpected argument \"\\x1b[2J\": to test against that server, type -server "
       "\\x1b[2J\n",
       {}},
  };
  expectRanges(rows);
}

// The progress line says what the run does and how long it has left: the
// call audio test's length and two seconds for the report until the run
// says otherwise, then what the run says.
TEST(Run, ProgressLineSaysWhatTheRunTellsIt) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // What the fake test passes to OnProgress, or nothing if it stays silent and the opening line
    // is the only one.
    std::optional<std::pair<std::string, probe::Duration>> told;
    std::vector<std::string> lines;
  } rows[] = {
      {"call audio only", {}, std::nullopt, {"Testing SIP and call audio, about 22 s left"}},
      {"a longer call audio test",
       {"-duration", "60"},
       std::nullopt,
       {"Testing SIP and call audio, about 62 s left"}},
      {"told by the run",
       {"-nat-lifetime"},
       std::pair{std::string("Testing the NAT"), probe::Duration(305s)},
       {"Testing SIP and call audio, about 22 s left", "Testing the NAT, about 305 s left"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Streams streams;
    // A copy of its own, so that Progress can be set; its callbacks still write to `streams`.
    Console console = streams.console();
    console.Progress = true;
    const probe::Report report = reportWithSeverity("ok");
    const auto told = row.told;
    // Captures by reference, which holds because Run returns only when the test is over and the
    // row's variables are still alive.
    const cli::Test test =
        [&](probe::Context&, probe::Config config,
            const Catalog&) -> asio::awaitable<std::expected<probe::Report, Error>> {
      if (told) config.OnProgress(told->first, told->second);
      co_return report;
    };
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "kx");
    EXPECT_EQ(cli::Run(args, console, test), 0);
    // Each line written over the one before, then wiped before the report.
    std::string want;
    std::size_t width = 0;
    for (const auto& line : row.lines) {
      // A shorter line is padded to cover the longer one under it: the first line has 43
      // characters and "Testing the NAT, about 305 s left" has 33, so 10 spaces follow. The
      // comparison comes first because the sizes are unsigned: at the first line `width` is 0, and
      // 0 - 43 would wrap to a huge count.
      want += "\r" + line + std::string(width > line.size() ? width - line.size() : 0, ' ');
      width = std::max(width, line.size());
    }
    // `width` is by now the longest line, 43 in the last row, so the blanks cover whatever is left
    // on screen, and the final "\r" puts the report at the start of the line.
    want += "\r" + std::string(width, ' ') + "\r";
    EXPECT_EQ(streams.err, want);
  }
}

TEST(Run, CallsFrom1To32) {
  const std::string refused = "calls must be between 1 and 32\n";
  const auto calls = [](std::int64_t want) {
    return [want](const probe::Config& c) { EXPECT_EQ(c.Calls, want); };
  };
  // The first row pins the default of one call. 0 and 33 are the nearest values outside the range,
  // and refusing them must leave the test unstarted.
  const RangeRow rows[] = {
      {"none asked for", {}, "", calls(1)},
      {"below the range", {"-calls", "0"}, refused, {}},
      {"lowest", {"-calls", "1"}, "", calls(1)},
      {"highest", {"-calls=32"}, "", calls(32)},
      {"above the range", {"-calls", "33"}, refused, {}},
      {"negative", {"-calls", "-1"}, refused, {}},
  };
  expectRanges(rows);
}

TEST(Run, NatLifetimeOffByDefaultAndItsLongestFrom30To600) {
  const std::string refused = "nat-lifetime-max must be between 30 and 600 seconds\n";
  // Looks at both fields together, since the longest time keeps its default of 300 s even while
  // the measurement is off.
  const auto nat = [](bool on, std::chrono::seconds longest) {
    return [on, longest](const probe::Config& c) {
      EXPECT_EQ(c.NatLifetime, on);
      EXPECT_EQ(c.NatLifetimeMax, longest);
    };
  };
  // The last row gives 601 without -nat-lifetime and is still refused, so the range is checked
  // whether or not the measurement was asked for.
  const RangeRow rows[] = {
      {"off by default", {}, "", nat(false, 300s)},
      {"on, its default", {"-nat-lifetime"}, "", nat(true, 300s)},
      {"lowest", {"-nat-lifetime", "-nat-lifetime-max", "30"}, "", nat(true, 30s)},
      {"highest", {"-nat-lifetime", "-nat-lifetime-max=600"}, "", nat(true, 600s)},
      {"below the range", {"-nat-lifetime", "-nat-lifetime-max", "29"}, refused, {}},
      {"above the range", {"-nat-lifetime-max", "601"}, refused, {}},
  };
  expectRanges(rows);
}

TEST(Run, VersionWinsOverEverythingButTheParser) {
  const std::string version = std::string(build::kVersion) + "\n";
  const struct {
    std::string name;
    // Becomes the first word of the command line. The help row passes a path here and still
    // expects "kestralux-network-test" in the usage line, so that name does not come from how the
    // program was called.
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;  // standard error begins with it; "" means nothing at all
  } rows[] = {
      {"alone", "kx", {"-version"}, 0, version, ""},
      {"duration out of range and a word",
       "kx",
       {"-version", "-duration", "100", "foo"},
       0,
       version,
       ""},
      {"after a bad duration", "kx", {"-duration", "4", "-json", "-version"}, 0, version, ""},
      // The options are parsed first: what the parser refuses ends the run.
      {"an option not defined",
       "kx",
       {"-version", "-x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage: kestralux-network-test [options]\n"},
      {"help", "/opt/kx/bin/kx", {"-h"}, 0, "", "Usage: kestralux-network-test [options]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Streams streams;
    FakeTest fake{reportWithSeverity("ok")};
    EXPECT_EQ(run(row.args, streams, fake, row.program), row.status);
    EXPECT_EQ(streams.out, row.out);
    if (row.errStart.empty()) {
      EXPECT_EQ(streams.err, "");
    } else {
      // Compares the beginning only, because the rest of the usage text follows; options_test.cpp
      // checks that text in full.
      EXPECT_TRUE(streams.err.starts_with(row.errStart)) << streams.err;
    }
    // No row here may start the test, not even those that end with status 0.
    EXPECT_FALSE(fake.given);
  }
}

TEST(Run, FillsTheConfigurationFromTheOptions) {
  Streams streams;
  FakeTest fake{reportWithSeverity("ok")};
  // Four different port numbers, so that two options stored in each other's field would show.
  run({"-server", "test.example", "-sip-port", "1", "-alternate-port", "2", "-media-port", "3",
       "-source-port", "4", "-duration", "7"},
      streams, fake);
  ASSERT_TRUE(fake.given);
  const probe::Config& c = *fake.given;
  EXPECT_EQ(c.Host, "test.example");
  EXPECT_EQ(c.Version, build::kVersion);
  EXPECT_EQ(c.SIPPort, 1);
  EXPECT_EQ(c.AlternatePort, 2);
  EXPECT_EQ(c.MediaPort, 3);
  EXPECT_EQ(c.SourcePort, 4);
  EXPECT_EQ(c.Duration, 7s);
  // Left for the test's own defaults.
  EXPECT_TRUE(c.SIPRetries.empty());
  EXPECT_TRUE(c.HelloRetries.empty());
  EXPECT_EQ(c.SIPTimeout, 0s);

  FakeTest plain{reportWithSeverity("ok")};
  // Reuses `streams`, which still holds the first run's output; that does no harm as neither text
  // is checked here.
  run({}, streams, plain);
  ASSERT_TRUE(plain.given);
  EXPECT_EQ(plain.given->Host, build::kServerHost);
  EXPECT_EQ(plain.given->Duration, 20s);
}

// The busy-line test disturbs calls: whoever reads the text report is told
// so before anything is sent; a program reading the JSON is not.
TEST(Run, LoadIsToldBeforeTheTestToWhoeverReadsTheText) {
  struct Row {
    std::vector<std::string> args;
    bool load;
    bool warned;
  };
  for (const Row& row :
       {Row{{"-load"}, true, true}, Row{{"-load", "-json"}, true, false}, Row{{}, false, false}}) {
    SCOPED_TRACE(row.args.empty() ? "" : row.args.back());
    Streams streams;
    // Optional, so that a test that never ran differs from one that found standard error empty.
    std::optional<std::string> errBeforeTest;
    std::optional<bool> load;
    run(row.args, streams,
        [&](probe::Context&, probe::Config config,
            const Catalog&) -> asio::awaitable<std::expected<probe::Report, Error>> {
          // The copy has to be taken inside the test. Read after the run, `streams.err` could not
          // tell a warning given beforehand from one given too late.
          errBeforeTest = streams.err;
          load = config.Load;
          co_return reportWithSeverity("ok");
        });
    ASSERT_TRUE(errBeforeTest);
    // An empty optional equals neither true nor false, so this also fails if `load` was never set.
    EXPECT_EQ(load, row.load);
    EXPECT_EQ(errBeforeTest->find("calls in progress will break up") != std::string::npos,
              row.warned)
        << *errBeforeTest;
  }
}

TEST(Run, StatusFollowsTheReportsOverallSeverity) {
  // "warn" and "fail" both end with 1, "error" with 2. The pause comes after a text report unless
  // -no-pause is given, and never in the JSON rows.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string severity;
    int status;
    bool paused;
  } rows[] = {
      {"ok", {"-json"}, "ok", 0, false},
      {"fail", {"-json"}, "fail", 1, false},
      {"error", {"-json"}, "error", 2, false},
      {"text, warn", {}, "warn", 1, true},
      {"text without the pause", {"-no-pause"}, "ok", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Streams streams;
    FakeTest fake{reportWithSeverity(row.severity)};
    EXPECT_EQ(run(row.args, streams, fake), row.status);
    // Looking at the first word is enough for these rows; a new row that asks for JSON must put
    // "-json" first.
    const bool json = !row.args.empty() && row.args[0] == "-json";
    EXPECT_EQ(streams.out, json ? probe::JSONDocument(*fake.result) : textOf(*fake.result));
    EXPECT_EQ(streams.err, "");
    EXPECT_EQ(streams.pauses, row.paused ? 1 : 0);
  }
}

TEST(Run, NoReportWithoutAResultOrWhereItCannotGo) {
  {
    SCOPED_TRACE("the test failed");
    Streams streams;
    // This message is reworded for the reader as "it was stopped before it finished", whereas the
    // text of the exception in the next block is passed on as it is.
    FakeTest fake{std::unexpected(Error{"context canceled"})};
    EXPECT_EQ(run({}, streams, fake), 2);
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "Network test could not complete: it was stopped before it finished\n");
    EXPECT_EQ(streams.pauses, 0);
  }
  {
    SCOPED_TRACE("the test threw");
    Streams streams;
    const cli::Test throws =
        [](probe::Context&, probe::Config,
           const Catalog&) -> asio::awaitable<std::expected<probe::Report, Error>> {
      throw std::runtime_error("out of memory");
      // Never reached, but a co_return is what makes the lambda a coroutine. Without it the
      // exception would leave the call itself and not the awaited test.
      co_return std::unexpected(Error{"not reached"});
    };
    EXPECT_EQ(cli::Run(std::vector<std::string>{"kx"}, streams.console(), throws), 2);
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "Network test could not complete: out of memory\n");
  }
  for (const auto& args : {std::vector<std::string>{"-json"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "text" : "json");
    // The report is "ok" and would give 0; that it could not be written turns the status into 2
    // and, for text, also drops the pause.
    Streams streams{.outFails = true};
    FakeTest fake{reportWithSeverity("ok")};
    EXPECT_EQ(run(args, streams, fake), 2);
    EXPECT_EQ(streams.err, "Could not write report\n");
    EXPECT_EQ(streams.pauses, 0);
  }
}

TEST(Run, CatalogLoadedOnceBeforeTheTest) {
  // A catalog that only this test's run can have come from.
  Catalog standIn{.Schema = 1, .PageURL = "https://stand-in.example/page"};
  standIn.Verdicts.push_back({.ID = "sip-clean", .Severity = "ok", .Title = "Stand-in title"});
  int loads = 0;
  std::expected<Catalog, Error> loaded = standIn;
  // Reads `loaded` by reference at each call, so the assignment further down makes the same source
  // fail for the later runs.
  const CatalogSource source = [&] {
    ++loads;
    return loaded;
  };

  Streams streams;
  FakeTest fake{reportWithSeverity("ok")};
  EXPECT_EQ(cli::Run(std::vector<std::string>{"kx"}, streams.console(), fake.test(), source), 0);
  EXPECT_EQ(loads, 1);
  std::string expected;
  ASSERT_TRUE(probe::WriteText(
      [&](std::string_view bytes) -> std::expected<void, Error> {
        expected += bytes;
        return {};
      },
      *fake.result, standIn));
  EXPECT_EQ(streams.out, expected);

  loaded = std::unexpected(Error{"invalid verdict catalog"});
  for (const auto& args :
       {std::vector<std::string>{"kx", "-json"}, std::vector<std::string>{"kx"}}) {
    SCOPED_TRACE(args.size() > 1 ? "json" : "text");
    Streams failed;
    FakeTest untouched{reportWithSeverity("ok")};
    EXPECT_EQ(cli::Run(args, failed.console(), untouched.test(), source), 2);
    // The load fails before the test is started, with -json as well as for text, so nobody waits
    // for a test whose report could not be explained.
    EXPECT_FALSE(untouched.given);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Network test could not complete: invalid verdict catalog\n");
    EXPECT_EQ(failed.pauses, 0);
  }
}

}  // namespace
}  // namespace kestralux::cli
