// Load test of the test server's media responder: N simulated callers, each
// streaming 50 packets a second for a few seconds through loopback, staggered
// as real callers would be. Reports, per N, the echoes lost and the server's
// CPU time per 1,000 echoes, then the highest N served without a loss.
//
// Usage: server_bench [seconds per step] [largest N]
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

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
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int largest = argc > 2 ? std::atoi(argv[2]) : 3000;

  asio::io_context io;
  server::Config config;
  config.Listen = kLoopback;
  config.SIPPort = config.AlternatePort = config.MediaPort = 0;
  config.MaxSessions = 100000;
  config.MaxSessionsPerAddress = 100000;
  auto s = server::Server::Start(io, config);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  auto& srv = *s;
  std::thread serverThread([&] { io.run(); });

  std::printf("%8s %10s %10s %8s %14s\n", "callers", "sent", "echoed", "lost", "cpu_us/1000");
  int best = 0;
  for (int callers = 250; callers <= largest; callers += 250) {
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
