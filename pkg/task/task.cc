/*
 * Creates threads through the replaceable NewThread and turns a std::system_error into an error
 * value beside an empty thread.
 */
#include "pkg/task/task.h"

#include <cerrno>
#include <system_error>

namespace task {

std::function<std::thread(std::function<void()>)> NewThread = [](std::function<void()> fn) {
  return std::thread(std::move(fn));
};

errors::Result<std::thread> Start(std::function<void()> fn) {
  try {
    return {NewThread(std::move(fn)), errors::Error()};
  } catch (const std::system_error& e) {
    // Only these two categories carry errno values; another category, or a zero code, is reported
    // as EAGAIN.
    int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                   ? e.code().value()
                   : 0;
    if (code == 0) code = EAGAIN;
    return {std::thread(), errors::Annotate(errors::Errno(code), "failed to start a thread")};
  }
}

}  // namespace task
