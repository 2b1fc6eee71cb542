/*
 * Turns the words of a command line into an Options, or into the message and status to end with.
 * The parser is given pointers to the fields of one local Options, so parsing writes straight into
 * it and an option not named keeps its default. The ranges stand in the help texts only: -duration
 * 4 comes back as 4, and checking it is left to the caller, as is judging the leftover words in
 * Positional.
 */
#include "cli/options.hpp"

#include <fmt/format.h>

namespace kestralux::cli {

std::expected<Options, flags::FlagExit> ParseOptions(std::string program, std::string defaultServer,
                                                     std::span<const std::string> args) {
  Options o;
  // Has to come before the description and the registration of -server, since both use the value
  // as the default to show.
  o.Server = std::move(defaultServer);
  flags::FlagSet parser(std::move(program));
  // The epilogue is formatted here, before any parsing, so its example names the default server
  // even if the line also has -server.
  parser.Describe({
      .Name = "kestralux-network-test",
      .Purpose = "Tests whether this network carries the phone service's calls: whether SIP "
                 "crosses it unchanged, and how well it carries call audio.",
      .Epilogue = fmt::format(
          "Exit status:\n"
          "  0  the network is fit for calls (also after -h and -version)\n"
          "  1  a warning or a failure: the report says what was found and what to change\n"
          "  2  the test could not run or judge: a bad option, no test server, or stopped\n"
          "\n"
          "Examples:\n"
          "  kestralux-network-test\n"
          "      tests against {} and prints the report\n"
          "  kestralux-network-test -duration 60 -json > report.json\n"
          "      a minute of call audio, the report as JSON in a file\n",
          o.Server),
  });
  // The order of these calls does not show: the usage text lists the options by name.
  parser.Bool("json", &o.JSON, "write JSON");
  parser.Int("duration", &o.Duration, "media test duration, 5 to 60 seconds");
  parser.Int("calls", &o.Calls,
             "calls at once in the media test, 1 to 32, each a session of its own");
  parser.Bool("no-pause", &o.NoPause, "do not pause on Windows");
  parser.Bool("version", &o.Version, "print version");
  parser.String("server", &o.Server, "test server host");
  parser.Int("sip-port", &o.SIPPort, "standard SIP destination port, 1 to 65535");
  parser.Int("alternate-port", &o.AlternatePort, "alternate SIP destination port, 1 to 65535");
  parser.Int("media-port", &o.MediaPort, "media destination port, 1 to 65535");
  parser.Int("source-port", &o.SourcePort,
             "standard SIP source port, 0 to 65535, where 0 lets the system pick one");
  parser.Bool("nat-lifetime", &o.NatLifetime,
              "also measure how long the router keeps an idle UDP mapping (runs up to "
              "-nat-lifetime-max seconds)");
  parser.Int("nat-lifetime-max", &o.NatLifetimeMax,
             "longest idle time the NAT mapping test tries, 30 to 600 seconds");
  parser.Bool("qos", &o.Qos,
              "also check that the office's QoS marks (DSCP) survive each way, after the other "
              "tests (adds about 5 seconds)");
  parser.Bool("load", &o.Load,
              "also measure calls while the line is busy: fills the office's line each way for "
              "about 40 seconds after the other tests, which disturbs calls in progress");
  auto rest = parser.Parse(args);
  // Options read before the bad one have already been written to `o`, which is dropped here, so no
  // half-filled result gets out.
  if (!rest) return std::unexpected(std::move(rest.error()));
  o.Positional = std::move(*rest);
  return o;
}

}  // namespace kestralux::cli
