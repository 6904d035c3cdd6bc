// The cost of each stage of our pull alone, on the same blobs, measured with the library's own
// components in this process: fetching each blob through the registry client to nowhere,
// inflating, hashing (compressed and uncompressed), unpacking into an empty directory, and the
// snapshot store's calls and temporary mounts of a pull with no content.
//
// Each stage calls the component that the pull runs; should one of their signatures change, the
// call here changes the same way.
#pragma once

#include <string>
#include <vector>

#include "bench/pull/images.h"

namespace pullbench {

struct Stage {
  std::string name;
  double seconds = 0;  // the best of the runs
  double worst = 0;
  double bytes = 0;  // what the stage moves (0: no throughput figure)
};

// Measures every stage runs times below work (a directory on tmpfs, emptied afterwards).
std::vector<Stage> MeasureStages(const BenchImage& img, const std::string& work, int runs);

}  // namespace pullbench
