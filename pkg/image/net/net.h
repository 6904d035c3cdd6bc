// Guest network configuration: pairs the request's interface mapping with the guest's
// non-loopback interfaces (by increasing index), configures each statically or through a DHCP
// session, sets the TCP receive-buffer sizes, and releases the DHCP sessions again on shutdown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/net/dhcp/iface.h"

namespace net {

// Text "Interface count is less than specified interface config count".
extern const errors::Error ErrInvalidIfaceMapping;

// Resolver file (the same variable the DHCP sessions write) and TCP receive-buffer file;
// replaceable so tests point them elsewhere.
extern std::string& EtcResolvConfFile;
extern std::string TCPRecvBufFile;

// Configures the interfaces; answers each configured interface's address ("a.b.c.d/len").
// Nothing done before a failure is undone.
errors::Result<protocol::NetConfigResult> ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                         const std::vector<std::string>& searchDomains,
                                                         const std::vector<protocol::IPConfig>& mapping);

// Releases every running DHCP session (each at most once); static settings stay.
errors::Error ShutdownNet();

// Error class and message of a failure of ApplyNetConfig or ShutdownNet.
std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err);

// The configuration of a static mapping entry (name servers, search domains, "addr/len", gateway).
errors::Result<dhcp::InterfaceConfig> getStaticNetConf(const std::vector<std::string>& dnsServers,
                                                       const std::vector<std::string>& searchDomains,
                                                       const std::string& ipCidr, const std::string& gateway);

}  // namespace net
