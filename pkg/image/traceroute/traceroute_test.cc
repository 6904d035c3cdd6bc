/*
 * Tests the duration text, the choice of destinations and real traces, judging the last two
 * largely by captured log lines because the tracer returns nothing. LogTracerouteTest replaces the
 * DoTraceroute hook with a recorder, so no packet is sent. TopologyTest joins three network
 * namespaces with veth pairs and runs the tracer on a thread inside the client's namespace. It
 * needs the rights to create namespaces and raw sockets, and the unshare, nsenter, ip, sysctl and
 * ping commands. The hook and the stored network configuration are global, so tests that change
 * them set them back.
 */
#include "pkg/image/traceroute/traceroute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "pkg/image/net/sysconfig.h"
#include "test/pellum/logcapture.h"

// POSIX leaves it to the program to declare this; it passes the test's environment, PATH included,
// to spawned commands.
extern char** environ;

namespace traceroute {
namespace {

using pellumtest::Entry;
using namespace std::chrono_literals;

// Covers zero, each unit and the dropping of trailing zeros. The last case splits 3723.5 s into
// 3600 s, 2 times 60 s and 3.5 s.
TEST(FormatDurationTest, Forms) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0s"},          {834ns, "834ns"},     {1500ns, "1.5\u00b5s"},  {1520us, "1.52ms"},
               {2001ms, "2.001s"},   {2s, "2s"},           {90s, "1m30s"},          {3723s + 500ms, "1h2m3.5s"}};
  for (auto c : cases) EXPECT_EQ(internal::FormatDuration(c.d), c.text);
}

// LogTraceroute with the probe replaced: which addresses are traced and what is logged.
class LogTracerouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this fixture, so TearDown has to restore the default before the fixture is
    // destroyed.
    DoTraceroute = [this](const std::string& a) { traced_.push_back(a); };
    net::SetSysNetConfig({});
  }
  void TearDown() override {
    DoTraceroute = internal::doDefaultTraceroute;
    net::SetSysNetConfig({});
  }
  std::vector<std::string> traced_;
  pellumtest::LogCapture log_;
};

TEST_F(LogTracerouteTest, AddressIsProbedWithoutLookup) {
  LogTraceroute("192.0.2.7");
  LogTraceroute("2001:db8::1");
  EXPECT_EQ(traced_, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
  EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"info", "Traceroute to destination address 192.0.2.7"},
                                             {"info", "Traceroute to destination address 2001:db8::1"}}));
}

TEST_F(LogTracerouteTest, ResolvedNameUsesFirstAddress) {
  LogTraceroute("localhost");
  ASSERT_EQ(traced_.size(), 1u);
  // Whether IPv4 or IPv6 comes first depends on the machine's resolver set-up; the log must name
  // the same address that was traced.
  EXPECT_TRUE(traced_[0] == "127.0.0.1" || traced_[0] == "::1") << traced_[0];
  EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"info", "Traceroute to destination address localhost (" + traced_[0] + ")"}}));
}

TEST_F(LogTracerouteTest, UnresolvedNameWithoutNameServers) {
  // The top-level domain "invalid" is reserved and never resolves. The reason after the prefix
  // comes from the system, so only the start of the message is compared.
  LogTraceroute("registry.invalid");
  EXPECT_TRUE(traced_.empty());
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_TRUE(logs[0].msg.starts_with("Failed to resolve endpoint registry.invalid. Err lookup registry.invalid: "))
      << logs[0].msg;
  EXPECT_EQ(logs[1], (Entry{"warning", "Skip traceroute to DNS servers since none are configured"}));
}

TEST_F(LogTracerouteTest, UnresolvedNameFallsBackToStoredNameServers) {
  protocol::NetConfigSpec spec;
  // The unusable first entry must be reported and skipped without keeping the two after it from
  // being traced.
  spec.DNSServers = {"not-an-ip", "192.0.2.53", "2001:db8::53"};
  net::SetSysNetConfig(spec);
  LogTraceroute("registry.invalid");
  EXPECT_EQ(traced_, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  auto logs = log_.Take();
  // One line for the failed lookup, then one for each configured server, in their order.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1], (Entry{"error", "Invalid DNS IP not-an-ip."}));
  EXPECT_EQ(logs[2], (Entry{"info", "Traceroute to DNS server 192.0.2.53"}));
  EXPECT_EQ(logs[3], (Entry{"info", "Traceroute to DNS server 2001:db8::53"}));
}

// Three network namespaces: client 192.0.2.2 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.2 target.
class TopologyTest : public ::testing::Test {
 protected:
  // The argv entries point into args, which stays alive during the call. The const_cast is there
  // only for the C signature, and the list has to end with a null pointer. Returns -1 when the
  // command cannot be started.
  static pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }
  // A failed assertion leaves only this function; the caller goes on with its next step.
  static void Run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << "peer set-up failed: " << cmd;
  }
  // Enters the network namespace alone, so commands and files are still the host's. Command lines
  // with "&&" are wrapped in sh -c, or only their first command would run inside.
  static std::string In(pid_t ns, const std::string& cmd) {
    return "nsenter -t " + std::to_string(ns) + " -n " + cmd;
  }

  void SetUp() override {
    for (pid_t* p : {&client_, &router_, &target_}) {
      *p = Spawn({"unshare", "-n", "sleep", "600"});
      // The sleeping process keeps its namespace alive, and its pid is the handle for nsenter and
      // /proc. The 600 seconds limit how long it can linger if it is never killed.
      ASSERT_GT(*p, 0) << "cannot start a namespace holder";
    }
    // The holders need a moment to enter their namespaces.
    for (pid_t p : {client_, router_, target_}) {
      for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
        char a[64], b[64];
        ssize_t na = readlink(("/proc/" + std::to_string(p) + "/ns/net").c_str(), a, sizeof a);
        ssize_t nb = readlink("/proc/self/ns/net", b, sizeof b);
        // The link text names the namespace, so a text unlike our own shows that unshare has taken
        // effect. readlink adds no terminating zero, hence the strings built with explicit
        // lengths.
        if (na > 0 && nb > 0 && std::string(a, na) != std::string(b, nb)) break;
        std::this_thread::sleep_for(10ms);
      }
    }
    std::string r = std::to_string(router_), t = std::to_string(target_);
    // Creates the far end r0 directly in the router's namespace, named by pid; r1 and t0 are
    // joined the same way.
    Run(In(client_, "ip link add c0 type veth peer name r0 netns " + r));
    Run(In(router_, "ip link add r1 type veth peer name t0 netns " + t));
    Run(In(client_, "sh -c 'ip link set lo up && ip addr add 192.0.2.2/24 dev c0 && ip link set c0 up && "
                    "ip route add default via 192.0.2.1'"));
    // Forwarding makes the middle namespace a router; without it nothing from the client would
    // reach the target.
    Run(In(router_, "sh -c 'ip link set lo up && ip addr add 192.0.2.1/24 dev r0 && ip link set r0 up && "
                    "ip addr add 198.51.100.1/24 dev r1 && ip link set r1 up && sysctl -qw net.ipv4.ip_forward=1'"));
    // The target needs a route back, or its replies would never reach the client.
    Run(In(target_, "sh -c 'ip link set lo up && ip addr add 198.51.100.2/24 dev t0 && ip link set t0 up && "
                    "ip route add default via 198.51.100.1'"));
    // Proves the path in both directions and fills the neighbour tables, so address resolution
    // does not slow the first probe.
    Run(In(client_, "ping -c 1 -W 5 198.51.100.2 >/dev/null"));
  }
  void TearDown() override {
    for (pid_t p : {client_, router_, target_}) {
      // The check matters: kill with pid -1 would signal every process the test is allowed to
      // signal.
      if (p > 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  }

  // Runs fn on a thread that has joined the client's network namespace.
  void InClient(const std::function<void()>& fn) {
    std::thread th([&] {
      int fd = ::open(("/proc/" + std::to_string(client_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Changes the namespace of this thread only, which is why a thread is started for it; the
      // test's own thread stays where it was.
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    th.join();
  }

  static void ExpectHop(const Entry& e, const std::string& addr, int ttl) {
    EXPECT_EQ(e.level, "info");
    // The time differs from run to run, so a number with one of the four units is enough.
    std::regex re("Traceroute -- Addr " + addr + ", TTL " + std::to_string(ttl) +
                  R"(, ElapsedTime [0-9.]+(ns|µs|ms|s))");
    EXPECT_TRUE(std::regex_match(e.msg, re)) << e.msg;
  }

  pid_t client_ = -1, router_ = -1, target_ = -1;
  pellumtest::LogCapture log_;
};

TEST_F(TopologyTest, TraceEndsAtEchoReply) {
  InClient([] { Traceroute(5, 2s).Do("198.51.100.2"); });
  auto logs = log_.Take();
  // Two lines with a limit of five show that the echo reply ended the trace. TTL 1 expires at the
  // router, which answers from its client-side address.
  ASSERT_EQ(logs.size(), 2u);
  ExpectHop(logs[0], "192.0.2.1", 1);
  ExpectHop(logs[1], "198.51.100.2", 2);
}

TEST_F(TopologyTest, NeighbourAnswersFirstProbe) {
  InClient([] { Traceroute(5, 2s).Do("192.0.2.1"); });
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 1u);
  // Here the router is the destination itself, so TTL 1 already brings an echo reply and not a
  // time-exceeded message.
  ExpectHop(logs[0], "192.0.2.1", 1);
}

// The target ignores echo requests while the client pings the router: the router's echo replies
// reach the trace's socket too and must not be taken as answers to its probes.
TEST_F(TopologyTest, SilentHopsAndForeignRepliesAreNotAnswers) {
  Run(In(target_, "sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  // 60 pings 0.05 s apart last about 3 s, longer than the 0.2 s pause and the two 0.6 s waits of
  // the trace together.
  pid_t pinger = Spawn({"nsenter", "-t", std::to_string(client_), "-n", "ping", "-q", "-i", "0.05", "-c", "60", "192.0.2.1"});
  ASSERT_GT(pinger, 0);
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  InClient([] { Traceroute(3, 600ms).Do("198.51.100.2"); });
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(pinger, SIGKILL);
  ::waitpid(pinger, nullptr, 0);
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 3u);
  ExpectHop(logs[0], "192.0.2.1", 1);
  EXPECT_EQ(logs[1], (Entry{"warning", "Traceroute -- No Response, TTL 2"}));
  EXPECT_EQ(logs[2], (Entry{"warning", "Traceroute -- No Response, TTL 3"}));
  // Both silent hops must wait their full 600 ms, 1.2 s in all, however many foreign replies
  // arrive; 1.1 leaves some margin.
  EXPECT_GT(took, 1.1);
}

TEST_F(TopologyTest, NameServerFallbackProbesStoredServer) {
  protocol::NetConfigSpec spec;
  spec.DNSServers = {"198.51.100.2"};
  // The configuration belongs to the process and not to a network namespace, so setting it here
  // also reaches the client's thread.
  net::SetSysNetConfig(spec);
  InClient([] { LogTraceroute("registry.invalid"); });
  net::SetSysNetConfig({});
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_TRUE(logs[0].msg.starts_with("Failed to resolve endpoint registry.invalid. Err ")) << logs[0].msg;
  EXPECT_EQ(logs[1], (Entry{"info", "Traceroute to DNS server 198.51.100.2"}));
  ExpectHop(logs[2], "192.0.2.1", 1);
  ExpectHop(logs[3], "198.51.100.2", 2);
}

TEST_F(TopologyTest, IPv6DestinationFailsEverySend) {
  InClient([] { Traceroute(2, 200ms).Do("2001:db8::1"); });
  auto logs = log_.Take();
  // One error for each of the two hops: the failure repeats with every TTL and does not end the
  // loop.
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& e : logs) {
    EXPECT_EQ(e.level, "error");
    EXPECT_TRUE(e.msg.starts_with("Failed to send icmp request. Err ")) << e.msg;
  }
}

}  // namespace
}  // namespace traceroute
