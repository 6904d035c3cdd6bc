// The mount table as tests of real file systems see it.
#pragma once

#include <string>
#include <vector>

namespace loopdevtest {

struct MountEntry {
  std::string source, target, fsType, options;
};

// The entries of /proc/self/mounts whose mount point is target.
std::vector<MountEntry> MountsAt(const std::string& target);

// Detaches every mount at or below dir, the latest first.
void UnmountUnder(const std::string& dir);

}  // namespace loopdevtest
