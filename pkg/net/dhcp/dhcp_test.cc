// The session's own logic against a scripted client and interface; the real client and the real
// interface are exercised against dnsmasq by the client's and the network module's tests.
#include "pkg/net/dhcp/dhcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/net/dhcp/client/dnssearch.h"
#include "test/netns/netns.h"
#include "test/task/threads.h"

namespace dhcp {
namespace {

// Nothing in this program may reach the machine's own resolver file.
const auto* const resolvGuard = ::testing::AddGlobalTestEnvironment(new netnstest::ResolvConfGuard);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until pred holds. What the session does next is bounded by its own lease times, not by
// how soon a loaded machine runs it; a session that never does it fails on the test's timeout.
template <class Pred>
void Until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(10ms);
}

// Records what the session does to the interface. The renew loop runs in a task of its own, so the
// record and the counter are guarded by mu, while the two error fields are read without it or set
// before a session that uses them starts.
struct FakeIface : Iface {
  std::mutex mu;
  std::vector<InterfaceConfig> configured;
  int downs = 0;
  errors::Error upErr, configureErr;
  errors::Error Configure(const InterfaceConfig& cfg) override {
    std::lock_guard<std::mutex> l(mu);
    // Recorded before the scripted error is returned, so a refused configuration still counts as
    // an attempt.
    configured.push_back(cfg);
    return configureErr;
  }
  errors::Error Down() override {
    std::lock_guard<std::mutex> l(mu);
    downs++;
    return {};
  }
  std::string GetIfaceName() const override { return "eth9"; }
  // The first byte, 0x0A, makes the identifier test notice a missing zero pad or upper-case
  // digits: the expected text starts with "0a".
  netlink::Link GetLink() const override { return {2, "eth9", 0, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}}; }
  errors::Error Up(std::chrono::nanoseconds) override { return upErr; }
  int Downs() {
    std::lock_guard<std::mutex> l(mu);
    return downs;
  }
};

dhcp::client::Message Offer(std::uint32_t leaseSeconds) {
  dhcp::client::Message m;
  m.OpCode = dhcp::client::OpReply;
  m.YourIPAddr = ipaddr::Addr::V4(10, 0, 0, 7);
  m.SetOption({dhcp::client::OptionDHCPMessageType, {dhcp::client::MessageTypeOffer}});
  m.SetOption({dhcp::client::OptionSubnetMask, {255, 255, 255, 0}});
  m.SetOption({dhcp::client::OptionRouter, {10, 0, 0, 1}});
  m.SetOption({dhcp::client::OptionDomainNameServer, {10, 0, 0, 2}});
  m.SetOption({dhcp::client::OptionServerIdentifier, {10, 0, 0, 1}});
  m.SetOption(dhcp::client::OptLeaseTime(leaseSeconds));
  return m;
}

// Starts from the matching offer, so mask, router and server agree with it, then changes the type
// and the address. Another `ip` scripts a renewal that answers with an address the session does
// not hold.
dhcp::client::Message Ack(std::uint32_t leaseSeconds, ipaddr::Addr ip = ipaddr::Addr::V4(10, 0, 0, 7)) {
  dhcp::client::Message m = Offer(leaseSeconds);
  m.YourIPAddr = ip;
  m.SetOption({dhcp::client::OptionDHCPMessageType, {dhcp::client::MessageTypeAck}});
  return m;
}

// Scripted client: the renewals answer from `renewals` in order (an error once it is empty).
struct FakeClient : dhcp::client::Client {
  // Held by both the fixture and the client, since the session takes ownership of the client and a
  // test still has to read the counters after the client is gone. The mutex is needed because
  // renewals arrive from the session's task.
  struct Shared {
    std::mutex mu;
    dhcp::client::Lease lease;
    std::vector<dhcp::client::Option> extra;
    std::deque<errors::Result<dhcp::client::Message>> renewals;
    std::vector<Clock::time_point> renewCalls, renewDeadlines;
    int releases = 0, closes = 0;
  };
  std::shared_ptr<Shared> s;
  explicit FakeClient(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  errors::Result<dhcp::client::Lease> Request(const std::vector<dhcp::client::Option>& extra) override {
    std::lock_guard<std::mutex> l(s->mu);
    // Kept so that a test can check which options the session adds to its first request.
    s->extra = extra;
    return {s->lease, {}};
  }
  errors::Result<dhcp::client::Message> RequestFromOffer(const dhcp::client::Message&,
                                                         const std::vector<dhcp::client::Option>& extra,
                                                         Clock::time_point deadline) override {
    std::lock_guard<std::mutex> l(s->mu);
    // Unlike the first request, a renewal is expected to bring no additional options.
    EXPECT_TRUE(extra.empty());
    // Noted before the answer is chosen, so failed attempts count too, and the same index in both
    // vectors describes the same attempt.
    s->renewCalls.push_back(Clock::now());
    s->renewDeadlines.push_back(deadline);
    if (s->renewals.empty()) return {{}, errors::New("no answer")};
    // Copied out first, because pop_front destroys the element that front refers to.
    auto r = s->renewals.front();
    s->renewals.pop_front();
    return r;
  }
  errors::Error Release(const dhcp::client::Lease&) override {
    std::lock_guard<std::mutex> l(s->mu);
    s->releases++;
    return {};
  }
  errors::Error Close() override {
    std::lock_guard<std::mutex> l(s->mu);
    s->closes++;
    return {};
  }
};

// Replaces the client factory, the retry pause and the resolver path with test values for each
// test and puts the saved ones back afterwards, as they are globals that would carry over into the
// next test.
class DhcpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<FakeClient::Shared>();
    // Two seconds keep the renewal tests short: the first renewal falls due after 1 s.
    shared->lease = {Offer(2), Ack(2)};
    savedNewClient = NewClient;
    savedRetry = RenewRetryInterval;
    // Every client made in one test shares the same record, so the counters add up over several
    // NewDHCP calls.
    NewClient = [this](const std::string& name) -> errors::Result<std::unique_ptr<dhcp::client::Client>> {
      EXPECT_EQ(name, "eth9");
      return {std::make_unique<FakeClient>(shared), errors::Error()};
    };
    // Shorter than the second that remains after the first renewal, so a retry fits in before the
    // 2 s lease runs out.
    RenewRetryInterval = 300ms;
    savedResolv = EtcResolvConfFile;
    EtcResolvConfFile = resolv;
    // The file has to exist beforehand, as ConfigureDNSResolvOptions fails on a missing one.
    std::ofstream(resolv) << "";
  }
  void TearDown() override {
    NewClient = savedNewClient;
    RenewRetryInterval = savedRetry;
    EtcResolvConfFile = savedResolv;
    std::filesystem::remove(resolv);
  }
  // Evaluates f on the record under its lock, for values that the renew task may be changing
  // meanwhile.
  template <class F>
  int Get(F f) {
    std::lock_guard<std::mutex> l(shared->mu);
    return f(*shared);
  }
  std::shared_ptr<FakeClient::Shared> shared;
  std::shared_ptr<FakeIface> iface = std::make_shared<FakeIface>();
  decltype(NewClient) savedNewClient;
  std::chrono::nanoseconds savedRetry;
  std::string savedResolv;
  // The process id keeps test programs that run at the same time off each other's file.
  const std::string resolv = "/tmp/peldhcp-resolv-" + std::to_string(::getpid());
};

TEST_F(DhcpSession, AsksForDefaultLeaseWithClientIdentifierAndConfiguresFromOffer) {
  // 7000 differs from the default of 7200, so the lifetime checked below shows which of the two
  // was used.
  shared->lease.Offer = Offer(7000);
  shared->lease.ACK.SetOption({dhcp::client::OptionIPAddressLeaseTime, {}});  // malformed: assume the default
  auto [s, err] = NewDHCP(iface, nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(shared->extra.size(), 2u);
  EXPECT_EQ(shared->extra[0].Code, dhcp::client::OptionIPAddressLeaseTime);
  // 0x1C20 is 28 * 256 + 32 = 7200, sent in network byte order.
  EXPECT_EQ(shared->extra[0].Data, (std::vector<std::uint8_t>{0, 0, 0x1C, 0x20}));  // 7200
  EXPECT_EQ(shared->extra[1].Code, dhcp::client::OptionClientIdentifier);
  EXPECT_EQ(std::string(shared->extra[1].Data.begin(), shared->extra[1].Data.end()), "0a:1b:2c:3d:4e:5f");
  ASSERT_EQ(iface->configured.size(), 1u);
  const auto& c = iface->configured[0];
  ASSERT_EQ(c.Addresses.size(), 1u);
  EXPECT_EQ(c.Addresses[0].IPNet.String(), "10.0.0.7/24");
  EXPECT_EQ(c.Addresses[0].ValidLifetime, 7000u);  // from the offer, not the ACK
  EXPECT_EQ(c.DNSServers.at(0).String(), "10.0.0.2");
  EXPECT_EQ(s->IP()->String(), "10.0.0.7/24");
  std::stringstream ss;
  ss << std::ifstream(resolv).rdbuf();
  // The file started out empty, so its whole content is what the session appended.
  EXPECT_EQ(ss.str(), "\noptions attempts:5");
  EXPECT_FALSE(s->Destroy());
}

TEST_F(DhcpSession, SettingsOverrideOfferedNameServersAndSearchList) {
  // In field order: name servers, search domains, lease time in seconds.
  Config cfg{{"9.9.9.9"}, {"corp.example"}, 3600};
  auto [s, err] = NewDHCP(iface, &cfg);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(strfmt::Format("%v", iface->configured.at(0).DNSServers), "[9.9.9.9]");
  EXPECT_EQ(iface->configured.at(0).DNSSearchDomains, std::vector<std::string>{"corp.example"});
  EXPECT_FALSE(s->Destroy());
}

TEST_F(DhcpSession, MalformedNameServerFailsAfterLeaseAndClosesClient) {
  // Three parts do not make an IPv4 address, so Addr::Parse gives nullopt. The lease has been
  // obtained by the time this is noticed, which is why the client's close is checked as well.
  Config cfg{{"1.2.3"}, {}, 3600};
  auto [s, err] = NewDHCP(iface, &cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "getDHCPNetConf failed for interface: eth9 Invalid DNS server IP 1.2.3: Invalid ip address format");
  EXPECT_TRUE(errors::Is(err, errors::ErrInvalidIPAddrFormat));
  EXPECT_EQ(Get([](auto& s) { return s.closes; }), 1);
  EXPECT_TRUE(iface->configured.empty());
}

TEST_F(DhcpSession, SetUpFailures) {
  // Fails the set-up at three successive points: bringing the link up, applying the configuration,
  // and reading the offer. Each error is cleared before the next is set, so that the later point
  // is reached.
  iface->upErr = errors::New("no carrier");
  EXPECT_EQ(NewDHCP(iface, nullptr).second.Text(), "failed to bring up interface eth9: no carrier");
  iface->upErr = {};
  iface->configureErr = errors::New("boom");
  auto [s, err] = NewDHCP(iface, nullptr);
  EXPECT_EQ(err.Text(), "failed to configure interface: eth9 boom");
  // The client is ended; the lease is kept, as the interface may hold its address.
  EXPECT_EQ(Get([](auto& s) { return s.releases; }), 0);
  // The count covers both calls so far, and one client was closed between them.
  EXPECT_EQ(Get([](auto& s) { return s.closes; }), 1);
  iface->configureErr = {};
  // The option is still there but holds no address.
  shared->lease.Offer.SetOption({dhcp::client::OptionRouter, {}});
  err = NewDHCP(iface, nullptr).second;
  EXPECT_EQ(err.Text(), "getDHCPNetConf failed for interface: eth9 failed to convert offer to netconf: no routers specified in the corresponding option");
}

// Without its renew loop a session would hold a configured address that nothing renews: the set-up
// fails and leaves what a stopped session leaves.
TEST_F(DhcpSession, RenewLoopThatCannotStartEndsTheSession) {
  // While this object is in scope the start of the renew task fails with EAGAIN. The interface has
  // been configured by then, so the checks below expect one release, one close and one Down to
  // follow.
  tasktest::ThreadsRunOut noThreads(0);
  auto [s, err] = NewDHCP(iface, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(errors::Is(err, errors::Errno(EAGAIN))) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("failed to start the dhcp renew loop: ")) << err.Text();
  EXPECT_EQ(noThreads.failed(), 1);
  EXPECT_EQ(iface->configured.size(), 1u);
  EXPECT_EQ(Get([](auto& s) { return s.releases; }), 1);
  EXPECT_EQ(Get([](auto& s) { return s.closes; }), 1);
  EXPECT_EQ(iface->Downs(), 1);
}

TEST_F(DhcpSession, RenewsAtHalfLeaseRetriesAfterFailureAndExpires) {
  // Lease 2 s: first renewal at 1 s is refused, the retry 300 ms later succeeds and moves the
  // expiry to 2 s after it; later renewals get no answer until the lease expires.
  shared->renewals.push_back({{}, errors::New("got DHCPNAK")});
  shared->renewals.push_back({Ack(600), {}});  // another lease time in the ACK changes nothing
  auto start = Clock::now();
  auto [s, err] = NewDHCP(iface, nullptr);
  ASSERT_FALSE(err) << err.Text();
  // The init capture names a plain reference, as a lambda could not capture a structured binding
  // directly before C++20.
  Until([&s = s] { return !s->IP(); });
  auto ended = Clock::now();
  EXPECT_FALSE(s->IP());
  std::vector<Clock::time_point> calls, deadlines;
  {
    // Copied under the lock, since the task may still be in its last steps when the address is
    // already gone.
    std::lock_guard<std::mutex> l(shared->mu);
    calls = shared->renewCalls;
    deadlines = shared->renewDeadlines;
  }
  ASSERT_GE(calls.size(), 3u);
  // On an idle machine the calls fall at about 1.0 s (refused) and 1.3 s (answered). That moves
  // the expiry to about 3.3 s, and the third call follows at about 2.3 s with this expiry as its
  // deadline. The checks are lower bounds, because a loaded machine can only be late.
  EXPECT_GE(calls[0] - start, 1s);
  EXPECT_GE(calls[1] - calls[0], 300ms);
  EXPECT_GE(calls[2] - calls[1], 1s);             // half the first ACK's 2 s after the success
  EXPECT_GE(deadlines[2] - calls[1], 2s - 50ms);  // expiry moved to 2 s after the renewal
  EXPECT_GE(ended - calls[1], 2s);
  // The address can disappear before Down has been counted, so this needs a wait of its own.
  Until([&] { return iface->Downs() != 0; });
  EXPECT_EQ(iface->Downs(), 1);
  // An expired lease is not released, in contrast to a destroyed session.
  EXPECT_EQ(Get([](auto& s) { return s.releases; }), 0);
  // A later destroy of the expired session returns at once.
  auto t = Clock::now();
  EXPECT_FALSE(s->Destroy());
  EXPECT_LT(Clock::now() - t, 1s);
}

TEST_F(DhcpSession, DestroyReleasesOnceAndTakesInterfaceDown) {
  // With an hour's lease the first renewal would be due after 1800 s, so no renewal can fall into
  // this test.
  shared->lease = {Offer(3600), Ack(3600)};
  auto [s, err] = NewDHCP(iface, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(s->Destroy());
  EXPECT_FALSE(s->IP());
  // Destroy waits for the address to be cleared, and the close may come after that. The counters
  // are read once it has happened.
  Until([&] { return Get([](auto& s) { return s.closes; }) != 0; });
  EXPECT_EQ(Get([](auto& s) { return s.releases; }), 1);
  EXPECT_EQ(Get([](auto& s) { return s.closes; }), 1);
  EXPECT_EQ(iface->Downs(), 1);
  EXPECT_EQ(Get([](auto& s) { return static_cast<int>(s.renewCalls.size()); }), 0);
}

TEST_F(DhcpSession, AddressMismatchTakesInterfaceDown) {
  shared->renewals.push_back({Ack(2, ipaddr::Addr::V4(10, 0, 0, 99)), {}});
  auto [s, err] = NewDHCP(iface, nullptr);
  ASSERT_FALSE(err) << err.Text();
  Until([&s = s] { return !s->IP(); });
  EXPECT_FALSE(s->IP());
  Until([&] { return iface->Downs() != 0; });
  EXPECT_EQ(iface->Downs(), 1);
  EXPECT_FALSE(s->Destroy());
}

TEST(DhcpOfferToNetConf, Failures) {
  struct Case {
    const char* name;
    std::function<void(dhcp::client::Message&)> change;
    std::string want;
  };
  // Each case spoils one thing in a fresh, otherwise complete offer, so the error text can come
  // from that change alone.
  std::vector<Case> cases = {
      {"no address", [](auto& m) { m.YourIPAddr = ipaddr::Addr::V4(0, 0, 0, 0); }, "ip address is null (0.0.0.0)"},
      {"no mask", [](auto& m) { m.Options.erase(m.Options.begin() + 1); }, "no netmask option in response packet"},
      {"holey mask",
       [](auto& m) {
         // Four bytes, but with a gap in the set bits, for which MaskBits gives -1.
         m.SetOption({dhcp::client::OptionSubnetMask, {255, 0, 255, 0}});
       },
       "netmask extracted from response is null"},
      {"empty search list",
       [](auto& m) {
         // Present but empty is an error, whereas an offer without this option is accepted, as the
         // session tests show.
         m.SetOption({dhcp::client::OptionDomainSearch, {}});
       },
       "dns search list is empty"},
      {"no routers",
       [](auto& m) {
         m.SetOption({dhcp::client::OptionRouter, {}});
       },
       "no routers specified in the corresponding option"},
  };
  for (const auto& c : cases) {
    dhcp::client::Message m = Offer(60);
    c.change(m);
    EXPECT_EQ(internal::offerToNetConf(m).second.Text(), c.want) << c.name;
  }
  dhcp::client::Message m = Offer(60);
  // Encoded with the client's own encoder, so this checks that a list of two names survives the
  // way there and back.
  m.SetOption({dhcp::client::OptionDomainSearch, dhcp::client::EncodeDomainSearch({"a.example", "b.example"})});
  m.SetOption({dhcp::client::OptionNTPServers, {10, 0, 0, 3}});
  auto [cfg, err] = internal::offerToNetConf(m);
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.DNSSearchDomains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(cfg.NTPServers.at(0).String(), "10.0.0.3");
  EXPECT_EQ(cfg.Routers.at(0).String(), "10.0.0.1");
}

TEST(DhcpResolvOptions, ProgramSeesAPrivateResolverFile) {
  // The default path is written by the session; here it must not be the machine's file.
  struct stat seen {}, guard {};
  ASSERT_FALSE(netnstest::ResolvConfGuard::File().empty());
  ASSERT_EQ(::stat("/etc/resolv.conf", &seen), 0);
  ASSERT_EQ(::stat(netnstest::ResolvConfGuard::File().c_str(), &guard), 0);
  // Device and inode together identify a file, so equal pairs mean that both paths lead to the
  // same one, whatever it contains.
  EXPECT_TRUE(seen.st_dev == guard.st_dev && seen.st_ino == guard.st_ino);
}

TEST(DhcpResolvOptions, AppendsToExistingFileOnly) {
  std::string dir = "/tmp/peldhcp-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string missing = dir + "/missing", present = dir + "/resolv.conf";
  EXPECT_TRUE(ConfigureDNSResolvOptions(missing, 5));
  // The failed call must not leave a new file behind either.
  EXPECT_FALSE(std::filesystem::exists(missing));
  { std::ofstream(present) << "nameserver 10.0.0.2\n"; }
  EXPECT_FALSE(ConfigureDNSResolvOptions(present, 5));
  std::stringstream ss;
  ss << std::ifstream(present).rdbuf();
  // The old text ends with a newline and the appended text begins with one, hence the blank line;
  // nothing follows the number.
  EXPECT_EQ(ss.str(), "nameserver 10.0.0.2\n\noptions attempts:5");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dhcp
