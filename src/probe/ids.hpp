#pragma once

#include <array>
#include <string_view>

// The fixed words of the report: verdict ids, probe results and notes. Each
// is defined here once; the catalog holds the texts behind the verdict ids
// and the notes.
namespace kestralux::probe {

// SIP verdicts.
inline constexpr std::string_view kSIPClean = "sip-clean";
inline constexpr std::string_view kSIPALGDetected = "sip-alg-detected";
inline constexpr std::string_view kSIPRewrittenAllPorts = "sip-rewritten-all-ports";
inline constexpr std::string_view kSIPBlocked = "sip-blocked";
inline constexpr std::string_view kUDPBlocked = "udp-blocked";
inline constexpr std::string_view kSIPInconclusive = "sip-inconclusive";

// Media verdicts, and the media text of a run that could not measure.
inline constexpr std::string_view kMediaBlocked = "media-blocked";
inline constexpr std::string_view kQualityGood = "quality-good";
inline constexpr std::string_view kQualityFair = "quality-fair";
inline constexpr std::string_view kQualityPoor = "quality-poor";
inline constexpr std::string_view kNotMeasured = "not-measured";

inline constexpr std::string_view kServerUnreachable = "server-unreachable";
inline constexpr std::string_view kServerRestarted = "server-restarted";

// Details of a test that could not measure, shared by the tests that say them.
inline constexpr std::string_view kNotAnswering = "test server not answering";
inline constexpr std::string_view kBusy = "test server busy";
inline constexpr std::string_view kRestarted = "the test server restarted during the test";

// The NAT mapping lifetime test's verdict: idle mappings gone too soon.
inline constexpr std::string_view kNatTimeoutShort = "nat-timeout-short";

// The marks test's verdict: voice's mark (EF) did not arrive as sent.
inline constexpr std::string_view kQosMarksLost = "qos-marks-lost";

// The busy-line test's verdict: a call suffers when the line is busy.
inline constexpr std::string_view kBusyLinePoor = "busy-line-poor";
// Why the busy-line test measured nothing, beside kNotAnswering, kBusy and
// kRestarted.
inline constexpr std::string_view kNotSupported = "test server does not support the test";
// The load connections could not reach the server's port (followed by its
// number): a firewall lets the stream's UDP through but not TCP.
inline constexpr std::string_view kLoadUnreachable =
    "the load could not reach the test server: allow TCP port";
// The load connections were closed without the test server's answer.
inline constexpr std::string_view kLoadRefused = "the load connections were closed on the way";

// What became of one mark on its way, in one direction.
inline constexpr std::string_view kMarkKept = "kept";
inline constexpr std::string_view kMarkCleared = "cleared";
inline constexpr std::string_view kMarkChanged = "changed";
inline constexpr std::string_view kMarkDropped = "dropped";
inline constexpr std::string_view kMarkNotObservable = "not-observable";

// Results of one SIP probe.
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kRewritten = "rewritten";
inline constexpr std::string_view kIntercepted = "intercepted";
inline constexpr std::string_view kNoReply = "no-reply";
inline constexpr std::string_view kDropped = "dropped";
inline constexpr std::string_view kSkipped = "skipped";

// Notes, in the order in which they can appear in a report.
inline constexpr std::string_view kLocal5060InUse = "local-5060-in-use";
inline constexpr std::string_view kAltPortBlocked = "alt-port-blocked";
inline constexpr std::string_view kStatsMissing = "stats-missing";
inline constexpr std::string_view kSendRefused = "send-refused";
inline constexpr std::string_view kNoNAT = "no-nat";
inline constexpr std::string_view kVPNSuspected = "vpn-suspected";
inline constexpr std::array kNotes = {kLocal5060InUse, kAltPortBlocked, kStatsMissing,
                                      kSendRefused,    kNoNAT,          kVPNSuspected};

}  // namespace kestralux::probe
