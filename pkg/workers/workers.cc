#include "pkg/workers/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/task/task.h"

namespace workers {

namespace {

// An idle thread's place, where Run leaves it a task.
struct Slot {
  std::condition_variable given;
  std::function<void()> task;
};

}  // namespace

struct Pool::State {
  Limits limits;
  std::mutex mu;
  // Idle threads, the latest to finish last: handing it the next task finds it warm.
  std::vector<Slot*> idle;
  std::deque<std::function<void()>> queue;  // tasks that wait for a thread
  std::size_t threads = 0, waiting = 0;

  bool MayStart() const { return threads - waiting < limits.busy; }
};

namespace {

// A thread of the pool: runs fn (when given), then queued tasks and those handed to it, until it
// has been idle for the limit.
void Work(const std::shared_ptr<Pool::State>& s, std::function<void()> fn) {
  Slot slot;
  for (;;) {
    if (fn) fn();
    fn = nullptr;
    std::unique_lock<std::mutex> l(s->mu);
    if (!s->queue.empty()) {
      fn = std::move(s->queue.front());
      s->queue.pop_front();
      continue;
    }
    s->idle.push_back(&slot);
    if (!slot.given.wait_for(l, s->limits.idle, [&] { return slot.task != nullptr; })) {
      s->idle.erase(std::find(s->idle.begin(), s->idle.end(), &slot));
      --s->threads;
      return;
    }
    fn = std::move(slot.task);
    slot.task = nullptr;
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
    if (!s.idle.empty()) {
      Slot* slot = s.idle.back();
      s.idle.pop_back();
      slot->task = std::move(fn);
      slot->given.notify_one();
      return {};
    }
    if (!s.MayStart()) {
      s.queue.push_back(std::move(fn));  // a busy thread takes it once its task ends
      return {};
    }
    ++s.threads;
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
    // Queued tasks may have a thread now that this one waits.
    more = !s.queue.empty() && s.MayStart();
    if (more) ++s.threads;
  }
  if (more) Start(state_, nullptr).IgnoreError();  // a failure leaves them to the busy threads
}

Pool::Waiting::~Waiting() {
  if (!ok_) return;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.mu);
  --s.waiting;
}

}  // namespace workers
