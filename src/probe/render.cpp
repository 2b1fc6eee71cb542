/*
 * Turns a finished report into its outward forms: a JSON document, a plain text summary and an
 * exit code. The JSON path walks the report in a fixed key order through a small writer that
 * tracks nesting, commas and escapes. The text path first loads the catalog for the verdict's
 * wording, then reduces the SIP results to one line per port pair, lists what the router changed
 * and adds the call figures. Each form is built whole in a string and handed to the caller's
 * writer in one call, and that call's error is passed back.
 */
#include "probe/render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "strings.hpp"

namespace kestralux::probe {
namespace {

// The report's JSON layout: two spaces per level, every key and element on a
// line of its own, empty containers as [] and {} on their key's line.
class JSONText {
 public:
  // Opens and closes must pair up and nest. Inside an object, each value needs a key() before it;
  // the writer does not check this.
  void openObject() { open('{'); }
  void closeObject() { close('}'); }
  void openArray() { open('['); }
  void closeArray() { close(']'); }

  // The key takes the comma, the new line and the count of the pair; the flag then keeps the value
  // that follows on the same line.
  void key(std::string_view name) {
    item();
    quoted(name);
    out_ += ": ";
    afterKey_ = true;
  }

  void text(std::string_view s) {
    item();
    quoted(s);
  }
  void text(std::string_view name, std::string_view s) {
    key(name);
    text(s);
  }
  void integer(std::string_view name, std::int64_t v) {
    key(name);
    integer(v);
  }
  void number(std::string_view name, double v) {
    key(name);
    number(v);
  }
  void boolean(std::string_view name, bool v) {
    key(name);
    boolean(v);
  }
  void integer(std::int64_t v) {
    item();
    out_ += std::to_string(v);
  }
  void number(double v) {
    item();
    appendNumber(v);
  }
  void boolean(bool v) {
    item();
    out_ += v ? "true" : "false";
  }
  void null() {
    item();
    out_ += "null";
  }

  // Callable only on an rvalue, since it moves the text out and leaves the writer spent.
  std::string take() && { return std::move(out_) + '\n'; }

 private:
  void open(char c) {
    // Counts the container as an element of its parent, so it must run before the new count is
    // pushed.
    item();
    out_ += c;
    counts_.push_back(0);
  }
  void close(char c) {
    const int count = counts_.back();
    // Popped before the newline, so that the closing bracket is indented at the parent's level. An
    // empty container gets no newline and closes right after its opening.
    counts_.pop_back();
    if (count > 0) newline();
    out_ += c;
  }
  // Starts a value: after a key it stays on the key's line; inside a
  // container it goes on a new line, after a comma when it is not the first.
  void item() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    // The outermost value has no container: no comma and no new line before it.
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    newline();
  }
  void newline() {
    out_ += '\n';
    // Two spaces per open container, so the indent follows from the depth of counts_ alone.
    out_.append(2 * counts_.size(), ' ');
  }

  // Shortest digits that read back to the same double, written plainly from
  // 1e-6 up to 1e21 and with an exponent without leading zeros outside.
  // to_chars' fixed form is not used: above 2^53 it prints the exact binary
  // value rather than the shortest digits padded with zeros.
  void appendNumber(double v) {
    if (!std::isfinite(v)) {
      // No JSON form exists; a figure that cannot be computed is absent.
      out_ += "null";
      return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back the same: 1234.5
    // becomes "1.2345e+03". 64 bytes hold any double in this form.
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const std::string_view s(buf, static_cast<std::size_t>(end - buf));
    const auto e = s.find('e');
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over: "e+03" gives 3 and
    // "e-07" gives -7.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    std::string_view mantissa = s.substr(0, e);
    const bool negative = mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits(mantissa.substr(0, 1));
    // Joins the digits around the point: "1.2345" becomes "12345". A mantissa of one digit has no
    // point and nothing to add.
    if (mantissa.size() > 2) digits += mantissa.substr(2);  // past the point

    const double a = std::fabs(v);
    // Zero is below 1e-6 but belongs to the plain form; without the first test it would come out
    // as "0e+0".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
      if (negative) out_ += '-';
      out_ += digits.substr(0, 1);
      if (digits.size() > 1) out_ += '.' + digits.substr(1);
      out_ += exponent < 0 ? "e-" : "e+";
      out_ += std::to_string(exponent < 0 ? -exponent : exponent);
      return;
    }
    if (negative) out_ += '-';
    const int point = exponent + 1;  // digits before the decimal point
    // Below 1, zeros fill the gap after the point: 0.00123 has digits "123" and exponent -3, so
    // point is -2 and two zeros go before the digits.
    if (point <= 0) {
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-point), '0');
      out_ += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // A whole number, padded up to the point: 1500 has digits "15" and point 4, so two zeros
      // follow.
      out_ += digits;
      out_.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      // The point falls among the digits: 12.5 has digits "125" and point 2, giving "12" and "5".
      out_ += digits.substr(0, static_cast<std::size_t>(point));
      out_ += '.';
      out_ += digits.substr(static_cast<std::size_t>(point));
    }
  }

  // Consumes `s` from the front: one byte for ASCII, a whole sequence for well-formed UTF-8, and
  // one byte for anything else, so each pass shortens it and the loop ends.
  void quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    while (!s.empty()) {
      const auto c = static_cast<unsigned char>(s.front());
      if (c < 0x80) {
        switch (c) {
          case '"':
            out_ += "\\\"";
            break;
          case '\\':
            out_ += "\\\\";
            break;
          case '\b':
            out_ += "\\b";
            break;
          case '\f':
            out_ += "\\f";
            break;
          case '\n':
            out_ += "\\n";
            break;
          case '\r':
            out_ += "\\r";
            break;
          case '\t':
            out_ += "\\t";
            break;
          default:
            if (c < 0x20) {
              out_ += "\\u00";
              out_ += kHex[c >> 4];
              out_ += kHex[c & 0xF];
            } else {
              out_ += static_cast<char>(c);
            }
        }
        s.remove_prefix(1);
        continue;
      }
      const std::size_t size = UTF8SequenceLength(s);
      if (size == 0) {
        // A byte that starts no valid sequence becomes the replacement character. Only that byte
        // is dropped, so a valid character right after it is still read.
        out_ += "\\ufffd";
        s.remove_prefix(1);
        continue;
      }
      const auto seq = s.substr(0, size);
      // The line and paragraph separators are legal in JSON but ended a line in JavaScript strings
      // before ES2019, so they are written as escapes.
      if (seq == "\xE2\x80\xA8") {
        out_ += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out_ += "\\u2029";
      } else {
        out_ += seq;
      }
      s.remove_prefix(size);
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<int> counts_;  // elements written so far, one per open container
  // Set by key() and cleared by the next item(), which is the start of that key's value.
  bool afterKey_ = false;
};

void writeIPInfo(JSONText& j, std::string_view key, const IPInfo& info) {
  j.key(key);
  j.openObject();
  j.text("ip", info.IP);
  j.closeObject();
}

// The key is written even without a value, as null, so a reader can tell "not known" from false.
void writeOptionalBool(JSONText& j, std::string_view key, const std::optional<bool>& v) {
  j.key(key);
  v ? j.boolean(*v) : j.null();
}

void writeResult(JSONText& j, const SIPResult& r) {
  j.openObject();
  j.text("id", r.ID);
  j.text("method", r.Method);
  j.integer("localPort", r.LocalPort);
  j.integer("serverPort", r.ServerPort);
  j.text("result", r.Result);
  j.key("seen");
  if (r.Seen) {
    j.openObject();
    j.text("ip", r.Seen->IP);
    j.integer("port", r.Seen->Port);
    j.closeObject();
  } else {
    // No address was seen for this probe: the key stays, with null in place of the object.
    j.null();
  }
  j.integer("attempts", r.Attempts);
  j.number("rttMs", r.RTTMs);
  j.key("changes");
  j.openArray();
  for (const auto& c : r.Changes) {
    j.openObject();
    j.text("header", c.Header);
    j.text("sent", c.Sent);
    j.text("received", c.Received);
    j.boolean("containsSeen", c.ContainsSeen);
    j.closeObject();
  }
  j.closeArray();
  j.closeObject();
}

void writeMediaJSON(JSONText& j, const MediaReport& m) {
  j.key("media");
  j.openObject();
  j.text("verdict", m.Verdict);
  j.number("durationS", m.DurationS);
  j.integer("sent", m.Sent);
  j.integer("serverReceived", m.ServerReceived);
  j.integer("echoed", m.Echoed);
  j.number("lossUpPct", m.LossUpPct);
  j.number("lossDownPct", m.LossDownPct);
  j.key("rttMs");
  j.openObject();
  j.number("min", m.RTTMs.Min);
  j.number("median", m.RTTMs.Median);
  j.number("p95", m.RTTMs.P95);
  j.number("max", m.RTTMs.Max);
  j.closeObject();
  j.key("jitterMs");
  j.openObject();
  j.number("up", m.JitterMs.Up);
  j.number("down", m.JitterMs.Down);
  j.closeObject();
  j.integer("maxBurstLoss", m.MaxBurstLoss);
  j.integer("reordered", m.Reordered);
  j.integer("duplicates", m.Duplicates);
  // The one key of the document that is left out when it has nothing to say; the others are
  // written whatever their value.
  if (!m.Detail.empty()) {
    j.text("detail", m.Detail);
  }
  j.closeObject();
}

// SIP results from best to worst, for the summary's "worst result of a
// pair", with the words the summary uses for them.
using ResultWords = std::pair<std::string_view, std::string_view>;
// The order is the ranking: a later entry is worse and wins within a port pair, so a new result
// must be put in at its place, not just at the end.
constexpr ResultWords kResults[] = {
    {"clean", "unchanged"},
    {"skipped", "skipped, local port 5060 is in use"},
    {"no-reply", "no reply"},
    {"dropped", "some messages got no reply"},
    {"intercepted", "answered by something other than the test server"},
    {"rewritten", "rewritten"},
};

// The result's position in kResults; an unknown result ranks worst of all.
std::size_t resultRank(std::string_view result) {
  // find returns the end for an unknown result, which makes its rank 6, one past the last entry.
  // Check the rank against the size before using it as an index.
  return static_cast<std::size_t>(std::ranges::find(kResults, result, &ResultWords::first) -
                                  std::begin(kResults));
}

std::string_view resultLabel(std::string_view result) {
  const std::size_t rank = resultRank(result);
  // An unknown result is shown as it stands. The view returned may then point into the argument,
  // which must outlive it.
  return rank < std::size(kResults) ? kResults[rank].second : result;
}

// Left-justifies `s` in `width` characters, counted as code points; a longer
// text is not cut.
std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // Counting bytes would pad text with non-ASCII characters too little and break the column.
  const std::size_t runes = RuneCount(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

const std::unordered_map<std::string, std::string>& friendlyNames() {
  // The keys are in lower case because friendlyChange lowers a header before it looks it up; a key
  // with a capital would not be found.
  static const std::unordered_map<std::string, std::string> names = {
      {"via", "Via"},
      {"contact", "Contact"},
      {"from", "From"},
      {"to", "To"},
      {"call-id", "Call-ID"},
      {"cseq", "CSeq"},
      {"sdp o", "Media origin"},
      {"sdp c", "Media address"},
      {"sdp m", "Audio port"},
      {"request line", "Request"},
  };
  return names;
}

// The pieces are views into `s`, which must outlive them. A run of delimiters gives no empty
// piece: "<sip:a@host:5060>;tag=x" yields "sip:a", "host:5060" and "tag=x".
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isTokenDelimiter(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isTokenDelimiter(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string JSONDocument(const Report& r) {
  JSONText j;
  j.openObject();
  j.integer("schema", r.Schema);
  j.key("client");
  j.openObject();
  j.text("version", r.Client.Version);
  j.text("os", r.Client.OS);
  j.text("arch", r.Client.Arch);
  j.closeObject();
  j.key("server");
  j.openObject();
  j.text("host", r.Server.Host);
  j.text("ip", r.Server.IP);
  j.closeObject();
  writeIPInfo(j, "local", r.Local);
  writeIPInfo(j, "public", r.Public);
  j.key("sip");
  j.openObject();
  j.text("verdict", r.SIP.Verdict);
  j.key("probes");
  j.openArray();
  for (const auto& p : r.SIP.Probes) writeResult(j, p);
  j.closeArray();
  j.key("mapping");
  j.openObject();
  writeOptionalBool(j, "portPreserved", r.SIP.Mapping.PortPreserved);
  writeOptionalBool(j, "sameMappingAcrossServerPorts", r.SIP.Mapping.SameMappingAcrossServerPorts);
  j.closeObject();
  j.closeObject();
  writeMediaJSON(j, r.Media);
  j.key("notes");
  j.openArray();
  for (const auto& n : r.Notes) j.text(n);
  j.closeArray();
  j.key("overall");
  j.openObject();
  j.text("verdict", r.Overall.Verdict);
  j.text("severity", r.Overall.Severity);
  j.text("url", r.Overall.URL);
  j.closeObject();
  j.closeObject();
  // take() accepts only an rvalue, hence the move. All containers are closed by now.
  return std::move(j).take();
}

std::expected<void, Error> WriteJSON(const Writer& out, const Report& report) {
  return out(JSONDocument(report));
}

// 0 means no problem found and 1 a warning or failure; any other severity, an empty one included,
// gives 2.
int ExitCode(const Report& report) {
  const auto& s = report.Overall.Severity;
  if (s == "ok") return 0;
  if (s == "warn" || s == "fail") return 1;
  return 2;
}

std::string valueOrUnknown(std::string_view text) {
  return text.empty() ? std::string("unknown") : std::string(text);
}

// One line per pair of local and server port, in the order the pairs first appear, with the worst
// result of each. A pair that gave "clean", "dropped" and then "no-reply" reads "some messages got
// no reply", since "dropped" ranks above "no-reply".
std::vector<std::string> sipSummary(const std::vector<SIPResult>& results) {
  struct sipGroup {
    std::int64_t local;
    std::int64_t server;
    std::string result;
  };
  std::vector<sipGroup> groups;
  for (const auto& r : results) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const sipGroup& g) {
      return g.local == r.LocalPort && g.server == r.ServerPort;
    });
    if (it == groups.end()) {
      groups.push_back({r.LocalPort, r.ServerPort, r.Result});
    } else if (resultRank(r.Result) > resultRank(it->result)) {
      it->result = r.Result;
    }
  }
  std::vector<std::string> lines;
  lines.reserve(groups.size());
  for (const auto& g : groups) {
    // A skipped probe never had its local port; it was the standard one.
    const std::int64_t local = g.local == 0 ? 5060 : g.local;
    // The column is wide enough for two five-digit ports, which take 29 characters, so the results
    // line up.
    lines.push_back(padRight(fmt::format("To port {} from port {}", g.server, local), 38) +
                    std::string(resultLabel(g.result)));
  }
  return lines;
}

void writeMedia(std::string& out, std::string_view pageURL, const MediaReport& m) {
  out += fmt::format("Call quality check ({:.0f} seconds)\n", m.DurationS);
  // Only verdicts of this prefix come with figures worth showing. For another, the reason is
  // printed instead, or the bare verdict when there is no reason.
  if (!m.Verdict.starts_with("quality-")) {
    out += fmt::format("  Not measured: {}\n", m.Detail.empty() ? m.Verdict : m.Detail);
    return;
  }
  out += fmt::format("  Round trip   {:.0f} ms typical, {:.0f} ms worst\n", m.RTTMs.Median,
                     m.RTTMs.Max);
  out +=
      fmt::format("  Jitter       {:.1f} ms out, {:.1f} ms back\n", m.JitterMs.Up, m.JitterMs.Down);
  out += fmt::format("  Packet loss  {:.1f}% out, {:.1f}% back\n  More: {}#verdict-{}\n",
                     m.LossUpPct, m.LossDownPct, pageURL, m.Verdict);
}

// The colon is not among them, so a host and its port stay one piece and a change to either shows
// both.
bool isTokenDelimiter(char c) {
  return c == ' ' || c == ';' || c == '<' || c == '>' || c == '@' || c == ',';
}

// Cuts the pieces both sides share at the start and at the end, and keeps the middle: "a b c"
// against "a x c" gives "b" and "x". Equal pieces between two changes stay in.
std::pair<std::string, std::string> tokenDiff(std::string_view sent, std::string_view received) {
  const auto a = tokens(sent);
  const auto b = tokens(received);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may not reach into the prefix. For "a a" against "a", the prefix takes the only
  // piece of the second, so the suffix must stay 0; otherwise the lengths below would wrap around.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string sentPart =
      fmt::format("{}", fmt::join(std::span(a).subspan(prefix, a.size() - prefix - suffix), " "));
  std::string receivedPart =
      fmt::format("{}", fmt::join(std::span(b).subspan(prefix, b.size() - prefix - suffix), " "));
  // The pieces are equal and only the delimiters differ, as in "a;b" and "a,b". Both values are
  // then given whole, as two blanks would show nothing.
  if (sentPart.empty() && receivedPart.empty()) return {std::string(sent), std::string(received)};
  return {std::move(sentPart), std::move(receivedPart)};
}

std::string changedValue(const Change& change, std::string_view line) {
  // A request line has no name to strip, and a search for a colon would cut it inside its "sip:"
  // address.
  if (change.Header == "Request line") return std::string(line);
  // Drops the type letter and equals sign, such as "c=". A shorter line is kept whole, since
  // substr throws when it starts past the end.
  if (change.Header.starts_with("SDP ")) {
    return std::string(line.size() < 2 ? line : line.substr(2));
  }
  // The first colon ends the header's name; later ones belong to the value, as in "Contact:
  // <sip:a@host>".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  return std::string(TrimSpace(line.substr(colon + 1)));
}

namespace {

// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length; a length of 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read before any check of the size, so `text` must not be empty.
  const unsigned char lead = at(0);
  std::size_t length = 0;
  char32_t cp = 0, least = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2. `least` is the
  // smallest code point that needs the length; a lower result is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return {0, 0};
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = cp << 6 | (at(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Characters a terminal obeys rather than shows: C1 controls, and the
// overrides and isolates that reorder what follows them on the line.
bool steersTerminal(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Makes text fit to show on a terminal: what the terminal would act on is spelled out as an
// escape, and other characters pass unchanged.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Newlines are escaped too, so a value cannot start a line of its own; a tab is let through.
      // 0x7F is the delete character.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    const auto [cp, length] = decodeUTF8(text.substr(i));
    if (length == 0) {
      // Not UTF-8 (a raw C1 byte among them): shown byte by byte.
      out += fmt::format("\\x{:02x}", byte);
      ++i;
    } else if (steersTerminal(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += length;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

// Gives the display name and the differing parts of both values. A header without a friendly name
// keeps its own. Nothing is escaped here, so the caller must pass all three through printable().
std::tuple<std::string, std::string, std::string> friendlyChange(const Change& change) {
  const auto& names = friendlyNames();
  const auto it = names.find(ToLowerASCII(change.Header));
  std::string name = it != names.end() ? it->second : change.Header;
  auto [sent, received] =
      tokenDiff(changedValue(change, change.Sent), changedValue(change, change.Received));
  return {std::move(name), std::move(sent), std::move(received)};
}

void writeRouterChanges(std::string& out, const std::vector<SIPResult>& results) {
  // Shared by all results, so a change seen on several ports is listed once, under the first.
  std::set<std::string> printed;
  for (const auto& r : results) {
    if (r.Result == "rewritten" && r.Changes.empty()) {
      out += fmt::format(
          "  Your router changed our test messages on port {}, but this report has no detail "
          "for them.\n",
          r.ServerPort);
      continue;
    }
    bool headed = false;
    for (const auto& change : r.Changes) {
      if (change.Header == "X-KX-Pad") continue;
      auto [name, sent, received] = friendlyChange(change);
      // The zero bytes keep the fields apart: without them "ab" and "c" would make the same key as
      // "a" and "bc".
      std::string key = name + '\0' + sent + '\0' + received;
      if (!printed.insert(std::move(key)).second) continue;
      // The heading waits for the first change that is really printed, so a result with only
      // repeats or padding adds no empty heading.
      if (!headed) {
        out += fmt::format("  Your router changed our test messages on port {}:\n", r.ServerPort);
        headed = true;
      }
      // The name is escaped before it is padded, so the width counts what is shown.
      out += fmt::format("    {} {}  ->  {}\n", padRight(printable(name), 8), printable(sent),
                         printable(received));
    }
  }
}

std::expected<void, Error> WriteText(const Writer& out, const Report& r) {
  // Loaded before anything is written, so a failure here leaves the output untouched.
  auto catalog = LoadCatalog();
  if (!catalog) return std::unexpected(catalog.error());

  std::string text;
  text += fmt::format("Kestralux Network Test ({})\n", r.Client.Version);
  text += fmt::format("Test server: {} ({})\n", r.Server.Host, valueOrUnknown(r.Server.IP));
  text += fmt::format("This computer: {}   Your public address: {}\n\n", valueOrUnknown(r.Local.IP),
                      valueOrUnknown(r.Public.IP));
  text += "SIP ALG check\n";
  for (const auto& line : sipSummary(r.SIP.Probes)) text += fmt::format("  {}\n", line);
  writeRouterChanges(text, r.SIP.Probes);
  text += "\n";
  writeMedia(text, catalog->PageURL, r.Media);
  const auto [verdict, found] = catalog->Find(r.Overall.Verdict);
  text +=
      fmt::format("\nResult: {}.\n{}\nMore: {}\n", verdict.Title, verdict.Action, r.Overall.URL);
  if (!r.Notes.empty()) text += fmt::format("Notes: {}\n", fmt::join(r.Notes, ", "));
  return out(text);
}

}  // namespace kestralux::probe
