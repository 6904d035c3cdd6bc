// Threads for calls: each task runs on a thread of its own, taken from the idle ones when there
// are any and started otherwise. A thread that has had nothing to do for the idle limit ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/errors/errors.h"

namespace grpcserver::internal {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idleLimit);
  // Fails, without running task, when it needs a new thread and none can be started.
  errors::Error Run(std::function<void()> task);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace grpcserver::internal
