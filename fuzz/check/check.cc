/*
 * Reports a failed oracle on stderr, then aborts.
 */
#include "fuzz/check/check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(std::string_view what) {
  // The precision is needed because a string_view may lack a terminator.
  std::fprintf(stderr, "fuzz oracle failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
