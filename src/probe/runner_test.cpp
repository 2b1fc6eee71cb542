#include "probe/runner.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "probe/ids.hpp"
#include "probe/testing.hpp"

namespace kestralux::probe {
namespace {

using namespace std::chrono_literals;

TEST(Overall, SeverityRanksAndUnknownIds) {
  const auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  const struct {
    std::string_view id;
    int rank;
    std::string_view overallID;
    std::string_view severity;
  } rows[] = {
      {"sip-clean", 0, "sip-clean", "ok"},
      {"quality-fair", 1, "quality-fair", "warn"},
      {"sip-inconclusive", 1, "sip-inconclusive", "warn"},
      {"udp-blocked", 2, "udp-blocked", "fail"},
      {"server-unreachable", 3, "server-unreachable", "error"},
      {"not-measured", -1, "server-unreachable", "error"},
      {"", -1, "server-unreachable", "error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(severity(*catalog, row.id), row.rank);
    const Overall o = overall(*catalog, row.id);
    EXPECT_EQ(o.Verdict, row.overallID);
    EXPECT_EQ(o.Severity, row.severity);
    EXPECT_EQ(o.URL, std::string(build::kPageURL) + "#verdict-" + std::string(row.overallID));
  }

  // Without even that entry the severity stays empty.
  auto bare = *catalog;
  std::erase_if(bare.Verdicts, [](const Verdict& v) { return v.ID == "server-unreachable"; });
  const Overall o = overall(bare, "nonsense");
  EXPECT_EQ(o.Verdict, "server-unreachable");
  EXPECT_EQ(o.Severity, "");
}

TEST(Overall, TheMostSevereVerdictOfTheTestsThatRan) {
  const struct {
    std::string_view sip, media, nat, want;
    std::string_view qos = "";
    std::string_view load = "";
  } rows[] = {
      {"sip-clean", "quality-good", "", "sip-clean"},
      {"sip-clean", "quality-good", "nat-timeout-short", "nat-timeout-short"},
      {"sip-clean", "quality-fair", "nat-timeout-short", "quality-fair"},  // a tie keeps the first
      {"sip-alg-detected", "quality-good", "nat-timeout-short", "sip-alg-detected"},
      {"sip-clean", "quality-poor", "nat-timeout-short", "quality-poor"},
      {"server-unreachable", "not-measured", "nat-timeout-short", "server-unreachable"},
      {"sip-clean", "server-unreachable", "nat-timeout-short", "server-unreachable"},
      // A server that restarted leaves nothing judged, whichever test saw it.
      {"sip-alg-detected", "server-restarted", "", "server-restarted"},
      {"sip-alg-detected", "quality-poor", "server-restarted", "server-restarted"},
      {"sip-clean", "quality-good", "", "qos-marks-lost", "qos-marks-lost"},
      {"sip-clean", "quality-fair", "", "quality-fair", "qos-marks-lost"},  // a tie keeps the first
      {"sip-clean", "quality-poor", "", "quality-poor", "qos-marks-lost"},
      {"sip-clean", "server-unreachable", "", "server-unreachable", "qos-marks-lost"},
      {"sip-clean", "quality-good", "", "busy-line-poor", "", "busy-line-poor"},
      {"sip-clean", "quality-fair", "", "quality-fair", "",
       "busy-line-poor"},  // a tie keeps the first
      {"sip-clean", "quality-poor", "", "quality-poor", "", "busy-line-poor"},
      {"sip-clean", "server-unreachable", "", "server-unreachable", "", "busy-line-poor"},
      // The NAT test's verdict before the busy line's, that before the marks'.
      {"sip-clean", "quality-good", "nat-timeout-short", "nat-timeout-short", "qos-marks-lost",
       "busy-line-poor"},
      {"sip-clean", "quality-good", "", "busy-line-poor", "qos-marks-lost", "busy-line-poor"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.sip) + " " + std::string(row.media) + " " + std::string(row.nat));
    Report r;
    r.SIP.Verdict = row.sip;
    r.Media.Verdict = row.media;
    if (!row.nat.empty()) r.NatLifetime = NatLifetime{.Verdict = std::string(row.nat)};
    if (!row.qos.empty()) r.Qos = Qos{.Verdict = std::string(row.qos)};
    if (!row.load.empty()) r.Load = Load{.Verdict = std::string(row.load)};
    EXPECT_EQ(overallVerdict(ShippedCatalog(), r), row.want);
  }
}

TEST(VPNInterface, NamesOfTunnelsHoldingTheLocalAddress) {
  const wire::IPv4 local = {10, 8, 0, 2};
  const std::vector<std::uint8_t> v4 = {10, 8, 0, 2};
  const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 8, 0, 2};
  const std::vector<std::uint8_t> other = {192, 168, 1, 20};
  const struct {
    std::vector<std::string> names;
    std::vector<std::uint8_t> address;
    bool vpn;
  } rows[] = {
      {{"utun3"}, v4, true},
      {{"tun0"}, v4, true},
      {{"wg0"}, v4, true},
      {{"ppp0"}, v4, true},
      {{"zt5"}, v4, true},
      {{"ipsec0"}, v4, true},
      {{"TAP0"}, v4, true},
      {{"Ethernet 3", "TAP-Windows Adapter V9"}, v4, true},
      {{"Ethernet 2", "OpenVPN TAP-Windows6"}, v4, true},
      {{"Corp", "WireGuard Tunnel"}, v4, true},
      {{"Tailscale", "Tailscale Tunnel"}, v4, true},
      {{"ZeroTier One [abcdef]"}, v4, true},
      {{"MyVPN"}, mapped, true},
      {{"Ethernet", "Intel(R) Ethernet Connection"}, v4, false},
      {{"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz"}, v4, false},
      // Prefixes name the interface itself, not the hardware's description.
      {{"Mobile", "ZTE Wireless Ethernet Adapter"}, v4, false},
      {{"Ethernet 4", "PPPoE Adapter by Tundra"}, v4, false},
      {{"wlan0"}, v4, false},
      {{"eth0"}, v4, false},
      {{"wg0"}, other, false},  // a tunnel, but not on the way to the server
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.names.front());
    const std::vector<platform::Interface> interfaces = {
        {{"lo"}, {{127, 0, 0, 1}}},
        {row.names, {other, row.address}},
    };
    EXPECT_EQ(vpnInterfaceAmong(local, interfaces), row.vpn);
  }
}

TEST(Run, RefusesABadConfigurationBeforeAnyTraffic) {
  Config good;
  good.Host = "127.0.0.1";
  good.SIPPort = 5060;
  good.AlternatePort = 15060;
  good.MediaPort = 16000;
  good.SourcePort = 5060;
  const auto with = [&](auto change) {
    Config c = good;
    change(c);
    return c;
  };
  const struct {
    std::string name;
    Config config;
    std::string error;
  } rows[] = {
      {"empty host", with([](Config& c) { c.Host = ""; }), "invalid network configuration"},
      {"SIP port 0", with([](Config& c) { c.SIPPort = 0; }), "invalid network configuration"},
      {"alternate port 65536", with([](Config& c) { c.AlternatePort = 65536; }),
       "invalid network configuration"},
      {"media port -1", with([](Config& c) { c.MediaPort = -1; }), "invalid network configuration"},
      {"source port -1", with([](Config& c) { c.SourcePort = -1; }),
       "invalid network configuration"},
      {"source port 65536", with([](Config& c) { c.SourcePort = 65536; }),
       "invalid network configuration"},
      {"equal SIP ports", with([](Config& c) { c.AlternatePort = 5060; }), "SIP ports must differ"},
      {"equal SIP ports, bad media port", with([](Config& c) {
         c.AlternatePort = 5060;
         c.MediaPort = 0;
       }),
       "invalid network configuration"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCoroutine([&](asio::io_context&, Context& ctx) -> asio::awaitable<void> {
      const auto got = co_await probe::Run(ctx, row.config, ShippedCatalog());
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message, row.error);
      }
    });
  }
}

// Ports at both ends of their ranges pass; an IPv6 host then ends the run at
// its lookup, before any traffic.
TEST(Run, TakesPortsAtTheEdgesOfTheirRanges) {
  const struct {
    std::string name;
    std::int64_t sip, alternate, media, source;
  } rows[] = {
      {"lowest", 1, 2, 1, 0},
      {"highest", 65535, 65534, 65535, 65535},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c;
    c.Host = "::1";
    c.SIPPort = row.sip;
    c.AlternatePort = row.alternate;
    c.MediaPort = row.media;
    c.SourcePort = row.source;
    RunCoroutine([&](asio::io_context&, Context& ctx) -> asio::awaitable<void> {
      const auto got = co_await probe::Run(ctx, c, ShippedCatalog());
      EXPECT_TRUE(got) << got.error().message;
      if (got) {
        EXPECT_EQ(got->Media.Detail, "DNS lookup failed");
      }
    });
  }
}

TEST(Run, IPv6AddressFindsNoIPv4Address) {
  Config c;
  c.Host = "::1";
  c.Version = "1.2";
  c.SIPPort = 5060;
  c.AlternatePort = 15060;
  c.MediaPort = 16000;
  RunCoroutine([&](asio::io_context&, Context& ctx) -> asio::awaitable<void> {
    const auto got = co_await probe::Run(ctx, c, ShippedCatalog());
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_EQ(got->Client.Version, "1.2");
    EXPECT_EQ(got->Server.Host, "::1");
    EXPECT_EQ(got->Server.IP, "");
    EXPECT_EQ(got->Local.IP, "");
    EXPECT_EQ(got->SIP.Verdict, kServerUnreachable);
    EXPECT_TRUE(got->SIP.Probes.empty());
    EXPECT_EQ(got->Media.Verdict, kNotMeasured);
    EXPECT_EQ(got->Media.Detail, "DNS lookup failed");
    EXPECT_EQ(got->Media.DurationS, 0);
    EXPECT_TRUE(got->Notes.empty());
    EXPECT_EQ(got->Overall.Verdict, kServerUnreachable);
    EXPECT_EQ(got->Overall.Severity, "error");
    EXPECT_FALSE(got->NatLifetime);

    // The NAT test asked for says why it was not measured, as the audio does.
    Config withNat = c;
    withNat.NatLifetime = true;
    const auto nat = co_await probe::Run(ctx, withNat, ShippedCatalog());
    EXPECT_TRUE(nat && nat->NatLifetime);
    if (!nat || !nat->NatLifetime) co_return;
    EXPECT_EQ(nat->NatLifetime->Detail, "DNS lookup failed");
    EXPECT_FALSE(nat->NatLifetime->Supported);
    EXPECT_EQ(nat->NatLifetime->Verdict, "");

    // So does the marks test.
    Config withQos = c;
    withQos.Qos = true;
    const auto qos = co_await probe::Run(ctx, withQos, ShippedCatalog());
    EXPECT_TRUE(qos && qos->Qos);
    if (!qos || !qos->Qos) co_return;
    EXPECT_EQ(qos->Qos->Detail, "DNS lookup failed");
    EXPECT_FALSE(qos->Qos->Supported);
  });
}

TEST(ResolveIPv4, AddressTextNeedsNoLookupEvenWhenCancelled) {
  RunCoroutine([](asio::io_context&, Context& ctx) -> asio::awaitable<void> {
    ctx.Cancel();
    const auto got = co_await resolveIPv4(ctx, "192.0.2.10");
    EXPECT_EQ(got, (std::vector<wire::IPv4>{{192, 0, 2, 10}}));
    // Leading zeros are decimal, not the resolver's octal (192.168.1.8).
    const auto padded = co_await resolveIPv4(ctx, "192.168.001.010");
    EXPECT_EQ(padded, (std::vector<wire::IPv4>{{192, 168, 1, 10}}));
    // Dotted digits that are no address are not a name either.
    const auto outOfRange = co_await resolveIPv4(ctx, "192.168.1.256");
    EXPECT_EQ(outOfRange, std::optional(std::vector<wire::IPv4>{}));
    const auto name = co_await resolveIPv4(ctx, "localhost");
    EXPECT_EQ(name, std::nullopt);
  });
}

}  // namespace
}  // namespace kestralux::probe
