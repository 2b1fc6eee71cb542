#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "error.hpp"
#include "probe/async.hpp"
#include "probe/ids.hpp"
#include "probe/types.hpp"
#include "wire/ipv4.hpp"
#include "wire/sip.hpp"

// The SIP ALG test: twelve probes from two local sockets to the test
// server's two SIP ports, each reply judged "clean", "rewritten" or
// "intercepted", and the verdict and NAT findings drawn from the twelve.
// Everything runs on the run's single thread.
namespace kestralux::probe {

inline constexpr std::size_t kProbeCount = 12;

using Datagram = std::vector<std::uint8_t>;
using ReplyQueue = BoundedQueue<Datagram>;

// One local UDP socket of the test with its reader: every SIP response from
// the test server's address goes to the probe waiting on the server port it
// came from; everything else is dropped. Shared by the probe tasks and the
// reader, which keeps it alive until its receive ends after close().
class sipSocket {
 public:
  static constexpr std::size_t kQueueCapacity = 16;

  sipSocket(const asio::any_io_executor& ex, const wire::IPv4& server) : conn(ex), server(server) {}

  // A fresh reply queue for the probe that is about to send to `serverPort`,
  // replacing any earlier one.
  std::shared_ptr<ReplyQueue> subscribe(std::int64_t serverPort);
  // Forgets the queue of `serverPort`; what it still holds is discarded.
  void unsubscribe(std::int64_t serverPort);

  // The bound local port.
  std::uint16_t LocalPort() const;
  // Ends the reader; later datagrams reach nobody.
  void close();

  asio::ip::udp::socket conn;
  const wire::IPv4 server;

 private:
  friend std::expected<std::shared_ptr<sipSocket>, Error> openSIP(const asio::any_io_executor&,
                                                                  const wire::IPv4&, std::uint16_t,
                                                                  const wire::IPv4&);
  asio::awaitable<void> read();

  std::map<std::int64_t, std::shared_ptr<ReplyQueue>> pending_;
};

// A socket bound to exactly `local`:`port` (0: the system chooses) with its
// reader started, or the socket layer's error.
std::expected<std::shared_ptr<sipSocket>, Error> openSIP(const asio::any_io_executor& ex,
                                                         const wire::IPv4& local,
                                                         std::uint16_t port,
                                                         const wire::IPv4& server);

// What the SIP task hands back: twelve results in fixed positions and its
// notes, or an error when the test could not be carried out at all.
struct sipOutput {
  std::vector<SIPResult> results;
  std::vector<std::string> notes;
  std::optional<Error> err;
};

// A stand-in for the system's sockets, for tests that need them to fail; the
// run itself sets none, and unset it is the real one.
struct sipTestHooks {
  // Opens each of the two sockets in place of openSIP.
  std::function<std::expected<std::shared_ptr<sipSocket>, Error>(
      const asio::any_io_executor& ex, const wire::IPv4& local, std::uint16_t port,
      const wire::IPv4& server)>
      OpenSIP;
};

// The whole SIP test. `config` must have its defaults; `runID` is the run's
// identifier. A probe that got no reply while another method on its path
// was answered is sent again on the same schedule once `lineQuiet` is raised
// (at once when it is null): "dropped" only if it still gets none. A
// cancelled run ends every wait at once and still returns the results so
// far without error; a probe whose second round it cut short stays
// "no-reply".
asio::awaitable<sipOutput> sipProbes(Context& ctx, const endpoint& server, const Config& config,
                                     const wire::IPv4& localIP, const std::string& runID,
                                     Signal* lineQuiet = nullptr, sipTestHooks hooks = {});

// Pieces of the SIP test, exposed for tests.

// One probe to its end: sent on `config`'s schedule until a reply is taken,
// the time runs out or the run is cancelled.
asio::awaitable<SIPResult> oneSIP(Context& ctx, const Config& config, sipSocket& socket,
                                  std::int64_t serverPort, const wire::SIPProbe& probe,
                                  std::span<const std::uint8_t> request);

// A reply taken for a probe, parsed once: the message, or the parser's error
// when the datagram is none (still a reply: something answered).
using SIPReply = std::expected<wire::SIPMessage, Error>;

// The next reply on `queue` before `deadline`, skipping late replies to other
// probes of this run; nothing at the deadline or on cancellation.
asio::awaitable<std::optional<SIPReply>> awaitReply(Context& ctx, ReplyQueue& queue,
                                                    Clock::time_point deadline,
                                                    const wire::SIPProbe& probe);

// For each result, whether it is "no-reply" while another method on the same
// path (local port and server port) was answered: a probe to ask again once
// the line is quiet, and "dropped" if it then still gets no reply.
std::vector<bool> dropCandidates(std::span<const SIPResult> results);

// True when `reply` carries the Call-ID of another probe of this run.
bool answersOtherProbe(const wire::SIPMessage& reply, const wire::SIPProbe& probe);

// The ACK that `reply` calls for when `probe` is an INVITE, whether or not
// the reply turns out to be the server's; empty for other methods, for a
// reply that is no SIP message and where BuildACK gives none.
std::vector<std::uint8_t> ackFor(const SIPReply& reply, const wire::SIPProbe& probe);

// Judges `reply` as the answer to `probe`, whose bytes were `sent`, and fills
// `Result`, `Seen` and `Changes` of `result`; its other fields pass through.
SIPResult classifyReply(const SIPReply& reply, std::span<const std::uint8_t> sent,
                        const wire::SIPProbe& probe, SIPResult result);

// The lines of `received` that differ from those of `sent` at the same
// position.
std::vector<Change> diffSIP(std::span<const std::uint8_t> sent,
                            std::span<const std::uint8_t> received,
                            const std::optional<probe::Seen>& seen);

// What the changed line `line` at position `index` is.
LineKind changeKind(std::string_view line, std::size_t index);

// How a changed line is named in the report: by its kind, a header by its
// name.
std::string changeLabel(std::string_view line, std::size_t index);

// The SIP verdict of the twelve results and its notes (none or
// "alt-port-blocked").
struct SIPVerdict {
  std::string verdict;
  std::vector<std::string> notes;
};
SIPVerdict sipVerdict(std::span<const SIPResult> results, std::int64_t sipPort,
                      std::int64_t altPort, bool mediaAnswered);

// sipVerdict, with the SIP test's own notes ahead of the verdict's.
SIPVerdict sipVerdictWithNotes(const sipOutput& output, std::int64_t sipPort, std::int64_t altPort,
                               bool mediaAnswered);

// Whether the NAT kept the local port, and whether it used one mapping
// towards both server ports; each absent when the results do not tell.
Mapping sipMapping(std::span<const SIPResult> results, std::int64_t sipPort, std::int64_t altPort);

}  // namespace kestralux::probe
