// Threads for calls: each task runs on a thread of its own, taken from the idle ones when there
// are any and started otherwise. A thread that has had nothing to do for the idle limit ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace grpcserver::detail {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idleLimit);
  // Throws std::system_error when no thread can be started.
  void Run(std::function<void()> task);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace grpcserver::detail
