#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <asio/ip/address_v4.hpp>

#include "error.hpp"
#include "server/counts.hpp"
#include "server/load_gate.hpp"
#include "server/shared.hpp"

// The busy-line test's TCP side, on the media port's number: it accepts
// connections, holds each to its opening record for LoadGate to decide on,
// and then pumps what was granted. It runs on a thread and io_context of its
// own, apart from the UDP workers, so that the load it makes never delays
// the echoes measured beside it.
//
// Every connection is bounded: LoadSettings::OpenWithin to open, the
// seconds granted once accepted; downloads send only what the shared budget
// allows. Nothing is sent on a connection before its opening proved a live
// session of its own address (LoadGate), and then never more than it asked
// for: a reply of the opening's size, an upload's 8-byte progress record
// every wire::kLoadProgressInterval, a download's zeros.
//
// Memory: at most LoadSettings::MaxOpening connections waiting to open,
// each under 4 KiB (its state and its coroutines' frames, an estimate),
// and MaxSessions × min(2 × MaxPerSession, MaxPerAddress) accepted ones,
// each under ConnectionBytes(): with the defaults (256 waiting, 16 × 16
// accepted) under 7 MiB, with -max-load-sessions at its largest (100)
// under 33 MiB, apart from the kernel's socket buffers.
namespace kestralux::server {

class LoadServer {
 public:
  // Listens on TCP `listen`:`port` and starts the thread. Fails with
  // "cannot bind <address>:<port>: <reason>". `shared` lists the live
  // sessions and says whether the server drains.
  static std::expected<std::unique_ptr<LoadServer>, Error> Start(asio::ip::address_v4 listen,
                                                                 std::uint16_t port,
                                                                 const LoadSettings& settings,
                                                                 std::shared_ptr<Shared> shared);

  // Stop.
  ~LoadServer();
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  // Closes the listener and every connection and joins the thread.
  // Idempotent.
  void Stop();

  // What an upload reads at once, and the most one connection costs in
  // memory: its state, its coroutines' frames and that buffer.
  static constexpr std::size_t kReadBytes = 16 * 1024;
  static constexpr std::size_t ConnectionBytes() { return kReadBytes + 4096; }

  // The load side's counts (safe from any thread, also after Stop).
  const Counters& Counts() const;

  struct State;

 private:
  LoadServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace kestralux::server
