// Reused threads for tasks that may block. A task runs on an idle thread when there is one, on a
// new thread while fewer than the busy limit run, and otherwise waits its turn, first come first
// served. A task blocked on its peer (a slow reader or sender) steps out of the busy count while
// it waits, within a limit of its own, so that slow peers cannot keep other tasks from a thread;
// a wait beyond that limit is refused. The threads of a pool are thus bounded by the two limits.
// A thread that has had nothing to do for the idle limit ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/errors/errors.h"

namespace workers {

struct Limits {
  std::size_t busy = 256;     // threads running tasks that are not waiting on a peer
  std::size_t waiting = 256;  // tasks waiting on a peer
  std::chrono::milliseconds idle{10000};
};

class Pool {
 public:
  explicit Pool(Limits limits);
  // Threads still running a task keep what they need; idle ones end on their own.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn on a thread of the pool, now or when one is free. Fails, without running fn, when a
  // thread is needed and none can be started.
  errors::Error Run(std::function<void()> fn);
  // As Run, but runs fn on the calling thread, counted as one of the pool's, when nothing waits
  // its turn, the busy limit has room and mayBlock (asked only then) says the caller may block:
  // that saves the hand-over.
  errors::Error RunHere(std::function<void()> fn, const std::function<bool()>& mayBlock);

  struct State;

  // Marks the calling task as waiting on its peer for the guard's life; not ok when the pool
  // holds its limit of waiting tasks already (the task should then give up its wait).
  class Waiting {
   public:
    explicit Waiting(Pool& pool);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    bool ok() const { return ok_; }

   private:
    std::shared_ptr<State> state_;
    bool ok_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace workers
