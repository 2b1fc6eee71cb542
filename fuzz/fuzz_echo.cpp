// libFuzzer target: the echo record parser (Base64, inflate with a limit,
// SHA-256).
#include <cstddef>
#include <cstdint>

#include "wire/sip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestralux::wire::ParseSIPEcho({data, size});
  return 0;
}
