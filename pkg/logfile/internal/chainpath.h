// The names of a chain's files: the newest is the path the log is opened with, the older ones
// "<dir>/<n>.log" in its directory.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/strfmt/strfmt.h"

namespace logfile::internal {

inline std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline std::string ChainPath(const std::string& dir, std::int64_t i) { return strfmt::Format("%s/%d.log", dir, i); }

}  // namespace logfile::internal
