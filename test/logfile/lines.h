// Line sinks, numbered lines, a rotating writer and a watch on file opens for tests of log chains.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/logfile/logfile.h"

namespace logfiletest {

// Collects the lines of a pass; fails with `failWith` from line `failAt` on (0-based).
struct Lines : logfile::LineWriter {
  std::vector<std::string> got;
  int failAt = -1;
  errors::Error failWith = errors::New("sink failed");
  errors::Error WriteLine(std::string_view line) override {
    if (failAt >= 0 && static_cast<int>(got.size()) >= failAt) return failWith;
    got.emplace_back(line);
    return {};
  }
  std::string Joined() const {
    std::string s;
    for (const auto& l : got) s += l;
    return s;
  }
};

// "line <i>\n" for i in [from, to].
inline std::string Numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Empty when text is "line a\n" to "line b\n" for consecutive numbers a to b, at least one line
// (a last line without its line feed, a record still being written, is left out); else what is
// wrong with it.
std::string NotConsecutive(std::string_view text);

// Appends prefix + "line <i>\n" for i = 1, 2, ... to a writable chain on a thread of its own, one
// write a line and a pause after each, so the chain rotates every few lines.
class RotatingWriter {
 public:
  RotatingWriter(const std::string& path, std::int64_t maxSize, std::int64_t maxLogFiles,
                 std::chrono::microseconds pause, std::string prefix = "");
  ~RotatingWriter();
  // Lines written so far.
  std::int64_t written() const { return written_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> written_{0};
  std::thread thread_;
};

// The system call that thread tid of this process is in, as /proc shows it: its number, or
// "running" when it is in none.
std::string SystemCall(pid_t tid);

// Counts the opens of the files in one directory. A handle that only names a file (O_PATH) is
// not an open: opening is what a FIFO or a device reacts to.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir);
  // How often each file was opened since the watch began or was last asked, by name. The system
  // reports opens of one file back to back, with nothing closed in between, as one.
  std::map<std::string, int> Opens();

 private:
  fd::Fd fd_;
};

// Lowers this process's soft descriptor limit so that `spare` descriptors are free above the
// highest one open, for as long as it lives.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare);
  ~SpareDescriptors();
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;
  // The soft limit while lowered.
  rlim_t limit() const { return lowered_; }

 private:
  rlimit saved_{};
  rlim_t lowered_ = 0;
};

// The highest descriptor open in this process, -1 when none is.
int HighestDescriptor();
// The descriptors open in this process.
int OpenDescriptors();

}  // namespace logfiletest
