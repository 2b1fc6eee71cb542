#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "flags/flags.hpp"

namespace kestralux::cli {

// The network test's command line, defaults filled in.
struct Options {
  bool JSON = false;
  std::int64_t Duration = 20;  // seconds
  std::int64_t Calls = 1;
  bool NoPause = false;
  bool Version = false;
  std::string Server;
  std::int64_t SIPPort = 5060;
  std::int64_t AlternatePort = 15060;
  std::int64_t MediaPort = 16000;
  std::int64_t SourcePort = 5060;
  bool NatLifetime = false;
  std::int64_t NatLifetimeMax = 300;  // seconds
  bool Qos = false;
  bool Load = false;
  std::vector<std::string> Positional;
};

// Parses the arguments after the program name. `program` names the program in
// the usage text, `defaultServer` is the -server default. On a bad command line
// or -h, returns what to print on standard error and the exit status instead.
std::expected<Options, flags::FlagExit> ParseOptions(std::string program, std::string defaultServer,
                                                     std::span<const std::string> args);

}  // namespace kestralux::cli
