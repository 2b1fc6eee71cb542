#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "platform/platform.hpp"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace kestralux::platform {
namespace {

// The SHA-256 provider, opened once; the system keeps it for the process.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      // Every supported Windows has SHA-256; without it no digest can be
      // trusted, and a wrong one would be reported as a rewritten message.
      std::abort();
    }
    return h;
  }();
  return handle;
}

}  // namespace

const char* BuildOS() {
  return "windows";
}

const char* BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

Digest SHA256(std::span<const std::uint8_t> data) {
  Digest out{};
  // Datagrams are far below 4 GB; larger inputs are never hashed here.
  const ULONG size = data.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data.size());
  if (!BCRYPT_SUCCESS(BCryptHash(sha256Provider(), nullptr, 0, const_cast<PUCHAR>(data.data()),
                                 size, out.data(), static_cast<ULONG>(out.size())))) {
    std::abort();
  }
  return out;
}

std::expected<void, Error> RandomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG chunk = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return std::unexpected(Error{"random source unavailable"});
    }
    out = out.subspan(chunk);
  }
  return {};
}

void QuietUDPNotices(std::uintptr_t socket) {
  // Both notices arrive as WSAECONNRESET / WSAENETRESET on the next recvfrom
  // unless switched off per socket.
  for (const DWORD code :
       {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(static_cast<SOCKET>(socket), code, &report, sizeof report, nullptr, 0, &returned,
             nullptr, nullptr);
  }
}

bool IsConnectionRefused(const std::error_code& ec) {
  // A connected UDP socket on Windows reports the ICMP answer as a reset.
  return ec.category() == std::system_category() &&
         (ec.value() == WSAECONNREFUSED || ec.value() == WSAECONNRESET);
}

}  // namespace kestralux::platform
