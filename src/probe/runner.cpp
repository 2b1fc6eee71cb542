#include "probe/runner.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "probe/ids.hpp"
#include "probe/load.hpp"
#include "probe/media.hpp"
#include "probe/nat_lifetime.hpp"
#include "probe/qos.hpp"
#include "probe/sip.hpp"
#include "strings.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNotMeasuredDetail = "not measured, because no test traffic came back";

bool validPort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

// The local IPv4 address the system would send from towards `server`, found
// by connecting a UDP socket, which sends nothing.
std::expected<wire::IPv4, std::string_view> localAddressTowards(const asio::any_io_executor& ex,
                                                                const wire::IPv4& server,
                                                                std::int64_t port) {
  udp::socket s(ex);
  asio::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.connect({asio::ip::address_v4(server), static_cast<std::uint16_t>(port)}, ec);
  if (ec) return std::unexpected("network route unavailable");
  const auto local = s.local_endpoint(ec);
  if (ec) return std::unexpected("local IPv4 address unavailable");
  const auto address = local.address();
  const auto ip = address.is_v4()   ? std::optional(address.to_v4().to_bytes())
                  : address.is_v6() ? wire::ToIPv4(address.to_v6().to_bytes())
                                    : std::nullopt;
  if (!ip) return std::unexpected("local IPv4 address unavailable");
  return *ip;
}

bool sameAddress(std::span<const std::uint8_t> address, const wire::IPv4& ip) {
  const auto v4 = wire::ToIPv4(address);
  return v4 && *v4 == ip;
}

// Whether an interface's name says tunnel. The short prefixes are how
// systems and tunnel software name the interface itself (tun0, wg0, utun3);
// in a description they would also match ordinary hardware ("ZTE Wireless
// Ethernet Adapter"), so there only the words count.
bool vpnName(std::string_view name, bool ownName) {
  const std::string lower = ToLowerASCII(name);
  if (ownName) {
    for (std::string_view prefix : {"utun", "tun", "tap", "wg", "ppp", "ipsec", "zt"}) {
      if (lower.starts_with(prefix)) return true;
    }
  }
  for (std::string_view word : {"vpn", "tap", "wireguard", "tailscale", "zerotier"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// What the lookup thread and the run share. The thread never touches the
// run's objects once the run has given up on it.
struct Lookup {
  std::mutex mu;
  bool abandoned = false;
  Signal* done = nullptr;  // in the waiting coroutine's frame; valid while not abandoned
  std::vector<wire::IPv4> addresses;
  bool failed = false;
};

}  // namespace

int severity(const Catalog& catalog, std::string_view id) {
  const auto [verdict, found] = catalog.Find(id);
  return found ? SeverityRank(verdict.Severity) : -1;
}

Overall overall(const Catalog& catalog, std::string_view id) {
  auto [verdict, found] = catalog.Find(id);
  if (!found) {
    id = kServerUnreachable;
    verdict = catalog.Find(id).first;
  }
  return Overall{std::string(id), verdict.Severity, VerdictURL(catalog, id)};
}

asio::awaitable<std::optional<std::vector<wire::IPv4>>> resolveIPv4(Context& ctx,
                                                                    const std::string& host) {
  // An address is never looked up: the resolver's legacy rules would read
  // "192.168.001.010" as octal and test another host.
  if (wire::IsDottedDigits(host)) {
    const auto address = wire::ParseDottedDecimal(host);
    co_return address ? std::vector<wire::IPv4>{*address} : std::vector<wire::IPv4>{};
  }
  if (ctx.Cancelled()) co_return std::nullopt;

  // The system's resolver cannot be interrupted, and a run must end at once
  // when the user asks; so the lookup runs on a thread of its own that the
  // run can walk away from.
  const auto ex = co_await asio::this_coro::executor;
  Signal done(ex);
  auto lookup = std::make_shared<Lookup>();
  lookup->done = &done;
  // However the wait ends, even with this frame destroyed mid-wait, the
  // thread must not touch `done` after it.
  struct Abandon {
    std::shared_ptr<Lookup> lookup;
    ~Abandon() {
      std::lock_guard lock(lookup->mu);
      lookup->abandoned = true;
    }
  } abandon{lookup};
  const auto resolve = [lookup, host, ex] {
    asio::io_context own;
    udp::resolver resolver(own);
    asio::error_code error;
    const auto results = resolver.resolve(udp::v4(), host, "", error);
    std::lock_guard lock(lookup->mu);
    if (lookup->abandoned) return;
    lookup->failed = static_cast<bool>(error);
    for (const auto& entry : results) {
      const auto address = entry.endpoint().address();
      if (address.is_v4()) lookup->addresses.push_back(address.to_v4().to_bytes());
    }
    // Posted while the run still waits (not abandoned), so its executor is alive.
    asio::post(ex, [lookup] {
      std::lock_guard inner(lookup->mu);
      if (!lookup->abandoned) lookup->done->Raise();
    });
  };
  try {
    std::thread(resolve).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;  // no thread to look up with: the lookup failed
  }

  co_await WaitTimerOrCancel(done.Timer(), ctx);
  std::lock_guard lock(lookup->mu);
  if (!done.Raised() || lookup->failed) co_return std::nullopt;
  co_return std::move(lookup->addresses);
}

bool vpnInterfaceAmong(const wire::IPv4& local, std::span<const platform::Interface> interfaces) {
  for (const auto& i : interfaces) {
    for (const auto& address : i.addresses) {
      if (!sameAddress(address, local)) continue;
      for (std::size_t n = 0; n < i.names.size(); ++n) {
        if (vpnName(i.names[n], n == 0)) return true;
      }
    }
  }
  return false;
}

bool vpnInterface(const wire::IPv4& local) {
  const auto interfaces = platform::Interfaces();
  return interfaces && vpnInterfaceAmong(local, *interfaces);
}

namespace {

// What the progress line says while the tests run.
constexpr std::string_view kTestingAll =
    "Testing SIP, call audio and how long the router keeps idle mappings";
constexpr std::string_view kTestingNat = "Testing how long the router keeps idle mappings";
constexpr std::string_view kTestingLoad = "Testing calls while the line is busy";
// About how long the busy-line test takes, at its longest.
constexpr Duration kLoadTestLength =
    kIdlePhase + 2 * kLoadPhaseMax + kBothPhaseMax + kRecoveryPhase;

// The NAT mapping test beside the other two when the run asks for it,
// keeping `expectedEnd` at the moment it expects to be done.
asio::awaitable<std::optional<natOutput>> natLifetimeIfAsked(Context& ctx, endpoint server,
                                                             Config config,
                                                             Clock::time_point* expectedEnd) {
  if (!config.NatLifetime) co_return std::nullopt;
  co_return co_await natLifetimeRun(ctx, server, config, expectedEnd);
}

struct sipAndMedia {
  sipOutput sip;
  mediaOutput media;
  std::optional<qosOutput> qos;  // only when the run asks for the marks test
};

// The SIP and media tests. One call runs beside the SIP probes, as a phone
// registers while it talks. Several calls can fill the line, and then a
// large probe finds no room where the audio packets keep the queue full:
// the probes go first. Either way a probe that went unanswered beside an
// answer on its path is asked again only once the audio has ended.
asio::awaitable<sipAndMedia> sipThenOrBesideMedia(Context& ctx, endpoint server, Config config,
                                                  wire::IPv4 local, std::string runID) {
  Signal quiet(co_await asio::this_coro::executor);
  if (config.Calls > 1) {
    quiet.Raise();
    auto sip = co_await sipProbes(ctx, server, config, local, runID, &quiet);
    auto media = co_await mediaRun(ctx, server, config);
    co_return sipAndMedia{std::move(sip), std::move(media)};
  }
  const auto mediaThenQuiet = [&]() -> asio::awaitable<mediaOutput> {
    auto media = co_await mediaRun(ctx, server, config);
    quiet.Raise();
    co_return media;
  };
  auto [sip, media] =
      co_await (sipProbes(ctx, server, config, local, runID, &quiet) && mediaThenQuiet());
  co_return sipAndMedia{std::move(sip), std::move(media)};
}

// The marks test loads the line with streams of its own: after the SIP
// probes and the audio, so that neither is judged beside them nor they
// beside it.
asio::awaitable<sipAndMedia> testsInTurn(Context& ctx, endpoint server, Config config,
                                         wire::IPv4 local, std::string runID) {
  auto tests = co_await sipThenOrBesideMedia(ctx, server, config, local, runID);
  if (!config.Qos || tests.sip.err || tests.media.err) co_return tests;
  // A media port that took no hello of the audio test takes none of these:
  // said at once, as the audio test said it, rather than after the wait.
  if (!tests.media.answered) {
    const auto& detail = tests.media.report.Detail;
    tests.qos =
        qosOutput{.report = Qos{.Detail = detail.empty() ? std::string(kNotAnswering) : detail}};
    co_return tests;
  }
  tests.qos = co_await qosRun(ctx, server, config);
  co_return tests;
}

}  // namespace

asio::awaitable<std::expected<Report, Error>> Run(Context& ctx, Config config,
                                                  const Catalog& catalog) {
  config = defaults(std::move(config));

  Report report = TemplateReport();
  report.Client.Version = config.Version;
  report.StartedAt = RFC3339(ctx.Env().WallNs());
  report.Server.Host = config.Host;

  if (config.Host.empty() || !validPort(config.SIPPort) || !validPort(config.AlternatePort) ||
      !validPort(config.MediaPort) || config.SourcePort < 0 || config.SourcePort > 65535) {
    co_return std::unexpected(Error{"invalid network configuration"});
  }
  if (config.SIPPort == config.AlternatePort) {
    co_return std::unexpected(Error{"SIP ports must differ"});
  }

  const auto unreachable = [&](std::string_view detail) {
    report.SIP.Verdict = kServerUnreachable;
    report.Media.Verdict = kNotMeasured;
    report.Media.Detail = detail;
    if (config.NatLifetime) report.NatLifetime = NatLifetime{.Detail = std::string(detail)};
    if (config.Qos) report.Qos = Qos{.Detail = std::string(detail)};
    if (config.Load) report.Load = Load{.Detail = std::string(detail)};
    report.Overall = overall(catalog, kServerUnreachable);
    return report;
  };

  const auto addresses = co_await resolveIPv4(ctx, config.Host);
  if (!addresses || addresses->empty()) co_return unreachable("DNS lookup failed");
  const wire::IPv4 serverIP = addresses->front();
  report.Server.IP = wire::DottedDecimal(serverIP);

  const auto ex = co_await asio::this_coro::executor;
  const auto local = localAddressTowards(ex, serverIP, config.SIPPort);
  if (!local) co_return unreachable(local.error());
  report.Local.IP = wire::DottedDecimal(*local);

  const auto runID = randomHex(ctx.Env(), 8);
  if (!runID) co_return std::unexpected(runID.error());

  const endpoint server{serverIP, config.SIPPort, config.AlternatePort, config.MediaPort};
  // The NAT test outlasts the other two, and says itself how long it takes:
  // once they are done, the progress line tells what is left of it alone.
  Clock::time_point natEnd = ctx.Env().Now();
  const auto tell = [&](std::string_view doing, Clock::time_point end) {
    if (config.OnProgress) config.OnProgress(doing, std::max(end - ctx.Env().Now(), Duration{}));
  };
  const auto testsThenTell = [&]() -> asio::awaitable<sipAndMedia> {
    auto done = co_await testsInTurn(ctx, server, config, *local, *runID);
    if (config.NatLifetime) tell(kTestingNat, natEnd);
    co_return done;
  };
  if (config.NatLifetime) {
    tell(kTestingAll, ctx.Env().Now() + config.NatLifetimeMax + natTimingFor(config).LateSlack);
  }
  auto [tests, nat] =
      co_await (testsThenTell() && natLifetimeIfAsked(ctx, server, config, &natEnd));
  auto& [sip, media, qos] = tests;
  if (sip.err) co_return std::unexpected(*sip.err);
  if (media.err) co_return std::unexpected(*media.err);
  if (nat && nat->err) co_return std::unexpected(*nat->err);
  if (qos && qos->err) co_return std::unexpected(*qos->err);
  // The busy-line test fills the line: it comes last, once every other test
  // has nothing more on its way, so that none is judged beside it.
  if (config.Load) {
    if (!media.answered) {
      const auto& detail = media.report.Detail;
      report.Load = Load{.Detail = detail.empty() ? std::string(kNotAnswering) : detail};
    } else {
      tell(kTestingLoad, ctx.Env().Now() + kLoadTestLength);
      auto load = co_await loadRun(ctx, server, config);
      if (load.err) co_return std::unexpected(*load.err);
      report.Load = std::move(load.report);
      if (qos && load.prioritised) qos->report.Prioritised = load.prioritised;
    }
  }

  const auto verdict =
      sipVerdictWithNotes(sip, config.SIPPort, config.AlternatePort, media.answered);
  report.SIP.Verdict = verdict.verdict;
  report.SIP.Mapping = sipMapping(sip.results, config.SIPPort, config.AlternatePort);
  report.SIP.Probes = std::move(sip.results);
  report.Media = std::move(media.report);
  report.Notes = verdict.notes;
  report.Notes.insert(report.Notes.end(), media.notes.begin(), media.notes.end());
  if (nat) {
    report.NatLifetime = std::move(nat->report);
    // Without the audio test's hello answered, a missing token says nothing
    // of what the server supports.
    if (!report.NatLifetime->Supported && !media.answered) {
      report.NatLifetime->Detail = kNotAnswering;
    }
  }

  if (qos) report.Qos = std::move(qos->report);

  for (const auto& probe : report.SIP.Probes) {
    if (probe.Seen) {
      report.Public.IP = probe.Seen->IP;
      break;
    }
  }
  if (!report.Public.IP.empty() && report.Public.IP == report.Local.IP) {
    report.Notes.emplace_back(kNoNAT);
  }
  if (vpnInterface(*local)) report.Notes.emplace_back(kVPNSuspected);

  if (report.SIP.Verdict == kUDPBlocked && !media.answered &&
      report.Media.Verdict != kServerUnreachable) {
    report.Media.Verdict = kNotMeasured;
    report.Media.Detail = kNotMeasuredDetail;
  }

  report.Overall = overall(catalog, overallVerdict(catalog, report));
  co_return report;
}

std::string_view overallVerdict(const Catalog& catalog, const Report& report) {
  std::string_view chosen = report.SIP.Verdict;
  if (report.Media.Verdict == kServerUnreachable ||
      severity(catalog, report.Media.Verdict) > severity(catalog, report.SIP.Verdict)) {
    chosen = report.Media.Verdict;
  }
  // The tests run only when asked for, in the report's order: on a tie of
  // severity the earlier verdict stands.
  const std::string_view asked[] = {
      report.NatLifetime ? std::string_view(report.NatLifetime->Verdict) : "",
      report.Load ? std::string_view(report.Load->Verdict) : "",
      report.Qos ? std::string_view(report.Qos->Verdict) : "",
  };
  for (const std::string_view verdict : asked) {
    if (!verdict.empty() && chosen != kServerUnreachable &&
        severity(catalog, verdict) > severity(catalog, chosen)) {
      chosen = verdict;
    }
  }
  return chosen;
}

}  // namespace kestralux::probe
