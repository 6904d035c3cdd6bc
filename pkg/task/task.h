// Starting threads without exceptions: running out of threads is an error value for the one
// piece of work that needed the thread.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "pkg/errors/errors.h"

namespace task {

// Makes the thread that runs fn. Tests replace it to make thread creation fail the way the
// system does when no thread can be made (by throwing std::system_error).
extern std::function<std::thread(std::function<void()>)> NewThread;

// Runs fn on a new thread; when no thread can be made, fn is not run and the error carries the
// system's error number.
errors::Result<std::thread> Start(std::function<void()> fn);

}  // namespace task
