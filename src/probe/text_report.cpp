// The report for a person: the heading, the SIP summary with what a router
// changed, the call quality figures and the overall result.
#include "probe/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "probe/ids.hpp"
#include "probe/load.hpp"
#include "probe/quality.hpp"
#include "strings.hpp"

namespace kestralux::probe {
namespace {

// SIP results from best to worst, for the summary's "worst result of a
// pair", with the words the summary uses for them.
using ResultWords = std::pair<std::string_view, std::string_view>;
constexpr ResultWords kResults[] = {
    {kClean, "unchanged"},
    {kSkipped, "skipped, local port 5060 is in use"},
    {kNoReply, "no reply"},
    {kDropped, "some messages got no reply"},
    {kIntercepted, "answered by something other than the test server"},
    {kRewritten, "rewritten"},
};

// The result's position in kResults; an unknown result ranks worst of all.
std::size_t resultRank(std::string_view result) {
  return static_cast<std::size_t>(std::ranges::find(kResults, result, &ResultWords::first) -
                                  std::begin(kResults));
}

std::string_view resultLabel(std::string_view result) {
  const std::size_t rank = resultRank(result);
  return rank < std::size(kResults) ? kResults[rank].second : result;
}

// Left-justifies `s` in `width` characters, counted as code points; a longer
// text is not cut.
std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t runes = RuneCount(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

const std::unordered_map<std::string, std::string>& friendlyNames() {
  static const std::unordered_map<std::string, std::string> names = {
      {"via", "Via"},
      {"contact", "Contact"},
      {"from", "From"},
      {"to", "To"},
      {"call-id", "Call-ID"},
      {"cseq", "CSeq"},
      {"sdp o", "Media origin"},
      {"sdp c", "Media address"},
      {"sdp m", "Audio port"},
      {"request line", "Request"},
  };
  return names;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isTokenDelimiter(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isTokenDelimiter(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool measured(const MediaReport& m) {
  return m.Verdict == kQualityGood || m.Verdict == kQualityFair || m.Verdict == kQualityPoor;
}

std::string_view notMeasuredReason(const MediaReport& m) {
  return m.Detail.empty() ? m.Verdict : m.Detail;
}

// "  Not measured: <reason>", where a reason that already says it was not
// measured is not said twice.
std::string notMeasuredLine(const MediaReport& m) {
  constexpr std::string_view kSaid = "not measured, ";
  std::string_view reason = notMeasuredReason(m);
  if (reason.starts_with(kSaid)) {
    reason.remove_prefix(kSaid.size());
    return fmt::format("  Not measured, {}\n", reason);
  }
  return fmt::format("  Not measured: {}\n", reason);
}

// Milliseconds as a person reads them: whole ones, and one decimal below 10,
// where a LAN's fractions would otherwise all read 0.
std::string millis(double ms) {
  return ms < 9.95 ? fmt::format("{:.1f}", ms) : fmt::format("{:.0f}", ms);
}

// With several calls at once: what the line carried and how many calls were
// carried well, then one line per call with its verdict's last word ("good")
// and the figures it was judged by, its jitter the larger of the two
// directions'.
void writeCalls(std::string& out, const MediaReport& m) {
  const std::vector<MediaReport>& calls = m.Calls;
  if (calls.empty()) return;
  const auto good = std::ranges::count(calls, kQualityGood, &MediaReport::Verdict);
  if (m.CarriedCalls) {
    out += fmt::format(
        "  Calls        {} at once: the line carried about {:.1f} calls' worth out and {:.1f} "
        "back; {} carried well\n",
        calls.size(), m.CarriedCalls->Out, m.CarriedCalls->Back, good);
  } else {
    out += fmt::format("  Calls        {} at once, {} carried well\n", calls.size(), good);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const MediaReport& c = calls[i];
    const std::string label = fmt::format("Call {}", i + 1);
    if (!measured(c)) {
      out += fmt::format("  {:<13}not measured: {}\n", label, notMeasuredReason(c));
      continue;
    }
    std::string_view word = c.Verdict;
    word.remove_prefix(word.rfind('-') + 1);
    out += fmt::format("  {:<13}{}, loss {:.1f}% out, {:.1f}% back, ", label, word, c.LossUpPct,
                       c.LossDownPct);
    out += fmt::format("jitter {:.1f} ms, round trip {} ms\n",
                       std::max(c.JitterMs.Up, c.JitterMs.Down), millis(c.RTTMs.Median));
  }
}

}  // namespace

std::string valueOrUnknown(std::string_view text) {
  return text.empty() ? std::string("unknown") : std::string(text);
}

std::vector<std::string> sipSummary(const std::vector<SIPResult>& results) {
  struct sipGroup {
    std::int64_t local;
    std::int64_t server;
    std::string result;
  };
  std::vector<sipGroup> groups;
  for (const auto& r : results) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const sipGroup& g) {
      return g.local == r.LocalPort && g.server == r.ServerPort;
    });
    if (it == groups.end()) {
      groups.push_back({r.LocalPort, r.ServerPort, r.Result});
    } else if (resultRank(r.Result) > resultRank(it->result)) {
      it->result = r.Result;
    }
  }
  std::vector<std::string> lines;
  lines.reserve(groups.size());
  for (const auto& g : groups) {
    // A skipped probe never had its local port; it was the standard one.
    const std::int64_t local = g.local == 0 ? 5060 : g.local;
    lines.push_back(padRight(fmt::format("To port {} from port {}", g.server, local), 38) +
                    std::string(resultLabel(g.result)));
  }
  return lines;
}

void writeMedia(std::string& out, std::string_view pageURL, const MediaReport& m,
                bool linkVerdict) {
  if (!m.Calls.empty()) {
    out += fmt::format("Call quality check ({:.0f} seconds, the worst of {} calls)\n", m.DurationS,
                       m.Calls.size());
  } else if (m.DurationS > 0) {
    out += fmt::format("Call quality check ({:.0f} seconds)\n", m.DurationS);
  } else {
    out += "Call quality check\n";  // it never ran: no length to tell
  }
  if (!measured(m)) {
    out += notMeasuredLine(m);
    writeCalls(out, m);
    return;
  }
  out += fmt::format("  Round trip   {} ms typical, {} ms worst\n", millis(m.RTTMs.Median),
                     millis(m.RTTMs.Max));
  out +=
      fmt::format("  Jitter       {:.1f} ms out, {:.1f} ms back\n", m.JitterMs.Up, m.JitterMs.Down);
  out += fmt::format("  Packet loss  {:.1f}% out, {:.1f}% back\n", m.LossUpPct, m.LossDownPct);
  out += fmt::format(
      "  Packets      {} sent, {} came back; at most {} lost in a row, {} out of order, {} "
      "duplicated\n",
      m.Sent, m.Echoed, m.MaxBurstLoss, m.Reordered, m.Duplicates);
  if (m.SendFailed > 0) {
    // Not loss: these packets never left, and the figures leave them out.
    out += fmt::format(
        "  Not sent     this computer refused to send {} of {} test packets; a local firewall or "
        "security program usually does that\n",
        m.SendFailed, m.Sent + m.SendFailed);
  }
  if (m.Mos) {
    out += fmt::format(
        "  Call score   {:.1f} out, {:.1f} back (MOS, 1 to 5; 4.4 is the best a phone call "
        "reaches)\n",
        m.Mos->Out, m.Mos->Back);
  }
  if (const auto reasons = qualityReasons(m); !reasons.empty()) {
    std::string word(m.Verdict.substr(m.Verdict.rfind('-') + 1));
    if (word == "fair") word = "borderline";
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += fmt::format("  {} because: {}\n", word, fmt::join(reasons, "; "));
  }
  writeCalls(out, m);
  if (linkVerdict) out += fmt::format("  More: {}#verdict-{}\n", pageURL, m.Verdict);
}

void writeNatLifetime(std::string& out, std::string_view pageURL, const NatLifetime& n) {
  out += "\nNAT mapping check\n";
  if (!n.Detail.empty()) {
    out += fmt::format("  Not measured: {}\n", n.Detail);
    return;
  }
  if (!n.LostS) {
    out += fmt::format("  Idle mappings kept for {} s, the longest measured\n", n.MaxS);
  } else if (n.KeptS == 0) {
    out += fmt::format("  Idle mappings gone by {} s, the shortest measured\n", *n.LostS);
  } else {
    out += fmt::format("  Idle mappings kept for {} s, gone by {} s\n", n.KeptS, *n.LostS);
  }
  if (!n.Verdict.empty()) out += fmt::format("  More: {}#verdict-{}\n", pageURL, n.Verdict);
}

namespace {

// A phase by the name a person reads; one this report does not know, as
// written.
std::string_view phaseLabel(std::string_view name) {
  if (name == "idle") return "Idle";
  if (name == "upload") return "Uploading";
  if (name == "download") return "Downloading";
  if (name == "both") return "Both ways";
  if (name == "recovery") return "Recovery";
  return name;
}

// An added delay: a phase that went quicker than the idle line added
// nothing a caller would hear (the JSON keeps the measured figure).
std::string addedMillis(double ms) {
  return millis(std::max(ms, 0.0));
}

std::string gradeWords(std::string_view direction, const std::optional<std::string>& grade) {
  if (!grade) {
    return fmt::format("{} not graded, the line is faster than the test server lets one test send",
                       direction);
  }
  return fmt::format("{} {}", direction, *grade);
}

}  // namespace

void writeLoad(std::string& out, std::string_view pageURL, const Load& l) {
  out += "\nBusy-line check\n";
  if (l.Phases.empty()) {
    out += fmt::format("  Not measured: {}\n", l.Detail);
    return;
  }
  for (const LoadPhase& p : l.Phases) {
    out += fmt::format(
        "  {} delay added {} ms out, {} ms back (95 %: {} and {} ms); lost {:.1f}% out, {:.1f}% "
        "back",
        padRight(phaseLabel(p.Name), 12), addedMillis(p.AddedDelayUpMs.P50),
        addedMillis(p.AddedDelayDownMs.P50), addedMillis(p.AddedDelayUpMs.P95),
        addedMillis(p.AddedDelayDownMs.P95), p.LossPct.Up, p.LossPct.Down);
    // The idle and recovering line carry only the call.
    if (p.Name != kPhaseIdle && p.Name != kPhaseRecovery) {
      out += fmt::format("; load {:.1f} Mbit/s up, {:.1f} down", p.ThroughputMbps.Up,
                         p.ThroughputMbps.Down);
    }
    out += "\n";
  }
  out += fmt::format("  Grades       {}; {}\n", gradeWords("upload", l.Grade.Up),
                     gradeWords("download", l.Grade.Down));
  if (!l.Verdict.empty()) {
    out += fmt::format("  To do        {}\n", l.Detail);
    out += fmt::format("  More: {}#verdict-{}\n", pageURL, l.Verdict);
  }
}

namespace {

// What became of a mark one way, in words: `seen` the mark most arrived
// with, `got` of `of` the packets that arrived.
std::string markOutcome(std::string_view outcome, std::optional<std::int64_t> seen,
                        std::int64_t got, std::int64_t of) {
  if (outcome == kMarkCleared) return "cleared to 0";
  if (outcome == kMarkChanged && seen) return fmt::format("changed to {}", *seen);
  if (outcome == kMarkDropped) return fmt::format("dropped ({} of {} arrived)", got, of);
  if (outcome == kMarkNotObservable) return "not observable";
  return std::string(outcome);
}

}  // namespace

void writeQos(std::string& out, std::string_view pageURL, const Qos& q) {
  out += "\nQoS marks check\n";
  if (!q.Detail.empty()) {
    out += fmt::format("  Not measured: {}\n", q.Detail);
    return;
  }
  for (const QosMark& m : q.Marks) {
    std::string label = fmt::format("{} ({})", m.Name, m.Dscp);
    out += fmt::format("  {} out {}, back {}", padRight(label, 11),
                       markOutcome(m.Up, m.UpSeen, m.ServerReceived, m.Sent),
                       markOutcome(m.Down, m.DownSeen, m.Echoed, m.ServerReceived));
    // Windows lets only an administrator set an exact mark; otherwise the
    // voice traffic type's own goes out, and that is what was judged.
    if (m.UpSent && *m.UpSent != m.Dscp) out += fmt::format("; sent as {}", *m.UpSent);
    out += "\n";
  }
  if (q.Prioritised) {
    out += *q.Prioritised
               ? "  Busy line   voice marked EF went ahead of the load\n"
               : "  Busy line   voice marked EF waited behind the load as unmarked voice did\n";
  }
  if (!q.Verdict.empty()) out += fmt::format("  More: {}#verdict-{}\n", pageURL, q.Verdict);
}

bool isTokenDelimiter(char c) {
  return c == ' ' || c == ';' || c == '<' || c == '>' || c == '@' || c == ',';
}

std::pair<std::string, std::string> tokenDiff(std::string_view sent, std::string_view received) {
  const auto a = tokens(sent);
  const auto b = tokens(received);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string sentPart =
      fmt::format("{}", fmt::join(std::span(a).subspan(prefix, a.size() - prefix - suffix), " "));
  std::string receivedPart =
      fmt::format("{}", fmt::join(std::span(b).subspan(prefix, b.size() - prefix - suffix), " "));
  if (sentPart.empty() && receivedPart.empty()) return {std::string(sent), std::string(received)};
  return {std::move(sentPart), std::move(receivedPart)};
}

std::string changedValue(const Change& change, std::string_view line) {
  if (change.Kind == LineKind::RequestLine) return std::string(line);
  if (change.Kind == LineKind::SDP) return std::string(line.size() < 2 ? line : line.substr(2));
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  return std::string(TrimSpace(line.substr(colon + 1)));
}

namespace {

// Characters a terminal obeys rather than shows: C1 controls, and the
// overrides and isolates that reorder what follows them on the line.
bool steersTerminal(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    const auto [cp, length] = DecodeUTF8(text.substr(i));
    if (length == 0) {
      // Not UTF-8 (a raw C1 byte among them): shown byte by byte.
      out += fmt::format("\\x{:02x}", byte);
      ++i;
    } else if (steersTerminal(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += length;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

std::tuple<std::string, std::string, std::string> friendlyChange(const Change& change) {
  const auto& names = friendlyNames();
  const auto it = names.find(ToLowerASCII(change.Header));
  std::string name = it != names.end() ? it->second : change.Header;
  auto [sent, received] =
      tokenDiff(changedValue(change, change.Sent), changedValue(change, change.Received));
  return {std::move(name), std::move(sent), std::move(received)};
}

void writeRouterChanges(std::string& out, const std::vector<SIPResult>& results) {
  std::set<std::string> printed;
  for (const auto& r : results) {
    if (r.Result == kRewritten && r.Changes.empty()) {
      out += fmt::format(
          "  Your router changed our test messages on port {}, but this report has no detail "
          "for them.\n",
          r.ServerPort);
      continue;
    }
    bool headed = false;
    for (const auto& change : r.Changes) {
      if (change.Header == "X-KX-Pad") continue;
      auto [name, sent, received] = friendlyChange(change);
      std::string key = name + '\0' + sent + '\0' + received;
      if (!printed.insert(std::move(key)).second) continue;
      if (!headed) {
        out += fmt::format("  Your router changed our test messages on port {}:\n", r.ServerPort);
        headed = true;
      }
      out += fmt::format("    {} {}  ->  {}\n", padRight(printable(name), 8), printable(sent),
                         printable(received));
    }
  }
}

namespace {

// The advice for a call that is poor for its round trip alone: no cable or
// quiet line shortens a path.
constexpr std::string_view kUDPBlockedCause = "UDP traffic is blocked on the way";
constexpr std::string_view kDelayAction =
    "Only the round trip is too long, and that comes from the path, not from this office: a VPN "
    "or a route through a distant place is the usual cause. Test again without the VPN; if the "
    "round trip stays this long, ask the internet provider about the route to the service.";

}  // namespace

std::expected<void, Error> WriteText(const Writer& out, const Report& r, const Catalog& catalog) {
  std::string text;
  text += fmt::format("Kestralux Network Test ({})", r.Client.Version);
  if (r.StartedAt.size() == 20) {
    // "2026-12-18T09:30:12Z" read as "2026-12-18 09:30 UTC".
    text += fmt::format(", {} {} UTC", r.StartedAt.substr(0, 10), r.StartedAt.substr(11, 5));
  }
  text += "\n";
  text += fmt::format("Test server: {} ({})\n", r.Server.Host, valueOrUnknown(r.Server.IP));
  text += fmt::format("This computer: {}   Your public address: {}\n\n", valueOrUnknown(r.Local.IP),
                      valueOrUnknown(r.Public.IP));
  text += "SIP ALG check\n";
  if (r.SIP.Probes.empty() && r.SIP.Verdict == kServerUnreachable) {
    text += "  Not tested: the test server could not be reached\n";
  }
  for (const auto& line : sipSummary(r.SIP.Probes)) text += fmt::format("  {}\n", line);
  writeRouterChanges(text, r.SIP.Probes);
  text += "\n";
  writeMedia(text, catalog.PageURL, r.Media, r.Media.Verdict != r.Overall.Verdict);
  if (r.NatLifetime) writeNatLifetime(text, catalog.PageURL, *r.NatLifetime);
  if (r.Load) writeLoad(text, catalog.PageURL, *r.Load);
  if (r.Qos) writeQos(text, catalog.PageURL, *r.Qos);
  const auto [verdict, found] = catalog.Find(r.Overall.Verdict);
  if (r.Overall.Verdict == kUDPBlocked) {
    // Nothing came back on any port: the address given is as likely at
    // fault as a firewall, and cheaper to check first.
    text += fmt::format(
        "\nResult: The test server did not answer at all.\nCheck first that {} is the right "
        "address for the test server. If it is, {}: {}\nMore: {}\n",
        r.Server.Host, kUDPBlockedCause, verdict.Action, r.Overall.URL);
  } else {
    const bool delay = r.Overall.Verdict == kQualityPoor && poorByDelayOnly(r.Media);
    text += fmt::format("\nResult: {}.\n{}\nMore: {}\n", verdict.Title,
                        delay ? kDelayAction : std::string_view(verdict.Action), r.Overall.URL);
  }
  if (!r.Notes.empty()) {
    text += fmt::format("Notes: {}\n", fmt::join(r.Notes, ", "));
    // Each note has its section on the results page.
    for (const auto& note : r.Notes) {
      const auto known = std::ranges::find(catalog.Notes, note, &Note::ID);
      if (known != catalog.Notes.end()) {
        text += fmt::format("  {}: {}#note-{}\n", known->Title, catalog.PageURL, note);
      }
    }
  }
  return out(text);
}

}  // namespace kestralux::probe
