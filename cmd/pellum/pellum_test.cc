// The real program, started in a private mount namespace with its own tmpfs on /var/run (and, for
// the entropy daemon, on /sbin), driven with curl over its unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/image/snapshot/store.h"
#include "pkg/jsonio/reader.h"
#include "test/files/files.h"
#include "test/pellum/logcapture.h"
#include "test/program/program.h"
#include "test/registry/fixture.h"

namespace {

using pellumtest::Entry;
// The memory monitor's thresholds in pages: release above, warning above.
constexpr std::int64_t debugReleasePages = 10240, debugWarnPages = 6400;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using filestest::ReadFile;
using programtest::CurlResult;

class Pellum {
 public:
  // `setup` runs as root inside the private mount namespace, after /var/run got its tmpfs.
  Pellum(const std::vector<std::string>& args, const std::string& setup = "", bool vsockShim = false)
      : prog_("pellum-e2e") {
    std::ofstream(dir() / "haveged") << "#!/bin/sh\necho \"$@\" > " << (dir() / "haveged.args").string() << "\n";
    fs::permissions(dir() / "haveged", fs::perms::owner_all);
    prog_.Start(PELLUM_BINARY, args, {.setup = "mount -t tmpfs tmpfs /var/run; " + setup, .vsockShim = vsockShim, .env = {}});
  }

  const fs::path& dir() const { return prog_.dir(); }
  pid_t pid() const { return prog_.pid(); }
  void UseSocket(std::string path) { socketOverride_ = std::move(path); }
  // Through the program's root, so the path resolves in its mount namespace. An absolute symlink
  // there would lead back to our own root, so /var/run is resolved first (same root file system).
  std::string Socket() const {
    if (!socketOverride_.empty()) return socketOverride_;
    return "/proc/" + std::to_string(pid()) + "/root" + fs::canonical("/var/run").string() + "/pellum.sock";
  }

  template <class Cond>
  bool WaitUntil(Cond cond) {
    return prog_.WaitUntil(cond);
  }

  // Waits until the program accepts connections; false when it ended first. Until
  // the set-up has mounted the program's own /var/run, the path leads to the machine's, where a
  // socket left by an earlier run may lie; so the socket must lie on another file system than ours
  // and take a connection.
  bool WaitListening() {
    struct stat ours {};
    if (::stat("/var/run", &ours) != 0) return false;
    return WaitUntil([&] {
      struct stat st {};
      if (socketOverride_.empty() && (::stat(Socket().c_str(), &st) != 0 || st.st_dev == ours.st_dev)) return false;
      return programtest::Connects(Socket());
    });
  }

  bool Exited(std::chrono::milliseconds wait) { return prog_.Exited(wait); }
  int ExitStatus() { return prog_.ExitStatus(); }

  // The log lines; the memory monitor's warnings (a sanitizer build is large) come at any point
  // beside start-up and requests, so they are left out unless asked for.
  std::vector<Entry> Log(bool withMonitor = false) const {
    std::vector<Entry> out;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("time=")) continue;
      Entry e = pellumtest::ParseLine(line);
      if (withMonitor || !e.msg.starts_with("/proc/self/statm ")) out.push_back(e);
    }
    return out;
  }
  std::string Stderr() const { return prog_.Stderr(); }

  CurlResult Curl(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
    return prog_.Curl(Socket(), method, path, body);
  }

 private:
  programtest::Program prog_;
  std::string socketOverride_;
};

std::pair<std::int64_t, std::string> ErrorRecord(const std::string& body) {
  jsonio::Value v;
  if (!body.ends_with("\n") || jsonio::Parse(body, &v)) return {-1, body};
  std::pair<std::int64_t, std::string> out{-1, ""};
  // The visitor never fails.
  v.ForEachMember([&](std::string_view k, const jsonio::Value& m) {
    if (k == "type") out.first = static_cast<std::int64_t>(m.Uint());
    if (k == "msg") out.second = m.Str();
    return errors::Error{};
  }).IgnoreError();
  return out;
}

bool HasEntry(const std::vector<Entry>& log, const Entry& e) { return std::find(log.begin(), log.end(), e) != log.end(); }

TEST(PellumProgram, ServesOverUnixSocketAndReplacesLeftover) {
  Pellum p({"-halvo=false"}, "mkdir -p /var/run/pellum.sock/old && touch /var/run/pellum.sock/old/file");
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();

  auto get = p.Curl("GET", "/image/resolve", std::nullopt);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  auto unknown = p.Curl("POST", "/image", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  auto moved = p.Curl("POST", "/image//resolve", "{}");
  EXPECT_EQ(moved.status, 301);
  EXPECT_NE(moved.headers.find("Location: /image/resolve\r\n"), std::string::npos) << moved.headers;

  struct Case {
    std::string path, prefix;
  } cases[] = {
      {"/image/resolve", "Invalid HTTP request data.: "},
      {"/image/pulllayers", "Image pull request failed. Err Invalid HTTP request data.: "},
      {"/disk/mount", "Disks mount request failed. Err Invalid HTTP request data.: "},
      {"/disk/unmount", "Disks unmount request failed. Err Invalid HTTP request data.: "},
      {"/net/configure", "network configure request failed. Err Invalid HTTP request data.: "},
  };
  for (const auto& c : cases) {
    auto r = p.Curl("POST", c.path, "");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    auto [type, msg] = ErrorRecord(r.body);
    EXPECT_EQ(type, 7) << r.body;
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
  }

  auto shutdown = p.Curl("POST", "/net/shutdown", "this is { not json");
  EXPECT_EQ(shutdown.status, 200);
  EXPECT_EQ(shutdown.body, "");

  auto log = p.Log();
  EXPECT_TRUE(HasEntry(log, {"info", "Listening for requests on /var/run/pellum.sock..."}));
  EXPECT_TRUE(HasEntry(log, {"info", "Received request to shutdown network."}));
  EXPECT_TRUE(HasEntry(log, {"info", "Successfully shutdown network."}));
  EXPECT_FALSE(fs::exists(p.dir() / "haveged.args"));
}

TEST(PellumProgram, LogLevelOption) {
  Pellum warn({"-halvo=false", "-loglevel=WARN"});
  ASSERT_TRUE(warn.WaitListening()) << warn.Stderr();
  EXPECT_EQ(warn.Curl("POST", "/net/shutdown", std::nullopt).status, 200);
  // Only warnings and worse: at most the memory monitor's line (a sanitizer build is large).
  for (const auto& e : warn.Log(true)) {
    EXPECT_EQ(e.level, "warning") << warn.Stderr();
    EXPECT_TRUE(e.msg.starts_with("/proc/self/statm ")) << e.msg;
  }

  Pellum bad({"-halvo=false", "-loglevel=verbose"});
  ASSERT_TRUE(bad.WaitListening()) << bad.Stderr();
  EXPECT_EQ(bad.Curl("POST", "/net/shutdown", std::nullopt).status, 200);
  auto log = bad.Log();
  ASSERT_GE(log.size(), 2u) << bad.Stderr();
  EXPECT_EQ(log[0], (Entry{"error", "Invalid log level verbose. Err not a valid log level: \"verbose\""}));
  EXPECT_EQ(log[1], (Entry{"info", "Listening for requests on /var/run/pellum.sock..."}));
  EXPECT_FALSE(HasEntry(log, {"debug", "Received request to shutdown network."}));
  EXPECT_TRUE(HasEntry(log, {"info", "Received request to shutdown network."}));
}

TEST(PellumProgram, CommandLineExitStatuses) {
  Pellum help({"-h"});
  EXPECT_EQ(help.ExitStatus(), 0);
  EXPECT_NE(help.Stderr().find("Is run in halvo."), std::string::npos);
  EXPECT_NE(help.Stderr().find("log_backtrace_at"), std::string::npos);
  Pellum bad({"-no-such-option"});
  EXPECT_EQ(bad.ExitStatus(), 2);
}

TEST(PellumProgram, FatalStartFailures) {
  // The entropy daemon cannot be started: /sbin is an empty tmpfs.
  Pellum noHaveged({}, "mount -t tmpfs tmpfs /sbin");
  EXPECT_EQ(noHaveged.ExitStatus(), 1);
  auto log = noHaveged.Log();
  ASSERT_EQ(log.size(), 1u) << noHaveged.Stderr();
  EXPECT_EQ(log[0].level, "error");
  EXPECT_TRUE(log[0].msg.starts_with("Error running haveged. Err ")) << log[0].msg;

  Pellum readOnly({"-halvo=false"}, "mount -o remount,ro /var/run");
  EXPECT_EQ(readOnly.ExitStatus(), 1);
  auto ro = readOnly.Log();
  ASSERT_FALSE(ro.empty());
  EXPECT_EQ(ro.back().level, "fatal");
  EXPECT_TRUE(ro.back().msg.starts_with("Failed to open uds listener. Err ")) << ro.back().msg;

  Pellum stuck({"-halvo=false"}, "mkdir -p /var/run/pellum.sock/x; mount -o remount,ro /var/run");
  EXPECT_EQ(stuck.ExitStatus(), 1);
  auto st = stuck.Log();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back().level, "fatal");
  EXPECT_TRUE(st.back().msg.starts_with("Unable to cleanup /var/run/pellum.sock. Err ")) << st.back().msg;
}

TEST(PellumProgram, HalvoStartsHavegedAndListensOnVsock) {
  // Port 8500 is machine-wide: serialise with other runs of this test.
  int lock = ::open("/tmp/pellum-vsock-8500.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  {
    Pellum p({}, "mount -t tmpfs tmpfs /sbin; cp @DIR@/haveged /sbin/haveged");
    // The stand-in creates its file before it writes the line.
    bool started = p.WaitUntil([&] {
      return ReadFile(p.dir() / "haveged.args").ends_with("\n") &&
             HasEntry(p.Log(), {"info", "Listening for requests..."});
    });
    EXPECT_TRUE(started) << p.Stderr();
    EXPECT_EQ(ReadFile(p.dir() / "haveged.args"), "-w 1024 --Foreground\n");
    EXPECT_FALSE(p.Exited(500ms)) << p.Stderr();
  }
  ::close(lock);
}

// The vsock listener itself, reached through a preloaded shim that turns vsock sockets into unix
// sockets named by port.
TEST(PellumProgram, ServesOverItsVsockListener) {
  Pellum p({"-loglevel=info"}, "mount -t tmpfs tmpfs /sbin; cp @DIR@/haveged /sbin/haveged", true);
  p.UseSocket((p.dir() / "vsock-8500.sock").string());
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  EXPECT_EQ(p.Curl("GET", "/net/shutdown", std::nullopt).status, 405);
  auto r = p.Curl("POST", "/net/shutdown", std::nullopt);
  EXPECT_EQ(r.status, 200);
  auto log = p.Log();
  EXPECT_TRUE(HasEntry(log, {"info", "Listening for requests..."})) << p.Stderr();
  EXPECT_TRUE(HasEntry(log, {"info", "Successfully shutdown network."})) << p.Stderr();
}

// A mount list is handled in order up to its first failure: the first disk stays mounted, the
// second is answered 400, the third is never looked at.
TEST(PellumProgram, DiskMountListStopsAtFirstFailure) {
  Pellum p({"-halvo=false"});
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  fs::path image = p.dir() / "disk.img";
  ASSERT_EQ(std::system(("truncate -s 64M " + image.string()).c_str()), 0);
  FILE* f = ::popen(("losetup --find --show " + image.string()).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char dev[128] = {};
  bool got = std::fgets(dev, sizeof dev, f) != nullptr;
  ::pclose(f);
  ASSERT_TRUE(got) << "losetup failed";
  std::string loop = std::string(dev).substr(0, std::strlen(dev) - 1);
  struct Detach {
    std::string dev;
    ~Detach() { std::system(("losetup -d " + dev).c_str()); }
  } detach{loop};

  std::string m1 = (p.dir() / "m1").string(), m2 = (p.dir() / "m2").string(), m3 = (p.dir() / "m3" / "x").string();
  std::string body = "[{\"Device\":\"" + loop + "\",\"MountPath\":\"" + m1 +
                     "\",\"Perm\":493,\"MountFlags\":0,\"FSType\":\"ext4\",\"MkfsOptions\":[\"-q\"]},"
                     "{\"Device\":\"" + loop + "\",\"MountPath\":\"" + m2 + "\",\"Perm\":493,\"FSType\":\"xfs\"},"
                     "{\"Device\":\"/dev/pellum-test-missing\",\"MountPath\":\"" + m3 + "\",\"Perm\":493,\"FSType\":\"ext4\"}]";
  auto r = p.Curl("POST", "/disk/mount", body);
  EXPECT_EQ(r.status, 400);
  auto [type, msg] = ErrorRecord(r.body);
  EXPECT_EQ(type, 7) << r.body;
  EXPECT_EQ(msg, "Unsupported Filesystem Type");

  std::string mounts = ReadFile("/proc/" + std::to_string(::getpid()) + "/mountinfo");
  std::string theirs = p.Exited(0ms) ? "" : ReadFile("/proc/" + std::to_string(p.pid()) + "/mountinfo");
  EXPECT_NE(theirs.find(" " + m1 + " "), std::string::npos) << "first disk not mounted";
  EXPECT_EQ(mounts.find(" " + m1 + " "), std::string::npos) << "mount leaked out of the program's namespace";
  EXPECT_FALSE(fs::exists(m2));
  EXPECT_FALSE(fs::exists(p.dir() / "m3"));
  auto log = p.Log();
  for (const auto& e : log) EXPECT_FALSE(e.msg.starts_with("Failed to find disk /dev/pellum-test-missing")) << e.msg;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const Entry& e) {
    return e.level == "error" && e.msg.starts_with("Failed to format/mount disk {" + loop + " " + m2 + " ");
  })) << p.Stderr();
  // The program's mounts go with its namespace when it ends.
}

// The image operations through the running program, against a real registry: the resolve answer
// feeds the pull request, and the pull leaves its mount list in the target path.
TEST(PellumProgram, ResolvesAndPullsFromARegistry) {
  auto [registry, err] = registrytest::Registry::Start();
  ASSERT_TRUE(registry) << err;
  filestest::TempDir work("pellum-e2e-image");
  registrytest::ImageSpec spec;
  spec.layers = {{{"etc/hello", "hello\n"}}, {{"etc/world", "world\n"}}};
  ASSERT_EQ(registrytest::BuildImage(work / "layout", "v1", spec), "");
  std::string image = registry->Host() + "/e2e/app:v1";
  ASSERT_EQ(registrytest::PushImage(work / "layout", "v1", image, "v2s2"), "");

  Pellum p({"-halvo=false"});
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  auto resolved = p.Curl("POST", "/image/resolve", R"({"PlainHTTP":true,"Image":")" + image + R"("})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  jsonio::Value v;
  ASSERT_FALSE(jsonio::Parse(resolved.body, &v)) << resolved.body;
  std::vector<std::pair<std::string, jsonio::Value>> members;
  // The visitor never fails.
  v.ForEachMember([&](std::string_view k, const jsonio::Value& m) {
    members.emplace_back(k, m);
    return errors::Error{};
  }).IgnoreError();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "Layers");
  ASSERT_EQ(members[0].second.Size(), 2u) << resolved.body;
  EXPECT_EQ(members[1].first, "ID");
  EXPECT_TRUE(members[1].second.Str().starts_with("sha256:")) << resolved.body;
  EXPECT_NE(resolved.body.find(R"("Cmd":["/bin/sh"])"), std::string::npos) << resolved.body;

  // The answer's layer list is the pull request's, as the host side sends it back.
  std::string layers = resolved.body.substr(resolved.body.find('['));
  layers = layers.substr(0, layers.find(R"(,"ID":)"));
  std::string target = work / "target";
  auto pulled = p.Curl("POST", "/image/pulllayers",
                       R"({"PlainHTTP":true,"Image":")" + image + R"(","TargetPath":")" + target + R"(","Layers":)" + layers + "}");
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(pulled.body, "");
  EXPECT_TRUE(fs::exists(fs::path(target) / "metadata.db"));
  bool mountList = false;
  for (const auto& e : fs::directory_iterator(target)) {
    if (e.path().filename().string().starts_with("sha256:") && e.is_regular_file()) {
      mountList = true;
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
  }
  EXPECT_TRUE(mountList) << "no mount-list file in the target path";

  // A target named like a digest: overlay's separators in it are escaped, and the pull answers.
  std::string digestTarget = work / "sha256:0123";
  pulled = p.Curl("POST", "/image/pulllayers",
                  R"({"PlainHTTP":true,"Image":")" + image + R"(","TargetPath":")" + digestTarget + R"(","Layers":)" +
                      layers + "}");
  EXPECT_EQ(pulled.status, 200) << pulled.body;

  auto missing = p.Curl("POST", "/image/resolve", R"({"PlainHTTP":true,"Image":")" + registry->Host() + R"(/e2e/app:nope"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorRecord(missing.body).first, 6) << missing.body;

  auto log = p.Log();
  EXPECT_TRUE(HasEntry(log, {"info", "Successfully resolved image " + image}));
  EXPECT_TRUE(HasEntry(log, {"info", "Successfully pulled image " + image + " layers."}));
}

// A header field longer than the HTTP parser can hold is answered 431 and the program goes on.
TEST(PellumProgram, OversizedHeaderFieldLeavesTheProgramRunning) {
  Pellum p({"-halvo=false"});
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --unix-socket " + p.Socket() + " -H 'X-Big: " +
                    std::string(70000, 'v') + "' http://localhost/net/shutdown > " + (p.dir() / "code").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(p.dir() / "code"), "431");
  EXPECT_FALSE(p.Exited(200ms)) << p.Stderr();
  EXPECT_EQ(p.Curl("POST", "/net/shutdown", "").status, 200);
}

// Entries below dir whose names begin with prefix.
std::vector<std::string> Named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  return out;
}

// A registry with a two-layer image "e2e/app:v1". Once Stall has been called, a GET of the second
// layer waits until Release (60 s at most) and is then answered with `after` (none: as usual).
struct StallingRegistry {
  explicit StallingRegistry(std::optional<registrytest::FakeServer::Reply> after) {
    std::string tar2 = registrytest::MakeTar({{"etc/two", "2\n"}});
    registrytest::AddImage(reg, "v1", {registrytest::MakeTar({{"etc/one", "1\n"}}), tar2});
    second = registrytest::Digest(registrytest::Gzip(tar2));
    reg.fault = [this, after](const registrytest::FakeServer::Request& r) {
      std::unique_lock<std::mutex> l(mu);
      if (!stall || r.method != "GET" || r.target.find(second) == std::string::npos)
        return std::optional<registrytest::FakeServer::Reply>();
      reached = true;
      cv.notify_all();
      cv.wait_for(l, 60s, [&] { return release; });
      return after;
    };
  }
  void Stall() {
    std::lock_guard<std::mutex> l(mu);
    stall = true;
  }
  // True once the second layer has been asked for (30 s at most).
  bool WaitReached() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    stall = false;
    release = true;
    cv.notify_all();
  }

  registrytest::FakeRegistry reg;
  std::string second;
  std::mutex mu;
  std::condition_variable cv;
  bool stall = false, reached = false, release = false;
};

// A pull killed while a layer streams in leaves its extraction snapshot and its temporary mount
// directory; the next pull into the same target, by a new instance of the program, removes both.
TEST(PellumProgram, PullAfterAKilledPullRemovesWhatItLeft) {
  StallingRegistry stalling(registrytest::FakeServer::Reply{"", true});
  registrytest::FakeRegistry& reg = stalling.reg;
  filestest::TempDir work("pellum-e2e-killed");
  fs::create_directories(work / "tmp");
  const std::string setup = "export TMPDIR=" + work / "tmp";
  const std::string image = reg.Ref("e2e/app:v1"), target = work / "target";

  Pellum first({"-halvo=false"}, setup);
  ASSERT_TRUE(first.WaitListening()) << first.Stderr();
  auto resolved = first.Curl("POST", "/image/resolve", R"({"PlainHTTP":true,"Image":")" + image + R"("})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  std::string layers = resolved.body.substr(resolved.body.find('['));
  layers = layers.substr(0, layers.find(R"(,"ID":)"));
  const std::string pull =
      R"({"PlainHTTP":true,"Image":")" + image + R"(","TargetPath":")" + target + R"(","Layers":)" + layers + "}";
  stalling.Stall();
  std::thread killed([&] { first.Curl("POST", "/image/pulllayers", pull); });
  EXPECT_TRUE(stalling.WaitReached()) << first.Stderr();
  ::kill(first.pid(), SIGKILL);
  EXPECT_TRUE(first.Exited(10s));
  stalling.Release();
  killed.join();
  // What the kill left: the second layer's extraction snapshot and its temporary mount directory.
  EXPECT_EQ(Named(work / "tmp", "pellum-mount-").size(), 1u);
  EXPECT_EQ(Named(fs::path(target) / "snapshots", "").size(), 2u);

  Pellum again({"-halvo=false"}, setup);
  ASSERT_TRUE(again.WaitListening()) << again.Stderr();
  auto pulled = again.Curl("POST", "/image/pulllayers", pull);
  EXPECT_EQ(pulled.status, 200) << pulled.body << again.Stderr();
  EXPECT_TRUE(Named(work / "tmp", "").empty());
  EXPECT_EQ(Named(fs::path(target) / "snapshots", "").size(), 2u);
  auto [store, err] = snapshot::Store::Open(target);
  ASSERT_FALSE(err) << err.Text();
  auto [all, lerr] = store->List();
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& info : all) EXPECT_EQ(info.kind, snapshot::Kind::Committed) << info.Name;
}

// The descriptors of process pid that lack close-on-exec, as "N -> target", leaving out `except`
// and unix sockets: libcurl makes a connected pair for each of its multi handles without
// close-on-exec and offers no hook for it (the launcher closes such descriptors in the child).
std::vector<std::string> WithoutCloseOnExec(pid_t pid, const std::set<std::string>& except) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> unixSockets;
  std::istringstream table(ReadFile(proc / "net/unix"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string f, inode;
    for (int i = 0; i < 7 && fields >> f; ++i) inode = f;
    unixSockets.insert("socket:[" + inode + "]");
  }
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fdinfo", ec)) {
    const std::string fd = e.path().filename().string();
    std::string info = ReadFile(e.path());
    auto at = info.find("flags:");
    if (except.count(fd) || at == std::string::npos) continue;  // a descriptor closed meanwhile has none
    std::string target = fs::read_symlink(proc / "fd" / fd, ec).string();
    if ((std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) == 0 && !unixSockets.count(target))
      out.push_back(fd + " -> " + target);
  }
  return out;
}

// A program the service starts inherits none of its descriptors, and every descriptor the service
// opens is close-on-exec: a disk format runs a stand-in formatter, which lists what it was given,
// while a pull waits on the registry for its second layer (its connection, the snapshot database
// and the first layer's files open meanwhile).
TEST(PellumProgram, StartedProgramsInheritNoDescriptors) {
  StallingRegistry stalling(std::nullopt);
  filestest::TempDir work("pellum-e2e-fds");
  // ls replaces the shell, whose own descriptors are close-on-exec, and adds one on the directory
  // it lists.
  const std::string listing = work / "fds";
  std::ofstream(work / "mkfs.ext4") << "#!/bin/sh\nexec ls -l /proc/self/fd > " << listing << "\n";
  fs::permissions(work / "mkfs.ext4", fs::perms::owner_all);

  Pellum p({"-halvo=false"}, "mount -t tmpfs tmpfs /sbin; cp " + work / "mkfs.ext4" + " /sbin/mkfs.ext4");
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  // What the program holds before any request came from whoever started it (a test runner may
  // pass more than the standard three).
  std::set<std::string> inheritedAtStart;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd"))
    inheritedAtStart.insert(e.path().filename().string());
  const std::string image = stalling.reg.Ref("e2e/app:v1");
  auto resolved = p.Curl("POST", "/image/resolve", R"({"PlainHTTP":true,"Image":")" + image + R"("})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  std::string layers = resolved.body.substr(resolved.body.find('['));
  layers = layers.substr(0, layers.find(R"(,"ID":)"));
  stalling.Stall();  // the resolve read the layers too: only the pull waits
  CurlResult pulled;
  std::thread pulling([&] {
    pulled = p.Curl("POST", "/image/pulllayers",
                    R"({"PlainHTTP":true,"Image":")" + image + R"(","TargetPath":")" + work / "target" +
                        R"(","Layers":)" + layers + "}");
  });
  bool waiting = stalling.WaitReached();
  std::vector<std::string> opened = WithoutCloseOnExec(p.pid(), inheritedAtStart);
  // The stand-in formats; mounting /dev/null then fails.
  auto formatted = p.Curl(
      "POST", "/disk/mount",
      R"([{"Device":"/dev/null","MountPath":")" + work / "m" + R"(","Perm":493,"FSType":"ext4","MkfsOptions":[]}])");
  stalling.Release();
  pulling.join();
  ASSERT_TRUE(waiting) << "the pull never asked for its second layer: " << p.Stderr();
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(opened, std::vector<std::string>{});
  EXPECT_EQ(formatted.status, 400) << formatted.body;
  std::string text = ReadFile(listing);
  ASSERT_NE(text, "") << "the formatter did not run: " << formatted.body;
  std::istringstream in(text);
  std::vector<std::string> passed;
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // the "total" line
    auto space = line.rfind(' ', arrow - 1);
    std::string fd = line.substr(space + 1, arrow - space - 1), target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls's own
    passed.push_back(fd);
  }
  EXPECT_EQ(passed, (std::vector<std::string>{"0", "1", "2"})) << text;
}

std::int64_t ResidentPages(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/statm"));
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident;
}

std::int64_t PeakResidentPages(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024 / sysconf(_SC_PAGESIZE);
  }
  return 0;
}

// Memory that large requests grew on the connection threads goes back to the system: once they
// have ended, the monitor's release brings the resident size down to its release threshold at
// most. Below the warning threshold the warnings stop; between the two thresholds they go on by
// design (a request still running while the monitor released keeps what it frees afterwards).
TEST(PellumProgram, MemoryOfLargeRequestsIsReleased) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the one whose release is tested";
#endif
  Pellum p({"-halvo=false", "-loglevel=info"});
  ASSERT_TRUE(p.WaitListening()) << p.Stderr();
  // 200,000 mount paths (4.7 MB): the list is decoded whole, then its first entry fails.
  std::string body = "[";
  for (int i = 0; i < 200000; ++i) body += std::string(i ? "," : "") + "\"/nonexistent/pellum-release-" + std::to_string(i) + "\"";
  body += "]";
  std::ofstream(p.dir() / "big.json") << body;
  std::string one = "curl -s -o /dev/null -H 'Expect:' --unix-socket " + p.Socket() +
                    " --data-binary @" + (p.dir() / "big.json").string() + " http://localhost/disk/unmount";
  std::string all;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) all += one + " & ";
    all += "wait; ";
  }
  ASSERT_EQ(std::system(all.c_str()), 0);
  // The kernel's high-water mark, not sampling: a loaded machine can miss a short peak.
  std::int64_t peak = PeakResidentPages(p.pid());
  ASSERT_GT(peak, debugReleasePages) << "the requests did not grow the heap enough to test its release";

  // The last requests' memory is freed after their answers, and the monitor passes once a second.
  std::int64_t after = ResidentPages(p.pid());
  for (int i = 0; i < 600 && after > debugReleasePages; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentPages(p.pid());
  }
  ASSERT_LE(after, debugReleasePages) << "peak " << peak << " pages";
  if (after >= debugWarnPages) return;
  auto warnings = [&] {
    auto log = p.Log(true);
    return std::count_if(log.begin(), log.end(), [](const Entry& e) { return e.msg.starts_with("/proc/self/statm "); });
  };
  // A pass that read the size before the fall may still warn once.
  std::this_thread::sleep_for(1500ms);
  auto before = warnings();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(warnings(), before) << "the monitor still warns: " << ResidentPages(p.pid()) << " pages";
}

}  // namespace
