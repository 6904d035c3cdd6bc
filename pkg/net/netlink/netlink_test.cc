// The routing-socket calls against the kernel, inside a private network namespace: a failure
// carries the system error the kernel answered with.
#include "pkg/net/netlink/netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <filesystem>

#include "test/netns/netns.h"
#include "test/task/threads.h"

namespace netlink {
namespace {

const auto* const resolvGuard = ::testing::AddGlobalTestEnvironment(new netnstest::ResolvConfGuard);

ipaddr::Addr A(const char* s) { return *ipaddr::Addr::Parse(s); }

TEST(Netlink, FailuresCarryTheKernelsErrno) {
  auto link = netnstest::NewLink(2, "10.55.0.1/24");
  filestest::TempDir dir{"pelnet"};
  filestest::WriteFile(dir / "resolv.conf", "");
  ASSERT_TRUE(netnstest::RunInChild(*link->guest, dir / "resolv.conf", [&] {
    auto [eth0, err] = LinkByName("eth0");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(LinkSetUp(eth0));
    const ipaddr::Prefix addr = *ipaddr::Prefix::ParseCIDR("10.55.0.5/24");
    ASSERT_FALSE(AddrAdd(eth0, addr, A("10.55.0.255")));

    struct Case {
      const char* what;
      errors::Error err;
      int code;
      const char* text;
    };
    Link missing{999, "gone0", 0, {}};
    const Case cases[] = {
        {"address held already", AddrAdd(eth0, addr, A("10.55.0.255")), EEXIST, "file exists"},
        {"no default route to delete", RouteDelDefault(eth0, A("10.55.0.1")), ESRCH, "no such process"},
        {"gateway outside the network", RouteAddDefault(eth0, A("10.66.0.1"), addr.IP), ENETUNREACH,
         "network is unreachable"},
        {"source the interface lacks", RouteAddDefault(eth0, A("10.55.0.1"), A("10.55.0.77")), EINVAL,
         "invalid argument"},
        {"no such link", LinkSetUp(missing), ENODEV, "no such device"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(errors::ErrnoOf(c.err), c.code) << c.what << ": " << c.err.Text();
      EXPECT_EQ(c.err.Text(), c.text) << c.what;
    }
    // A lookup of a missing link keeps its own sentinel.
    EXPECT_EQ(LinkByName("gone0").second.Text(), "Link not found");
    EXPECT_EQ(LinkByIndex(999).second.Text(), "Link not found");
    // The failures above left the socket calls usable.
    EXPECT_FALSE(RouteAddDefault(eth0, A("10.55.0.1"), addr.IP));
    EXPECT_FALSE(RouteDelDefault(eth0, A("10.55.0.1")));
  }));
}

// A subscription whose task cannot start would never deliver an update: it fails and keeps none of
// its sockets.
TEST(LinkSubscription, FailsWithoutItsTaskAndKeepsNoSocket) {
  auto openFds = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(std::filesystem::begin(it), std::filesystem::end(it));
  };
  const auto before = openFds();
  tasktest::ThreadsRunOut noThreads(0);
  int updates = 0;
  auto [sub, err] = LinkSubscription::Start([&](std::optional<Link>) { updates++; }, [](const errors::Error&) {});
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(errors::ErrnoOf(err), EAGAIN) << err.Text();
  EXPECT_EQ(noThreads.failed(), 1);
  EXPECT_EQ(openFds(), before);
  EXPECT_EQ(updates, 0);
}

}  // namespace
}  // namespace netlink
