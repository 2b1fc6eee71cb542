// Writes the fuzzers' seed corpora: valid messages made by our own code.
// Usage: make_seeds <corpus folder>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "strings.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"

namespace {

using namespace kestralux::wire;
namespace fs = std::filesystem;

void write(const fs::path& file, std::span<const std::uint8_t> bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void write(const fs::path& file, std::string_view text) {
  write(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A reply as the test server sends it, carrying the echo of `request`.
std::string reply(std::span<const std::uint8_t> request, std::string_view id, bool withCopy) {
  const std::string body = BuildSIPEcho(id, {{198, 51, 100, 7}, 40000}, 5060, request, withCopy);
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK0123456789abcdef;rport\r\n"
         "From: <sip:zoka@10.0.0.1:5060>;tag=0123456789ab\r\n"
         "To: <sip:echo@server.example>;tag=5e1f\r\n"
         "Call-ID: zoka1-0123456789abcdef-" +
         std::string(id) +
         "@10.0.0.1\r\n"
         "CSeq: 1 INVITE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus folder>\n";
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
    SIPProbe p;
    p.Method = method;
    p.ID = std::string(method == std::string("INVITE") ? "invite" : "options") + "-s5060-d5060";
    p.Host = "server.example";
    p.RunID = "0123456789abcdef";
    p.Branch = "0123456789abcdef";
    p.Tag = "0123456789ab";
    p.Version = "1.0";
    p.LocalIP = {10, 0, 0, 1};
    p.LocalPort = 5060;
    const auto probe = BuildSIPProbe(p);
    if (!probe) return 1;
    const std::string name = kestralux::ToLowerASCII(method);
    write(root / "sip" / (name + "-probe"), *probe);
    write(root / "sip" / (name + "-reply"), reply(*probe, p.ID, true));
    write(root / "echo" / (name + "-copy"),
          BuildSIPEcho(p.ID, {{198, 51, 100, 7}, 40000}, 5060, *probe, true));
    write(root / "echo" / (name + "-trunc"),
          BuildSIPEcho(p.ID, {{198, 51, 100, 7}, 40000}, 5060, *probe, false));
  }
  for (std::uint8_t kind = MediaHello; kind <= MediaStatsReply; ++kind) {
    auto packet = NewMedia(kind, 0x0102030405060708);
    if (kind != MediaHello)
      SetMediaToken(packet, Token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    write(root / "media" / ("kind-" + std::to_string(kind)), packet);
  }
  return 0;
}
