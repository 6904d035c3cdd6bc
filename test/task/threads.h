// Test helper: thread creation that fails the way the system's does when it runs out of threads.
#pragma once

#include <atomic>
#include <cerrno>
#include <system_error>

#include "pkg/task/task.h"

namespace tasktest {

// While it lives, every thread started through task::Start after the first `allowed` ones fails
// with std::system_error (EAGAIN), as std::thread does at the system's thread limit.
class ThreadsRunOut {
 public:
  explicit ThreadsRunOut(int allowed) : saved_(task::NewThread) {
    task::NewThread = [this, allowed](std::function<void()> fn) {
      if (made_.fetch_add(1) >= allowed) {
        failed_.fetch_add(1);
        throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
      }
      return std::thread(std::move(fn));
    };
  }
  ~ThreadsRunOut() { task::NewThread = saved_; }
  ThreadsRunOut(const ThreadsRunOut&) = delete;
  ThreadsRunOut& operator=(const ThreadsRunOut&) = delete;
  int failed() const { return failed_.load(); }

 private:
  std::function<std::thread(std::function<void()>)> saved_;
  std::atomic<int> made_{0}, failed_{0};
};

}  // namespace tasktest
