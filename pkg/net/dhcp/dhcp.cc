/*
 * Runs a DHCP session on one interface. NewDHCP brings the interface up, obtains a lease, applies
 * it and starts a detached loop that renews it until it expires, the server acknowledges a
 * different address or Destroy asks for a stop. The session's address doubles as its state: the
 * loop clears it on ending, and Destroy waits for that. `mutex` guards the address and `stopMu`
 * the stop flag; the lease is stored before the loop starts.
 */
#include "pkg/net/dhcp/dhcp.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/net/dhcp/client/dnssearch.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"
#include "waitFor/waitFor.h"

namespace dhcp {

// A variable, so that another maker can be assigned; NewDHCP calls whatever it holds at that
// moment.
std::function<errors::Result<std::unique_ptr<dhcp::client::Client>>(const std::string&)> NewClient =
    [](const std::string& ifname) {
      dhcp::client::ClientOptions opts;
      opts.Transmissions = 6;
      opts.FirstTimeout = std::chrono::seconds(5);
      opts.Trace = true;
      return dhcp::client::NewClient(ifname, opts);
    };

std::chrono::nanoseconds RenewRetryInterval = std::chrono::seconds(60);
std::string EtcResolvConfFile = "/etc/resolv.conf";

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDefaultLeaseSeconds = 7200;
constexpr auto kUpTimeout = std::chrono::seconds(600);
constexpr auto kDestroyTimeout = std::chrono::seconds(30);
constexpr int kResolvAttempts = 5;

}  // namespace

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Address& a) {
  strfmt::PrintFields(out, s,
                      {{"IPNet", a.IPNet}, {"PreferredLifetime", a.PreferredLifetime}, {"ValidLifetime", a.ValidLifetime}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const InterfaceConfig& c) {
  strfmt::PrintFields(out, s,
                      {{"Addresses", c.Addresses},
                       {"DNSServers", c.DNSServers},
                       {"DNSSearchDomains", c.DNSSearchDomains},
                       {"Routers", c.Routers},
                       {"NTPServers", c.NTPServers}});
}

// The identifier is the printed form of the hardware address; getDHCPNetConf sends the characters
// of that text, not the raw address bytes.
std::string internal::getClientID(const Iface& iface) {
  return netlink::HardwareAddrString(iface.GetLink().HardwareAddr);
}

// An offer needs an address, a netmask and at least one router to be accepted. DNS and NTP servers
// may be missing and then stay empty lists.
errors::Result<InterfaceConfig> internal::offerToNetConf(const dhcp::client::Message& offer) {
  InterfaceConfig cfg;
  if (!offer.YourIPAddr.Is4() || offer.YourIPAddr.IsUnspecified())
    return {{}, errors::New("ip address is null (0.0.0.0)")};
  if (!offer.GetOption(dhcp::client::OptionSubnetMask))
    return {{}, errors::New("no netmask option in response packet")};
  int bits = ipaddr::MaskBits(offer.SubnetMask());
  if (bits < 0) return {{}, errors::New("netmask extracted from response is null")};
  // A missing or malformed lease time becomes 0 here and does not fail the offer.
  cfg.Addresses.push_back(Address{ipaddr::Prefix{offer.YourIPAddr, bits}, 0, offer.IPAddressLeaseTime().value_or(0)});
  cfg.DNSServers = offer.DNS();
  // No search option is fine, but one that is present must decode to at least one name. A
  // zero-length value decodes without error and is caught by the empty check.
  if (auto* search = offer.GetOption(dhcp::client::OptionDomainSearch)) {
    auto [names, err] = dhcp::client::DecodeDomainSearch(search->Data);
    if (err) return {{}, err};
    if (names.empty()) return {{}, errors::New("dns search list is empty")};
    cfg.DNSSearchDomains = std::move(names);
  }
  cfg.Routers = offer.Router();
  if (cfg.Routers.empty()) return {{}, errors::New("no routers specified in the corresponding option")};
  cfg.NTPServers = offer.NTPServers();
  return {cfg, errors::Error()};
}

errors::Error ConfigureDNSResolvOptions(const std::string& path, int attempts) {
  // Without O_CREAT a missing file is an error and is not created; O_APPEND keeps the existing
  // content.
  fd::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.ok()) return errors::Errorf("open %s: %w", path, errors::Errno(errno));
  // The leading newline keeps the directive off the last line in case the file does not end with
  // one.
  std::string line = strfmt::Format("\noptions attempts:%d", attempts);
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return errors::Errorf("write %s: %w", path, errors::Errno(errno));
  return {};
}

DHCP::DHCP(std::string name, std::shared_ptr<Iface> iface, std::unique_ptr<dhcp::client::Client> c, Config config)
    : ifName(std::move(name)), ifaceObj(std::move(iface)), client(std::move(c)), cfg(std::move(config)) {}

std::optional<ipaddr::Prefix> DHCP::IP() const {
  // Callers get a copy made under the lock, since the renew loop clears the address from its own
  // thread.
  std::lock_guard<std::mutex> l(mutex);
  return ip;
}

void DHCP::setIP(std::optional<ipaddr::Prefix> v) {
  std::lock_guard<std::mutex> l(mutex);
  ip = std::move(v);
}

// A failed close is only logged, as the session is ending anyway. `client` stays set afterwards,
// which is why configureDHCPNw does not close again when getDHCPNetConf has failed.
void DHCP::closeClient() {
  if (!client) return;
  if (auto err = client->Close()) LOG(ERROR) << strfmt::Format("Failed to close client %v", err);
}

errors::Result<InterfaceConfig> DHCP::getDHCPNetConf() {
  std::string clientID = internal::getClientID(*ifaceObj);
  LOG(INFO) << strfmt::Format("Using DHCP Client Identifier %s", clientID);
  std::vector<dhcp::client::Option> extra = {
      dhcp::client::OptLeaseTime(cfg.LeaseTimeSeconds),
      dhcp::client::OptGeneric(dhcp::client::OptionClientIdentifier,
                               std::vector<std::uint8_t>(clientID.begin(), clientID.end())),
  };
  auto [got, err] = client->Request(extra);
  if (err) {
    closeClient();
    return {{}, errors::Errorf("%v: %w", "Failed to get dhcp address", err)};
  }
  // The configuration is built from the offer, not from the ACK.
  auto [netconf, cerr] = internal::offerToNetConf(got.Offer);
  if (cerr) {
    closeClient();
    return {{}, errors::Errorf("failed to convert offer to netconf: %w", cerr)};
  }
  // Configured servers replace the offered ones entirely. They are gathered in a separate list,
  // and a single text that does not parse fails the whole call.
  if (!cfg.DNSServers.empty()) {
    std::vector<ipaddr::Addr> servers;
    for (const auto& text : cfg.DNSServers) {
      auto a = ipaddr::Addr::Parse(text);
      if (!a) {
        closeClient();
        return {{}, errors::Annotate(errors::ErrInvalidIPAddrFormat, strfmt::Format("Invalid DNS server IP %s", text))};
      }
      servers.push_back(*a);
    }
    netconf.DNSServers = std::move(servers);
  }
  if (!cfg.DNSSearchDomains.empty()) netconf.DNSSearchDomains = cfg.DNSSearchDomains;
  // Stored only once the whole configuration is valid; renewals and the release work from this
  // copy.
  lease = std::move(got);
  return {netconf, errors::Error()};
}

errors::Result<ipaddr::Prefix> DHCP::configureDHCPNw() {
  LOG(INFO) << "setting up DHCP";
  auto [netconf, err] = getDHCPNetConf();
  if (err) return {{}, errors::Errorf("getDHCPNetConf failed for interface: %s %w", ifName, err)};
  if (netconf.Addresses.empty()) return {{}, errors::Errorf("getDHCPNetConf failed to configure ip: %s", ifName)};
  // Past this point a lease is held. A failure ends the client but keeps the lease: what was
  // applied stays (the address may even be a running session's own), and an address still on
  // the interface must not go back to the server's pool.
  if (auto cerr = ifaceObj->Configure(netconf)) {
    closeClient();
    return {{}, errors::Errorf("failed to configure interface: %s %w", ifName, cerr)};
  }
  if (auto rerr = ConfigureDNSResolvOptions(EtcResolvConfFile, kResolvAttempts)) {
    closeClient();
    return {{}, errors::Errorf("ConfigureDNSResolvOptions failed: %w", rerr)};
  }
  // offerToNetConf puts in exactly one address, so the first is the leased one.
  return {netconf.Addresses[0].IPNet, errors::Error()};
}

void DHCP::downIface() {
  // Clearing the address is what ends Destroy's wait, so it must happen even when Down fails.
  setIP(std::nullopt);
  if (auto err = ifaceObj->Down()) LOG(ERROR) << strfmt::Format("failed to bring interface down: %w", err);
}

void DHCP::renewLoop() {
  const auto D = std::chrono::seconds(cfg.LeaseTimeSeconds);
  // The time granted in the ACK counts; the requested time stands in only when the ACK has none.
  // With 7200 seconds the first renewal is due after 3600 and expiry after 7200.
  const std::chrono::nanoseconds L =
      lease.ACK.IPAddressLeaseTime() ? std::chrono::nanoseconds(std::chrono::seconds(*lease.ACK.IPAddressLeaseTime()))
                                     : std::chrono::nanoseconds(D);
  auto expiry = Clock::now() + L;
  auto renewAt = Clock::now() + L / 2;
  errors::Error lastErr;

  for (;;) {
    {
      // The lock covers only the wait. Holding it during a request would block Destroy, which
      // needs it to set the flag; a stop made meanwhile is seen on the next pass.
      std::unique_lock<std::mutex> l(stopMu);
      // Sleeps until the nearer deadline. The predicate ignores spurious wake-ups and returns at
      // once if the stop came before the wait.
      stopCv.wait_until(l, std::min(expiry, renewAt), [&] { return stopped; });
      if (stopped) break;
    }
    // Expiry is tested before renewal, so when both deadlines have passed no further request is
    // sent. The last renewal error goes into the message.
    if (Clock::now() >= expiry) {
      auto err = errors::Errorf("dhcp lease expired couldn't renew it: %w", lastErr);
      LOG(ERROR) << err.Text();
      downIface();
      closeClient();
      return;
    }
    if (Clock::now() < renewAt) continue;
    auto [ack, err] = client->RequestFromOffer(lease.Offer, {}, expiry);
    if (err) {
      lastErr = err;
      LOG(ERROR) << strfmt::Format("failed to perform dhcp request: %v", err);
      // With the default of 60 seconds, a renewal that fails 3605 seconds in is tried again at
      // 3665. Once the next try would fall after expiry, the wait above ends at expiry instead.
      renewAt = Clock::now() + RenewRetryInterval;
      continue;
    }
    LOG(INFO) << strfmt::Format("Got ack for dhcp request: %+v", ack);
    auto current = IP();
    if (!current || current->IP != ack.YourIPAddr) {
      auto merr = errors::Errorf("ip address mismatch from ack: %v", ack.YourIPAddr);
      LOG(ERROR) << merr.Text();
      // The server no longer confirms our address: stop using it, as at expiry.
      downIface();
      closeClient();
      return;
    }
    // Both deadlines start afresh from the arrival of the ACK, not from the old expiry.
    expiry = Clock::now() + L;
    renewAt = Clock::now() + L / 2;
  }

  // Stopped.
  releaseAndDown();
}

// The release goes out first, while the interface is still up and the client open. If it fails,
// the interface is taken down and the client closed all the same.
void DHCP::releaseAndDown() {
  if (auto err = client->Release(lease)) LOG(ERROR) << strfmt::Format("failed to release dhcp lease: %v", err);
  downIface();
  closeClient();
}

errors::Error DHCP::Destroy() {
  {
    // The flag is set under the lock so that the change cannot fall between the loop's check and
    // its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> l(stopMu);
    stopped = true;
  }
  stopCv.notify_all();
  // The loop is detached and cannot be joined, so its end is watched through the address. A
  // session that has already ended by expiry has none, and the condition holds at the first check.
  return waitFor::WaitFor(
      [this]() -> errors::Result<bool> {
        return {!IP().has_value(), errors::Error()};
      },
      kDestroyTimeout, std::chrono::milliseconds(1));
}

errors::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface> iface, const Config* given) {
  std::string name = iface->GetIfaceName();
  if (auto err = iface->Up(kUpTimeout)) return {nullptr, errors::Errorf("failed to bring up interface %s: %w", name, err)};
  auto [client, err] = NewClient(name);
  if (err) return {nullptr, errors::Errorf("failed to create dhcp client: %w", err)};
  // Works on a copy, so filling in the default leaves the caller's config unchanged. A lease time
  // of 0 means "not given" and becomes 7200 seconds.
  Config cfg = given ? *given : Config{};
  if (cfg.LeaseTimeSeconds == 0) cfg.LeaseTimeSeconds = kDefaultLeaseSeconds;
  auto session = std::make_shared<DHCP>(name, std::move(iface), std::move(client), std::move(cfg));
  auto [addr, cerr] = session->configureDHCPNw();
  if (cerr) return {nullptr, cerr};
  // Must precede the loop: it compares each ACK with this address, and Destroy takes a missing
  // address for a finished session.
  session->setIP(addr);
  // The loop keeps the session alive until it ends, also after the list has dropped it.
  auto [loop, terr] = task::Start([session] { session->renewLoop(); });
  if (terr) {
    // Nothing would renew the lease: end the session as a stop does.
    session->releaseAndDown();
    return {nullptr, errors::Errorf("failed to start the dhcp renew loop: %w", terr)};
  }
  loop.detach();
  return {session, errors::Error()};
}

}  // namespace dhcp
