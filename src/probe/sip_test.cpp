/*
 * Exercises the SIP probe from its plain functions up to its socket: labelling and diffing message
 * lines, judging a reply, reading on loopback, and reducing twelve results to a verdict and a port
 * mapping. Replies are built by replyTo from a ReplyShape, and they feed both the parsing tests
 * and the scripted peer of the socket tests. In the socket tests nothing is handled until a helper
 * such as readerCaughtUp or RunCoroutine runs the shared io_context, so sending a datagram and
 * checking its effect need such a call in between. The verdict, drop and mapping tests take their
 * input from plan, whose order of four paths with three results each gives the indexes in their
 * tables their meaning.
 */
#include "probe/sip.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/platform.hpp"
#include "probe/manual_env.hpp"
#include "probe/testing.hpp"
#include "wire/sip_echo.hpp"
#include "wire/testing.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
// Copies by range rather than up to a terminator, so NUL bytes in a datagram survive the
// conversion.
std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

// With the default port 0, a bind lets the system pick a free port, which keeps tests from
// colliding on fixed numbers. make_address_v4 throws on a malformed address, so a typo fails the
// test at once.
udp::endpoint at(std::string_view address, std::uint16_t port = 0) {
  return {asio::ip::make_address_v4(address), port};
}

// ---- Lines and labels -----------------------------------------------------

TEST(ChangeLabel, NamesLinesAsTheReportShowsThem) {
  // Position outranks content: the same Via line is "Request line" at index 0 and "Via" at index
  // 1. A header name keeps the case it was received in, and a line with no usable name before its
  // colon or equals sign falls back to "Line".
  const struct {
    std::string_view line;
    std::size_t index;
    std::string_view label;
  } rows[] = {
      {"INVITE sip:echo@server.com SIP/2.0", 0, "Request line"},
      {"Via: SIP/2.0/UDP 10.0.0.1:5060", 0, "Request line"},
      {"Via: SIP/2.0/UDP 10.0.0.1:5060", 1, "Via"},
      {"contact: <sip:a@b>", 4, "contact"},
      {"X-KX-Pad: xxxx", 9, "X-KX-Pad"},
      {"o=- 1 1 IN IP4 10.0.0.1", 12, "SDP o"},
      {"c=IN IP4 10.0.0.1", 13, "SDP c"},
      {"m=audio 4000 RTP/AVP 0", 14, "SDP m"},
      {"a=", 15, "Line"},
      {"no colon here", 3, "Line"},
      {":starts with a colon", 3, "Line"},
      {"", 20, "Line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(changeLabel(row.line, row.index), row.label);
  }
}

TEST(DiffSIP, ComparesLineByLineWithoutRealigning) {
  // Split at CRLF this gives INVITE at index 0, Via at 1, To at 2, the blank line at 3, v= at 4
  // and c= at 5. The rows below depend on these positions, because lines are paired by index.
  const std::string sent =
      "INVITE sip:echo@s SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\nTo: <sip:echo@s>\r\n\r\n"
      "v=0\r\nc=IN IP4 10.0.0.1\r\n";
  // Either half is enough to set ContainsSeen: the Via row carries the address without port 40000,
  // and the SDP row carries 40000 with a different address.
  const Seen seen{"203.0.113.7", 40000};
  const struct {
    std::string name;
    std::string received;
    std::vector<Change> changes;
  } rows[] = {
      {"unchanged", sent, {}},
      {"via rewritten to the public address",
       [&] {
         std::string r = sent;
         r.replace(r.find("10.0.0.1"), 8, "203.0.113.7");
         return r;
       }(),
       {{"Via", "Via: SIP/2.0/UDP 10.0.0.1:5060", "Via: SIP/2.0/UDP 203.0.113.7:5060", true}}},
      {"SDP connection line carries the public port only",
       [&] {
         std::string r = sent;
         r.replace(r.rfind("10.0.0.1"), 8, "1.2.3.4 40000");
         return r;
       }(),
       {{"SDP c", "c=IN IP4 10.0.0.1", "c=IN IP4 1.2.3.4 40000", true}}},
      {"line changed to something unrelated to the mapping",
       [&] {
         std::string r = sent;
         // The angle brackets matter: the request line also contains sip:echo@s, but without them,
         // so the search lands on the To line.
         r.replace(r.find("<sip:echo@s>"), 12, "<sip:x@y>");
         return r;
       }(),
       {{"To", "To: <sip:echo@s>", "To: <sip:x@y>", false}}},
      // Where the sent line is empty the label comes from the received one.
      {"header inserted after Via shifts the rest",
       "INVITE sip:echo@s SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\nX-ALG: 1\r\n"
       "To: <sip:echo@s>\r\n\r\nv=0\r\nc=IN IP4 10.0.0.1\r\n",
       {{"To", "To: <sip:echo@s>", "X-ALG: 1", false},
        {"To", "", "To: <sip:echo@s>", false},
        {"SDP v", "v=0", "", false},
        {"SDP c", "c=IN IP4 10.0.0.1", "v=0", false},
        {"SDP c", "", "c=IN IP4 10.0.0.1", false}}},
      {"cut short",
       "INVITE sip:echo@s SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\n",
       {{"To", "To: <sip:echo@s>", "", false},
        {"SDP v", "v=0", "", false},
        {"SDP c", "c=IN IP4 10.0.0.1", "", false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A line past the end of either message compares as an empty one. In the "cut short" row the
    // blank line at index 3 therefore matches the absent line and yields no change, leaving three
    // changes for To, v= and c=.
    const auto got = diffSIP(bytes(sent), bytes(row.received), seen);
    // This has to be fatal, since the loop indexes row.changes by the size of got.
    ASSERT_EQ(got.size(), row.changes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Header, row.changes[i].Header);
      EXPECT_EQ(got[i].Sent, row.changes[i].Sent);
      EXPECT_EQ(got[i].Received, row.changes[i].Received);
      EXPECT_EQ(got[i].ContainsSeen, row.changes[i].ContainsSeen);
    }
  }
}

TEST(DiffSIP, ContainsSeenIsFalseWithoutASeenAddress) {
  // The first lines are equal, so the one change is at index 1. With no seen address there is
  // nothing to look for in the received line, and the flag must stay false.
  const auto got = diffSIP(bytes("A\r\nVia: 1.2.3.4"), bytes("A\r\nVia: 5.6.7.8"), std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ContainsSeen);
}

// ---- Replies to one probe ---------------------------------------------------

// How a reply differs from the test server's proper answer.
struct ReplyShape {
  std::string status = "SIP/2.0 200 OK";
  // Two make the reply's To ambiguous for an ACK, which copies it; replyTo gives each its own tag,
  // so the two lines also differ.
  int toHeaders = 1;
  std::vector<std::string> callIDLines{};  // empty: one proper Call-ID line
  std::string echoedProbe{};               // empty: the probe's own ID
  Bytes received{};                        // what the server "received"; empty: what was sent
  // When false the echo record leaves out the copy of the received bytes, so a classifier can
  // still learn that something changed but has no lines to diff.
  bool withCopy = true;
  std::string body{};  // replaces the echo record when not empty
};

// Builds the reply from the probe's own data and bends just what the shape asks for, so that each
// table row tests one deviation. The default shape gives the answer that classifyReply must call
// clean.
Bytes replyTo(const wire::SIPProbe& p, const Bytes& sent, const ReplyShape& shape) {
  std::string head = shape.status + "\r\nVia: SIP/2.0/UDP x\r\n";
  for (int i = 0; i < shape.toHeaders; ++i)
    head += "To: <sip:echo@s>;tag=" + std::to_string(i) + "\r\n";
  if (shape.callIDLines.empty()) {
    head += "Call-ID: " + p.CallID() + "\r\n";
  } else {
    for (const auto& line : shape.callIDLines) head += line + "\r\n";
  }
  // An empty received stands for "arrived as sent", so a shape cannot express a server that
  // received zero bytes.
  const Bytes& received = shape.received.empty() ? sent : shape.received;
  const std::string body =
      !shape.body.empty() ? shape.body
                          : wire::BuildSIPEcho(shape.echoedProbe.empty() ? p.ID : shape.echoedProbe,
                                               wire::AddrPort::FromBytes({203, 0, 113, 7}, 40001),
                                               5060, received, shape.withCopy);
  // Content-Length is taken from the finished body, so replacing the body or dropping the copy
  // still leaves a well-formed message.
  return bytes(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(ClassifyReply, JudgesRepliesAndAcknowledgesInvites) {
  auto invite = wire::TestProbe("INVITE", "invite-s5060-d5060");
  invite.LocalIP = {127, 0, 0, 1};
  const Bytes sent = *wire::BuildSIPProbe(invite);
  Bytes rewritten = sent;
  const std::string via = "127.0.0.1:5060";
  // Both strings are 14 characters long, so the overwrite changes neither the size of the message
  // nor the offset of what follows. Copying a replacement of another length would spill over or
  // leave a remnant.
  std::copy_n("203.0.113.7:40", via.size(), rewritten.begin() + text(sent).find(via));
  // A one-way ALG that rewrites the host of the Call-ID: the server sees,
  // and answers with, the rewritten Call-ID.
  const std::string callIDHost = "@127.0.0.1\r\n";
  std::string callIDRewritten = text(sent);
  // The trailing CRLF in the pattern ties the match to a host that ends its line. Unlike the
  // overwrite above, this replacement makes the message two bytes longer.
  callIDRewritten.replace(callIDRewritten.find(callIDHost), callIDHost.size(), "@203.0.113.7\r\n");
  const std::string rewrittenCallID =
      invite.CallID().substr(0, invite.CallID().find('@')) + "@203.0.113.7";

  const struct {
    std::string name;
    ReplyShape shape;
    std::string_view result;
    // Either 0 or 1: whether ackFor yields a datagram. It is a separate column because it does not
    // follow from the result, as a foreign Call-ID is intercepted yet acknowledged, and two To
    // headers are clean yet not acknowledged.
    int acks;
    bool seen;
    // Counts differences from two sources: the echoed copy against what was sent, and the reply's
    // Call-ID against the probe's. A header changed in the copy plus a Call-ID changed on the way
    // back gives 2; with the copy left out, the Call-ID alone still gives 1.
    std::size_t changes;
  } rows[] = {
      {"proper answer, copy included", {}, kClean, 1, true, 0},
      {"proper answer without the copy", {.withCopy = false}, kClean, 1, true, 0},
      {"rewritten on the way", {.received = rewritten}, kRewritten, 1, true, 1},
      {"rewritten, copy left out",
       {.received = rewritten, .withCopy = false},
       kRewritten,
       1,
       true,
       0},
      {"Call-ID host rewritten one way: judged by the echo",
       {.callIDLines = {"Call-ID: " + rewrittenCallID}, .received = bytes(callIDRewritten)},
       kRewritten,
       1,
       true,
       1},
      // The request arrived whole; a device changed the reply's Call-ID host
      // on the way back.
      {"Call-ID host rewritten on the way back",
       {.callIDLines = {"Call-ID: " + rewrittenCallID}},
       kRewritten,
       1,
       true,
       1},
      {"Call-ID host rewritten on the way back, copy left out",
       {.callIDLines = {"Call-ID: " + rewrittenCallID}, .withCopy = false},
       kRewritten,
       1,
       true,
       1},
      {"Call-ID host and a header rewritten on the way back",
       {.callIDLines = {"Call-ID: " + rewrittenCallID}, .received = rewritten},
       kRewritten,
       1,
       true,
       2},
      {"error status still judged by its echo", {.status = "SIP/2.0 503 Busy"}, kClean, 1, true, 0},
      {"two To headers: judged, not acknowledged", {.toHeaders = 2}, kClean, 0, true, 0},
      {"foreign Call-ID",
       {.callIDLines = {"Call-ID: zoka1-ffff-invite@1.2.3.4"}},
       kIntercepted,
       1,
       false,
       0},
      {"Call-ID twice, long and compact",
       {.callIDLines = {"Call-ID: " + invite.CallID(), "i: " + invite.CallID()}},
       kIntercepted,
       1,
       false,
       0},
      {"echo names another probe",
       {.echoedProbe = "options-s5060-d5060"},
       kIntercepted,
       1,
       false,
       0},
      {"body is not an echo record", {.body = "v=0\r\n"}, kIntercepted, 1, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SIPResult before;
    before.ID = invite.ID;
    // Attempts and RTTMs are already known when a reply is judged. Values that differ from a
    // default show below that classifyReply carries them over instead of starting a fresh result.
    before.Attempts = 2;
    before.RTTMs = 1.5;
    const SIPReply reply = wire::ParseSIP(replyTo(invite, sent, row.shape));
    const auto got = classifyReply(reply, sent, invite, before);
    EXPECT_EQ(got.Result, row.result);
    // A seen address is taken from the echo record once the reply is accepted as the server's; an
    // intercepted reply must not supply one.
    EXPECT_EQ(got.Seen.has_value(), row.seen);
    if (got.Seen) {
      EXPECT_EQ(got.Seen->IP, "203.0.113.7");
      EXPECT_EQ(got.Seen->Port, 40001);
    }
    EXPECT_EQ(got.Changes.size(), row.changes);
    EXPECT_EQ(got.Attempts, 2);
    EXPECT_EQ(got.RTTMs, 1.5);
    const auto ack = ackFor(reply, invite);
    // ackFor gets no verdict, just the parsed reply and the probe, so the outcome here rests on
    // the message and the method alone.
    EXPECT_EQ(ack.empty() ? 0 : 1, row.acks);
    if (!ack.empty()) {
      EXPECT_TRUE(text(ack).starts_with("ACK sip:echo@server.com SIP/2.0\r\n"));
    }
  }

  // The Call-ID changed on the way back is shown as it came back.
  const auto backChanged = classifyReply(
      wire::ParseSIP(replyTo(invite, sent, {.callIDLines = {"Call-ID: " + rewrittenCallID}})), sent,
      invite, {});
  // The request came through whole, so the diff of the echoed copy adds nothing and the single
  // entry is the Call-ID comparison.
  ASSERT_EQ(backChanged.Changes.size(), 1u);
  EXPECT_EQ(backChanged.Changes[0].Header, "Call-ID");
  EXPECT_EQ(backChanged.Changes[0].Sent, "Call-ID: " + invite.CallID());
  EXPECT_EQ(backChanged.Changes[0].Received, "Call-ID: " + rewrittenCallID);
  EXPECT_TRUE(backChanged.Changes[0].ContainsSeen);

  // Not a SIP message at all: intercepted, and nothing to acknowledge.
  const SIPReply broken = wire::ParseSIP(bytes("SIP/2.0 200 OK\r\nbroken"));
  EXPECT_EQ(classifyReply(broken, sent, invite, {}).Result, kIntercepted);
  EXPECT_TRUE(ackFor(broken, invite).empty());

  // Only INVITE replies are acknowledged.
  auto options = invite;
  options.Method = "OPTIONS";
  options.ID = "options-s5060-d5060";
  // The sent bytes are built anew because method and ID differ from the INVITE; comparing the echo
  // with the INVITE's bytes would report changes.
  const Bytes sentOptions = *wire::BuildSIPProbe(options);
  const SIPReply optionsReply = wire::ParseSIP(replyTo(options, sentOptions, {}));
  EXPECT_EQ(classifyReply(optionsReply, sentOptions, options, {}).Result, kClean);
  EXPECT_TRUE(ackFor(optionsReply, options).empty());
}

TEST(AnswersOtherProbe, OnlyForAnotherProbeOfThisRun) {
  const auto options = wire::TestProbe("OPTIONS", "options-seph-dalt");
  auto registerProbe = options;
  // Only the ID is changed and the method stays OPTIONS, so the expected answers below rest on the
  // Call-ID and not on the method.
  registerProbe.ID = "register-seph-dalt";
  auto otherRun = registerProbe;
  otherRun.RunID = "ffffffffffffffff";
  const Bytes sent = *wire::BuildSIPProbe(options);
  // An empty list makes replyTo write the probe's own Call-ID. The echo body names the OPTIONS
  // probe in each of these replies, so a true result must come from the Call-ID line.
  const auto reply = [&](const std::vector<std::string>& callIDs) {
    return replyTo(options, sent, {.callIDLines = callIDs});
  };
  const struct {
    std::string name;
    Bytes datagram;
    bool other;
  } rows[] = {
      {"this probe's reply", reply({}), false},
      {"reply to this run's REGISTER", reply({"Call-ID: " + registerProbe.CallID()}), true},
      {"compact form", reply({"i: " + registerProbe.CallID()}), true},
      {"reply to another run's probe", reply({"Call-ID: " + otherRun.CallID()}), false},
      {"this probe's reply, Call-ID host rewritten",
       reply({"Call-ID: " + options.CallID().substr(0, options.CallID().find('@')) + "@10.9.8.7"}),
       false},
      {"two Call-IDs",
       reply({"Call-ID: " + registerProbe.CallID(), "i: " + registerProbe.CallID()}), false},
      {"no Call-ID", replyTo(options, sent, {.callIDLines = {"X: y"}}), false},
      {"not SIP", bytes("SIP/2.0 200 OK\r\n"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto msg = wire::ParseSIP(row.datagram);
    // A datagram that does not parse is counted as not belonging to another probe, so it stays
    // with the waiting probe and is judged there.
    EXPECT_EQ(msg && answersOtherProbe(*msg, options), row.other);
  }
}

// ---- One probe on a loopback socket -----------------------------------------

// A probe socket on loopback and a peer standing in for the server, which
// collects what the probe socket sends it (the ACKs).
class ProbeSocketTest : public testing::Test {
 protected:
  // The peer gets a system-chosen port first. openSIP then binds the probe socket, also on port 0,
  // and starts its reader on io_, where it makes no progress until a test runs the context.
  void SetUp() override {
    server_.open(udp::v4());
    server_.bind(at("127.0.0.1"));
    auto s = openSIP(io_.get_executor(), {127, 0, 0, 1}, 0, {127, 0, 0, 1});
    ASSERT_TRUE(s) << s.error().message;
    socket_ = *s;
  }
  void TearDown() override {
    // The close must come before the run: an open socket leaves the reader waiting in a receive,
    // which counts as outstanding work and would keep io_ from going idle.
    socket_->close();
    EXPECT_TRUE(RunUntilIdle(io_)) << "the reader did not see its socket closed";
  }

  udp::endpoint serverEndpoint() const { return server_.local_endpoint(); }

  // Runs the reader until it has handled every datagram sent to the probe
  // socket so far: a marker sent after them from a port of its own, which
  // the socket hears in the order sent, has reached that port's queue.
  [[nodiscard]] bool readerCaughtUp() {
    const auto queue = socket_->subscribe(marker_.local_endpoint().port());
    // The marker begins like a SIP response because the reader discards anything else, and then
    // the wait below would not be satisfied.
    marker_.send_to(asio::buffer(std::string("SIP/2.0 200 marker")),
                    socket_->conn.local_endpoint());
    const bool caughtUp = RunUntil(io_, [&] { return queue->Size() == 1; });
    // Removed on failure as well, as the result is kept in a variable first. Each call then starts
    // with a fresh, empty queue, so a size of 1 means this call's marker.
    socket_->unsubscribe(marker_.local_endpoint().port());
    return caughtUp;
  }

  // Everything that reached the peer, without waiting for more.
  std::vector<std::string> drainServer() {
    std::vector<std::string> got;
    // With nothing queued, a non-blocking receive fails at once, and that error ends the loop. The
    // mode stays set on server_ for later rows, but Asio's asynchronous receive still waits for
    // data.
    server_.non_blocking(true);
    Bytes buf(65536);
    while (true) {
      asio::error_code ec;
      const std::size_t n = server_.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      got.push_back(text(std::span(buf).first(n)));
    }
    return got;
  }

  // Declared before the sockets because members are destroyed in reverse order and the sockets
  // must go before the context they use.
  asio::io_context io_;
  udp::socket server_{io_};
  udp::socket marker_{io_, at("127.0.0.1")};  // the server's address, another port
  // Shared with the reader coroutine, which holds its own reference for as long as it runs.
  std::shared_ptr<sipSocket> socket_;
};

// Whoever answered an INVITE gets its ACK, at the port the INVITE went to,
// even when the reply turns out not to be the server's answer; a reply that
// is no SIP message is still the probe's reply, judged and not acknowledged.
TEST_F(ProbeSocketTest, OneProbeAcknowledgesWhoeverAnsweredItsInvite) {
  auto invite = wire::TestProbe("INVITE", "invite-seph-d5060");
  invite.LocalIP = {127, 0, 0, 1};
  auto options = invite;
  options.Method = "OPTIONS";
  options.ID = "options-seph-d5060";
  const struct {
    std::string name;
    wire::SIPProbe probe;
    ReplyShape shape;
    std::string_view result;
    std::size_t acks;
    std::string raw{};  // answered with these bytes instead when not empty
  } rows[] = {
      {"the server's answer", invite, {}, kClean, 1},
      {"no SIP message", invite, {}, kIntercepted, 0, "SIP/2.0 200 OK\r\nbroken"},
      {"an answer with a foreign Call-ID",
       invite,
       {.callIDLines = {"Call-ID: zoka1-ffff-invite@1.2.3.4"}},
       kIntercepted,
       1},
      {"two To headers", invite, {.toHeaders = 2}, kClean, 0},
      {"an OPTIONS probe", options, {}, kClean, 0},
  };
  Config config;
  config.SIPRetries = {0ms};
  config.SIPTimeout = 1s;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes sent = *wire::BuildSIPProbe(row.probe);
    // The peer answers the probe once; whatever it receives after that stays
    // queued for drainServer.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          Bytes buf(4096);
          udp::endpoint from;
          // The error comes back as a value instead of an exception, which nobody would catch in a
          // detached coroutine. from receives the probe socket's endpoint, where the reply has to
          // go.
          auto [ec, n] = co_await server_.async_receive_from(asio::buffer(buf), from, tupled);
          const Bytes reply =
              row.raw.empty() ? replyTo(row.probe, sent, row.shape) : bytes(row.raw);
          if (!ec) server_.send_to(asio::buffer(reply), from);
        },
        asio::detached);
    Context ctx(io_.get_executor(), SystemEnv());
    std::optional<SIPResult> got;
    // The reader goes on after the probe: it is not waited for.
    ASSERT_TRUE(RunCoroutine(io_, ctx,
                             [&](Context&) -> asio::awaitable<void> {
                               // The peer's port is passed as the server port, so both the probe
                               // and any ACK go to server_ and the reader hands the peer's reply
                               // to this probe.
                               got = co_await oneSIP(ctx, config, *socket_, serverEndpoint().port(),
                                                     row.probe, sent);
                             },
                             {.drain = false}));
    EXPECT_EQ(got->Result, row.result);
    // The peer took the probe itself off the queue, so what remains is whatever was sent after the
    // reply. drainServer does not wait, hence the ACK must have left before oneSIP returns.
    const auto acks = drainServer();
    ASSERT_EQ(acks.size(), row.acks);
    for (const auto& ack : acks) {
      EXPECT_TRUE(ack.starts_with("ACK sip:echo@server.com SIP/2.0\r\n"));
    }
  }
}

// ---- The socket's reader ------------------------------------------------------

// Other senders and oversized datagrams are tried on Linux only (with the
// tests against the test server): Wine reports every loopback sender as
// 127.0.0.1 and garbles the datagram after an oversized one.
TEST_F(ProbeSocketTest, RoutesOnlyServerResponsesToTheWaitingPort) {
  udp::socket otherPort(io_, at("127.0.0.1"));  // the server's address, another port
  const auto probe = socket_->conn.local_endpoint();
  const auto queue = socket_->subscribe(serverEndpoint().port());

  // The first and last datagrams are valid and enclose four that must be dropped: one from an
  // unsubscribed port, one lacking the blank after the version, one request, and one shorter than
  // the prefix. Receiving the last shows that a rejected datagram does not stop the reader.
  server_.send_to(asio::buffer(std::string("SIP/2.0 200 first")), probe);
  otherPort.send_to(asio::buffer(std::string("SIP/2.0 200 wrong port")), probe);
  server_.send_to(asio::buffer(std::string("SIP/2.0200 no blank")), probe);
  server_.send_to(asio::buffer(std::string("OPTIONS sip:x SIP/2.0\r\n\r\n")), probe);
  server_.send_to(asio::buffer(std::string("SIP/2.")), probe);
  server_.send_to(asio::buffer(std::string("SIP/2.0 200 last")), probe);

  std::vector<std::string> got;
  // Sending does not run the context, so the queue would still be empty here without this step.
  ASSERT_TRUE(readerCaughtUp());
  while (auto d = queue->TryTake()) got.push_back(text(*d));
  EXPECT_EQ(got, (std::vector<std::string>{"SIP/2.0 200 first", "SIP/2.0 200 last"}));
}

TEST_F(ProbeSocketTest, QueueHoldsSixteenAndSubscriptionsReplace) {
  const auto probe = socket_->conn.local_endpoint();
  const auto port = serverEndpoint().port();
  const auto first = socket_->subscribe(port);
  for (int i = 0; i < 20; ++i) server_.send_to(asio::buffer("SIP/2.0 " + std::to_string(i)), probe);
  ASSERT_TRUE(readerCaughtUp());
  // Of the 20 sent, four are discarded. That the marker still arrived shows that a full queue does
  // not hold up the reader.
  EXPECT_EQ(first->Size(), 16u);

  // A second subscription replaces the first; the reader went on receiving.
  const auto second = socket_->subscribe(port);
  server_.send_to(asio::buffer(std::string("SIP/2.0 again")), probe);
  ASSERT_TRUE(readerCaughtUp());
  EXPECT_EQ(first->Size(), 16u);
  // Exactly one datagram followed the new subscription, so the count also shows that the sixteen
  // older ones were not moved over.
  EXPECT_EQ(second->Size(), 1u);

  socket_->unsubscribe(port);
  socket_->unsubscribe(port);  // nothing registered: nothing happens
  server_.send_to(asio::buffer(std::string("SIP/2.0 late")), probe);
  ASSERT_TRUE(readerCaughtUp());
  // The datagram had no queue to go to once the port was unsubscribed. The holder of the old queue
  // can still read what it contains.
  EXPECT_EQ(second->Size(), 1u);
}

TEST_F(ProbeSocketTest, NoticeOfAClosedPortDoesNotEndTheReader) {
  // Learn a port with nobody on it, then send there first from the probe
  // socket: the system answers with a port-unreachable notice.
  udp::endpoint closed;
  {
    // Leaving this block closes the socket, which frees the port while its number stays known in
    // closed.
    udp::socket s(io_, at("127.0.0.1"));
    closed = s.local_endpoint();
  }
  socket_->conn.send_to(asio::buffer("OPTIONS"), closed);
  // On Windows such a notice makes a later receive on the sending socket fail with a connection
  // reset. The marker gets through only if the reader carries on after that error.
  ASSERT_TRUE(readerCaughtUp());

  const auto queue = socket_->subscribe(serverEndpoint().port());
  server_.send_to(asio::buffer(std::string("SIP/2.0 200 OK")), socket_->conn.local_endpoint());
  ASSERT_TRUE(readerCaughtUp());
  EXPECT_EQ(queue->Size(), 1u);
}

TEST(OpenSIP, FailsWithTheSocketErrorWhenThePortIsTaken) {
  asio::io_context io;
  // Stays open for the whole test, so the port remains taken when openSIP tries to bind it.
  udp::socket holder(io, at("127.0.0.1"));
  const auto taken = holder.local_endpoint().port();
  const auto got = openSIP(io.get_executor(), {127, 0, 0, 1}, taken, {127, 0, 0, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, asio::error_code(asio::error::address_in_use).message());

  const auto chosen = openSIP(io.get_executor(), {127, 0, 0, 1}, 0, {127, 0, 0, 1});
  ASSERT_TRUE(chosen);
  // Port 0 was asked for, so LocalPort has to report what the system assigned and not echo the
  // argument.
  EXPECT_NE((*chosen)->LocalPort(), 0);
  EXPECT_EQ((*chosen)->conn.local_endpoint().address(), asio::ip::make_address_v4("127.0.0.1"));
  (*chosen)->close();
  EXPECT_TRUE(RunUntilIdle(io));
}

// The reader owns its socket from the spawn on: an owner that closes the
// socket and lets go before the reader ever ran leaves it nothing dangling
// (AddressSanitizer's build would report it), and it still ends.
TEST(OpenSIP, TheReaderOwnsItsSocketBeforeItFirstRuns) {
  asio::io_context io;
  {
    auto s = openSIP(io.get_executor(), {127, 0, 0, 1}, 0, {127, 0, 0, 1});
    ASSERT_TRUE(s) << s.error().message;
    (*s)->close();
  }
  // The context first runs here, after the owner's reference is gone. A count above zero proves
  // the reader was started, and the one second limits the wait should it fail to end.
  EXPECT_GT(io.run_for(1s), 0u);
  EXPECT_TRUE(io.stopped());  // no work left: the reader ended
}

// ---- Verdict, dropped paths and mapping ---------------------------------------

constexpr std::int64_t kSIP = 5060, kAlt = 15060;
// These two are local ports, while the two above are server ports. kStd and kSIP share the value
// 5060 but play different roles.
constexpr std::int64_t kStd = 5060, kEph = 40000;

// Twelve results in plan order from twelve result words; "-" is skipped.
std::vector<SIPResult> plan(const std::array<std::string_view, 12>& words) {
  std::vector<SIPResult> out(12);
  for (std::size_t i = 0; i < 12; ++i) {
    // Three results form one path. Index 7, for example, gives path 2, which is local 5060 to
    // server 15060; indexes 0 to 5 go to the SIP port and 6 to 11 to the alternate one.
    const std::size_t task = i / 3;
    out[i].Result = words[i] == "-" ? std::string(kSkipped) : std::string(words[i]);
    // A skipped result has local port 0 but keeps its server port, so it belongs to neither local
    // socket yet can still be assigned to a server port.
    out[i].LocalPort = words[i] == "-" ? 0 : (task % 2 == 0 ? kStd : kEph);
    out[i].ServerPort = task < 2 ? kSIP : kAlt;
  }
  return out;
}

TEST(SIPVerdict, FirstMatchingRuleWins) {
  using W = std::array<std::string_view, 12>;
  constexpr auto c = kClean, n = kNoReply, d = kDropped, r = kRewritten, i = kIntercepted;
  const struct {
    std::string name;
    W words;  // std->sip x3, eph->sip x3, std->alt x3, eph->alt x3
    // Tells SIP blocking from UDP blocking when every probe is silent. Silent media alone is not
    // enough: in the row with a single clean result on the alternate port, it is false and the
    // verdict is still SIP blocked.
    bool mediaAnswered;
    // A drop counts on the SIP port but not on the alternate one, whereas a rewritten or
    // intercepted result counts on both. Changes also outrank silence: an interception on the
    // alternate port gives ALG detected even with the SIP port silent.
    std::string_view verdict;
    // The alternate-port note needs every tested alternate path silent while the SIP port works.
    // One clean path to the alternate port suppresses it, and so does silence everywhere.
    std::vector<std::string> notes;
  } rows[] = {
      {"all clean", {c, c, c, c, c, c, c, c, c, c, c, c}, true, kSIPClean, {}},
      {"all silent, media answered", {n, n, n, n, n, n, n, n, n, n, n, n}, true, kSIPBlocked, {}},
      {"all silent, media silent", {n, n, n, n, n, n, n, n, n, n, n, n}, false, kUDPBlocked, {}},
      {"standard port skipped, alternate silent",
       {"-", "-", "-", c, c, c, "-", "-", "-", n, n, n},
       true,
       kSIPClean,
       {"alt-port-blocked"}},
      {"alternate mixed clean and silent",
       {c, c, c, c, c, c, c, c, c, n, n, n},
       true,
       kSIPClean,
       {}},
      {"INVITE dropped on the SIP port",
       {c, c, d, c, c, c, c, c, c, c, c, c},
       true,
       kSIPALGDetected,
       {}},
      {"INVITE dropped on the alternate port only",
       {c, c, c, c, c, c, c, c, d, c, c, c},
       true,
       kSIPClean,
       {}},
      {"rewritten on the alternate port only",
       {c, c, c, c, c, c, c, r, c, c, c, c},
       true,
       kSIPALGDetected,
       {}},
      {"intercepted on the alternate port, SIP port silent",
       {n, n, n, n, n, n, i, c, c, c, c, c},
       true,
       kSIPALGDetected,
       {}},
      {"changed on both ports",
       {r, c, c, c, c, c, c, c, c, c, c, i},
       true,
       kSIPRewrittenAllPorts,
       {}},
      {"dropped on SIP, rewritten on alternate",
       {c, c, d, c, c, c, r, c, c, c, c, c},
       true,
       kSIPRewrittenAllPorts,
       {}},
      {"SIP port silent, alternate partly clean",
       {n, n, n, n, n, n, c, n, n, n, n, n},
       false,
       kSIPBlocked,
       {}},
      {"SIP port: one path clean, one silent",
       {n, n, n, c, c, c, c, c, c, c, c, c},
       true,
       kSIPInconclusive,
       {}},
      {"SIP port silent, alternate clean but for a drop",
       {n, n, n, n, n, n, c, c, d, n, n, n},
       true,
       kSIPBlocked,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto v = sipVerdict(plan(row.words), kSIP, kAlt, row.mediaAnswered);
    EXPECT_EQ(v.verdict, row.verdict);
    EXPECT_EQ(v.notes, row.notes);
  }

  // The SIP test's own notes come first.
  sipOutput out{plan({"-", "-", "-", c, c, c, "-", "-", "-", n, n, n}), {"local-5060-in-use"}, {}};
  const auto v = sipVerdictWithNotes(out, kSIP, kAlt, true);
  EXPECT_EQ(v.verdict, kSIPClean);
  EXPECT_EQ(v.notes, (std::vector<std::string>{"local-5060-in-use", "alt-port-blocked"}));
}

TEST(DropCandidates, OnlyWhereTheSamePathAnsweredAnotherMethod) {
  const auto flags = [](std::initializer_list<int> bits) {
    return std::vector<bool>(bits.begin(), bits.end());
  };
  auto results = plan({kClean, kClean, kNoReply, kNoReply, kNoReply, kNoReply,  //
                       kRewritten, kNoReply, kIntercepted, "-", "-", "-"});
  // Index 11 now has no reply, but its two neighbours are still skipped, and a skipped probe is no
  // answer. In the flags below, index 2 is set by the clean results before it and index 7 by the
  // rewritten and intercepted ones around it.
  results[11].Result = kNoReply;  // a skipped-looking path with local port 0
  EXPECT_EQ(dropCandidates(results), flags({0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

  // Paths answered one way only: rewritten, and intercepted. A "dropped"
  // result is no answer that would make another a candidate.
  results = plan({kRewritten, kNoReply, kNoReply, kClean, kClean, kClean,  //
                  kIntercepted, kNoReply, kNoReply, kDropped, kNoReply, kClean});
  EXPECT_EQ(dropCandidates(results), flags({0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0}));
  // The clean result was the only answer on the last path. Turning it into a drop takes the
  // candidate flag away from index 10, since nothing on that path answers any more.
  results[11].Result = kDropped;
  EXPECT_EQ(dropCandidates(results), flags({0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}));
}

TEST(SIPMapping, PortsOnlyAndAbsentWhenUnknown) {
  // Takes the results by value and returns the changed copy, so base stays untouched and calls can
  // be nested.
  const auto seen = [](std::vector<SIPResult> r, std::size_t i, std::int64_t port) {
    r[i].Seen = Seen{"198.51.100.1", port};
    return r;
  };
  const auto base = plan({kNoReply, kNoReply, kNoReply, kNoReply, kNoReply, kNoReply, kNoReply,
                          kNoReply, kNoReply, kNoReply, kNoReply, kNoReply});
  auto preserved = base;
  for (std::size_t i = 0; i < 12; ++i) preserved = seen(preserved, i, preserved[i].LocalPort);
  auto ephemeralSplit = preserved;
  // Indexes 3 to 5 are local 40000 to the SIP port, and 9 to 11 the same socket to the alternate
  // port. Seen as 50001 and 50002, neither equals 40000 and they differ from each other, so both
  // answers are false.
  ephemeralSplit = seen(ephemeralSplit, 3, 50001);
  ephemeralSplit = seen(ephemeralSplit, 4, 50001);
  ephemeralSplit = seen(ephemeralSplit, 5, 50001);
  ephemeralSplit = seen(ephemeralSplit, 9, 50002);
  ephemeralSplit = seen(ephemeralSplit, 10, 50002);
  ephemeralSplit = seen(ephemeralSplit, 11, 50002);
  // The last result of a path wins: a mismatch in an earlier one is forgotten.
  auto lastWins = seen(seen(seen(base, 3, 50001), 4, 50009), 9, 50009);

  const struct {
    std::string name;
    std::vector<SIPResult> results;
    // The two are judged differently. One changed port anywhere makes portPreserved false, even if
    // a later result of the path is unchanged, while sameMapping compares the last port seen on
    // each path and stays empty unless one local socket was seen at both server ports.
    std::optional<bool> portPreserved, sameMapping;
  } rows[] = {
      {"nothing seen", base, std::nullopt, std::nullopt},
      {"only the SIP port answered", seen(base, 0, kStd), true, std::nullopt},
      {"NAT keeps every port", preserved, true, true},
      {"ephemeral socket mapped per server port", ephemeralSplit, false, false},
      {"first one changed, later ones kept", seen(seen(base, 0, 61000), 1, kStd), false,
       std::nullopt},
      {"last result of a path wins", lastWins, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto m = sipMapping(row.results, kSIP, kAlt);
    EXPECT_EQ(m.PortPreserved, row.portPreserved);
    EXPECT_EQ(m.SameMappingAcrossServerPorts, row.sameMapping);
  }
}

TEST(RandomHex, TwoLowerCaseDigitsPerByte) {
  const auto a = randomHex(SystemEnv(), 8);
  const auto b = randomHex(SystemEnv(), 8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Two independent draws of 64 bits coincide with a chance of one in 2^64, so equality would
  // point to a source that repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Zero bytes is a valid request that gives an empty string, not a failure.
  EXPECT_EQ(randomHex(SystemEnv(), 0), "");
  // High half first: the hand clock's counter draws 0x01, 0x02, ...
  ManualEnv counter;
  // The byte 0x01 must become "01"; writing the low half first would produce "102030" for these
  // three bytes.
  EXPECT_EQ(randomHex(counter, 3), "010203");
}

}  // namespace
}  // namespace kestralux::probe
