#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

// UDP datagrams received and sent in batches (one system call for up to
// kBatch of each where the system has recvmmsg and sendmmsg, one call per
// datagram elsewhere), each with the local address it reached, so that its
// reply leaves from that address: on a host with several addresses, a reply
// from another one is dropped by the client and by any NAT on the way.
namespace kestralux::server {

#ifndef KX_HAVE_MMSG
#error "KX_HAVE_MMSG comes with the kx_datagrams library: link it"
#elif KX_HAVE_MMSG
using MessageHeader = mmsghdr;
#else
// What recvmmsg and sendmmsg take, for systems without them.
struct MessageHeader {
  msghdr msg_hdr;
  unsigned msg_len;
};
#endif

// Whether a datagram whose header named `to`, and that the system would
// answer from `local` (IP_PKTINFO's ipi_addr and ipi_spec_dst, host order),
// was sent to one of this host's unicast addresses: for those alone the two
// are the same.
bool UnicastDestination(std::uint32_t to, std::uint32_t local);

class Datagrams {
 public:
  static constexpr std::size_t kBatch = 32;

  // Room for kBatch datagrams of up to `size` bytes each way.
  explicit Datagrams(std::size_t size);
  ~Datagrams();

  // Asks the system to tell each datagram's destination address on `fd`.
  static bool EnableDestination(int fd);

  // Asks the system to tell the mark (the TOS byte) each datagram on `fd`
  // arrived with.
  static bool EnableMarks(int fd);

  // Asks the system to tell the wall-clock time each datagram on `fd`
  // arrived (platform::ReceiveArrivalTimes).
  static bool EnableArrivalTimes(int fd);

  // Receives what is waiting on the non-blocking socket `fd`, up to kBatch
  // datagrams, without waiting for more; how many arrived (0: none, or an
  // error). Fewer than kBatch means the socket is drained. Of those, the
  // ones longer than `size` (cut short, they are not what was sent) and
  // the ones not from IPv4 are dropped, and so are the NotUnicast() ones
  // sent to a broadcast or multicast address (a reply cannot leave from
  // there, and every socket of the port gets a copy); the rest are
  // Received(0..Count()-1).
  std::size_t Receive(int fd);
  std::size_t NotUnicast() const { return notUnicast_; }

  struct In {
    std::span<const std::uint8_t> data;
    asio::ip::udp::endpoint from;
    asio::ip::address_v4 to;           // any() when the system did not say
    std::optional<std::uint8_t> dscp;  // nothing when the system did not say
    // When the system took it in: wall-clock ns since 1970; nothing when
    // the system did not say.
    std::optional<std::int64_t> arrival;
  };
  std::size_t Count() const { return kept_.size(); }
  In Received(std::size_t i) const;

  // Where the next reply is written, `size` bytes: replies are built in
  // place, not copied. At most one reply per datagram received, so there is
  // always room until Send.
  std::span<std::uint8_t> Room();

  // Queues the first `length` bytes of Room() to go to `to` from the local
  // address `from`, marked with `dscp` when given (otherwise as the socket
  // marks its datagrams).
  void Queue(std::size_t length, const asio::ip::udp::endpoint& to,
             const asio::ip::address_v4& from, std::optional<std::uint8_t> dscp = std::nullopt);

  // Sends what is queued, in as few calls as the system allows, and empties
  // the queue. A reply the system refuses is a lost datagram; Sent(i) tells
  // whether the i-th queued one went, until the next Queue.
  void Send(int fd);
  bool Sent(std::size_t i) const { return sent_[i]; }

 private:
  struct Slot;
  std::size_t size_;
  std::vector<std::uint8_t> inData_, outData_;
  std::vector<Slot> in_, out_;
  // Side by side, as recvmmsg and sendmmsg want them; each points into its slot.
  std::vector<MessageHeader> inHeaders_, outHeaders_;
  std::size_t filled_ = 0;         // headers the last receive wrote into
  std::vector<std::size_t> kept_;  // indices into in_
  std::size_t notUnicast_ = 0;
  std::size_t queued_ = 0;
  std::vector<bool> sent_;
};

}  // namespace kestralux::server
