/*
 * Implements the platform interface with Linux and POSIX calls: random bytes, UDP marks and
 * arrival times, interface listing, and standard stream input and output. Marks and timestamps
 * work in two steps: ReceiveMarks and ReceiveArrivalTimes switch on control messages for a socket,
 * and ReceiveMarked later picks them out of each datagram it reads. Calls that a signal can
 * interrupt are retried, and short reads or writes are continued where the full amount matters.
 * The parts that matter only on Windows are empty or return a fixed answer.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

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
    // One call may deliver fewer bytes than asked, so each round continues after the bytes already
    // filled.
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

// A refusal is not reported as an error: the returned mark then has nothing in Sent().
OutgoingMark OutgoingMark::Set(std::uintptr_t socket, std::uint8_t dscp) {
  OutgoingMark mark;
  mark.socket_ = socket;
  // DSCP is the upper six bits of the TOS byte, so 46 becomes 184; the lower two bits, used for
  // ECN, are sent as 0.
  const int tos = (dscp & 0x3F) << 2;
  if (::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0) {
    mark.sent_ = static_cast<std::uint8_t>(dscp & 0x3F);
  }
  return mark;
}

// The TOS byte dies with the socket: nothing to give back.
OutgoingMark::OutgoingMark(OutgoingMark&& other) noexcept
    : sent_(std::exchange(other.sent_, std::nullopt)), socket_(other.socket_) {}
OutgoingMark& OutgoingMark::operator=(OutgoingMark&& other) noexcept {
  // Emptying the source leaves one object claiming the mark; the moved-from one reports none.
  sent_ = std::exchange(other.sent_, std::nullopt);
  socket_ = other.socket_;
  return *this;
}
OutgoingMark::~OutgoingMark() = default;
void OutgoingMark::release() {}

// Without this option the kernel attaches no TOS control message, and ReceiveMarked leaves `dscp`
// empty.
bool ReceiveMarks(std::uintptr_t socket) {
  const int one = 1;
  return ::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_RECVTOS, &one, sizeof one) == 0;
}

bool ReceiveArrivalTimes(std::uintptr_t socket) {
#ifdef SO_TIMESTAMPNS
  const int one = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
#else
  (void)socket;
  return false;
#endif
}

std::optional<std::int64_t> ArrivalTime(int level, int type, std::span<const std::uint8_t> data) {
#ifdef SCM_TIMESTAMPNS
  // ReceiveMarked sizes its control buffer by kArrivalTimeSize, so a larger timespec would not fit
  // there.
  static_assert(sizeof(timespec) <= kArrivalTimeSize);
  if (level != SOL_SOCKET || type != SCM_TIMESTAMPNS || data.size() < sizeof(timespec)) {
    return std::nullopt;
  }
  timespec t;
  // Copied rather than cast, because a byte span promises no alignment for a timespec.
  std::memcpy(&t, data.data(), sizeof t);
  // Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005.
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
#else
  (void)level, (void)type, (void)data;
  return std::nullopt;
#endif
}

std::expected<MarkedDatagram, std::error_code> ReceiveMarked(std::uintptr_t socket,
                                                             std::span<std::uint8_t> buffer) {
  iovec iov{buffer.data(), buffer.size()};
  // Room for both control messages at once, the mark and the arrival time, aligned as the CMSG
  // macros need.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(kArrivalTimeSize)]{};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // Never blocks, even on a blocking socket; with nothing waiting it fails with the error Asio
    // calls would_block.
    n = ::recvmsg(static_cast<int>(socket), &h, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::error_code(errno, asio::error::get_system_category()));
  // The kernel has already taken the datagram off the queue, so the part beyond the buffer is lost
  // and the next call reads the next datagram.
  if ((h.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(std::error_code(asio::error::message_size));
  }
  MarkedDatagram d{static_cast<std::size_t>(n), std::nullopt, std::nullopt};
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    // The kernel sends the TOS as a single byte, so one byte of data is enough. Shifting out the
    // ECN bits turns 184 back into 46.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
      d.dscp = static_cast<std::uint8_t>(*CMSG_DATA(c) >> 2);
    }
    // cmsg_len counts the header too; taking off CMSG_LEN(0) leaves the length of the data alone.
    const std::span<const std::uint8_t> data(CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
    if (const auto at = ArrivalTime(c->cmsg_level, c->cmsg_type, data)) d.arrived = at;
  }
  return d;
}

int TruncationFlags() {
  return MSG_TRUNC;
}

bool IsConnectionRefused(const std::error_code& ec) {
  // Asio reports socket errors in a category of its own, which does not map
  // to std::errc; its values are the system's errno numbers.
  const auto& c = ec.category();
  // The category is checked because the same number can mean something else in another one.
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
    // Added before the address is looked at, so an interface without any address is still listed.
    // One with an IPv4 and an IPv6 address gets a single entry holding both.
    if (it == out.end()) it = out.insert(out.end(), Interface{{a->ifa_name}, {}});
    // getifaddrs may give an entry no address, and the family must not be read through a null
    // pointer.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // Addresses are stored in network byte order, so copying the bytes gives 127, 0, 0, 1 for
      // the loopback address.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      it->addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      it->addresses.emplace_back(b, b + 16);
    }
  }
  // Names and address bytes have been copied into `out` by now, so nothing returned points into
  // the list.
  freeifaddrs(list);
  return out;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The bytes as given: the program's text is UTF-8 wherever it runs.
  std::vector<std::string> out(argv, argv + std::max(argc, 0));
  // A process can be started with argc 0; callers may still read element 0.
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<int> InterruptSignals() {
  return {SIGINT};
}

namespace {

// Continues after a partial write until all is out. Empty text succeeds without a system call.
std::expected<void, Error> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying without progress could loop forever.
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
    // The end of input and a read error both end the wait, so a closed standard input cannot hang
    // the program. Longer lines simply take more rounds.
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
