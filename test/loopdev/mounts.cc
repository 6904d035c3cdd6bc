/*
 * Reads the kernel's mount table afresh for each call, to look up mounts by target or detach a
 * whole tree.
 */
#include "test/loopdev/mounts.h"

#include <sys/mount.h>

#include <fstream>
#include <sstream>

namespace loopdevtest {
namespace {

std::vector<MountEntry> Table() {
  std::ifstream in("/proc/self/mounts");
  std::vector<MountEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    MountEntry m;
    f >> m.source >> m.target >> m.fsType >> m.options;
    out.push_back(m);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> MountsAt(const std::string& target) {
  std::vector<MountEntry> out;
  for (const MountEntry& m : Table()) {
    if (m.target == target) out.push_back(m);
  }
  return out;
}

void UnmountUnder(const std::string& dir) {
  std::vector<MountEntry> all = Table();
  // Later mounts may sit on earlier ones, so the copied table is walked backwards. The added slash
  // keeps /tmp/ab out when dir is /tmp/a.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->target == dir || it->target.rfind(dir + "/", 0) == 0) ::umount2(it->target.c_str(), MNT_DETACH);
  }
}

}  // namespace loopdevtest
