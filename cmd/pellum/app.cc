/*
 * Takes the program from its command line to a listening HTTP server. Main parses the flags into
 * the two file-level variables, sets up logging, starts the entropy daemon and the memory monitor,
 * then blocks in one of two serve loops: vsock when isRunInHalvo is set, a unix socket otherwise.
 * The flags must be parsed before the steps that read those variables. A failed step ends the
 * process, except a bad log level.
 */
#include "cmd/pellum/app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "pkg/flags/flags.h"
#include "pkg/glogflags/glogflags.h"
#include "pkg/httpserver/server.h"
#include "pkg/image/debug/memstats.h"
#include "pkg/image/server/server.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/listener/listener.h"
#include "pkg/task/task.h"

extern char** environ;

namespace pellum {

namespace {

std::string serviceLogLevel;
bool isRunInHalvo = true;

// Skips static destructors and atexit handlers, which could pull globals from under threads still
// running; hence the flushes by hand.
[[noreturn]] void Exit(int status) {
  glogflags::Flush();
  std::fflush(stderr);
  ::_exit(status);
}

void setupGlobalLogging() {
  kvlog::SetExitHook(glogflags::Flush);
  auto [level, err] = kvlog::ParseLevel(serviceLogLevel);
  if (err) {
    // Not fatal: the logger keeps the level it had, so with -loglevel=verbose info lines still
    // appear and debug ones do not.
    kvlog::Errorf("Invalid log level %s. Err %v", serviceLogLevel, err);
    return;
  }
  kvlog::SetLevel(level);
}

// Starts the entropy daemon and leaves it running on its own.
errors::Error startHaveged() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // it keeps none of ours
  const char* argv[] = {"/sbin/haveged", "-w", "1024", "--Foreground", nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so rc goes straight into
  // the result.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? errors::Error() : errors::Errno(rc);
}

void runPreStartCmds() {
  if (!isRunInHalvo) return;
  if (auto err = startHaveged()) {
    kvlog::Errorf("Error running haveged. Err %v", err);
    Exit(1);
  }
}

void startMemoryMonitor() {
  auto [monitor, err] = task::Start([] { debug::DumpMemoryStats(std::chrono::seconds(1)); });
  if (err) kvlog::Fatalf("Failed to start the memory monitor. Err %v", err);
  // Nothing joins the monitor; it runs beside the server until the process ends.
  monitor.detach();
}

httpserver::Server* buildServer(const httpserver::Router& router) {
  httpserver::Options opts;
  opts.headerTimeout = std::chrono::seconds(1);
  opts.errorLog = [](const std::string& text) { kvlog::Errorf("%s", text); };
  return new httpserver::Server(router.AsHandler(), opts);
}

void serve(httpserver::Server& srv, fd::Fd fd) {
  errors::Error err = srv.Serve(std::move(fd));
  // ErrServerClosed is the one result that returns to Main and its network shutdown.
  if (err != httpserver::ErrServerClosed) kvlog::Fatalf("Stopped listening unexpectedly with error: %v", err);
}

void runHTTPServerOverVsock(httpserver::Server& srv) {
  kvlog::Infof("Listening for requests...");
  auto [fd, err] = listenVsock(kVsockPort, kVsockBacklog);
  if (err) kvlog::Fatalf("Failed to open vsock listener. Err %v", err);
  serve(srv, std::move(fd));
}

void runHTTPServerOverUDS(httpserver::Server& srv) {
  std::error_code ec;
  // A leftover path would make the bind fail. It may even be a non-empty directory, hence
  // remove_all, which does not count a missing path as an error.
  std::filesystem::remove_all(kUDSPath, ec);
  if (ec) kvlog::Fatalf("Unable to cleanup %s. Err %v", kUDSPath, errors::Errno(ec.value()));
  kvlog::Infof("Listening for requests on %s...", kUDSPath);
  auto [fd, err] = listenUnix(kUDSPath);
  if (err) kvlog::Fatalf("Failed to open uds listener. Err %v", err);
  serve(srv, std::move(fd));
}

}  // namespace

std::function<errors::Result<fd::Fd>(int, int)> listenVsock = [](int port, int backlog) {
  return listener::Vsock(static_cast<unsigned>(port), backlog);
};

std::function<errors::Result<fd::Fd>(const std::string&)> listenUnix = [](const std::string& path) {
  return listener::Unix(path, SOMAXCONN);
};

int Main(int argc, char** argv) {
  debug::InitMemoryRelease();
  ::signal(SIGPIPE, SIG_IGN);
  flags::FlagSet fs(argc > 0 ? argv[0] : "pellum");
  fs.String("loglevel", &serviceLogLevel, "debug", "Service log level. One of panic, fatal, error, warn, info, debug, trace.");
  fs.Bool("halvo", &isRunInHalvo, true, "Is run in halvo.");
  glogflags::Register(fs);
  fs.Parse(argc, argv);
  glogflags::Init(argc > 0 ? argv[0] : "pellum", fs);

  setupGlobalLogging();
  runPreStartCmds();
  startMemoryMonitor();

  // Main leaves through Exit, so the router is never destroyed while connection threads use it.
  auto router = server::SetupHTTPHandlers(DefaultOperations());
  // Never freed: connection threads may still use it while the process exits.
  httpserver::Server* srv = buildServer(*router);
  if (isRunInHalvo) {
    runHTTPServerOverVsock(*srv);
  } else {
    runHTTPServerOverUDS(*srv);
  }
  srv->Close();
  // A failure here is only logged; the exit status stays 0.
  if (auto err = DefaultOperations().ShutdownNet()) kvlog::Errorf("Failed to shutdown network: %v", err);
  Exit(0);
}

}  // namespace pellum
