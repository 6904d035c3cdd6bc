/*
 * Runs the flush hook, then throws Abort with the given text.
 */
#include "verify/verify.h"

namespace verify {

std::function<void()> flush = [] {};

void Fail(std::string text) {
  // Calling an empty std::function would throw std::bad_function_call in place of Abort.
  if (flush) flush();
  throw Abort(std::move(text));
}

}  // namespace verify
