#include "cmd/wendle/app.h"

#include <glog/logging.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "pkg/flags/flags.h"
#include "pkg/glogflags/glogflags.h"
#include "pkg/grpcserver/server.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "pkg/listener/listener.h"
#include "pkg/loghandler/loghandler.h"
#include "pkg/logserver/logserver.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/task/task.h"
#include "protocols/schemas/schemas.h"

namespace wendle {

std::function<errors::Result<fd::Fd>(unsigned)> listenVsock = [](unsigned port) {
  return listener::Vsock(port, SOMAXCONN);
};
std::chrono::milliseconds retryInterval{100};

namespace {

using logserver::LogServer;

bool version = false;

// Written before the serving tasks start, only read afterwards.
LogServer* logServer = nullptr;
httpserver::Server* httpServer = nullptr;

using logServerDoWorkFn = std::function<void(LogServer&, httpserver::ResponseWriter&, httpserver::Request&)>;

[[noreturn]] void exitNow(int status) {
  glogflags::Flush();
  std::fflush(stderr);
  ::_exit(status);
}

void handleFlags(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "wendle";
  flags::FlagSet fs(program);
  glogflags::Register(fs);
  // Known options with valid values: these cannot fail.
  if (fs.Has("v")) fs.Set("v", "4").IgnoreError();
  fs.Bool("version", &version, false, "display program version and exit");
  fs.Set("logtostderr", "true").IgnoreError();
  fs.Parse(argc, argv);
  glogflags::Init(program, fs);
  if (version) {
    LOG(INFO) << strfmt::Format("%v version %v\n", "wendle", "0.1");
    exitNow(0);
  }
}

// Log requests hold a descriptor per file of their chains: serve with every descriptor the
// system allows, as long-running servers do.
errors::Error raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errors::Annotate(errors::Errno(errno), "getrlimit");
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return errors::Annotate(errors::Errno(errno), "setrlimit");
  return {};
}

errors::Error extendPath() {
  const char* old = ::getenv("PATH");
  std::string path = old ? std::string("/sbin:") + old : std::string("/sbin");
  if (::setenv("PATH", path.c_str(), 1) != 0) return errors::Annotate(errors::Errno(errno), "setenv");
  return {};
}

void stopWendle() {
  if (httpServer) httpServer->Close();
  if (logServer) logServer->GrpcServer()->Close();
  exitNow(0);
}

// A listener on the vsock port, tried again every retryInterval until it can be made.
fd::Fd listenRetrying(unsigned port, const char* server) {
  for (;;) {
    auto [fd, err] = listenVsock(port);
    if (!err) return std::move(fd);
    LOG(ERROR) << "Failed to initialize channel for " << server << " server: " << err.Text();
    std::this_thread::sleep_for(retryInterval);
  }
}

void serveGrpc() {
  std::shared_ptr<grpcserver::Server> srv = logServer->GrpcServer();
  for (;;) {
    errors::Error serr = srv->Serve(listenRetrying(kGrpcPort, "gRPC"));
    if (!serr) {
      LOG(INFO) << "gRPC server shutting down";
      return;
    }
    LOG(ERROR) << "gRPC serving error: " << serr.Text();
    // The server serves again on a new listener, after a pause so that a failure that persists
    // does not spin.
    std::this_thread::sleep_for(retryInterval);
  }
}

void serveHTTP() {
  for (;;) {
    errors::Error serr = httpServer->Serve(listenRetrying(kHTTPPort, "HTTP"));
    if (errors::Is(serr, httpserver::ErrServerClosed)) break;
    LOG(ERROR) << "HTTP serving error: " << serr.Text();
    // As for gRPC: a failure that persists must not spin.
    std::this_thread::sleep_for(retryInterval);
  }
  LOG(INFO) << "HTTP server shutting down.";
}

// The CPU time the process has used so far.
std::chrono::microseconds cpuUsed() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Hands what the heap keeps of freed memory back to the system once the process has gone quiet
// after work: the blocks of large messages (hundreds of MiB after a burst) are given out again
// while calls go on, and let go after the load, not on every free. Never returns.
[[noreturn]] void releaseMemoryWhenQuiet() {
  constexpr auto kInterval = std::chrono::seconds(1);
  constexpr auto kQuiet = std::chrono::milliseconds(20);  // CPU used in an interval, at most
  bool worked = false;
  for (auto last = cpuUsed();;) {
    std::this_thread::sleep_for(kInterval);
    auto now = cpuUsed();
    bool quiet = now - last < kQuiet;
    last = now;
    if (!quiet) {
      worked = true;
    } else if (worked) {
      ::malloc_trim(0);
      worked = false;
      last = cpuUsed();  // the release is not work to release after
    }
  }
}

httpserver::Handler logServerInstrumentHandlerServer(logServerDoWorkFn fn, LogServer& ls) {
  return [fn = std::move(fn), &ls](httpserver::ResponseWriter& w, httpserver::Request& r) { fn(ls, w, r); };
}

void wendleHandler(LogServer& ls, httpserver::ResponseWriter& w, httpserver::Request& r) {
  loghandler::Handler(w, r, [&ls](const std::string& ns, const std::string& pod, const std::string& container,
                                  bool previous) { return ls.LogFile(ns, pod, container, previous); });
}

errors::Result<std::thread> runWendleGrpcServer() {
  auto [ls, err] = LogServer::New(stopWendle);
  if (err) return {std::thread(), err};
  // Never freed: calls may still run while the process ends.
  logServer = ls.release();
  logServer->GrpcServer()->SetErrorLog([](const std::string& text) { LOG(ERROR) << text; });
  return task::Start(serveGrpc);
}

errors::Result<std::thread> runWendleHTTPServer(LogServer& ls) {
  // Never freed, like the router it serves: connections may still run while the process ends.
  auto* router = new httpserver::Router();
  router->HandleAny("/containerLogs/{namespace}/{pod}/{container}",
                    logServerInstrumentHandlerServer(wendleHandler, ls));
  httpserver::Options opts;
  opts.headerTimeout = std::chrono::seconds(1);
  opts.errorLog = [](const std::string& text) { LOG(ERROR) << text; };
  httpServer = new httpserver::Server(router->AsHandler(), opts);
  return task::Start(serveHTTP);
}

}  // namespace

int Main(int argc, char** argv) {
  // Request messages of up to 4 MiB and the copies a call makes of them come from one heap whose
  // pages are kept while calls go on: left to itself the allocator maps such blocks afresh or
  // trims the heaps under them after each call, and every page of every large call faults in
  // again. One heap, because the release when quiet (releaseMemoryWhenQuiet) reaches only the
  // main heap: glibc cannot shrink its per-thread heaps on demand.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The schemas are registered before anything else runs.
  schemas::Register();
  ::signal(SIGPIPE, SIG_IGN);
  handleFlags(argc, argv);
  if (auto err = extendPath()) {
    LOG(ERROR) << strfmt::Format("Failed to extend PATH env: %v", err);
    return 1;
  }
  if (auto err = raiseDescriptorLimit()) LOG(WARNING) << "Failed to raise the descriptor limit: " << err.Text();
  LOG(INFO) << "Wendle agent started";
  auto [grpcTask, gerr] = runWendleGrpcServer();
  if (gerr) {
    LOG(ERROR) << "Failed to start the gRPC serving task: " << gerr.Text();
    return 1;
  }
  auto [httpTask, herr] = runWendleHTTPServer(*logServer);
  if (herr) {
    LOG(ERROR) << "Failed to start the HTTP serving task: " << herr.Text();
    return 1;
  }
  if (auto [releaseTask, rerr] = task::Start(releaseMemoryWhenQuiet); !rerr) {
    releaseTask.detach();
  } else {
    LOG(ERROR) << "Failed to start the memory release task: " << rerr.Text();
  }
  grpcTask.join();
  httpTask.join();
  return 0;
}

}  // namespace wendle
