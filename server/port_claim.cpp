#include "server/port_claim.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestralux::server {

std::expected<PortClaim, Error> PortClaim::Take(const asio::ip::address_v4& address,
                                                std::uint16_t port) {
  const auto failed = [&](int err) {
    // Taken: by another server of ours, which the port's own check would
    // not tell from any other program.
    const std::string why = err == EADDRINUSE ? "another kestralux-test-server serves it"
                                              : std::generic_category().message(err);
    return std::unexpected(
        Error{fmt::format("cannot bind {}:{}: {}", address.to_string(), port, why)});
  };
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // The leading zero byte puts the name in the abstract namespace; its
  // length, not a terminator, ends it.
  const std::string name =
      fmt::format("kestralux-test-server udp {}:{}", address.to_string(), port);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  return PortClaim(fd);
}

PortClaim::PortClaim(PortClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PortClaim::~PortClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestralux::server
