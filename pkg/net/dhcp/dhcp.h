// One DHCPv4 session per guest interface: link up, lease, configuration from the offer, then a
// renew loop in a task of its own until the lease expires or the session is destroyed (which
// releases the lease and takes the interface down).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/dhcp/client/client.h"
#include "pkg/net/dhcp/iface.h"
#include "pkg/net/ipaddr/ipaddr.h"

namespace dhcp {

struct Config {
  std::vector<std::string> DNSServers;        // when not empty, replace the offered ones
  std::vector<std::string> DNSSearchDomains;  // when not empty, replace the offered list
  std::uint32_t LeaseTimeSeconds = 0;         // asked for, and assumed when an ACK has none; 0 means 7200
};

// Opens the DHCPv4 client of an interface; replaceable for tests.
extern std::function<errors::Result<std::unique_ptr<dhcp::client::Client>>(const std::string& ifname)> NewClient;
// The resolver file that gets the attempts option; replaceable for tests.
extern std::string EtcResolvConfFile;
// Pause between failed renewals.
extern std::chrono::nanoseconds RenewRetryInterval;

class DHCP : public std::enable_shared_from_this<DHCP> {
 public:
  // Stops the session and waits (30 s at most) until its address is cleared. Call at most once.
  errors::Error Destroy();
  // The current address with its mask; nullopt once the session has taken the interface down.
  std::optional<ipaddr::Prefix> IP() const;

  // Use NewDHCP.
  DHCP(std::string ifName, std::shared_ptr<Iface> iface, std::unique_ptr<dhcp::client::Client> client, Config cfg);

 private:
  friend errors::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface>, const Config*);

  errors::Result<ipaddr::Prefix> configureDHCPNw();
  errors::Result<InterfaceConfig> getDHCPNetConf();
  void renewLoop();
  void downIface();
  // Releases the first lease, takes the interface down and closes the client: a stopped session.
  void releaseAndDown();
  void setIP(std::optional<ipaddr::Prefix> ip);
  void closeClient();

  const std::string ifName;
  const std::shared_ptr<Iface> ifaceObj;
  std::unique_ptr<dhcp::client::Client> client;
  dhcp::client::Lease lease;
  const Config cfg;

  mutable std::mutex mutex;  // guards ip
  std::optional<ipaddr::Prefix> ip;

  // The stop signal: set once, never reset.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;
};

// Brings the interface up, obtains a lease and configures the interface from it, then starts the
// renew loop; a loop that cannot start ends the session as a stop does, and the set-up fails.
// `cfg` may be null.
errors::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface> iface, const Config* cfg);

// Appends "\noptions attempts:N" to an existing resolver file.
errors::Error ConfigureDNSResolvOptions(const std::string& path, int attempts);

// Inside the module; declared here for its tests.
namespace internal {
// The interface's hardware address as lower-case hex pairs joined by ":".
std::string getClientID(const Iface& iface);
// The configuration an OFFER describes.
errors::Result<InterfaceConfig> offerToNetConf(const dhcp::client::Message& offer);
}  // namespace internal

}  // namespace dhcp
