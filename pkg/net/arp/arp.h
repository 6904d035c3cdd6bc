// ARP packets for IPv4 over Ethernet and a client that sends them on one interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/net/ipaddr/ipaddr.h"
#include "pkg/strfmt/strfmt.h"

namespace arp {

using HardwareAddr = std::vector<std::uint8_t>;
const HardwareAddr Broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

constexpr std::uint16_t OperationRequest = 1;
constexpr std::uint16_t OperationReply = 2;

struct Packet {
  std::uint16_t HardwareType = 1;       // Ethernet
  std::uint16_t ProtocolType = 0x0800;  // IPv4
  std::uint8_t HardwareAddrLength = 6;
  std::uint8_t IPLength = 4;
  std::uint16_t Operation = OperationRequest;
  HardwareAddr SenderHardwareAddr;
  ipaddr::Addr SenderIP;
  HardwareAddr TargetHardwareAddr;
  ipaddr::Addr TargetIP;

  std::vector<std::uint8_t> Marshal() const;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Packet& p);

// Fails unless both hardware addresses have six bytes and both addresses are IPv4.
errors::Result<Packet> NewPacket(std::uint16_t op, const HardwareAddr& srcHW, const ipaddr::Addr& srcIP,
                                 const HardwareAddr& dstHW, const ipaddr::Addr& dstIP);
// Parses the ARP payload of a frame (as a packet socket of type SOCK_DGRAM gives it).
errors::Result<Packet> Parse(const std::uint8_t* p, std::size_t n);

class Client {
 public:
  static errors::Result<std::unique_ptr<Client>> Open(int ifindex);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Sends the packet in an Ethernet frame to `dst`.
  errors::Error WriteTo(const Packet& p, const HardwareAddr& dst);
  errors::Error Close();

 private:
  Client(fd::Fd fd, int ifindex) : fd_(std::move(fd)), ifindex_(ifindex) {}
  fd::Fd fd_;
  int ifindex_;
};

}  // namespace arp
