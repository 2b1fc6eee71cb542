// libFuzzer target: the test server's SIP responder, which answers whatever
// the internet sends to its SIP ports. Whatever arrives, it answers at most
// once, never with more bytes than it received (the server must not amplify),
// and what it answers is a response the client can read, whose echo record
// describes exactly the datagram received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/sip_responder.hpp"
#include "wire/deflate.hpp"
#include "wire/sip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestralux;
  // Kept across inputs, as a server worker keeps it.
  static wire::Deflater deflater(1);
  const std::span<const std::uint8_t> datagram(data, size);
  const auto seen = wire::AddrPort::FromBytes({198, 51, 100, 7}, 40000);
  const auto reply = server::AnswerSIP(datagram, seen, 5060, deflater);
  if (!reply) return 0;
  if (reply->size() > size) std::abort();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size());
  const auto msg = wire::ParseSIP(bytes);
  if (!msg) std::abort();
  const auto echo = wire::ParseSIPEcho(msg->Body);
  if (!echo || echo->Length != static_cast<std::int64_t>(size)) std::abort();
  if (!echo->Truncated &&
      !std::equal(echo->Payload.begin(), echo->Payload.end(), data, data + size))
    std::abort();
  return 0;
}
