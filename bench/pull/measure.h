// Measuring helpers of the pull benchmark: failing it, and the spread of repeated runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/process/process.h"

namespace pullbench {

using processbench::Clock;
using processbench::Finished;
using processbench::RunTimed;
using processbench::Seconds;
using processbench::Spawn;
using processbench::StatusKiB;
using processbench::Stop;

// Ends the benchmark: a figure that cannot be measured is no figure.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "pull benchmark: %s\n", what.c_str());
  std::exit(1);
}

// Values of repeated runs of one measurement.
struct Runs {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Min() const { return *std::min_element(v.begin(), v.end()); }
  double Max() const { return *std::max_element(v.begin(), v.end()); }
};

}  // namespace pullbench
