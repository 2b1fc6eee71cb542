/*
 * Tests the probe builder, the SIP message parser, the echo record in both directions, the ACK
 * builder and the base64 codec. Many expected values are literal bytes or exact error strings, so
 * a changed message, check order or header layout fails here. Two of the error tables start from a
 * valid probe or record, damage it through a function pointer and compare the error that comes
 * back. The round trip passes BuildSIPProbe's output through BuildSIPEcho into ParseSIPEcho, which
 * ties both ends of the format together. The tests share no mutable state, so their order does not
 * matter.
 */
#include "wire/sip.hpp"

#include <gtest/gtest.h>

#include "wire/base64.hpp"
#include "wire/deflate.hpp"
#include "wire/sip_echo.hpp"
#include "wire/testing.hpp"

namespace kestralux::wire {
namespace {

// Copies one byte per char, so the result owns its data and outlives a temporary argument. A
// std::string keeps embedded zero bytes, while a plain literal ends at its first one.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
// The inverse of bytes. The braces still pick the iterator-pair constructor, since an iterator
// does not convert to a char.
std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

// TestProbe has the field lengths of the worked sizes.
SIPProbe probe(std::string method, std::string id) {
  return TestProbe(method, id);
}

// The starting point for tests that change single fields. INVITE is the method with an SDP body,
// so it also exercises the media port and the session id.
SIPProbe invite() {
  return probe("INVITE", "invite-s5060-d5060");
}

TEST(BuildSIPProbe, OptionsIsByteExact) {
  auto out = BuildSIPProbe(probe("OPTIONS", "options-s5060-d5060"));
  ASSERT_TRUE(out) << out.error().message;
  const std::string head =
      "OPTIONS sip:echo@server.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bKfedcba9876543210;rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:zoka@192.168.1.20:5060>;tag=00e8d4a51000\r\n"
      "To: <sip:echo@server.com>\r\n"
      "Call-ID: zoka1-0123456789abcdef-options-s5060-d5060@192.168.1.20\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "Contact: <sip:zoka@192.168.1.20:5060>\r\n"
      "User-Agent: Kestralux-Network-Test/1.0\r\n";
  // The head is 370 bytes, the padding header's name and space 10 and the tail 23, which leaves
  // 1200 - 403 = 797 bytes of padding.
  EXPECT_EQ(text(*out),
            head + "X-KX-Pad: " + std::string(797, 'p') + "\r\nContent-Length: 0\r\n\r\n");
}

// The padding absorbs what the other fields leave, so head + 10 + pad + tail is 1200 in each row.
// REGISTER's head is 16 bytes longer than that of OPTIONS: 2 for the method, which is written
// twice, 1 for the id and 13 for the Expires line. Its padding is 16 bytes shorter in return.
TEST(BuildSIPProbe, WorkedSizes) {
  struct Row {
    const char* method;
    const char* id;
    // head counts the bytes before the padding header. tail runs from the line end that closes the
    // padding to the end of the datagram, body included.
    std::size_t head, tail, pad;
  };
  const Row rows[] = {{"OPTIONS", "options-s5060-d5060", 370, 23, 797},
                      {"REGISTER", "register-s5060-d5060", 386, 23, 781},
                      {"INVITE", "invite-s5060-d5060", 398, 220, 572}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto out = BuildSIPProbe(probe(row.method, row.id));
    ASSERT_TRUE(out);
    const std::string s = text(*out);
    ASSERT_EQ(s.size(), 1200u);
    const auto padAt = s.find("X-KX-Pad: ");
    const auto tailAt = s.find("\r\nContent-Length: ");
    EXPECT_EQ(padAt, row.head);
    EXPECT_EQ(s.size() - tailAt, row.tail);
    // 10 is the length of "X-KX-Pad: ", so this is the padding alone.
    EXPECT_EQ(tailAt - padAt - 10, row.pad);
    // The first byte that is not a 'p' must be the line end after the padding, so nothing else is
    // mixed in.
    EXPECT_EQ(s.find_first_not_of('p', padAt + 10), tailAt);
    // row.method is a char pointer; the std::string makes this compare the text and not the
    // addresses. Both this header and the next must be present for their own method and absent for
    // the other two.
    EXPECT_EQ(s.find("Expires: 60\r\n") != std::string::npos,
              row.method == std::string("REGISTER"));
    EXPECT_EQ(s.find("Content-Type: application/sdp\r\n") != std::string::npos,
              row.method == std::string("INVITE"));
  }
}

TEST(BuildSIPProbe, InviteCarriesTheSDPBody) {
  auto out = BuildSIPProbe(invite());
  ASSERT_TRUE(out);
  const std::string s = text(*out);
  // The session id in the o= line is the tag 00e8d4a51000 read as hexadecimal and written in
  // decimal, 1000000000000. The audio port is the local port plus 2.
  const std::string body =
      "v=0\r\no=- 1000000000000 1 IN IP4 192.168.1.20\r\ns=-\r\nc=IN IP4 192.168.1.20\r\n"
      "t=0 0\r\nm=audio 5062 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
  // Guards the literal above: its size must agree with the Content-Length expected below.
  EXPECT_EQ(body.size(), 195u);
  EXPECT_TRUE(s.ends_with("\r\nContent-Length: 195\r\n\r\n" + body));
}

// The media port is the local port plus 2, or minus 2 where the sum would pass 65535: 65533 gives
// 65535, but 65534 would give 65536 and so gives 65532.
TEST(BuildSIPProbe, InviteMediaPortNearTheTop) {
  const std::pair<std::int64_t, std::string> rows[] = {{5060, "m=audio 5062 "},
                                                       {65533, "m=audio 65535 "},
                                                       {65534, "m=audio 65532 "},
                                                       {65535, "m=audio 65533 "},
                                                       {1, "m=audio 3 "}};
  for (const auto& [port, line] : rows) {
    SIPProbe p = invite();
    p.LocalPort = port;
    auto out = BuildSIPProbe(p);
    ASSERT_TRUE(out) << port;
    EXPECT_NE(text(*out).find(line), std::string::npos) << port;
    // Port 1 has three digits fewer than 5060 wherever it is written, and the padding has to grow
    // by as much to keep the size.
    EXPECT_EQ(out->size(), 1200u);
  }
}

// The largest 12-digit tag is 2^48 - 1. It needs more than 32 bits and has 15 decimal digits
// against the usual 13.
TEST(BuildSIPProbe, LargestTagValue) {
  SIPProbe p = invite();
  p.Tag = "ffffffffffff";
  auto out = BuildSIPProbe(p);
  ASSERT_TRUE(out);
  EXPECT_NE(text(*out).find("o=- 281474976710655 1 IN IP4"), std::string::npos);
}

TEST(BuildSIPProbe, MappedAddressBuildsTheSameBytes) {
  SIPProbe mapped = invite();
  // The IPv4-mapped IPv6 form, ::ffff:192.168.1.20. It has to be reduced to its last four bytes
  // before it is written, or the lines that carry the local address would differ.
  mapped.LocalIP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20};
  EXPECT_EQ(BuildSIPProbe(mapped), BuildSIPProbe(invite()));
  EXPECT_EQ(mapped.CallID(), invite().CallID());
}

// Pins the order of the check groups: the method, then the parameters (address, port, run id,
// branch, tag), then the identifiers (id, host, version), and the total size last. Rows that break
// several fields show which group is reported.
TEST(BuildSIPProbe, ChecksInOrder) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*damage)(SIPProbe&);
    const char* error;
  };
  const Row rows[] = {
      {"lower-case method", [](SIPProbe& p) { p.Method = "options"; }, "invalid method"},
      {"ACK", [](SIPProbe& p) { p.Method = "ACK"; }, "invalid method"},
      {"method before everything",
       [](SIPProbe& p) {
         // Method, port and id are all bad here, and the method is the one reported.
         p.Method = "";
         p.LocalPort = 0;
         p.ID = "";
       },
       "invalid method"},
      {"IPv6", [](SIPProbe& p) { p.LocalIP = std::vector<std::uint8_t>(16, 1); },
       "invalid probe parameters"},
      {"3-byte IP",
       [](SIPProbe& p) {
         p.LocalIP = {1, 2, 3};
       },
       "invalid probe parameters"},
      {"port 0", [](SIPProbe& p) { p.LocalPort = 0; }, "invalid probe parameters"},
      {"port 65536", [](SIPProbe& p) { p.LocalPort = 65536; }, "invalid probe parameters"},
      {"upper-case run id", [](SIPProbe& p) { p.RunID = "0123456789ABCDEF"; },
       "invalid probe parameters"},
      {"short branch", [](SIPProbe& p) { p.Branch = "fedcba987654321"; },
       "invalid probe parameters"},
      {"upper-case tag", [](SIPProbe& p) { p.Tag = "00E8d4a51000"; }, "invalid probe parameters"},
      {"11-digit tag", [](SIPProbe& p) { p.Tag = "0e8d4a51000"; }, "invalid probe parameters"},
      {"13-digit tag", [](SIPProbe& p) { p.Tag = "000e8d4a51000"; }, "invalid probe parameters"},
      {"parameters before identifiers",
       [](SIPProbe& p) {
         // A bad tag counts as a parameter and a bad id as an identifier, so the parameter error
         // comes back.
         p.Tag = "";
         p.ID = "";
       },
       "invalid probe parameters"},
      {"25-character id", [](SIPProbe& p) { p.ID = std::string(25, 'a'); },
       "invalid probe identifiers"},
      {"empty id", [](SIPProbe& p) { p.ID = ""; }, "invalid probe identifiers"},
      {"underscore in id", [](SIPProbe& p) { p.ID = "a_b"; }, "invalid probe identifiers"},
      {"capital in id", [](SIPProbe& p) { p.ID = "Abc"; }, "invalid probe identifiers"},
      {"at sign in id", [](SIPProbe& p) { p.ID = "a@b"; }, "invalid probe identifiers"},
      {"empty host", [](SIPProbe& p) { p.Host = ""; }, "invalid probe identifiers"},
      {"space in host", [](SIPProbe& p) { p.Host = "a b"; }, "invalid probe identifiers"},
      {"line feed in host", [](SIPProbe& p) { p.Host = "a\nb"; }, "invalid probe identifiers"},
      {"tab in version", [](SIPProbe& p) { p.Version = "1\t0"; }, "invalid probe identifiers"},
      {"CR in version", [](SIPProbe& p) { p.Version = "1\r"; }, "invalid probe identifiers"},
      {"identifiers before size", [](SIPProbe& p) { p.Host = std::string(900, 'h') + " "; },
       "invalid probe identifiers"},
      {"too long", [](SIPProbe& p) { p.Version = std::string(1000, 'v'); },
       "probe fields too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh valid probe for each row, so damage does not carry over to the next.
    SIPProbe p = invite();
    row.damage(p);
    auto out = BuildSIPProbe(p);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, row.error);
  }
}

TEST(BuildSIPProbe, AcceptedEdges) {
  // 24 characters is the longest id accepted, and hyphens alone will do. An empty version is
  // accepted too, unlike an empty id or host.
  SIPProbe p = probe("OPTIONS", std::string(24, '-'));
  EXPECT_TRUE(BuildSIPProbe(p));
  p.Version = "";
  auto out = BuildSIPProbe(p);
  ASSERT_TRUE(out);
  EXPECT_NE(text(*out).find("User-Agent: Kestralux-Network-Test/\r\n"), std::string::npos);
}

TEST(BuildSIPProbe, ExactlyFullThenOneTooMany) {
  SIPProbe p = probe("OPTIONS", "options-s5060-d5060");
  // The version already has 3 characters and OPTIONS has 797 bytes of padding to give up, so 800
  // fills the datagram exactly. The padding header stays, with an empty value. One more character
  // cannot fit, and the builder must return an error rather than a larger datagram.
  p.Version = std::string(3 + 797, 'v');
  auto out = BuildSIPProbe(p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1200u);
  EXPECT_NE(text(*out).find("\r\nX-KX-Pad: \r\nContent-Length: 0\r\n\r\n"), std::string::npos);
  p.Version += 'v';
  out = BuildSIPProbe(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "probe fields too long");
}

// The accepted form is "zoka1-", 16 lower-case hex digits, a hyphen, an id of 1 to 24 characters,
// an "@" and 1 to 64 characters of host without blanks. An id cannot contain "@", so the first one
// ends it and a second belongs to the host. A mismatch gives an empty string, which no valid id
// can be.
TEST(ProbeIDOfCallID, MatchesTheProbesForm) {
  const std::pair<std::string, std::string> rows[] = {
      {"zoka1-0123456789abcdef-options-s5060-d5060@192.168.1.20", "options-s5060-d5060"},
      {"zoka1-0123456789abcdef-" + std::string(24, 'a') + "@h", std::string(24, 'a')},
      {"zoka1-0123456789abcdef-a@" + std::string(64, 'h'), "a"},
      {"zoka1-0123456789abcdef-a@h@h", "a"},
      {"zoka1-0123456789abcdef-" + std::string(25, 'a') + "@h", ""},
      {"zoka1-0123456789abcdef-a@" + std::string(65, 'h'), ""},
      {"zoka1-0123456789abcdef-a@", ""},
      {"zoka1-0123456789abcdef-@h", ""},
      {"zoka1-0123456789abcdef-a@h h", ""},
      {"zoka1-0123456789abcdef-a@h\f", ""},
      {"zoka1-0123456789ABCDEF-a@h", ""},
      {"zoka1-0123456789abcde-a@h", ""},
      {"zoka2-0123456789abcdef-a@h", ""},
      {"zoka1-0123456789abcdef-A@h", ""},
      {"", ""},
  };
  for (const auto& [callID, id] : rows) EXPECT_EQ(ProbeIDOfCallID(callID), id) << callID;
}

TEST(ParseSIP, ReadsStartLineHeadersAndBody) {
  // The body has blank lines of its own: the first blank line of the message ends the headers, and
  // later ones must stay in the body.
  const std::string body = "line\r\n\r\nmore\r\n\r\n";
  auto msg =
      ParseSIP(bytes("SIP/2.0 200 OK\r\nVIA: SIP/2.0/UDP a:5060\r\n"
                     "Contact:<sip:x@1.2.3.4:5060>\r\nContent-Length: 3\r\n"
                     "Subject:   caf\xC3\xA9  \r\nX-Empty:\r\n\r\n" +
                     body));
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(msg->StartLine, "SIP/2.0 200 OK");
  ASSERT_EQ(msg->Headers.size(), 5u);
  // Names are lowered so that lookup can ignore case, while Raw keeps the spelling received.
  EXPECT_EQ(msg->Headers[0].Name, "via");
  EXPECT_EQ(msg->Headers[0].Value, "SIP/2.0/UDP a:5060");
  EXPECT_EQ(msg->Headers[0].Raw, "VIA: SIP/2.0/UDP a:5060");
  EXPECT_EQ(msg->Headers[1].Value, "<sip:x@1.2.3.4:5060>");
  // Blanks around a value are trimmed, and bytes above 0x7F pass unchanged.
  EXPECT_EQ(msg->Headers[3].Value, "caf\xC3\xA9");
  EXPECT_EQ(msg->Headers[4].Value, "");
  EXPECT_EQ(text(msg->Body), body);  // Content-Length is not used
}

TEST(ParseSIP, FoldsContinuationLines) {
  auto msg =
      ParseSIP(bytes("INVITE sip:a SIP/2.0\r\nTo: <sip:a>\r\n  ;tag=1\r\n\t \r\n"
                     "X-A:\r\n b\r\n\r\n"));
  ASSERT_TRUE(msg) << msg.error().message;
  ASSERT_EQ(msg->Headers.size(), 2u);
  // Each continuation line adds one space and its trimmed text. The last one holds only a tab and
  // a space, so it adds just the joining space, which stays at the end.
  EXPECT_EQ(msg->Headers[0].Value, "<sip:a> ;tag=1 ");
  // Raw keeps the inner line breaks and the original blanks, and leaves out only the final line
  // end.
  EXPECT_EQ(msg->Headers[0].Raw, "To: <sip:a>\r\n  ;tag=1\r\n\t ");
  // Nothing follows the colon on the first line, so the value starts with the joining space.
  EXPECT_EQ(msg->Headers[1].Value, " b");
  EXPECT_TRUE(msg->Body.empty());
}

TEST(ParseSIP, Sizes) {
  const std::string head = "SIP/2.0 200 OK\r\nA: b\r\n\r\n";
  // 4096 bytes is the largest message accepted. One byte more and an empty input give the same
  // error.
  auto exact = bytes(head + std::string(4096 - head.size(), 'x'));
  EXPECT_TRUE(ParseSIP(exact));
  exact.push_back('x');
  EXPECT_EQ(ParseSIP(exact).error().message, "invalid message size");
  EXPECT_EQ(ParseSIP({}).error().message, "invalid message size");
}

TEST(ParseSIP, Errors) {
  // The row with a zero byte passes its length, 11, because a literal alone would be cut at that
  // byte. An empty start line is reported as missing headers. Bytes above 0x7F, which a value may
  // hold, are refused in a name. The second header of the last row has both a control character
  // and no colon, and the character is what gets reported.
  const std::pair<std::string, const char*> rows[] = {
      {"SIP/2.0 200 OK\r\nA: b\r\n", "missing terminator"},
      {"SIP/2.0 200 OK\r\nA: b\n\n", "missing terminator"},
      {"SIP/2.0 200 OK\r\n\r\n", "missing headers"},
      {"\r\nA: b\r\n\r\n", "missing headers"},
      {"S\r\nA: b\x01\r\n\r\n", "invalid header character"},
      {"S\r\nA: b\nc\r\n\r\n", "invalid header character"},
      {"S\r\nA: b\rc\r\n\r\n", "invalid header character"},
      {"S\r\nA: b\x7F\r\n\r\n", "invalid header character"},
      {std::string("S\r\nA: \0\r\n\r\n", 11), "invalid header character"},
      {"S\r\n x\r\nA: b\r\n\r\n", "orphan continuation"},
      {"S\r\n\tx\r\n\r\n", "orphan continuation"},
      {"S\r\nA b\r\n\r\n", "invalid header"},
      {"S\r\n: b\r\n\r\n", "invalid header"},
      {"S\r\nA : b\r\n\r\n", "invalid header name"},
      {"S\r\nA_B: b\r\n\r\n", "invalid header name"},
      {"S\r\nA.B: b\r\n\r\n", "invalid header name"},
      {"S\r\n\xC3\xA9: b\r\n\r\n", "invalid header name"},
      {"S\r\nA: b\r\nC\x01 d\r\n x\r\n\r\n", "invalid header character"},
  };
  for (const auto& [in, error] : rows) {
    SCOPED_TRACE(in);
    auto msg = ParseSIP(bytes(in));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message, error);
  }
}

// Control characters are refused in headers but not in the start line, so a caller must not assume
// that StartLine is printable.
TEST(ParseSIP, StartLineIsNotExamined) {
  auto msg = ParseSIP(bytes("\x01weird\x7F line\r\nA: b\r\n\r\n"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->StartLine, "\x01weird\x7F line");
}

TEST(ParseSIP, ValuesByNameAndCompactForm) {
  auto msg = ParseSIP(bytes("S\r\nTo: a\r\nFrom: x\r\nt: b\r\ni: c\r\nCall-ID: d\r\n\r\n"));
  ASSERT_TRUE(msg);
  // "t" and "i" are the compact forms of To and Call-ID. Both spellings are found under the full
  // lower-case name, in the order received, so a repeat in the short form still counts.
  auto to = msg->Values("to");
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[0].Raw, "To: a");
  EXPECT_EQ(to[1].Raw, "t: b");
  auto id = msg->Values("call-id");
  ASSERT_EQ(id.size(), 2u);
  EXPECT_EQ(id[0].Value, "c");
  EXPECT_EQ(id[1].Value, "d");
  EXPECT_TRUE(msg->Values("cseq").empty());
}

// A valid echo record for `payload`, as the lines of a map so rows can
// change or drop single keys.
std::vector<std::pair<std::string, std::string>> echoFields(std::string_view payload) {
  const auto p = bytes(payload);
  const std::uint8_t seen[6] = {198, 51, 100, 7, 0x13, 0xC4};
  // Keep this order: two rows of the error test read the sha value as f[5].
  return {{"zoka", "1"},
          {"probe", "options-s5060-d5060"},
          {"seen", Base64Encode(seen)},
          {"port", "5060"},
          {"len", std::to_string(p.size())},
          {"sha", Base64Encode(SHA256(p))},
          {"raw", Base64Encode(DeflateRaw(p))}};
}

// Neither escapes nor checks anything, so rows can write empty keys, repeated keys and bad values.
std::vector<std::uint8_t> joinFields(const std::vector<std::pair<std::string, std::string>>& f) {
  std::string out;
  for (const auto& [k, v] : f) out += k + "=" + v + "\r\n";
  return bytes(out);
}

// Removes each entry with this key, then appends the new value, or nothing for std::nullopt. A
// changed pair therefore moves to the end, which is harmless because the parser accepts fields in
// other orders. The value is a copy, so it may be made from an element of f that is about to be
// erased.
void set(std::vector<std::pair<std::string, std::string>>& f, const std::string& key,
         std::optional<std::string> value) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  if (value) f.emplace_back(key, *value);
}

// The payload is a complete probe of 1200 bytes. Without the copy, the record still carries length
// and hash, so the reader can tell what arrived although Payload is empty.
TEST(ParseSIPEcho, RoundTripWithTheServerSide) {
  auto sent = BuildSIPProbe(invite());
  ASSERT_TRUE(sent);
  const auto seen = AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  const std::string record = BuildSIPEcho("invite-s5060-d5060", seen, 5060, *sent, true);
  auto echo = ParseSIPEcho(bytes(record));
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->Probe, "invite-s5060-d5060");
  EXPECT_EQ(echo->SeenAddr, seen);
  EXPECT_EQ(echo->Port, 5060);
  EXPECT_EQ(echo->Length, 1200);
  EXPECT_EQ(echo->Payload, *sent);
  EXPECT_EQ(echo->SHA256, SHA256(*sent));
  EXPECT_FALSE(echo->Truncated);

  auto trunc = ParseSIPEcho(bytes(BuildSIPEcho("x", seen, 15060, *sent, false)));
  ASSERT_TRUE(trunc) << trunc.error().message;
  EXPECT_TRUE(trunc->Truncated);
  EXPECT_TRUE(trunc->Payload.empty());
  EXPECT_EQ(trunc->Length, 1200);
  EXPECT_EQ(trunc->SHA256, SHA256(*sent));
}

// The layout the server answers with: fixed lines, each ended in CR LF, the
// copy or "trunc=1" last and ended like the others.
TEST(BuildSIPEcho, RecordIsByteExact) {
  // The address and port are the six bytes C6 33 64 07 9C 40. In base64 the first three become
  // "xjNk" and the last three "B5xA".
  const auto seen = AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  const auto hello = bytes("hello");
  const std::string head =
      "zoka=1\r\nprobe=options-s5060-d5060\r\nseen=xjNkB5xA\r\nport=15060\r\nlen=5\r\n"
      "sha=LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ\r\n";
  EXPECT_EQ(SIPEchoHead("options-s5060-d5060", seen, 15060, hello), head);
  EXPECT_EQ(BuildSIPEcho("options-s5060-d5060", seen, 15060, hello, false), head + "trunc=1\r\n");
  EXPECT_EQ(BuildSIPEcho("options-s5060-d5060", seen, 15060, hello, true),
            head + "raw=" + Base64Encode(DeflateRaw(hello)) + "\r\n");
}

TEST(ParseSIPEcho, LayoutIsFree) {
  auto f = echoFields("hello");
  // Puts raw first and zoka last, so the parser has to go by key and not by position. It must also
  // pass over unknown keys, whether their value contains "=" or is empty, and over blank lines
  // before the first field.
  std::reverse(f.begin(), f.end());
  f.emplace_back("extra", "a=b=c");
  f.emplace_back("other", "");
  std::string record = text(joinFields(f));
  record.resize(record.size() - 2);  // no final line end
  record = "\r\n\r\n" + record;
  auto echo = ParseSIPEcho(bytes(record));
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(text(echo->Payload), "hello");
}

TEST(ParseSIPEcho, Errors) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    void (*damage)(Fields&);
    const char* error;
  };
  const Row rows[] = {
      {"empty", [](Fields& f) { f.clear(); }, "invalid echo version"},
      {"empty key", [](Fields& f) { f.emplace_back("", "v"); }, "invalid echo field"},
      {"unread key twice",
       [](Fields& f) {
         // The repeated key is one the parser does not use, and the version is wrong as well. The
         // duplicate must still be found, and reported ahead of the version.
         f.insert(f.begin(), {"extra", "1"});
         f.emplace_back("extra", "2");
         set(f, "zoka", "2");
       },
       "duplicate echo field"},
      {"version 01", [](Fields& f) { set(f, "zoka", "01"); }, "invalid echo version"},
      {"version 2", [](Fields& f) { set(f, "zoka", "2"); }, "invalid echo version"},
      {"no version", [](Fields& f) { set(f, "zoka", std::nullopt); }, "invalid echo version"},
      {"empty probe", [](Fields& f) { set(f, "probe", ""); }, "invalid echo version"},
      {"seen padded", [](Fields& f) { set(f, "seen", "xjNkB8Q="); }, "invalid seen"},
      {"seen 5 bytes", [](Fields& f) { set(f, "seen", "xjNkBwA"); }, "invalid seen"},
      {"seen 7 bytes", [](Fields& f) { set(f, "seen", "xjNkBxPEAA"); }, "invalid seen"},
      {"port 0", [](Fields& f) { set(f, "port", "0"); }, "invalid port"},
      {"port 65536", [](Fields& f) { set(f, "port", "65536"); }, "invalid port"},
      {"port hex", [](Fields& f) { set(f, "port", "0x13c4"); }, "invalid port"},
      {"port blank", [](Fields& f) { set(f, "port", " 5060"); }, "invalid port"},
      {"port +-", [](Fields& f) { set(f, "port", "+-5060"); }, "invalid port"},
      {"len 1501", [](Fields& f) { set(f, "len", "1501"); }, "invalid length"},
      {"len -1", [](Fields& f) { set(f, "len", "-1"); }, "invalid length"},
      {"len huge", [](Fields& f) { set(f, "len", "99999999999999999999"); }, "invalid length"},
      {"sha padded", [](Fields& f) { set(f, "sha", f[5].second + "="); }, "invalid hash"},
      {"sha short", [](Fields& f) { set(f, "sha", f[5].second.substr(0, 40)); }, "invalid hash"},
      {"seen port 0 after the others", [](Fields& f) { set(f, "seen", "xjNkBwAA"); },
       "invalid seen port"},
      {"seen port 0 loses to a bad hash",
       [](Fields& f) {
         set(f, "seen", "xjNkBwAA");
         set(f, "sha", "");
       },
       "invalid hash"},
      {"trunc 1 with raw", [](Fields& f) { set(f, "trunc", "1"); }, "invalid echo data"},
      {"trunc 0",
       [](Fields& f) {
         set(f, "trunc", "0");
         set(f, "raw", std::nullopt);
       },
       "invalid echo data"},
      {"neither", [](Fields& f) { set(f, "raw", std::nullopt); }, "invalid echo data"},
      {"raw not base64", [](Fields& f) { set(f, "raw", "ab+c"); },
       "illegal base64 data at input byte 2"},
      {"raw not deflate", [](Fields& f) { set(f, "raw", "____"); }, "invalid inflated payload"},
      {"deflate cut short",
       [](Fields& f) {
         auto d = DeflateRaw(bytes(std::string(300, 'a') + "tail"));
         d.pop_back();
         set(f, "raw", Base64Encode(d));
       },
       "invalid inflated payload"},
      {"one byte more than len",
       [](Fields& f) { set(f, "raw", Base64Encode(DeflateRaw(bytes("hello!")))); },
       "invalid inflated payload"},
      {"one byte less than len",
       [](Fields& f) { set(f, "raw", Base64Encode(DeflateRaw(bytes("hell")))); },
       "invalid inflated payload"},
      {"hash mismatch", [](Fields& f) { set(f, "raw", Base64Encode(DeflateRaw(bytes("jello")))); },
       "echo payload hash mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages its own copy of a valid record. The payload "hello" sets len to 5, on which
    // the size rows depend.
    Fields f = echoFields("hello");
    row.damage(f);
    auto echo = ParseSIPEcho(joinFields(f));
    ASSERT_FALSE(echo);
    EXPECT_EQ(echo.error().message, row.error);
  }
  // A line without "=" at all, which joinFields cannot write.
  auto echo = ParseSIPEcho(bytes(text(joinFields(echoFields("hello"))) + "novalue\r\n"));
  ASSERT_FALSE(echo);
  EXPECT_EQ(echo.error().message, "invalid echo field");
}

TEST(ParseSIPEcho, AcceptedEdges) {
  // 1500 is the largest length accepted, since 1501 is refused above. A single plus sign before
  // the port is accepted as well.
  auto f = echoFields(std::string(1500, 'z'));
  set(f, "port", "+65535");
  auto echo = ParseSIPEcho(joinFields(f));
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->Payload.size(), 1500u);
  EXPECT_EQ(echo->Port, 65535);

  // An empty datagram is valid. Its len is 0, but raw is not empty, because a deflate stream needs
  // a final block even for no data; that tells it from a missing copy.
  auto empty = echoFields("");
  set(empty, "port", "1");
  echo = ParseSIPEcho(joinFields(empty));
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_TRUE(echo->Payload.empty());
  EXPECT_EQ(echo->Port, 1);

  // An empty raw counts as no copy, so it may stand beside trunc=1.
  auto trunc = echoFields("hello");
  set(trunc, "raw", "");
  set(trunc, "trunc", "1");
  EXPECT_TRUE(ParseSIPEcho(joinFields(trunc)));
}

TEST(ParseSIPEcho, DeflateBombStopsAtTheLimit) {
  // 16 MB of zeros compress to about 16 kB; the parser must give up after
  // 1501 bytes, not inflate the lot.
  const std::vector<std::uint8_t> zeros(16 << 20, 0);
  // len is raised to its maximum so that the record passes the length check and reaches the
  // inflater. The hash is still that of "x", but the size error is expected before the hash is
  // compared.
  auto f = echoFields("x");
  set(f, "len", "1500");
  set(f, "raw", Base64Encode(DeflateRaw(zeros)));
  auto echo = ParseSIPEcho(joinFields(f));
  ASSERT_FALSE(echo);
  EXPECT_EQ(echo.error().message, "invalid inflated payload");
}

// Via, From and Call-ID repeat the probe's values, and the To line comes from the reply, tag
// included. It is copied as received, so the short name "t" stays. CSeq keeps the number 1 but
// names ACK, and there is no padding.
TEST(BuildACK, AnswersAReplyWithOneToHeader) {
  const SIPProbe p = invite();
  auto reply = ParseSIP(bytes("SIP/2.0 200 OK\r\nt: <sip:echo@server.com>;tag=abc\r\n\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(text(BuildACK(*reply, p)),
            "ACK sip:echo@server.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bKfedcba9876543210;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:zoka@192.168.1.20:5060>;tag=00e8d4a51000\r\n"
            "t: <sip:echo@server.com>;tag=abc\r\n"
            "Call-ID: zoka1-0123456789abcdef-invite-s5060-d5060@192.168.1.20\r\n"
            "CSeq: 1 ACK\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(BuildACK, CopiesAFoldedToHeaderWhole) {
  auto reply = ParseSIP(bytes("SIP/2.0 200 OK\r\nTo: <sip:echo@server.com>\r\n ;tag=x\r\n\r\n"));
  ASSERT_TRUE(reply);
  const std::string ack = text(BuildACK(*reply, invite()));
  // The line break inside the To header is kept and one line end is added after it, so Call-ID
  // must follow directly.
  EXPECT_NE(ack.find("\r\nTo: <sip:echo@server.com>\r\n ;tag=x\r\nCall-ID: "), std::string::npos);
  EXPECT_TRUE(ack.ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(BuildACK, NothingWithoutExactlyOneTo) {
  // No To at all, one full and one compact, and two identical ones. Without exactly one there is
  // no single line to copy, and the result is an empty buffer.
  for (const char* reply :
       {"SIP/2.0 200 OK\r\nFrom: a\r\n\r\n", "SIP/2.0 200 OK\r\nTo: a\r\nt: b\r\n\r\n",
        "SIP/2.0 200 OK\r\nTo: a\r\nTo: a\r\n\r\n"}) {
    auto msg = ParseSIP(bytes(reply));
    ASSERT_TRUE(msg);
    EXPECT_TRUE(BuildACK(*msg, invite()).empty()) << reply;
  }
}

// The encoding uses the URL alphabet without padding: FB FF splits into the values 62, 63 and 60,
// written "-", "_" and "8". Each row is also decoded back.
TEST(Base64, RFCVectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"}};
  for (auto [plain, encoded] : rows) {
    EXPECT_EQ(Base64Encode(bytes(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(text(*decoded), plain);
  }
}

TEST(Base64, RejectsAnythingButTheOneEncoding) {
  // The offset is that of the first character refused, or of the last one when the length or the
  // leftover bits are at fault. Two characters carry 12 bits for one byte, so the low four bits of
  // the second must be zero: "g" is 32 and passes, "h" is 33 and fails. One leftover character has
  // 6 bits, too few for a byte, so it fails even when they are zero.
  const std::pair<const char*, const char*> rows[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v+A", "illegal base64 data at input byte 4"},
      {"Zm9v/A", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zh", "illegal base64 data at input byte 1"},   // low bits set
      {"Zm9", "illegal base64 data at input byte 2"},  // low bits set
      {"Zm\n9vYg", "illegal base64 data at input byte 2"},
      {"Zm 9vYg", "illegal base64 data at input byte 2"},
      {"Zm=9v", "illegal base64 data at input byte 2"},
      {"Zm9vA", "illegal base64 data at input byte 4"},  // a lone last one, all its bits zero
  };
  for (auto [encoded, error] : rows) {
    auto decoded = Base64Decode(encoded);
    ASSERT_FALSE(decoded) << encoded;
    EXPECT_EQ(decoded.error().message, error) << encoded;
  }
}

}  // namespace
}  // namespace kestralux::wire
