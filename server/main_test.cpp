// The shipped server binary as an operator runs it: options, the startup
// line, serving on loopback, and a clean stop on SIGTERM.
#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hangup (the terminal it was started from closed) renews the metrics
// file and leaves the server serving; SIGTERM stops it with status 0.
TEST(ServerProcess, ServesThroughSIGHUPUntilSIGTERMAndLogsTheSession) {
  std::string dir = (std::filesystem::temp_directory_path() / "kx-main-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string metrics = dir + "/metrics.prom";
  auto server =
      startServer({"-listen", "127.0.0.1", "-sip-port", "0", "-alternate-port", "0", "-media-port",
                   "0", "-metrics-file", metrics, "-max-sessions-per-address", "1"});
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
  // One session per address: the next is told there is no room.
  const auto full = exchange(socket, wire::NewMedia(wire::MediaHello, 78), {loopback, mediaPort});
  ASSERT_TRUE(full);
  EXPECT_EQ(wire::MediaRateLimit(*full), 0);
  EXPECT_NE(readFile(metrics).find("kestralux_test_server_max_sessions_per_address 1\n"),
            std::string::npos);

  // The file of the start shows no session; the next timed write is 15 s
  // away, so only the hangup can renew it within the wait below.
  const std::string open = "kestralux_test_server_sessions_active 1\n";
  ASSERT_EQ(readFile(metrics).find(open), std::string::npos);
  server.Signal(SIGHUP);
  EXPECT_NE(server.StderrUntil("SIGHUP", 5s)
                .find("SIGHUP: still serving; SIGINT or SIGTERM stops the server\n"),
            std::string::npos);
  for (int i = 0; i < 100 && readFile(metrics).find(open) == std::string::npos; ++i) {
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_NE(readFile(metrics).find(open), std::string::npos);
  const auto again = exchange(socket, request, {loopback, sipPort});
  EXPECT_TRUE(again);

  // The first SIGTERM drains, the second stops at once: the session, still
  // open, is ended.
  server.Signal(SIGTERM);
  EXPECT_NE(server.StderrUntil("draining", 5s)
                .find("SIGTERM: draining, sessions open: 1; no new ones, stopping once these have "
                      "ended, within 25 s (SIGINT or SIGTERM again: at once)\n"),
            std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
  const std::string log = server.StderrUntil("end=", 5s);
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(session 127\.0\.0\.1:\d+ packets=1 duplicates=0 duration=\d+\.\ds end=stopped\n)")))
      << log;
  EXPECT_NE(log.find("SIGTERM again: stopping, sessions open: 1\n"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

// A second server on an address and port already served fails at start,
// however many workers either has: with SO_REUSEPORT it would silently take
// part of the first one's traffic.
TEST(ServerProcess, ASecondServerOnTheSamePortsFailsAtStart) {
  struct Row {
    const char* first;
    const char* second;
  };
  // Each row its own address, with the usual ports.
  const char* addresses[] = {"127.0.0.48", "127.0.0.49", "127.0.0.50"};
  const Row rows[] = {{"2", "2"}, {"2", "1"}, {"1", "2"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::string(rows[i].first) + " then " + rows[i].second);
    auto first = startServer({"-listen", addresses[i], "-workers", rows[i].first});
    ASSERT_NE(first.StderrUntil("\n", 5s).find("listening on"), std::string::npos);
    auto second = startServer({"-listen", addresses[i], "-workers", rows[i].second});
    EXPECT_EQ(second.Wait(5s), 2);
    EXPECT_EQ(second.StderrUntil("\n", 1s),
              fmt::format("cannot bind {}:5060: another kestralux-test-server serves it\n",
                          addresses[i]));
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(5s), 0);
  }
}

// Two servers started at the same moment on one address and its usual
// ports: between the check that a port is free and the binding that lets
// workers share it lies a moment in which both could get through. Exactly
// one serves, every time; the other says why and exits. Many rounds, since
// the two seldom meet in that moment.
TEST(ServerProcess, OfTwoServersStartedAtOnceOnOnePortOneServes) {
  const char* address = "127.0.0.51";
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ChildProcess servers[] = {startServer({"-listen", address}), startServer({"-listen", address})};
    std::vector<ChildProcess*> serving;
    for (auto& server : servers) {
      const std::string first = server.StderrUntil("\n", 5s);
      if (first.starts_with("listening on")) {
        serving.push_back(&server);
      } else {
        EXPECT_EQ(server.Wait(5s), 2);
        EXPECT_EQ(server.Err(),
                  "cannot bind 127.0.0.51:5060: another kestralux-test-server serves it\n");
      }
    }
    ASSERT_EQ(serving.size(), 1u) << servers[0].Err() << servers[1].Err();
    EXPECT_EQ(serving[0]->Wait(0ms), -1);
    serving[0]->Signal(SIGTERM);
    EXPECT_EQ(serving[0]->Wait(5s), 0);
  }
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
    // Two signals, which are never merged into one as two of a kind may be:
    // the second stops the server at once, with the sessions it drains.
    server.Signal(SIGTERM);
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(5s), 0);
  }
}

// The binding test against the shipped binary: a token, then the answer at
// once and, a second later, the late one, from the media port.
TEST(ServerProcess, AnswersTheBindingTestAtOnceAndAfterTheDelay) {
  auto server = startServer({"-listen", "127.0.43.3", "-sip-port", "0", "-alternate-port", "0",
                             "-media-port", "0", "-max-binding-delay", "5"});
  const std::string banner = server.StderrUntil("\n", 5s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
  const auto address = asio::ip::make_address_v4("127.0.43.3");
  const udp::endpoint media(address, static_cast<std::uint16_t>(std::stoi(m[1])));

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(address, 0));
  auto request = wire::NewBinding(wire::MediaBindingRequest, 91);
  wire::SetBindingDelay(request, 1);
  wire::SetBindingIndex(request, 7);
  const auto grant = exchange(socket, request, media);
  ASSERT_TRUE(grant);
  EXPECT_EQ(wire::BindingPhaseOf(*grant), wire::BindingPhase::Grant);
  EXPECT_EQ(wire::BindingMaxDelay(*grant), 5);
  wire::SetMediaToken(request, wire::MediaToken(*grant));
  const auto atOnce = exchange(socket, request, media);
  ASSERT_TRUE(atOnce);
  EXPECT_EQ(wire::BindingPhaseOf(*atOnce), wire::BindingPhase::AtOnce);
  EXPECT_TRUE(wire::BindingGranted(*atOnce));

  pollfd p{socket.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::vector<std::uint8_t> late(65536);
  udp::endpoint from;
  late.resize(socket.receive_from(asio::buffer(late), from));
  EXPECT_EQ(from, media);
  ASSERT_EQ(late.size(), 48u);
  EXPECT_EQ(wire::BindingPhaseOf(late), wire::BindingPhase::Late);
  EXPECT_EQ(wire::BindingIndex(late), 7);
  EXPECT_EQ(wire::MediaToken(late), wire::MediaToken(*grant));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
}

// The limits of late answers waiting, at the ends of their ranges: each
// shows in the metrics, and with room for one, of two requests from one
// client the first is granted and the second answered at once without,
// for want of room, not for its delay.
TEST(ServerProcess, TheLimitsOfLateAnswersAreTheOptionsGiven) {
  struct Row {
    const char* pending;
    const char* perAddress;
  };
  const Row rows[] = {{"1", "16"}, {"1000000", "1"}};
  std::string dir = (std::filesystem::temp_directory_path() / "kx-main-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string metrics = dir + "/metrics.prom";
  const auto address = asio::ip::make_address_v4("127.0.43.7");
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pending) + " and " + row.perAddress);
    auto server =
        startServer({"-listen", address.to_string(), "-sip-port", "0", "-alternate-port", "0",
                     "-media-port", "0", "-metrics-file", metrics, "-max-bindings-pending",
                     row.pending, "-max-bindings-pending-per-address", row.perAddress});
    const std::string banner = server.StderrUntil("\n", 5s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
    const udp::endpoint media(address, static_cast<std::uint16_t>(std::stoi(m[1])));
    const std::string text = readFile(metrics);
    for (const std::string& line :
         {"\nkestralux_test_server_max_bindings_pending " + std::string(row.pending) + "\n",
          "\nkestralux_test_server_max_bindings_pending_per_address " +
              std::string(row.perAddress) + "\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }

    asio::io_context io;
    udp::socket socket(io, udp::endpoint(address, 0));
    auto request = wire::NewBinding(wire::MediaBindingRequest, 92);
    wire::SetBindingDelay(request, 60);
    const auto grant = exchange(socket, request, media);
    ASSERT_TRUE(grant);
    wire::SetMediaToken(request, wire::MediaToken(*grant));
    for (const bool granted : {true, false}) {
      wire::SetBindingIndex(request, granted ? 1 : 2);
      const auto atOnce = exchange(socket, request, media);
      ASSERT_TRUE(atOnce);
      EXPECT_EQ(wire::BindingPhaseOf(*atOnce), wire::BindingPhase::AtOnce);
      EXPECT_EQ(wire::BindingGranted(*atOnce), granted);
      EXPECT_GE(wire::BindingMaxDelay(*atOnce), wire::BindingDelay(*atOnce));
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(5s), 0);
  }
  std::filesystem::remove_all(dir);
}

// -max-binding-delay 0 turns the binding test off: the server starts,
// shows no room for late answers in its metrics, and ignores a binding
// request as a server without the test does, while still answering hellos.
// The file it leaves at exit has the counts of what came just before.
TEST(ServerProcess, MaxBindingDelayZeroIsAServerWithoutTheBindingTest) {
  std::string dir = (std::filesystem::temp_directory_path() / "kx-main-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string metrics = dir + "/metrics.prom";
  const auto address = asio::ip::make_address_v4("127.0.47.1");
  auto server =
      startServer({"-listen", address.to_string(), "-sip-port", "0", "-alternate-port", "0",
                   "-media-port", "0", "-metrics-file", metrics, "-max-binding-delay", "0"});
  const std::string banner = server.StderrUntil("\n", 5s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
  const udp::endpoint media(address, static_cast<std::uint16_t>(std::stoi(m[1])));
  const std::string atStart = readFile(metrics);
  for (std::string_view line : {"\nkestralux_test_server_max_bindings_pending 0\n",
                                "\nkestralux_test_server_max_bindings_pending_per_address 0\n"}) {
    EXPECT_NE(atStart.find(line), std::string::npos) << line << atStart;
  }

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(address, 0));
  auto request = wire::NewBinding(wire::MediaBindingRequest, 93);
  wire::SetBindingDelay(request, 1);
  socket.send_to(asio::buffer(request), media);
  // Answered in order on one socket: the first reply is the hello's.
  const auto reply = exchange(socket, wire::NewMedia(wire::MediaHello, 93), media);
  ASSERT_TRUE(reply);
  EXPECT_EQ(wire::ParseMedia(*reply)->Kind, wire::MediaHelloReply);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
  const std::string atExit = readFile(metrics);
  for (std::string_view line :
       {"\nkestralux_test_server_datagrams_ignored_total{reason=\"malformed\"} 1\n",
        "\nkestralux_test_server_hello_replies_total{result=\"granted\"} 1\n",
        "\nkestralux_test_server_binding_replies_total{phase=\"grant\"} 0\n"}) {
    EXPECT_NE(atExit.find(line), std::string::npos) << line << atExit;
  }
  std::filesystem::remove_all(dir);
}

// SIGTERM drains the server: a stream in flight is echoed to its end and
// its statistics answered, a new hello is told there is no room, and the
// server exits once the session has ended, long before the drain's limit.
TEST(ServerProcess, DrainsOnSIGTERMUntilTheLastSessionHasEnded) {
  const auto address = asio::ip::make_address_v4("127.0.46.1");
  auto server = startServer({"-listen", address.to_string(), "-sip-port", "0", "-alternate-port",
                             "0", "-media-port", "0"});
  const std::string banner = server.StderrUntil("\n", 5s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
  const udp::endpoint media(address, static_cast<std::uint16_t>(std::stoi(m[1])));

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(address, 0));
  const std::uint64_t session = 61;
  ASSERT_NO_FATAL_FAILURE(openSession(socket, session, media));
  const auto hello = exchange(socket, wire::NewMedia(wire::MediaHello, session), media);
  ASSERT_TRUE(hello);
  server.Signal(SIGTERM);
  ASSERT_NE(server.StderrUntil("draining", 5s).find("SIGTERM: draining, sessions open: 1;"),
            std::string::npos);

  udp::socket other(io, udp::endpoint(address, 0));
  const auto refused = exchange(other, wire::NewMedia(wire::MediaHello, 62), media);
  ASSERT_TRUE(refused);
  EXPECT_EQ(wire::MediaRateLimit(*refused), 0);
  EXPECT_EQ(wire::MediaDurationLimit(*refused), 0);
  for (std::uint32_t seq = 1; seq < 50; ++seq) {
    auto data = wire::NewMedia(wire::MediaData, session);
    wire::SetMediaToken(data, wire::MediaToken(*hello));
    wire::SetMediaSeq(data, seq);
    const auto echo = exchange(socket, data, media);
    ASSERT_TRUE(echo) << seq;
    EXPECT_EQ(wire::MediaServerCount(*echo), seq + 1);
  }
  auto request = wire::NewMedia(wire::MediaStatsRequest, session);
  wire::SetMediaToken(request, wire::MediaToken(*hello));
  const auto counts = exchange(socket, request, media);
  ASSERT_TRUE(counts);
  EXPECT_EQ(wire::MediaReceivedCount(*counts), 50u);

  // Done 2 s after its statistics, found by the next sweep a second later.
  EXPECT_EQ(server.Wait(10s), 0);
  const std::string log = server.StderrUntil("drained", 1s);
  EXPECT_NE(log.find(" packets=50 duplicates=0 "), std::string::npos) << log;
  EXPECT_NE(log.find("end=done\ndrained: stopping, sessions open: 0\n"), std::string::npos) << log;
}

// An operator reading -h learns each number's range, how the program ends
// and how it is started, under the name it is typed as.
TEST(ServerProcess, HelpGivesEveryNumberItsRange) {
  auto p = startServer({"-h"});
  EXPECT_EQ(p.Wait(5s), 0);
  const std::string help = p.StderrUntil("Examples:", 1s);
  EXPECT_TRUE(help.starts_with("Usage: kestralux-test-server [options]\n")) << help;
  const std::regex entry(R"(\n  -([a-z-]+) int\n    \t([^\n]*))");
  int numbers = 0;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), entry);
       it != std::sregex_iterator(); ++it) {
    ++numbers;
    EXPECT_TRUE(std::regex_search((*it)[2].str(), std::regex(R"(\b\d+ to \d+\b)")))
        << "-" << (*it)[1] << ": " << (*it)[2];
  }
  EXPECT_GE(numbers, 10);
  EXPECT_NE(help.find("\nExit status:\n  0  "), std::string::npos) << help;
  EXPECT_NE(help.find("\nExamples:\n  kestralux-test-server\n"), std::string::npos) << help;
}

// Moves this test's process, one thread so far, into a network namespace of
// its own with its loopback up, where it may add addresses that touch
// nothing else. False where that is not allowed (not root).
bool ownNetwork() {
  return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

// A server told to listen on an address the host does not have yet (a
// floating address, or one DHCP has still to give) starts, says so, and once
// the address appears answers SIP and media there, from that address.
TEST(ServerProcess, AnswersOnAListenAddressThatAppearsAfterItStarted) {
  if (!ownNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
  const auto address = asio::ip::make_address_v4("192.0.2.10");
  auto server = startServer({"-listen", address.to_string()});
  EXPECT_EQ(server.StderrUntil("once it is\n", 5s),
            "listening on 192.0.2.10: SIP 5060 and 15060, media 16000\n"
            "listen address 192.0.2.10 is not on this host yet: answering there once it is\n");
  ASSERT_EQ(std::system("ip address add 192.0.2.10/32 dev lo"), 0);

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto probe = wire::TestProbe("OPTIONS", "late-address");
  probe.LocalIP = {127, 0, 0, 1};
  probe.LocalPort = socket.local_endpoint().port();
  const auto request = *wire::BuildSIPProbe(probe);
  // Each reply must leave from the address it was sent to: a client, and
  // any NAT on its way, takes no other.
  const auto answer = [&](std::span<const std::uint8_t> datagram, std::uint16_t port) {
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(address, port));
    std::vector<std::uint8_t> reply;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return reply;
    reply.resize(65536);
    udp::endpoint from;
    reply.resize(socket.receive_from(asio::buffer(reply), from));
    EXPECT_EQ(from, udp::endpoint(address, port));
    return reply;
  };
  const auto sip = answer(request, 5060);
  const auto msg = wire::ParseSIP(sip);
  ASSERT_TRUE(msg);
  const auto echo = wire::ParseSIPEcho(msg->Body);
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->Payload, request);
  const auto hello = wire::ParseMedia(answer(wire::NewMedia(wire::MediaHello, 64), 16000));
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->Kind, wire::MediaHelloReply);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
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
      {{"-max-binding-delay", "3601"}, 2, "-max-binding-delay must be between 0 and 3600\n"},
      {{"-max-binding-delay", "-1"}, 2, "-max-binding-delay must be between 0 and 3600\n"},
      {{"-max-bindings-pending", "0"}, 2, "-max-bindings-pending must be between 1 and 1000000\n"},
      {{"-max-bindings-pending", "1000001"},
       2,
       "-max-bindings-pending must be between 1 and 1000000\n"},
      {{"-max-bindings-pending-per-address", "0"},
       2,
       "-max-bindings-pending-per-address must be between 1 and 1000000\n"},
      {{"-max-bindings-pending-per-address", "1000001"},
       2,
       "-max-bindings-pending-per-address must be between 1 and 1000000\n"},
      {{"-max-sessions-per-address", "0"},
       2,
       "-max-sessions-per-address must be between 1 and 100000\n"},
      {{"-workers", "65"}, 2, "-workers must be between 0 and 64\n"},
      {{"-max-load-mbps", "100001"}, 2, "-max-load-mbps must be between 0 and 100000\n"},
      {{"-max-load-mbps", "-1"}, 2, "-max-load-mbps must be between 0 and 100000\n"},
      {{"-max-load-sessions", "0"}, 2, "-max-load-sessions must be between 1 and 100\n"},
      {{"-max-load-sessions", "101"}, 2, "-max-load-sessions must be between 1 and 100\n"},
      {{"-listen", "127.0.0.45", "-sip-port", "0", "-alternate-port", "0", "-media-port", "0",
        "-metrics-file", "/nonexistent/metrics.prom"},
       2,
       "-metrics-file: cannot write /nonexistent/metrics.prom: No such file or directory\n"},
      {{"extra"}, 2, "unexpected argument: extra\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage: kestralux-test-server [options]\n"},
      {{"-h"}, 0, "Usage: kestralux-test-server [options]\n"},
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
