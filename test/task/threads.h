// Test helpers: thread creation that fails the way the system's does when it runs out of threads,
// and a count of the threads started.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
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

// Counts the threads started through task::Start while it lives; made before what it watches
// starts.
class ThreadStarts {
 public:
  ThreadStarts() : saved_(task::NewThread) {
    task::NewThread = [saved = saved_, n = count_](std::function<void()> fn) {
      ++*n;
      return saved(std::move(fn));
    };
  }
  ~ThreadStarts() { task::NewThread = saved_; }
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;
  int count() const { return count_->load(); }

 private:
  std::function<std::thread(std::function<void()>)> saved_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tasktest
