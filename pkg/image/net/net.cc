/*
 * Configures the guest's network interfaces from a list of mapping entries and releases the DHCP
 * sessions at shutdown. ApplyNetConfig walks the links by index and gives each non-loopback one
 * the next entry, which configureStatic or a new DHCP session carries out. Successful sessions go
 * to a shared list through AddDHCP, and ShutdownNet later takes that list to destroy them. Errors
 * keep their kind through the annotations, so ProtocolError can tell a bad request from a system
 * failure.
 */
#include "pkg/image/net/net.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/image/net/iface.h"
#include "pkg/image/net/sysconfig.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/net/dhcp/dhcp.h"
#include "pkg/net/netlink/netlink.h"
#include "pkg/strfmt/strfmt.h"

namespace net {

const errors::Error ErrInvalidIfaceMapping = errors::New("Interface count is less than specified interface config count");

// A reference, not a copy: pointing this name at another file also redirects the DHCP code.
std::string& EtcResolvConfFile = dhcp::EtcResolvConfFile;
std::string TCPRecvBufFile = "/proc/sys/net/ipv4/tcp_rmem";

namespace {

// The kernel reads the three numbers as minimum, default and maximum size in bytes; 6291456 is 6
// MiB.
const std::string tcpRecvBuf = "4096 6291456 6291456";
constexpr int kResolvAttempts = 5;
constexpr auto kUpTimeout = std::chrono::seconds(600);
constexpr std::uint32_t kDHCPLeaseSeconds = 3600;

errors::Error writeTCPRecvBuf() {
  // O_CREAT has no effect on the existing /proc entry, but it lets a test name a file that is not
  // there yet.
  fd::Fd fd(::open(TCPRecvBufFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) return errors::Errorf("open %s: %w", TCPRecvBufFile, errors::Errno(errno));
  if (::write(fd.get(), tcpRecvBuf.data(), tcpRecvBuf.size()) != static_cast<ssize_t>(tcpRecvBuf.size()))
    return errors::Errorf("write %s: %w", TCPRecvBufFile, errors::Errno(errno));
  if (auto err = fd.Close()) return errors::Errorf("close %s: %w", TCPRecvBufFile, err);
  return {};
}

// Configures one interface statically; returns its address.
errors::Result<ipaddr::Prefix> configureStatic(dhcp::Iface& iface, const std::vector<std::string>& dnsServers,
                                               const std::vector<std::string>& searchDomains,
                                               const protocol::IPConfig& entry) {
  const std::string name = iface.GetIfaceName();
  kvlog::Infof("Bringing up network interface %s", name);
  // The link is brought up before the entry is parsed, so a malformed address is reported only
  // after the link is already up.
  if (auto err = iface.Up(kUpTimeout)) return {{}, errors::Annotate(err, strfmt::Format("Failed to bring up interface %s", name))};
  kvlog::Infof("Successfully brought up network interface %s", name);
  auto [cfg, err] = getStaticNetConf(dnsServers, searchDomains, entry.IPCidr, entry.DefaultGateway);
  if (err) return {{}, err};
  kvlog::Infof("Configure network interface %s with setting %+v", name, cfg);
  if (auto cerr = iface.Configure(cfg)) return {{}, errors::Annotate(cerr, strfmt::Format("Failed to configure interface %s", name))};
  // This must follow Configure, which rewrites the resolver file from scratch and would wipe out
  // the options line.
  if (auto rerr = dhcp::ConfigureDNSResolvOptions(EtcResolvConfFile, kResolvAttempts)) return {{}, rerr};
  // Index 0 exists here because getStaticNetConf adds exactly one address whenever it succeeds.
  return {cfg.Addresses[0].IPNet, errors::Error()};
}

}  // namespace

// Values are checked in the order name servers, gateway, address, and the first bad one is
// reported. Each failure is annotated onto ErrInvalidIPAddrFormat, which ProtocolError looks for.
errors::Result<dhcp::InterfaceConfig> getStaticNetConf(const std::vector<std::string>& dnsServers,
                                                       const std::vector<std::string>& searchDomains,
                                                       const std::string& ipCidr, const std::string& gateway) {
  dhcp::InterfaceConfig cfg;
  for (const auto& text : dnsServers) {
    auto a = ipaddr::Addr::Parse(text);
    if (!a) return {{}, errors::Annotate(errors::ErrInvalidIPAddrFormat, strfmt::Format("Invalid DNS server IP %s", text))};
    cfg.DNSServers.push_back(*a);
  }
  cfg.DNSSearchDomains = searchDomains;
  // An empty gateway is valid: Routers stays empty, and Configure then leaves the routes alone.
  if (!gateway.empty()) {
    auto gw = ipaddr::Addr::Parse(gateway);
    if (!gw) return {{}, errors::Annotate(errors::ErrInvalidIPAddrFormat, strfmt::Format("Invalid Gateway IP %s", gateway))};
    cfg.Routers.push_back(*gw);
  }
  auto prefix = ipaddr::Prefix::ParseCIDR(ipCidr);
  if (!prefix)
    return {{}, errors::Annotate(errors::ErrInvalidIPAddrFormat, strfmt::Format("Invalid interface IPCidr %s", ipCidr))};
  cfg.Addresses.push_back(dhcp::Address{*prefix, 0, 0});
  return {cfg, errors::Error()};
}

errors::Result<protocol::NetConfigResult> ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                         const std::vector<std::string>& searchDomains,
                                                         const std::vector<protocol::IPConfig>& mapping) {
  auto [links, err] = netlink::LinkList();
  if (err) return {{}, errors::Annotate(err, "Failed to get network interfaces")};
  const int count = static_cast<int>(links.size());

  protocol::NetConfigResult result;
  std::size_t j = 0;
  // Indexes are tried from 1 to the number of links. With loopback at 1 and eth0 at 2, eth0 takes
  // mapping[0]. With eth0 at 3 the count is still 2, so the lookup of index 2 fails. An empty
  // mapping skips the loop.
  for (int i = 1; i <= count && j < mapping.size(); i++) {
    auto [link, lerr] = netlink::LinkByIndex(i);
    if (lerr) return {{}, errors::Annotate(lerr, strfmt::Format("Failed to get network interface at index %d", i))};
    // Loopback is passed over without advancing j, so it uses up no mapping entry.
    if (link.Flags & IFF_LOOPBACK) continue;
    auto [iface, ierr] = NewIface(link.Name);
    if (ierr) return {{}, errors::Annotate(ierr, strfmt::Format("Failed to get link by name %s", link.Name))};

    const protocol::IPConfig& entry = mapping[j];
    std::string addr;
    if (entry.Mode != protocol::ModeDHCP) {
      auto [prefix, serr] = configureStatic(*iface, dnsServers, searchDomains, entry);
      if (serr) return {{}, serr};
      addr = prefix.String();
    } else {
      dhcp::Config cfg{dnsServers, searchDomains, kDHCPLeaseSeconds};
      auto [session, derr] = dhcp::NewDHCP(iface, &cfg);
      if (derr) return {{}, errors::Annotate(derr, strfmt::Format("failed to configure device %s with dhcp", link.Name))};
      // Only a session that was set up completely is listed; one that failed in NewDHCP is not
      // left for ShutdownNet.
      AddDHCP(session);
      auto ip = session->IP();
      addr = ip ? ip->String() : "<nil>";
    }
    result.IPCidr.push_back(addr);
    j++;
  }

  // The buffer sizes are written before the count is checked, so they are set even when there are
  // more entries than interfaces.
  if (auto werr = writeTCPRecvBuf()) return {{}, errors::Annotate(werr, "Failed to configure TCP buffer size")};
  kvlog::Infof("Successfully configured TCP Recv Buffer size");
  if (j < mapping.size()) return {{}, ErrInvalidIfaceMapping};
  return {result, errors::Error()};
}

errors::Error ShutdownNet() {
  std::vector<errors::Error> errs;
  // Errors are collected instead of returned at once, so one session that fails to release does
  // not keep the others from being destroyed.
  for (const auto& session : internal::takeDHCPList())
    if (auto err = session->Destroy()) errs.push_back(err);
  if (errs.empty()) return {};
  return errors::Errorf("Failed to release ips: %v", errs);
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err) {
  return protocol::MapModuleError(err, {errors::ErrInvalidIPAddrFormat, ErrInvalidIfaceMapping});
}

}  // namespace net
