#include "cli/options.hpp"

namespace kestralux::cli {

std::expected<Options, FlagExit> ParseOptions(std::string program, std::string defaultServer,
                                              std::span<const std::string> args) {
  Options o;
  o.Server = std::move(defaultServer);
  FlagSet flags(std::move(program));
  flags.Bool("json", &o.JSON, "write JSON");
  flags.Int("duration", &o.Duration, "media test duration, 5 to 60 seconds");
  flags.Bool("no-pause", &o.NoPause, "do not pause on Windows");
  flags.Bool("version", &o.Version, "print version");
  flags.String("server", &o.Server, "test server host");
  flags.Int("sip-port", &o.SIPPort, "standard SIP destination port");
  flags.Int("alternate-port", &o.AlternatePort, "alternate SIP destination port");
  flags.Int("media-port", &o.MediaPort, "media destination port");
  flags.Int("source-port", &o.SourcePort, "standard SIP source port");
  auto rest = flags.Parse(args);
  if (!rest) return std::unexpected(std::move(rest.error()));
  o.Positional = std::move(*rest);
  return o;
}

}  // namespace kestralux::cli
