// The client against a real DHCP server (dnsmasq) across a veth pair between two private
// network namespaces.
#include <gtest/gtest.h>

#include "pkg/net/dhcp/client/client.h"
#include "test/netns/netns.h"

namespace dhcpv4 {
namespace {

using netnstest::Dnsmasq;
using namespace std::chrono_literals;

struct Net {
  std::unique_ptr<netnstest::Link> link = netnstest::NewLink(2, "10.77.0.1/24");
  netnstest::TempDir dir;
  std::string resolv = dir.File("resolv.conf");
  Net() {
    netnstest::WriteFile(resolv, "");
    netnstest::MustRun(*link->guest, {"ip", "link", "set", "eth0", "up"});
  }
};

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::string HexColon(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += strfmt::Format(out.empty() ? "%02x" : ":%02x", c);
  return out;
}

TEST(DhcpClient, FullExchangeCarriesLeaseTimeAndClientIdentifier) {
  Net n;
  Dnsmasq server(*n.link->peer, "p0", {"--dhcp-range=10.77.0.10,10.77.0.20,255.255.255.0,12h",
                                       "--dhcp-option=option:router,10.77.0.1"});
  ASSERT_TRUE(server.Started());
  const std::string clientID = "0a:1b:2c:3d:4e:5f";
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto [c, err] = NewClient("eth0", ClientOptions{3, 1000ms, true});
    ASSERT_FALSE(err) << err.Text();
    auto [lease, rerr] = c->Request({OptLeaseTime(3600), OptGeneric(OptionClientIdentifier, Text(clientID))});
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(lease.Offer.Type(), MessageTypeOffer);
    EXPECT_EQ(lease.ACK.Type(), MessageTypeAck);
    EXPECT_EQ(lease.ACK.YourIPAddr, lease.Offer.YourIPAddr);
    EXPECT_EQ(lease.ACK.ServerIdentifier().String(), "10.77.0.1");
    // The server grants the shorter lease the client asked for.
    EXPECT_EQ(lease.ACK.IPAddressLeaseTime(), 3600u);
    EXPECT_TRUE(c->Close().Text() == "<nil>");
    // Closed: further exchanges fail at once.
    EXPECT_TRUE(c->Request({}).second);
  }));
  // The server stored the identifier exactly as sent: the 17 characters, no type octet.
  EXPECT_NE(server.Leases().find(HexColon(clientID)), std::string::npos) << server.Leases();
}

TEST(DhcpClient, ReleaseReachesServerAndNakFailsRequestFromOffer) {
  Net n;
  auto server = std::make_unique<Dnsmasq>(
      *n.link->peer, "p0",
      std::vector<std::string>{"--dhcp-range=10.77.0.10,10.77.0.20,255.255.255.0,12h", "--dhcp-authoritative"});
  ASSERT_TRUE(server->Started());
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto [c, err] = NewClient("eth0", ClientOptions{3, 1000ms, true});
    ASSERT_FALSE(err) << err.Text();
    // The identifier goes into the first exchange only, as the session sends it.
    auto [lease, rerr] = c->Request({OptLeaseTime(3600), OptGeneric(OptionClientIdentifier, Text("f2:c6:41:3f:5c:04"))});
    ASSERT_FALSE(rerr) << rerr.Text();
    // A renewal from the offer (without the identifier) is acknowledged with the same address.
    auto [ack, aerr] = c->RequestFromOffer(lease.Offer, {}, std::chrono::steady_clock::now() + 10s);
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_EQ(ack.YourIPAddr, lease.Offer.YourIPAddr);
    // The release is sent from the leased address, which the interface must hold.
    std::string cidr = lease.ACK.YourIPAddr.String() + "/24";
    ASSERT_EQ(std::system(("ip addr add " + cidr + " dev eth0").c_str()), 0);
    EXPECT_FALSE(c->Release(lease)) << "release";
    c->Close();
  }));
  // Wait for the server to log the release.
  for (int i = 0; i < 200 && server->Log().find("DHCPRELEASE") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(server->Log().find("DHCPRELEASE(p0) 10.77.0."), std::string::npos) << server->Log();
  EXPECT_EQ(server->Log().find("unknown lease"), std::string::npos) << server->Log();
  EXPECT_EQ(server->Leases().find("10.77.0."), std::string::npos) << server->Leases();

  // A server that does not know the offered address answers a renewal with a NAK.
  server.reset();
  Dnsmasq other(*n.link->peer, "p0", {"--dhcp-range=10.77.0.100,10.77.0.110,255.255.255.0,12h", "--dhcp-authoritative"});
  ASSERT_TRUE(other.Started());
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    Message offer;
    offer.OpCode = OpReply;
    offer.YourIPAddr = ipaddr::Addr::V4(10, 77, 0, 250);
    offer.SetOption({OptionServerIdentifier, {10, 77, 0, 1}});
    auto [c, err] = NewClient("eth0", ClientOptions{2, 1000ms, true});
    ASSERT_FALSE(err) << err.Text();
    auto [ack, aerr] = c->RequestFromOffer(offer, {}, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(errors::Is(aerr, ErrNak)) << aerr.Text();
  }));
}

TEST(DhcpClient, GivesUpAfterItsTransmissions) {
  Net n;  // no server on the other end
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto [c, err] = NewClient("eth0", ClientOptions{3, 50ms, false});
    ASSERT_FALSE(err) << err.Text();
    auto start = std::chrono::steady_clock::now();
    auto [lease, rerr] = c->Request({});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(rerr);
    EXPECT_NE(rerr.Text().find("timed out waiting for OFFER"), std::string::npos) << rerr.Text();
    EXPECT_GE(took, 350ms);  // 50 + 100 + 200 ms
    // The deadline of a request from an offer cuts its schedule short.
    Message offer;
    offer.YourIPAddr = ipaddr::Addr::V4(10, 77, 0, 9);
    start = std::chrono::steady_clock::now();
    auto [ack, aerr] = c->RequestFromOffer(offer, {}, start + 80ms);
    EXPECT_TRUE(aerr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  }));
}

TEST(DhcpClient, OpenFailsOnMissingInterface) {
  Net n;
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto [c, err] = NewClient("nosuch0", ClientOptions{});
    EXPECT_TRUE(err);
    EXPECT_EQ(c, nullptr);
  }));
}

}  // namespace
}  // namespace dhcpv4
