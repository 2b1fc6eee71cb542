#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.hpp"

// The only code that differs between the systems the tool runs on. Each
// function is safe to call from any coroutine of the single run thread.
namespace kestralux::platform {

// The system and processor the program was built for, as the report names
// them: "linux" or "windows"; "amd64" for x86-64.
const char* BuildOS();
const char* BuildArch();

// Fills `out` from the system's cryptographic random source; fails with
// "random source unavailable" when the system cannot deliver.
std::expected<void, Error> RandomBytes(std::span<std::uint8_t> out);

// Keeps the system from turning an ICMP notice about an earlier datagram
// (port unreachable, network reset) into a receive error on the unconnected
// UDP socket `socket` (its native handle), so that one closed port cannot end
// the socket's reader. Linux never reports them there; Windows does unless
// told not to. Failure leaves the socket as it was.
void QuietUDPNotices(std::uintptr_t socket);

// Whether `ec`, from a send or receive on a connected UDP socket, is how the
// system reports an ICMP port-unreachable answer from the peer.
bool IsConnectionRefused(const std::error_code& ec);

// Flags for a UDP receive under which a datagram longer than the buffer
// shows as such: Linux cuts it to the buffer silently unless asked
// (MSG_TRUNC), and then reports its whole length, more than the buffer;
// Windows fails the receive with "message too long" anyway (none needed).
int TruncationFlags();

// The marks test: DSCP marks (the upper six bits of the IPv4 TOS byte) on a
// connected UDP socket's datagrams, set for what it sends and read off what
// it receives.

// A mark the system was asked to put on what one socket sends, held until
// it is destroyed, which gives back whatever the system keeps for it (on
// Windows, the socket's QoS flow). Destroy it before the socket is closed.
class OutgoingMark {
 public:
  // Asks the system to mark what `socket` (its native handle) sends with
  // `dscp`. Linux sets the TOS byte. Windows ignores that option and marks
  // only through its QoS API (qWAVE): the socket joins a flow of the voice
  // traffic type, which the system marks 56, and then the exact DSCP is
  // asked for, which only an administrator (or a member of the Network
  // Configuration Operators) is granted.
  static OutgoingMark Set(std::uintptr_t socket, std::uint8_t dscp);

  OutgoingMark() = default;
  OutgoingMark(OutgoingMark&& other) noexcept;
  OutgoingMark& operator=(OutgoingMark&& other) noexcept;
  ~OutgoingMark();

  // The DSCP the socket's datagrams leave with; nothing when the system
  // would not mark them.
  std::optional<std::uint8_t> Sent() const { return sent_; }

 private:
  void release();

  std::optional<std::uint8_t> sent_;
  std::uintptr_t socket_ = 0;
  std::uintptr_t flows_ = 0;  // Windows: the QoS handle, 0 when none
  std::uint32_t flow_ = 0;    // Windows: the socket's flow in it
};

// Asks the system to tell the mark of each datagram `socket` receives;
// false when it will not (Windows before the versions that give IPv4's TOS
// byte to WSARecvMsg, Wine).
bool ReceiveMarks(std::uintptr_t socket);

// One datagram waiting on the non-blocking `socket`, read into `buffer`,
// with the mark it arrived with when the system told it. Fails with the
// system's error: would_block when none waits, message_size when one was
// longer than the buffer (and is dropped).
struct MarkedDatagram {
  std::size_t size = 0;
  std::optional<std::uint8_t> dscp;
  // When the system took it in, after ReceiveArrivalTimes on the socket
  // (wall-clock nanoseconds since 1970); nothing when it did not tell.
  std::optional<std::int64_t> arrived;
};
std::expected<MarkedDatagram, std::error_code> ReceiveMarked(std::uintptr_t socket,
                                                             std::span<std::uint8_t> buffer);

// Asks the system to stamp each datagram the UDP socket `socket` receives
// with the wall-clock time the system took it in, told in a control
// message; false when it will not (systems other than Linux).
bool ReceiveArrivalTimes(std::uintptr_t socket);

// The arrival time that a received control message of `level` and `type`
// carrying `data` tells, in wall-clock nanoseconds since 1970; nothing when
// the message is not the one ReceiveArrivalTimes asks for. Room for it in a
// control buffer: kArrivalTimeSize bytes of data.
inline constexpr std::size_t kArrivalTimeSize = 16;
std::optional<std::int64_t> ArrivalTime(int level, int type, std::span<const std::uint8_t> data);

// A network interface as the system lists it: the names a person knows it by,
// its own name first (on Windows the adapter's friendly name, then its
// description), and its addresses (4 bytes for IPv4, 16 for IPv6).
struct Interface {
  std::vector<std::string> names;
  std::vector<std::vector<std::uint8_t>> addresses;
};

// The machine's interfaces in the system's order, or nothing when the system
// cannot list them.
std::optional<std::vector<Interface>> Interfaces();

// The command line the process was started with, as UTF-8: the program name
// as started, then each argument. `argc` and `argv` are main's. On Windows
// those are in the ANSI code page, which is UTF-8 only where the system
// honours the manifest's request for it (Windows 10 1903 and later); in any
// other code page most characters have no room (a Cyrillic server name
// arrives as question marks). So there the words are split from the system's
// UTF-16 command line, by the system's own rules; argv is used only when that
// fails. Never empty: when no program name was passed, element 0 is "".
std::vector<std::string> Arguments(int argc, char** argv);

// The signals that mean "stop": SIGINT (Ctrl+C), and on Windows SIGBREAK
// (Ctrl+Break) too.
std::vector<int> InterruptSignals();

// Writes all of `text` (UTF-8) to standard output or standard error, exactly
// as given: no line-end translation. On a Windows console it is shown as the
// characters it encodes. Fails with "write failed".
std::expected<void, Error> WriteStdout(std::string_view text);
std::expected<void, Error> WriteStderr(std::string_view text);

// Reads standard input through a 4096-byte buffer until the first line feed,
// the end of the input or a read error, and discards what it read.
void WaitForLine();

// Whether standard error is a terminal a person is watching.
bool StderrIsTerminal();

// Whether this process is the only one attached to its console window, as
// when a console program is started by a double click. Always no outside
// Windows.
bool onlyConsoleProcess();

// The rule behind onlyConsoleProcess, given the system's console process
// list call (which fills `ids` with up to `count` ids and returns how many
// processes share the console, 0 on failure): asks with room for two and
// answers yes exactly when the count is 1.
using ConsoleProcessList = std::uint32_t (*)(std::uint32_t* ids, std::uint32_t count);
bool soleConsoleProcess(ConsoleProcessList list);

}  // namespace kestralux::platform
