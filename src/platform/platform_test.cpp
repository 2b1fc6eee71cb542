#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace kestralux::platform {
namespace {

// What the console's process list call answers, for the rule to read.
std::uint32_t gCount = 0;
std::uint32_t gRoom = 0;
std::uint32_t stubList(std::uint32_t* ids, std::uint32_t count) {
  gRoom = count;
  for (std::uint32_t i = 0; i < std::min(count, gCount); ++i) ids[i] = 100 + i;
  return gCount;
}

TEST(SoleConsoleProcess, OnlyWhenTheConsoleHasThisProcessAlone) {
  const struct {
    std::uint32_t count;
    bool sole;
  } rows[] = {
      {0, false},  // no console, or the call failed
      {1, true},   // started by a double click: the window closes with us
      {2, false},  // a shell shares the window
      {3, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    gCount = row.count;
    EXPECT_EQ(soleConsoleProcess(stubList), row.sole);
    EXPECT_EQ(gRoom, 2u);
  }
  EXPECT_FALSE(soleConsoleProcess(nullptr));
}

TEST(Interfaces, ListTheLoopbackAddress) {
  const auto list = Interfaces();
  ASSERT_TRUE(list);
  const std::vector<std::uint8_t> loopback = {127, 0, 0, 1};
  const bool found = std::ranges::any_of(*list, [&](const Interface& i) {
    return !i.names.empty() && std::ranges::find(i.addresses, loopback) != i.addresses.end();
  });
  EXPECT_TRUE(found);
}

TEST(IsConnectionRefused, PortUnreachableOnAConnectedSocket) {
  using asio::ip::udp;
  asio::io_context io;
  udp::endpoint closed;
  {
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = s.local_endpoint();
  }
  udp::socket s(io, udp::v4());
  s.connect(closed);
  s.send(asio::buffer("hello", 5));
  // The system's answer arrives on the next receive (or send).
  std::array<char, 16> buf{};
  asio::error_code ec = asio::error::timed_out;
  s.async_receive(asio::buffer(buf), [&](asio::error_code e, std::size_t) { ec = e; });
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(IsConnectionRefused(ec)) << ec.message();
  EXPECT_FALSE(IsConnectionRefused(asio::error::operation_aborted));
  EXPECT_FALSE(IsConnectionRefused(asio::error::timed_out));
  EXPECT_FALSE(IsConnectionRefused({}));
}

// A datagram sent under a mark is read with that mark, and one longer than
// the buffer is refused, not read cut short. Linux sets and reads every
// mark; elsewhere (Windows without administrator rights, Wine) the system
// may decline either, and then says so instead of telling a wrong mark.
TEST(Marks, ADatagramArrivesWithTheMarkItWasSentUnder) {
  using asio::ip::udp;
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.61.4"), 0));
  const bool reads = ReceiveMarks(static_cast<std::uintptr_t>(receiver.native_handle()));
  const bool onLinux = std::string(BuildOS()) == "linux";
  if (onLinux) {
    EXPECT_TRUE(reads);
  }
  std::array<std::uint8_t, 8> buffer{};
  for (const std::uint8_t dscp : {46, 34, 24, 0}) {
    SCOPED_TRACE(int{dscp});
    udp::socket sender(io, udp::v4());
    sender.connect(receiver.local_endpoint());
    const auto mark = OutgoingMark::Set(static_cast<std::uintptr_t>(sender.native_handle()), dscp);
    if (onLinux) {
      EXPECT_EQ(mark.Sent(), dscp);
    }
    sender.send(asio::buffer("mark", 4));
    sender.send(asio::buffer("far too long", 12));
    receiver.wait(udp::socket::wait_read);
    const auto got = ReceiveMarked(static_cast<std::uintptr_t>(receiver.native_handle()), buffer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got->size), "mark");
    if (reads && mark.Sent()) {
      EXPECT_EQ(got->dscp, mark.Sent());
    } else if (!reads) {
      EXPECT_EQ(got->dscp, std::nullopt);
    }
    receiver.wait(udp::socket::wait_read);
    const auto tooLong =
        ReceiveMarked(static_cast<std::uintptr_t>(receiver.native_handle()), buffer);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), asio::error::message_size);
  }
}

// Where the system stamps arrivals (Linux), a datagram read with its mark
// also tells when it came, both together, on the calendar clock; without
// asking, it tells nothing.
TEST(Marks, ADatagramTellsItsArrivalWhenAskedBesideItsMark) {
  using asio::ip::udp;
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.61.5"), 0));
  const auto handle = static_cast<std::uintptr_t>(receiver.native_handle());
  udp::socket sender(io, udp::v4());
  sender.connect(receiver.local_endpoint());
  std::array<std::uint8_t, 8> buffer{};
  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  sender.send(asio::buffer("plain", 5));
  receiver.wait(udp::socket::wait_read);
  const auto plain = ReceiveMarked(handle, buffer);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->arrived, std::nullopt);

  const bool stamps = ReceiveArrivalTimes(handle);
  if (std::string(BuildOS()) == "linux") {
    EXPECT_TRUE(stamps);
    EXPECT_TRUE(ReceiveMarks(handle));
  }
  const std::int64_t before = wall();
  sender.send(asio::buffer("stamped", 7));
  receiver.wait(udp::socket::wait_read);
  const std::int64_t after = wall();
  const auto got = ReceiveMarked(handle, buffer);
  ASSERT_TRUE(got);
  if (!stamps) {
    EXPECT_EQ(got->arrived, std::nullopt);
    return;
  }
  ASSERT_TRUE(got->arrived);
  EXPECT_GE(*got->arrived, before);
  EXPECT_LE(*got->arrived, after);
  EXPECT_EQ(got->dscp, 0);
}

}  // namespace
}  // namespace kestralux::platform
