// libFuzzer target: the test server's own DEFLATE encoder, which compresses
// whatever reaches its SIP ports. Whatever the bytes and the room, zlib reads
// back exactly those bytes, and nothing comes back only when it does not fit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zlib.h>

#include "wire/deflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux;
  if (size < 2) return 0;
  // The first two bytes are the room, the rest the message.
  const std::size_t room = std::size_t{data[0]} << 8 | data[1];
  const std::span<const std::uint8_t> message(data + 2, size - 2);
  const auto whole = wire::DeflateFixed(message);
  if (whole.empty()) std::abort();
  const auto packed = wire::DeflateFixed(message, room);
  if (packed.empty() != (whole.size() > room)) std::abort();
  if (packed.empty()) return 0;
  if (packed != whole) std::abort();

  std::vector<std::uint8_t> out(message.size() + 1);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool exact = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == message.size() &&
                     std::equal(message.begin(), message.end(), out.begin());
  inflateEnd(&z);
  if (!exact) std::abort();
  return 0;
}
