// The client against a real DHCP server (dnsmasq) across a veth pair between two private
// network namespaces.
#include "pkg/net/dhcp/client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test/netns/netns.h"
#include "test/task/threads.h"

namespace dhcp::client {
namespace {

using netnstest::Dnsmasq;
using namespace std::chrono_literals;

struct Net {
  std::unique_ptr<netnstest::Link> link = netnstest::NewLink(2, "10.77.0.1/24");
  filestest::TempDir dir{"pelnet"};
  std::string resolv = dir / "resolv.conf";
  Net() {
    filestest::WriteFile(resolv, "");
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
    EXPECT_FALSE(c->Close());
  }));
  // Wait for the server to log the release.
  server->WaitLog("DHCPRELEASE");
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

// A UDP socket on the server port of the peer's interface, made in the peer namespace.
int ServerSocket(const netnstest::Namespace& peer, const std::string& ifname) {
  int fd = netnstest::SocketIn(peer, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(67);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BroadcastToClient(int fd, const Message& m) {
  auto wire = m.Encode();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(68);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ASSERT_EQ(::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(wire.size()));
}

// A scripted server answers a REQUEST first with a reply of another transaction, which no
// exchange waits for, and then with a NAK whose message carries a line feed.
TEST(DhcpClient, TracesRepliesNoExchangeWaitsForAndEscapesTheNakMessage) {
  Net n;
  int server = ServerSocket(*n.link->peer, n.link->peerIf);
  ASSERT_GE(server, 0) << std::strerror(errno);
  const std::string trace = n.dir / "trace";
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    int saved = ::dup(2);
    int out = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, 2);
    std::uint32_t xid = 0;
    std::thread responder([&] {
      pollfd p{server, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      std::uint8_t buf[1500];
      ssize_t len = ::recv(server, buf, sizeof buf, 0);
      ASSERT_GT(len, 0);
      auto [req, err] = Decode(std::span(buf, static_cast<std::size_t>(len)));
      ASSERT_FALSE(err) << err.Text();
      xid = req.TransactionID;
      Message stray = req;
      stray.OpCode = OpReply;
      stray.Options.clear();
      stray.TransactionID = xid + 1;
      stray.SetOption({OptionDHCPMessageType, {MessageTypeOffer}});
      BroadcastToClient(server, stray);
      Message nak = stray;
      nak.TransactionID = xid;
      nak.SetOption({OptionDHCPMessageType, {MessageTypeNak}});
      nak.SetOption({OptionServerIdentifier, {10, 77, 0, 1}});
      nak.SetOption({OptionMessage, Text("wrong\nI1216 forged line")});
      std::this_thread::sleep_for(50ms);  // the stray reply first
      BroadcastToClient(server, nak);
    });
    auto [c, err] = NewClient("eth0", ClientOptions{2, 2000ms, true});
    ASSERT_FALSE(err) << err.Text();
    Message offer;
    offer.YourIPAddr = ipaddr::Addr::V4(10, 77, 0, 50);
    offer.SetOption({OptionServerIdentifier, {10, 77, 0, 1}});
    auto [ack, aerr] = c->RequestFromOffer(offer, {}, std::chrono::steady_clock::now() + 10s);
    responder.join();
    EXPECT_FALSE(c->Close());
    ::dup2(saved, 2);
    EXPECT_TRUE(errors::Is(aerr, ErrNak)) << aerr.Text();
    EXPECT_EQ(aerr.Text(), "got DHCPNAK: wrong\\nI1216 forged line");

    std::string lines = filestest::ReadFile(trace);
    auto has = [&](const std::string& what) { return lines.find(what) != std::string::npos; };
    EXPECT_TRUE(has(strfmt::Format(" sent REQUEST xid=0x%08x ", xid))) << lines;
    EXPECT_TRUE(has(strfmt::Format(" received OFFER xid=0x%08x ", xid + 1))) << lines;
    EXPECT_TRUE(has(strfmt::Format(" received NAK xid=0x%08x ", xid))) << lines;
    // One line per message, each with the prefix.
    std::istringstream in(lines);
    int count = 0;
    for (std::string line; std::getline(in, line); count++) EXPECT_EQ(line.rfind("[dhcpv4] ", 0), 0u) << line;
    EXPECT_EQ(count, 3) << lines;
  }));
  ::close(server);
}

TEST(DhcpClient, KeepsReceivingAfterTheLinkWentDownAndUp) {
  Net n;
  Dnsmasq server(*n.link->peer, "p0", {"--dhcp-range=10.77.0.10,10.77.0.20,255.255.255.0,12h"});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto [c, err] = NewClient("eth0", ClientOptions{3, 1000ms, false});
    ASSERT_FALSE(err) << err.Text();
    // A link taken down reports an error on the client's socket; once the link is back the
    // client must still hear the server.
    ASSERT_EQ(std::system("ip link set eth0 down && ip link set eth0 up"), 0);
    for (auto end = std::chrono::steady_clock::now() + 120s;
         std::system("ip link show eth0 | grep -q LOWER_UP") != 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    auto [lease, rerr] = c->Request({});
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(lease.ACK.Type(), MessageTypeAck);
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
    c.reset();
    // The deadline of a request from an offer cuts its schedule short: it ends before the first
    // transmission's wait would.
    auto [slow, serr] = NewClient("eth0", ClientOptions{3, 60s, false});
    ASSERT_FALSE(serr) << serr.Text();
    Message offer;
    offer.YourIPAddr = ipaddr::Addr::V4(10, 77, 0, 9);
    start = std::chrono::steady_clock::now();
    auto [ack, aerr] = slow->RequestFromOffer(offer, {}, start + 80ms);
    EXPECT_TRUE(aerr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }));
}

// Without its receiving task a client would wait out every exchange: opening fails and closes
// the sockets it had opened.
TEST(DhcpClient, OpenFailsWithoutItsReceivingTask) {
  Net n;
  ASSERT_TRUE(netnstest::RunInChild(*n.link->guest, n.resolv, [&] {
    auto openFds = [] {
      auto it = std::filesystem::directory_iterator("/proc/self/fd");
      return std::distance(std::filesystem::begin(it), std::filesystem::end(it));
    };
    const auto before = openFds();
    tasktest::ThreadsRunOut noThreads(0);
    auto [c, err] = NewClient("eth0", ClientOptions{});
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(errors::Is(err, errors::Errno(EAGAIN))) << err.Text();
    EXPECT_EQ(noThreads.failed(), 1);
    EXPECT_EQ(openFds(), before);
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
}  // namespace dhcp::client
