/*
 * Turns command-line arguments into values written straight into the caller's variables, and
 * builds the usage text from the same table of definitions. Definitions are recorded first, each
 * with a typed target and its default as text; Parse then walks the arguments, looks each name up
 * and converts by kind. Integers are read as an unsigned magnitude, then checked for underscore
 * placement and signed range. A bad argument ends parsing with a message that carries the whole
 * usage text, so definitions and description must be in place before Parse.
 */
#include "flags/flags.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "strings.hpp"

namespace kestralux::flags {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kOutOfRange = "value out of range";

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // The class of the last character seen: '^' for none yet, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what lets "0x_ff" pass while "_1" fails.
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = LowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must have a digit after it as well as before it; the final return applies the
    // same rule at the end of the text.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Expects the sign to be gone already: a second one, as in "--1", is neither digit nor letter and
// gives a parse error. The first problem from the left decides which error is returned.
std::expected<std::uint64_t, std::string_view> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(kParseError);
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are the least a prefixed number can have. A bare "0b" therefore falls
    // through to octal, where 'b' counts as 11 and is refused.
    if (s.size() >= 3 && LowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For a lone "0" this leaves nothing to loop over, and the result is 0.
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char ch : s) {
    if (ch == '_') continue;  // placement is checked by underscoreOK
    const char c = LowerASCII(ch);
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters beyond the base still get a value, so the check against the base refuses them: in
      // "1e3" the 'e' is 14, too large for base 10.
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::unexpected(kParseError);
    }
    if (d >= base) return std::unexpected(kParseError);
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with n
    // = 1844674407370955161, a next digit 5 just fits the 64-bit maximum, while 6 lowers the limit
    // to 1844674407370955160 and fails.
    if (n > (kMax - d) / base) return std::unexpected(kOutOfRange);
    n = n * base + d;
  }
  return n;
}

// Accepts just the listed spellings, so "tRUE" is refused, and leaves `out` untouched on failure.
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::int64_t, std::string> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return std::unexpected(std::string(magnitude.error()));
  // parseMagnitude skips underscores wherever they stand, so "1__0" gets this far as 10 and is
  // refused here. The full text is passed because underscoreOK drops the sign itself.
  if (text.find('_') != std::string_view::npos && !underscoreOK(text)) {
    return std::unexpected(std::string(kParseError));
  }
  // 2^63 is one more than the largest positive value but exactly the magnitude of the smallest
  // negative one, hence ">" for negatives and ">=" below.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return std::unexpected(std::string(kOutOfRange));
    // Negating while still unsigned keeps 2^63 well defined: 0 - 2^63 wraps to 2^63, which
    // converts to INT64_MIN.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude >= kLimit) return std::unexpected(std::string(kOutOfRange));
  return static_cast<std::int64_t>(*magnitude);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    // Unsigned, so that bytes from 0x80 up stay positive for the range test and print as two hex
    // digits.
    const auto c = static_cast<unsigned char>(s.front());
    const std::size_t size = UTF8SequenceLength(s);
    // A multi-byte sequence is copied whole, leaving non-ASCII text readable; anything else is
    // handled one byte at a time.
    if (size > 1) {
      out += s.substr(0, size);
      s.remove_prefix(size);
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  return out + '"';
}

void FlagSet::define(std::string name, Kind kind, void* target, std::string help, std::string def) {
  flags_.push_back({std::move(name), kind, target, std::move(help), std::move(def)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  // The default is kept as text from this moment, so Usage still shows it after Parse has changed
  // the variable.
  define(std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : "false");
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string help) {
  define(std::move(name), Kind::kInt, target, std::move(help), std::to_string(*target));
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  define(std::move(name), Kind::kString, target, std::move(help), *target);
}

// The pointer refers into flags_, so a later definition may invalidate it. If a name was defined
// twice, the first definition is found.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

FlagExit FlagSet::fail(std::string line) const {
  return {line + "\n" + Usage(), 2};
}

// Variables are set as their options are read, so those before a faulty argument keep their new
// values when Parse fails.
std::expected<std::vector<std::string>, FlagExit> FlagSet::Parse(
    std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as a non-option and is returned with the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(fail("bad flag syntax: " + arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c". "-a=" gives an empty value,
    // which is not the same as a missing one.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") return std::unexpected(FlagExit{Usage(), 0});
      return std::unexpected(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    // A switch never takes the next argument: in "-v false" the switch is turned on and "false"
    // ends the options.
    if (flag->kind == Kind::kBool) {
      bool on = true;
      if (value && !parseBool(*value, on)) {
        return std::unexpected(fail(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, kParseError)));
      }
      *static_cast<bool*>(flag->target) = on;
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        return std::unexpected(fail(fmt::format("flag needs an argument: -{}", name)));
      }
      // The next argument is taken whatever it looks like, which is how "-n -3" passes a negative
      // number.
      value = args[i++];
    }
    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->target) = std::string(*value);
      continue;
    }
    auto number = ParseInteger(*value);
    if (!number) {
      return std::unexpected(fail(
          fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, number.error())));
    }
    *static_cast<std::int64_t*>(flag->target) = *number;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ in definition order and copies no entries.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);

  std::string out =
      about_ ? fmt::format("Usage: {} [options]\n{}\n\nOptions:\n", about_->Name, about_->Purpose)
             : fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    // For a switch named "b" this is exactly 4 characters, the limit for the one-line form below;
    // a type word always pushes the entry past it.
    std::string entry = "  -" + f->name;
    if (f->kind == Kind::kInt) entry += " int";
    if (f->kind == Kind::kString) entry += " string";
    // A one-letter switch keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f->help;
    // A default equal to the kind's zero value is left out. Strings go through Quote so that
    // spaces and control characters in them stay visible.
    switch (f->kind) {
      case Kind::kBool:
        if (f->defaultText != "false") entry += fmt::format(" (default {})", f->defaultText);
        break;
      case Kind::kInt:
        if (f->defaultText != "0") entry += fmt::format(" (default {})", f->defaultText);
        break;
      case Kind::kString:
        if (!f->defaultText.empty()) entry += fmt::format(" (default {})", Quote(f->defaultText));
        break;
    }
    out += entry + "\n";
  }
  if (about_ && !about_->Epilogue.empty()) out += "\n" + about_->Epilogue;
  return out;
}

}  // namespace kestralux::flags
