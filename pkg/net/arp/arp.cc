/*
 * Builds, encodes and decodes ARP messages for IPv4 over Ethernet, and sends them through a packet
 * socket bound to one interface. NewPacket checks the address sizes, Marshal writes the fields in
 * wire order, and Parse reads them back from the same fixed offsets. A Client comes from Open, and
 * its WriteTo marshals a packet and leaves the Ethernet header to the kernel.
 */
#include "pkg/net/arp/arp.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace arp {
namespace {

// Joins the bytes as two-digit hex with colons, so 02, 0a, ff gives "02:0a:ff"; an empty address
// gives an empty string.
std::string HW(const HardwareAddr& hw) {
  std::string s;
  for (std::size_t i = 0; i < hw.size(); i++) s += strfmt::Format(i ? ":%02x" : "%02x", hw[i]);
  return s;
}

}  // namespace

// Writes the addresses at whatever size they have and does not compare them with the two length
// fields. Six-byte hardware and four-byte IP addresses give 8 + 2 * (6 + 4) = 28 bytes, the size
// Parse expects.
std::vector<std::uint8_t> Packet::Marshal() const {
  std::vector<std::uint8_t> b;
  // High byte first, as network order requires: 0x0800 becomes 08 00.
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  u16(HardwareType);
  u16(ProtocolType);
  b.push_back(HardwareAddrLength);
  b.push_back(IPLength);
  u16(Operation);
  b.insert(b.end(), SenderHardwareAddr.begin(), SenderHardwareAddr.end());
  b.insert(b.end(), SenderIP.data(), SenderIP.data() + SenderIP.size());
  b.insert(b.end(), TargetHardwareAddr.begin(), TargetHardwareAddr.end());
  b.insert(b.end(), TargetIP.data(), TargetIP.data() + TargetIP.size());
  return b;
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Packet& p) {
  strfmt::PrintFields(out, s,
                      {{"HardwareType", p.HardwareType},
                       {"ProtocolType", p.ProtocolType},
                       {"HardwareAddrLength", p.HardwareAddrLength},
                       {"IPLength", p.IPLength},
                       {"Operation", p.Operation},
                       {"SenderHardwareAddr", HW(p.SenderHardwareAddr)},
                       {"SenderIP", p.SenderIP},
                       {"TargetHardwareAddr", HW(p.TargetHardwareAddr)},
                       {"TargetIP", p.TargetIP}});
}

errors::Result<Packet> NewPacket(std::uint16_t op, const HardwareAddr& srcHW, const ipaddr::Addr& srcIP,
                                 const HardwareAddr& dstHW, const ipaddr::Addr& dstIP) {
  // Checked here because Marshal would encode a wrong size without complaint and shift every field
  // after it.
  if (srcHW.size() != 6 || dstHW.size() != 6) return {{}, errors::New("invalid hardware address")};
  if (!srcIP.Is4() || !dstIP.Is4()) return {{}, errors::New("invalid IPv4 address")};
  // The type and length fields keep their defaults, which match the sizes just checked.
  Packet p;
  p.Operation = op;
  p.SenderHardwareAddr = srcHW;
  p.SenderIP = srcIP;
  p.TargetHardwareAddr = dstHW;
  p.TargetIP = dstIP;
  return {p, errors::Error()};
}

errors::Result<Packet> Parse(const std::uint8_t* b, std::size_t n) {
  Packet p;
  // Must come before the first read of b. Longer input is accepted and the rest ignored, since
  // short Ethernet frames carry padding after the message.
  if (n < 28) return {p, errors::New("arp: packet too short")};
  p.HardwareType = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  p.ProtocolType = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  p.HardwareAddrLength = b[4];
  p.IPLength = b[5];
  p.Operation = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  // The offsets below hold only for these two lengths. On this error the returned packet has its
  // header fields set but no addresses.
  if (p.HardwareAddrLength != 6 || p.IPLength != 4) return {p, errors::New("arp: not IPv4 over Ethernet")};
  p.SenderHardwareAddr.assign(b + 8, b + 14);
  p.SenderIP = ipaddr::Addr::FromBytes(b + 14, 4);
  p.TargetHardwareAddr.assign(b + 18, b + 24);
  p.TargetIP = ipaddr::Addr::FromBytes(b + 24, 4);
  return {p, errors::Error()};
}

errors::Result<std::unique_ptr<Client>> Client::Open(int ifindex) {
  // With SOCK_DGRAM the kernel adds and strips the link header, so only the ARP message passes
  // through this socket. The protocol is given in network byte order.
  fd::Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (!fd.ok()) return {nullptr, errors::Errno(errno)};
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ARP);
  sll.sll_ifindex = ifindex;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return {nullptr, errors::Errno(errno)};
  // The constructor is private, so std::make_unique could not call it.
  return {std::unique_ptr<Client>(new Client(std::move(fd), ifindex)), errors::Error()};
}

errors::Error Client::WriteTo(const Packet& p, const HardwareAddr& dst) {
  if (!fd_.ok()) return errors::Errno(EBADF);
  // The copy into sll_addr below reads exactly ETH_ALEN bytes, so a shorter dst would be read past
  // its end.
  if (dst.size() != ETH_ALEN) return errors::New("invalid hardware address");
  std::vector<std::uint8_t> b = p.Marshal();
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifindex_;
  to.sll_halen = ETH_ALEN;
  // This is the frame's destination and is independent of the packet's TargetHardwareAddr, so a
  // packet that names one host can still be broadcast.
  std::memcpy(to.sll_addr, dst.data(), ETH_ALEN);
  if (::sendto(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return errors::Errno(errno);
  return {};
}

errors::Error Client::Close() { return fd_.Close(); }

}  // namespace arp
