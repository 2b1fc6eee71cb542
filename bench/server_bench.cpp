// Load test of the test server's media responder: N simulated callers, each
// streaming 50 packets a second for a few seconds through loopback, staggered
// as real callers would be. Reports, per N, the echoes lost and the server's
// CPU time per 1,000 echoes, then the highest N served without a loss.
// `server_bench -h` tells its arguments.
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "server/server.hpp"
#include "wire/media.hpp"

namespace {

using namespace kestralux;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
const auto kLoopback = asio::ip::address_v4::loopback();
constexpr int kCallersPerSocket = 25;
constexpr int kStep = 250;  // callers added per step
constexpr double kMinSeconds = 0.1, kMaxSeconds = 600;
constexpr int kMaxCallers = 100000;

constexpr const char* kUsage =
    "usage: server_bench [SECONDS [MAX_CALLERS]]\n"
    "\n"
    "Starts the test server on 127.0.0.1 and streams media at it from 250\n"
    "simulated callers, then 500, 750 and so on in steps of 250, each caller\n"
    "sending 50 packets a second. Stops after MAX_CALLERS or at the first step\n"
    "that loses an echo. Prints, per step, the packets sent, echoed and lost\n"
    "and the server's CPU time per 1,000 echoes in microseconds, then the\n"
    "highest number of callers served without a lost echo.\n"
    "\n"
    "  SECONDS      how long each step streams, 0.1 to 600 (default 5)\n"
    "  MAX_CALLERS  the most callers to try, 250 to 100000 (default 3000)\n"
    "  -h, --help   print this text\n";

struct Arguments {
  double seconds = 5;
  int largest = 3000;
};

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The arguments, or nullopt after printing the usage: to standard output
// with `status` 0 when asked for, to standard error with 2 when they are wrong.
std::optional<Arguments> parseArguments(int argc, char** argv, int& status) {
  const auto usage = [&](std::string_view problem) -> std::optional<Arguments> {
    if (problem.empty()) {
      std::fputs(kUsage, stdout);
      status = 0;
    } else {
      std::fprintf(stderr, "server_bench: %.*s\n%s", static_cast<int>(problem.size()),
                   problem.data(), kUsage);
      status = 2;
    }
    return std::nullopt;
  };
  Arguments a;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") return usage("");
    if (arg.starts_with('-')) return usage("unknown option " + std::string(arg));
    positional.push_back(arg);
  }
  if (positional.size() > 2) return usage("too many arguments");
  if (positional.size() > 0) {
    const auto seconds = number<double>(positional[0]);
    if (!seconds || !(*seconds >= kMinSeconds && *seconds <= kMaxSeconds))
      return usage("SECONDS must be a number from 0.1 to 600");
    a.seconds = *seconds;
  }
  if (positional.size() > 1) {
    const auto largest = number<int>(positional[1]);
    if (!largest || *largest < kStep || *largest > kMaxCallers)
      return usage("MAX_CALLERS must be a whole number from 250 to 100000");
    a.largest = *largest;
  }
  return a;
}

double threadSeconds(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Caller {
  udp::socket* socket;
  std::vector<std::uint8_t> packet;
  std::uint32_t sent = 0;
};

struct Result {
  std::uint64_t sent = 0, echoed = 0;
  double serverSeconds = 0;
};

// Drains every socket without blocking; counts the echoes.
std::uint64_t drain(std::vector<udp::socket>& sockets) {
  std::uint64_t n = 0;
  std::uint8_t buf[wire::kMediaReceiveSize];
  for (auto& s : sockets) {
    asio::error_code ec;
    while (s.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
  }
  return n;
}

Result runStep(std::uint16_t port, pthread_t serverThread, int callers, double seconds) {
  asio::io_context io;
  std::vector<udp::socket> sockets;
  for (int i = 0; i < (callers + kCallersPerSocket - 1) / kCallersPerSocket; ++i) {
    auto& s = sockets.emplace_back(io, udp::endpoint(kLoopback, 0));
    s.connect(udp::endpoint(kLoopback, port));
    s.non_blocking(true);
    s.set_option(udp::socket::receive_buffer_size(1 << 22));
  }
  // Open every session.
  std::vector<Caller> all;
  for (int i = 0; i < callers; ++i) {
    auto& socket = sockets[static_cast<std::size_t>(i / kCallersPerSocket)];
    const std::uint64_t session = 1000 + static_cast<std::uint64_t>(i);
    socket.non_blocking(false);
    std::uint8_t reply[wire::kMediaReceiveSize];
    wire::Token token{};
    for (int attempt = 0; attempt < 50 && token == wire::Token{}; ++attempt) {
      socket.send(asio::buffer(wire::NewMedia(wire::MediaHello, session)));
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        const std::size_t n = socket.receive(asio::buffer(reply));
        auto h = wire::ParseMedia(std::span(reply, n));
        if (h && h->Kind == wire::MediaHelloReply && h->Session == session) {
          token = wire::MediaToken(std::span(reply, n));
        }
      }
    }
    socket.non_blocking(true);
    if (token == wire::Token{}) {
      std::fprintf(stderr, "caller %d got no session\n", i);
      std::exit(1);
    }
    auto packet = wire::NewMedia(wire::MediaData, session);
    wire::SetMediaToken(packet, token);
    all.push_back({&socket, std::move(packet)});
  }

  const double cpuBefore = threadSeconds(serverThread);
  const auto start = Clock::now();
  const auto period = std::chrono::milliseconds(20);
  const int ticks = static_cast<int>(seconds * 50);
  Result r;
  // Caller i sends at start + tick * 20 ms + i * 20 ms / N: the load is spread
  // over each 20 ms as independent callers' would be.
  for (int tick = 0; tick < ticks; ++tick) {
    for (int i = 0; i < callers; ++i) {
      const auto due = start + tick * period + period * i / callers;
      while (Clock::now() < due) {
        r.echoed += drain(sockets);
        std::this_thread::yield();
      }
      Caller& c = all[static_cast<std::size_t>(i)];
      wire::SetMediaSeq(c.packet, c.sent++);
      asio::error_code ec;
      c.socket->send(asio::buffer(c.packet), 0, ec);
      if (!ec) ++r.sent;
    }
  }
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    r.echoed += drain(sockets);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.serverSeconds = threadSeconds(serverThread) - cpuBefore;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const auto arguments = parseArguments(argc, argv, status);
  if (!arguments) return status;
  const double seconds = arguments->seconds;
  const int largest = arguments->largest;

  asio::io_context io;
  server::Config config;
  config.Listen = kLoopback;
  config.SIPPort = config.AlternatePort = config.MediaPort = 0;
  config.MaxSessions = kMaxCallers;
  config.MaxSessionsPerAddress = kMaxCallers;
  auto s = server::Server::Start(io, config);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  auto& srv = *s;
  std::thread serverThread([&] { io.run(); });

  std::printf("%8s %10s %10s %8s %14s\n", "callers", "sent", "echoed", "lost", "cpu_us/1000");
  int best = 0;
  for (int callers = kStep; callers <= largest; callers += kStep) {
    const Result r = runStep(srv->MediaPort(), serverThread.native_handle(), callers, seconds);
    const std::uint64_t lost = r.sent - std::min(r.sent, r.echoed);
    std::printf("%8d %10llu %10llu %8llu %14.0f\n", callers,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.echoed),
                static_cast<unsigned long long>(lost),
                r.echoed ? r.serverSeconds * 1e6 * 1000 / static_cast<double>(r.echoed) : 0.0);
    std::fflush(stdout);
    if (lost > 0) break;
    best = callers;
  }
  std::printf("highest number of callers served without a lost echo: %d\n", best);
  asio::post(io, [&] { srv->Stop(); });
  serverThread.join();
  return 0;
}
