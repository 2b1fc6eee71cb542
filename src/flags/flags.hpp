#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The command-line syntax the tool and the test server share: options with
// one or two dashes, "-name value" or "-name=value", switches as "-name" or
// "-name=false", parsing stops at the first non-option or after "--".
namespace kestralux::flags {

// What the process must do instead of going on: print `message` to standard
// error and exit with `status` (2 for a bad command line, 0 for -h).
struct FlagExit {
  std::string message;
  int status = 2;
};

class FlagSet {
 public:
  // `program` is the path the process was started as, for the usage text.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definition takes the variable's current value as the default; the
  // variable must outlive Parse.
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, std::int64_t* target, std::string help);
  void String(std::string name, std::string* target, std::string help);

  // Sets the defined variables from `args` (the arguments after the program
  // name) and returns what follows the options.
  std::expected<std::vector<std::string>, FlagExit> Parse(std::span<const std::string> args);

  // How the usage text presents the program: its name as a person types it,
  // one line on what it does, and what follows the options (exit statuses,
  // examples), each line ending in a line feed.
  struct About {
    std::string Name;
    std::string Purpose;
    std::string Epilogue;
  };
  void Describe(About about) { about_ = std::move(about); }

  // "Usage of <program>:" and one entry per option in name order; once
  // described, "Usage: <name> [options]", the purpose, "Options:" with the
  // entries, and the epilogue after a blank line.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;
  };

  void define(std::string name, Kind kind, void* target, std::string help, std::string def);
  const Flag* find(std::string_view name) const;
  FlagExit fail(std::string line) const;

  std::string program_;
  std::optional<About> about_;
  std::vector<Flag> flags_;
};

// Reads a signed 64-bit integer as the command line accepts it: decimal, or
// with a 0x, 0o or 0b prefix, a leading 0 meaning octal, "_" between digits.
// Fails with "parse error" or "value out of range".
std::expected<std::int64_t, std::string> ParseInteger(std::string_view s);

// `s` in double quotes with the escapes a reader can type back.
std::string Quote(std::string_view s);

}  // namespace kestralux::flags
