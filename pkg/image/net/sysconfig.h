// The last network request applied successfully; read by the traceroute for its name servers.
#pragma once

#include <mutex>

#include "pkg/image/protocol/protocol.h"

namespace net {

// Guards the stored request and the list of DHCP sessions.
extern std::mutex sysNetConfigMtx;

void SetSysNetConfig(const protocol::NetConfigSpec& spec);
protocol::NetConfigSpec GetSysNetConfig();

}  // namespace net
