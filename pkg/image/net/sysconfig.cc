#include "pkg/image/net/sysconfig.h"

#include <mutex>
#include <utility>

namespace net {

namespace {
// Guards the stored request and the list of DHCP sessions.
std::mutex sysNetConfigMtx;
protocol::NetConfigSpec sysNetConfig;
std::vector<std::shared_ptr<dhcp::DHCP>> dhcpList;
}

void SetSysNetConfig(const protocol::NetConfigSpec& spec) {
  // A fresh copy, sized to these lists: assigning in place would keep the capacity of the
  // largest lists ever stored. The old lists are freed after the lock is released.
  protocol::NetConfigSpec fresh = spec;
  {
    std::lock_guard<std::mutex> lock(sysNetConfigMtx);
    std::swap(sysNetConfig, fresh);
  }
}

protocol::NetConfigSpec GetSysNetConfig() {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  return sysNetConfig;
}

void AddDHCP(std::shared_ptr<dhcp::DHCP> session) {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  dhcpList.push_back(std::move(session));
}

std::vector<std::shared_ptr<dhcp::DHCP>> GetDHCPList() {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  return dhcpList;
}

std::vector<std::shared_ptr<dhcp::DHCP>> internal::takeDHCPList() {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  return std::exchange(dhcpList, {});
}

}  // namespace net
