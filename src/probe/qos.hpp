#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "probe/async.hpp"
#include "probe/types.hpp"

// Whether the office's DSCP marks survive, each way. Beside nothing else
// (after the SIP probes and the audio stream, so that its own packets are
// never taken for the network's doing), short streams run at once, one per
// mark, each a media session of its own: its packets leave under the mark,
// and ask the server to send its echoes under the same one. The server
// tells in each echo the mark its packet arrived with, and this computer
// reads the mark each echo arrives with. The unmarked stream is the
// reference that tells a path that drops marked packets from one that
// drops everything.
namespace kestralux::probe {

// The marks tried, in the order the report lists them; the last, unmarked,
// is the reference.
struct qosMarkName {
  std::uint8_t dscp;
  std::string_view name;
};
inline constexpr std::array<qosMarkName, 4> kQosMarks = {
    {{46, "EF"}, {34, "AF41"}, {24, "CS3"}, {0, "none"}}};
inline constexpr std::uint8_t kVoiceDSCP = 46;

// What one marked stream gathered.
struct markTally {
  std::uint8_t dscp = 0;                 // the mark asked for, each way
  std::optional<std::uint8_t> sentWith;  // what the system put on its packets; nothing: none
  bool answered = false;                 // the server took the stream's hello
  std::int64_t sent = 0;
  std::int64_t serverReceived = 0;  // the server's own count of its packets
  std::int64_t echoed = 0;          // distinct echoes back
  // Echoes by the mark the server read off their packet, and by the mark
  // they arrived here with.
  std::array<std::int64_t, 64> upSeen{};
  std::array<std::int64_t, 64> downSeen{};
  // Echoes whose server marked them as asked: it takes part in the test.
  std::int64_t downMarked = 0;
  // Echoes that carried either of the server's marks fields.
  std::int64_t serverTold = 0;
};

// The marks test's section from the tallies of the streams of kQosMarks, in
// that order (the last the unmarked reference). `detail` is why nothing
// could be measured (no stream's hello taken), empty otherwise.
//
// Per mark and direction: "not-observable" when this computer could not
// mark its packets (up) or read the echoes' marks (down), or the server does
// not take part; "dropped" when the marked stream got through at less than
// half the share of the unmarked one (up: of the packets sent, by the
// server's counts; down: of those the server received, by the echoes);
// otherwise by the mark most of the packets arrived with: "kept" as sent,
// "cleared" to 0, or "changed" to another. The verdict is qos-marks-lost
// when voice's mark was cleared, changed or dropped either way.
Qos JudgeQos(std::span<const markTally> tallies, std::string_view detail = {});

// The marks test against `server` with `config` (its defaults filled in):
// one stream per mark of kQosMarks, config.QosDuration long. Every socket
// and timer is released when it returns; a cancelled run gives the
// context's error in `err`.
struct qosOutput {
  Qos report;
  std::optional<Error> err;
};
asio::awaitable<qosOutput> qosRun(Context& ctx, const endpoint& server, const Config& config);

}  // namespace kestralux::probe
