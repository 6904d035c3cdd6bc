/*
 * Gives tests network namespaces of their own and ways to run commands, test code, sockets and
 * dnsmasq inside them. A namespace lives in a paused child process, and the others enter it
 * through that child's /proc path, so the Namespace object must outlive their entry into it. Work
 * that changes namespaces happens in a forked child or a short-lived thread, which leaves the
 * caller where it was. The resolver guard is different: it moves the test process itself into a
 * private mount namespace.
 */
#include "test/netns/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace netnstest {
namespace {

// How long a wait for dnsmasq may last before it counts as never ending.
constexpr std::chrono::seconds kNever{120};

// The inode number tells namespaces apart; 0 means that it could not be read.
ino_t NsInode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Runs in a forked child and never returns: exit code 126 means the namespace could not be
// entered, 127 that the program could not be started. The dup2 copies survive exec, while the
// close-on-exec originals do not.
[[noreturn]] void ExecIn(const std::string& nsPath, const std::vector<std::string>& argv, int outFd) {
  int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(126);
  if (outFd >= 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

// The child reports over the pipe once it has called unshare, so the path already leads to the new
// namespace when this returns.
std::unique_ptr<Namespace> Namespace::New() {
  auto ns = std::unique_ptr<Namespace>(new Namespace());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Stays 0 if the child dies before writing: the parent has closed its own write end, so the read
  // then sees end of file.
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  ns->pid_ = pid;
  if (!ok) ADD_FAILURE() << "cannot create a network namespace (unshare CLONE_NEWNET)";
  return ns;
}

Namespace::~Namespace() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Namespace::Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

// Output is read to its end before waitpid, because a child blocked on a full pipe would never
// exit. Returns the exit code, or -1 when the pipe fails or a signal ended the command.
int Run(const Namespace& ns, const std::vector<std::string>& argv, std::string* output) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ExecIn(ns.Path(), argv, p[1]);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRun(const Namespace& ns, const std::vector<std::string>& argv) {
  std::string out;
  int rc = Run(ns, argv, &out);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(rc, 0) << cmd << ": " << out;
}

// The body's test failures stay in the child's memory, so only the exit status carries them back:
// 0 for success, 1 for a failed check, 3 when the setup failed.
bool RunInChild(const Namespace& ns, const std::string& resolvConf, const std::function<void()>& body) {
  const ino_t own = NsInode("/proc/self/ns/net");
  // Text still buffered at the fork would otherwise be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter the test namespace: %s\n", std::strerror(errno));
      _exit(3);
    }
    ino_t now = NsInode("/proc/self/ns/net");
    // Goes on only when the namespace is known and differs from both the caller's and that of
    // process 1.
    if (now == 0 || now == own || now == NsInode("/proc/1/ns/net")) {
      std::fprintf(stderr, "refusing to run network code in the machine's own namespace\n");
      _exit(3);
    }
    if (std::string why = PrivateResolvConf(resolvConf); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      _exit(3);
    }
    body();
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mounts are made private before the bind mount, otherwise it could spread to the namespace the
// process came from. The process stays in the new mount namespace afterwards.
std::string PrivateResolvConf(const std::string& file) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("cannot set up a private /etc/resolv.conf: ") + std::strerror(errno);
  return "";
}

namespace {
std::string guardFile;
}

const std::string& ResolvConfGuard::File() { return guardFile; }

void ResolvConfGuard::SetUp() {
  // mkstemp replaces the X's in place, so tmpl then holds the real file name.
  std::string tmpl = "/tmp/pelresolv-" + std::to_string(::getpid()) + "-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    std::fprintf(stderr, "cannot create a private resolver file: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(fd);
  guardFile = tmpl;
  if (std::string why = PrivateResolvConf(guardFile); !why.empty()) {
    ::unlink(guardFile.c_str());
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
}

void ResolvConfGuard::TearDown() {
  if (!guardFile.empty()) ::unlink(guardFile.c_str());
}

// setns moves only the calling thread, and a socket keeps the namespace it was created in. The
// thread can therefore end while the caller uses the socket from its own namespace. Returns -1 on
// failure.
int SocketIn(const Namespace& ns, int domain, int type, int protocol) {
  int result = -1;
  std::thread t([&] {
    int fd = ::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWNET) == 0) result = ::socket(domain, type, protocol);
    ::close(fd);
  });
  t.join();
  return result;
}

// The peer end is created straight in the other namespace, named by its process id, then given its
// address and brought up. The guest end is left down and without an address.
void AddVeth(const Link& l, const std::string& guestIf, int guestIndex, const std::string& peerIf,
             const std::string& peerAddr) {
  MustRun(*l.guest, {"ip", "link", "add", guestIf, "index", std::to_string(guestIndex), "type", "veth", "peer", "name",
                     peerIf, "netns", std::to_string(l.peer->pid())});
  MustRun(*l.peer, {"ip", "addr", "add", peerAddr, "dev", peerIf});
  MustRun(*l.peer, {"ip", "link", "set", peerIf, "up"});
}

std::unique_ptr<Link> NewLink(int guestIndex, const std::string& peerAddr) {
  auto l = std::make_unique<Link>();
  l->guest = Namespace::New();
  l->peer = Namespace::New();
  AddVeth(*l, l->guestIf, guestIndex, l->peerIf, peerAddr);
  return l;
}

// Port 0 turns DNS off, leaving DHCP. extraArgs must bring a DHCP range, since the constructor
// waits for the log line that announces one.
Dnsmasq::Dnsmasq(const Namespace& ns, const std::string& iface, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {"dnsmasq",
                                   "--no-daemon",
                                   "--conf-file=/dev/null",
                                   "--port=0",
                                   "--user=root",
                                   "--group=root",
                                   "--interface=" + iface,
                                   "--bind-interfaces",
                                   "--no-ping",
                                   "--log-dhcp",
                                   "--log-facility=" + (dir_ / "log"),
                                   "--dhcp-leasefile=" + (dir_ / "leases"),
                                   "--pid-file=" + (dir_ / "pid")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ExecIn(ns.Path(), argv, out);
  }
  ::close(out);
  pid_ = pid;
  // Serving once its log shows the DHCP range; an early exit is a failure.
  for (auto end = std::chrono::steady_clock::now() + kNever; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped, so Stop must not signal or wait for this number again.
      pid_ = -1;
      ADD_FAILURE() << "dnsmasq exited: " << filestest::ReadFile(dir_ / "stdout") << filestest::ReadFile(dir_ / "log");
      return;
    }
    if (Log().find("DHCP, IP range") != std::string::npos) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "dnsmasq did not start: " << filestest::ReadFile(dir_ / "stdout") << Log();
}

Dnsmasq::~Dnsmasq() { Stop(); }

// Waits until the process has ended; a second call, such as the destructor's, does nothing.
void Dnsmasq::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Dnsmasq::Log() const { return filestest::ReadFile(dir_ / "log"); }

// Searches the whole log each time, so text logged before the call matches at once.
bool Dnsmasq::WaitLog(const std::string& text) const {
  for (auto end = std::chrono::steady_clock::now() + kNever; Log().find(text) == std::string::npos;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
std::string Dnsmasq::Leases() const { return filestest::ReadFile(dir_ / "leases"); }

}  // namespace netnstest
