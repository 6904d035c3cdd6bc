// The client's sockets: a packet socket bound to one interface that sends DHCP requests as
// broadcast IPv4/UDP frames from 0.0.0.0:68 and receives the UDP datagrams sent to port 68, and a
// plain UDP socket for unicast messages once the interface holds an address.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/net/ipaddr/ipaddr.h"

namespace dhcp::client {

constexpr std::uint16_t ClientPort = 68;
constexpr std::uint16_t ServerPort = 67;

class PacketConn {
 public:
  static errors::Result<PacketConn> Open(int ifindex);

  // Sends `payload` in a UDP datagram 0.0.0.0:68 -> 255.255.255.255:67 to the Ethernet broadcast.
  errors::Error Broadcast(std::span<const std::uint8_t> payload);
  // Waits until a datagram for port 68 arrives or the wake-up descriptor becomes readable.
  // Returns the UDP payload; an empty payload with no error means "woken up or not for us".
  errors::Result<std::vector<std::uint8_t>> Receive(int wakeFd);

  int fd() const { return fd_.get(); }

 private:
  fd::Fd fd_;
  int ifindex_ = 0;
};

// Sends one datagram from `src`:68 (when the interface holds it) to `dst`:67 through `ifname`.
errors::Error SendUnicast(const std::string& ifname, const ipaddr::Addr& src, const ipaddr::Addr& dst,
                          std::span<const std::uint8_t> payload);

}  // namespace dhcp::client
