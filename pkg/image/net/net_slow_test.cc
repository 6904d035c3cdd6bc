// Long-running behaviour against dnsmasq: renewal at half the lease time (dnsmasq's shortest lease
// is 120 s) and the complete gratuitous-ARP series (twelve packets over about 41 s).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/image/net/net.h"
#include "pkg/image/net/sysconfig.h"
#include "test/net/nettest.h"

namespace net {
namespace {

// Nothing in this program may reach the machine's own resolver file.
const auto* const resolvGuard = ::testing::AddGlobalTestEnvironment(new netnstest::ResolvConfGuard);

using namespace std::chrono_literals;
using nettest::Count;

TEST(NetApplySlow, RenewsAtHalfLeaseTimeAndSendsTwelveGARPs) {
  auto link = netnstest::NewLink(2, "10.66.0.1/24");
  filestest::TempDir dir{"pelnet"};
  std::string resolv = dir / "resolv.conf";
  filestest::WriteFile(resolv, "");
  netnstest::Dnsmasq server(*link->peer, "p0",
                            {"--dhcp-range=10.66.0.10,10.66.0.20,255.255.255.0,2m", "--dhcp-option=option:router,10.66.0.1"});
  ASSERT_TRUE(server.Started());
  int arpSock = netnstest::SocketIn(*link->peer, AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
  ASSERT_GE(arpSock, 0);

  ASSERT_TRUE(netnstest::RunInChild(*link->guest, resolv, [&] {
    TCPRecvBufFile = dir / "tcp_rmem";
    auto start = std::chrono::steady_clock::now();
    auto [res, err] = ApplyNetConfig({}, {}, {{"", "", protocol::ModeDHCP}});
    ASSERT_FALSE(err) << err.Text();
    const std::string cidr = res.IPCidr.at(0);
    std::this_thread::sleep_until(start + 50s);
    EXPECT_EQ(Count(server.Log(), "DHCPACK(p0)"), 1) << server.Log();
    std::this_thread::sleep_until(start + 75s);
    // One renewal 60 s in, for the same address.
    std::string log = server.Log();
    EXPECT_EQ(Count(log, "DHCPACK(p0)"), 2) << log;
    EXPECT_EQ(Count(log, "DHCPREQUEST(p0) " + cidr.substr(0, cidr.find('/'))), 2) << log;
    EXPECT_EQ(GetDHCPList().at(0)->IP()->String(), cidr);

    int garps = 0;
    for (const auto& p : nettest::DrainARP(arpSock))
      if (p.packet.SenderIP == p.packet.TargetIP && p.packet.SenderIP.String() == cidr.substr(0, cidr.find('/')))
        garps++;
    EXPECT_EQ(garps, 12);
    EXPECT_FALSE(ShutdownNet());
  }));
  ::close(arpSock);
  server.WaitLog("DHCPRELEASE");
  EXPECT_NE(server.Log().find("DHCPRELEASE(p0)"), std::string::npos);
}

}  // namespace
}  // namespace net
