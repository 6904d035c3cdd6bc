#include "pkg/grpcserver/internal/workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/task/task.h"

namespace grpcserver::internal {

namespace {

// One thread's place. Handing it a task takes one atomic store, and a wake-up only when the thread
// sleeps already: a lock and condition here cost the hand-over two more system calls (the lock
// taken again after a condition wait counts as contended).
struct Slot {
  enum : std::uint32_t { kIdle, kSleeping, kGiven };
  std::atomic<std::uint32_t> state{kIdle};
  std::function<void()> task;  // written by Run before kGiven, read by the thread after it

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

struct Workers::Pool {
  std::chrono::milliseconds idleLimit;
  std::mutex mu;
  // Threads waiting for a task, the latest to finish last: it is the likeliest to be warm.
  // Run holds a slot while it hands a task over, past the moment the thread may wake and end.
  std::vector<std::shared_ptr<Slot>> idle;
};

namespace {

// Whether the slot was still idle; it is no longer.
bool Leave(Workers::Pool& s, const Slot* slot) {
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
    if (it->get() != slot) continue;
    s.idle.erase(it);
    return true;
  }
  return false;
}

void Work(std::shared_ptr<Workers::Pool> s, std::function<void()> task) {
  auto slot = std::make_shared<Slot>();
  for (;;) {
    task();
    task = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->idle.push_back(slot);
    }
    // Run may pick this thread just as the wait ends: then its task is on the way.
    if (!slot->Wait(std::chrono::steady_clock::now() + s->idleLimit) && Leave(*s, slot.get())) return;
    slot->Wait(std::nullopt);
    task = slot->Take();
  }
}

}  // namespace

Workers::Workers(std::chrono::milliseconds idleLimit) : pool_(std::make_shared<Pool>()) {
  pool_->idleLimit = idleLimit;
}

errors::Error Workers::Run(std::function<void()> fn) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (!pool_->idle.empty()) {
      slot = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (slot) {
    slot->Give(std::move(fn));
    return {};
  }
  auto [t, err] = task::Start([s = pool_, fn = std::move(fn)]() mutable { Work(std::move(s), std::move(fn)); });
  if (err) return err;
  t.detach();
  return {};
}

}  // namespace grpcserver::internal
