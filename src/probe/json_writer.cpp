#include "probe/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "strings.hpp"

namespace kestralux::probe {

void JSONWriter::Key(std::string_view name) {
  item();
  quoted(name);
  out_ += ": ";
  afterKey_ = true;
}

void JSONWriter::Text(std::string_view s) {
  item();
  quoted(s);
}

void JSONWriter::quoted(std::string_view s) {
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
      out_ += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const auto seq = s.substr(0, size);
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

void JSONWriter::Integer(std::int64_t v) {
  item();
  out_ += std::to_string(v);
}

// Shortest digits that read back to the same double, written plainly from
// 1e-6 up to 1e21 and with an exponent without leading zeros outside.
// to_chars' fixed form is not used: above 2^53 it prints the exact binary
// value rather than the shortest digits padded with zeros.
void JSONWriter::Number(double v) {
  item();
  if (!std::isfinite(v)) {
    // No JSON form exists; a figure that cannot be computed is absent.
    out_ += "null";
    return;
  }
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const auto e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  std::string_view mantissa = s.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);  // past the point

  const double a = std::fabs(v);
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
  if (point <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-point), '0');
    out_ += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out_ += digits.substr(0, static_cast<std::size_t>(point));
    out_ += '.';
    out_ += digits.substr(static_cast<std::size_t>(point));
  }
}

void JSONWriter::Boolean(bool v) {
  item();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  item();
  out_ += "null";
}

void JSONWriter::open(char c) {
  item();
  out_ += c;
  counts_.push_back(0);
}

void JSONWriter::close(char c) {
  const int count = counts_.back();
  counts_.pop_back();
  if (count > 0) newline();
  out_ += c;
}

// Starts a value: after a key it stays on the key's line; inside a container
// it goes on a new line, after a comma when it is not the first.
void JSONWriter::item() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  newline();
}

void JSONWriter::newline() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

}  // namespace kestralux::probe
