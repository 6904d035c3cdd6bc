/*
 * Polls a condition on the calling thread until it holds, reports an error, or is found unmet
 * after the deadline.
 */
#include "waitFor/waitFor.h"

#include <thread>

namespace waitFor {

const errors::Error ErrTimedout = errors::New("Timedout");

errors::Error WaitUntil(const Condition& cond, Clock::time_point deadline, std::chrono::nanoseconds interval) {
  for (;;) {
    auto [ok, err] = cond();
    // Tested before ok, so an error wins even over a true result.
    if (err) return err;
    if (ok) return {};
    // Checked only after an unmet call, so a deadline already past still allows one try.
    if (Clock::now() > deadline) return ErrTimedout;
    std::this_thread::sleep_for(interval);
  }
}

errors::Error WaitFor(const Condition& cond, std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
  return WaitUntil(cond, Clock::now() + timeout, interval);
}

}  // namespace waitFor
