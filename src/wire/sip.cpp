/*
 * Builds the SIP requests of a network probe and takes apart what comes back. A caller fills a
 * SIPProbe, BuildSIPProbe validates it and pads the request to a fixed size, ParseSIP splits a
 * reply into headers and body, and ParseSIPEcho verifies an echo record carried in such a body.
 * BuildACK combines a parsed reply with the probe that caused it. CallID and BuildACK do not
 * validate the probe themselves, so it should have passed BuildSIPProbe first. Failures come back
 * as an Error or an empty result.
 */
#include "wire/sip.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "strings.hpp"
#include "wire/base64.hpp"
#include "wire/deflate.hpp"

namespace kestralux::wire {
namespace {

constexpr std::string_view kCRLF = "\r\n";
// Holds the colon and space but no line break: the text before it ends with CR LF, and the text
// after the padding starts with one.
constexpr std::string_view kPadName = "X-KX-Pad: ";
constexpr std::size_t kMaxDatagram = 4096;

// The length must match exactly and upper-case digits are refused, which lets callers rely on a
// fixed field width.
bool isLowerHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The Call-ID pattern's white space: tab, line feed, form feed, carriage
// return and space.
bool isPatternSpace(char c) {
  // The vertical tab is left out on purpose of the pattern, so std::isspace, which accepts it, is
  // no replacement.
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Also decides which characters a header name may have, after ParseSIP has lower-cased it.
bool isIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The Via, Max-Forwards and From lines that a probe and its ACK share.
std::string viaAndFrom(const SIPProbe& p, const std::string& local) {
  const std::string contact = local + ":" + std::to_string(p.LocalPort);
  // Built from the probe alone, so an ACK made with the same probe repeats the branch and tag of
  // its INVITE byte for byte.
  return "Via: SIP/2.0/UDP " + contact + ";branch=z9hG4bK" + p.Branch +
         ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:zoka@" + contact + ">;tag=" + p.Tag + "\r\n";
}

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The view does not own the bytes, so it and whatever is cut from it last no longer than the
// buffer behind it.
std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string sdpBody(const SIPProbe& p, const std::string& local) {
  std::uint64_t session = 0;
  // The result needs no check here because BuildSIPProbe has already required 12 hex digits: 48
  // bits always fit, and "00000000000f" becomes 15.
  std::from_chars(p.Tag.data(), p.Tag.data() + p.Tag.size(), session, 16);
  // The media port is two above the SIP port, or two below when that would pass 65535: 65533 gives
  // 65535, but 65534 gives 65532.
  const std::int64_t mediaPort = p.LocalPort + 2 > 65535 ? p.LocalPort - 2 : p.LocalPort + 2;
  std::string body = "v=0\r\no=- ";
  body += std::to_string(session) + " 1 IN IP4 " + local + "\r\ns=-\r\nc=IN IP4 " + local +
          "\r\nt=0 0\r\nm=audio ";
  body += std::to_string(mediaPort);
  body +=
      " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=sendrecv\r\n";
  return body;
}

// Echo record values: signed base 10, an optional sign and digits only.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a "-" but not a "+", and nothing else before the digits.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this, "+-5" would lose its plus sign and be read as -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text. "12x" stops early, and a value beyond 64 bits sets an
  // error code; both are refused, as is a lone "+".
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Expects a lower-case name. An empty result means there is no short form, and Values must not
// compare header names with it.
std::string_view compactForm(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"call-id", "i"},      {"contact", "m"}, {"content-encoding", "e"}, {"content-length", "l"},
      {"content-type", "c"}, {"from", "f"},    {"subject", "s"},          {"supported", "k"},
      {"to", "t"},           {"via", "v"}};
  for (auto [full, compact] : kForms) {
    if (full == name) return compact;
  }
  return {};
}

}  // namespace

std::string SIPProbe::CallID() const {
  // An address that ToIPv4 refuses leaves nothing after the "@", a form that ProbeIDOfCallID
  // rejects.
  const auto ip = ToIPv4(LocalIP);
  return "zoka1-" + RunID + "-" + ID + "@" + (ip ? DottedDecimal(*ip) : std::string());
}

std::string_view ProbeIDOfCallID(std::string_view s) {
  // ^zoka1-[0-9a-f]{16}-([a-z0-9-]{1,24})@[^\s]{1,64}$
  constexpr std::string_view kPrefix = "zoka1-";
  // 17 covers the 16 hex digits and the dash, so from here on 23 characters are known to exist and
  // the index 22 below is within the text.
  if (!s.starts_with(kPrefix) || s.size() < kPrefix.size() + 17) return {};
  if (!isLowerHex(s.substr(kPrefix.size(), 16), 16) || s[kPrefix.size() + 16] != '-') return {};
  s.remove_prefix(kPrefix.size() + 17);
  // The id's characters exclude "@", so the id ends at the first one.
  const auto at = s.find('@');
  // The position of the "@" equals the length of the id, so this line enforces 1 to 24 characters.
  if (at == 0 || at == std::string_view::npos || at > 24) return {};
  const std::string_view id = s.substr(0, at);
  if (!std::ranges::all_of(id, isIDChar)) return {};
  // The host may itself contain an "@"; the pattern bars just white space there.
  const std::string_view host = s.substr(at + 1);
  // The limit of 64 applies to RuneCount's result, not to the number of bytes.
  const std::size_t runes = RuneCount(host);
  if (runes < 1 || runes > 64 || std::ranges::any_of(host, isPatternSpace)) return {};
  // A view into the caller's text, valid only as long as that text is.
  return id;
}

std::expected<std::vector<std::uint8_t>, Error> BuildSIPProbe(const SIPProbe& p) {
  const bool invite = p.Method == "INVITE";
  if (!invite && p.Method != "OPTIONS" && p.Method != "REGISTER") {
    return std::unexpected(Error{"invalid method"});
  }
  const auto ip = ToIPv4(p.LocalIP);
  if (!ip || p.LocalPort < 1 || p.LocalPort > 65535 || !isLowerHex(p.RunID, 16) ||
      !isLowerHex(p.Branch, 16) || !isLowerHex(p.Tag, 12)) {
    return std::unexpected(Error{"invalid probe parameters"});
  }
  const std::string callID = p.CallID();
  // Host and Version go into the request as they are. A space would split the request line, and a
  // CR LF would start a header of its own.
  const auto hasBreak = [](const std::string& s) {
    return s.find_first_of(" \t\r\n") != std::string::npos;
  };
  // Comparing the id found in the Call-ID with ID also refuses an "@" in ID,
  // which the Call-ID pattern alone would let through.
  if (p.ID.empty() || ProbeIDOfCallID(callID) != p.ID || hasBreak(p.Host) || hasBreak(p.Version) ||
      p.Host.empty()) {
    return std::unexpected(Error{"invalid probe identifiers"});
  }

  const std::string local = DottedDecimal(*ip);
  // Runs after the checks above because it relies on a valid tag and port. The other two methods
  // have an empty body.
  const std::string body = invite ? sdpBody(p, local) : std::string();

  std::string head;
  head.reserve(kProbeSize);
  head += p.Method + " sip:echo@" + p.Host + " SIP/2.0\r\n" + viaAndFrom(p, local) +
          "To: <sip:echo@" + p.Host + ">\r\nCall-ID: " + callID + "\r\nCSeq: 1 " + p.Method +
          "\r\nContact: <sip:zoka@" + local + ":" + std::to_string(p.LocalPort) +
          ">\r\nUser-Agent: Kestralux-Network-Test/" + p.Version + "\r\n";
  if (p.Method == "REGISTER") head += "Expires: 60\r\n";
  if (invite) head += "Content-Type: application/sdp\r\n";

  // The leading CR LF ends the padding line. The tail is finished before the padding is measured
  // because the number of digits in the length changes its size.
  std::string tail = "\r\nContent-Length: ";
  tail += std::to_string(body.size());
  tail += "\r\n\r\n";
  tail += body;

  // The padding name takes 10 of the 1200 bytes, leaving 1190. With head and tail at 700 together,
  // the padding is 490 and the sum is 1200 again.
  const std::size_t fixed = kProbeSize - kPadName.size();
  // Must come before the subtraction, which is unsigned and would wrap to a huge count. A sum of
  // exactly 1190 passes and gives a padding header with an empty value.
  if (head.size() + tail.size() > fixed) return std::unexpected(Error{"probe fields too long"});
  const std::size_t pad = fixed - head.size() - tail.size();

  std::vector<std::uint8_t> out;
  out.reserve(kProbeSize);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), kPadName.begin(), kPadName.end());
  out.insert(out.end(), pad, 'p');
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<SIPHeader> SIPMessage::Values(std::string_view name) const {
  // Stored names are lower case, so `name` has to be as well. Asking for a short form such as "t"
  // does not find the long one.
  const std::string_view compact = compactForm(name);
  std::vector<SIPHeader> out;
  for (const auto& h : Headers) {
    if (h.Name == name || (!compact.empty() && h.Name == compact)) out.push_back(h);
  }
  return out;
}

std::expected<SIPMessage, Error> ParseSIP(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaxDatagram) {
    return std::unexpected(Error{"invalid message size"});
  }
  const std::string_view text = asText(datagram);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(Error{"missing terminator"});
  std::string_view head = text.substr(0, end);

  // The head was cut before the blank line, so its last line has no CR LF. A start line on its own
  // therefore counts as having no headers.
  const auto first = head.find(kCRLF);
  if (first == 0 || first == std::string_view::npos) {
    return std::unexpected(Error{"missing headers"});
  }
  SIPMessage msg;
  msg.StartLine = std::string(head.substr(0, first));
  head.remove_prefix(first + kCRLF.size());

  while (true) {
    const auto next = head.find(kCRLF);
    const std::string_view line = head.substr(0, next);
    for (const char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      // A CR or LF standing alone inside a line is refused here too. Without the cast, bytes from
      // 0x80 up could be negative where char is signed and would be taken for control characters.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return std::unexpected(Error{"invalid header character"});
      }
    }
    // Reading line[0] is valid because a line is never empty: two line breaks in a row would have
    // ended the head earlier.
    if (line[0] == ' ' || line[0] == '\t') {
      if (msg.Headers.empty()) return std::unexpected(Error{"orphan continuation"});
      // Value gets the folded text joined by one space, while Raw keeps the break and indentation.
      // "To: a" continued by "  b" has the Value "a b".
      SIPHeader& last = msg.Headers.back();
      last.Raw += kCRLF;
      last.Raw += line;
      last.Value += ' ';
      last.Value += TrimSpace(line);
    } else {
      const auto colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) {
        return std::unexpected(Error{"invalid header"});
      }
      std::string name = ToLowerASCII(line.substr(0, colon));
      // This also refuses white space before the colon, since "To :" yields a name that ends in a
      // space.
      if (!std::ranges::all_of(name, isIDChar))
        return std::unexpected(Error{"invalid header name"});
      msg.Headers.push_back(
          {std::move(name), std::string(TrimSpace(line.substr(colon + 1))), std::string(line)});
    }
    if (next == std::string_view::npos) break;
    head.remove_prefix(next + kCRLF.size());
  }
  // `end` was found in a view of the same bytes, so it is a valid offset here, and 4 skips the
  // blank line's CR LF CR LF. The Content-Length header is not consulted.
  const auto body = datagram.subspan(end + 4);
  msg.Body.assign(body.begin(), body.end());
  return msg;
}

std::expected<SIPEcho, Error> ParseSIPEcho(std::span<const std::uint8_t> bodyBytes) {
  // The eight keys the record defines; others are accepted and ignored, but
  // still may not repeat.
  enum Key { kZoka, kProbe, kSeen, kPort, kLen, kSha, kTrunc, kRaw, kKeys };
  // The order must match the Key enumerators, because the index of a name is also the index of its
  // value.
  static constexpr std::string_view kNames[kKeys] = {"zoka", "probe", "seen",  "port",
                                                     "len",  "sha",   "trunc", "raw"};
  // A key that does not occur and a key with nothing after the "=" both leave an empty view, and
  // the checks below treat them alike.
  std::string_view values[kKeys];
  std::vector<std::string_view> seenKeys;

  std::string_view body = asText(bodyBytes);
  while (true) {
    const auto next = body.find(kCRLF);
    const std::string_view line = body.substr(0, next);
    if (!line.empty()) {
      // Splits at the first "=", so a value may contain more of them, as Base64 padding does.
      const auto eq = line.find('=');
      if (eq == 0 || eq == std::string_view::npos) {
        return std::unexpected(Error{"invalid echo field"});
      }
      const std::string_view key = line.substr(0, eq);
      if (std::ranges::find(seenKeys, key) != seenKeys.end()) {
        return std::unexpected(Error{"duplicate echo field"});
      }
      seenKeys.push_back(key);
      for (int k = 0; k < kKeys; ++k) {
        if (kNames[k] == key) values[k] = line.substr(eq + 1);
      }
    }
    if (next == std::string_view::npos) break;
    body.remove_prefix(next + kCRLF.size());
  }

  if (values[kZoka] != "1" || values[kProbe].empty()) {
    return std::unexpected(Error{"invalid echo version"});
  }
  const auto seen = Base64Decode(values[kSeen]);
  // Six bytes are four of address and two of port. An absent "seen" field fails here as well.
  if (!seen || seen->size() != 6) return std::unexpected(Error{"invalid seen"});
  const auto port = parseDecimal(values[kPort]);
  if (!port || *port < 1 || *port > 65535) return std::unexpected(Error{"invalid port"});
  const auto length = parseDecimal(values[kLen]);
  if (!length || *length < 0 || *length > kMaxEchoLength) {
    return std::unexpected(Error{"invalid length"});
  }
  const auto sha = Base64Decode(values[kSha]);
  if (!sha || sha->size() != 32) return std::unexpected(Error{"invalid hash"});

  SIPEcho echo;
  const auto& s = *seen;
  echo.SeenAddr =
      AddrPort::FromBytes({s[0], s[1], s[2], s[3]}, static_cast<std::uint16_t>((s[4] << 8) | s[5]));
  if (echo.SeenAddr.Port == 0) return std::unexpected(Error{"invalid seen port"});
  echo.Probe = std::string(values[kProbe]);
  echo.Port = *port;
  echo.Length = *length;
  std::copy(sha->begin(), sha->end(), echo.SHA256.begin());

  // A record either says it is truncated or carries a copy. "trunc=1" together with a copy falls
  // through to the error below, as does any other "trunc" value. A truncated record returns here,
  // so its length and hash are compared with nothing.
  if (values[kTrunc] == "1" && values[kRaw].empty()) {
    echo.Truncated = true;
    return echo;
  }
  if (!values[kTrunc].empty() || values[kRaw].empty()) {
    return std::unexpected(Error{"invalid echo data"});
  }
  auto compressed = Base64Decode(values[kRaw]);
  if (!compressed) return std::unexpected(compressed.error());
  // The limit stops a small compressed value from growing without bound. Length is at most 1500 by
  // now, so a result of 1501 bytes cannot match it.
  auto payload = InflateLimited(*compressed, static_cast<std::size_t>(kMaxEchoLength) + 1);
  if (!payload || payload->size() != static_cast<std::size_t>(echo.Length)) {
    return std::unexpected(Error{"invalid inflated payload"});
  }
  // The hash covers the inflated bytes, so it can only be compared after decompression.
  if (SHA256(*payload) != echo.SHA256) {
    return std::unexpected(Error{"echo payload hash mismatch"});
  }
  echo.Payload = std::move(*payload);
  return echo;
}

std::vector<std::uint8_t> BuildACK(const SIPMessage& reply, const SIPProbe& p) {
  const auto to = reply.Values("to");
  // Values counts "to" and its short form "t" together, so a reply that has one of each is refused
  // too.
  if (to.size() != 1) return {};
  const auto ip = ToIPv4(p.LocalIP);
  const std::string local = ip ? DottedDecimal(*ip) : std::string();
  // The To line is taken from the reply because the answering side adds its tag there. Raw repeats
  // it as received, including folds, and has no final CR LF, so one is added.
  const std::string ack = "ACK sip:echo@" + p.Host + " SIP/2.0\r\n" + viaAndFrom(p, local) +
                          to[0].Raw + "\r\nCall-ID: " + p.CallID() +
                          "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
  return bytesOf(ack);
}

}  // namespace kestralux::wire
