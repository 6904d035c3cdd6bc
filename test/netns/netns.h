// Test fixtures for network code: private network namespaces held by sleeping child processes,
// veth pairs between them, commands and forked test bodies run inside them, and a DHCP server
// (dnsmasq) in a peer namespace. Nothing here touches the machine's own namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test/files/files.h"

namespace netnstest {

class Namespace {
 public:
  // A fresh network namespace; fails the calling test (fatally) if it cannot be made.
  static std::unique_ptr<Namespace> New();
  ~Namespace();
  pid_t pid() const { return pid_; }
  std::string Path() const;  // /proc/<pid>/ns/net

 private:
  pid_t pid_ = -1;
};

// Runs a program inside `ns` and waits; returns its exit status (-1 if it did not exit) and its
// combined output.
int Run(const Namespace& ns, const std::vector<std::string>& argv, std::string* output = nullptr);
// Same, and records a test failure with the output when the status is not 0.
void MustRun(const Namespace& ns, const std::vector<std::string>& argv);

// Runs `body` in a forked child that has entered `ns` and a private mount namespace in which
// `resolvConf` is bind-mounted over /etc/resolv.conf. The child refuses to run in the test's own
// network namespace. gtest failures inside the child are printed by the child and make this
// return false.
bool RunInChild(const Namespace& ns, const std::string& resolvConf, const std::function<void()>& body);

// Moves the calling process (before it starts any thread) into a private mount namespace in
// which `file` is bind-mounted over /etc/resolv.conf. Returns what failed, or "" on success.
std::string PrivateResolvConf(const std::string& file);

// Registered by a test program so that nothing it runs can write the machine's resolver file:
// the whole program gets a private, empty /etc/resolv.conf. Aborts the program when that fails.
class ResolvConfGuard : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The file now seen at /etc/resolv.conf ("" before SetUp).
  static const std::string& File();
};

// A socket created inside `ns` (it stays in that namespace).
int SocketIn(const Namespace& ns, int domain, int type, int protocol);

// Guest namespace with loopback and a veth end `guestIf` of index `guestIndex`; the other end
// `peerIf` is up in the peer namespace with `peerAddr` (e.g. "10.77.0.1/24").
struct Link {
  std::unique_ptr<Namespace> guest, peer;
  std::string guestIf = "eth0", peerIf = "p0";
};
std::unique_ptr<Link> NewLink(int guestIndex, const std::string& peerAddr);
// Another veth pair between the same namespaces.
void AddVeth(const Link& l, const std::string& guestIf, int guestIndex, const std::string& peerIf,
             const std::string& peerAddr);

// dnsmasq serving DHCP (no DNS) on one interface of a namespace.
class Dnsmasq {
 public:
  // Starts it and waits until it serves; fails the test (fatally) when it cannot start.
  Dnsmasq(const Namespace& ns, const std::string& iface, const std::vector<std::string>& extraArgs);
  ~Dnsmasq();
  bool Started() const { return started_; }
  void Stop();
  std::string Log() const;
  // Waits until the log holds text; false when it never comes (in a time that only a wait that
  // would never end takes, on however loaded a machine).
  bool WaitLog(const std::string& text) const;
  std::string Leases() const;

 private:
  filestest::TempDir dir_{"pelnet"};
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace netnstest
