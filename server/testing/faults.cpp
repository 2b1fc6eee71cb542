#include "server/testing/faults.hpp"

#include <algorithm>
#include <string_view>

#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/sip_echo.hpp"

namespace kestralux::server {
namespace {

std::string methodOf(std::span<const std::uint8_t> datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return std::string(text.substr(0, text.find(' ')));
}

// `reply`, the answer to `received`, with the echo record that a server
// with no room for the copy sends: the same headers, "trunc=1" in place of
// the copy. Never longer than `reply`; unchanged when it carries no copy.
std::size_t omitCopy(std::span<std::uint8_t> reply, std::span<const std::uint8_t> received) {
  const auto msg = wire::ParseSIP(reply);
  if (!msg) return reply.size();
  const auto echo = wire::ParseSIPEcho(msg->Body);
  if (!echo || echo->Truncated) return reply.size();
  const std::string body = wire::BuildSIPEcho(echo->Probe, echo->SeenAddr, echo->Port, received,
                                              /*withCopy=*/false);
  std::string out = msg->StartLine + "\r\n";
  for (const auto& h : msg->Headers) {
    if (h.Name != "content-length") out += h.Raw + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::copy(out.begin(), out.end(), reply.begin());
  return out.size();
}

PortAnswer sipPort(std::shared_ptr<const Faults> faults, PortAnswer answer) {
  return [faults = std::move(faults), answer = std::move(answer)](
             std::span<const std::uint8_t> datagram, wire::AddrPort from, std::uint32_t to,
             std::optional<std::uint8_t> dscp, std::span<std::uint8_t> out) -> Reply {
    if (faults->UnansweredMethods.contains(methodOf(datagram))) {
      if (faults->OnUnanswered) faults->OnUnanswered();
      return {};
    }
    std::vector<std::uint8_t> rewritten;
    if (faults->Rewrite) {
      rewritten.assign(datagram.begin(), datagram.end());
      faults->Rewrite(rewritten);
      // The reply may be as long as the rewritten probe, and `out` has room
      // for the longest the port receives.
      if (rewritten.size() > out.size()) return {};
      datagram = rewritten;
    }
    Reply reply = answer(datagram, from, to, dscp, out);
    if (faults->OmitCopy && reply.Size > 0) reply.Size = omitCopy(out.first(reply.Size), datagram);
    return reply;
  };
}

PortAnswer mediaPort(PortAnswer answer) {
  return [answer = std::move(answer)](std::span<const std::uint8_t> datagram, wire::AddrPort from,
                                      std::uint32_t to, std::optional<std::uint8_t> dscp,
                                      std::span<std::uint8_t> out) -> Reply {
    const Reply reply = answer(datagram, from, to, dscp, out);
    const auto header = wire::ParseMedia(out.first(reply.Size));
    if (header && header->Kind == wire::MediaStatsReply) return {};
    return reply;
  };
}

}  // namespace

FaultyAnswers::FaultyAnswers(Faults faults)
    : faults_(std::make_shared<const Faults>(std::move(faults))) {}

PortAnswer FaultyAnswers::Wrap(PortRole role, PortAnswer answer) {
  const Faults& f = *faults_;
  switch (role) {
    case PortRole::SIP:
    case PortRole::Alternate:
      // A filtered port: nothing reaches the responder, so nothing is
      // answered, counted or charged.
      if (role == PortRole::SIP ? f.SilentSIPPort : f.SilentAlternatePort) {
        return [](std::span<const std::uint8_t>, wire::AddrPort, std::uint32_t,
                  std::optional<std::uint8_t>, std::span<std::uint8_t>) { return Reply{}; };
      }
      if (f.UnansweredMethods.empty() && !f.Rewrite && !f.OmitCopy) return answer;
      return sipPort(faults_, std::move(answer));
    case PortRole::Media:
      return f.DropStatsReplies ? mediaPort(std::move(answer)) : answer;
  }
  return answer;
}

std::expected<std::unique_ptr<Server>, Error> StartWithFaults(asio::io_context& io, Config config,
                                                              Faults faults) {
  FaultyAnswers wrapper(std::move(faults));
  return Server::Start(io, std::move(config), wrapper);
}

}  // namespace kestralux::server
