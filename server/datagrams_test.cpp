// Built twice: with the system's batch calls and with one call per datagram,
// so the path kept for systems without recvmmsg is tested here too.
#include "server/datagrams.hpp"

#include "platform/platform.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace kestralux::server {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The vector holds the text without a terminating zero, so a datagram's size is the length of its
// text.
Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The client sockets block on receive, so each read is preceded by this wait: a datagram that
// never comes fails the test after two seconds instead of hanging it.
bool readable(udp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// The server's side: every local address, a port the system chose.
struct Fixture {
  // Declared before the sockets that use it, so it is built first and destroyed last.
  asio::io_context io;
  udp::socket server{io, udp::endpoint(udp::v4(), 0)};
  // Binding to port 0 lets the system choose; the number exists only once the socket is bound, so
  // it is read back from there.
  std::uint16_t port = server.local_endpoint().port();

  Fixture() {
    // Receive needs a non-blocking socket: one test below calls it with nothing waiting and
    // expects 0 at once.
    server.non_blocking(true);
    // Without this, Received().to would be any() and a reply could not be given the address its
    // request reached.
    EXPECT_TRUE(Datagrams::EnableDestination(server.native_handle()));
  }

  // Bound to a definite address rather than to every one, so local_endpoint() is exactly what the
  // server sees as the sender.
  udp::socket client() {
    return udp::socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }

  udp::endpoint at(const char* address) const { return {asio::ip::make_address_v4(address), port}; }
};

TEST(Datagrams, EachReplyLeavesFromTheAddressItsRequestReached) {
  Fixture f;
  auto a = f.client(), b = f.client();
  a.send_to(asio::buffer(bytes("one")), f.at("127.0.0.81"));
  b.send_to(asio::buffer(bytes("two")), f.at("127.0.0.82"));
  // One waiting datagram is enough for this to hold; the count of 2 below relies on the second
  // being queued by then too.
  ASSERT_TRUE(readable(f.server));

  Datagrams batch(64);
  ASSERT_EQ(batch.Receive(f.server.native_handle()), 2U);
  ASSERT_EQ(batch.Count(), 2U);
  const udp::endpoint clients[] = {a.local_endpoint(), b.local_endpoint()};
  const char* reached[] = {"127.0.0.81", "127.0.0.82"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto in = batch.Received(i);
    EXPECT_EQ(in.from, clients[i]);
    EXPECT_EQ(in.to.to_string(), reached[i]);
    const std::string reply = "re:" + std::string(in.data.begin(), in.data.end());
    // Room() is asked for again for each reply, since Queue moves it on. The request's bytes stay
    // readable meanwhile: incoming and outgoing data have separate buffers.
    std::copy(reply.begin(), reply.end(), batch.Room().begin());
    batch.Queue(reply.size(), in.from, in.to);
  }
  batch.Send(f.server.native_handle());

  const std::pair<udp::socket*, const char*> expected[] = {{&a, "re:one"}, {&b, "re:two"}};
  for (std::size_t i = 0; i < 2; ++i) {
    auto& [socket, text] = expected[i];
    ASSERT_TRUE(readable(*socket));
    char buf[64];
    udp::endpoint sender;
    const std::size_t n = socket->receive_from(asio::buffer(buf), sender);
    EXPECT_EQ(std::string(buf, n), text);
    // The server socket is bound to every address, so this sender comes from the address given to
    // Queue, not from the socket's own binding.
    EXPECT_EQ(sender, f.at(reached[i]));
  }
}

// 37 datagrams against a batch of 32 give rounds of 32, 5 and 0.
TEST(Datagrams, ABatchStopsAtItsSizeAndDropsWhatWasCutShort) {
  Fixture f;
  auto c = f.client();
  constexpr std::size_t kSize = 100;
  constexpr std::size_t kSent = Datagrams::kBatch + 5;
  // Each datagram is filled with its own index, so the first byte tells which one it was and in
  // what order it came.
  for (std::size_t i = 0; i < kSent; ++i) {
    // The fourth is one byte longer than the room for it.
    Bytes d(i == 3 ? kSize + 1 : 8, static_cast<std::uint8_t>(i));
    c.send_to(asio::buffer(d), f.at("127.0.0.83"));
  }
  ASSERT_TRUE(readable(f.server));
  Datagrams batch(kSize);
  std::vector<int> seen;
  // Receive counts what arrived and Count() what was kept: in the first round 32 arrive and 31
  // stay, as the fourth has 101 bytes for a room of 100.
  const std::size_t counts[] = {Datagrams::kBatch, 5, 0};
  const std::size_t kept[] = {Datagrams::kBatch - 1, 5, 0};
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(batch.Receive(f.server.native_handle()), counts[round]);
    ASSERT_EQ(batch.Count(), kept[round]);
    for (std::size_t i = 0; i < batch.Count(); ++i) {
      const auto in = batch.Received(i);
      // The span covers the 8 bytes that arrived, not the 100 there is room for.
      ASSERT_EQ(in.data.size(), 8U);
      seen.push_back(in.data[0]);
    }
  }
  // The 36 indices from 0 to 36 without 3, in sending order across both batches.
  std::vector<int> expected;
  for (std::size_t i = 0; i < kSent; ++i) {
    if (i != 3) expected.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(seen, expected);
}

TEST(Datagrams, AReplyTheSystemRefusesIsLostAloneAndTheRestGo) {
  Fixture f;
  auto c = f.client();
  const auto to = c.local_endpoint();
  const auto from = asio::ip::make_address_v4("127.0.0.84");
  Datagrams batch(16);
  // Replies may be queued with nothing received, as long as there are no more than kBatch. Sent()
  // then goes by the order of queueing, so the refused one is 1.
  for (const std::uint16_t port : {to.port(), std::uint16_t{0}, to.port()}) {
    // Port 0 cannot be sent to.
    batch.Room()[0] = port == 0 ? 'x' : 'a';
    batch.Queue(1, udp::endpoint(to.address(), port), from);
  }
  batch.Send(f.server.native_handle());
  EXPECT_TRUE(batch.Sent(0));
  EXPECT_FALSE(batch.Sent(1));
  EXPECT_TRUE(batch.Sent(2));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(readable(c));
    char buf[8];
    udp::endpoint sender;
    EXPECT_EQ(c.receive_from(asio::buffer(buf), sender), 1U);
    EXPECT_NE(buf[0], 'x');
    EXPECT_EQ(sender, udp::endpoint(from, f.port));
  }
  // Non-blocking, so an empty queue shows as would_block. That proves there is no third datagram:
  // the refused reply did not go, and neither of the others went twice.
  c.non_blocking(true);
  char buf[8];
  asio::error_code ec;
  c.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// A datagram sent to a broadcast address reaches every socket of the port
// on every address, and no reply can leave from that address: it is
// dropped, and told apart from one that was cut short.
TEST(Datagrams, WhatWasSentToABroadcastAddressIsDropped) {
  Fixture f;
  auto c = f.client();
  // The system refuses to send to a broadcast address from a socket without this option.
  c.set_option(asio::socket_base::broadcast(true));
  c.send_to(asio::buffer(bytes("all")), f.at("127.255.255.255"));
  c.send_to(asio::buffer(bytes("one")), f.at("127.0.0.86"));
  ASSERT_TRUE(readable(f.server));
  Datagrams batch(64);
  // Both count as arrived, so a caller can still tell a full batch from a drained socket.
  // Received() runs over the kept ones alone, which puts "one" at index 0 although it came second.
  ASSERT_EQ(batch.Receive(f.server.native_handle()), 2U);
  EXPECT_EQ(batch.NotUnicast(), 1U);
  ASSERT_EQ(batch.Count(), 1U);
  EXPECT_EQ(std::string(batch.Received(0).data.begin(), batch.Received(0).data.end()), "one");
}

// The mark each datagram arrived with is told beside it, and a reply leaves
// with the mark it was queued with, also beside the address it leaves from
// (both control messages at once), or unmarked when given none.
TEST(Datagrams, MarksAreReadOnArrivalAndSetPerReply) {
  Fixture f;
  ASSERT_TRUE(Datagrams::EnableMarks(f.server.native_handle()));
  auto ef = f.client(), plain = f.client();
  // The mark is the upper six bits of the TOS byte: 46 << 2 is 184 on the wire and comes back from
  // Received() as 46.
  ef.set_option(asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>(46 << 2));
  for (udp::socket* s : {&ef, &plain}) {
    ASSERT_TRUE(platform::ReceiveMarks(static_cast<std::uintptr_t>(s->native_handle())));
  }
  ef.send_to(asio::buffer(bytes("ef")), f.at("127.0.61.1"));
  plain.send_to(asio::buffer(bytes("plain")), f.at("127.0.61.1"));
  ASSERT_TRUE(readable(f.server));
  Datagrams batch(64);
  ASSERT_EQ(batch.Receive(f.server.native_handle()), 2U);
  ASSERT_EQ(batch.Count(), 2U);
  EXPECT_EQ(batch.Received(0).dscp, 46);
  EXPECT_EQ(batch.Received(1).dscp, 0);

  const struct {
    udp::socket* to;
    const char* from;
    std::optional<std::uint8_t> dscp;
    std::uint8_t arrived;
  } replies[] = {
      {&ef, "127.0.61.1", 34, 34},
      {&plain, "0.0.0.0", 24, 24},
      {&ef, "127.0.61.1", std::nullopt, 0},
  };
  for (const auto& r : replies) {
    batch.Room()[0] = 'r';
    batch.Queue(1, r.to->local_endpoint(), asio::ip::make_address_v4(r.from), r.dscp);
  }
  batch.Send(f.server.native_handle());
  // ef gets two replies and they are read in queue order, 34 before 0, so a mark carried over from
  // one reply to a later one would show here.
  for (const auto& r : replies) {
    ASSERT_TRUE(readable(*r.to));
    std::array<std::uint8_t, 64> data{};
    const auto got =
        platform::ReceiveMarked(static_cast<std::uintptr_t>(r.to->native_handle()), data);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(data.begin(), data.begin() + got->size), "r");
    EXPECT_EQ(got->dscp, r.arrived);
  }
}

// In::arrival is wall-clock time since 1970, so the bounds must come from system_clock; a steady
// clock has another origin.
std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With the destination and the mark asked for as well, as on the media port:
// the three control messages fit together.
TEST(Datagrams, ArrivalTimesAreTheSystemsWhenAskedFor) {
  // Each pass has its own socket, since an option once set would stay on for the next pass.
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    Fixture f;
    ASSERT_TRUE(Datagrams::EnableMarks(f.server.native_handle()));
    if (asked) {
      ASSERT_TRUE(Datagrams::EnableArrivalTimes(f.server.native_handle()));
    }
    auto client = f.client();
    // Read before sending, and its counterpart after Receive, so the system's stamp must fall
    // between the two.
    const std::int64_t before = wallNow();
    client.send_to(asio::buffer(bytes("stamped")), f.at("127.0.62.1"));
    ASSERT_TRUE(readable(f.server));
    Datagrams batch(64);
    ASSERT_EQ(batch.Receive(f.server.native_handle()), 1U);
    const std::int64_t after = wallNow();
    ASSERT_EQ(batch.Count(), 1U);
    const auto in = batch.Received(0);
    EXPECT_EQ(in.to, asio::ip::make_address_v4("127.0.62.1"));
    EXPECT_EQ(in.dscp, 0);
    if (!asked) {
      // Nothing rather than a zero time, and the pass ends here because the checks below
      // dereference the value.
      EXPECT_EQ(in.arrival, std::nullopt);
      continue;
    }
    ASSERT_TRUE(in.arrival);
    EXPECT_GE(*in.arrival, before);
    EXPECT_LE(*in.arrival, after);
  }
}

}  // namespace
}  // namespace kestralux::server
