// Writes the fuzzers' seed corpora: valid messages made by our own code.
// Usage: make_seeds <corpus folder>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "server/sip_responder.hpp"
#include "strings.hpp"
#include "wire/media.hpp"
#include "wire/sip.hpp"
#include "wire/sip_echo.hpp"
#include "wire/testing.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus folder>\n";
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* method : {"OPTIONS", "REGISTER", "INVITE"}) {
    const std::string name = kestralux::ToLowerASCII(method);
    const SIPProbe p = TestProbe(method, name + "-s5060-d5060");
    const auto probe = BuildSIPProbe(p);
    if (!probe) return 1;
    write(root / "sip" / (name + "-probe"), *probe);
    write(root / "answer_sip" / name, *probe);
    // The room the server has for a copy of it (two bytes), then the probe.
    std::vector<std::uint8_t> roomAndProbe = {0x02, 0x40};
    roomAndProbe.insert(roomAndProbe.end(), probe->begin(), probe->end());
    write(root / "deflate" / name, roomAndProbe);
    const auto reply =
        kestralux::server::AnswerSIP(*probe, AddrPort::FromBytes({198, 51, 100, 7}, 40000), 5060);
    if (!reply) return 1;
    write(root / "sip" / (name + "-reply"), *reply);
    write(root / "echo" / (name + "-copy"),
          BuildSIPEcho(p.ID, AddrPort::FromBytes({198, 51, 100, 7}, 40000), 5060, *probe, true));
    write(root / "echo" / (name + "-trunc"),
          BuildSIPEcho(p.ID, AddrPort::FromBytes({198, 51, 100, 7}, 40000), 5060, *probe, false));
  }
  for (std::uint8_t kind = MediaHello; kind <= MediaStatsReply; ++kind) {
    auto packet = NewMedia(kind, 0x0102030405060708);
    if (kind != MediaHello)
      SetMediaToken(packet, Token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    write(root / "media" / ("kind-" + std::to_string(kind)), packet);
  }
  {
    // The marks test's fields: asked for in a data packet, told in an echo.
    auto echo = NewMedia(MediaEcho, 0x0102030405060708);
    SetMediaMarkAsked(echo, 46);
    SetMediaMarkSeen(echo, 0);
    SetMediaMarkSet(echo, 46);
    write(root / "media" / "echo-marks", echo);
  }
  // A session's life for the media responder: hello, data, statistics,
  // each record as its target reads them (peer, milliseconds / 40, length).
  std::vector<std::uint8_t> life;
  const auto record = [&life](std::uint8_t peer, std::uint8_t advance,
                              const std::vector<std::uint8_t>& packet) {
    life.insert(life.end(), {peer, advance, static_cast<std::uint8_t>(packet.size())});
    life.insert(life.end(), packet.begin(), packet.end());
  };
  record(0, 0, NewMedia(MediaHello, 42));
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    auto packet = NewMedia(MediaData, 42);
    SetMediaSeq(packet, seq);
    record(0, 1, packet);
  }
  // The marks test: a packet that arrived as EF (the peer byte's upper six
  // bits) asking for EF back, then one asking for a mark never answered.
  for (const std::uint8_t asked : {46, 48}) {
    auto packet = NewMedia(MediaData, 42);
    SetMediaSeq(packet, asked);
    SetMediaMarkAsked(packet, asked);
    record(46 << 2, 1, packet);
  }
  record(0, 1, NewMedia(MediaStatsRequest, 42));
  write(root / "answer_media" / "session", life);

  for (std::uint8_t kind : {MediaBindingRequest, MediaBindingReply}) {
    auto packet = NewBinding(kind, 0x0102030405060708);
    SetBindingDelay(packet, 30);
    SetBindingIndex(packet, 3);
    if (kind == MediaBindingReply) {
      SetMediaToken(packet, Token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
      SetBindingReply(packet, BindingPhase::AtOnce, true, 600);
    }
    write(root / "media" / ("kind-" + std::to_string(kind)), packet);
  }
  // The binding test for the media port's target: a token for one socket,
  // requests from two sockets of the address with it (a first token byte of
  // 1 stands for the token granted), a repeat, and time for the late
  // answers (255 steps of 40 ms also sweep).
  std::vector<std::uint8_t> bindingLife;
  const auto bindingRecord = [&bindingLife](std::uint8_t peer, std::uint8_t advance,
                                            std::uint16_t delay, std::uint16_t index,
                                            bool withToken) {
    auto packet = NewBinding(MediaBindingRequest, 43);
    if (withToken) SetMediaToken(packet, Token{1});
    SetBindingDelay(packet, delay);
    SetBindingIndex(packet, index);
    bindingLife.insert(bindingLife.end(),
                       {peer, advance, static_cast<std::uint8_t>(packet.size())});
    bindingLife.insert(bindingLife.end(), packet.begin(), packet.end());
  };
  bindingRecord(0, 0, 1, 0, false);
  bindingRecord(0, 1, 1, 1, true);
  bindingRecord(1, 1, 2, 2, true);
  bindingRecord(1, 1, 2, 2, true);
  bindingRecord(1, 255, 2, 3, true);
  write(root / "answer_media" / "binding", bindingLife);

  // The load records, and a session loading the line: its hello and first
  // packet, then openings from the session's socket, from another port of
  // its address and from another address (the target gives each the
  // token of its peer's last hello), the odd steps closing the oldest.
  {
    auto open = NewMedia(MediaHello, 1);
    open.resize(kLoadRecordSize);
    open.resize(WriteLoad(open, MediaLoadOpen, 0x0102030405060708));
    SetMediaToken(open, Token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    SetLoadDirection(open, LoadDirection::Download);
    write(root / "media" / "kind-9", open);
    std::vector<std::uint8_t> reply(kLoadRecordSize);
    reply.resize(WriteLoad(reply, MediaLoadReply, 0x0102030405060708));
    SetLoadReply(reply, LoadStatus::Accepted, 15);
    SetMediaInstance(reply, 0x1122334455667788);
    write(root / "media" / "kind-10", reply);
  }
  std::vector<std::uint8_t> loadLife;
  const auto loadRecord = [&loadLife](std::uint8_t peer, std::uint8_t advance,
                                      const std::vector<std::uint8_t>& packet) {
    loadLife.insert(loadLife.end(), {peer, advance, static_cast<std::uint8_t>(packet.size())});
    loadLife.insert(loadLife.end(), packet.begin(), packet.end());
  };
  const auto loadOpen = [](LoadDirection direction) {
    std::vector<std::uint8_t> open(kLoadRecordSize);
    open.resize(WriteLoad(open, MediaLoadOpen, 44));
    SetLoadDirection(open, direction);
    return open;
  };
  loadRecord(0, 0, NewMedia(MediaHello, 44));
  loadRecord(0, 2, NewMedia(MediaData, 44));
  loadRecord(0, 2, loadOpen(LoadDirection::Upload));
  loadRecord(0, 2, loadOpen(LoadDirection::Download));
  loadRecord(0, 2, loadOpen(LoadDirection::Download));
  loadRecord(1, 2, loadOpen(LoadDirection::Upload));
  loadRecord(2, 2, loadOpen(LoadDirection::Download));
  loadRecord(0, 1, loadOpen(LoadDirection::Download));
  write(root / "answer_media" / "load", loadLife);
  return 0;
}
