#include "server/datagrams.hpp"

#include "platform/platform.hpp"

#include <netinet/in.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace kestralux::server {

// What one datagram's header points at: its peer, its data and its control
// messages (the local address, and the TOS byte it arrived with or is to
// leave with).
struct Datagrams::Slot {
  sockaddr_in peer{};
  iovec iov{};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                        CMSG_SPACE(platform::kArrivalTimeSize)]{};
  in_addr local{};
  std::optional<std::uint8_t> dscp;
  std::optional<std::int64_t> arrival;
};

namespace {

// Points `header` at `slot` and `size` bytes of `data`, with room for the
// whole control message.
template <typename Slot>
void point(MessageHeader& header, Slot& slot, std::uint8_t* data, std::size_t size) {
  slot.iov = {data, size};
  header = {};
  header.msg_hdr.msg_name = &slot.peer;
  header.msg_hdr.msg_namelen = sizeof slot.peer;
  header.msg_hdr.msg_iov = &slot.iov;
  header.msg_hdr.msg_iovlen = 1;
  header.msg_hdr.msg_control = slot.control;
  header.msg_hdr.msg_controllen = sizeof slot.control;
}

// Up to `n` datagrams received into `headers` without waiting, and their
// lengths; how many, or -1 with errno when none.
int receiveMany(int fd, MessageHeader* headers, unsigned n) {
#if KX_HAVE_MMSG
  return ::recvmmsg(fd, headers, n, MSG_DONTWAIT, nullptr);
#else
  unsigned i = 0;
  for (; i < n; ++i) {
    const ssize_t r = ::recvmsg(fd, &headers[i].msg_hdr, MSG_DONTWAIT);
    if (r < 0) break;
    headers[i].msg_len = static_cast<unsigned>(r);
  }
  return i > 0 ? static_cast<int>(i) : -1;
#endif
}

// Up to `n` datagrams sent from `headers`; how many before the first the
// system refused, or -1 with errno when it refused the first.
int sendMany(int fd, MessageHeader* headers, unsigned n) {
#if KX_HAVE_MMSG
  return ::sendmmsg(fd, headers, n, MSG_DONTWAIT);
#else
  unsigned i = 0;
  for (; i < n; ++i) {
    if (::sendmsg(fd, &headers[i].msg_hdr, MSG_DONTWAIT) < 0) break;
  }
  return i > 0 ? static_cast<int>(i) : -1;
#endif
}

}  // namespace

bool UnicastDestination(std::uint32_t to, std::uint32_t local) {
  const bool multicast = (to >> 28) == 0xE;
  return to == local && !multicast && to != INADDR_BROADCAST;
}

Datagrams::Datagrams(std::size_t size)
    : size_(size),
      inData_(kBatch * size),
      outData_(kBatch * size),
      in_(kBatch),
      out_(kBatch),
      inHeaders_(kBatch),
      outHeaders_(kBatch),
      sent_(kBatch) {
  kept_.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    point(inHeaders_[i], in_[i], inData_.data() + i * size_, size_);
  }
}

Datagrams::~Datagrams() = default;

bool Datagrams::EnableDestination(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

bool Datagrams::EnableMarks(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one) == 0;
}

bool Datagrams::EnableArrivalTimes(int fd) {
  return platform::ReceiveArrivalTimes(static_cast<std::uintptr_t>(fd));
}

std::size_t Datagrams::Receive(int fd) {
  // The system wrote lengths and flags into the headers it filled last
  // time: only those need setting afresh.
  for (std::size_t i = 0; i < filled_; ++i) {
    point(inHeaders_[i], in_[i], inData_.data() + i * size_, size_);
  }
  int n;
  do {
    n = receiveMany(fd, inHeaders_.data(), kBatch);
  } while (n < 0 && errno == EINTR);
  kept_.clear();
  notUnicast_ = 0;
  filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n <= 0) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Slot& s = in_[i];
    const msghdr& h = inHeaders_[i].msg_hdr;
    if ((h.msg_flags & MSG_TRUNC) != 0 || h.msg_namelen != sizeof(sockaddr_in) ||
        s.peer.sin_family != AF_INET) {
      continue;
    }
    s.local.s_addr = INADDR_ANY;
    s.dscp.reset();
    s.arrival.reset();
    bool unicast = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        s.local = info.ipi_addr;
        unicast = UnicastDestination(ntohl(info.ipi_addr.s_addr), ntohl(info.ipi_spec_dst.s_addr));
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS &&
                 c->cmsg_len >= CMSG_LEN(1)) {
        s.dscp = static_cast<std::uint8_t>(*CMSG_DATA(c) >> 2);
      } else if (const auto at = platform::ArrivalTime(
                     c->cmsg_level, c->cmsg_type,
                     {CMSG_DATA(c), c->cmsg_len - static_cast<std::size_t>(CMSG_LEN(0))})) {
        s.arrival = at;
      }
    }
    if (!unicast) {
      ++notUnicast_;
      continue;
    }
    kept_.push_back(i);
  }
  return static_cast<std::size_t>(n);
}

Datagrams::In Datagrams::Received(std::size_t i) const {
  const std::size_t k = kept_[i];
  const Slot& s = in_[k];
  return {std::span<const std::uint8_t>(inData_.data() + k * size_, inHeaders_[k].msg_len),
          asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(s.peer.sin_addr.s_addr)),
                                  ntohs(s.peer.sin_port)),
          asio::ip::address_v4(ntohl(s.local.s_addr)), s.dscp, s.arrival};
}

std::span<std::uint8_t> Datagrams::Room() {
  return {outData_.data() + queued_ * size_, size_};
}

void Datagrams::Queue(std::size_t length, const asio::ip::udp::endpoint& to,
                      const asio::ip::address_v4& from, std::optional<std::uint8_t> dscp) {
  assert(queued_ < kBatch && length <= size_);
  Slot& s = out_[queued_];
  MessageHeader& header = outHeaders_[queued_];
  point(header, s, outData_.data() + queued_ * size_, length);
  s.peer = {};
  s.peer.sin_family = AF_INET;
  s.peer.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  s.peer.sin_port = htons(to.port());
  // Without a control message the system picks the source address and
  // the mark, as for a plain sendto.
  std::size_t used = 0;
  if (!from.is_unspecified()) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(s.control);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from.to_uint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    used += CMSG_SPACE(sizeof(in_pktinfo));
  }
  if (dscp) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(s.control + used);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int tos = *dscp << 2;
    std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
    used += CMSG_SPACE(sizeof(int));
  }
  header.msg_hdr.msg_control = used > 0 ? s.control : nullptr;
  header.msg_hdr.msg_controllen = used;
  sent_[queued_] = false;
  ++queued_;
}

void Datagrams::Send(int fd) {
  std::size_t done = 0;
  while (done < queued_) {
    const int n = sendMany(fd, outHeaders_.data() + done, static_cast<unsigned>(queued_ - done));
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer refuses the rest as well: they are lost together,
    // not one system call each while the server is busiest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    // Any other refusal loses that one datagram; the rest still go.
    for (int i = 0; i < n; ++i) sent_[done + static_cast<std::size_t>(i)] = true;
    done += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  queued_ = 0;
}

}  // namespace kestralux::server
