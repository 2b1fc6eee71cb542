#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"

// The media test's packets. Every kind starts with the same header; all
// numbers are big-endian; each kind has one exact size.
//
//   0       4   5    6        8                16               32
//   +-------+---+----+--------+----------------+----------------+---- ...
//   | ZOKA  | 1 |kind| 0 0    | session id     | token          | kind's fields
//   +-------+---+----+--------+----------------+----------------+---- ...
//
//   kind 1 MediaHello         64  (16..63 zero)
//   kind 2 MediaHelloReply    48  32 rate limit u16, 34 duration limit u16,
//                                 40 server instance u64
//   kind 3 MediaData         172  32 seq u32, 36 send time i64, 44..171 zero
//   kind 4 MediaEcho         172  32 seq u32, 36 send time i64, 44 server time i64,
//                                 52 server count u32, 56 server instance u64
//   kind 5 MediaStatsRequest  64  (32..63 zero)
//   kind 6 MediaStatsReply    48  32 received u32, 36 duplicates u32,
//                                 40 server instance u64
//
// The server instance is a random number a server draws when it starts, in
// every reply that has room for it, so that a client can tell a restarted
// server (another number) from a network that lost its packets. Peers that
// predate it leave those bytes zero: 0 is "not told", never an instance.
//
// Times are wall-clock nanoseconds since 1970-01-01 00:00:00 UTC.
//
// Two more kinds measure how long a NAT keeps an idle UDP mapping. They share
// the header but are parsed apart (ParseBinding), so that everything reading
// the six kinds above keeps dropping them, as a peer that predates them does:
//
//   kind 7 MediaBindingRequest 64  16 token (all zero: asks for one),
//                                  32 delay s u16, 34 index u16, 36..63 zero
//   kind 8 MediaBindingReply   48  16 token, 32 delay s u16, 34 index u16,
//                                  36 phase u8, 37 late answer granted u8,
//                                  38 the server's longest delay s u16,
//                                  40 server instance u64
//
// The marks test (DSCP, the upper six bits of the IPv4 TOS byte) uses bytes
// of the stream's kinds that older peers leave zero. A byte 'Q' marks each
// field present, so that an older server's zeros read as "not told", never
// as a mark of 0:
//
//   kind 3 MediaData   64 'Q' when the echo is asked to carry a mark,
//                      65 that DSCP; 66..69 zero
//   kind 4 MediaEcho   64, 65 copied from the data packet;
//                      66 'Q' when the server read the data packet's mark,
//                      67 that DSCP;
//                      68 'Q' when the server answered a request for a mark,
//                      69 the DSCP it put on this echo (0: left unmarked)
//
// An older server copies the data packet into its echo, so 66..69 come
// back as the client sent them: zero. The header is parsed as before.
//
// The busy-line test loads the line over TCP, on the media port's number.
// A server that takes part says so in its hello reply:
//
//   kind 2 MediaHelloReply   36 'L' when the server takes load connections,
//                            37 zero, 38 its load budget in Mbit/s u16
//
// A load connection opens with one record, and the server answers it with
// one record of the same size before anything else; a connection whose
// opening is not a valid record with the token of a live media session of
// the connection's own address is closed without a word:
//
//   kind 9  MediaLoadOpen    48  16 token of the session, 32 direction u8
//                                (1 upload: the client sends, the server
//                                discards; 2 download: the server sends),
//                                33..47 zero
//   kind 10 MediaLoadReply   48  16..31 zero, 32 status u8 (0 accepted, else
//                                why not), 33 zero, 34 seconds granted u16,
//                                40 server instance u64
//
// After an accepted download the server sends zeros until the client
// closes or the seconds run out. After an accepted upload the server sends,
// every kLoadProgressInterval, the bytes it has read so far as a u64: the
// client's own count of what it wrote includes what still waits in its
// system's buffers. Kinds 9 and 10 are parsed apart (CheckLoad), as the
// binding kinds are.
namespace kestralux::wire {

inline constexpr std::uint8_t MediaHello = 1;
inline constexpr std::uint8_t MediaHelloReply = 2;
inline constexpr std::uint8_t MediaData = 3;
inline constexpr std::uint8_t MediaEcho = 4;
inline constexpr std::uint8_t MediaStatsRequest = 5;
inline constexpr std::uint8_t MediaStatsReply = 6;
inline constexpr std::uint8_t MediaBindingRequest = 7;
inline constexpr std::uint8_t MediaBindingReply = 8;
inline constexpr std::uint8_t MediaLoadOpen = 9;
inline constexpr std::uint8_t MediaLoadReply = 10;

inline constexpr std::size_t kMediaHeaderSize = 16;
inline constexpr std::size_t kMediaMaxSize = 172;
// Receive into one byte more than the largest packet, so that a longer
// datagram shows up with a wrong size instead of being cut to a valid one.
inline constexpr std::size_t kMediaReceiveSize = kMediaMaxSize + 1;

using Token = std::array<std::uint8_t, 16>;

// The packet size of `kind`, 0 for a kind that does not exist.
std::size_t MediaSize(std::uint8_t kind);

// A zeroed packet of `kind` with its header filled in; empty for session 0
// or an unknown kind.
std::vector<std::uint8_t> NewMedia(std::uint8_t kind, std::uint64_t session);

// The same packet written at the start of `out`, for a server that builds
// its replies where they are sent from: its size, or 0 (nothing written)
// for session 0, an unknown kind or an `out` too short for it.
std::size_t WriteMedia(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session);

struct MediaHeader {
  std::uint8_t Kind = 0;
  std::uint64_t Session = 0;
};

// Checks the header and size only. Fails with "invalid media header",
// "invalid media size" or "invalid media session".
std::expected<MediaHeader, Error> ParseMedia(std::span<const std::uint8_t> datagram);

// ParseMedia's checks without the reason: nothing for a datagram it would
// refuse. For the server, which refuses junk without a word and should not
// build a text for each datagram of a flood.
std::optional<MediaHeader> CheckMedia(std::span<const std::uint8_t> datagram);

// Field access for packets that passed ParseMedia (or came from NewMedia).
// A field that does not fit in the buffer reads as zero and is not written.
Token MediaToken(std::span<const std::uint8_t> packet);
void SetMediaToken(std::span<std::uint8_t> packet, const Token& token);

std::uint32_t MediaSeq(std::span<const std::uint8_t> packet);        // kinds 3, 4
std::int64_t MediaSendTime(std::span<const std::uint8_t> packet);    // kinds 3, 4
std::int64_t MediaServerTime(std::span<const std::uint8_t> packet);  // kind 4
std::uint32_t MediaServerCount(std::span<const std::uint8_t> packet);
void SetMediaSeq(std::span<std::uint8_t> packet, std::uint32_t seq);
void SetMediaSendTime(std::span<std::uint8_t> packet, std::int64_t ns);
void SetMediaServerTime(std::span<std::uint8_t> packet, std::int64_t ns);
void SetMediaServerCount(std::span<std::uint8_t> packet, std::uint32_t count);

std::uint16_t MediaRateLimit(std::span<const std::uint8_t> packet);      // kind 2
std::uint16_t MediaDurationLimit(std::span<const std::uint8_t> packet);  // kind 2
void SetMediaLimits(std::span<std::uint8_t> packet, std::uint16_t rate, std::uint16_t duration);

// What a MediaBindingReply answers: a request without a token gets the
// token (Grant); one with the token is answered at once (AtOnce) and, when
// granted, once more after its delay (Late).
enum class BindingPhase : std::uint8_t { Grant = 0, AtOnce = 1, Late = 2 };

// The packet size of binding `kind` (7 or 8), 0 for any other.
std::size_t BindingSize(std::uint8_t kind);

// A zeroed binding packet of `kind` with its header filled in; empty for
// session 0 or a kind that is not 7 or 8.
std::vector<std::uint8_t> NewBinding(std::uint8_t kind, std::uint64_t session);
// As WriteMedia, for kinds 7 and 8.
std::size_t WriteBinding(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session);

// ParseMedia's checks for kinds 7 and 8, with the same three errors, and
// CheckMedia's for them.
std::expected<MediaHeader, Error> ParseBinding(std::span<const std::uint8_t> datagram);
std::optional<MediaHeader> CheckBinding(std::span<const std::uint8_t> datagram);

std::uint16_t BindingDelay(std::span<const std::uint8_t> packet);  // kinds 7, 8; seconds
std::uint16_t BindingIndex(std::span<const std::uint8_t> packet);  // kinds 7, 8
void SetBindingDelay(std::span<std::uint8_t> packet, std::uint16_t seconds);
void SetBindingIndex(std::span<std::uint8_t> packet, std::uint16_t index);
BindingPhase BindingPhaseOf(std::span<const std::uint8_t> packet);    // kind 8
bool BindingGranted(std::span<const std::uint8_t> packet);            // kind 8
std::uint16_t BindingMaxDelay(std::span<const std::uint8_t> packet);  // kind 8; seconds
void SetBindingReply(std::span<std::uint8_t> packet, BindingPhase phase, bool granted,
                     std::uint16_t maxDelay);

// The server instance of a reply of kind 2, 4, 6 or 8; 0 when the server did
// not tell it (or the packet is of another kind).
std::uint64_t MediaInstance(std::span<const std::uint8_t> packet);
void SetMediaInstance(std::span<std::uint8_t> packet, std::uint64_t instance);

std::uint32_t MediaReceivedCount(std::span<const std::uint8_t> packet);   // kind 6
std::uint32_t MediaDuplicateCount(std::span<const std::uint8_t> packet);  // kind 6
void SetMediaCounts(std::span<std::uint8_t> packet, std::uint32_t received,
                    std::uint32_t duplicates);

// The marks test's fields (kinds 3 and 4). Each reads as nothing when its
// 'Q' is missing or its DSCP is above 63, which no IPv4 header can carry.
inline constexpr std::uint8_t kMarkPresent = 'Q';
inline constexpr std::uint8_t kMaxDSCP = 63;
std::optional<std::uint8_t> MediaMarkAsked(std::span<const std::uint8_t> packet);  // kinds 3, 4
std::optional<std::uint8_t> MediaMarkSeen(std::span<const std::uint8_t> packet);   // kind 4
std::optional<std::uint8_t> MediaMarkSet(std::span<const std::uint8_t> packet);    // kind 4
void SetMediaMarkAsked(std::span<std::uint8_t> packet, std::uint8_t dscp);
void SetMediaMarkSeen(std::span<std::uint8_t> packet, std::uint8_t dscp);
void SetMediaMarkSet(std::span<std::uint8_t> packet, std::uint8_t dscp);

// The busy-line test's fields.
inline constexpr std::uint8_t kLoadPresent = 'L';
inline constexpr std::size_t kLoadRecordSize = 48;
inline constexpr std::size_t kLoadProgressSize = 8;
inline constexpr auto kLoadProgressInterval = std::chrono::milliseconds(250);

enum class LoadDirection : std::uint8_t { Upload = 1, Download = 2 };
enum class LoadStatus : std::uint8_t {
  Accepted = 0,
  Off = 1,      // the server takes no load now (draining, or its budget is 0)
  Busy = 2,     // load sessions at once, or the budget, are used up
  TooMany = 3,  // the session or its address has all the connections it may
};

// The load budget of a hello reply (kind 2) in Mbit/s; nothing when the
// server does not take load connections.
std::optional<std::uint16_t> MediaLoadOffer(std::span<const std::uint8_t> packet);
void SetMediaLoadOffer(std::span<std::uint8_t> packet, std::uint16_t mbps);

// The record size of load `kind` (9 or 10), 0 for any other.
std::size_t LoadSize(std::uint8_t kind);
// As WriteMedia, for kinds 9 and 10.
std::size_t WriteLoad(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session);
// CheckMedia's checks for kinds 9 and 10, and that a direction (kind 9) is
// one of the two and a status (kind 10) one of the four.
std::optional<MediaHeader> CheckLoad(std::span<const std::uint8_t> record);

LoadDirection LoadDirectionOf(std::span<const std::uint8_t> record);  // kind 9
void SetLoadDirection(std::span<std::uint8_t> record, LoadDirection direction);
LoadStatus LoadStatusOf(std::span<const std::uint8_t> record);    // kind 10
std::uint16_t LoadSeconds(std::span<const std::uint8_t> record);  // kind 10
void SetLoadReply(std::span<std::uint8_t> record, LoadStatus status, std::uint16_t seconds);

// An upload's progress record: the bytes the server has read so far.
void WriteLoadProgress(std::span<std::uint8_t, kLoadProgressSize> out, std::uint64_t bytes);
std::uint64_t LoadProgress(std::span<const std::uint8_t, kLoadProgressSize> record);

}  // namespace kestralux::wire
