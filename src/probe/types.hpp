#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestralux::probe {

// Records of one run's report. Plain values; lists are owned by the record
// that holds them. Field names follow the report's own vocabulary; the JSON
// keys and their order are WriteJSON's business.

struct Identity {
  std::string Version;
  std::string OS;
  std::string Arch;
};

struct ServerInfo {
  std::string Host;
  std::string IP;
};

struct IPInfo {
  std::string IP;
};

struct Seen {
  std::string IP;
  std::int64_t Port = 0;
};

// What a changed line is, decided where the lines are compared: it says
// which part of the line is the value, whatever the label reads.
enum class LineKind {
  Other,        // neither of the below: no name before a colon
  RequestLine,  // the message's first line
  Header,       // "Name: value"
  SDP,          // "x=value" in the body
};

struct Change {
  std::string Header;  // the label of the line
  std::string Sent;
  std::string Received;
  bool ContainsSeen = false;
  LineKind Kind = LineKind::Other;  // not part of the JSON form
};

struct SIPResult {
  std::string ID;
  std::string Method;
  std::int64_t LocalPort = 0;
  std::int64_t ServerPort = 0;
  std::string Result;
  std::optional<probe::Seen> Seen;
  std::int64_t Attempts = 0;
  double RTTMs = 0;
  std::vector<Change> Changes;
};

struct Mapping {
  std::optional<bool> PortPreserved;
  std::optional<bool> SameMappingAcrossServerPorts;
};

struct SIPReport {
  std::string Verdict;
  std::vector<SIPResult> Probes;
  probe::Mapping Mapping;
};

struct RTT {
  double Min = 0;
  double Median = 0;
  double P95 = 0;
  double Max = 0;
};

struct Jitter {
  double Up = 0;
  double Down = 0;
};

// The call-quality score of each direction on the MOS scale (1 to 5), from
// the E-model of a G.711 call: Out for what this end sends, Back for what it
// receives.
struct MOS {
  double Out = 0;
  double Back = 0;
};

// How many calls' worth of packets the line carried each way, with several
// calls at once: packets that arrived per second of stream, over 50.
struct Carried {
  double Out = 0;
  double Back = 0;
};

struct MediaReport {
  std::string Verdict;
  double DurationS = 0;
  std::int64_t Sent = 0;
  std::int64_t SendFailed = 0;  // sends this computer refused; their packets never left
  std::int64_t ServerReceived = 0;
  std::int64_t Echoed = 0;
  double LossUpPct = 0;
  double LossDownPct = 0;
  RTT RTTMs;
  Jitter JitterMs;
  std::int64_t MaxBurstLoss = 0;
  std::int64_t Reordered = 0;
  std::int64_t Duplicates = 0;
  std::string Detail;  // left out of the JSON form when empty
  // Set with the quality verdict, so whenever the stream was measured.
  std::optional<MOS> Mos;
  // With several calls at once, every call's own figures in call order (the
  // figures above are then the worst call's); empty for a single call.
  std::vector<MediaReport> Calls;
  // With several calls: what the line carried, over every call.
  std::optional<Carried> CarriedCalls;
};

// How long the NAT kept an idle UDP mapping: each tried delay is a socket
// that went silent after one exchange and then waited for the server's late
// answer.
struct NatLifetime {
  bool Supported = false;             // the test server answers the test's requests
  std::int64_t MaxS = 0;              // the longest delay measured
  std::int64_t KeptS = 0;             // the longest delay whose late answer arrived; 0 if none
  std::optional<std::int64_t> LostS;  // the shortest longer one whose answer did not
  std::string Verdict;                // empty when nothing is to be said
  std::string Detail;                 // why nothing was judged; empty otherwise
};

// One mark of the marks test and what became of it each way, with the
// counts behind it. Up is this computer to the server, down the server's
// echoes back.
struct QosMark {
  std::int64_t Dscp = 0;
  std::string Name;  // "EF", "AF41", "CS3", "none"
  std::string Up;    // kept, cleared, changed, dropped or not-observable
  std::string Down;
  // The mark this computer's packets left with (Windows without the right
  // to set an exact one sends its voice mark); nothing: it could not mark.
  std::optional<std::int64_t> UpSent;
  // The mark most of the packets arrived with whose mark was read: at the
  // server (told in the echoes), and here; nothing when none was read.
  std::optional<std::int64_t> UpSeen;
  std::optional<std::int64_t> DownSeen;
  std::int64_t Sent = 0;            // packets that left
  std::int64_t ServerReceived = 0;  // packets that reached the server
  std::int64_t Echoed = 0;          // echoes that came back
  std::int64_t UpRead = 0;          // echoes that told the mark their packet arrived with
  std::int64_t UpAsSeen = 0;        // of those, the ones that arrived with UpSeen
  std::int64_t DownRead = 0;        // echoes whose own mark this computer read
  std::int64_t DownAsSeen = 0;      // of those, the ones that arrived with DownSeen
};

// The marks test: whether the office's DSCP marks survive each way.
struct Qos {
  bool Supported = false;      // the test server tells the marks it sees
  std::vector<QosMark> Marks;  // EF, AF41, CS3, none
  // With the busy-line test: whether the router put the stream marked as
  // voice ahead of an unmarked one while the line was full; nothing when
  // not measured.
  std::optional<bool> Prioritised;
  std::string Verdict;  // qos-marks-lost, or empty
  std::string Detail;   // why nothing was judged; empty otherwise
};

// Two figures of the busy-line test, one per direction: up is this
// computer to the server, down the way back.
struct UpDown {
  double Up = 0;
  double Down = 0;
};

// Percentiles of the added one-way delay of the voice packets, in ms.
struct DelayTail {
  double P50 = 0;
  double P95 = 0;
  double P99 = 0;
};

// One phase of the busy-line test: the voice stream's figures while the
// line was idle, loaded one way, both ways, or recovering.
struct LoadPhase {
  std::string Name;  // idle, upload, download, both, recovery
  double DurationS = 0;
  UpDown ThroughputMbps;  // what the load connections carried, each way
  // Against the idle phase; idle's own are its spread about its median.
  DelayTail AddedDelayUpMs, AddedDelayDownMs;
  UpDown LossPct;  // voice packets lost, each way
  UpDown LatePct;  // voice packets later than a 60 ms jitter buffer waits
  probe::MOS Mos;
};

// The grade of a direction: A+ to F on the median added delay.
struct LoadGrades {
  std::optional<std::string> Up;  // nothing when the direction was not filled
  std::optional<std::string> Down;
};

// The busy-line test: the voice stream while the line uploads and
// downloads.
struct Load {
  bool Supported = false;  // the test server takes load connections
  std::vector<LoadPhase> Phases;
  struct {
    bool Up = false;
    bool Down = false;
  } Filled;  // the line, not the test server's budget, was the bottleneck
  LoadGrades Grade;
  std::string Verdict;  // busy-line-poor, or empty
  std::string Detail;   // why nothing was judged, or what the verdict rests on; empty otherwise
};

struct Overall {
  std::string Verdict;
  std::string Severity;
  std::string URL;
};

struct Report {
  std::int64_t Schema = 0;
  Identity Client;
  // When the run began, RFC 3339 in UTC to the second ("2026-12-18T09:30:12Z");
  // empty when not told.
  std::string StartedAt;
  ServerInfo Server;
  IPInfo Local;
  IPInfo Public;
  SIPReport SIP;
  MediaReport Media;
  std::optional<probe::NatLifetime> NatLifetime;  // only when the test was asked for
  std::optional<probe::Qos> Qos;                  // only when the test was asked for
  std::optional<probe::Load> Load;                // only when the test was asked for
  std::vector<std::string> Notes;
  probe::Overall Overall;
};

// The report a run starts from: schema 1 and the build's OS and architecture;
// everything else empty, zero or absent.
Report TemplateReport();

// `wallNs` (nanoseconds since 1970 in UTC) as RFC 3339 to the second, in UTC.
std::string RFC3339(std::int64_t wallNs);

using Duration = std::chrono::nanoseconds;

// The most calls a run holds at once, each a media session of its own: the
// test server allows 32 sessions per client address by default.
inline constexpr std::int64_t kMaxCalls = 32;

// Everything a run needs to know. The front end sets the server, version,
// ports and duration; `defaults` fills the rest.
struct Config {
  std::string Host;
  std::string Version;
  std::int64_t SIPPort = 0;
  std::int64_t AlternatePort = 0;
  std::int64_t MediaPort = 0;
  std::int64_t SourcePort = 0;
  probe::Duration Duration{};
  std::vector<probe::Duration> SIPRetries;
  std::vector<probe::Duration> HelloRetries;
  probe::Duration SIPTimeout{};
  probe::Duration HelloTimeout{};
  probe::Duration StragglerWait{};
  probe::Duration StatsRetry{};
  // The NAT mapping lifetime test, off by default; its longest delay.
  bool NatLifetime = false;
  probe::Duration NatLifetimeMax{};
  // The marks test, off by default; how long each of its streams lasts.
  bool Qos = false;
  probe::Duration QosDuration{};
  std::int64_t Calls = 0;  // media sessions at once, 1 to kMaxCalls
  // The busy-line test, off by default.
  bool Load = false;
  // Told what the run is doing and about how long it has left, when that
  // changes (the front end's progress line); may be empty.
  std::function<void(std::string_view doing, probe::Duration left)> OnProgress;
};

// The test server as both tests address it.
struct endpoint {
  std::array<std::uint8_t, 4> ip{};  // IPv4
  std::int64_t sip = 0;
  std::int64_t alt = 0;
  std::int64_t media = 0;
};

// Returns `config` with every unset field (empty text or list, zero or
// negative duration) given its default. Ports are left alone. Idempotent.
Config defaults(Config config);

}  // namespace kestralux::probe
