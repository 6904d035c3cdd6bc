// The real program, started in a private mount namespace with the vsock-to-unix shim preloaded:
// its gRPC service is called with a real gRPC client and its log route with curl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "test/grpc/client.h"
#include "test/program/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

  // Waits until the socket exists; false when the program ended first or 10 s passed.
  bool WaitSocket(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (prog_.Exited(0ms)) return false;
      if (fs::is_socket(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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
  // Waits up to 10 s for `count` lines of that severity beginning with prefix.
  bool WaitLog(char severity, const std::string& prefix, int count = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (Count(severity, prefix) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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
  explicit Holder(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Holder() { Release(); }
  void Release() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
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
  for (int i = 0; i < 100 && programtest::ReadFile(info).find("Wendle agent started") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(programtest::ReadFile(info).find("Wendle agent started"), std::string::npos);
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
  // The first accept on the gRPC port fails for good: that server is stopped, and a new one with
  // the service registered again serves on a new listener.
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

}  // namespace
