// kestralux-test-server: the SIP and media responder the network test runs
// against. Runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "build_config.hpp"
#include "cli/flags.hpp"
#include "server/server.hpp"

namespace {

using kestralux::cli::FlagSet;

int fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 2;
}

int run(int argc, char** argv) {
  std::string listen = "0.0.0.0";
  std::int64_t sipPort = 5060, alternatePort = 15060, mediaPort = 16000;
  std::int64_t maxSessions = 2000, maxDuration = 60;
  bool quiet = false, version = false;

  FlagSet flags(argv[0]);
  flags.String("listen", &listen, "IPv4 address to listen on");
  flags.Int("sip-port", &sipPort, "standard SIP port (0: any free port)");
  flags.Int("alternate-port", &alternatePort, "alternate SIP port (0: any free port)");
  flags.Int("media-port", &mediaPort, "media port (0: any free port)");
  flags.Int("max-sessions", &maxSessions, "media sessions at once");
  flags.Int("max-duration", &maxDuration, "longest media stream granted, 5 to 600 seconds");
  flags.Bool("quiet", &quiet, "do not log ended sessions");
  flags.Bool("version", &version, "print version");
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.Parse(args);
  if (!rest) {
    std::fputs(rest.error().message.c_str(), stderr);
    return rest.error().status;
  }
  if (version) {
    std::puts(kestralux::build::kVersion);
    return 0;
  }
  if (!rest->empty()) return fail("unexpected argument: " + rest->front());

  kestralux::server::Config config;
  asio::error_code ec;
  config.Listen = asio::ip::make_address_v4(listen, ec);
  if (ec) return fail("listen address must be an IPv4 address: " + listen);
  for (auto [name, value, target] : {std::tuple{"sip-port", sipPort, &config.SIPPort},
                                     {"alternate-port", alternatePort, &config.AlternatePort},
                                     {"media-port", mediaPort, &config.MediaPort}}) {
    if (value < 0 || value > 65535) {
      return fail(fmt::format("-{} must be between 0 and 65535", name));
    }
    *target = static_cast<std::uint16_t>(value);
  }
  if (maxSessions < 1 || maxSessions > 100000) {
    return fail("-max-sessions must be between 1 and 100000");
  }
  if (maxDuration < 5 || maxDuration > 600) return fail("-max-duration must be between 5 and 600");
  config.MaxSessions = static_cast<std::size_t>(maxSessions);
  config.DurationLimit = static_cast<std::uint16_t>(maxDuration);
  if (!quiet) {
    config.Log = [](std::string_view line) {
      std::fputs(fmt::format("{}\n", line).c_str(), stderr);
    };
  }

  asio::io_context io;
  auto server = kestralux::server::Server::Start(io, config);
  if (!server) return fail(server.error().message);
  if (!quiet) {
    std::fputs(fmt::format("listening on {}: SIP {} and {}, media {}\n", listen,
                           (*server)->SIPPort(), (*server)->AlternatePort(), (*server)->MediaPort())
                   .c_str(),
               stderr);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { (*server)->Stop(); });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
