// The built program interrupted as a person would with Ctrl+C, against the
// built test server on loopback. Every port is one the system chose.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "testing/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

using kestralux::ChildProcess;

// Whether a datagram that begins with `prefix` arrives on `socket` within
// `timeout`; the ones before it are read and dropped.
bool awaitDatagram(udp::socket& socket, std::string_view prefix,
                   std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::vector<char> buf(65536);
  while (Clock::now() < end) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const std::size_t n = socket.receive(asio::buffer(buf));
    if (std::string_view(buf.data(), n).starts_with(prefix)) return true;
  }
  return false;
}

// The test server with its media port, and SIP ports that take every probe
// and answer none: held by the test, no server behind them.
class Interrupted : public testing::Test {
 protected:
  void SetUp() override {
    const std::string banner = server_.StderrUntil("\n", 5s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(media (\d+)\n)"))) << banner;
    mediaPort_ = m[1];
  }

  ChildProcess startClient() {
    return ChildProcess({KX_CLIENT_BINARY, "-json", "-no-pause", "-duration", "5", "-server",
                         "127.0.0.1", "-sip-port", std::to_string(sip_.local_endpoint().port()),
                         "-alternate-port", std::to_string(alt_.local_endpoint().port()),
                         "-media-port", mediaPort_, "-source-port", "0"});
  }

  ChildProcess server_{{KX_SERVER_BINARY, "-listen", "127.0.0.1", "-sip-port", "0",
                        "-alternate-port", "0", "-media-port", "0", "-workers", "1"}};
  std::string mediaPort_;
  asio::io_context io_;
  udp::socket sip_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket alt_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(Interrupted, WhileTheTestsRunNothingIsReported) {
  ChildProcess client = startClient();
  ASSERT_TRUE(awaitDatagram(sip_, "OPTIONS ", 10s));
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(10s), 2);
  EXPECT_EQ(client.Out(), "");
  EXPECT_EQ(client.Err(), "Network test could not complete: it was stopped before it finished\n");
}

TEST_F(Interrupted, AfterTheMediaTestTheFindingsSoFarAreReported) {
  ChildProcess client = startClient();
  // The first REGISTER goes out when the OPTIONS probes have waited out
  // their 7.5 s; by then the media test of 5 s, its second for late echoes
  // and the server's counts are over, by the program's own clock.
  ASSERT_TRUE(awaitDatagram(sip_, "REGISTER ", 20s));
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(10s), 1);  // the severity of sip-blocked: "fail"
  EXPECT_EQ(client.Err(), "");
  const auto report = nlohmann::json::parse(client.Out(), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << client.Out();
  EXPECT_EQ(report["media"]["verdict"], "quality-good");
  EXPECT_EQ(report["sip"]["verdict"], "sip-blocked");
  EXPECT_EQ(report["overall"]["verdict"], "sip-blocked");
  // Where the SIP test stood: OPTIONS waited out, INVITE never sent.
  for (const auto& probe : report["sip"]["probes"]) {
    SCOPED_TRACE(probe["id"].get<std::string>());
    EXPECT_EQ(probe["result"], "no-reply");
    if (probe["method"] == "OPTIONS") {
      EXPECT_EQ(probe["attempts"], 4);
    } else if (probe["method"] == "INVITE") {
      EXPECT_EQ(probe["attempts"], 0);
    }
  }
}

}  // namespace
