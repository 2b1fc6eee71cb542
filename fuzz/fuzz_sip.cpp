// libFuzzer target: the SIP reply parser and what the client does with a
// parsed reply (header lookup, ACK).
#include <cstddef>
#include <cstdint>

#include "wire/sip.hpp"
#include "wire/testing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux::wire;
  auto msg = ParseSIP({data, size});
  if (!msg) return 0;
  static const SIPProbe invite = TestProbe("INVITE", "invite-s5060-d5060");
  for (const auto& h : msg->Values("call-id")) ProbeIDOfCallID(h.Value);
  BuildACK(*msg, invite);
  return 0;
}
