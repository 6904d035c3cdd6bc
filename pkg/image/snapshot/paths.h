// File-system path helpers of the snapshot store.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace snapshot {

// Removes path and everything below it without following symbolic links. A missing path is no
// error.
errors::Error RemoveAll(const std::string& path);

}  // namespace snapshot
