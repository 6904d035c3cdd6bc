// Helpers shared by the log-file tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/logfile/logfile.h"
#include "test/registry/fixture.h"

namespace logfile {

// Collects the lines of a pass; fails with `failWith` from line `failAt` on (0-based).
struct Lines : LineWriter {
  std::vector<std::string> got;
  int failAt = -1;
  errors::Error failWith = errors::New("sink failed");
  errors::Error WriteLine(std::string_view line) override {
    if (failAt >= 0 && static_cast<int>(got.size()) >= failAt) return failWith;
    got.emplace_back(line);
    return {};
  }
  std::string Joined() const {
    std::string s;
    for (const auto& l : got) s += l;
    return s;
  }
};

// "line <i>\n" for i in [from, to].
inline std::string Numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

using registrytest::ReadFile;
using registrytest::TempDir;
using registrytest::WriteFile;

}  // namespace logfile
