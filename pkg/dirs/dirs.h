// Directory creation.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/errors/errors.h"

namespace dirs {

// Creates path and its missing parents with mode (the file-creation mask applies). An existing
// directory, also one reached through a link, is left as it is; anything else in the way fails
// (ENOTDIR).
errors::Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace dirs
