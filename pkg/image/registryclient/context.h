// The context that every registry operation takes. The service's handlers pass one that is never
// cancelled and has no deadline. A pull gives each blob transfer a context of its own, which it
// cancels from another task when it no longer wants the blob, so that a read waiting on the
// registry ends at once.
#pragma once

#include <atomic>
#include <memory>

#include "pkg/fd/fd.h"

namespace registryclient {

// Cancellation shared by the contexts of one piece of work. Safe for concurrent use.
class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Ends every transfer of the contexts that share it, and fails every later one.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor that polls readable once cancelled (-1 when none could be made: a transfer then
  // sees the cancel at its next wake-up).
  int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  fd::Fd fd_;
};

struct Context {
  std::shared_ptr<Cancellation> cancel;  // none: never cancelled

  bool Cancelled() const { return cancel && cancel->Cancelled(); }
};

}  // namespace registryclient
