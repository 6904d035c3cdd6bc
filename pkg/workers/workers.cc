#include "pkg/workers/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "pkg/task/task.h"

namespace workers {

struct Pool::State {
  Limits limits;
  std::mutex mu;
  std::condition_variable work;  // a task was queued
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0, idle = 0, waiting = 0;

  // Whether a queued task needs a thread beyond the idle ones, and may have one. mu held.
  bool WantsThread() const { return queue.size() > idle && threads - waiting < limits.busy; }
};

namespace {

// A thread of the pool: runs fn (when given), then queued tasks until it has been idle too long.
void Work(const std::shared_ptr<Pool::State>& s, std::function<void()> fn) {
  for (;;) {
    if (fn) fn();
    fn = nullptr;
    std::unique_lock<std::mutex> l(s->mu);
    if (s->queue.empty()) {
      ++s->idle;
      bool got = s->work.wait_for(l, s->limits.idle, [&] { return !s->queue.empty(); });
      --s->idle;
      if (!got) {
        --s->threads;
        return;
      }
    }
    fn = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

// Starts a thread for fn (or for the queue, without fn); the caller counted it in threads.
errors::Error Start(const std::shared_ptr<Pool::State>& s, std::function<void()> fn) {
  auto [t, err] = task::Start([s, fn = std::move(fn)]() mutable { Work(s, std::move(fn)); });
  if (err) {
    std::lock_guard<std::mutex> l(s->mu);
    --s->threads;
    return err;
  }
  t.detach();
  return {};
}

}  // namespace

Pool::Pool(Limits limits) : state_(std::make_shared<State>()) { state_->limits = limits; }

Pool::~Pool() = default;

errors::Error Pool::Run(std::function<void()> fn) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.queue.size() >= s.idle && s.threads - s.waiting < s.limits.busy) {
      ++s.threads;
    } else {
      // An idle thread takes it, or a busy one once its task ends.
      s.queue.push_back(std::move(fn));
      if (s.idle >= s.queue.size()) s.work.notify_one();
      return {};
    }
  }
  return Start(state_, std::move(fn));
}

Pool::Waiting::Waiting(Pool& pool) : state_(pool.state_) {
  State& s = *state_;
  bool more;
  {
    std::lock_guard<std::mutex> l(s.mu);
    ok_ = s.waiting < s.limits.waiting;
    if (!ok_) return;
    ++s.waiting;
    more = s.WantsThread();
    if (more) ++s.threads;
  }
  // Queued tasks may have a thread now that this one waits: a failure leaves them to the others.
  if (more) Start(state_, nullptr).IgnoreError();
}

Pool::Waiting::~Waiting() {
  if (!ok_) return;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.mu);
  --s.waiting;
}

}  // namespace workers
