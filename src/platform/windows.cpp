// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

// After the two above, whose types they use.
#include <bcrypt.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <asio/error.hpp>

#include "platform/platform.hpp"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace kestralux::platform {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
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

int TruncationFlags() {
  return 0;
}

bool IsConnectionRefused(const std::error_code& ec) {
  // A connected UDP socket on Windows reports the ICMP answer as a reset.
  // Asio reports socket errors in a category of its own; its values are the
  // system's error numbers.
  const auto& c = ec.category();
  const bool system = c == asio::system_category() || c == std::system_category();
  return system && (ec.value() == WSAECONNREFUSED || ec.value() == WSAECONNRESET);
}

namespace {

// qWAVE (qos2.h), loaded at run time: Windows Server installs it only as an
// optional feature, and a program that imported it would not start at all
// there. MinGW-w64's qos2.h lacks QOS_FLOWID and QOS_NON_ADAPTIVE_FLOW, so
// the few declarations used are written here, as Microsoft documents them.
using QosFlowId = ULONG;
struct QosVersion {
  USHORT MajorVersion;
  USHORT MinorVersion;
};
constexpr DWORD kQosNonAdaptiveFlow = 0x00000002;
constexpr int kQosTrafficTypeVoice = 4;      // QOS_TRAFFIC_TYPE
constexpr int kQosSetOutgoingDSCPValue = 2;  // QOS_SET_FLOW

struct QWave {
  BOOL(WINAPI* create)(QosVersion*, HANDLE*) = nullptr;
  BOOL(WINAPI* close)(HANDLE) = nullptr;
  BOOL(WINAPI* add)(HANDLE, SOCKET, sockaddr*, int, DWORD, QosFlowId*) = nullptr;
  BOOL(WINAPI* remove)(HANDLE, SOCKET, QosFlowId, DWORD) = nullptr;
  BOOL(WINAPI* set)(HANDLE, QosFlowId, int, ULONG, void*, DWORD, OVERLAPPED*) = nullptr;
};

template <typename F>
void find(HMODULE dll, const char* name, F& f) {
  f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

const QWave* qwave() {
  static const QWave loaded = [] {
    QWave q;
    const HMODULE dll = LoadLibraryExW(L"qwave.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return q;
    find(dll, "QOSCreateHandle", q.create);
    find(dll, "QOSCloseHandle", q.close);
    find(dll, "QOSAddSocketToFlow", q.add);
    find(dll, "QOSRemoveSocketFromFlow", q.remove);
    find(dll, "QOSSetFlow", q.set);
    return q;
  }();
  const QWave& q = loaded;
  return q.create && q.close && q.add && q.remove && q.set ? &q : nullptr;
}

// What the system marks a flow of the voice traffic type with.
constexpr std::uint8_t kVoiceTrafficDSCP = 56;

}  // namespace

OutgoingMark OutgoingMark::Set(std::uintptr_t socket, std::uint8_t dscp) {
  OutgoingMark mark;
  mark.socket_ = socket;
  dscp &= 0x3F;
  // Unmarked is what every socket sends already.
  if (dscp == 0) {
    mark.sent_ = 0;
    return mark;
  }
  const QWave* q = qwave();
  if (q == nullptr) return mark;
  QosVersion version{1, 0};
  HANDLE handle = nullptr;
  if (!q->create(&version, &handle)) return mark;
  QosFlowId flow = 0;
  if (!q->add(handle, static_cast<SOCKET>(socket), nullptr, kQosTrafficTypeVoice,
              kQosNonAdaptiveFlow, &flow)) {
    q->close(handle);
    return mark;
  }
  mark.flows_ = reinterpret_cast<std::uintptr_t>(handle);
  mark.flow_ = flow;
  mark.sent_ = kVoiceTrafficDSCP;
  DWORD value = dscp;
  if (q->set(handle, flow, kQosSetOutgoingDSCPValue, sizeof value, &value, 0, nullptr)) {
    mark.sent_ = dscp;
  }
  return mark;
}

OutgoingMark::OutgoingMark(OutgoingMark&& other) noexcept
    : sent_(std::exchange(other.sent_, std::nullopt)),
      socket_(other.socket_),
      flows_(std::exchange(other.flows_, 0)),
      flow_(other.flow_) {}

OutgoingMark& OutgoingMark::operator=(OutgoingMark&& other) noexcept {
  if (this != &other) {
    release();
    sent_ = std::exchange(other.sent_, std::nullopt);
    socket_ = other.socket_;
    flows_ = std::exchange(other.flows_, 0);
    flow_ = other.flow_;
  }
  return *this;
}

OutgoingMark::~OutgoingMark() {
  release();
}

void OutgoingMark::release() {
  if (flows_ == 0) return;
  const QWave* q = qwave();
  const auto handle = reinterpret_cast<HANDLE>(flows_);
  q->remove(handle, static_cast<SOCKET>(socket_), flow_, 0);
  q->close(handle);
  flows_ = 0;
}

bool ReceiveMarks(std::uintptr_t socket) {
  const DWORD one = 1;
  return setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, IP_RECVTOS,
                    reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

// The stream's echoes are the test server's, which runs on Linux only.
bool ReceiveArrivalTimes(std::uintptr_t) {
  return false;
}

std::optional<std::int64_t> ArrivalTime(int, int, std::span<const std::uint8_t>) {
  return std::nullopt;
}

std::expected<MarkedDatagram, std::error_code> ReceiveMarked(std::uintptr_t socket,
                                                             std::span<std::uint8_t> buffer) {
  const auto s = static_cast<SOCKET>(socket);
  const auto fail = [](int code) {
    return std::unexpected(std::error_code(code, asio::error::get_system_category()));
  };
  // WSARecvMsg is an extension of the socket's provider, found through it.
  LPFN_WSARECVMSG recvMsg = nullptr;
  GUID id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg, sizeof recvMsg,
               &returned, nullptr, nullptr) != 0 ||
      recvMsg == nullptr) {
    return fail(WSAGetLastError());
  }
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(INT))]{};
  sockaddr_in from{};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = {sizeof control, control};
  DWORD size = 0;
  if (recvMsg(s, &msg, &size, nullptr, nullptr) != 0) return fail(WSAGetLastError());
  if ((msg.dwFlags & MSG_TRUNC) != 0) return fail(WSAEMSGSIZE);
  MarkedDatagram d{size, std::nullopt, std::nullopt};
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= WSA_CMSG_LEN(1)) {
      d.dscp =
          static_cast<std::uint8_t>(*reinterpret_cast<const unsigned char*>(WSA_CMSG_DATA(c)) >> 2);
    }
  }
  return d;
}

std::optional<std::vector<Interface>> Interfaces() {
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR) return std::nullopt;

  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
       a = a->Next) {
    // People know an adapter by its friendly name ("Ethernet", or a tunnel's
    // own name) and by its description ("WireGuard Tunnel"); either may say
    // that it is a tunnel.
    Interface i;
    i.names = {utf8(a->FriendlyName), utf8(a->Description)};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        i.addresses.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        i.addresses.emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int count = 0;
  if (wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count); words != nullptr) {
    for (int i = 0; i < count; ++i) out.push_back(utf8(words[i]));
    LocalFree(words);
  } else {
    out.assign(argv, argv + std::max(argc, 0));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<int> InterruptSignals() {
  return {SIGINT, SIGBREAK};
}

namespace {

std::expected<void, Error> writeHandle(DWORD which, std::string_view text) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::unexpected(Error{"write failed"});
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) {
    // A console shows UTF-16; bytes written as they are would show in the
    // console's code page, with every non-ASCII character garbled.
    if (text.empty()) return {};
    const int wide =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), wide);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD written = 0;
      if (WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) == 0 ||
          written == 0) {
        return std::unexpected(Error{"write failed"});
      }
      rest.remove_prefix(written);
    }
    return {};
  }
  // A file or pipe gets the bytes unchanged: no CR before LF.
  while (!text.empty()) {
    DWORD written = 0;
    if (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 ||
        written == 0) {
      return std::unexpected(Error{"write failed"});
    }
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::expected<void, Error> WriteStdout(std::string_view text) {
  return writeHandle(STD_OUTPUT_HANDLE, text);
}

std::expected<void, Error> WriteStderr(std::string_view text) {
  return writeHandle(STD_ERROR_HANDLE, text);
}

void WaitForLine() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[4096];
  while (true) {
    DWORD n = 0;
    if (ReadFile(in, buf, sizeof buf, &n, nullptr) == 0 || n == 0) return;
    if (std::memchr(buf, '\n', n) != nullptr) return;
  }
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool onlyConsoleProcess() {
  // Looked up at run time: the program must start on systems without it.
  static const auto list = [] {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 == nullptr
               ? nullptr
               : reinterpret_cast<DWORD(WINAPI*)(LPDWORD, DWORD)>(
                     reinterpret_cast<void*>(GetProcAddress(kernel32, "GetConsoleProcessList")));
  }();
  if (list == nullptr) return false;
  return soleConsoleProcess([](std::uint32_t* ids, std::uint32_t count) -> std::uint32_t {
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
    return list(reinterpret_cast<LPDWORD>(ids), count);
  });
}

}  // namespace kestralux::platform
