#include "probe/sip.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "platform/platform.hpp"
#include "strings.hpp"

namespace kestralux::probe {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// The largest message the parser takes, and room for one byte more, so
// that a longer datagram is seen to be longer on every system instead of
// being cut to a size it reads.
constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kReceiveSize = kMaxMessage + 1;
constexpr std::string_view kStatusPrefix = "SIP/2.0 ";

constexpr std::array<std::string_view, 3> kMethods = {"OPTIONS", "REGISTER", "INVITE"};

// One local socket paired with one server port; its probes run one after the
// other.
struct task {
  std::shared_ptr<sipSocket> socket;  // null when the standard port could not be had
  std::string_view source;
  std::string_view destination;
  std::int64_t port = 0;
};

// A probe as it was built, kept so that it can be sent again unchanged.
struct builtProbe {
  wire::SIPProbe probe;
  std::vector<std::uint8_t> request;
};

// A result before any reply: no `Seen`, no changes.
SIPResult newResult(std::string_view id, std::string_view method, std::int64_t localPort,
                    std::int64_t serverPort, std::string_view outcome) {
  SIPResult r;
  r.ID = id;
  r.Method = method;
  r.LocalPort = localPort;
  r.ServerPort = serverPort;
  r.Result = outcome;
  return r;
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

udp::endpoint udpEndpoint(const wire::IPv4& ip, std::int64_t port) {
  return {asio::ip::address_v4(ip), static_cast<std::uint16_t>(port)};
}

// The pieces of `bytes` between CR LFs, empty ones and the one after the last
// CR LF included.
std::vector<std::string_view> splitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) break;
    lines.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 2);
  }
  lines.push_back(bytes);
  return lines;
}

std::string probeID(std::string_view method, const task& t) {
  return ToLowerASCII(method) + "-" + std::string(t.source) + "-" + std::string(t.destination);
}

// A Call-ID up to its "@": what identifies the probe. A one-way ALG may
// rewrite the host after it in the request, and the reply then carries the
// rewritten one.
std::string_view callIDLocalPart(std::string_view callID) {
  return callID.substr(0, callID.find('@'));
}

// The change of line `index` from `sent` to `received`.
Change lineChange(std::string_view sent, std::string_view received, std::size_t index,
                  const std::optional<probe::Seen>& seen) {
  const std::string_view labelled = sent.empty() ? received : sent;
  const bool containsSeen =
      seen && (received.find(seen->IP) != std::string_view::npos ||
               received.find(std::to_string(seen->Port)) != std::string_view::npos);
  return Change{
      .Header = changeLabel(labelled, index),
      .Sent = std::string(sent),
      .Received = std::string(received),
      .ContainsSeen = containsSeen,
      .Kind = changeKind(labelled, index),
  };
}

// The one Call-ID header of `message`, or nothing (not a message, none, or
// more than one).
std::optional<wire::SIPHeader> callIDLine(std::span<const std::uint8_t> message) {
  const auto parsed = wire::ParseSIP(message);
  if (!parsed) return std::nullopt;
  auto callIDs = parsed->Values("call-id");
  if (callIDs.size() != 1) return std::nullopt;
  return std::move(callIDs[0]);
}

// Sends `bytes` from `socket` without waiting; a datagram the system will not
// take is lost like any other.
void sendTo(sipSocket& socket, const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  asio::error_code ignored;
  socket.conn.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
}

// Runs the three probes of `t` into their positions of `results`, keeping
// each one built in `built`; the first failure to prepare a probe goes to
// `firstError` and ends the task.
asio::awaitable<void> runTask(Context& ctx, const Config& config, const wire::IPv4& localIP,
                              const std::string& runID, std::size_t index, const task& t,
                              std::vector<SIPResult>& results,
                              std::vector<std::optional<builtProbe>>& built,
                              std::optional<Error>& firstError) {
  const auto draw = [&](std::size_t n) { return randomHex(ctx.Env(), n); };
  for (std::size_t m = 0; m < kMethods.size(); ++m) {
    SIPResult& slot = results[index * kMethods.size() + m];
    const std::string id = probeID(kMethods[m], t);
    if (!t.socket) {
      slot = newResult(id, kMethods[m], 0, t.port, kSkipped);
      continue;
    }
    const auto fail = [&](const Error& e) {
      if (!firstError) firstError = e;
    };
    auto branch = draw(8);
    if (!branch) co_return fail(branch.error());
    auto tag = draw(6);
    if (!tag) co_return fail(tag.error());
    const wire::SIPProbe probe{.Method = std::string(kMethods[m]),
                               .ID = id,
                               .Host = config.Host,
                               .RunID = runID,
                               .Branch = *branch,
                               .Tag = *tag,
                               .Version = config.Version,
                               .LocalIP = {localIP.begin(), localIP.end()},
                               .LocalPort = t.socket->LocalPort()};
    auto request = wire::BuildSIPProbe(probe);
    if (!request) co_return fail(request.error());
    auto& kept = built[index * kMethods.size() + m];
    kept = builtProbe{probe, std::move(*request)};
    slot = co_await oneSIP(ctx, config, *t.socket, t.port, kept->probe, kept->request);
  }
}

bool answered(const SIPResult& r) {
  return r.Result == kClean || r.Result == kRewritten || r.Result == kIntercepted;
}

// Whether `r` got no reply while another method on its path (local port and
// server port) was answered.
bool unansweredBesideAnswer(const SIPResult& r, std::span<const SIPResult> results) {
  return r.Result == kNoReply && std::ranges::any_of(results, [&](const SIPResult& other) {
           return other.LocalPort == r.LocalPort && other.ServerPort == r.ServerPort &&
                  answered(other);
         });
}

// Sends each probe of task `index` that went unanswered beside an answer
// again, once the line is quiet, on the same schedule from the same socket:
// on a line full of the test's own audio a 1.2 kB probe may find no room in
// a queue that smaller packets keep full, and congestion is no ALG. One
// answered now is judged by that answer; one still unanswered is "dropped";
// one whose second round the run's cancellation cut short stays
// "no-reply", as nothing confirmed the drop.
asio::awaitable<void> confirmTask(Context& ctx, const Config& config, std::size_t index,
                                  const task& t, std::vector<SIPResult>& results,
                                  const std::vector<std::optional<builtProbe>>& built,
                                  const std::vector<bool>& candidates) {
  for (std::size_t m = 0; m < kMethods.size(); ++m) {
    const std::size_t pos = index * kMethods.size() + m;
    // A candidate went unanswered, so it was built and sent.
    if (!candidates[pos] || ctx.Cancelled()) continue;
    const std::int64_t firstAttempts = results[pos].Attempts;
    SIPResult again =
        co_await oneSIP(ctx, config, *t.socket, t.port, built[pos]->probe, built[pos]->request);
    again.Attempts += firstAttempts;
    const bool confirmed = again.Result == kNoReply && !ctx.Cancelled();
    if (confirmed) again.Result = kDropped;
    results[pos] = std::move(again);
  }
}

}  // namespace

// The socket and its reader.

std::expected<std::shared_ptr<sipSocket>, Error> openSIP(const asio::any_io_executor& ex,
                                                         const wire::IPv4& local,
                                                         std::uint16_t port,
                                                         const wire::IPv4& server) {
  auto s = std::make_shared<sipSocket>(ex, server);
  asio::error_code ec;
  s->conn.open(udp::v4(), ec);
  if (!ec) s->conn.bind(udpEndpoint(local, port), ec);
  if (ec) return std::unexpected(Error{ec.message()});
  platform::QuietUDPNotices(static_cast<std::uintptr_t>(s->conn.native_handle()));
  // The reader owns its socket from the spawn on, not only once it runs:
  // the owner may let go before the receive ends, or before it starts.
  asio::co_spawn(
      ex, [s] { return s->read(); }, asio::detached);
  return s;
}

asio::awaitable<void> sipSocket::read() {
  std::vector<std::uint8_t> buf(kReceiveSize);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await conn.async_receive_from(asio::buffer(buf), from,
                                                    platform::TruncationFlags(), tupled);
    // A datagram longer than the parser takes is one to drop, on every
    // system alike and whatever its length: cut short it is not what was
    // sent, whole it is no reply of ours, and it must not end reading.
    if (DatagramTooLong(ec, n, kMaxMessage)) continue;
    if (ec) co_return;
    if (!from.address().is_v4() || from.address().to_v4().to_bytes() != server) continue;
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (!asText(datagram).starts_with(kStatusPrefix)) continue;
    if (auto it = pending_.find(from.port()); it != pending_.end()) {
      it->second->Offer(Datagram(datagram.begin(), datagram.end()));
    }
  }
}

std::shared_ptr<ReplyQueue> sipSocket::subscribe(std::int64_t serverPort) {
  auto queue = std::make_shared<ReplyQueue>(conn.get_executor(), kQueueCapacity);
  pending_[serverPort] = queue;
  return queue;
}

void sipSocket::unsubscribe(std::int64_t serverPort) {
  pending_.erase(serverPort);
}

std::uint16_t sipSocket::LocalPort() const {
  asio::error_code ec;
  const auto local = conn.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void sipSocket::close() {
  asio::error_code ignored;
  conn.close(ignored);
}

// The plan.

asio::awaitable<sipOutput> sipProbes(Context& ctx, const endpoint& server, const Config& config,
                                     const wire::IPv4& localIP, const std::string& runID,
                                     Signal* lineQuiet, sipTestHooks hooks) {
  const auto ex = co_await asio::this_coro::executor;
  const auto open = [&](std::uint16_t port) {
    return hooks.OpenSIP ? hooks.OpenSIP(ex, localIP, port, server.ip)
                         : openSIP(ex, localIP, port, server.ip);
  };
  sipOutput out;
  std::shared_ptr<sipSocket> standard;
  if (auto s = open(static_cast<std::uint16_t>(config.SourcePort))) {
    standard = *s;
  } else {
    out.notes.emplace_back(kLocal5060InUse);
  }
  auto ephemeral = open(0);
  if (!ephemeral) {
    if (standard) standard->close();
    out.notes.clear();
    out.err = ephemeral.error();
    co_return out;
  }

  const std::array<task, 4> tasks = {{
      {standard, "s5060", "d5060", server.sip},
      {*ephemeral, "seph", "d5060", server.sip},
      {standard, "s5060", "dalt", server.alt},
      {*ephemeral, "seph", "dalt", server.alt},
  }};
  out.results.resize(kProbeCount);
  std::vector<std::optional<builtProbe>> built(kProbeCount);
  // Each task owns its three positions; the first error any task meets wins.
  std::optional<Error> firstError;
  const auto run = [&](std::size_t i) {
    return runTask(ctx, config, localIP, runID, i, tasks[i], out.results, built, firstError);
  };
  co_await (run(0) && run(1) && run(2) && run(3));

  if (!firstError) {
    const std::vector<bool> candidates = dropCandidates(out.results);
    if (std::ranges::find(candidates, true) != candidates.end()) {
      if (lineQuiet != nullptr) co_await WaitTimerOrCancel(lineQuiet->Timer(), ctx);
      const auto confirm = [&](std::size_t i) {
        return confirmTask(ctx, config, i, tasks[i], out.results, built, candidates);
      };
      co_await (confirm(0) && confirm(1) && confirm(2) && confirm(3));
    }
  }

  if (standard) standard->close();
  (*ephemeral)->close();
  if (firstError) {
    sipOutput failed;
    failed.err = std::move(firstError);
    co_return failed;
  }
  co_return out;
}

asio::awaitable<SIPResult> oneSIP(Context& ctx, const Config& config, sipSocket& socket,
                                  std::int64_t serverPort, const wire::SIPProbe& probe,
                                  std::span<const std::uint8_t> request) {
  SIPResult result = newResult(probe.ID, probe.Method, probe.LocalPort, serverPort, kNoReply);
  const auto queue = socket.subscribe(serverPort);
  struct Unsubscribe {
    sipSocket& socket;
    std::int64_t port;
    ~Unsubscribe() { socket.unsubscribe(port); }
  } unsubscribe{socket, serverPort};

  const udp::endpoint destination = udpEndpoint(socket.server, serverPort);
  Env& env = ctx.Env();
  const auto start = env.Now();
  const auto& retries = config.SIPRetries;
  for (std::size_t i = 0; i < retries.size(); ++i) {
    if (!co_await sleepUntil(ctx, start + retries[i])) co_return result;
    if (env.Now() - start >= config.SIPTimeout) co_return result;

    const auto sentAt = env.Now();
    ++result.Attempts;
    sendTo(socket, destination, request);

    auto deadline = start + config.SIPTimeout;
    if (i + 1 < retries.size() && retries[i + 1] < config.SIPTimeout) {
      deadline = start + retries[i + 1];
    }
    if (auto reply = co_await awaitReply(ctx, *queue, deadline, probe)) {
      const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(env.Now() - sentAt);
      result.RTTMs = static_cast<double>(rtt.count()) / 1000;
      // Whoever answered an INVITE keeps resending its answer until it is
      // acknowledged, so even a reply that turns out not to be ours gets its
      // ACK.
      if (const auto ack = ackFor(*reply, probe); !ack.empty()) sendTo(socket, destination, ack);
      co_return classifyReply(*reply, request, probe, std::move(result));
    }
    if (ctx.Cancelled()) co_return result;
  }
  co_return result;
}

asio::awaitable<std::optional<SIPReply>> awaitReply(Context& ctx, ReplyQueue& queue,
                                                    Clock::time_point deadline,
                                                    const wire::SIPProbe& probe) {
  while (auto datagram = co_await queue.Take(ctx, deadline)) {
    SIPReply reply = wire::ParseSIP(*datagram);
    if (!reply || !answersOtherProbe(*reply, probe)) co_return reply;
  }
  co_return std::nullopt;
}

std::vector<bool> dropCandidates(std::span<const SIPResult> results) {
  std::vector<bool> candidates(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    candidates[i] = unansweredBesideAnswer(results[i], results);
  }
  return candidates;
}

// Judging a reply.

bool answersOtherProbe(const wire::SIPMessage& reply, const wire::SIPProbe& probe) {
  const auto callIDs = reply.Values("call-id");
  if (callIDs.size() != 1) return false;
  const std::string& value = callIDs[0].Value;
  return callIDLocalPart(value) != callIDLocalPart(probe.CallID()) &&
         value.starts_with("zoka1-" + probe.RunID + "-");
}

std::vector<std::uint8_t> ackFor(const SIPReply& reply, const wire::SIPProbe& probe) {
  if (!reply || probe.Method != "INVITE") return {};
  return wire::BuildACK(*reply, probe);
}

SIPResult classifyReply(const SIPReply& reply, std::span<const std::uint8_t> sent,
                        const wire::SIPProbe& probe, SIPResult result) {
  if (!reply) {
    result.Result = kIntercepted;
    return result;
  }
  const auto callIDs = reply->Values("call-id");
  const auto echo = wire::ParseSIPEcho(reply->Body);
  if (!echo || callIDs.size() != 1 ||
      callIDLocalPart(callIDs[0].Value) != callIDLocalPart(probe.CallID()) ||
      echo->Probe != probe.ID) {
    result.Result = kIntercepted;
    return result;
  }
  result.Seen = probe::Seen{wire::DottedDecimal(echo->SeenAddr.Bytes()), echo->SeenAddr.Port};
  const bool intact = SHA256(sent) == echo->SHA256;
  result.Result = intact ? kClean : kRewritten;
  if (!intact && !echo->Truncated) result.Changes = diffSIP(sent, echo->Payload, result.Seen);

  // The probe is told by its Call-ID up to the "@", so a Call-ID whose host
  // was changed on the way back still finds it; but a device rewrote SIP,
  // and says so here, unless the request's own change, which the server
  // echoed back, already shows it.
  const wire::SIPHeader& back = callIDs[0];
  if (back.Value == probe.CallID()) return result;
  const auto sentCallID = callIDLine(sent);
  if (!sentCallID) return result;
  if (!intact) {
    const auto arrived = echo->Truncated ? std::nullopt : callIDLine(echo->Payload);
    if (!arrived || arrived->Raw != sentCallID->Raw) return result;
  }
  result.Result = kRewritten;
  result.Changes.push_back(lineChange(sentCallID->Raw, back.Raw, 1, result.Seen));
  return result;
}

std::vector<Change> diffSIP(std::span<const std::uint8_t> sent,
                            std::span<const std::uint8_t> received,
                            const std::optional<probe::Seen>& seen) {
  const auto sentLines = splitLines(asText(sent));
  const auto receivedLines = splitLines(asText(received));
  std::vector<Change> changes;
  for (std::size_t i = 0; i < std::max(sentLines.size(), receivedLines.size()); ++i) {
    const std::string_view s = i < sentLines.size() ? sentLines[i] : "";
    const std::string_view r = i < receivedLines.size() ? receivedLines[i] : "";
    if (s != r) changes.push_back(lineChange(s, r, i, seen));
  }
  return changes;
}

LineKind changeKind(std::string_view line, std::size_t index) {
  if (index == 0) return LineKind::RequestLine;
  if (line.size() > 2 && line[1] == '=') return LineKind::SDP;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return LineKind::Other;
  return LineKind::Header;
}

std::string changeLabel(std::string_view line, std::size_t index) {
  switch (changeKind(line, index)) {
    case LineKind::RequestLine:
      return "Request line";
    case LineKind::SDP:
      return "SDP " + std::string(1, line[0]);
    case LineKind::Header:
      return std::string(line.substr(0, line.find(':')));
    case LineKind::Other:
      break;
  }
  return "Line";
}

// The verdict and the mapping.

SIPVerdict sipVerdict(std::span<const SIPResult> results, std::int64_t sipPort,
                      std::int64_t altPort, bool mediaAnswered) {
  bool allSilent = true;
  bool sipTried = false, sipAllClean = true, sipAllSilent = true, sipChanged = false;
  bool altSomeClean = false, altChanged = false, altAllSilent = true;
  for (const SIPResult& r : results) {
    if (r.Result == kSkipped) continue;
    const bool silent = r.Result == kNoReply;
    const bool changed = r.Result == kRewritten || r.Result == kIntercepted;
    allSilent = allSilent && silent;
    if (r.ServerPort == sipPort) {
      sipTried = true;
      sipAllClean = sipAllClean && r.Result == kClean;
      sipAllSilent = sipAllSilent && silent;
      sipChanged = sipChanged || changed || r.Result == kDropped;
    }
    if (r.ServerPort == altPort) {
      altSomeClean = altSomeClean || r.Result == kClean;
      altChanged = altChanged || changed;
      altAllSilent = altAllSilent && silent;
    }
  }

  const auto verdict = [](std::string_view id, std::vector<std::string> notes = {}) {
    return SIPVerdict{std::string(id), std::move(notes)};
  };
  if (sipChanged && altChanged) return verdict(kSIPRewrittenAllPorts);
  if (sipChanged || altChanged) return verdict(kSIPALGDetected);
  if (sipTried && sipAllSilent && altSomeClean) return verdict(kSIPBlocked);
  if (allSilent) return verdict(mediaAnswered ? kSIPBlocked : kUDPBlocked);
  if (sipTried && sipAllClean && altAllSilent) {
    return verdict(kSIPClean, {std::string(kAltPortBlocked)});
  }
  if (sipTried && sipAllClean) return verdict(kSIPClean);
  return verdict(kSIPInconclusive);
}

SIPVerdict sipVerdictWithNotes(const sipOutput& output, std::int64_t sipPort, std::int64_t altPort,
                               bool mediaAnswered) {
  SIPVerdict v = sipVerdict(output.results, sipPort, altPort, mediaAnswered);
  std::vector<std::string> notes = output.notes;
  notes.insert(notes.end(), v.notes.begin(), v.notes.end());
  v.notes = std::move(notes);
  return v;
}

Mapping sipMapping(std::span<const SIPResult> results, std::int64_t sipPort, std::int64_t altPort) {
  Mapping m;
  // local port -> server port -> seen port; a later result replaces an earlier one
  std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> seenPorts;
  for (const SIPResult& r : results) {
    if (!r.Seen) continue;
    const bool preserved = r.Seen->Port == r.LocalPort;
    m.PortPreserved = m.PortPreserved ? *m.PortPreserved && preserved : preserved;
    seenPorts[r.LocalPort][r.ServerPort] = r.Seen->Port;
  }
  for (const auto& [local, byServer] : seenPorts) {
    const auto toSIP = byServer.find(sipPort);
    const auto toAlt = byServer.find(altPort);
    if (toSIP == byServer.end() || toAlt == byServer.end()) continue;
    const bool same = toSIP->second == toAlt->second;
    m.SameMappingAcrossServerPorts =
        m.SameMappingAcrossServerPorts ? *m.SameMappingAcrossServerPorts && same : same;
  }
  return m;
}

}  // namespace kestralux::probe
