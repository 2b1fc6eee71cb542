#pragma once

#include <cstdint>
#include <expected>

#include <asio/ip/address_v4.hpp>

#include "error.hpp"

// One server's claim to a UDP address and port, held by the process for as
// long as the claim lives. Workers share a port through SO_REUSEPORT, which
// would let a second server of the same user share it too; a server checks
// first that the port is free, but two started at the same moment can both
// pass that check before either binds. Claiming first closes the gap: of
// servers that claim the same address and port, one holds it and the
// others fail, until the holder ends, however it ends.
//
// The claim is a Unix socket bound to a name in the abstract namespace
// (Linux): it needs no file, no writable directory and no privilege, is
// visible to exactly the processes that share the network namespace (and
// so the ports), and the system drops it with the process's last
// descriptor, so a killed server leaves nothing stale behind. It is keyed by
// the address as given: a server on 0.0.0.0 and one on a single address are
// told apart by the port's own check only.
namespace kestralux::server {

class PortClaim {
 public:
  // Claims `port` on `address`. Fails with "cannot bind <address>:<port>:
  // another kestralux-test-server serves it" while another process holds the
  // claim, or "cannot bind <address>:<port>: <reason>" when the system
  // refuses the socket.
  static std::expected<PortClaim, Error> Take(const asio::ip::address_v4& address,
                                              std::uint16_t port);

  PortClaim(PortClaim&& other) noexcept;
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  // Gives the claim up.
  ~PortClaim();

 private:
  explicit PortClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestralux::server
