// The real program, started in a private mount namespace with the vsock-to-unix shim preloaded:
// its gRPC service is called with a real gRPC client and its log route with curl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/strfmt/strfmt.h"
#include "test/files/files.h"
#include "test/grpc/client.h"
#include "test/http/testserver.h"
#include "test/loopdev/loopdev.h"
#include "test/program/program.h"
#include "test/wendle/records.h"
#include "test/wendle/requests.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client's deadline long enough to count as never.
constexpr double kNeverSeconds = std::chrono::duration<double>(programtest::kNever).count();

// One line of the logger: severity letter and message.
struct Entry {
  char severity;
  std::string msg;
};

class Wendle {
 public:
  explicit Wendle(const std::vector<std::string>& args, const std::string& setup = "",
                  const std::vector<std::string>& env = {})
      : prog_("wendle-e2e") {
    prog_.Start(WENDLE_BINARY, args, {.setup = setup, .vsockShim = true, .env = env});
  }

  programtest::Program& prog() { return prog_; }
  std::string GrpcSocket() const { return prog_.VsockSocket(1143); }
  std::string HTTPSocket() const { return prog_.VsockSocket(1144); }

  template <class Cond>
  bool WaitUntil(Cond cond) {
    return prog_.WaitUntil(cond);
  }
  // Waits until the socket exists.
  bool WaitSocket(const std::string& path) {
    return WaitUntil([&] { return fs::is_socket(path); });
  }
  bool WaitListening() { return WaitSocket(GrpcSocket()) && WaitSocket(HTTPSocket()); }

  std::vector<Entry> Log() const {
    std::vector<Entry> out;
    std::istringstream in(prog_.Stderr());
    for (std::string line; std::getline(in, line);) {
      std::size_t end = line.find("] ");
      if (line.empty() || std::string("IWEF").find(line[0]) == std::string::npos || end == std::string::npos) continue;
      out.push_back({line[0], line.substr(end + 2)});
    }
    return out;
  }
  int Count(char severity, const std::string& prefix) const {
    int n = 0;
    for (const auto& e : Log()) n += e.severity == severity && e.msg.starts_with(prefix);
    return n;
  }
  // Waits for `count` lines of that severity beginning with prefix.
  bool WaitLog(char severity, const std::string& prefix, int count = 1) {
    return WaitUntil([&] { return Count(severity, prefix) >= count; });
  }

  programtest::CurlResult Get(const std::string& path, const std::string& extra = "") {
    return prog_.Curl(HTTPSocket(), "GET", path, std::nullopt, extra);
  }

 private:
  programtest::Program prog_;
};

// A listening unix socket at path, as another process holding the port.
class Holder {
 public:
  explicit Holder(const std::string& path) : path_(path), fd_(httptest::ListenUnix(path)) {}
  ~Holder() { Release(); }
  void Release() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_;
};

TEST(WendleProgram, VersionHelpAndBadOptions) {
  Wendle version({"-version"});
  EXPECT_EQ(version.prog().ExitStatus(), 0);
  auto log = version.Log();
  ASSERT_EQ(log.size(), 1u) << version.prog().Stderr();
  EXPECT_EQ(log[0].severity, 'I');
  EXPECT_EQ(log[0].msg, "wendle version 0.1");
  // Nothing was listened on.
  EXPECT_FALSE(fs::exists(version.GrpcSocket()));
  EXPECT_FALSE(fs::exists(version.HTTPSocket()));

  for (std::string help : {"-h", "--help", "-help"}) {
    Wendle h({help});
    EXPECT_EQ(h.prog().ExitStatus(), 0) << help;
    std::string text = h.prog().Stderr();
    EXPECT_NE(text.find("display program version and exit"), std::string::npos) << text;
    for (std::string opt : {"-v int", "-vmodule", "-log_backtrace_at", "-logtostderr", "-alsologtostderr",
                            "-stderrthreshold", "-log_dir", "-log_link", "-logbuflevel"})
      EXPECT_NE(text.find(opt), std::string::npos) << opt;
  }
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"-no-such-option"}, {"-v=many"}, {"-version=perhaps"}, {"-stderrthreshold=LOUD"}, {"-log_dir"}}) {
    Wendle b(bad);
    EXPECT_EQ(b.prog().ExitStatus(), 2) << bad[0];
    EXPECT_FALSE(fs::exists(b.HTTPSocket()));
  }
}

TEST(WendleProgram, LogsToStandardErrorByDefault) {
  Wendle w({});
  ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
  EXPECT_EQ(w.Count('I', "Wendle agent started"), 1) << w.prog().Stderr();

  // Logging to files: nothing reaches standard error below the error threshold.
  Wendle files({"-logtostderr=false", "-log_dir=/mnt"}, "mount -t tmpfs tmpfs /mnt");
  ASSERT_TRUE(files.WaitListening()) << files.prog().Stderr();
  EXPECT_EQ(files.Count('I', "Wendle agent started"), 0) << files.prog().Stderr();
  std::string info = "/proc/" + std::to_string(files.prog().pid()) + "/root/mnt/wendle.INFO";
  for (int i = 0; i < 100 && filestest::ReadFile(info).find("Wendle agent started") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(filestest::ReadFile(info).find("Wendle agent started"), std::string::npos);
}

TEST(WendleProgram, ServesTheLogRouteOverItsVsockPort) {
  Wendle w({});
  ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
  auto none = w.Get("/containerLogs/default/web/app?tailLines=0");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  auto ghost = w.Get("/containerLogs/default/ghost/app");
  EXPECT_EQ(ghost.status, 400);
  EXPECT_EQ(ghost.body, "pod default/ghost not found\n");
  EXPECT_NE(ghost.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  auto bad = w.Get("/containerLogs/default/web/app?limitBytes=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "failed to validate log options\n");
  EXPECT_EQ(w.Count('E', "failed to validate log options"), 1);
  // Any method; each variable is one segment; other paths are not found.
  EXPECT_EQ(w.prog().Curl(w.HTTPSocket(), "DELETE", "/containerLogs/a/b/c?tailLines=0", std::nullopt).status, 200);
  EXPECT_EQ(w.Get("/containerLogs/a/b/c/d").status, 404);
  EXPECT_EQ(w.Get("/containerLogs/a/b").status, 404);
  EXPECT_EQ(w.Get("/").status, 404);
}

TEST(WendleProgram, ListenersRetryUntilThePortIsFree) {
  for (unsigned port : {1143u, 1144u}) {
    SCOPED_TRACE(port);
    // Held from the program's set-up on, before the program can bind it.
    std::unique_ptr<Holder> holder;
    Wendle w({}, "sleep 0.2");
    holder = std::make_unique<Holder>(port == 1143 ? w.GrpcSocket() : w.HTTPSocket());
    std::string what = port == 1143 ? "gRPC" : "HTTP";
    std::string line = "Failed to initialize channel for " + what + " server: ";
    ASSERT_TRUE(w.WaitLog('E', line, 3)) << w.prog().Stderr();
    // The other server is served meanwhile.
    if (port == 1143) {
      EXPECT_EQ(w.Get("/containerLogs/a/b/c?tailLines=0").status, 200);
    } else {
      auto r = grpctest::Call(w.GrpcSocket(), "/wendle.WendleService/NoSuchMethod", "");
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, 12);  // unimplemented
    }
    holder->Release();
    ASSERT_TRUE(w.WaitSocket(port == 1143 ? w.GrpcSocket() : w.HTTPSocket()));
    for (int i = 0; i < 100 && w.Get("/containerLogs/a/b/c?tailLines=0").status != 200; ++i)
      std::this_thread::sleep_for(20ms);
    int failures = w.Count('E', line);
    EXPECT_GE(failures, 3);
    for (const auto& e : w.Log()) {
      if (e.msg.starts_with(line)) {
        EXPECT_EQ(e.msg, line + "address already in use");
      }
    }
    if (port == 1143) {
      auto r = grpctest::Call(w.GrpcSocket(), "/wendle.WendleService/NoSuchMethod", "");
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, 12);
    } else {
      EXPECT_EQ(w.Get("/containerLogs/a/b/c?tailLines=0").status, 200);
    }
    // No more retries once served.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.Count('E', line), failures);
  }
}

TEST(WendleProgram, ServingErrorsServeAgainOnANewListener) {
  // The first accept on the gRPC port fails for good: the same server, with its service, serves
  // again on a new listener.
  Wendle g({}, "", {"VSOCK_SHIM_FAIL_ACCEPT=1143:1"});
  ASSERT_TRUE(g.WaitListening()) << g.prog().Stderr();
  grpctest::Call(g.GrpcSocket(), "/wendle.WendleService/NoSuchMethod", "");
  ASSERT_TRUE(g.WaitLog('E', "gRPC serving error: accept: invalid argument")) << g.prog().Stderr();
  ASSERT_TRUE(g.WaitSocket(g.GrpcSocket()));
  auto r = grpctest::Call(g.GrpcSocket(), "/wendle.WendleService/NoSuchMethod", "");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 12);  // unimplemented: served again
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g.Count('E', "gRPC serving error: "), 1) << g.prog().Stderr();
  EXPECT_EQ(g.Count('E', "Failed to initialize channel"), 0) << g.prog().Stderr();

  Wendle h({}, "", {"VSOCK_SHIM_FAIL_ACCEPT=1144:1"});
  ASSERT_TRUE(h.WaitListening()) << h.prog().Stderr();
  h.Get("/containerLogs/a/b/c?tailLines=0");
  ASSERT_TRUE(h.WaitLog('E', "HTTP serving error: invalid argument")) << h.prog().Stderr();
  ASSERT_TRUE(h.WaitSocket(h.HTTPSocket()));
  EXPECT_EQ(h.Get("/containerLogs/a/b/c?tailLines=0").status, 200);
  EXPECT_EQ(h.Count('E', "HTTP serving error: "), 1) << h.prog().Stderr();
}

// CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = filestest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The ticks one thread that never rests gets here over d: what a spinning loop would cost now.
long SpinningTicks(std::chrono::milliseconds d) {
  long ticks = 0;
  std::thread([&] {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    ticks = (ts.tv_sec * 1000000000L + ts.tv_nsec) / (1000000000L / ::sysconf(_SC_CLK_TCK));
  }).join();
  return ticks;
}

// A copy of the program's listening socket at path, taken from the program itself; -1 when none.
int TakeListener(pid_t pid, const std::string& path) {
  std::string inode;
  std::istringstream table(filestest::ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    if (!line.ends_with(" " + path)) continue;
    // Num RefCount Protocol Flags Type St Inode Path; the flags of a listener are 00010000, those
    // of its accepted connections (listed under its path too) are 0.
    std::istringstream fields(line);
    std::string f[7];
    for (auto& x : f) fields >> x;
    if (f[3] == "00010000") inode = f[6];
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (inode.empty() || pidfd < 0) return -1;
  int copy = -1;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
      copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename()), 0));
  }
  ::close(pidfd);
  return copy;
}

// A listener that hangs up (shut down for reading from outside) or stays readable without ever
// yielding a connection is a serving error: logged, without spinning, and the port is served again
// on a new listener.
TEST(WendleProgram, BrokenListenersAreServingErrors) {
  struct Case {
    unsigned port;
    bool shutDown;  // else the shim's first listener yields nothing
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {1143, true, "gRPC serving error: accept: the listener hung up"},
           {1144, true, "HTTP serving error: the listener hung up"},
           {1143, false, "gRPC serving error: accept: the listener is readable but yields no connection"},
           {1144, false, "HTTP serving error: the listener is readable but yields no connection"},
       }) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env;
    if (!c.shutDown) env.push_back("VSOCK_SHIM_EMPTY_ACCEPT=" + std::to_string(c.port));
    Wendle w({}, "", env);
    ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
    std::string path = c.port == 1143 ? w.GrpcSocket() : w.HTTPSocket();
    // The socket's file appears when it is bound, a moment before it listens. Where accepting
    // yields nothing, this connection waits in the backlog: the listener is readable.
    int client = -1;
    w.WaitUntil([&] { return (client = httptest::TryDialUnix(path)) >= 0; });
    ASSERT_GE(client, 0);
    if (c.shutDown) {
      int copy = TakeListener(w.prog().pid(), path);
      ASSERT_GE(copy, 0);
      ASSERT_EQ(::shutdown(copy, SHUT_RD), 0);
      ::close(copy);
    }
    ASSERT_TRUE(w.WaitLog('E', c.line)) << w.prog().Stderr();
    ASSERT_TRUE(w.WaitSocket(path));
    if (c.port == 1143) {
      std::vector<grpctest::CallResult> r;
      for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(20ms)) {
        r = grpctest::Call(path, "/wendle.WendleService/NoSuchMethod", "");
        if (r.size() == 1 && r[0].code == 12) break;
      }
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, 12);  // unimplemented: served again
    } else {
      int status = 0;
      for (int i = 0; i < 100 && status != 200; ++i, std::this_thread::sleep_for(20ms))
        status = w.Get("/containerLogs/a/b/c?tailLines=0").status;
      EXPECT_EQ(status, 200);
    }
    // Served again, the program rests: a loop still spinning on the broken listener would take a
    // whole CPU. (Measured from here: a sanitizer build's own work around the failure, on a loaded
    // machine, can take a good part of what a spinning thread gets.)
    long before = CpuTicks(w.prog().pid());
    long spinning = SpinningTicks(1s);
    long used = CpuTicks(w.prog().pid()) - before;
    EXPECT_LT(used * 4, spinning) << "the program used " << used << " ticks";
    EXPECT_EQ(w.Count('E', c.port == 1143 ? "gRPC serving error: " : "HTTP serving error: "), 1) << w.prog().Stderr();
    EXPECT_EQ(w.Count('E', "Failed to initialize channel"), 0) << w.prog().Stderr();
    ::close(client);
  }
}

const char kUUID[] = "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3";
const char kHex[] = "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3";

// An xfs disk on a loop device for the pods of one test.
class Disk {
 public:
  Disk() : dir_(fs::temp_directory_path() / ("wendle-disk-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    loops_ = std::make_unique<loopdevtest::LoopDevices>(dir_.string());
    dev_ = loops_->New("xfs");
  }
  ~Disk() {
    loops_.reset();
    fs::remove_all(dir_);
  }
  const std::string& dev() const { return dev_; }

  // Set-up that gives the program a private /dev holding this device, with its stable name, and
  // a private /mnt for the pods' volumes. Recording stand-ins for mount and umount in /sbin write
  // the PATH they were run with to @DIR@/mount.path.
  std::string Setup() const {
    std::string name = fs::path(dev_).filename().string();
    return "mount -t tmpfs tmpfs /mnt; mkdir -p @DIR@/olddev @DIR@/sbin; mount --rbind /dev @DIR@/olddev; "
           "mount -t tmpfs tmpfs /dev; for n in null zero random urandom " + name + "; do touch /dev/$n; "
           "mount --bind @DIR@/olddev/$n /dev/$n; done; mkdir -p /dev/disk/by-id; "
           "ln -s " + dev_ + " /dev/disk/by-id/wwn-0x" + kHex + "; "
           "for p in mount umount; do printf '#!/bin/sh\\necho \"$PATH\" >> @DIR@/mount.path\\nexec /usr/bin/'$p' \"$@\"\\n' "
           "> @DIR@/sbin/$p; chmod 755 @DIR@/sbin/$p; done; mount --bind @DIR@/sbin /usr/sbin; ";
  }

 private:
  fs::path dir_;
  std::unique_ptr<loopdevtest::LoopDevices> loops_;
  std::string dev_;
};

wendletest::PodSpec Pod() {
  return {"web", "default", "uid-e2e", {{"orlen-system-ephemeral-disk-uuid", kUUID}},
          {{"app", 2}, {"bad", 0}, {"big", 0}, {"old", 0}}};
}

using wendletest::Lines;
using wendletest::Records;

int Fds(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) (void)e, ++n;
  return n;
}
int Threads(pid_t pid) {
  std::istringstream in(filestest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The program with a registered pod whose disk holds container logs.
class WendleWithPod : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<Wendle>(std::vector<std::string>{}, disk_.Setup());
    ASSERT_TRUE(w_->WaitListening()) << w_->prog().Stderr();
    auto r = grpctest::Call(w_->GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Pod()));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].code, 0) << r[0].details << "\n" << w_->prog().Stderr();
    Write("app", 2, 1, Records(1, 3));
    Write("app", 2, 0, Records(4, 6));
    Write("app", 1, 0, "2023-12-31T23:00:00Z|earlier life\n");
    Write("old", 0, 0, "1960-06-01T00:00:00Z|before the epoch\n1990-06-01T00:00:00+02:00|after it\n");
    Write("bad", 0, 0, Records(1, 2) + "no separator here\n" + Records(4, 4));
  }

  // Through the program's root: the disk is mounted in its mount namespace only.
  std::string Volume() const {
    return "/proc/" + std::to_string(w_->prog().pid()) + "/root/mnt/volumes/uid-e2e";
  }
  void Write(const std::string& container, int instance, int n, const std::string& data) {
    std::string dir = Volume() + "/logs/" + container + "/" + std::to_string(instance);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + std::to_string(n) + ".log", std::ios::binary) << data;
  }
  programtest::CurlResult Get(const std::string& target) { return w_->Get(target); }

  Disk disk_;
  std::unique_ptr<Wendle> w_;
};

TEST_F(WendleWithPod, StreamsContainerLogs) {
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/containerLogs/default/web/app", Lines(1, 6)},
      {"/containerLogs/default/web/app?tailLines=all", Lines(1, 6)},
      {"/containerLogs/default/web/app?tailLines=2", Lines(5, 6)},
      {"/containerLogs/default/web/app?sinceTime=2024-01-01T00:00:04Z", Lines(4, 6)},
      {"/containerLogs/default/web/app?sinceTime=2024-01-01T01:00:05%2B01:00", Lines(5, 6)},
      {"/containerLogs/default/web/app?tailLines=4&sinceTime=2024-01-01T00:00:04Z", Lines(4, 6)},
      {"/containerLogs/default/web/app?sinceSeconds=3600", ""},
      {"/containerLogs/default/web/app?timestamps=true&tailLines=2",
       "2024-01-01T00:00:05.5Z line 5\n2024-01-01T00:00:06.5Z line 6\n"},
      {"/containerLogs/default/web/app?limitBytes=10", "line 1\nlin"},
      {"/containerLogs/default/web/app?limitBytes=10&timestamps", "2024-01-01"},
      {"/containerLogs/default/web/app?previous=true", "earlier life\n"},
      {"/containerLogs/default/web/app?follow=true", Lines(1, 6)},
      {"/containerLogs/default/web/app?follow=1&tailLines=1&timestamps=1", "2024-01-01T00:00:06.5Z line 6\n"},
      {"/containerLogs/default/web/app?container=old", Lines(1, 6)},
      {"/containerLogs/default/web/old", "after it\n"},
      {"/containerLogs/default/web/old?sinceTime=1950-01-01T00:00:00Z&timestamps=true",
       "1990-06-01T00:00:00+02:00 after it\n"},
      {"/containerLogs/default/web/big", ""},  // no log file yet
      {"/containerLogs/default/ghost/app?tailLines=0", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target << "\n" << r.body;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(WendleWithPod, Failures) {
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/containerLogs/default/web/app?tailLines=-1", "failed to validate log options\n"},
      {"/containerLogs/default/web/app?limitBytes=0", "failed to validate log options\n"},
      {"/containerLogs/default/web/app?sinceSeconds=0", "failed to validate log options\n"},
      {"/containerLogs/default/web/app?sinceSeconds=1&sinceTime=2024-01-01T00:00:00Z",
       "failed to validate log options\n"},
      {"/containerLogs/default/web/app?tailLines=abc", "unable to decode query\n"},
      {"/containerLogs/default/ghost/app", "pod default/ghost not found\n"},
      {"/containerLogs/other/web/app", "pod other/web not found\n"},
      {"/containerLogs/default/web/nope", "container nope not found\n"},
      {"/containerLogs/default/web/old?previous=true", "no previous instance of old found\n"},
  };
  for (const auto& c : cases) {
    std::string text = c.body.substr(0, c.body.size() - 1);
    int logged = w_->Count('E', text);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(w_->Count('E', text), logged + 1) << c.target;
  }
  // A failure once writing has begun is appended to the stream, past the byte cap too.
  for (std::string q : {"", "?limitBytes=15", "?follow=true"}) {
    auto r = Get("/containerLogs/default/web/bad" + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, Lines(1, 2) + "encountered line without time stamp separator: no separator here\n\n") << q;
  }
  // Reaching the cap first ends the answer like success, with nothing logged.
  int logged = w_->Count('E', "encountered line");
  EXPECT_EQ(Get("/containerLogs/default/web/bad?limitBytes=12").body, "line 1\nline ");
  EXPECT_EQ(w_->Count('E', "encountered line"), logged);
}

TEST_F(WendleWithPod, AClientLeavingMidAnswerLeavesNothingBehind) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += strfmt::Format("2024-01-01T00:00:00Z|%0200d\n", i);
  Write("big", 0, 0, big);
  pid_t pid = w_->prog().pid();
  EXPECT_EQ(Get("/containerLogs/default/web/app?tailLines=1").body, "line 6\n");
  // The figures once they have not moved for 300 ms (connections of earlier requests end).
  int fds = -1, threads = -1;
  for (int i = 0; i < 50; ++i) {
    int f = Fds(pid), t = Threads(pid);
    if (f == fds && t == threads) break;
    fds = f, threads = t;
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < 3; ++i) {
    std::string cmd = "curl -s -N --unix-socket " + w_->HTTPSocket() +
                      " 'http://x/containerLogs/default/web/big?timestamps=true' | head -c 100000 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The whole log is still served afterwards.
  auto whole = Get("/containerLogs/default/web/big?tailLines=1");
  EXPECT_EQ(whole.body, strfmt::Format("%0200d\n", 99999));
  w_->WaitUntil([&] { return Fds(pid) <= fds && Threads(pid) <= threads; });
  EXPECT_LE(Fds(pid), fds);
  EXPECT_LE(Threads(pid), threads);
}

// A pod whose disk never shows up.
wendletest::PodSpec Diskless(const std::string& uid) {
  return {"lost", "default", uid, {{"orlen-system-ephemeral-disk-uuid", "11111111-2222-3333-4444-555555555555"}}, {}};
}

std::string NotMounted(const std::string& uid) {
  return "failed to unmount disk for pod " + uid + ": Unmount failed: /mnt/volumes/" + uid + " not mounted";
}

// More calls waiting for disks that never show up than the service lets wait, over three
// connections that then close: they keep no other call from an answer, and a call beyond their
// bound is refused at once.
TEST(WendleCalls, WaitingCallsLockNoOtherCallOut) {
  Disk disk;
  Wendle w({}, disk.Setup());
  ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
  // The clients end once their calls are seen waiting. A sanitizer build on a loaded machine starts
  // threads so slowly that those of the first calls can hold a later client's connection
  // unanswered for long (the clients give it 120 s).
  filestest::TempDir dir("wendle-calls");
  const std::string done = dir / "done";
  std::vector<std::thread> clients;
  for (int k = 0; k < 3; ++k) {
    clients.emplace_back([&w, &done, k] {
      (void)grpctest::Call(w.GrpcSocket(), wendletest::kAddPod,
                           wendletest::AddPodRequest(Diskless("lost-" + std::to_string(k))),
                           {.count = 100, .exitAfter = 120, .exitOn = done});
    });
  }
  // Each waiting call logs its wait (they last 600 s).
  bool waiting = w.WaitLog('I', "Waiting for device", 256);
  filestest::WriteFile(done, "");
  for (auto& c : clients) c.join();
  ASSERT_TRUE(waiting) << w.Count('I', "Waiting for device");

  auto rm = grpctest::Call(w.GrpcSocket(), wendletest::kRemovePod, wendletest::RemovePodRequest("nobody"),
                           {.count = 3, .timeout = kNeverSeconds});
  ASSERT_EQ(rm.size(), 3u);
  for (const auto& r : rm) {
    EXPECT_EQ(r.code, 2) << r.details;
    EXPECT_EQ(r.details, NotMounted("nobody"));
  }
  auto add =
      grpctest::Call(w.GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Pod()), {.timeout = kNeverSeconds});
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].code, 0) << add[0].details;
  auto more = grpctest::Call(w.GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Diskless("one-more")),
                             {.timeout = kNeverSeconds});
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].code, 8) << more[0].details;  // RESOURCE_EXHAUSTED
  EXPECT_EQ(more[0].details, "grpc: the server has 256 waiting calls already");
  // None waits beyond the bound; the one more is the disk that was there.
  EXPECT_EQ(w.Count('I', "Waiting for device"), 257);
  auto gone = grpctest::Call(w.GrpcSocket(), wendletest::kRemovePod, wendletest::RemovePodRequest("uid-e2e"),
                             {.timeout = kNeverSeconds});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].code, 0) << gone[0].details;
}

// Calls their client gave up on free their streams at once: the client's channel takes calls
// again while those calls still wait.
TEST(WendleCalls, AbandonedCallsLeaveTheChannelUsable) {
  Disk disk;
  Wendle w({}, disk.Setup());
  ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
  auto r = grpctest::Call(w.GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Diskless("gone")),
                          {.count = 100,
                           .timeout = 1,
                           .thenMethod = wendletest::kRemovePod,
                           .thenRequest = wendletest::RemovePodRequest("nobody")});
  ASSERT_EQ(r.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r[i].code, 4) << i << ": " << r[i].details;  // DEADLINE_EXCEEDED
  EXPECT_EQ(r[100].code, 2) << r[100].details;
  EXPECT_EQ(r[100].details, NotMounted("nobody"));
}

TEST(WendleProgramPath, SbinGoesInFrontOfPath) {
  Disk disk;
  struct Case {
    std::string env;
    std::string path;
  } cases[] = {
      {"unset PATH", "/sbin"},
      {"export PATH=/usr/bin", "/sbin:/usr/bin"},
      {"export PATH=", "/sbin:"},
  };
  for (const auto& c : cases) {
    Wendle w({}, disk.Setup() + c.env);
    ASSERT_TRUE(w.WaitListening()) << w.prog().Stderr();
    auto r = grpctest::Call(w.GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Pod()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 0) << c.env << ": " << r[0].details;
    auto rm = grpctest::Call(w.GrpcSocket(), wendletest::kRemovePod, wendletest::RemovePodRequest("uid-e2e"));
    ASSERT_EQ(rm.size(), 1u);
    EXPECT_EQ(rm[0].code, 0) << c.env << ": " << rm[0].details;
    // The mount and umount that the service ran were found in /sbin, with the PATH it set.
    EXPECT_EQ(filestest::ReadFile(w.prog().dir() / "mount.path"), c.path + "\n" + c.path + "\n") << c.env;
    // At the default verbosity 4 the device manager's verbosity-3 mount line is logged.
    EXPECT_EQ(w.Count('I', "Mounted: src:"), 1) << w.prog().Stderr();
  }
  Wendle quiet({"-v=2"}, disk.Setup());
  ASSERT_TRUE(quiet.WaitListening()) << quiet.prog().Stderr();
  auto r = grpctest::Call(quiet.GrpcSocket(), wendletest::kAddPod, wendletest::AddPodRequest(Pod()));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 0) << r[0].details;
  EXPECT_EQ(quiet.Count('I', "Mounted: src:"), 0);
  EXPECT_EQ(quiet.Count('I', "Added pod uid-e2e"), 1);
}

}  // namespace
