#include "server/sip_responder.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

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
  // Junk, and the ACKs every answered INVITE brings, are turned away by
  // their first word, before the parser would build a message and a reason.
  if (methodOf({reinterpret_cast<const char*>(datagram.data()), datagram.size()}).empty()) {
    return std::nullopt;
  }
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

namespace {

// Appends to the start of a buffer, never past its end: what did not fit is
// left out and fits() turns false.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  void Put(std::string_view text) { Put(std::as_bytes(std::span(text.data(), text.size()))); }
  void Put(std::span<const std::byte> bytes) {
    if (bytes.size() > out_.size() - size_) {
      fits_ = false;
      return;
    }
    std::memcpy(out_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // The next `n` bytes, for a caller that writes them itself; empty when
  // they do not fit.
  std::span<std::uint8_t> Take(std::size_t n) {
    if (n > out_.size() - size_) {
      fits_ = false;
      return {};
    }
    size_ += n;
    return out_.subspan(size_ - n, n);
  }
  std::size_t Size() const { return size_; }
  bool Fits() const { return fits_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t size_ = 0;
  bool fits_ = true;
};

}  // namespace

std::size_t AnswerProbe(const Probe& probe, std::span<const std::uint8_t> datagram,
                        const wire::AddrPort& seen, std::uint16_t port, wire::Deflater& deflater,
                        std::span<std::uint8_t> out) {
  const auto& msg = probe.msg;
  // Never longer than the request: nobody gets more bytes from us than they
  // sent, whoever they claim to be.
  const std::size_t limit = std::min(out.size(), datagram.size());
  Writer w(out.first(limit));

  // A response as RFC 3261 (8.2.6) has it: the request's Via, From, Call-ID
  // and CSeq, its To with our tag, and a Content-Length. Middleboxes with a
  // SIP ALG drop responses that lack them. The tag comes from the request's
  // bytes, so a retransmitted request gets the same response.
  w.Put("SIP/2.0 200 OK\r\n");
  std::string_view callID, to;
  for (const auto& h : msg.Headers) {
    if (h.Name == "via" || h.Name == "v" || h.Name == "from" || h.Name == "f" || h.Name == "cseq") {
      w.Put(h.Raw);
      w.Put("\r\n");
    } else if (h.Name == "call-id" || h.Name == "i") {
      callID = h.Value;
    } else if (to.empty() && (h.Name == "to" || h.Name == "t")) {
      to = h.Value;
    }
  }
  w.Put("To: ");
  w.Put(to.empty() ? "<sip:echo@invalid>" : to);
  if (to.find(";tag=") == std::string_view::npos) {
    const std::size_t tag = std::hash<std::string_view>{}(
        {reinterpret_cast<const char*>(datagram.data()), datagram.size()});
    char text[16];
    const auto end = fmt::format_to_n(text, sizeof text, ";tag={:08x}", tag & 0xFFFFFFFF).out;
    w.Put(std::string_view(text, end));
  }
  w.Put("\r\nCall-ID: ");
  w.Put(callID);
  w.Put("\r\n");

  // The echo record (wire::BuildSIPEcho's layout): the copy is compressed
  // only into the room left, and left out when it does not fit.
  const std::string head = wire::SIPEchoHead(probe.probeID, seen, port, datagram);
  const auto total = [&](std::size_t bodySize) {
    return w.Size() + std::string_view("Content-Length: \r\n\r\n").size() +
           fmt::formatted_size("{}", bodySize) + bodySize;
  };
  constexpr std::string_view trunc = "trunc=1\r\n";
  constexpr std::string_view rawKey = "raw=", rawEnd = "\r\n";
  if (!w.Fits() || total(head.size() + trunc.size()) > limit) return 0;
  std::vector<std::uint8_t> packed;
  // Room for the Base64 text, then the bytes that fill it.
  const std::size_t fixed = total(head.size() + rawKey.size() + rawEnd.size());
  if (fixed < limit) {
    packed = deflater.Deflate(datagram, (limit - fixed) * 3 / 4);
    const std::size_t raw = rawKey.size() + wire::Base64Length(packed.size()) + rawEnd.size();
    if (packed.empty() || total(head.size() + raw) > limit) packed.clear();
  }
  const std::size_t body =
      head.size() + (packed.empty()
                         ? trunc.size()
                         : rawKey.size() + wire::Base64Length(packed.size()) + rawEnd.size());
  char length[24];
  const auto lengthEnd =
      fmt::format_to_n(length, sizeof length, "Content-Length: {}\r\n\r\n", body).out;
  w.Put(std::string_view(length, lengthEnd));
  w.Put(head);
  if (packed.empty()) {
    w.Put(trunc);
  } else {
    w.Put(rawKey);
    wire::Base64EncodeInto(w.Take(wire::Base64Length(packed.size())), packed);
    w.Put(rawEnd);
  }
  return w.Fits() ? w.Size() : 0;
}

std::optional<std::string> AnswerSIP(std::span<const std::uint8_t> datagram,
                                     const wire::AddrPort& seen, std::uint16_t port,
                                     wire::Deflater& deflater) {
  const auto probe = ParseProbe(datagram);
  if (!probe) return std::nullopt;
  std::string answer(datagram.size(), '\0');
  const std::size_t size =
      AnswerProbe(*probe, datagram, seen, port, deflater,
                  {reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()});
  if (size == 0) return std::nullopt;
  answer.resize(size);
  return answer;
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
  const std::size_t size = AnswerProbe(*probe, datagram, from, port.Number, deflater_, out);
  if (size == 0) {
    counters_.Add(Count::IgnoredMalformed);  // too short to carry its own answer
    return {};
  }
  return {size, port.Alternate ? Count::SIPAnswersAlternate : Count::SIPAnswersStandard};
}

}  // namespace kestralux::server
