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
  Function();
#elif defined(DROP_HOOK)
  Hook();
#elif defined(DROP_METHOD)
  ops.Method();
#elif defined(DROP_REFUSE_EMPTY_BRACES)
  // Success with a default value that no one wrote.
  Hook = []() -> errors::Result<int> { return {}; };
#elif defined(DROP_REFUSE_SLICE)
  std::pair<int, errors::Error> p = Function();
  p.second.IgnoreError();
#else
  auto [v, err] = Function();
  err.IgnoreError();
  (void)v;
  Hook().second.IgnoreError();
  ops.Method().second.IgnoreError();
#endif
}
