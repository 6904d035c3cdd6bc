/*
 * Applies a network configuration to one Linux link and announces its address by ARP. NewIface
 * looks the link up once, and the object it makes works from that snapshot. Up waits until the
 * link runs; Configure sets addresses, the resolver file and the default route, in that order.
 * Configure ends by starting a detached thread for sendGARPs, which outlives the call and looks
 * the link up afresh for each packet. Steps already done stay in place when a later one fails.
 */
#include "pkg/image/net/iface.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/image/net/net.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/net/arp/arp.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"

namespace net {

std::function<errors::Result<std::shared_ptr<dhcp::Iface>>(const std::string&)> NewIface =
    [](const std::string& name) -> errors::Result<std::shared_ptr<dhcp::Iface>> {
  auto [link, err] = netlink::LinkByName(name);
  if (err) return {nullptr, err};
  return {std::make_shared<defaultIfaceImpl>(name, link), errors::Error()};
};

namespace {

constexpr int kGARPCount = 12;
constexpr auto kGARPFirstPause = std::chrono::milliseconds(10);

// A blank or a control character would split the entry or start a new line in the file.
bool SafeResolvToken(const std::string& s) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and be refused as if they were control characters.
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace

// Every search domain is checked before the file is opened, because O_TRUNC empties it at once. A
// refused domain therefore leaves the old content as it was.
errors::Error writeResolvConf(const std::string& path, const dhcp::InterfaceConfig& cfg) {
  std::string text;
  for (const auto& ns : cfg.DNSServers) text += strfmt::Format("nameserver %s\n", ns);
  if (!cfg.DNSSearchDomains.empty()) {
    std::string joined;
    for (const auto& d : cfg.DNSSearchDomains) {
      if (!SafeResolvToken(d)) return errors::Errorf("invalid search domain %q", d);
      joined += (joined.empty() ? "" : " ") + d;
    }
    text += strfmt::Format("search %s\n", joined);
  }
  fd::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return errors::Errorf("open %s: %w", path, errors::Errno(errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return errors::Errorf("write %s: %w", path, errors::Errno(errno));
  if (auto err = fd.Close()) return errors::Errorf("close %s: %w", path, err);
  return {};
}

errors::Error defaultIfaceImpl::Configure(const dhcp::InterfaceConfig& cfg) {
  for (const auto& a : cfg.Addresses) {
    ipaddr::Addr brd = a.IPNet.IP.Is4() ? a.IPNet.Broadcast() : ipaddr::Addr();
    if (auto err = netlink::AddrAdd(link_, a.IPNet, brd))
      return errors::Errorf("cannot configure %s on %s: %v", name_, a.IPNet, err);
  }
  if (auto err = writeResolvConf(EtcResolvConfFile, cfg))
    return errors::Errorf("could not write resolv.conf file %v", err);
  // The route comes after the addresses because the kernel refuses a gateway it cannot reach
  // through one of them. Only the first router is used; with none, existing routes stay.
  if (!cfg.Routers.empty()) {
    const ipaddr::Addr& gw = cfg.Routers[0];
    // ESRCH means that there was no default route to delete, as on a fresh link, so it must not
    // stop the set-up.
    if (auto err = netlink::RouteDelDefault(link_, gw);
        err && !errors::Is(err, errors::Errno(ESRCH)) && !errors::Is(err, errors::Errno(EEXIST)))
      return errors::Errorf("could not delete default route on interface %s: %v", name_, err);
    ipaddr::Addr src = cfg.Addresses.empty() ? ipaddr::Addr() : cfg.Addresses[0].IPNet.IP;
    const char* dst = gw.Is4() ? "0.0.0.0/0" : "::/0";
    if (auto err = netlink::RouteAddDefault(link_, gw, src))
      return errors::Errorf("could not add gateway %s for src %s dst %s to interface %s: %v", gw, src, dst, name_, err);
  }
  // The thread captures copies of the name and the configuration, since it can still be running
  // when this object and the caller's cfg are gone.
  auto [garps, err] = task::Start([name = name_, cfg] { sendGARPs(name, cfg); });
  if (err) return errors::Errorf("could not start gratuitous ARPs on %s: %w", name_, err);
  garps.detach();
  return {};
}

errors::Error defaultIfaceImpl::Down() { return netlink::LinkSetDown(link_); }

errors::Error defaultIfaceImpl::Up(std::chrono::nanoseconds timeout) {
  constexpr std::uint32_t kUpRunning = IFF_UP | IFF_RUNNING;
  // These flags date from the making of the object; a link that came up since then still goes
  // through the subscription below.
  if ((link_.Flags & kUpRunning) == kUpRunning) return {};
  auto deadline = std::chrono::steady_clock::now() + timeout;

  struct Updates {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::optional<netlink::Link>> queue;
  };
  auto updates = std::make_shared<Updates>();
  // The subscription must start before LinkSetUp. Otherwise the update that reports the link
  // running could pass unheard, and the wait would last until the deadline.
  auto [sub, err] = netlink::LinkSubscription::Start(
      [updates](std::optional<netlink::Link> l) {
        std::lock_guard<std::mutex> g(updates->mu);
        updates->queue.push_back(std::move(l));
        updates->cv.notify_all();
      },
      [](const errors::Error& e) { kvlog::Errorf("Failed to subscribe to link updates. Err %v", e); });
  if (err) return errors::Errorf("Failed to subscribe to link updates. Err %w", err);
  // Ends the subscription on every way out.
  struct Stopper {
    netlink::LinkSubscription* s;
    ~Stopper() { s->Stop(); }
  } stopper{sub.get()};

  if (auto uerr = netlink::LinkSetUp(link_)) return errors::Errorf("Failed to bring up iface %s. Err %w", name_, uerr);

  // Declared after stopper and so released before it: Stop runs without the mutex, which a
  // callback may still need to queue its update.
  std::unique_lock<std::mutex> l(updates->mu);
  for (;;) {
    while (!updates->queue.empty()) {
      auto u = std::move(updates->queue.front());
      updates->queue.pop_front();
      if (!u) return errors::New("unexpected empty link update");
      if (u->Name == name_ && (u->Flags & kUpRunning) == kUpRunning) return {};
    }
    // A timeout ends the wait only if the queue is empty, so an update that arrives right at the
    // deadline is still examined.
    if (updates->cv.wait_until(l, deadline) == std::cv_status::timeout && updates->queue.empty())
      return errors::Errorf("timedout waiting for link %s to come up", name_);
  }
}

errors::Error sendGARP(const std::string& ifname, const dhcp::InterfaceConfig& cfg) {
  auto [link, err] = netlink::LinkByName(ifname);
  if (err) return errors::Errorf("Failed get interface by name %s. Err %w", ifname, err);
  auto [client, cerr] = arp::Client::Open(link.Index);
  if (cerr) return errors::Errorf("Failed create a GARP client. Err %w", cerr);
  ipaddr::Addr ip = cfg.Addresses.empty() ? ipaddr::Addr() : cfg.Addresses[0].IPNet.IP;
  // Sender and target address are the same, which is what makes the request gratuitous: it
  // announces the address instead of asking for another host's.
  auto [pkt, perr] = arp::NewPacket(arp::OperationRequest, link.HardwareAddr, ip, arp::Broadcast, ip);
  if (perr) return errors::Errorf("Failed to create a GARP packet. Err %w", perr);
  if (auto werr = client->WriteTo(pkt, arp::Broadcast)) return errors::Errorf("Failed to send GARP packet. Err %w", werr);
  kvlog::Infof("Sent GARP packet %+v", pkt);
  // The packet is out; closing the socket cannot undo that.
  client->Close().IgnoreError();
  return {};
}

void sendGARPs(const std::string& ifname, const dhcp::InterfaceConfig& cfg) {
  auto pause = kGARPFirstPause;
  // The pauses run from 10 ms to 20480 ms. The twelfth packet leaves about 20.5 s after the first,
  // and the thread ends after one more pause, about 41 s in all. A failed send is logged and uses
  // up its turn.
  for (int i = 0; i < kGARPCount; i++, pause *= 2) {
    if (auto err = sendGARP(ifname, cfg)) kvlog::Errorf("Failed to send GARP. Err %v", err);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace net
