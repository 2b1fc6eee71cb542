/*
 * Checks the datagram code of wire/media.hpp against literal bytes, offsets and error texts, so a
 * change to the wire layout fails here. A packet is built with a New or Write function, filled
 * through Set functions, then read back through the matching getters or through a Parse or Check
 * function. Parse results carry an error text, while Check results are tested just for presence.
 * Media kinds, binding kinds and load records are separate families, and a packet of one is
 * expected to be refused by the readers of another. The tests share no state and can run in any
 * order.
 */
#include "wire/media.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

namespace kestralux::wire {
namespace {

// Size 0 stands for a kind outside the family. Kind 7 is such a case here although it is a valid
// binding kind, and 255 covers the top of the byte's range.
TEST(Media, Sizes) {
  const std::pair<int, std::size_t> rows[] = {{0, 0},  {1, 64}, {2, 48}, {3, 172}, {4, 172},
                                              {5, 64}, {6, 48}, {7, 0},  {255, 0}};
  // The kind is kept as an int so that a failure prints a number; a uint8_t would be streamed as a
  // character.
  for (auto [kind, size] : rows)
    EXPECT_EQ(MediaSize(static_cast<std::uint8_t>(kind)), size) << kind;
}

TEST(Media, NewMediaWritesTheHeader) {
  const auto p = NewMedia(MediaData, 1);
  std::vector<std::uint8_t> want(172, 0);
  // The 16 header bytes are four of magic, the version at 4, the kind at 5, two reserved zeros and
  // the session at 8 to 15 in big-endian order. Session 1 therefore shows up as a single 1 in byte
  // 15.
  const std::uint8_t head[] = {'Z', 'O', 'K', 'A', 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(std::begin(head), std::end(head), want.begin());
  EXPECT_EQ(p, want);
  // Session 0 and an unknown kind give an empty buffer, so a caller has to test for emptiness
  // before using the packet.
  EXPECT_TRUE(NewMedia(MediaData, 0).empty());
  EXPECT_TRUE(NewMedia(9, 1).empty());

  // Eight different session bytes expose a swapped or shifted byte that session 1 could hide.
  const auto q = NewMedia(MediaHello, 0x0102030405060708);
  ASSERT_EQ(q.size(), 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(q.begin() + 8, q.begin() + 16),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto parsed = ParseMedia(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, MediaHello);
  EXPECT_EQ(parsed->Session, 0x0102030405060708u);
}

TEST(Media, ParseChecksHeaderSizeAndSessionInOrder) {
  using Packet = std::vector<std::uint8_t>;
  struct Row {
    const char* name;
    Packet packet;
    const char* error;
  };
  // Starts from a valid packet of session 1, cuts or extends it, then changes one byte. Rows that
  // test the size alone pass 99 and 0: the index is past the end of a short packet, and in a
  // longer one that byte is already zero.
  const auto with = [](std::uint8_t kind, std::size_t size, std::size_t at, std::uint8_t value) {
    Packet p = NewMedia(kind, 1);
    p.resize(size);
    if (at < p.size()) p[at] = value;
    return p;
  };
  // The rows fix which error wins when several apply: header, then size, then session. The 49-byte
  // stats reply with session 0 reports its size, and the same packet at 48 bytes reports its
  // session. Writing 0 to byte 15 makes the session 0 because the helper used session 1.
  const Row rows[] = {
      {"15 bytes", with(MediaEcho, 15, 99, 0), "invalid media header"},
      {"magic", with(MediaEcho, 172, 0, 'z'), "invalid media header"},
      {"version", with(MediaEcho, 172, 4, 2), "invalid media header"},
      {"reserved 6", with(MediaEcho, 172, 6, 1), "invalid media header"},
      {"reserved 7 on a bad kind", with(MediaEcho, 172, 7, 1), "invalid media header"},
      {"kind 0", with(MediaEcho, 172, 5, 0), "invalid media size"},
      {"kind 7", with(MediaEcho, 172, 5, 7), "invalid media size"},
      {"echo of 171", with(MediaEcho, 171, 99, 0), "invalid media size"},
      {"echo of 173", with(MediaEcho, 173, 99, 0), "invalid media size"},
      {"hello reply of 64", with(MediaHelloReply, 64, 99, 0), "invalid media size"},
      {"session 0 and bad size", with(MediaStatsReply, 49, 15, 0), "invalid media size"},
      {"session 0", with(MediaStatsReply, 48, 15, 0), "invalid media session"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = ParseMedia(row.packet);
    // This must be an ASSERT, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, row.error);
    EXPECT_FALSE(CheckMedia(row.packet));
  }
  Packet stats = NewMedia(MediaStatsReply, 1);
  std::fill(stats.begin() + 16, stats.end(), 0xEE);  // token and counts are not examined
  EXPECT_TRUE(ParseMedia(stats));
  const auto checked = CheckMedia(stats);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Kind, MediaStatsReply);
  EXPECT_EQ(checked->Session, 1u);
}

// The server writes its replies over whatever the last one left in its
// send buffer: the packet must come out as NewMedia's, every byte of it.
TEST(Media, WriteMediaOverwritesWholePacketsAndOnlyThose) {
  // These three replies are 48 bytes long, so the same buffer and the same checks serve them.
  for (const std::uint8_t kind : {MediaHelloReply, MediaStatsReply, MediaBindingReply}) {
    SCOPED_TRACE(int{kind});
    const bool binding = kind == MediaBindingReply;
    const auto want =
        binding ? NewBinding(kind, 0x0102030405060708) : NewMedia(kind, 0x0102030405060708);
    // The filler is not zero, so a byte that the writer skipped, even one meant to be 0, differs
    // from the expected packet. The filler right after the packet shows an overrun.
    std::vector<std::uint8_t> out(kMediaReceiveSize, 0xEE);
    // The two writers share a signature, which lets one pointer run the same checks on both
    // families.
    const auto write = binding ? WriteBinding : WriteMedia;
    ASSERT_EQ(write(out, kind, 0x0102030405060708), want.size());
    EXPECT_EQ(std::vector(out.begin(), out.begin() + want.size()), want);
    EXPECT_EQ(out[want.size()], 0xEE);

    // Too short, session 0, or the other family's kind: nothing written.
    const std::uint8_t other = binding ? MediaHelloReply : MediaBindingReply;
    std::vector<std::uint8_t> untouched(kMediaReceiveSize, 0xEE);
    // Each tuple breaks one condition and keeps the other two valid: 47 bytes of room for a
    // 48-byte packet, then session 0, then a foreign kind. The session literals spell out their
    // type because the elements of the list must have one common tuple type.
    for (auto [room, k, session] : {std::tuple{want.size() - 1, kind, std::uint64_t{1}},
                                    std::tuple{want.size(), kind, std::uint64_t{0}},
                                    std::tuple{want.size(), other, std::uint64_t{1}}}) {
      // The writer sees just the first `room` bytes, but the whole buffer is compared afterwards,
      // so a write past the allowed room would be noticed too.
      std::vector<std::uint8_t> buffer(kMediaReceiveSize, 0xEE);
      EXPECT_EQ(write(std::span(buffer).first(room), k, session), 0u);
      EXPECT_EQ(buffer, untouched);
    }
  }
}

// The binding kinds are a family of their own: ParseMedia keeps rejecting
// them, so a reader of the six media kinds drops them as an older one does.
TEST(Media, BindingKindsParseApartFromTheMediaKinds) {
  // Kinds 6 and 9 are the neighbours on both sides of the family and pin its limits.
  const std::pair<int, std::size_t> sizes[] = {{6, 0}, {7, 64}, {8, 48}, {9, 0}, {1, 0}};
  for (auto [kind, size] : sizes)
    EXPECT_EQ(BindingSize(static_cast<std::uint8_t>(kind)), size) << kind;

  const auto request = NewBinding(MediaBindingRequest, 0x0102030405060708);
  ASSERT_EQ(request.size(), 64u);
  EXPECT_EQ(request[5], 7);
  // The header itself is well formed, so a kind of the wrong family is reported as a size error.
  EXPECT_EQ(ParseMedia(request).error().message, "invalid media size");
  const auto parsed = ParseBinding(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, MediaBindingRequest);
  EXPECT_EQ(parsed->Session, 0x0102030405060708u);
  ASSERT_TRUE(CheckBinding(request));
  EXPECT_EQ(CheckBinding(request)->Session, 0x0102030405060708u);
  EXPECT_FALSE(CheckMedia(request));
  EXPECT_TRUE(NewBinding(MediaData, 1).empty());
  EXPECT_TRUE(NewBinding(MediaBindingReply, 0).empty());

  // One packet is damaged step by step, and the order matters: 49 bytes, back to 48, session 0,
  // then bad magic. The last step leaves the session at 0, which proves that the header is checked
  // before the session.
  auto reply = NewBinding(MediaBindingReply, 1);
  reply.push_back(0);
  EXPECT_EQ(ParseBinding(reply).error().message, "invalid media size");
  EXPECT_EQ(ParseBinding(NewMedia(MediaHelloReply, 1)).error().message, "invalid media size");
  reply.pop_back();
  EXPECT_FALSE(CheckBinding(NewMedia(MediaHelloReply, 1)));
  // Session 1 has its only nonzero byte at offset 15, so clearing that one makes the whole session
  // 0.
  reply[8 + 7] = 0;
  EXPECT_EQ(ParseBinding(reply).error().message, "invalid media session");
  EXPECT_FALSE(CheckBinding(reply));
  reply[0] = 'z';
  EXPECT_EQ(ParseBinding(reply).error().message, "invalid media header");
  EXPECT_FALSE(CheckBinding(reply));
}

TEST(Media, BindingFieldsRoundTripAtTheirOffsets) {
  auto p = NewBinding(MediaBindingReply, 1);
  SetBindingDelay(p, 0x0102);
  SetBindingIndex(p, 0x0304);
  SetBindingReply(p, BindingPhase::Late, true, 0x0506);
  const std::vector<std::uint8_t> fields(p.begin() + 32, p.end());
  // From offset 32 the fields are delay (2 bytes), index (2), phase (1), granted (1) and largest
  // delay (2), with numbers in big-endian order. The remaining eight bytes have to stay zero.
  EXPECT_EQ(fields, (std::vector<std::uint8_t>{1, 2, 3, 4, 2, 1, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BindingDelay(p), 0x0102);
  EXPECT_EQ(BindingIndex(p), 0x0304);
  EXPECT_EQ(BindingPhaseOf(p), BindingPhase::Late);
  EXPECT_TRUE(BindingGranted(p));
  EXPECT_EQ(BindingMaxDelay(p), 0x0506);
  // A second call on the same packet must clear the granted flag and replace the phase, not merely
  // add to what was there.
  SetBindingReply(p, BindingPhase::AtOnce, false, 0);
  EXPECT_FALSE(BindingGranted(p));
  EXPECT_EQ(BindingPhaseOf(p), BindingPhase::AtOnce);
}

TEST(Media, FieldsRoundTripAtTheirOffsets) {
  auto echo = NewMedia(MediaEcho, 42);
  Token token;
  // The bytes run from 0xA0 to 0xAF, so checking packet bytes 16 and 31 fixes both ends of the
  // token.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  SetMediaToken(echo, token);
  SetMediaSeq(echo, 0xDEADBEEF);
  // A negative time checks sign handling: -2 is stored as two's complement, which puts 0xFF in its
  // first byte, at offset 36.
  SetMediaSendTime(echo, -2);
  SetMediaServerTime(echo, 0x0102030405060708);
  SetMediaServerCount(echo, 999);
  EXPECT_EQ(MediaToken(echo), token);
  EXPECT_EQ(echo[16], 0xA0);
  EXPECT_EQ(echo[31], 0xAF);
  EXPECT_EQ(MediaSeq(echo), 0xDEADBEEFu);
  EXPECT_EQ(echo[32], 0xDE);
  EXPECT_EQ(MediaSendTime(echo), -2);
  EXPECT_EQ(echo[36], 0xFF);
  EXPECT_EQ(MediaServerTime(echo), 0x0102030405060708);
  EXPECT_EQ(echo[44], 0x01);
  EXPECT_EQ(echo[51], 0x08);
  EXPECT_EQ(MediaServerCount(echo), 999u);
  EXPECT_EQ(echo[55], 999 & 0xFF);
  // The server count ends at byte 55, so nothing from 56 on may have been touched by the setters
  // above.
  EXPECT_TRUE(std::all_of(echo.begin() + 56, echo.end(), [](auto b) { return b == 0; }));

  auto reply = NewMedia(MediaHelloReply, 42);
  // The limits are 16-bit big-endian numbers, so the small values 50 and 60 land in the low bytes,
  // 33 and 35.
  SetMediaLimits(reply, 50, 60);
  EXPECT_EQ(MediaRateLimit(reply), 50);
  EXPECT_EQ(MediaDurationLimit(reply), 60);
  EXPECT_EQ(reply[33], 50);
  EXPECT_EQ(reply[35], 60);

  auto stats = NewMedia(MediaStatsReply, 42);
  SetMediaCounts(stats, 1000, 3);
  EXPECT_EQ(MediaReceivedCount(stats), 1000u);
  EXPECT_EQ(MediaDuplicateCount(stats), 3u);
  EXPECT_EQ(stats[39], 3);
}

TEST(Media, FieldsOutsideTheBufferAreZeroAndNotWritten) {
  auto hello = NewMedia(MediaHelloReply, 1);  // 48 bytes: no server time
  const auto before = hello;
  // The server count lies at bytes 52 to 55, beyond the 48 bytes of this packet, so the setter
  // must leave it alone.
  SetMediaServerCount(hello, 7);
  EXPECT_EQ(hello, before);
  EXPECT_EQ(MediaServerTime(hello), 0);
  // The token covers bytes 16 to 31. A 20-byte prefix holds four of them, and the getter must
  // answer with a zero token without reading on.
  EXPECT_EQ(MediaToken(std::span<const std::uint8_t>(hello).first(20)), Token{});
}

// The server instance sits in the reserved bytes of each reply that has room
// for it, nowhere else; the kinds a client sends carry none, and a reply of
// an older server, all zero there, reads as 0: not told.
TEST(Media, ServerInstanceOnlyInTheRepliesAtTheirOffsets) {
  // Byte n of this value, counted from 0, is n + 1, which the loop below uses to compute the
  // expected bytes.
  constexpr std::uint64_t kInstance = 0x0102030405060708;
  const struct {
    std::uint8_t kind;
    std::optional<std::size_t> at;
  } rows[] = {
      {MediaHello, std::nullopt},          {MediaHelloReply, 40},
      {MediaData, std::nullopt},           {MediaEcho, 56},
      {MediaStatsRequest, std::nullopt},   {MediaStatsReply, 40},
      {MediaBindingRequest, std::nullopt}, {MediaBindingReply, 40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.kind});
    // Kinds 7 and 8 belong to the binding family and have to be built by NewBinding.
    auto p = row.kind >= MediaBindingRequest ? NewBinding(row.kind, 9) : NewMedia(row.kind, 9);
    const auto before = p;
    EXPECT_EQ(MediaInstance(p), 0u);
    SetMediaInstance(p, kInstance);
    if (!row.at) {
      EXPECT_EQ(p, before);
      EXPECT_EQ(MediaInstance(p), 0u);
      continue;
    }
    EXPECT_EQ(MediaInstance(p), kInstance);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // The instance is 8 bytes wide: 40 to 47 ends exactly at the end of a 48-byte reply, and 56
      // to 63 in the echo stops just before the marks. Bytes outside the field must equal the copy
      // taken before the write.
      const bool field = i >= *row.at && i < *row.at + 8;
      EXPECT_EQ(p[i], field ? i - *row.at + 1 : before[i]) << i;
    }
  }
}

// The marks fields sit where the client's data packet is zero, each behind
// its own 'Q': an older server, which sends the data packet back with its own
// fields written, leaves the server's two marks absent, never 0.
TEST(Media, MarkFieldsAtTheirOffsetsAndAbsentWithoutTheirMarker) {
  auto data = NewMedia(MediaData, 9);
  EXPECT_EQ(MediaMarkAsked(data), std::nullopt);
  SetMediaMarkAsked(data, 46);
  EXPECT_EQ(MediaMarkAsked(data), 46);
  EXPECT_EQ(data[64], 'Q');
  EXPECT_EQ(data[65], 46);
  EXPECT_TRUE(std::all_of(data.begin() + 66, data.end(), [](auto b) { return b == 0; }));

  // What an older server sends back: the data packet with its kind and
  // fields written, bytes 66 on untouched.
  auto older = data;
  older[5] = MediaEcho;
  SetMediaServerTime(older, 1);
  SetMediaServerCount(older, 1);
  SetMediaInstance(older, 7);
  EXPECT_EQ(MediaMarkAsked(older), 46);
  EXPECT_EQ(MediaMarkSeen(older), std::nullopt);
  EXPECT_EQ(MediaMarkSet(older), std::nullopt);

  auto echo = older;
  // 0 is a real mark here. Its 'Q' is what separates it from an absent one.
  SetMediaMarkSeen(echo, 0);
  SetMediaMarkSet(echo, 34);
  EXPECT_EQ(MediaMarkSeen(echo), 0);
  EXPECT_EQ(MediaMarkSet(echo), 34);
  const std::vector<std::uint8_t> at64(echo.begin() + 64, echo.begin() + 70);
  // Three pairs of marker and value follow each other from offset 64: asked, seen and set.
  EXPECT_EQ(at64, (std::vector<std::uint8_t>{'Q', 46, 'Q', 0, 'Q', 34}));

  struct Row {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // A mark has six bits, so 63 is the largest value; 64 must read as absent and not be cut down to
  // 0.
  const Row damaged[] = {
      {"marker of the mark seen", 66, 'q'},
      {"DSCP seen above 63", 67, 64},
      {"marker of the mark set", 68, 0},
      {"DSCP set above 63", 69, 0xFF},
  };
  for (const Row& row : damaged) {
    SCOPED_TRACE(row.name);
    auto p = echo;
    p[row.at] = row.value;
    // Bytes 66 and 67 hold the mark seen, 68 and 69 the mark set, so the damaged offset selects
    // the getter.
    const auto field = row.at < 68 ? MediaMarkSeen(p) : MediaMarkSet(p);
    EXPECT_EQ(field, std::nullopt);
  }
  // A packet too short for the fields reads them as absent and is not written.
  auto hello = NewMedia(MediaHello, 9);
  const auto before = hello;
  // A hello is 64 bytes long, so it ends exactly where the mark fields would begin.
  SetMediaMarkSet(hello, 46);
  EXPECT_EQ(hello, before);
  EXPECT_EQ(MediaMarkAsked(NewMedia(MediaHelloReply, 9)), std::nullopt);
}

TEST(Media, LoadOfferOnlyInAHelloReplyWithItsMarker) {
  auto reply = NewMedia(MediaHelloReply, 3);
  SetMediaLimits(reply, 50, 60);
  SetMediaInstance(reply, 5);
  EXPECT_EQ(MediaLoadOffer(reply), std::nullopt);  // an older server's zeros
  SetMediaLoadOffer(reply, 1000);
  EXPECT_EQ(MediaLoadOffer(reply), 1000);
  const std::vector<std::uint8_t> at36(reply.begin() + 36, reply.begin() + 40);
  // The offer fills the gap between the limits, which end at 35, and the instance, which starts at
  // 40. 1000 is 0x03E8, stored after the 'L' and a zero byte.
  EXPECT_EQ(at36, (std::vector<std::uint8_t>{'L', 0, 0x03, 0xE8}));
  EXPECT_EQ(MediaRateLimit(reply), 50);
  EXPECT_EQ(MediaDurationLimit(reply), 60);
  EXPECT_EQ(MediaInstance(reply), 5u);
  auto stats = reply;
  // A stats reply has the same length and keeps its duplicate count in these bytes, so the getter
  // must go by the kind and not by the 'L' alone.
  stats[5] = MediaStatsReply;
  EXPECT_EQ(MediaLoadOffer(stats), std::nullopt);
}

TEST(Media, LoadRecordsCheckTheirKindAndFields) {
  std::array<std::uint8_t, kLoadRecordSize> open{};
  ASSERT_EQ(WriteLoad(open, MediaLoadOpen, 0x0102030405060708), kLoadRecordSize);
  SetMediaToken(open, Token{1, 2, 3});
  SetLoadDirection(open, LoadDirection::Download);
  const auto header = CheckLoad(open);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Kind, MediaLoadOpen);
  EXPECT_EQ(header->Session, 0x0102030405060708u);
  EXPECT_EQ(LoadDirectionOf(open), LoadDirection::Download);
  EXPECT_EQ(MediaToken(open), (Token{1, 2, 3}));
  EXPECT_EQ(open[32], 2);

  std::array<std::uint8_t, kLoadRecordSize> reply{};
  ASSERT_EQ(WriteLoad(reply, MediaLoadReply, 9), kLoadRecordSize);
  SetLoadReply(reply, LoadStatus::TooMany, 15);
  SetMediaInstance(reply, 77);
  ASSERT_TRUE(CheckLoad(reply));
  EXPECT_EQ(LoadStatusOf(reply), LoadStatus::TooMany);
  EXPECT_EQ(LoadSeconds(reply), 15);
  EXPECT_EQ(MediaInstance(reply), 77u);

  struct Row {
    const char* name;
    std::span<const std::uint8_t> record;
    std::size_t at;
    std::uint8_t value;
  };
  // Byte 32 is a direction in an open record and a status in a reply, so its permitted values
  // depend on the kind byte.
  const Row refused[] = {
      {"no direction", open, 32, 0},
      {"a third direction", open, 32, 3},
      {"a status beyond the four", reply, 32, 4},
      {"a media kind", open, 5, MediaHello},
      {"session 0", open, 15, 0},
      {"another version", reply, 4, 2},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    // The row's span points at the shared array; damaging a copy keeps the later rows valid.
    std::vector<std::uint8_t> r(row.record.begin(), row.record.end());
    // The open record's session has eight nonzero bytes. Clearing byte 15 alone would leave
    // 0x0102030405060700, which is a valid session.
    if (row.at == 15) std::fill(r.begin() + 8, r.begin() + 16, std::uint8_t{0});
    r[row.at] = row.value;
    EXPECT_FALSE(CheckLoad(r));
  }
  // One byte short or long is not a record; nor is a media packet one.
  EXPECT_FALSE(CheckLoad(std::span<const std::uint8_t>(open).first(47)));
  std::vector<std::uint8_t> longer(open.begin(), open.end());
  longer.push_back(0);
  EXPECT_FALSE(CheckLoad(longer));
  EXPECT_FALSE(ParseMedia(open));
  // A hello reply is also 48 bytes long, so its size cannot give it away and the kind has to.
  EXPECT_FALSE(CheckLoad(NewMedia(MediaHelloReply, 9)));

  std::array<std::uint8_t, kLoadProgressSize> progress{};
  WriteLoadProgress(progress, 0x0000010203040506);
  // A progress message is a bare 8-byte big-endian count with no header in front.
  EXPECT_EQ(progress, (std::array<std::uint8_t, 8>{0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(LoadProgress(progress), 0x0000010203040506u);
}

}  // namespace
}  // namespace kestralux::wire
