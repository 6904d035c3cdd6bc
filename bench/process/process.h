// Processes a benchmark starts and measures: wall time, peak resident memory, an orderly end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace processbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A field of /proc/<pid>/status in KiB ("VmHWM:", "VmRSS:"); -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Starts argv (searched in PATH) with standard output and error appended to logFile
// ("/dev/null" to drop them); -1 when it cannot be started.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

struct Finished {
  int status = -1;     // the wait status
  double seconds = 0;  // from start to end
  long maxRSSKiB = 0;  // the process's peak resident set
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs argv to its end.
inline Finished RunTimed(const std::vector<std::string>& argv, const std::string& logFile) {
  Finished f;
  auto start = Clock::now();
  pid_t pid = Spawn(argv, logFile);
  if (pid < 0) return f;
  struct rusage ru {};
  if (wait4(pid, &f.status, 0, &ru) != pid) return f;
  f.seconds = Seconds(start, Clock::now());
  f.maxRSSKiB = ru.ru_maxrss;
  return f;
}

// Ends a process that this benchmark started: SIGTERM, then SIGKILL after five seconds.
inline void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace processbench
