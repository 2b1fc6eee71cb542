// The shipped server binary as an operator runs it: options, the startup
// line, serving on loopback, and a clean stop on SIGTERM.
#include <poll.h>
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "testing/child_process.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/testing.hpp"

namespace {

using namespace kestralux;
using asio::ip::udp;
using namespace std::chrono_literals;

// The server binary as a child process.
ChildProcess startServer(std::vector<std::string> args, ErrReader reader = ErrReader::Reads) {
  args.insert(args.begin(), KX_SERVER_BINARY);
  return ChildProcess(std::move(args), reader);
}

std::optional<std::vector<std::uint8_t>> exchange(udp::socket& socket,
                                                  std::span<const std::uint8_t> request,
                                                  const udp::endpoint& to) {
  socket.send_to(asio::buffer(request.data(), request.size()), to);
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return std::nullopt;
  std::vector<std::uint8_t> reply(65536);
  reply.resize(socket.receive(asio::buffer(reply)));
  return reply;
}

// Opens media session `session` with a hello and one data packet, each of
// which must be answered.
void openSession(udp::socket& socket, std::uint64_t session, const udp::endpoint& media) {
  const auto hello = exchange(socket, wire::NewMedia(wire::MediaHello, session), media);
  ASSERT_TRUE(hello);
  auto data = wire::NewMedia(wire::MediaData, session);
  wire::SetMediaToken(data, wire::MediaToken(*hello));
  ASSERT_TRUE(exchange(socket, data, media));
}

TEST(ServerProcess, ServesUntilSIGTERMAndLogsTheSession) {
  auto server = startServer(
      {"-listen", "127.0.0.1", "-sip-port", "0", "-alternate-port", "0", "-media-port", "0"});
  const std::string banner = server.StderrUntil("\n", 5s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      banner, m, std::regex(R"(listening on 127\.0\.0\.1: SIP (\d+) and (\d+), media (\d+)\n)")))
      << banner;
  const auto sipPort = static_cast<std::uint16_t>(std::stoi(m[1]));
  const auto mediaPort = static_cast<std::uint16_t>(std::stoi(m[3]));

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto probe = wire::TestProbe("OPTIONS", "process");
  probe.LocalIP = {127, 0, 0, 1};
  probe.LocalPort = socket.local_endpoint().port();
  const auto request = *wire::BuildSIPProbe(probe);
  const auto loopback = asio::ip::address_v4::loopback();
  const auto reply = exchange(socket, request, {loopback, sipPort});
  ASSERT_TRUE(reply);
  auto msg = wire::ParseSIP(*reply);
  ASSERT_TRUE(msg);
  auto echo = wire::ParseSIPEcho(msg->Body);
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->Payload, request);

  ASSERT_NO_FATAL_FAILURE(openSession(socket, 77, {loopback, mediaPort}));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
  const std::string log = server.StderrUntil("duration=", 5s);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(session 127\.0\.0\.1:\d+ packets=1 duplicates=0 duration=\d+\.\ds\n)")))
      << log;
}

TEST(ServerProcess, StandardErrorThatStallsOrGoesAwayNeverStopsTheServer) {
  for (ErrReader reader : {ErrReader::Stalled, ErrReader::Gone}) {
    SCOPED_TRACE(reader == ErrReader::Stalled ? "stalled" : "gone");
    // The server cannot tell its ports when its standard error is not read:
    // its own address, with the usual ports.
    const auto address = asio::ip::make_address_v4("127.0.0.46");
    const std::uint16_t sipPort = 5060, mediaPort = 16000;
    auto server = startServer({"-listen", address.to_string(), "-workers", "2"}, reader);
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto probe = wire::TestProbe("OPTIONS", "stalled");
    probe.LocalIP = {127, 0, 0, 1};
    probe.LocalPort = socket.local_endpoint().port();
    // The server may still be starting: a few attempts.
    std::optional<std::vector<std::uint8_t>> reply;
    for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
      reply = exchange(socket, *wire::BuildSIPProbe(probe), {address, sipPort});
    }
    ASSERT_TRUE(reply);
    // Sessions, each of which is logged when the server stops: far more
    // lines than the pipe holds.
    for (std::uint64_t session = 1; session <= 30; ++session) {
      ASSERT_NO_FATAL_FAILURE(openSession(socket, session, {address, mediaPort}));
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(5s), 0);
  }
}

TEST(ServerProcess, CommandLine) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* stderrText;
  };
  const Row rows[] = {
      {{"-listen", "::1"}, 2, "listen address must be an IPv4 address: ::1\n"},
      {{"-sip-port", "65536"}, 2, "-sip-port must be between 0 and 65535\n"},
      {{"-max-duration", "4"}, 2, "-max-duration must be between 5 and 600\n"},
      {{"-workers", "65"}, 2, "-workers must be between 0 and 64\n"},
      {{"-listen", "127.0.0.45", "-sip-port", "0", "-alternate-port", "0", "-media-port", "0",
        "-metrics-file", "/nonexistent/metrics.prom"},
       2,
       "-metrics-file: cannot write /nonexistent/metrics.prom: No such file or directory\n"},
      {{"extra"}, 2, "unexpected argument: extra\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"-version", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-version"}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto p = startServer(row.args);
    EXPECT_EQ(p.Wait(5s), row.status);
    const std::string err = p.StderrUntil("\n", 1s);
    EXPECT_TRUE(err.starts_with(row.stderrText)) << err;
  }
}

}  // namespace
