// Costs of the wire code on the hot paths: building a probe, verifying one
// echoed reply end to end, checking a media packet, and the digest of a
// probe with each SHA-256 this machine can use (the first is the one used).
#include <benchmark/benchmark.h>

#include "sha256.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/sip_echo.hpp"
#include "wire/testing.hpp"

namespace {

using namespace kestralux::wire;

SIPProbe invite() {
  SIPProbe p = TestProbe("INVITE", "invite-s5060-d5060");
  p.Host = "nettest.kestralux.example";
  return p;
}

void BM_BuildSIPProbe(benchmark::State& state) {
  const SIPProbe p = invite();
  for (auto _ : state) benchmark::DoNotOptimize(BuildSIPProbe(p));
}
BENCHMARK(BM_BuildSIPProbe);

// The server's reply to a 1200-byte INVITE, as it arrives at the client.
std::vector<std::uint8_t> echoedReply() {
  const auto request = *BuildSIPProbe(invite());
  const std::string body = BuildSIPEcho(
      "invite-s5060-d5060", AddrPort::FromBytes({198, 51, 100, 7}, 40000), 5060, request, true);
  const std::string reply =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bKfedcba9876543210;rport=40000;"
      "received=198.51.100.7\r\n"
      "From: <sip:zoka@192.168.1.20:5060>;tag=00e8d4a51000\r\n"
      "To: <sip:echo@nettest.kestralux.example>;tag=8d2f61c0\r\n"
      "Call-ID: zoka1-0123456789abcdef-invite-s5060-d5060@192.168.1.20\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return {reply.begin(), reply.end()};
}

void BM_ParseAndVerifyReply(benchmark::State& state) {
  const auto reply = echoedReply();
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  for (auto _ : state) {
    auto msg = ParseSIP(reply);
    auto echo = ParseSIPEcho(msg->Body);
    if (!echo) state.SkipWithError(echo.error().message.c_str());
    benchmark::DoNotOptimize(echo);
  }
}
BENCHMARK(BM_ParseAndVerifyReply);

void BM_ParseMedia(benchmark::State& state) {
  auto echo = NewMedia(MediaEcho, 0x0102030405060708);
  for (auto _ : state) {
    auto header = ParseMedia(echo);
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(MediaSeq(echo));
  }
}
BENCHMARK(BM_ParseMedia);

void BM_SHA256(benchmark::State& state) {
  const auto sha256 = kestralux::SHA256Implementations()[static_cast<std::size_t>(state.range(0))];
  const std::vector<std::uint8_t> probe(1200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(probe));
}
BENCHMARK(BM_SHA256)->DenseRange(0,
                                 static_cast<int>(kestralux::SHA256Implementations().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
