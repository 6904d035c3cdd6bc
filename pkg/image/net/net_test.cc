// The network module against real interfaces: veth pairs between private network namespaces,
// dnsmasq as the DHCP server on the peer side, the resolver file bind-mounted privately.
#include "pkg/image/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "pkg/image/net/iface.h"
#include "pkg/image/net/sysconfig.h"
#include "pkg/net/netlink/netlink.h"
#include "test/net/nettest.h"
#include "test/task/threads.h"

namespace net {
namespace {

// Nothing in this program may reach the machine's own resolver file.
const auto* const resolvGuard = ::testing::AddGlobalTestEnvironment(new netnstest::ResolvConfGuard);

using namespace std::chrono_literals;
using netnstest::Dnsmasq;
using nettest::Count;
using nettest::ShOutput;

// Shared set-up for tests that apply a configuration inside a private guest namespace. Prepare has
// to run first: link is null until then, and InGuest dereferences it. The resolver and TCP files
// live in the temporary directory, so a test can read back what was written.
class NetApply : public ::testing::Test {
 protected:
  // Seeds the resolver file with a name server that the requests do not use. A test can then tell
  // a file that was rewritten from one that was left alone.
  void Prepare(int guestIndex, const std::string& peerAddr) {
    link = netnstest::NewLink(guestIndex, peerAddr);
    filestest::WriteFile(resolv, "nameserver 192.0.2.1\n");
  }
  // Runs `body` inside the guest namespace with the TCP buffer file pointed at a temp file.
  void InGuest(const std::function<void()>& body) {
    ASSERT_TRUE(netnstest::RunInChild(*link->guest, resolv, [&] {
      TCPRecvBufFile = tcpFile;
      body();
    }));
  }
  std::string Resolv() { return filestest::ReadFile(resolv); }

  std::unique_ptr<netnstest::Link> link;
  filestest::TempDir dir{"pelnet"};
  std::string resolv = dir / "resolv.conf";
  std::string tcpFile = dir / "tcp_rmem";
};

TEST_F(NetApply, StaticEntryConfiguresAddressRouteResolverAndSendsGARPs) {
  Prepare(2, "10.88.0.1/24");
  // Opened on the peer side before the guest is configured, so that the first announcements are
  // already captured. They wait in the socket until DrainARP reads them after the guest part has
  // ended.
  int arpSock = netnstest::SocketIn(*link->peer, AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
  ASSERT_GE(arpSock, 0);
  std::string linkText;
  ASSERT_EQ(netnstest::Run(*link->guest, {"ip", "-br", "link", "show", "eth0"}, &linkText), 0);
  std::istringstream fields(linkText);
  std::string ifname, state, guestMAC;
  // The brief output of ip has the name, the state and the hardware address as its first three
  // columns. The address is compared below with the sender of each captured packet.
  fields >> ifname >> state >> guestMAC;
  InGuest([&] {
    nettest::LogLines log;
    auto [res, err] = ApplyNetConfig({"10.88.0.53", "fd00::53"}, {"x.example", "y.example"},
                                     {{"10.88.0.5/24", "10.88.0.1", 1}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.IPCidr, std::vector<std::string>{"10.88.0.5/24"});
    EXPECT_NE(ShOutput("ip -4 addr show dev eth0").find("inet 10.88.0.5/24 brd 10.88.0.255"), std::string::npos);
    std::string route = ShOutput("ip route show default");
    EXPECT_NE(route.find("default via 10.88.0.1 dev eth0"), std::string::npos) << route;
    // The route's preferred source is the first configured address, which Configure passes along
    // with the gateway.
    EXPECT_NE(route.find("src 10.88.0.5"), std::string::npos) << route;
    EXPECT_EQ(filestest::ReadFile(tcpFile), "4096 6291456 6291456");
    EXPECT_TRUE(log.Has("Bringing up network interface eth0"));
    EXPECT_TRUE(log.Has("Successfully brought up network interface eth0"));
    EXPECT_TRUE(log.Has("Successfully configured TCP Recv Buffer size"));
    EXPECT_TRUE(GetDHCPList().empty());

    // The same address a second time: the interface holds it already (class 8).
    auto [res2, err2] = ApplyNetConfig({}, {}, {{"10.88.0.5/24", "", 1}});
    auto [type, msg] = ProtocolError(err2);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    // Adding the address is the first step of Configure, so this failure comes before the resolver
    // file, the route and the ARP thread. Only the first apply therefore sends packets, and the
    // count further down covers a single series.
    EXPECT_EQ(msg, "Failed to configure interface eth0: cannot configure eth0 on 10.88.0.5/24: file exists");

    std::this_thread::sleep_for(400ms);  // first gratuitous ARPs: 10, 20, 40, 80, 160 ms apart
    EXPECT_TRUE(log.Has("Sent GARP packet {HardwareType:1 ProtocolType:2048 HardwareAddrLength:6 IPLength:4 "
                        "Operation:1 SenderHardwareAddr:"));
    // Only the last configured interface's resolver lines remain: the second apply wrote none.
  });
  // writeResolvConf ends the search line with a newline. The options step then adds a newline of
  // its own before its text and none after it, which explains the blank line and the missing final
  // newline.
  EXPECT_EQ(Resolv(),
            "nameserver 10.88.0.53\nnameserver fd00::53\nsearch x.example y.example\n\noptions attempts:5");

  auto packets = nettest::DrainARP(arpSock);
  ::close(arpSock);
  std::vector<nettest::CapturedARP> garps;
  for (const auto& p : packets)
    if (p.packet.SenderIP.String() == "10.88.0.5" && p.packet.TargetIP == p.packet.SenderIP) garps.push_back(p);
  // Doubling pauses from 10 ms allow six sends in the ~400 ms the child lived.
  ASSERT_GE(garps.size(), 4u);
  // With pauses of 10, 20, 40, 80 and 160 ms the sends fall at about 0, 10, 30, 70, 150 and 310
  // ms, and the seventh would come at 630 ms. The bounds of 4 and 7 leave room for scheduling
  // delays on either side.
  ASSERT_LE(garps.size(), 7u);
  for (const auto& g : garps) {
    EXPECT_TRUE(g.broadcast);
    EXPECT_EQ(g.packet.Operation, arp::OperationRequest);
    EXPECT_EQ(netlink::HardwareAddrString(g.packet.SenderHardwareAddr), guestMAC);
    EXPECT_EQ(g.packet.TargetHardwareAddr, arp::Broadcast);
  }
}

// Starts with a default route on each of two interfaces and replaces the one on eth0. The old
// route must go first because the new one has the same destination and metric, and the kernel
// would answer that it exists.
TEST_F(NetApply, StaticGatewayReplacesTheInterfacesDefaultRoute) {
  Prepare(2, "10.88.0.1/24");
  netnstest::MustRun(*link->guest, {"ip", "addr", "add", "10.88.0.9/24", "dev", "eth0"});
  netnstest::MustRun(*link->guest, {"ip", "link", "set", "eth0", "up"});
  netnstest::MustRun(*link->guest, {"ip", "route", "add", "default", "via", "10.88.0.254", "dev", "eth0"});
  // Another interface's default route is not this interface's to delete.
  netnstest::AddVeth(*link, "eth1", 3, "p1", "10.89.0.1/24");
  netnstest::MustRun(*link->guest, {"ip", "addr", "add", "10.89.0.9/24", "dev", "eth1"});
  netnstest::MustRun(*link->guest, {"ip", "link", "set", "eth1", "up"});
  // The metric of 100 lets this default route stand beside the one on eth0, which has none given.
  // With equal metrics the second add would be refused.
  netnstest::MustRun(*link->guest,
                     {"ip", "route", "add", "default", "via", "10.89.0.1", "dev", "eth1", "metric", "100"});
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"10.88.0.5/24", "10.88.0.1", 1}});
    ASSERT_FALSE(err) << err.Text();
    std::string route = ShOutput("ip route show default");
    EXPECT_NE(route.find("default via 10.88.0.1 dev eth0"), std::string::npos) << route;
    EXPECT_EQ(route.find("10.88.0.254"), std::string::npos) << route;
    // The route through eth1 survives because Configure deletes default routes for its own link
    // only.
    EXPECT_NE(route.find("default via 10.89.0.1 dev eth1 metric 100"), std::string::npos) << route;
  });
}

TEST_F(NetApply, MalformedStaticAddressesAreBadRequestsAfterLinkUp) {
  Prepare(2, "10.88.0.1/24");
  InGuest([&] {
    struct Case {
      std::vector<std::string> dns;
      protocol::IPConfig entry;
    };
    // In turn: a prefix length above 32, an address without a length, a gateway with three parts,
    // and a name server with three parts. The last two have a valid interface address, so the
    // failure can come only from the value under test.
    std::vector<Case> cases = {
        {{}, {"10.88.0.5/33", "", 1}},
        {{}, {"10.88.0.5", "", 1}},
        {{}, {"10.88.0.5/24", "10.88.0", 1}},
        {{"1.2.3"}, {"10.88.0.5/24", "10.88.0.1", 1}},
    };
    // The cases share one guest, so the first one brings the link up and the later ones find it
    // running. None gets as far as Configure, which is why eth0 ends up without an address.
    for (const auto& c : cases) {
      auto [res, err] = ApplyNetConfig(c.dns, {}, {c.entry});
      auto [type, msg] = ProtocolError(err);
      EXPECT_EQ(type, protocol::ErrorTypeBadRequest) << c.entry.IPCidr << " " << err.Text();
      // The answer carries only the text of the error kind; the annotation that names the bad
      // value is not part of it.
      EXPECT_EQ(msg, "Invalid ip address format");
    }
    auto [l, lerr] = netlink::LinkByName("eth0");
    // configureStatic calls Up before it parses the entry, so the link stays up although each
    // request was refused.
    EXPECT_TRUE(l.Flags & IFF_UP);
    EXPECT_EQ(ShOutput("ip -4 addr show dev eth0").find("inet "), std::string::npos);
  });
}

TEST_F(NetApply, GatewayOutsideTheNetworkFailsWithTheKernelsReason) {
  Prepare(2, "10.88.0.1/24");
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"10.88.0.5/24", "10.66.0.1", 1}});
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    // Each level adds its own part: configureStatic names the interface, Configure describes the
    // route, and the kernel's reason comes last.
    EXPECT_EQ(msg, "Failed to configure interface eth0: could not add gateway 10.66.0.1 for src 10.88.0.5 dst "
                   "0.0.0.0/0 to interface eth0: network is unreachable");
    // Nothing is undone: the address stays, no route was added.
    EXPECT_NE(ShOutput("ip -4 addr show dev eth0").find("inet 10.88.0.5/24"), std::string::npos);
    EXPECT_EQ(ShOutput("ip route show default"), "");
  });
}

// There are two links, loopback and eth0, for two entries. Index 2 takes the first entry, the loop
// ends with j at 1, and 1 < 2 gives the mapping error after eth0 has been configured.
TEST_F(NetApply, MoreEntriesThanInterfacesConfiguresWhatExists) {
  Prepare(2, "10.88.0.1/24");
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"10.88.0.7/24", "", 1}, {"10.88.1.7/24", "", 1}});
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeBadRequest);
    EXPECT_EQ(msg, "Interface count is less than specified interface config count");
    EXPECT_NE(ShOutput("ip -4 addr show dev eth0").find("inet 10.88.0.7/24"), std::string::npos);
    EXPECT_EQ(ShOutput("ip route show default"), "");  // no gateway, no route
    // The file is written although the request fails, because the count of used entries is
    // compared only after that step.
    EXPECT_EQ(filestest::ReadFile(tcpFile), "4096 6291456 6291456");
  });
  // No name servers, no search domains: only the empty line and the options line.
  EXPECT_EQ(Resolv(), "\noptions attempts:5");
}

// With no entries the loop over the links does not run. The name server in the request has no
// effect, since the resolver file is written only while an interface is being configured.
TEST_F(NetApply, EmptyMappingOnlyWritesBufferSizes) {
  Prepare(2, "10.88.0.1/24");
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({"10.88.0.53"}, {}, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(res.IPCidr.empty());
    EXPECT_EQ(protocol::Encode(res), "{\"IPCidr\":[]}");
    EXPECT_EQ(filestest::ReadFile(tcpFile), "4096 6291456 6291456");
    // No entry asked for eth0, so it was not brought up either.
    EXPECT_FALSE(netlink::LinkByName("eth0").first.Flags & IFF_UP);
  });
  // Still the line that Prepare wrote.
  EXPECT_EQ(Resolv(), "nameserver 192.0.2.1\n");
}

// The guest has two links, at indexes 1 and 3. The loop counts up to 2, finds nothing there and
// stops, so eth0 at 3 is not reached.
TEST_F(NetApply, GapInInterfaceIndexesFails) {
  Prepare(3, "10.88.0.1/24");  // loopback at 1, nothing at 2
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"10.88.0.5/24", "", 1}});
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, "Failed to get network interface at index 2: Link not found");
  });
}

// A task that cannot start fails the request where it was needed; nothing done before is undone.
TEST_F(NetApply, TasksThatCannotStartFailTheRequest) {
  Prepare(2, "10.88.0.1/24");
  // Built with the same calls as the real error, so the expected text does not depend on how the
  // platform words EAGAIN.
  const std::string noThread = errors::Annotate(errors::Errno(EAGAIN), "failed to start a thread").Text();
  struct Case {
    int allowed;
    std::string msg;
    bool linkUp, addressed;  // what the failed request leaves behind
  };
  // The order matters. The first case fails before LinkSetUp and leaves the link down, so the
  // second still needs a subscription and spends its one thread there. If the link were already
  // running, Up would return early and that thread would serve the ARPs instead.
  const Case cases[] = {
      // The link is down: bringing it up needs the link-update subscription's task.
      {0, "Failed to bring up interface eth0: Failed to subscribe to link updates. Err " + noThread, false, false},
      // The subscription's task, then none for the gratuitous ARPs.
      {1, "Failed to configure interface eth0: could not start gratuitous ARPs on eth0: " + noThread, true, true},
  };
  InGuest([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.allowed);
      // Lives for one round of the loop, so each case starts with its own number of permitted
      // threads.
      tasktest::ThreadsRunOut threads(c.allowed);
      auto [res, err] = ApplyNetConfig({}, {}, {{"10.88.0.5/24", "", 1}});
      EXPECT_TRUE(errors::Is(err, errors::Errno(EAGAIN))) << err.Text();
      auto [type, msg] = ProtocolError(err);
      EXPECT_EQ(type, protocol::ErrorTypeSystem);
      EXPECT_EQ(msg, c.msg);
      // Exactly one refused start shows that the code gives up at the first failure and does not
      // try again.
      EXPECT_EQ(threads.failed(), 1);
      EXPECT_EQ(static_cast<bool>(netlink::LinkByName("eth0").first.Flags & IFF_UP), c.linkUp);
      EXPECT_EQ(ShOutput("ip -4 addr show dev eth0").find("inet 10.88.0.5/24") != std::string::npos, c.addressed);
    }
  });
}

// A link that is set up but has no carrier does not count as ready: Up needs IFF_UP and
// IFF_RUNNING together. Three objects are made here because each keeps the flags it saw when it
// was made.
TEST_F(NetApply, IfaceUpWaitsForRunningLink) {
  Prepare(2, "10.88.0.1/24");
  // Taking down one end of a veth pair removes the carrier from the other end.
  netnstest::MustRun(*link->peer, {"ip", "link", "set", "p0", "down"});
  InGuest([&] {
    // No carrier while the peer is down: the link never runs.
    auto [iface, err] = NewIface("eth0");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(iface->Up(300ms).Text(), "timedout waiting for link eth0 to come up");
    // Up timed out but did not undo its work: the link is still set up and lacks only the carrier.
    EXPECT_TRUE(netlink::LinkByName("eth0").first.Flags & IFF_UP);
    EXPECT_EQ(NewIface("nosuch0").second.Text(), "Link not found");
  });
  netnstest::MustRun(*link->peer, {"ip", "link", "set", "p0", "up"});
  InGuest([&] {
    auto [iface, err] = NewIface("eth0");
    ASSERT_FALSE(err) << err.Text();
    // The peer is up again, so this Up succeeds well within its 5 seconds, either from the flags
    // in its snapshot or from an update.
    EXPECT_FALSE(iface->Up(5s));
    // Already up and running when the object was made: no wait at all, even with no time.
    auto [again, err2] = NewIface("eth0");
    // A zero timeout would leave no time to wait, so success shows that the shortcut at the top of
    // Up was taken.
    EXPECT_FALSE(again->Up(0ns));
    EXPECT_FALSE(again->Down());
    EXPECT_FALSE(netlink::LinkByName("eth0").first.Flags & IFF_UP);
  });
}

// Checks writeResolvConf by itself, without a namespace: what it writes, what it refuses, and the
// mode of a file it creates.
TEST(ResolvConf, WritesServersAndSearchLineAndRefusesLineBreakingDomains) {
  filestest::TempDir dir{"pelnet"};
  const std::string path = dir / "resolv.conf";
  auto addrs = [](std::vector<std::string> texts) {
    std::vector<ipaddr::Addr> out;
    // The result of Parse is dereferenced unchecked, so the case table must hold only valid
    // addresses.
    for (const auto& t : texts) out.push_back(*ipaddr::Addr::Parse(t));
    return out;
  };
  struct Case {
    std::vector<std::string> servers, domains;
    std::string want;  // file content; empty with `refused`
    bool refused = false;
  };
  // The first four cases are written, the other four refused for a newline, a blank, a tab and a
  // NUL. The NUL case gives its length of 3, since a string made from the bare literal would end
  // after the first character. Having no servers and no domains is valid and leaves an empty file.
  std::vector<Case> cases = {
      {{"10.0.0.2", "fd00::2"}, {"a.example", "b.example"}, "nameserver 10.0.0.2\nnameserver fd00::2\nsearch a.example b.example\n"},
      {{"10.0.0.2"}, {}, "nameserver 10.0.0.2\n"},
      {{}, {}, ""},
      {{}, {"a.example", ""}, "search a.example \n"},  // harmless: nothing to refuse
      {{"10.0.0.2"}, {"a.example\nnameserver 6.6.6.6"}, "", true},
      {{"10.0.0.2"}, {"a.example options ndots:15"}, "", true},
      {{"10.0.0.2"}, {"a\texample"}, "", true},
      {{"10.0.0.2"}, {std::string("a\0b", 3)}, "", true},
  };
  for (const auto& c : cases) {
    // The old line serves both outcomes: it must be gone after a successful write and still be
    // there after a refusal.
    filestest::WriteFile(path, "old\n");
    dhcp::InterfaceConfig cfg;
    cfg.DNSServers = addrs(c.servers);
    cfg.DNSSearchDomains = c.domains;
    auto err = writeResolvConf(path, cfg);
    if (c.refused) {
      EXPECT_TRUE(err) << c.domains[0];
      EXPECT_EQ(filestest::ReadFile(path), "old\n");  // left as it was
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(filestest::ReadFile(path), c.want);
    }
  }
  // Created with 0644 when missing.
  std::string fresh = dir / "fresh";
  // The mode given to open is reduced by the umask. With 022 fixed here, 0644 stays 0644 whatever
  // the environment uses. The saved mask is put back before the first assertion, so a failure
  // cannot leak it into later tests.
  mode_t saved = ::umask(022);
  auto werr = writeResolvConf(fresh, {});
  ::umask(saved);
  ASSERT_FALSE(werr) << werr.Text();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

class NetApplyDHCP : public NetApply {
 protected:
  void SetUp() override { Prepare(2, "10.99.0.1/24"); }
  std::unique_ptr<Dnsmasq> Server(std::vector<std::string> extra) {
    // The common address range is put in front, so that each test passes only the options it is
    // about.
    extra.insert(extra.begin(), "--dhcp-range=10.99.0.10,10.99.0.20,255.255.255.0,12h");
    auto s = std::make_unique<Dnsmasq>(*link->peer, "p0", extra);
    // ASSERT_TRUE cannot be used in a function that returns a value, so this check only records a
    // failure. The tests assert Started again to stop there.
    EXPECT_TRUE(s->Started());
    return s;
  }
};

TEST_F(NetApplyDHCP, LeaseConfiguresInterfaceAndShutdownReleasesIt) {
  auto server = Server({"--dhcp-option=option:router,10.99.0.1", "--dhcp-option=option:dns-server,10.99.0.53",
                        "--dhcp-option=option:domain-search,a.example,b.example"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(res.IPCidr.size(), 1u);
    // rfind with position 0 matches only at the start. The server picks any address from .10 to
    // .20, so the test fixes the network and the prefix length but not the host part.
    EXPECT_EQ(res.IPCidr[0].rfind("10.99.0.", 0), 0u) << res.IPCidr[0];
    EXPECT_EQ(res.IPCidr[0].substr(res.IPCidr[0].size() - 3), "/24");
    EXPECT_NE(ShOutput("ip -4 addr show dev eth0").find("inet " + res.IPCidr[0]), std::string::npos);
    EXPECT_NE(ShOutput("ip route show default").find("default via 10.99.0.1 dev eth0"), std::string::npos);
    // The name server and the search domains come from the offer here, since the request names
    // none.
    EXPECT_EQ(filestest::ReadFile("/etc/resolv.conf"),
              "nameserver 10.99.0.53\nsearch a.example b.example\n\noptions attempts:5");
    // The session was listed by AddDHCP, and this list is what ShutdownNet works from.
    ASSERT_EQ(GetDHCPList().size(), 1u);

    EXPECT_FALSE(ShutdownNet());
    EXPECT_TRUE(GetDHCPList().empty());
    // The session clears its address before it takes the link down, so the link may lag.
    for (auto end = std::chrono::steady_clock::now() + 120s;
         (netlink::LinkByName("eth0").first.Flags & IFF_UP) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(netlink::LinkByName("eth0").first.Flags & IFF_UP);
    EXPECT_FALSE(ShutdownNet());  // nothing left to release
  });
  server->WaitLog("DHCPRELEASE");
  EXPECT_NE(server->Log().find("DHCPRELEASE(p0) 10.99.0."), std::string::npos) << server->Log();
  // The address must also be gone from the server's leases, not just be mentioned in a logged
  // release.
  EXPECT_EQ(server->Leases().find("10.99.0."), std::string::npos) << server->Leases();
}

// The address part of "a.b.c.d/len".
std::string AddrOf(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// A set-up that fails after its lease was obtained leaves the address where the failure found it,
// so it must not give the lease back: the server would hand out an address still in use.
TEST_F(NetApplyDHCP, SecondSetUpOfARunningSessionKeepsItsLease) {
  auto server = Server({"--dhcp-option=option:router,10.99.0.1"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    ASSERT_FALSE(err) << err.Text();
    const std::string cidr = res.IPCidr.at(0);

    // The server offers the same address again; the interface holds it already.
    auto [res2, err2] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    auto [type, msg] = ProtocolError(err2);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    // The new session got its lease and then failed in Configure at the first step, adding the
    // address that eth0 already holds.
    EXPECT_EQ(msg, "failed to configure device eth0 with dhcp: failed to configure interface: eth0 cannot configure "
                   "eth0 on " + cidr + ": file exists");
    // Still one entry: AddDHCP is reached only when NewDHCP succeeds, so the failed session did
    // not join or replace the running one.
    ASSERT_EQ(GetDHCPList().size(), 1u);
    EXPECT_EQ(GetDHCPList()[0]->IP()->String(), cidr);
    EXPECT_NE(ShOutput("ip -4 addr show dev eth0").find("inet " + cidr), std::string::npos);
    std::this_thread::sleep_for(300ms);  // time for a stray RELEASE to reach the lease file
    EXPECT_NE(server->Leases().find(AddrOf(cidr)), std::string::npos) << server->Leases();

    // The running session still releases its lease, once.
    EXPECT_FALSE(ShutdownNet());
  });
  server->WaitLog("DHCPRELEASE");
  // One release in total shows that the failed session sent none, neither at its failure nor at
  // shutdown.
  EXPECT_EQ(Count(server->Log(), "DHCPRELEASE(p0)"), 1) << server->Log();
  EXPECT_EQ(server->Log().find("unknown lease"), std::string::npos) << server->Log();
}

// Both interfaces get a lease and a router. The default route for eth1 clashes with the one
// already set for eth0, and Configure does not remove it because it belongs to another link.
TEST_F(NetApplyDHCP, SecondInterfaceFailingOnTheExistingDefaultRouteKeepsItsLease) {
  netnstest::AddVeth(*link, "eth1", 3, "p1", "10.98.0.1/24");
  // No router option: dnsmasq names itself the router of each network.
  auto server = Server({"--interface=p1", "--dhcp-range=10.98.0.10,10.98.0.20,255.255.255.0,12h"});
  ASSERT_TRUE(server->Started());
  std::string eth1Addr;
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}, {"", "", protocol::ModeDHCP}});
    ASSERT_TRUE(err);
    std::string text = err.Text();
    // The expected text stops just before the source address, because the leased address is known
    // only at run time. It is cut out of the message up to the next blank, and the remainder is
    // compared separately.
    const std::string head = "failed to configure device eth1 with dhcp: failed to configure interface: eth1 could not "
                             "add gateway 10.98.0.1 for src ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    eth1Addr = text.substr(head.size(), text.find(' ', head.size()) - head.size());
    EXPECT_EQ(text.substr(head.size() + eth1Addr.size()), " dst 0.0.0.0/0 to interface eth1: file exists");
    EXPECT_EQ(GetDHCPList().size(), 1u);  // eth0's session only
    // Nothing is undone: eth1 keeps the leased address, eth0 the default route.
    EXPECT_NE(ShOutput("ip -4 addr show dev eth1").find("inet " + eth1Addr + "/24"), std::string::npos);
    EXPECT_NE(ShOutput("ip route show default").find("default via 10.99.0.1 dev eth0"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(server->Leases().find(eth1Addr), std::string::npos) << server->Leases();
    EXPECT_FALSE(ShutdownNet());
  });
  server->WaitLog("DHCPRELEASE");
  // Only the session on eth0 was listed, so shutdown releases that lease and sends nothing for
  // eth1, which still uses its address.
  EXPECT_EQ(Count(server->Log(), "DHCPRELEASE(p0)"), 1) << server->Log();
  EXPECT_EQ(Count(server->Log(), "DHCPRELEASE(p1)"), 0) << server->Log();
  EXPECT_NE(server->Leases().find(eth1Addr), std::string::npos) << server->Leases();
}

// A session whose renew loop cannot start gives its lease back and takes the interface down.
TEST_F(NetApplyDHCP, RenewLoopThatCannotStartReleasesTheLease) {
  auto server = Server({"--dhcp-option=option:router,10.99.0.1"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    // Threads for the link-update subscription (the link is down), the client's receiving task
    // and the gratuitous ARPs; none for the renew loop.
    tasktest::ThreadsRunOut threeThreads(3);
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    EXPECT_TRUE(errors::Is(err, errors::Errno(EAGAIN))) << err.Text();
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, "failed to configure device eth0 with dhcp: failed to start the dhcp renew loop: " +
                       errors::Annotate(errors::Errno(EAGAIN), "failed to start a thread").Text());
    // The three permitted threads were used up by the earlier tasks, so the single refused start
    // is the one for the renew loop.
    EXPECT_EQ(threeThreads.failed(), 1);
    EXPECT_TRUE(GetDHCPList().empty());
    // Unlike the failures inside Configure, this one is cleaned up: the link is taken down again
    // and the lease is returned, as the server's log and lease file confirm below.
    EXPECT_FALSE(netlink::LinkByName("eth0").first.Flags & IFF_UP);
  });
  server->WaitLog("DHCPRELEASE");
  EXPECT_EQ(Count(server->Log(), "DHCPRELEASE(p0)"), 1) << server->Log();
  EXPECT_EQ(server->Leases().find("10.99.0."), std::string::npos) << server->Leases();
}

TEST_F(NetApplyDHCP, RequestNameServersOverrideOffered) {
  auto server = Server({"--dhcp-option=option:router,10.99.0.1", "--dhcp-option=option:dns-server,10.99.0.53"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({"10.99.0.54"}, {"z.example"}, {{"", "", protocol::ModeDHCP}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(ShutdownNet());
  });
  // Read after shutdown: releasing the session leaves the resolver file as it was configured.
  EXPECT_EQ(Resolv(), "nameserver 10.99.0.54\nsearch z.example\n\noptions attempts:5");
}

TEST_F(NetApplyDHCP, OfferWithoutRouterFails) {
  // Option 3 is the router option. Given without a value, it keeps dnsmasq from sending itself as
  // the default router.
  auto server = Server({"--dhcp-option=3"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, "failed to configure device eth0 with dhcp: getDHCPNetConf failed for interface: eth0 failed to "
                   "convert offer to netconf: no routers specified in the corresponding option");
    // The set-up stopped while the offer was being converted, so there is no session to list or to
    // release later.
    EXPECT_TRUE(GetDHCPList().empty());
  });
}

// The error kind decides the class: a malformed name server is a bad request here as it is for a
// static entry, although it is found only in the DHCP code.
TEST_F(NetApplyDHCP, MalformedNameServerIsBadRequest) {
  auto server = Server({"--dhcp-option=option:router,10.99.0.1"});
  ASSERT_TRUE(server->Started());
  InGuest([&] {
    auto [res, err] = ApplyNetConfig({"1.2.3"}, {}, {{"", "", protocol::ModeDHCP}});
    auto [type, msg] = ProtocolError(err);
    EXPECT_EQ(type, protocol::ErrorTypeBadRequest);
    // This text names the interface and the bad value, whereas a static entry with the same name
    // server is answered with the text of the error kind alone.
    EXPECT_EQ(msg, "getDHCPNetConf failed for interface: eth0 Invalid DNS server IP 1.2.3: Invalid ip address format");
  });
}

}  // namespace
}  // namespace net
