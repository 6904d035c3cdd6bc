// Polling waits: test a condition at once and then every interval until it holds, reports an
// error, or the deadline has passed (ErrTimedout).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "pkg/errors/errors.h"

namespace waitFor {

// Text "Timedout".
extern const errors::Error ErrTimedout;

// A wait condition: whether it holds, and an error that ends the wait at once.
using Condition = std::function<errors::Result<bool>()>;
using Clock = std::chrono::steady_clock;

errors::Error WaitUntil(const Condition& cond, Clock::time_point deadline, std::chrono::nanoseconds interval);
errors::Error WaitFor(const Condition& cond, std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval);

}  // namespace waitFor
