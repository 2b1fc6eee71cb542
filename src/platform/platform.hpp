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
