// libFuzzer target: the media and binding packet parsers, the load records'
// check, and the field readers that run on what they accept.
#include <cstddef>
#include <cstdint>

#include "wire/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux::wire;
  const std::span<const std::uint8_t> packet(data, size);
  const auto binding = ParseBinding(packet);
  if (binding) {
    volatile std::uint64_t sink = MediaToken(packet)[0];
    sink = sink + BindingDelay(packet) + BindingIndex(packet) +
           static_cast<std::uint64_t>(BindingPhaseOf(packet)) + BindingGranted(packet) +
           BindingMaxDelay(packet);
  }
  const auto load = CheckLoad(packet);
  if (load) {
    // A record it takes is one of the two kinds, whole, and says one of
    // the directions or statuses there are.
    if (packet.size() != kLoadRecordSize) __builtin_trap();
    if (load->Kind == MediaLoadOpen) {
      const auto d = LoadDirectionOf(packet);
      if (d != LoadDirection::Upload && d != LoadDirection::Download) __builtin_trap();
    } else if (load->Kind == MediaLoadReply) {
      if (LoadStatusOf(packet) > LoadStatus::TooMany) __builtin_trap();
      volatile std::uint64_t sink = LoadSeconds(packet) + MediaInstance(packet);
      (void)sink;
    } else {
      __builtin_trap();
    }
  }
  auto header = ParseMedia(packet);
  // The families never take the same datagram: a reader of the media kinds
  // must drop every binding packet and load record, as a peer without them
  // does.
  if ((header && binding) || (load && (header || binding))) __builtin_trap();
  if (!header) return 0;
  volatile std::uint64_t sink = MediaToken(packet)[0];
  sink = sink + MediaSeq(packet) + static_cast<std::uint64_t>(MediaSendTime(packet)) +
         static_cast<std::uint64_t>(MediaServerTime(packet)) + MediaServerCount(packet) +
         MediaRateLimit(packet) + MediaDurationLimit(packet) + MediaReceivedCount(packet) +
         MediaDuplicateCount(packet);
  // No mark read off the wire is one an IPv4 header cannot carry.
  for (const auto mark : {MediaMarkAsked(packet), MediaMarkSeen(packet), MediaMarkSet(packet)}) {
    if (mark && *mark > kMaxDSCP) __builtin_trap();
  }
  return 0;
}
