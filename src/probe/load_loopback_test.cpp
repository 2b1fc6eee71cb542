// The busy-line test against the test server in this process, on loopback
// (127.0.81.N, ports the system chooses), where nothing limits the line:
// only the ways it ends without measuring anything are run here, each well
// within seconds; the phases themselves run end to end in the namespace lab.
#include <array>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "probe/load.hpp"
#include "probe/testing.hpp"
#include "server/answer_wrapper.hpp"
#include "server/server.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Offers the load test in the hello replies of a server that does not take
// it, for a stand-in load side of the test's own.
class OfferInFront final : public server::AnswerWrapper {
 public:
  server::PortAnswer Wrap(server::PortRole role, server::PortAnswer answer) override {
    if (role != server::PortRole::Media) return answer;
    return [answer = std::move(answer)](std::span<const std::uint8_t> datagram, wire::AddrPort from,
                                        std::uint32_t to, std::optional<std::uint8_t> dscp,
                                        std::span<std::uint8_t> out) -> server::Reply {
      server::Reply reply = answer(datagram, from, to, dscp, out);
      const auto header = wire::ParseMedia(out.first(reply.Size));
      if (header && header->Kind == wire::MediaHelloReply && wire::MediaRateLimit(out) > 0) {
        wire::SetMediaLoadOffer(out, 100);
      }
      return reply;
    };
  }
};

// The busy-line test against a server on `address`: its load side off, and
// with `refuseWith` a stand-in on the media port's number that answers
// every opening with that refusal. Nothing when the test did not end.
std::optional<loadOutput> loadAgainst(const char* address,
                                      std::optional<wire::LoadStatus> refuseWith) {
  asio::io_context io{1};
  server::Config sc;
  sc.Listen = asio::ip::make_address_v4(address);
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  sc.MaxLoadMbps = 0;
  OfferInFront offer;
  auto started = refuseWith ? server::Server::Start(io, sc, offer) : server::Server::Start(io, sc);
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return std::nullopt;
  const std::uint16_t port = (*started)->MediaPort();

  tcp::acceptor refusing(io);
  int refused = 0;
  if (refuseWith) {
    refusing.open(tcp::v4());
    refusing.bind({sc.Listen, port});
    refusing.listen();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (true) {
            auto [ec, socket] = co_await refusing.async_accept(tupled);
            if (ec) co_return;
            std::array<std::uint8_t, wire::kLoadRecordSize> record{};
            auto [readFailed, n] = co_await asio::async_read(socket, asio::buffer(record), tupled);
            const auto header = wire::CheckLoad(record);
            if (readFailed || !header) continue;
            wire::WriteLoad(record, wire::MediaLoadReply, header->Session);
            wire::SetLoadReply(record, *refuseWith, 0);
            co_await asio::async_write(socket, asio::buffer(record), tupled);
            ++refused;
          }
        },
        asio::detached);
  }

  Context ctx(io.get_executor(), SystemEnv());
  const Config config = defaults(ShortRun(address, 0, 0, port));
  const endpoint to{sc.Listen.to_bytes(), 0, 0, port};
  std::optional<loadOutput> out;
  EXPECT_TRUE(RunCoroutine(
      io, ctx, [&](Context&) -> asio::awaitable<void> { out = co_await loadRun(ctx, to, config); },
      {.bound = 30s, .drain = false}));
  asio::error_code ignored;
  refusing.close(ignored);
  (*started)->Stop();
  if (refuseWith) {
    EXPECT_GT(refused, 0);
  }
  return out;
}

TEST(LoadRun, AServerThatOffersNoLoadIsSaidSoAtOnce) {
  const auto out = loadAgainst("127.0.81.1", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->err);
  EXPECT_FALSE(out->report.Supported);
  EXPECT_EQ(out->report.Detail, "test server does not support the test");
  EXPECT_TRUE(out->report.Phases.empty());
  EXPECT_EQ(out->report.Verdict, "");
}

// Refused load connections are the server's business: the test says it is
// busy and grades nothing, however the line fared.
TEST(LoadRun, ARefusedLoadIsTheServerBeingBusy) {
  const auto out = loadAgainst("127.0.81.2", wire::LoadStatus::TooMany);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->err);
  EXPECT_TRUE(out->report.Supported);
  EXPECT_EQ(out->report.Detail, "test server busy");
  EXPECT_TRUE(out->report.Phases.empty());
  EXPECT_FALSE(out->report.Grade.Up);
  EXPECT_EQ(out->report.Verdict, "");
}

}  // namespace
}  // namespace kestralux::probe
