// libFuzzer target: the media and binding packet parsers and the field
// readers that run on what they accept.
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
  auto header = ParseMedia(packet);
  // The two families never take the same datagram: a reader of the media
  // kinds must drop every binding packet, as a peer without them does.
  if (header && binding) __builtin_trap();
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
