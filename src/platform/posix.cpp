#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <asio/error.hpp>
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

int TruncationFlags() {
  return MSG_TRUNC;
}

bool IsConnectionRefused(const std::error_code& ec) {
  // Asio reports socket errors in a category of its own, which does not map
  // to std::errc; its values are the system's errno numbers.
  const auto& c = ec.category();
  const bool system =
      c == asio::system_category() || c == std::system_category() || c == std::generic_category();
  return system && ec.value() == ECONNREFUSED;
}

std::optional<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // One entry per address; interfaces keep the order of their first entry.
  std::vector<Interface> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it =
        std::ranges::find_if(out, [&](const Interface& i) { return i.names[0] == a->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), Interface{{a->ifa_name}, {}});
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      it->addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      it->addresses.emplace_back(b, b + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The bytes as given: the program's text is UTF-8 wherever it runs.
  std::vector<std::string> out(argv, argv + std::max(argc, 0));
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<int> InterruptSignals() {
  return {SIGINT};
}

namespace {

std::expected<void, Error> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error{"write failed"});
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, Error> WriteStdout(std::string_view text) {
  return writeAll(STDOUT_FILENO, text);
}

std::expected<void, Error> WriteStderr(std::string_view text) {
  return writeAll(STDERR_FILENO, text);
}

void WaitForLine() {
  char buf[4096];
  while (true) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return;
  }
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool onlyConsoleProcess() {
  return false;
}

}  // namespace kestralux::platform
