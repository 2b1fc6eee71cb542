#include "server/datagrams.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestralux::server {

// One datagram's headers: its peer, its data, its control message (the
// local address), and what the system said of it.
struct Datagrams::Slot {
  sockaddr_in peer{};
  iovec iov{};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  mmsghdr header{};
  in_addr local{};
};

namespace {

template <typename Slot>
void point(Slot& s, std::uint8_t* data, std::size_t size) {
  s.iov = {data, size};
  s.header = {};
  s.header.msg_hdr.msg_name = &s.peer;
  s.header.msg_hdr.msg_namelen = sizeof s.peer;
  s.header.msg_hdr.msg_iov = &s.iov;
  s.header.msg_hdr.msg_iovlen = 1;
  s.header.msg_hdr.msg_control = s.control;
  s.header.msg_hdr.msg_controllen = sizeof s.control;
}

}  // namespace

Datagrams::Datagrams(std::size_t size)
    : size_(size), inData_(kBatch * size), outData_(kBatch * size), in_(kBatch), out_(kBatch) {
  kept_.reserve(kBatch);
}

Datagrams::~Datagrams() = default;

bool Datagrams::EnableDestination(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

std::size_t Datagrams::Receive(int fd) {
  // recvmmsg wants the headers side by side.
  mmsghdr headers[kBatch];
  for (std::size_t i = 0; i < kBatch; ++i) {
    point(in_[i], inData_.data() + i * size_, size_);
    headers[i] = in_[i].header;
  }
  int n;
  do {
    n = ::recvmmsg(fd, headers, kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  kept_.clear();
  if (n <= 0) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Slot& s = in_[i];
    s.header = headers[i];
    const msghdr& h = s.header.msg_hdr;
    if ((h.msg_flags & MSG_TRUNC) != 0 || h.msg_namelen != sizeof(sockaddr_in) ||
        s.peer.sin_family != AF_INET) {
      continue;
    }
    s.local.s_addr = INADDR_ANY;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        s.local = info.ipi_addr;
      }
    }
    kept_.push_back(i);
  }
  return static_cast<std::size_t>(n);
}

Datagrams::In Datagrams::Received(std::size_t i) const {
  const std::size_t k = kept_[i];
  const Slot& s = in_[k];
  return {std::span<const std::uint8_t>(inData_.data() + k * size_, s.header.msg_len),
          asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(s.peer.sin_addr.s_addr)),
                                  ntohs(s.peer.sin_port)),
          asio::ip::address_v4(ntohl(s.local.s_addr))};
}

void Datagrams::Queue(std::span<const std::uint8_t> reply, const asio::ip::udp::endpoint& to,
                      const asio::ip::address_v4& from) {
  if (queued_ == kBatch || reply.size() > size_) return;
  Slot& s = out_[queued_];
  std::uint8_t* data = outData_.data() + queued_ * size_;
  std::memcpy(data, reply.data(), reply.size());
  point(s, data, reply.size());
  s.peer = {};
  s.peer.sin_family = AF_INET;
  s.peer.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  s.peer.sin_port = htons(to.port());
  if (from.is_unspecified()) {
    // The system picks the source address, as for a plain sendto.
    s.header.msg_hdr.msg_control = nullptr;
    s.header.msg_hdr.msg_controllen = 0;
  } else {
    cmsghdr* c = CMSG_FIRSTHDR(&s.header.msg_hdr);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from.to_uint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ++queued_;
}

void Datagrams::Send(int fd) {
  mmsghdr headers[kBatch];
  for (std::size_t i = 0; i < queued_; ++i) headers[i] = out_[i].header;
  std::size_t done = 0;
  while (done < queued_) {
    const int n =
        ::sendmmsg(fd, headers + done, static_cast<unsigned>(queued_ - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The first datagram the system refused is lost; the rest still go.
    done += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  queued_ = 0;
}

}  // namespace kestralux::server
