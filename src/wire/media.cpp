/*
 * Builds, checks and reads the fixed-size packets of the media, binding and load exchanges. The
 * three families share writePacket and check and differ in the size function they use, which also
 * decides the kinds a family accepts. A sender first writes a zeroed packet with its header, then
 * fills in fields through the setters; a receiver first checks the datagram, then reads fields
 * through the getters. Field access guards the buffer's length but mostly not the kind, so the
 * caller must know which kind it holds. Nothing is kept between calls.
 */
#include "wire/media.hpp"

#include <algorithm>
#include <optional>

namespace kestralux::wire {
namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'O', 'K', 'A'};
constexpr std::uint8_t kVersion = 1;

constexpr std::size_t kSessionAt = 8;
constexpr std::size_t kTokenAt = 16;
constexpr std::size_t kSeqAt = 32;
constexpr std::size_t kSendTimeAt = 36;
constexpr std::size_t kServerTimeAt = 44;
constexpr std::size_t kServerCountAt = 52;
// Offsets repeat from here on because they belong to different kinds: 32 is the sequence number in
// data and echo, the rate limit in a hello reply, the received count in a stats reply and the
// delay in a binding packet. A getter used on the wrong kind returns another field's bytes.
constexpr std::size_t kRateLimitAt = 32;
constexpr std::size_t kDurationLimitAt = 34;
constexpr std::size_t kReceivedAt = 32;
constexpr std::size_t kDuplicatesAt = 36;
constexpr std::size_t kDelayAt = 32;
constexpr std::size_t kIndexAt = 34;
constexpr std::size_t kPhaseAt = 36;
constexpr std::size_t kGrantedAt = 37;
constexpr std::size_t kMaxDelayAt = 38;
constexpr std::size_t kInstanceAt = 40;      // in the 48-byte replies
constexpr std::size_t kEchoInstanceAt = 56;  // in the echo
constexpr std::size_t kKindAt = 5;
constexpr std::size_t kMarkAskedAt = 64;  // marker, then DSCP
constexpr std::size_t kMarkSeenAt = 66;
constexpr std::size_t kMarkSetAt = 68;
constexpr std::size_t kLoadOfferAt = 36;  // marker, zero, then Mbit/s
constexpr std::size_t kLoadDirectionAt = 32;
constexpr std::size_t kLoadStatusAt = 32;
constexpr std::size_t kLoadSecondsAt = 34;

// Where the server instance sits in `packet`, or nothing for a kind that
// carries none.
std::optional<std::size_t> instanceAt(std::span<const std::uint8_t> packet) {
  // Only the kind byte is sure to exist after this; whether the instance itself fits is left to
  // readBE and writeBE.
  if (packet.size() <= kKindAt) return std::nullopt;
  switch (packet[kKindAt]) {
    case MediaHelloReply:
    case MediaStatsReply:
    case MediaBindingReply:
    case MediaLoadReply:
      return kInstanceAt;
    case MediaEcho:
      return kEchoInstanceAt;
    default:
      return std::nullopt;
  }
}

// Takes sizeof(T) bytes from `at`, highest first: 0x01 0x2C as a u16 gives 1, then 1 * 256 + 44 =
// 300. A field that does not fit reads as 0, so a caller cannot tell it from a stored zero.
template <typename T>
T readBE(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + sizeof(T)) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[at + i];
  // Shifting is done unsigned and the sign appears only in this cast: eight 0xFF bytes read as an
  // int64 give -1.
  return static_cast<T>(v);
}

// Writes the whole field or nothing, so a short buffer never ends up with half a number.
template <typename T>
void writeBE(std::span<std::uint8_t> b, std::size_t at, T value) {
  if (b.size() < at + sizeof(T)) return;
  auto v = static_cast<std::uint64_t>(value);
  // Runs from the last byte to the first, since the low byte of v goes last: 300 as a u16 stores
  // 0x2C, then 0x01. The comparison comes before the decrement, so index 0 is still written and
  // the loop ends without using a wrapped i.
  for (std::size_t i = sizeof(T); i-- > 0;) {
    b[at + i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::optional<std::uint8_t> readMark(std::span<const std::uint8_t> b, std::size_t at) {
  // The length test must come first, as it guards the two reads after it. A marker followed by 0
  // yields a DSCP of 0, while two zero bytes yield nothing.
  if (b.size() < at + 2 || b[at] != kMarkPresent || b[at + 1] > kMaxDSCP) return std::nullopt;
  return b[at + 1];
}

// The value is stored as given; one above kMaxDSCP would read back as nothing.
void writeMark(std::span<std::uint8_t> b, std::size_t at, std::uint8_t dscp) {
  if (b.size() < at + 2) return;
  b[at] = kMarkPresent;
  b[at + 1] = dscp;
}

}  // namespace

// Kinds 7 to 10 give 0 here as well, which is how the media functions refuse binding and load
// packets.
std::size_t MediaSize(std::uint8_t kind) {
  switch (kind) {
    case MediaHello:
    case MediaStatsRequest:
      return 64;
    case MediaHelloReply:
    case MediaStatsReply:
      return 48;
    case MediaData:
    case MediaEcho:
      return 172;
    default:
      return 0;
  }
}

std::size_t BindingSize(std::uint8_t kind) {
  switch (kind) {
    case MediaBindingRequest:
      return 64;
    case MediaBindingReply:
      return 48;
    default:
      return 0;
  }
}

std::size_t LoadSize(std::uint8_t kind) {
  // The conditional binds more loosely than ||, so either kind gets the record size.
  return kind == MediaLoadOpen || kind == MediaLoadReply ? kLoadRecordSize : 0;
}

namespace {

std::size_t writePacket(std::span<std::uint8_t> out, std::size_t size, std::uint8_t kind,
                        std::uint64_t session) {
  // All refusals come before the first write, so a return of 0 leaves `out` untouched. A size of 0
  // stands for a kind the family does not have.
  if (session == 0 || size == 0 || out.size() < size) return 0;
  // `out` may hold older bytes, and a field nobody sets has to read as zero, which means "not
  // told" for instances and marks. Since this also wipes fields, setters must run afterwards;
  // bytes past `size` are left alone.
  std::fill_n(out.begin(), size, std::uint8_t{0});
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = kVersion;
  out[kKindAt] = kind;
  writeBE<std::uint64_t>(out, kSessionAt, session);
  return size;
}

std::vector<std::uint8_t> newPacket(std::size_t size, std::uint8_t kind, std::uint64_t session) {
  std::vector<std::uint8_t> p(size);
  // A refused packet returns 0 and so empties the vector; otherwise the size stays as it is.
  p.resize(writePacket(p, size, kind, session));
  return p;
}

// What is wrong with a datagram, told apart only where a caller wants the
// reason in words.
enum class Fault { None, Header, Size, Session };

Fault check(std::span<const std::uint8_t> d, std::size_t (*sizeOf)(std::uint8_t)) {
  // Goes first because it proves there are 16 bytes, which the kind and session reads below rely
  // on.
  if (d.size() < kMediaHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), d.begin()) ||
      d[4] != kVersion || d[6] != 0 || d[7] != 0) {
    return Fault::Header;
  }
  const std::uint8_t kind = d[kKindAt];
  // A kind of another family is reported as a size fault: kind 7 checked with MediaSize gives 0.
  // For a known kind the length must match exactly, so a 65-byte MediaHello is refused.
  if (sizeOf(kind) == 0 || sizeOf(kind) != d.size()) return Fault::Size;
  if (readBE<std::uint64_t>(d, kSessionAt) == 0) return Fault::Session;
  return Fault::None;
}

// Call only after check returned None, since the kind byte is read without a length test.
MediaHeader headerOf(std::span<const std::uint8_t> d) {
  return {d[kKindAt], readBE<std::uint64_t>(d, kSessionAt)};
}

std::expected<MediaHeader, Error> parse(std::span<const std::uint8_t> d,
                                        std::size_t (*sizeOf)(std::uint8_t)) {
  switch (check(d, sizeOf)) {
    case Fault::Header:
      return std::unexpected(Error{"invalid media header"});
    case Fault::Size:
      return std::unexpected(Error{"invalid media size"});
    case Fault::Session:
      return std::unexpected(Error{"invalid media session"});
    case Fault::None:
      break;
  }
  return headerOf(d);
}

std::optional<MediaHeader> checked(std::span<const std::uint8_t> d,
                                   std::size_t (*sizeOf)(std::uint8_t)) {
  // Using the same check as parse keeps the two from disagreeing about which datagrams pass.
  if (check(d, sizeOf) != Fault::None) return std::nullopt;
  return headerOf(d);
}

}  // namespace

std::vector<std::uint8_t> NewMedia(std::uint8_t kind, std::uint64_t session) {
  return newPacket(MediaSize(kind), kind, session);
}

std::size_t WriteMedia(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session) {
  return writePacket(out, MediaSize(kind), kind, session);
}

std::expected<MediaHeader, Error> ParseMedia(std::span<const std::uint8_t> d) {
  return parse(d, MediaSize);
}

std::optional<MediaHeader> CheckMedia(std::span<const std::uint8_t> d) {
  return checked(d, MediaSize);
}

std::vector<std::uint8_t> NewBinding(std::uint8_t kind, std::uint64_t session) {
  return newPacket(BindingSize(kind), kind, session);
}

std::size_t WriteBinding(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session) {
  return writePacket(out, BindingSize(kind), kind, session);
}

std::expected<MediaHeader, Error> ParseBinding(std::span<const std::uint8_t> d) {
  return parse(d, BindingSize);
}

std::optional<MediaHeader> CheckBinding(std::span<const std::uint8_t> d) {
  return checked(d, BindingSize);
}

std::uint16_t BindingDelay(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kDelayAt);
}
std::uint16_t BindingIndex(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kIndexAt);
}
void SetBindingDelay(std::span<std::uint8_t> p, std::uint16_t seconds) {
  writeBE(p, kDelayAt, seconds);
}
void SetBindingIndex(std::span<std::uint8_t> p, std::uint16_t index) {
  writeBE(p, kIndexAt, index);
}
BindingPhase BindingPhaseOf(std::span<const std::uint8_t> p) {
  // A phase byte above 2 comes through as a value outside the three named phases; a packet too
  // short for the byte reads as Grant.
  return static_cast<BindingPhase>(readBE<std::uint8_t>(p, kPhaseAt));
}
bool BindingGranted(std::span<const std::uint8_t> p) {
  // Any nonzero byte counts as granted, though SetBindingReply writes only 1 or 0.
  return readBE<std::uint8_t>(p, kGrantedAt) != 0;
}
std::uint16_t BindingMaxDelay(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kMaxDelayAt);
}
// Leaves delay and index alone; they have their own setters.
void SetBindingReply(std::span<std::uint8_t> p, BindingPhase phase, bool granted,
                     std::uint16_t maxDelay) {
  writeBE(p, kPhaseAt, static_cast<std::uint8_t>(phase));
  writeBE<std::uint8_t>(p, kGrantedAt, granted ? 1 : 0);
  writeBE(p, kMaxDelayAt, maxDelay);
}

// A packet too short for the token gives all zeros, the same value as in a binding request that
// asks for one.
Token MediaToken(std::span<const std::uint8_t> p) {
  Token t{};
  if (p.size() >= kTokenAt + t.size()) std::copy_n(p.begin() + kTokenAt, t.size(), t.begin());
  return t;
}

void SetMediaToken(std::span<std::uint8_t> p, const Token& t) {
  if (p.size() >= kTokenAt + t.size()) std::copy(t.begin(), t.end(), p.begin() + kTokenAt);
}

std::uint32_t MediaSeq(std::span<const std::uint8_t> p) {
  return readBE<std::uint32_t>(p, kSeqAt);
}
std::int64_t MediaSendTime(std::span<const std::uint8_t> p) {
  return readBE<std::int64_t>(p, kSendTimeAt);
}
std::int64_t MediaServerTime(std::span<const std::uint8_t> p) {
  return readBE<std::int64_t>(p, kServerTimeAt);
}
std::uint32_t MediaServerCount(std::span<const std::uint8_t> p) {
  return readBE<std::uint32_t>(p, kServerCountAt);
}
// The parameter's type picks how many bytes writeBE stores: a u32 fills 32 to 35, and a wider type
// would run into the send time at 36.
void SetMediaSeq(std::span<std::uint8_t> p, std::uint32_t seq) {
  writeBE(p, kSeqAt, seq);
}
void SetMediaSendTime(std::span<std::uint8_t> p, std::int64_t ns) {
  writeBE(p, kSendTimeAt, ns);
}
void SetMediaServerTime(std::span<std::uint8_t> p, std::int64_t ns) {
  writeBE(p, kServerTimeAt, ns);
}
void SetMediaServerCount(std::span<std::uint8_t> p, std::uint32_t count) {
  writeBE(p, kServerCountAt, count);
}

std::uint16_t MediaRateLimit(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kRateLimitAt);
}
std::uint16_t MediaDurationLimit(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kDurationLimitAt);
}
// The two limits end at byte 35, just before the load offer at 36 to 39 and the instance at 40, so
// a hello reply's setters can run in any order.
void SetMediaLimits(std::span<std::uint8_t> p, std::uint16_t rate, std::uint16_t duration) {
  writeBE(p, kRateLimitAt, rate);
  writeBE(p, kDurationLimitAt, duration);
}

std::uint32_t MediaReceivedCount(std::span<const std::uint8_t> p) {
  return readBE<std::uint32_t>(p, kReceivedAt);
}
std::uint32_t MediaDuplicateCount(std::span<const std::uint8_t> p) {
  return readBE<std::uint32_t>(p, kDuplicatesAt);
}
void SetMediaCounts(std::span<std::uint8_t> p, std::uint32_t received, std::uint32_t duplicates) {
  writeBE(p, kReceivedAt, received);
  writeBE(p, kDuplicatesAt, duplicates);
}

std::optional<std::uint8_t> MediaMarkAsked(std::span<const std::uint8_t> p) {
  return readMark(p, kMarkAskedAt);
}
std::optional<std::uint8_t> MediaMarkSeen(std::span<const std::uint8_t> p) {
  return readMark(p, kMarkSeenAt);
}
std::optional<std::uint8_t> MediaMarkSet(std::span<const std::uint8_t> p) {
  return readMark(p, kMarkSetAt);
}
void SetMediaMarkAsked(std::span<std::uint8_t> p, std::uint8_t dscp) {
  writeMark(p, kMarkAskedAt, dscp);
}
void SetMediaMarkSeen(std::span<std::uint8_t> p, std::uint8_t dscp) {
  writeMark(p, kMarkSeenAt, dscp);
}
void SetMediaMarkSet(std::span<std::uint8_t> p, std::uint8_t dscp) {
  writeMark(p, kMarkSetAt, dscp);
}

std::uint64_t MediaInstance(std::span<const std::uint8_t> p) {
  const auto at = instanceAt(p);
  return at ? readBE<std::uint64_t>(p, *at) : 0;
}

// Goes by the kind byte already in the packet, so the header must be written first. Other kinds
// are left unchanged: in a data packet, offset 40 lies inside the send time.
void SetMediaInstance(std::span<std::uint8_t> p, std::uint64_t instance) {
  if (const auto at = instanceAt(p)) writeBE<std::uint64_t>(p, *at, instance);
}

std::optional<std::uint16_t> MediaLoadOffer(std::span<const std::uint8_t> p) {
  // The kind is tested here because byte 36 of a stats reply begins the duplicate count and could
  // happen to equal the marker.
  if (p.size() <= kKindAt || p[kKindAt] != MediaHelloReply || p.size() < kLoadOfferAt + 4 ||
      p[kLoadOfferAt] != kLoadPresent) {
    return std::nullopt;
  }
  return readBE<std::uint16_t>(p, kLoadOfferAt + 2);
}

// Does not look at the kind, so it is for hello replies alone. An offer of 300 stores the marker,
// 0, 1 and 44 at bytes 36 to 39.
void SetMediaLoadOffer(std::span<std::uint8_t> p, std::uint16_t mbps) {
  if (p.size() < kLoadOfferAt + 4) return;
  p[kLoadOfferAt] = kLoadPresent;
  p[kLoadOfferAt + 1] = 0;
  writeBE(p, kLoadOfferAt + 2, mbps);
}

std::size_t WriteLoad(std::span<std::uint8_t> out, std::uint8_t kind, std::uint64_t session) {
  return writePacket(out, LoadSize(kind), kind, session);
}

std::optional<MediaHeader> CheckLoad(std::span<const std::uint8_t> d) {
  auto header = checked(d, LoadSize);
  if (!header) return std::nullopt;
  // The size check has passed, so byte 32 exists; it is the direction in an open record and the
  // status in a reply.
  const std::uint8_t field = d[kLoadDirectionAt];
  if (header->Kind == MediaLoadOpen && field != static_cast<std::uint8_t>(LoadDirection::Upload) &&
      field != static_cast<std::uint8_t>(LoadDirection::Download)) {
    return std::nullopt;
  }
  // Relies on the statuses running from 0 without gaps and TooMany being the last; a status added
  // after it is refused until this bound moves.
  if (header->Kind == MediaLoadReply && field > static_cast<std::uint8_t>(LoadStatus::TooMany)) {
    return std::nullopt;
  }
  return header;
}

LoadDirection LoadDirectionOf(std::span<const std::uint8_t> p) {
  // The fallback 0 is neither direction, so a short record matches neither Upload nor Download.
  return static_cast<LoadDirection>(p.size() > kLoadDirectionAt ? p[kLoadDirectionAt] : 0);
}

void SetLoadDirection(std::span<std::uint8_t> p, LoadDirection direction) {
  if (p.size() > kLoadDirectionAt) p[kLoadDirectionAt] = static_cast<std::uint8_t>(direction);
}

LoadStatus LoadStatusOf(std::span<const std::uint8_t> p) {
  // Here 0 means Accepted, so a record too short for the byte reads as accepted; run CheckLoad
  // first, which insists on the full 48 bytes.
  return static_cast<LoadStatus>(p.size() > kLoadStatusAt ? p[kLoadStatusAt] : 0);
}

std::uint16_t LoadSeconds(std::span<const std::uint8_t> p) {
  return readBE<std::uint16_t>(p, kLoadSecondsAt);
}

// The instance is not part of this call and goes in through SetMediaInstance.
void SetLoadReply(std::span<std::uint8_t> p, LoadStatus status, std::uint16_t seconds) {
  if (p.size() > kLoadStatusAt) p[kLoadStatusAt] = static_cast<std::uint8_t>(status);
  writeBE(p, kLoadSecondsAt, seconds);
}

// The span's fixed extent makes the length part of the type, so the fit test in writeBE always
// holds. The record is the bare count, with no header to check.
void WriteLoadProgress(std::span<std::uint8_t, kLoadProgressSize> out, std::uint64_t bytes) {
  writeBE<std::uint64_t>(out, 0, bytes);
}

std::uint64_t LoadProgress(std::span<const std::uint8_t, kLoadProgressSize> record) {
  return readBE<std::uint64_t>(record, 0);
}

}  // namespace kestralux::wire
