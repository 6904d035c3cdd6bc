/*
 * Moves DHCP payloads between the client and the network. PacketConn works on a packet socket
 * below the IP stack, so it can send and receive before the interface has an address; it therefore
 * builds and checks the IPv4 and UDP headers itself. Open must succeed before Broadcast or Receive
 * is used. Receive also watches a caller's wake descriptor and reports a wakeup, a dropped packet
 * or a passing error alike, as an empty payload without an error. SendUnicast is independent of
 * this and uses a short-lived UDP socket.
 */
#include "pkg/net/dhcp/client/internal/conn.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/errors/errorf.h"

namespace dhcp::client {

namespace {

// Internet checksum in host byte order, so callers apply htons. sum lets a pseudo-header be added
// in. Bytes 45 10 01 give 0x4510 + 0x0100 = 0x4610, inverted 0xB9EF.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Accepts IPv4 UDP datagrams to port 68 that are not fragments; the packet socket delivers from
// the IP header on.
const sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                // protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                // flags + fragment offset
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 4, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),               // header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                // UDP destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ClientPort, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

errors::Result<PacketConn> PacketConn::Open(int ifindex) {
  PacketConn c;
  c.ifindex_ = ifindex;
  // With SOCK_DGRAM the kernel strips the link header on receipt and builds it on sending, so
  // buffers start at the IP header.
  c.fd_ = fd::Fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  if (c.fd() < 0) return {std::move(c), errors::Errno(errno)};
  sock_fprog prog{static_cast<unsigned short>(std::size(kFilter)), const_cast<sock_filter*>(kFilter)};
  // Attached before bind, so that little unfiltered traffic can queue.
  if (::setsockopt(c.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0)
    return {std::move(c), errors::Errno(errno)};
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IP);
  sll.sll_ifindex = ifindex;
  // Limits reception to this interface; until then the socket takes IPv4 packets from all of them.
  if (::bind(c.fd(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return {std::move(c), errors::Errno(errno)};
  return {std::move(c), errors::Error()};
}

errors::Error PacketConn::Broadcast(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->tos = 0x10;
  ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = htonl(INADDR_ANY);
  ip->daddr = htonl(INADDR_BROADCAST);
  // The check field is still zero from the vector's initialization, as the sum requires. The other
  // header fields must be filled in before this.
  ip->check = htons(Checksum(pkt.data(), sizeof(iphdr)));
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(ClientPort);
  udp->dest = htons(ServerPort);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  // UDP checksum over the pseudo-header (zero addresses: only protocol and length count).
  std::uint32_t pseudo = IPPROTO_UDP + static_cast<std::uint32_t>(sizeof(udphdr) + payload.size()) + 0xFFFF + 0xFFFF;
  // Covers header and payload, so it has to follow the memcpy. In one's complement arithmetic
  // 0xFFFF counts as zero.
  std::uint16_t sum = Checksum(pkt.data() + sizeof(iphdr), sizeof(udphdr) + payload.size(), pseudo);
  // In UDP over IPv4 a zero field means "no checksum", so a computed zero is sent as its
  // equivalent 0xFFFF.
  udp->check = htons(sum == 0 ? 0xFFFF : sum);

  sockaddr_ll dst{};
  dst.sll_family = AF_PACKET;
  dst.sll_protocol = htons(ETH_P_IP);
  dst.sll_ifindex = ifindex_;
  dst.sll_halen = ETH_ALEN;
  // The Ethernet broadcast address, since the server's hardware address is not known.
  std::memset(dst.sll_addr, 0xFF, ETH_ALEN);
  if (::sendto(fd(), pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
    return errors::Errno(errno);
  return {};
}

errors::Result<std::vector<std::uint8_t>> PacketConn::Receive(int wakeFd) {
  pollfd fds[2] = {{fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) {
    if (errno == EINTR) return {{}, {}};
    return {{}, errors::Errno(errno)};
  }
  // Checked first, so a wakeup takes precedence over packets still queued. The descriptor is not
  // read and stays signalled.
  if (fds[1].revents) return {{}, {}};
  // A pending socket error (POLLERR) is collected by recv below: the link going down leaves
  // ENETDOWN there, which must not end the receiving for good.
  if (!(fds[0].revents & (POLLIN | POLLERR))) {
    if (fds[0].revents & (POLLHUP | POLLNVAL)) return {{}, errors::New("dhcpv4: socket failed")};
    return {{}, {}};
  }
  // Holds the largest IPv4 packet, 65535 bytes, so recv does not truncate.
  std::vector<std::uint8_t> buf(65536);
  ssize_t n = ::recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) {
    // MSG_DONTWAIT yields EAGAIN when poll reported readiness but nothing is left to read; the
    // caller simply polls again.
    if (errno == EAGAIN || errno == EINTR || errno == ENETDOWN) return {{}, {}};
    return {{}, errors::Errno(errno)};
  }
  // Validate the headers in case the filter was not yet attached when the packet queued.
  std::size_t len = static_cast<std::size_t>(n);
  if (len < sizeof(iphdr)) return {{}, {}};
  const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
  std::size_t ihl = static_cast<std::size_t>(ip->ihl) * 4;
  std::size_t total = ntohs(ip->tot_len);
  // total may be less than len, because short Ethernet frames are padded. The mask 0x3FFF covers
  // the more-fragments bit and the offset, so first fragments are dropped too.
  if (ip->version != 4 || ihl < sizeof(iphdr) || total > len || total < ihl + sizeof(udphdr) ||
      ip->protocol != IPPROTO_UDP || (ntohs(ip->frag_off) & 0x3FFF) != 0)
    return {{}, {}};
  const auto* udp = reinterpret_cast<const udphdr*>(buf.data() + ihl);
  std::size_t ulen = ntohs(udp->len);
  // Keeps the payload range inside the packet: ulen - 8 cannot go negative, nor can the end pass
  // total.
  if (ntohs(udp->dest) != ClientPort || ulen < sizeof(udphdr) || ihl + ulen > total) return {{}, {}};
  // With ihl 20 and ulen 308 this copies bytes 28 up to 328, a payload of 300.
  return {std::vector<std::uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(ihl + sizeof(udphdr)),
                                    buf.begin() + static_cast<std::ptrdiff_t>(ihl + ulen)),
          {}};
}

errors::Error SendUnicast(const std::string& ifname, const ipaddr::Addr& src, const ipaddr::Addr& dst,
                          std::span<const std::uint8_t> payload) {
  // Also catches a lease whose ACK named no usable server.
  if (!dst.Is4()) return errors::Errorf("dhcpv4: no IPv4 server address (%v)", dst);
  fd::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errors::Errno(errno);
  // Keeps the message on the leased interface even if the routing table prefers another one.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) < 0)
    return errors::Errno(errno);
  // Lets the bind below share port 68 with another socket that also sets this option.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // If src is not IPv4 the bind is skipped, and the kernel chooses the source port as well.
  if (src.Is4()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(ClientPort);
    std::memcpy(&local.sin_addr, src.data(), 4);
    // Without the address (already removed) the kernel picks the source itself.
    (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ServerPort);
  std::memcpy(&to.sin_addr, dst.data(), 4);
  if (::sendto(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return errors::Errno(errno);
  return {};
}

}  // namespace dhcp::client
