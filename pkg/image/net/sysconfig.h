// The last network request applied successfully; read by the traceroute for its name servers.
#pragma once

#include <memory>
#include <vector>

#include "pkg/image/protocol/protocol.h"
#include "pkg/net/dhcp/dhcp.h"

namespace net {

void SetSysNetConfig(const protocol::NetConfigSpec& spec);
protocol::NetConfigSpec GetSysNetConfig();

// The running DHCP sessions, in the order they were made.
void AddDHCP(std::shared_ptr<dhcp::DHCP> session);
std::vector<std::shared_ptr<dhcp::DHCP>> GetDHCPList();

namespace internal {
// Empties the list and returns what it held (for the shutdown).
std::vector<std::shared_ptr<dhcp::DHCP>> takeDHCPList();
}  // namespace internal

}  // namespace net
