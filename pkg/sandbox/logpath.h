// Paths of container log files: <dir>/<container>/<restart count>/<n>.log, the newest file of a
// chain being number 0. Every join cleans its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sandbox {

std::string DirPath(std::string_view dir, std::string_view container, std::int64_t restartCount);
std::string FilePath(std::string_view dir, std::string_view container, std::int64_t restartCount, std::int64_t n);

// An error unless name can stand as one element of a path: not empty, ".", "..", and without "/"
// or NUL. `what` names the kind of name in the error ("pod UID", "container name").
errors::Error CheckPathElement(std::string_view what, std::string_view name);

}  // namespace sandbox
