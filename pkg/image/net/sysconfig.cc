#include "pkg/image/net/sysconfig.h"

namespace net {

std::mutex sysNetConfigMtx;

namespace {
protocol::NetConfigSpec sysNetConfig;
std::vector<std::shared_ptr<dhcp::DHCP>> dhcpList;
}

void SetSysNetConfig(const protocol::NetConfigSpec& spec) {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  sysNetConfig = spec;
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

std::vector<std::shared_ptr<dhcp::DHCP>> takeDHCPList() {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  return std::exchange(dhcpList, {});
}

}  // namespace net
