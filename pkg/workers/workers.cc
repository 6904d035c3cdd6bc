#include "pkg/workers/workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/task/task.h"

namespace workers {

namespace {

// An idle thread's place, where Run leaves it a task. Handing a task over takes one atomic store,
// and a wake-up only when the thread sleeps already: a condition variable would cost the hand-over
// two more system calls (the lock taken again after the wait counts as contended).
struct Slot {
  enum : std::uint32_t { kIdle, kSleeping, kGiven };
  std::atomic<std::uint32_t> state{kIdle};
  std::function<void()> task;  // written by Give before kGiven, read by the thread after it

  // Waits for a task until the deadline, or without one; false when the deadline passed first.
  bool Wait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    for (;;) {
      std::uint32_t s = kIdle;
      if (!state.compare_exchange_strong(s, kSleeping, std::memory_order_acquire) && s == kGiven) return true;
      timespec ts{}, *tsp = nullptr;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
          s = kSleeping;
          if (state.compare_exchange_strong(s, kIdle, std::memory_order_acquire)) return false;
          return true;  // given just now
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tsp = &ts;
      }
      ::syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kSleeping, tsp, nullptr, 0);
    }
  }
  void Give(std::function<void()> fn) {
    task = std::move(fn);
    if (state.exchange(kGiven, std::memory_order_release) == kSleeping)
      ::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  std::function<void()> Take() {
    std::function<void()> fn = std::move(task);
    task = nullptr;
    state.store(kIdle, std::memory_order_relaxed);
    return fn;
  }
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
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->queue.empty()) {
        fn = std::move(s->queue.front());
        s->queue.pop_front();
        continue;
      }
      s->idle.push_back(&slot);
    }
    if (!slot.Wait(std::chrono::steady_clock::now() + s->limits.idle)) {
      std::lock_guard<std::mutex> l(s->mu);
      auto it = std::find(s->idle.begin(), s->idle.end(), &slot);
      if (it != s->idle.end()) {
        s->idle.erase(it);
        --s->threads;
        return;
      }
      // Run took this thread just as the wait ended: its task is on the way.
    }
    slot.Wait(std::nullopt);
    fn = slot.Take();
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
  Slot* idle = nullptr;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.idle.empty()) {
      idle = s.idle.back();
      s.idle.pop_back();
    }
    if (!idle && !s.MayStart()) {
      s.queue.push_back(std::move(fn));  // a busy thread takes it once its task ends
      return {};
    }
    if (!idle) ++s.threads;
  }
  // Out of the idle list, the thread waits for this task however its own wait ends.
  if (idle) {
    idle->Give(std::move(fn));
    return {};
  }
  return Start(state_, std::move(fn));
}

namespace {

// The caller stops counting as one of the pool's threads; tasks queued meanwhile have its room.
void Leave(const std::shared_ptr<Pool::State>& state) {
  Pool::State& s = *state;
  bool more;
  {
    std::lock_guard<std::mutex> l(s.mu);
    --s.threads;
    more = !s.queue.empty() && s.MayStart();
    if (more) ++s.threads;
  }
  if (more) Start(state, nullptr).IgnoreError();  // a failure leaves them to the busy threads
}

}  // namespace

errors::Error Pool::RunHere(std::function<void()> fn, const std::function<bool()>& mayBlock) {
  State& s = *state_;
  bool here;
  {
    std::lock_guard<std::mutex> l(s.mu);
    here = s.queue.empty() && s.MayStart();
    if (here) ++s.threads;
  }
  if (here && !mayBlock()) {
    Leave(state_);
    here = false;
  }
  if (!here) return Run(std::move(fn));
  struct Done {
    const std::shared_ptr<State>& state;
    ~Done() { Leave(state); }
  } done{state_};
  fn();
  return {};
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
