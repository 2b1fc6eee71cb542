#pragma once

#include <string>

#include "wire/sip.hpp"

namespace kestralux::wire {

// A valid probe for tests, benchmarks and fuzzers: a 12-character local
// address, port 5060, a 10-character host, a 3-character version and a tag
// whose value has 13 decimal digits. Callers change what they need.
inline SIPProbe TestProbe(std::string method, std::string id) {
  SIPProbe p;
  p.Method = std::move(method);
  p.ID = std::move(id);
  p.Host = "server.com";
  p.RunID = "0123456789abcdef";
  p.Branch = "fedcba9876543210";
  p.Tag = "00e8d4a51000";  // 1000000000000
  p.Version = "1.0";
  p.LocalIP = {192, 168, 1, 20};
  p.LocalPort = 5060;
  return p;
}

}  // namespace kestralux::wire
