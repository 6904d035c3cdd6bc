// File-system path helpers of the snapshot store.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace snapshot {

// Lexical normalisation: no doubled or trailing "/", "." and ".." resolved where possible.
std::string CleanPath(std::string_view path);

// Joins two paths with "/" and normalises the result.
std::string JoinPath(std::string_view a, std::string_view b);

// Removes path and everything below it without following symbolic links. A missing path is no
// error.
errors::Error RemoveAll(const std::string& path);

}  // namespace snapshot
