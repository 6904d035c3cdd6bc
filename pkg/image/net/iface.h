// The default implementation of the interface seam over the routing socket, and the hook that
// makes interface objects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/net/dhcp/iface.h"
#include "pkg/net/netlink/netlink.h"

namespace net {

// Makes the interface object of a named interface; replaceable for tests.
extern std::function<errors::Result<std::shared_ptr<dhcp::Iface>>(const std::string& name)> NewIface;

class defaultIfaceImpl : public dhcp::Iface {
 public:
  defaultIfaceImpl(std::string name, netlink::Link link) : name_(std::move(name)), link_(std::move(link)) {}

  errors::Error Configure(const dhcp::InterfaceConfig& cfg) override;
  errors::Error Down() override;
  std::string GetIfaceName() const override { return name_; }
  netlink::Link GetLink() const override { return link_; }
  errors::Error Up(std::chrono::nanoseconds timeout) override;

 private:
  std::string name_;
  netlink::Link link_;  // as reported when the object was made
};

// Writes the resolver file from scratch: name servers, then the search list when not empty.
errors::Error writeResolvConf(const std::string& path, const dhcp::InterfaceConfig& cfg);

// Twelve gratuitous ARPs for the configuration's first address, with doubling pauses from 10 ms.
void sendGARPs(const std::string& ifname, const dhcp::InterfaceConfig& cfg);
errors::Error sendGARP(const std::string& ifname, const dhcp::InterfaceConfig& cfg);

}  // namespace net
