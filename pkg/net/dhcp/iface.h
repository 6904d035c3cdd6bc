// What is applied to one guest interface, and the seam through which the DHCP session and the
// network module reach an interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/ipaddr/ipaddr.h"
#include "pkg/net/netlink/netlink.h"
#include "pkg/strfmt/strfmt.h"

namespace dhcp {

struct Address {
  ipaddr::Prefix IPNet;
  std::uint32_t PreferredLifetime = 0;
  std::uint32_t ValidLifetime = 0;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Address& a);

struct InterfaceConfig {
  std::vector<Address> Addresses;
  std::vector<ipaddr::Addr> DNSServers;
  std::vector<std::string> DNSSearchDomains;
  std::vector<ipaddr::Addr> Routers;
  std::vector<ipaddr::Addr> NTPServers;  // filled from DHCP, applied nowhere
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const InterfaceConfig& c);

class Iface {
 public:
  virtual ~Iface() = default;
  // Applies addresses, resolver file and default route, then starts the gratuitous ARPs.
  virtual errors::Error Configure(const InterfaceConfig& cfg) = 0;
  virtual errors::Error Down() = 0;
  virtual std::string GetIfaceName() const = 0;
  virtual netlink::Link GetLink() const = 0;
  // Brings the link up and waits until it is up and running, at most `timeout`.
  virtual errors::Error Up(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace dhcp
