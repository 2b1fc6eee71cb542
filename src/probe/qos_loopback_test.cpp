// The marks test against the test server in this process, on loopback
// (127.0.61.N, ports the system chooses), where the system keeps every mark
// each way: a path that clears, rewrites or drops one is staged in front of
// the server's media port, where the mark a datagram arrived with and the
// one its answer leaves with pass through.
#include <functional>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "probe/ids.hpp"
#include "probe/qos.hpp"
#include "probe/testing.hpp"
#include "server/answer_wrapper.hpp"
#include "server/server.hpp"
#include "wire/media.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;

// What the path does to one datagram to the media port and its answer: it
// may change the mark it arrives with, and the answer (its mark among it);
// false drops the datagram before the server sees it.
struct Path {
  std::function<bool(std::optional<std::uint8_t>& arrives)> up;
  std::function<void(std::span<std::uint8_t> answer, server::Reply& reply)> down;
};

class PathInFront final : public server::AnswerWrapper {
 public:
  explicit PathInFront(Path path) : path_(std::move(path)) {}
  server::PortAnswer Wrap(server::PortRole role, server::PortAnswer answer) override {
    if (role != server::PortRole::Media) return answer;
    return [path = path_, answer = std::move(answer)](
               std::span<const std::uint8_t> datagram, wire::AddrPort from, std::uint32_t to,
               std::optional<std::uint8_t> dscp, std::span<std::uint8_t> out) -> server::Reply {
      if (path.up && !path.up(dscp)) return {};
      server::Reply reply = answer(datagram, from, to, dscp, out);
      if (path.down && reply.Size > 0) path.down(out.first(reply.Size), reply);
      return reply;
    };
  }

 private:
  Path path_;
};

bool isEcho(std::span<const std::uint8_t> d) {
  const auto header = wire::ParseMedia(d);
  return header && header->Kind == wire::MediaEcho;
}

// The marks test's streams (300 ms each) against a test server on
// `address` with `path` in front of its media port; nothing when they did
// not end.
std::optional<qosOutput> qosThrough(const char* address, Path path) {
  asio::io_context io{1};
  server::Config sc;
  sc.Listen = asio::ip::make_address_v4(address);
  sc.SIPPort = sc.AlternatePort = sc.MediaPort = 0;
  PathInFront inFront(std::move(path));
  auto started = server::Server::Start(io, sc, inFront);
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return std::nullopt;
  Context ctx(io.get_executor(), SystemEnv());
  Config config = defaults(ShortRun(address, 0, 0, (*started)->MediaPort()));
  config.QosDuration = 300ms;
  const endpoint to{sc.Listen.to_bytes(), 0, 0, (*started)->MediaPort()};
  std::optional<qosOutput> out;
  EXPECT_TRUE(RunCoroutine(
      io, ctx, [&](Context&) -> asio::awaitable<void> { out = co_await qosRun(ctx, to, config); },
      {.drain = false}));
  (*started)->Stop();
  return out;
}

struct Row {
  const char* name;
  Path path;
  std::string_view efUp, efDown;
  std::optional<std::int64_t> efUpSeen, efDownSeen;
  std::string_view verdict;
};

TEST(QosRun, EachMarkEachWayAgainstTheServerOnLoopback) {
  const Row rows[] = {
      {"a clean path", {}, "kept", "kept", 46, 46, ""},
      {"EF cleared on the way up",
       {.up =
            [](std::optional<std::uint8_t>& dscp) {
              if (dscp == 46) dscp = 0;
              return true;
            }},
       "cleared",
       "kept",
       0,
       46,
       "qos-marks-lost"},
      {"EF rewritten to AF41 on the way back",
       {.down =
            [](std::span<std::uint8_t>, server::Reply& reply) {
              if (reply.Dscp == 46) reply.Dscp = 34;
            }},
       "kept",
       "changed",
       46,
       34,
       "qos-marks-lost"},
      {"EF dropped on the way up",
       {.up = [](std::optional<std::uint8_t>& dscp) { return dscp != 46; }},
       "dropped",
       "not-observable",
       std::nullopt,
       std::nullopt,
       "qos-marks-lost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = qosThrough("127.0.61.2", row.path);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->err);
    const Qos& q = out->report;
    EXPECT_TRUE(q.Supported);
    EXPECT_EQ(q.Detail, "");
    EXPECT_EQ(q.Verdict, row.verdict);
    ASSERT_EQ(q.Marks.size(), 4U);
    EXPECT_EQ(q.Marks[0].Up, row.efUp);
    EXPECT_EQ(q.Marks[0].Down, row.efDown);
    EXPECT_EQ(q.Marks[0].UpSeen, row.efUpSeen);
    EXPECT_EQ(q.Marks[0].DownSeen, row.efDownSeen);
    EXPECT_EQ(q.Marks[0].UpSent, 46);
    EXPECT_EQ(q.Marks[0].Sent, 15);
    for (std::size_t i = 1; i < q.Marks.size(); ++i) {
      const QosMark& m = q.Marks[i];
      SCOPED_TRACE(m.Name);
      EXPECT_EQ(m.Up, "kept");
      EXPECT_EQ(m.Down, "kept");
      EXPECT_EQ(m.UpSeen, m.Dscp);
      EXPECT_EQ(m.DownSeen, m.Dscp);
      EXPECT_EQ(m.Echoed, 15);
      EXPECT_EQ(m.DownAsSeen, 15);
    }
  }
}

// A server that predates the test sends the data packet back with its own
// fields written, the marks fields as the client left them (zero), and
// unmarked: nothing is judged, and nothing reads as a mark cleared.
TEST(QosRun, AServerWithoutTheTestJudgesNothing) {
  const auto out = qosThrough(
      "127.0.61.3", Path{.down = [](std::span<std::uint8_t> answer, server::Reply& reply) {
        if (!isEcho(answer)) return;
        std::fill(answer.begin() + 66, answer.begin() + 70, 0);
        reply.Dscp.reset();
      }});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->report.Supported);
  EXPECT_EQ(out->report.Detail, "test server does not support the test");
  EXPECT_EQ(out->report.Verdict, "");
  for (const QosMark& m : out->report.Marks) {
    EXPECT_EQ(m.Up, "not-observable") << m.Name;
    EXPECT_EQ(m.Down, "not-observable") << m.Name;
    EXPECT_EQ(m.Echoed, 15) << m.Name;
  }
}

}  // namespace
}  // namespace kestralux::probe
