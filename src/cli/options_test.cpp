/*
 * Feeds literal command lines to ParseOptions and checks the fields, the leftover words, or the
 * exact message and status that come back. The tests go from defaults and spelling, through where
 * parsing stops and which value wins, to refused lines and help. All of them go through one helper
 * with a fixed program name and server, which is why the expected usage text can be a constant.
 * Values out of range are expected to pass, because this layer judges form and not range.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

namespace kestralux::cli {
namespace {

// Compared whole, so a changed option, default or help text must be changed here too. Options
// stand in order of name, switches without a type or default. The server name is the one the
// helper below passes in, while the "kx" it also passes appears nowhere.
const char kUsage[] =
    "Usage: kestralux-network-test [options]\n"
    "Tests whether this network carries the phone service's calls: whether SIP crosses it "
    "unchanged, and how well it carries call audio.\n"
    "\n"
    "Options:\n"
    "  -alternate-port int\n"
    "    \talternate SIP destination port, 1 to 65535 (default 15060)\n"
    "  -calls int\n"
    "    \tcalls at once in the media test, 1 to 32, each a session of its own (default 1)\n"
    "  -duration int\n"
    "    \tmedia test duration, 5 to 60 seconds (default 20)\n"
    "  -json\n"
    "    \twrite JSON\n"
    "  -load\n"
    "    \talso measure calls while the line is busy: fills the office's line each way for about "
    "40 seconds after the other tests, which disturbs calls in progress\n"
    "  -media-port int\n"
    "    \tmedia destination port, 1 to 65535 (default 16000)\n"
    "  -nat-lifetime\n"
    "    \talso measure how long the router keeps an idle UDP mapping (runs up to "
    "-nat-lifetime-max seconds)\n"
    "  -nat-lifetime-max int\n"
    "    \tlongest idle time the NAT mapping test tries, 30 to 600 seconds (default 300)\n"
    "  -no-pause\n"
    "    \tdo not pause on Windows\n"
    "  -qos\n"
    "    \talso check that the office's QoS marks (DSCP) survive each way, after the other tests "
    "(adds about 5 seconds)\n"
    "  -server string\n"
    "    \ttest server host (default \"nettest.example\")\n"
    "  -sip-port int\n"
    "    \tstandard SIP destination port, 1 to 65535 (default 5060)\n"
    "  -source-port int\n"
    "    \tstandard SIP source port, 0 to 65535, where 0 lets the system pick one (default 5060)\n"
    "  -version\n"
    "    \tprint version\n"
    "\n"
    "Exit status:\n"
    "  0  the network is fit for calls (also after -h and -version)\n"
    "  1  a warning or a failure: the report says what was found and what to change\n"
    "  2  the test could not run or judge: a bad option, no test server, or stopped\n"
    "\n"
    "Examples:\n"
    "  kestralux-network-test\n"
    "      tests against nettest.example and prints the report\n"
    "  kestralux-network-test -duration 60 -json > report.json\n"
    "      a minute of call audio, the report as JSON in a file\n";

std::expected<Options, flags::FlagExit> parse(std::vector<std::string> args) {
  return ParseOptions("kx", "nettest.example", args);
}

TEST(Options, DefaultsWithoutArguments) {
  auto o = parse({});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->JSON);
  EXPECT_FALSE(o->NoPause);
  EXPECT_FALSE(o->Version);
  EXPECT_FALSE(o->Qos);
  EXPECT_FALSE(o->Load);
  EXPECT_EQ(o->Duration, 20);
  EXPECT_EQ(o->Calls, 1);
  EXPECT_EQ(o->Server, "nettest.example");
  EXPECT_EQ(o->SIPPort, 5060);
  EXPECT_EQ(o->AlternatePort, 15060);
  EXPECT_EQ(o->MediaPort, 16000);
  EXPECT_EQ(o->SourcePort, 5060);
  EXPECT_TRUE(o->Positional.empty());
}

TEST(Options, Syntax) {
  // Covers one and two dashes, values after a space or "=", and the number prefixes: 0x13c4 is
  // 4096 + 768 + 192 + 4 = 5060, 0o35324 is 12288 + 2560 + 192 + 16 + 4 = 15060, and 0b11 is 3.
  // The port -1 is a well-formed number and so is accepted here.
  auto o = parse({"--json", "-duration=30", "-calls", "7", "-server", "10.0.0.1", "--sip-port",
                  "0x13c4", "-alternate-port=0o35324", "-media-port", "0b11", "-source-port=-1",
                  "-no-pause=t", "-qos", "-load", "rest", "-version"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->JSON);
  EXPECT_EQ(o->Duration, 30);
  EXPECT_EQ(o->Calls, 7);
  EXPECT_EQ(o->Server, "10.0.0.1");
  EXPECT_EQ(o->SIPPort, 5060);
  EXPECT_EQ(o->AlternatePort, 15060);
  EXPECT_EQ(o->MediaPort, 3);
  EXPECT_EQ(o->SourcePort, -1);
  EXPECT_TRUE(o->NoPause);
  EXPECT_TRUE(o->Qos);
  EXPECT_TRUE(o->Load);
  EXPECT_FALSE(o->Version);  // parsing stopped at "rest"
  EXPECT_EQ(o->Positional, (std::vector<std::string>{"rest", "-version"}));
}

TEST(Options, StopsAfterDoubleDashAndAtLoneDash) {
  // "--" ends the options and is itself dropped. The lone "-" further down ends them too, but is
  // kept as the first leftover word.
  auto o = parse({"-json", "--", "-version"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Version);
  EXPECT_EQ(o->Positional, std::vector<std::string>{"-version"});
  o = parse({"-", "-json"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->JSON);
  EXPECT_EQ(o->Positional, (std::vector<std::string>{"-", "-json"}));
}

TEST(Options, SwitchTakesNoSeparateValue) {
  auto o = parse({"-json", "false"});
  ASSERT_TRUE(o);
  // The switch is on although "false" follows it: the word was not taken as its value, and it
  // ended the parsing.
  EXPECT_TRUE(o->JSON);
  EXPECT_EQ(o->Positional, std::vector<std::string>{"false"});
}

TEST(Options, ValueMayLookLikeAnOption) {
  // An option that needs a value takes the next word whatever it looks like, so "-json" becomes
  // the server's name and the switch stays off.
  auto o = parse({"-duration", "-1", "-server", "-json"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Duration, -1);
  EXPECT_EQ(o->Server, "-json");
  EXPECT_FALSE(o->JSON);
}

TEST(Options, LaterValueWins) {
  // The last one counts for switches as well, so -json=false undoes the -json before it.
  auto o = parse({"-duration", "7", "-duration=9", "-json", "-json=false"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Duration, 9);
  EXPECT_FALSE(o->JSON);
}

TEST(Options, SwitchValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto o = parse({std::string("-json=") + v});
    ASSERT_TRUE(o) << v;
    EXPECT_TRUE(o->JSON) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The plain -json comes first because the default is already false: without it, a value that
    // was ignored would pass for one that was understood.
    auto o = parse({"-json", std::string("-json=") + v});
    ASSERT_TRUE(o) << v;
    EXPECT_FALSE(o->JSON) << v;
  }
}

TEST(Options, BadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    const char* line;
  };
  // Names are reported with one dash even when typed with two. The two 19-digit numbers lie just
  // outside the signed 64-bit range, one at each end. The 20-digit one overflows before its "x" is
  // reached, so it counts as out of range and not as malformed. Bad values are quoted with control
  // characters escaped, as in \x01 and \x7f.
  const Row rows[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-duration"}, "flag needs an argument: -duration"},
      {{"-json", "-server"}, "flag needs an argument: -server"},
      {{"-duration", "ten"}, "invalid value \"ten\" for flag -duration: parse error"},
      {{"-duration="}, "invalid value \"\" for flag -duration: parse error"},
      {{"-sip-port=1.5"}, "invalid value \"1.5\" for flag -sip-port: parse error"},
      {{"-sip-port", "0x"}, "invalid value \"0x\" for flag -sip-port: parse error"},
      {{"-sip-port", "09"}, "invalid value \"09\" for flag -sip-port: parse error"},
      {{"-sip-port", " 5"}, "invalid value \" 5\" for flag -sip-port: parse error"},
      {{"-sip-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -sip-port: value out of range"},
      {{"-sip-port", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -sip-port: value out of range"},
      {{"-sip-port", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -sip-port: value out of range"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"-server=a", "-json=\"\t\x01"},
       "invalid boolean value \"\\\"\\t\\x01\" for -json: parse error"},
      {{"-json=~\x7f"}, "invalid boolean value \"~\\x7f\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto o = parse(row.args);
    // Stops the test if the line was accepted, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().status, 2);
    // The line that says what is wrong comes first, then the same usage text that help prints.
    EXPECT_EQ(o.error().message, std::string(row.line) + "\n" + kUsage);
  }
}

TEST(Options, HelpPrintsUsageAndSucceeds) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    // The undefined -x comes after the help option and would give status 2 if it were looked at,
    // so help has to end the parsing at once.
    auto o = parse({"-json", arg, "-x"});
    ASSERT_FALSE(o) << arg;
    EXPECT_EQ(o.error().status, 0);
    EXPECT_EQ(o.error().message, kUsage);
  }
}

}  // namespace
}  // namespace kestralux::cli
