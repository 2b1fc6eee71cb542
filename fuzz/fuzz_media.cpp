// libFuzzer target: the media packet parser and the field readers that run
// on what it accepts.
#include <cstddef>
#include <cstdint>

#include "wire/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux::wire;
  const std::span<const std::uint8_t> packet(data, size);
  auto header = ParseMedia(packet);
  if (!header) return 0;
  volatile std::uint64_t sink = MediaToken(packet)[0];
  sink = sink + MediaSeq(packet) + static_cast<std::uint64_t>(MediaSendTime(packet)) +
         static_cast<std::uint64_t>(MediaServerTime(packet)) + MediaServerCount(packet) +
         MediaRateLimit(packet) + MediaDurationLimit(packet) + MediaReceivedCount(packet) +
         MediaDuplicateCount(packet);
  return 0;
}
