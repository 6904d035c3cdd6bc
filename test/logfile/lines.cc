/*
 * Backs tests of log chains: a thread writes numbered lines to a rotating chain, a checker finds
 * gaps in such text, and probes of /proc and inotify show system calls, file opens and open
 * descriptors as the kernel sees them. The writer thread and its owner share two atomics, and
 * destruction stops and joins the thread. The descriptor limit is worked out from the same /proc
 * listing that the counting functions use.
 */
#include "test/logfile/lines.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace logfiletest {

std::string NotConsecutive(std::string_view text) {
  std::int64_t prev = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = text.substr(pos, eol - pos);
    std::int64_t n = 0;
    if (!line.starts_with("line ") ||
        std::from_chars(line.data() + 5, line.data() + line.size(), n).ptr != line.data() + line.size())
      return "not a numbered line: " + std::string(line);
    if (prev >= 0 && n != prev + 1) return "line " + std::to_string(n) + " follows line " + std::to_string(prev);
    prev = n;
    pos = eol + 1;
  }
  if (prev < 0) return "no line";
  return "";
}

RotatingWriter::RotatingWriter(const std::string& path, std::int64_t maxSize, std::int64_t maxLogFiles,
                               std::chrono::microseconds pause, std::string prefix) {
  logfile::WriteOptions o;
  o.maxSize = maxSize;
  o.maxLogFiles = maxLogFiles;
  auto [log, err] = logfile::NewWritableLog(path, o);
  if (err) {
    ADD_FAILURE() << err.Text();
    return;
  }
  std::shared_ptr<logfile::LogFile> w(std::move(log));
  thread_ = std::thread([this, w, pause, prefix] {
    for (std::int64_t i = 1; !stop_; ++i) {
      auto [n, err] = w->Write(prefix + "line " + std::to_string(i) + "\n");
      if (err) {
        ADD_FAILURE() << err.Text();
        break;
      }
      // Set after Write has returned without an error, so a reader never counts a line still being
      // written.
      written_ = i;
      std::this_thread::sleep_for(pause);
    }
    if (auto err = w->Close()) ADD_FAILURE() << err.Text();
  });
}

// The thread looks at stop_ between writes, so this may wait for one pause. There is no thread to
// join when the log could not be opened.
RotatingWriter::~RotatingWriter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string SystemCall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  in >> call;
  return call;
}

// Close events are watched because inotify merges identical neighbouring events: open, close, open
// counts as 2, but open, open as 1. Non-blocking reads let Opens stop at EAGAIN once the queue is
// empty.
OpenWatch::OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_.ok() || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN | IN_CLOSE) < 0)
    ADD_FAILURE() << "watching " << dir << ": " << std::strerror(errno);
}

std::map<std::string, int> OpenWatch::Opens() {
  std::map<std::string, int> opens;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) ADD_FAILURE() << "reading the watch: " << std::strerror(errno);
    if (n <= 0) return opens;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "the watch lost events";
      // Events on the directory itself carry no name and are not counted.
      if ((e->mask & IN_OPEN) && e->len > 0) ++opens[e->name];
      p += sizeof(inotify_event) + e->len;
    }
  }
}

// The soft limit is one above the highest number allowed: with 9 the highest open and spare 2 it
// becomes 12, leaving 10 and 11.
SpareDescriptors::SpareDescriptors(int spare) {
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
  rlimit low = saved_;
  lowered_ = static_cast<rlim_t>(HighestDescriptor() + 1 + spare);
  low.rlim_cur = lowered_;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
}

SpareDescriptors::~SpareDescriptors() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }

namespace {

// The numbers of this process's open descriptors, the one that lists them left out.
std::vector<int> Descriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  for (dirent* e; (e = ::readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  // The listing's own descriptor shows up in it, and its number must be taken before closedir.
  int own = ::dirfd(d);
  std::erase(fds, own);
  ::closedir(d);
  return fds;
}

}  // namespace

int HighestDescriptor() {
  auto fds = Descriptors();
  return fds.empty() ? -1 : *std::max_element(fds.begin(), fds.end());
}

int OpenDescriptors() { return static_cast<int>(Descriptors().size()); }

}  // namespace logfiletest
