// The real Pellum program as a benchmark measures it: halvo off, so it listens on its unix socket,
// inside a mount namespace of its own whose /var/run is a fresh tmpfs.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace processbench {

struct Pellum {
  pid_t pid = -1;      // -1: it could not be started
  std::string socket;  // its socket, reached through the process's root; empty when it never came up
};

// Starts binary with its standard error appended to logFile, waits up to ten seconds for its
// socket and a second more for start-up to settle. The caller ends it (Stop).
inline Pellum StartPellum(const std::string& binary, const std::string& logFile) {
  char buf[PATH_MAX];
  const std::string runDir = realpath("/var/run", buf) ? buf : "/var/run";
  Pellum p;
  p.pid = fork();
  if (p.pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", runDir.c_str(), "tmpfs", 0, "size=16m") != 0) {
      _exit(126);
    }
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
    execl(binary.c_str(), binary.c_str(), "-halvo=false", nullptr);
    _exit(127);
  }
  if (p.pid < 0) return p;
  const std::string sock = "/proc/" + std::to_string(p.pid) + "/root" + runDir + "/pellum.sock";
  for (int i = 0; i < 400 && access(sock.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (access(sock.c_str(), F_OK) != 0) return p;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  p.socket = sock;
  return p;
}

}  // namespace processbench
