#include "server/sip_responder.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "wire/base64.hpp"
#include "wire/sip_echo.hpp"

namespace kestralux::server {
namespace {

std::string_view methodOf(std::string_view startLine) {
  for (std::string_view m : {"OPTIONS", "REGISTER", "INVITE"}) {
    if (startLine.size() > m.size() && startLine.starts_with(m) && startLine[m.size()] == ' ') {
      return m;
    }
  }
  return {};
}

}  // namespace

std::optional<Probe> ParseProbe(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > static_cast<std::size_t>(wire::kMaxEchoLength)) return std::nullopt;
  auto msg = wire::ParseSIP(datagram);
  if (!msg) return std::nullopt;
  if (methodOf(msg->StartLine).empty()) return std::nullopt;
  Probe p{std::move(*msg), {}};
  std::size_t callIDs = 0;
  for (const auto& h : p.msg.Headers) {
    if (h.Name == "call-id" || h.Name == "i") {
      ++callIDs;
      p.probeID = wire::ProbeIDOfCallID(h.Value);
    }
  }
  if (callIDs != 1 || p.probeID.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> AnswerProbe(const Probe& probe, std::span<const std::uint8_t> datagram,
                                       const wire::AddrPort& seen, std::uint16_t port,
                                       wire::Deflater& deflater) {
  const auto& msg = probe.msg;
  std::string_view callID;
  for (const auto& h : msg.Headers) {
    if (h.Name == "call-id" || h.Name == "i") callID = h.Value;
  }

  // A response as RFC 3261 (8.2.6) has it: the request's Via, From, Call-ID
  // and CSeq, its To with our tag, and a Content-Length. Middleboxes with a
  // SIP ALG drop responses that lack them. The tag comes from the request's
  // bytes, so a retransmitted request gets the same response.
  const std::size_t tag = std::hash<std::string_view>{}(
      {reinterpret_cast<const char*>(datagram.data()), datagram.size()});
  std::string out = "SIP/2.0 200 OK\r\n";
  out.reserve(datagram.size());
  for (const auto& h : msg.Headers) {
    if (h.Name == "via" || h.Name == "v" || h.Name == "from" || h.Name == "f" || h.Name == "cseq") {
      out += h.Raw;
      out += "\r\n";
    }
  }
  const auto to = msg.Values("to");
  std::string toValue = to.empty() ? "<sip:echo@invalid>" : to[0].Value;
  if (toValue.find(";tag=") == std::string::npos)
    toValue += fmt::format(";tag={:08x}", tag & 0xFFFFFFFF);
  out += "To: " + toValue + "\r\nCall-ID: ";
  out += callID;
  out += "\r\n";

  // The echo record (wire::BuildSIPEcho's layout), built once: the copy is
  // compressed only into the room left, and left out when it does not fit.
  std::string body = wire::SIPEchoHead(probe.probeID, seen, port, datagram);
  const auto total = [&](std::size_t bodySize) {
    return out.size() + std::string_view("Content-Length: \r\n\r\n").size() +
           std::to_string(bodySize).size() + bodySize;
  };
  const std::string_view trunc = "trunc=1\r\n";
  if (total(body.size() + trunc.size()) > datagram.size()) return std::nullopt;
  bool copied = false;
  // Room for the Base64 text, then the bytes that fill it.
  const std::size_t fixed = total(body.size() + 6);  // "raw=" and CR LF
  if (fixed < datagram.size()) {
    const std::size_t room = (datagram.size() - fixed) * 3 / 4;
    const auto packed = deflater.Deflate(datagram, room);
    if (!packed.empty()) {
      std::string raw = "raw=" + wire::Base64Encode(packed) + "\r\n";
      if (total(body.size() + raw.size()) <= datagram.size()) {
        body += raw;
        copied = true;
      }
    }
  }
  if (!copied) body += trunc;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     wire::Deflater& deflater) {
  const auto probe = ParseProbe(datagram);
  if (!probe) return std::nullopt;
  return AnswerProbe(*probe, datagram, seen, port, deflater);
}

std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     int deflateLevel) {
  wire::Deflater deflater(deflateLevel);
  return AnswerSIP(datagram, seen, port, deflater);
}

bool IsACK(std::span<const std::uint8_t> datagram) {
  const std::string_view ack = "ACK ";
  return datagram.size() >= ack.size() && std::equal(ack.begin(), ack.end(), datagram.begin());
}

SIPResponder::SIPResponder(SIPSettings settings, Shared& shared, Counters& counters,
                           Clock::time_point now)
    : settings_(std::move(settings)),
      budgetRate_(std::max(1.0, settings_.Budget)),
      shared_(shared),
      counters_(counters),
      budget_{budgetRate_, now},
      deflater_(settings_.DeflateLevel) {}

Reply SIPResponder::Answer(std::span<const std::uint8_t> datagram, wire::AddrPort from,
                           SIPPort port, Clock::time_point now, std::span<std::uint8_t> out) {
  // Parsing first: junk costs little and must not use up a real client's
  // allowance.
  const auto probe = ParseProbe(datagram);
  if (!probe) {
    // A client acknowledges each answered INVITE: expected, not junk.
    if (!IsACK(datagram)) counters_.Add(Count::IgnoredMalformed);
    return {};
  }
  // Per address and port, so that the clients of one office behind a NAT do
  // not share one allowance; per address with a higher limit, so that
  // answers towards one spoofed address stay bounded; then this worker's
  // budget, whatever the sources.
  const std::uint64_t addr = from.Addr;
  if (!shared_.SIPSources.Take(addr << 16 | from.Port, now)) {
    counters_.Add(Count::SIPRefusedSource);
    return {};
  }
  if (!shared_.SIPAddresses.Take(addr, now)) {
    counters_.Add(Count::SIPRefusedAddress);
    return {};
  }
  if (!budget_.Take(now, budgetRate_, budgetRate_)) {
    counters_.Add(Count::SIPRefusedBudget);
    return {};
  }
  const auto answer = AnswerProbe(*probe, datagram, from, port.Number, deflater_);
  if (!answer) {
    counters_.Add(Count::IgnoredMalformed);  // too short to carry its own answer
    return {};
  }
  std::copy(answer->begin(), answer->end(), out.begin());
  return {answer->size(), port.Alternate ? Count::SIPAnswersAlternate : Count::SIPAnswersStandard};
}

}  // namespace kestralux::server
