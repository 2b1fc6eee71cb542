// libFuzzer target: the SIP reply parser and what the client does with a
// parsed reply (header lookup, ACK).
#include <cstddef>
#include <cstdint>

#include "wire/sip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux::wire;
  auto msg = ParseSIP({data, size});
  if (!msg) return 0;
  static const SIPProbe invite = [] {
    SIPProbe p;
    p.Method = "INVITE";
    p.ID = "invite-s5060-d5060";
    p.Host = "server.example";
    p.RunID = "0123456789abcdef";
    p.Branch = "0123456789abcdef";
    p.Tag = "0123456789ab";
    p.LocalIP = {10, 0, 0, 1};
    p.LocalPort = 5060;
    return p;
  }();
  for (const auto& h : msg->Values("call-id")) ProbeIDOfCallID(h.Value);
  BuildACK(*msg, invite);
  return 0;
}
