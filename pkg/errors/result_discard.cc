// Compiled by the test run alone, never built: each DROP_* way of discarding a Result must be
// refused under -Werror=unused-result, and DROP_NONE, which uses every one, must compile cleanly.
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
#else
  auto [v, err] = Function();
  err.IgnoreError();
  (void)v;
  Hook().second.IgnoreError();
  ops.Method().second.IgnoreError();
#endif
}
