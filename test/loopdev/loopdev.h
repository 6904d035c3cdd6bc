// Loop devices for tests that need real block devices. Every device comes from "losetup -f
// --show" (other tests attach theirs at the same time) and is detached again by its owner.
#pragma once

#include <string>
#include <vector>

namespace loopdevtest {

class LoopDevices {
 public:
  explicit LoopDevices(std::string dir) : dir_(std::move(dir)) {}
  ~LoopDevices();
  LoopDevices(const LoopDevices&) = delete;
  LoopDevices& operator=(const LoopDevices&) = delete;

  // A device over a new sparse file of sizeMiB in the directory, formatted with fsType ("xfs",
  // "ext4") unless it is empty. Fails the calling test and returns "" when it cannot be made.
  std::string New(const std::string& fsType, int sizeMiB = 300);

 private:
  std::string dir_;
  std::vector<std::string> devices_;
};

}  // namespace loopdevtest
