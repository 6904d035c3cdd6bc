// The device manager's one string join: option lists and command lines in messages.
#pragma once

#include <string>
#include <vector>

namespace devmanager::internal {

inline std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace devmanager::internal
