// kestralux-test-server: the SIP and media responder the network test runs
// against. Runs until SIGINT or SIGTERM, after which it drains: the tests
// running finish, no new one starts; a second one stops it at once. SIGHUP
// only renews the metrics file, since a server started from a terminal must
// outlive it.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>

#include "build_config.hpp"
#include "flags/flags.hpp"
#include "server/binding_responder.hpp"
#include "server/log_buffer.hpp"
#include "server/metrics.hpp"
#include "server/server.hpp"

namespace {

using kestralux::flags::FlagSet;
using kestralux::server::LogBuffer;

// Room for log lines on their way to standard error.
constexpr std::size_t kLogBytes = 256 * 1024;
// How often the metrics file is renewed: a common scrape interval.
constexpr std::chrono::seconds kMetricsEvery{15};
// The most late answers of the binding test allowed to wait: with the most
// sessions allowed, still within the memory the server allows itself.
constexpr std::int64_t kMaxBindingsPending = 1000000;
// The longest a stopping server waits for its sessions to end: a default
// test's whole session (a 20 s stream and its statistics) fits, and the
// systemd unit's stop timeout leaves room for it.
constexpr std::chrono::seconds kDrainLimit{25};

// Starts the thread that writes `log` to standard error. It alone may block
// on a stalled reader; once the reader is gone, text is taken and discarded.
void startLogWriter(LogBuffer& log) {
  std::thread([&log] {
    bool broken = false;
    for (std::string text = log.Take(); !text.empty(); text = log.Take()) {
      for (std::size_t done = 0; !broken && done < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          broken = true;
        }
      }
      log.Written();
    }
  }).detach();
}

// Whether `address` is one of this host's now, as the system tells it at a
// bind. The server binds an address that is not there yet (a floating one,
// or one DHCP has still to give) and answers there once it comes; one that
// never comes is most likely a typo, which the log should show.
bool onThisHost(const asio::ip::address_v4& address) {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  asio::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(address, 0), ec);
  // Asio's system category maps no error to the generic ones: compare the
  // number.
  return ec.value() != EADDRNOTAVAIL;
}

int fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 2;
}

int run(int argc, char** argv) {
  std::string listen = "0.0.0.0";
  std::int64_t sipPort = 5060, alternatePort = 15060, mediaPort = 16000;
  std::int64_t maxSessions = 2000, maxSessionsPerAddress = 32, maxDuration = 60;
  std::int64_t maxBindingDelay = 600, maxBindingsPending = 65536, maxBindingsPendingPerAddress = 16;
  std::int64_t maxLoadMbps = 1000, maxLoadSessions = 16;
  std::int64_t workers = 0;
  std::string metricsFile;
  bool quiet = false, version = false;

  FlagSet flags(argv[0]);
  flags.Describe({
      .Name = "kestralux-test-server",
      .Purpose = "The test server of Kestralux Network Test: answers its SIP probes with what "
                 "reached it and echoes its call audio.",
      .Epilogue = "Exit status:\n"
                  "  0  stopped by SIGTERM or SIGINT (also after -h and -version)\n"
                  "  2  could not start: a bad option, or a port or address it could not use\n"
                  "\n"
                  "Examples:\n"
                  "  kestralux-test-server\n"
                  "      serves on every address, on ports 5060, 15060 and 16000\n"
                  "  kestralux-test-server -listen 192.0.2.10 -max-sessions 20000\n"
                  "      serves on one address, up to 20000 media sessions at once\n",
  });
  flags.String("listen", &listen, "IPv4 address to listen on");
  flags.Int("sip-port", &sipPort, "standard SIP port, 0 to 65535, where 0 takes any free port");
  flags.Int("alternate-port", &alternatePort,
            "alternate SIP port, 0 to 65535, where 0 takes any free port");
  flags.Int("media-port", &mediaPort, "media port, 0 to 65535, where 0 takes any free port");
  flags.Int("max-sessions", &maxSessions, "media sessions at once, 1 to 100000");
  flags.Int("max-sessions-per-address", &maxSessionsPerAddress,
            "media sessions at once from one client address, 1 to 100000 (an office, or a "
            "carrier's NAT, shares one)");
  flags.Int("max-duration", &maxDuration, "longest media stream granted, 5 to 600 seconds");
  flags.Int("max-binding-delay", &maxBindingDelay,
            "longest delay of the NAT binding test's late answers, 0 to 3600 seconds (0: no "
            "binding test)");
  flags.Int("max-bindings-pending", &maxBindingsPending,
            fmt::format("late answers of the NAT binding test waiting at once, 1 to {}, each "
                        "taking at most {} bytes; a request beyond it is answered at once with "
                        "none granted, which the network test reports as a busy server",
                        kMaxBindingsPending, kestralux::server::BindingResponder::PendingBytes()));
  flags.Int("max-bindings-pending-per-address", &maxBindingsPendingPerAddress,
            fmt::format("late answers waiting at once towards one client address, 1 to {} (a "
                        "network test asks for up to 11; an office, or a carrier's NAT, shares "
                        "one address)",
                        kMaxBindingsPending));
  flags.Int("max-load-mbps", &maxLoadMbps,
            "egress budget of the busy-line test's downloads over TCP on the media port, in "
            "Mbit/s, 0 to 100000, shared by all clients (0: no busy-line test, no TCP listener)");
  flags.Int("max-load-sessions", &maxLoadSessions,
            "media sessions loading the line at once in the busy-line test, 1 to 100, each with "
            "up to 16 TCP connections");
  // The default is not a number in the help, so that the help (and the man
  // page made from it) does not depend on the machine it was printed on.
  flags.Int("workers", &workers,
            "worker threads, each with its own sockets, 1 to 64 (0: one per core)");
  flags.String("metrics-file", &metricsFile,
               "write counters in Prometheus text format to this file every 15 s and at exit");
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
  if (maxSessionsPerAddress < 1 || maxSessionsPerAddress > 100000) {
    return fail("-max-sessions-per-address must be between 1 and 100000");
  }
  if (maxDuration < 5 || maxDuration > 600) return fail("-max-duration must be between 5 and 600");
  if (maxBindingDelay < 0 || maxBindingDelay > 3600) {
    return fail("-max-binding-delay must be between 0 and 3600");
  }
  for (auto [name, value, target] :
       {std::tuple{"max-bindings-pending", maxBindingsPending, &config.MaxPendingBindings},
        {"max-bindings-pending-per-address", maxBindingsPendingPerAddress,
         &config.MaxPendingBindingsPerAddress}}) {
    if (value < 1 || value > kMaxBindingsPending) {
      return fail(fmt::format("-{} must be between 1 and {}", name, kMaxBindingsPending));
    }
    *target = static_cast<std::size_t>(value);
  }
  config.MaxSessions = static_cast<std::size_t>(maxSessions);
  config.MaxSessionsPerAddress = static_cast<std::size_t>(maxSessionsPerAddress);
  config.DurationLimit = static_cast<std::uint16_t>(maxDuration);
  config.MaxBindingDelay = static_cast<std::uint16_t>(maxBindingDelay);
  if (maxLoadMbps < 0 || maxLoadMbps > 100000) {
    return fail("-max-load-mbps must be between 0 and 100000");
  }
  if (maxLoadSessions < 1 || maxLoadSessions > 100) {
    return fail("-max-load-sessions must be between 1 and 100");
  }
  config.MaxLoadMbps = static_cast<std::uint32_t>(maxLoadMbps);
  config.MaxLoadSessions = static_cast<std::size_t>(maxLoadSessions);
  if (workers < 0 || workers > 64) return fail("-workers must be between 0 and 64");
  config.Workers = workers == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                : static_cast<std::size_t>(workers);
  if (auto ok = kestralux::server::CheckConfig(config); !ok) return fail(ok.error().message);

  // A reader of standard error that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the writer thread may still be blocked in a write when
  // the process exits.
  auto* log = new LogBuffer(kLogBytes);
  startLogWriter(*log);
  if (!quiet) config.Log = [log](std::string_view line) { log->Push(line); };

  // Handled before the ports are bound, so that a stop request that arrives
  // while starting is not lost or fatal.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  std::unique_ptr<kestralux::server::Server> server;
  std::unique_ptr<kestralux::server::MetricsFile> metrics;
  bool draining = false;
  auto stop = [&](std::string_view why) {
    log->Push(fmt::format("{}: stopping, sessions open: {}", why, server->Sessions()));
    server->Stop();
    signals.cancel();
  };
  std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& failed,
                                                                   int signal) {
    if (failed || !server) return;
    if (signal != SIGHUP) {
      // A restart would cut the tests running short, which their customers
      // would read as loss on their own network: they finish first.
      const std::string_view name = signal == SIGINT ? "SIGINT" : "SIGTERM";
      if (draining) return stop(fmt::format("{} again", name));
      draining = true;
      const std::size_t open = server->Sessions();
      // Closed before the line that says so is queued: the log's thread may
      // write it at once, and a hello sent on seeing it must find every
      // worker closed.
      server->Drain(kDrainLimit, [&] {
        stop(server->Sessions() == 0 ? "drained"
                                     : fmt::format("drain: {} s passed", kDrainLimit.count()));
      });
      log->Push(
          fmt::format("{}: draining, sessions open: {}; no new ones, stopping once these "
                      "have ended, within {} s (SIGINT or SIGTERM again: at once)",
                      name, open, kDrainLimit.count()));
      signals.async_wait(onSignal);
      return;
    }
    if (metrics) metrics->WriteSoon();
    log->Push("SIGHUP: still serving; SIGINT or SIGTERM stops the server");
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  auto started = kestralux::server::Server::Start(io, config);
  if (!started) return fail(started.error().message);
  server = std::move(*started);
  if (!metricsFile.empty()) {
    const double startTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto render = [&server, log, startTime, &config] {
      kestralux::server::Metrics m;
      m.Counts = server->Counts();
      m.SessionsActive = server->Sessions();
      m.MaxSessions = config.MaxSessions;
      m.MaxSessionsPerAddress = config.MaxSessionsPerAddress;
      m.BindingsPending = server->PendingBindings();
      if (config.MaxBindingDelay > 0) {
        m.MaxBindingsPending = config.MaxPendingBindings;
        m.MaxBindingsPendingPerAddress = config.MaxPendingBindingsPerAddress;
      }
      m.MaxLoadMbps = config.MaxLoadMbps;
      m.LogLinesDropped = log->Dropped();
      m.SIPPort = server->SIPPort();
      m.AlternatePort = server->AlternatePort();
      m.Workers = config.Workers;
      m.StartTime = startTime;
      m.Version = kestralux::build::kVersion;
      return kestralux::server::FormatMetrics(m);
    };
    auto opened = kestralux::server::MetricsFile::Start(
        metricsFile, render,
        [log](const kestralux::Error& e) { log->Push("metrics: " + e.message); }, kMetricsEvery);
    if (!opened) {
      server->Stop();
      return fail("-metrics-file: " + opened.error().message);
    }
    metrics = std::move(*opened);
  }
  if (!quiet) {
    log->Push(fmt::format("listening on {}: SIP {} and {}, media {}", listen, server->SIPPort(),
                          server->AlternatePort(), server->MediaPort()));
  }
  // Also with -quiet: a server that answers nowhere is not a detail.
  if (!onThisHost(config.Listen)) {
    log->Push(fmt::format("listen address {} is not on this host yet: answering there once it is",
                          listen));
  }
  io.run();
  // The counts at exit, with every session ended.
  if (metrics) metrics->Stop();
  // A moment for the last lines; a stalled reader does not hold up the exit.
  log->Drained(std::chrono::seconds(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
