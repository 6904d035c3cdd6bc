// Compiled by the test run alone, never built: each DROP_* way of discarding a Result must be
// refused under -Werror=unused-result, each REFUSE_* way of losing an error must not compile, and
// DROP_NONE, which uses every result, must compile cleanly.
#include <functional>

#include "pkg/errors/result.h"

errors::Result<int> Function();

struct Operations {
  virtual ~Operations() = default;
  virtual errors::Result<int> Method() = 0;
};

std::function<errors::Result<int>()> Hook;

void Use(Operations& ops) {
#if defined(DROP_FUNCTION)
  Function();  // refused: DROP_FUNCTION
#elif defined(DROP_HOOK)
  Hook();  // refused: DROP_HOOK
#elif defined(DROP_METHOD)
  ops.Method();  // refused: DROP_METHOD
#elif defined(DROP_REFUSE_EMPTY_BRACES)
  // Success with a default value that no one wrote.
  Hook = []() -> errors::Result<int> { return {}; };  // refused: DROP_REFUSE_EMPTY_BRACES
#elif defined(DROP_REFUSE_SLICE)
  std::pair<int, errors::Error> p = Function();  // refused: DROP_REFUSE_SLICE
  p.second.IgnoreError();
#else
  auto [v, err] = Function();
  err.IgnoreError();
  (void)v;
  Hook().second.IgnoreError();
  ops.Method().second.IgnoreError();
#endif
}
