// How long the SIP test takes against the test server on loopback with the
// default schedule: a healthy path, where it should end as soon as all twelve
// answers are in, and (with -silent) a server that never answers, where the
// schedule alone decides.
//
//   sip_bench [-runs N] [-silent]

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "probe/sip.hpp"
#include "server/server.hpp"
#include "server/testing/faults.hpp"

namespace {

using namespace kestralux;
using probe::Clock;

struct Outcome {
  double seconds = 0;
  probe::sipOutput output;
  probe::Mapping mapping;
};

Outcome runOnce(bool silent, int index) {
  asio::io_context io;
  server::Config sc;
  sc.Listen = asio::ip::make_address_v4("127.0.0.1");
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.SIPRate = sc.SIPBurst = 1e9;  // many runs from one address
  auto srv =
      server::StartWithFaults(io, sc, {.SilentSIPPort = silent, .SilentAlternatePort = silent});
  if (!srv) {
    fmt::print(stderr, "{}\n", srv.error().message);
    std::exit(1);
  }
  probe::Config c;
  c.Host = "127.0.0.1";
  c.SIPPort = (*srv)->SIPPort();
  c.AlternatePort = (*srv)->AlternatePort();
  c.SourcePort = 5060;
  c = probe::defaults(c);
  // A fresh local address per run, so the standard source port is free.
  const wire::IPv4 local = {127, 0, 4, static_cast<std::uint8_t>(1 + index % 250)};

  Outcome out;
  probe::Context ctx(io.get_executor(), probe::SystemEnv());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        out.output = co_await probe::sipProbes(
            ctx, {asio::ip::make_address_v4("127.0.0.1").to_bytes(), c.SIPPort, c.AlternatePort, 0},
            c, local, "0123456789abcdef");
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        out.mapping = probe::sipMapping(out.output.results, c.SIPPort, c.AlternatePort);
        (*srv)->Stop();
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-silent") == 0) {
      silent = true;
    } else if (std::strcmp(argv[i], "-runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: {} [-runs N] [-silent]\n", argv[0]);
      return 2;
    }
  }
  if (silent) runs = 1;

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto o = runOnce(silent, i);
    int expected = 0, attempts = 0;
    for (const auto& r : o.output.results) {
      expected += r.Result == (silent ? probe::kNoReply : probe::kClean);
      attempts += static_cast<int>(r.Attempts);
    }
    if (o.output.err || expected != 12 || (!silent && o.mapping.PortPreserved != true)) {
      fmt::print(stderr, "run {}: {} of 12 as expected\n", i, expected);
      return 1;
    }
    if (silent) fmt::print("12 no-reply, {} attempts in all\n", attempts);
    times.push_back(o.seconds);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))];
  };
  fmt::print("{} run(s) of the SIP test, {}: min {:.2f} ms, median {:.2f} ms, max {:.2f} ms\n",
             runs, silent ? "server silent" : "all twelve clean, port preserved",
             times.front() * 1e3, at(0.5) * 1e3, times.back() * 1e3);
  return 0;
}
