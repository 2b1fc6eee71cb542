// The report's JSON form: which records go where, under which keys and in
// which order, and the exit status the report ends the program with.
#include <algorithm>
#include <charconv>
#include <utility>

#include "catalog/catalog.hpp"
#include "probe/ids.hpp"
#include "probe/json_writer.hpp"
#include "probe/render.hpp"

namespace kestralux::probe {
namespace {

// The object is written even when the address is empty: a run in which no probe came back has no
// public address, yet readers still find the key.
void writeIPInfo(JSONWriter& j, std::string_view key, const IPInfo& info) {
  j.Key(key);
  j.OpenObject();
  j.Text("ip", info.IP);
  j.CloseObject();
}

void writeOptionalBool(JSONWriter& j, std::string_view key, const std::optional<bool>& v) {
  j.Key(key);
  // The condition tests whether a value is present, not what it is, so a known false is written as
  // false and only an unknown answer becomes null.
  v ? j.Boolean(*v) : j.Null();
}

// No key is left out for a probe: without an observed address `seen` is null, and without altered
// headers `changes` is an empty array, so every probe has the same shape.
void writeResult(JSONWriter& j, const SIPResult& r) {
  j.OpenObject();
  j.Text("id", r.ID);
  j.Text("method", r.Method);
  j.Integer("localPort", r.LocalPort);
  j.Integer("serverPort", r.ServerPort);
  j.Text("result", r.Result);
  j.Key("seen");
  if (r.Seen) {
    j.OpenObject();
    j.Text("ip", r.Seen->IP);
    j.Integer("port", r.Seen->Port);
    j.CloseObject();
  } else {
    j.Null();
  }
  j.Integer("attempts", r.Attempts);
  j.Number("rttMs", r.RTTMs);
  j.Key("changes");
  j.OpenArray();
  for (const auto& c : r.Changes) {
    j.OpenObject();
    j.Text("header", c.Header);
    j.Text("sent", c.Sent);
    j.Text("received", c.Received);
    j.Boolean("containsSeen", c.ContainsSeen);
    j.CloseObject();
  }
  j.CloseArray();
  j.CloseObject();
}

// `v` rounded to `decimals` as to_chars rounds it, ties to even: to one
// decimal the score is the one the text report shows; to three, the media
// figures are told as the probes' round trips (whole microseconds) are,
// without a binary fraction's tail.
double rounded(double v, int decimals) {
  // Room for a sign, 59 integer digits, the point and three decimals, the most any caller here
  // asks for.
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals).ptr;
  double out = v;
  // Reading the text back gives the double nearest to the short decimal: 12.3456 to three decimals
  // becomes "12.346" and then 12.346. `out` starts as `v`, so text that does not parse would leave
  // the figure unrounded.
  std::from_chars(buf, end, out);
  // A figure a hair below zero (an added delay shorter than the idle
  // line's median) rounds to zero, not to a "-0" no reader expects.
  return out == 0 ? 0.0 : out;
}

// The media section's object; each call of several is written as one too.
void writeMediaJSON(JSONWriter& j, const MediaReport& m) {
  // Only the value is written, with no key of its own, which lets the same code serve under
  // "media" and as an element of the "calls" array.
  j.OpenObject();
  j.Text("verdict", m.Verdict);
  j.Number("durationS", rounded(m.DurationS, 3));
  j.Integer("sent", m.Sent);
  // Left out when nothing failed, so a missing key means zero failures.
  if (m.SendFailed > 0) j.Integer("sendFailed", m.SendFailed);
  j.Integer("serverReceived", m.ServerReceived);
  j.Integer("echoed", m.Echoed);
  j.Number("lossUpPct", rounded(m.LossUpPct, 3));
  j.Number("lossDownPct", rounded(m.LossDownPct, 3));
  j.Key("rttMs");
  j.OpenObject();
  j.Number("min", rounded(m.RTTMs.Min, 3));
  j.Number("median", rounded(m.RTTMs.Median, 3));
  j.Number("p95", rounded(m.RTTMs.P95, 3));
  j.Number("max", rounded(m.RTTMs.Max, 3));
  j.CloseObject();
  j.Key("jitterMs");
  j.OpenObject();
  j.Number("up", rounded(m.JitterMs.Up, 3));
  j.Number("down", rounded(m.JitterMs.Down, 3));
  j.CloseObject();
  j.Integer("maxBurstLoss", m.MaxBurstLoss);
  j.Integer("reordered", m.Reordered);
  j.Integer("duplicates", m.Duplicates);
  if (!m.Detail.empty()) {
    j.Text("detail", m.Detail);
  }
  // Scores that were not worked out drop the key altogether, unlike the mapping's answers, which
  // turn to null.
  if (m.Mos) {
    j.Key("mos");
    j.OpenObject();
    j.Number("out", rounded(m.Mos->Out, 1));
    j.Number("back", rounded(m.Mos->Back, 1));
    j.CloseObject();
  }
  if (!m.Calls.empty()) {
    j.Key("calls");
    j.OpenArray();
    // The recursion ends at a report whose own `Calls` is empty, which then writes neither "calls"
    // nor "callsGood".
    for (const auto& call : m.Calls) writeMediaJSON(j, call);
    j.CloseArray();
    // Counts the calls whose verdict is exactly the good one: good, poor, good gives 2.
    j.Integer("callsGood", std::ranges::count(m.Calls, kQualityGood, &MediaReport::Verdict));
  }
  if (m.CarriedCalls) {
    j.Key("carriedCalls");
    j.OpenObject();
    j.Number("out", rounded(m.CarriedCalls->Out, 1));
    j.Number("back", rounded(m.CarriedCalls->Back, 1));
    j.CloseObject();
  }
  j.CloseObject();
}

void writeNatLifetimeJSON(JSONWriter& j, const NatLifetime& n) {
  j.Key("natLifetime");
  j.OpenObject();
  j.Integer("keptS", n.KeptS);
  j.Key("lostS");
  // Null means that no loss was found. A test of at most 1 s whose mapping held gives keptS 1,
  // lostS null and maxS 1.
  n.LostS ? j.Integer(*n.LostS) : j.Null();
  j.Integer("maxS", n.MaxS);
  j.Boolean("supported", n.Supported);
  if (!n.Verdict.empty()) j.Text("verdict", n.Verdict);
  // When the test could not run, this text carries the reason, and the figures above are still
  // written with whatever the record holds.
  if (!n.Detail.empty()) j.Text("detail", n.Detail);
  j.CloseObject();
}

void writeUpDownJSON(JSONWriter& j, std::string_view key, const UpDown& v) {
  j.Key(key);
  j.OpenObject();
  j.Number("up", rounded(v.Up, 3));
  j.Number("down", rounded(v.Down, 3));
  j.CloseObject();
}

void writeTailJSON(JSONWriter& j, std::string_view key, const DelayTail& t) {
  j.Key(key);
  j.OpenObject();
  j.Number("p50", rounded(t.P50, 3));
  j.Number("p95", rounded(t.P95, 3));
  j.Number("p99", rounded(t.P99, 3));
  j.CloseObject();
}

void writeGradeJSON(JSONWriter& j, std::string_view key, const std::optional<std::string>& grade) {
  j.Key(key);
  // A direction without a grade keeps its key with null, so "up" and "down" are both present in
  // the grade object.
  grade ? j.Text(*grade) : j.Null();
}

void writeLoadJSON(JSONWriter& j, const Load& l) {
  j.Key("load");
  j.OpenObject();
  j.Boolean("supported", l.Supported);
  j.Key("phases");
  // The array is opened whether or not there are phases, so a load test that never ran shows an
  // empty list beside its detail.
  j.OpenArray();
  for (const LoadPhase& p : l.Phases) {
    j.OpenObject();
    j.Text("name", p.Name);
    j.Number("durationS", rounded(p.DurationS, 3));
    writeUpDownJSON(j, "throughputMbps", p.ThroughputMbps);
    j.Key("addedDelayMs");
    j.OpenObject();
    writeTailJSON(j, "up", p.AddedDelayUpMs);
    writeTailJSON(j, "down", p.AddedDelayDownMs);
    j.CloseObject();
    writeUpDownJSON(j, "lossPct", p.LossPct);
    writeUpDownJSON(j, "latePct", p.LatePct);
    j.Key("mos");
    j.OpenObject();
    j.Number("out", rounded(p.Mos.Out, 1));
    j.Number("back", rounded(p.Mos.Back, 1));
    j.CloseObject();
    j.CloseObject();
  }
  j.CloseArray();
  j.Key("filled");
  j.OpenObject();
  j.Boolean("up", l.Filled.Up);
  j.Boolean("down", l.Filled.Down);
  j.CloseObject();
  j.Key("grade");
  j.OpenObject();
  writeGradeJSON(j, "up", l.Grade.Up);
  writeGradeJSON(j, "down", l.Grade.Down);
  j.CloseObject();
  if (!l.Verdict.empty()) j.Text("verdict", l.Verdict);
  if (!l.Detail.empty()) j.Text("detail", l.Detail);
  j.CloseObject();
}

void writeOptionalInteger(JSONWriter& j, std::string_view key, std::optional<std::int64_t> v) {
  j.Key(key);
  // Zero is a value like any other here: a mark that arrived as 0 is written as 0, and null is
  // kept for one that is not known.
  v ? j.Integer(*v) : j.Null();
}

void writeQosJSON(JSONWriter& j, const Qos& q) {
  j.Key("qos");
  j.OpenObject();
  j.Boolean("supported", q.Supported);
  j.Key("marks");
  j.OpenArray();
  for (const QosMark& m : q.Marks) {
    j.OpenObject();
    j.Integer("dscp", m.Dscp);
    j.Text("name", m.Name);
    j.Text("up", m.Up);
    writeOptionalInteger(j, "upSent", m.UpSent);
    writeOptionalInteger(j, "upSeen", m.UpSeen);
    j.Text("down", m.Down);
    writeOptionalInteger(j, "downSeen", m.DownSeen);
    j.Integer("sent", m.Sent);
    j.Integer("serverReceived", m.ServerReceived);
    j.Integer("echoed", m.Echoed);
    j.Integer("upRead", m.UpRead);
    j.Integer("upAsSeen", m.UpAsSeen);
    j.Integer("downRead", m.DownRead);
    j.Integer("downAsSeen", m.DownAsSeen);
    j.CloseObject();
  }
  j.CloseArray();
  // Run may set this from the busy-line test after the marks test has ended, so the key can depend
  // on both tests having been asked for.
  if (q.Prioritised) j.Boolean("prioritised", *q.Prioritised);
  if (!q.Verdict.empty()) j.Text("verdict", q.Verdict);
  if (!q.Detail.empty()) j.Text("detail", q.Detail);
  j.CloseObject();
}

}  // namespace

// Builds the whole document in memory. Keys appear in the order of the calls below, and each
// object or array opened must be closed at its own level, or all that follows would nest inside
// it.
std::string JSONDocument(const Report& r) {
  JSONWriter j;
  j.OpenObject();
  j.Integer("schema", r.Schema);
  j.Key("client");
  j.OpenObject();
  j.Text("version", r.Client.Version);
  j.Text("os", r.Client.OS);
  j.Text("arch", r.Client.Arch);
  j.CloseObject();
  if (!r.StartedAt.empty()) j.Text("startedAt", r.StartedAt);
  j.Key("server");
  j.OpenObject();
  j.Text("host", r.Server.Host);
  j.Text("ip", r.Server.IP);
  j.CloseObject();
  writeIPInfo(j, "local", r.Local);
  writeIPInfo(j, "public", r.Public);
  j.Key("sip");
  j.OpenObject();
  j.Text("verdict", r.SIP.Verdict);
  j.Key("probes");
  j.OpenArray();
  for (const auto& p : r.SIP.Probes) writeResult(j, p);
  j.CloseArray();
  j.Key("mapping");
  j.OpenObject();
  writeOptionalBool(j, "portPreserved", r.SIP.Mapping.PortPreserved);
  writeOptionalBool(j, "sameMappingAcrossServerPorts", r.SIP.Mapping.SameMappingAcrossServerPorts);
  j.CloseObject();
  j.CloseObject();
  // The key has to come first, since writeMediaJSON writes a bare value.
  j.Key("media");
  writeMediaJSON(j, r.Media);
  // These three sections are absent when their test was not asked for. A test that was asked for
  // but could not run still has its section, with the reason in "detail".
  if (r.NatLifetime) writeNatLifetimeJSON(j, *r.NatLifetime);
  if (r.Load) writeLoadJSON(j, *r.Load);
  if (r.Qos) writeQosJSON(j, *r.Qos);
  j.Key("notes");
  j.OpenArray();
  for (const auto& n : r.Notes) j.Text(n);
  j.CloseArray();
  j.Key("overall");
  j.OpenObject();
  j.Text("verdict", r.Overall.Verdict);
  j.Text("severity", r.Overall.Severity);
  j.Text("url", r.Overall.URL);
  j.CloseObject();
  j.CloseObject();
  // Take is called on the writer as an rvalue, so `j` must not be used after this.
  return std::move(j).Take();
}

std::expected<void, Error> WriteJSON(const Writer& out, const Report& report) {
  // The sink gets the finished document in a single call, and its error, if any, goes back to the
  // caller unchanged.
  return out(JSONDocument(report));
}

int ExitCode(const Report& report) {
  // The status follows the overall severity alone, not the verdict: blocked SIP ends with 1, while
  // a server that cannot be reached ends with 2.
  switch (SeverityRank(report.Overall.Severity)) {
    case 0:  // ok
      return 0;
    case 1:  // warn
    case 2:  // fail
      return 1;
    default:  // error, or a severity the catalog does not know
      return 2;
  }
}

}  // namespace kestralux::probe
