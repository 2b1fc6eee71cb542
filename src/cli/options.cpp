#include "cli/options.hpp"

namespace kestralux::cli {

std::expected<Options, flags::FlagExit> ParseOptions(std::string program, std::string defaultServer,
                                                     std::span<const std::string> args) {
  Options o;
  o.Server = std::move(defaultServer);
  flags::FlagSet parser(std::move(program));
  parser.Bool("json", &o.JSON, "write JSON");
  parser.Int("duration", &o.Duration, "media test duration, 5 to 60 seconds");
  parser.Int("calls", &o.Calls,
             "calls at once in the media test, 1 to 32, each a session of its own");
  parser.Bool("no-pause", &o.NoPause, "do not pause on Windows");
  parser.Bool("version", &o.Version, "print version");
  parser.String("server", &o.Server, "test server host");
  parser.Int("sip-port", &o.SIPPort, "standard SIP destination port");
  parser.Int("alternate-port", &o.AlternatePort, "alternate SIP destination port");
  parser.Int("media-port", &o.MediaPort, "media destination port");
  parser.Int("source-port", &o.SourcePort, "standard SIP source port");
  parser.Bool("nat-lifetime", &o.NatLifetime,
              "also measure how long the router keeps an idle UDP mapping (runs up to "
              "-nat-lifetime-max seconds)");
  parser.Int("nat-lifetime-max", &o.NatLifetimeMax,
             "longest idle time the NAT mapping test tries, 30 to 600 seconds");
  parser.Bool("qos", &o.Qos,
              "also check that the office's QoS marks (DSCP) survive each way, after the other "
              "tests (adds about 5 seconds)");
  auto rest = parser.Parse(args);
  if (!rest) return std::unexpected(std::move(rest.error()));
  o.Positional = std::move(*rest);
  return o;
}

}  // namespace kestralux::cli
