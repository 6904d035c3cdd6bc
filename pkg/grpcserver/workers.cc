#include "pkg/grpcserver/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/task/task.h"

namespace grpcserver::detail {

struct Workers::Shared {
  std::chrono::milliseconds idleLimit;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;  // threads waiting for a task
};

namespace {

void Work(std::shared_ptr<Workers::Shared> s, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(s->mu);
    ++s->idle;
    s->cv.wait_for(lock, s->idleLimit, [&] { return !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) return;
    task = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

}  // namespace

Workers::Workers(std::chrono::milliseconds idleLimit) : shared_(std::make_shared<Shared>()) {
  shared_->idleLimit = idleLimit;
}

errors::Error Workers::Run(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->idle > shared_->queue.size()) {
      shared_->queue.push_back(std::move(fn));
      shared_->cv.notify_one();
      return {};
    }
  }
  auto [t, err] = task::Start([s = shared_, fn = std::move(fn)]() mutable { Work(std::move(s), std::move(fn)); });
  if (err) return err;
  t.detach();
  return {};
}

}  // namespace grpcserver::detail
