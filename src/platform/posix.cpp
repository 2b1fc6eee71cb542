#include <sys/random.h>

#include <openssl/evp.h>
#include <cerrno>

#include "platform/platform.hpp"

namespace kestralux::platform {

const char* BuildOS() {
  return "linux";
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Digest SHA256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int size = 0;
  // The one-shot EVP call cannot fail for SHA-256 short of memory exhaustion,
  // in which case the process is lost anyway.
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::expected<void, Error> RandomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{"random source unavailable"});
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

void QuietUDPNotices(std::uintptr_t) {}

bool IsConnectionRefused(const std::error_code& ec) {
  return ec == std::errc::connection_refused;
}

}  // namespace kestralux::platform
