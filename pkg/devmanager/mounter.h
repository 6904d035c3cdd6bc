// The system's mount and unmount programs, found through PATH and run directly (no shell). What
// the caller gives is never taken as an option: source and target follow "--".
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace devmanager {

class Mounter {
 public:
  // mount [-t fsType] [-o options joined by ","] -- source target
  errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                      const std::vector<std::string>& options) const;
  // umount -- target
  errors::Error Unmount(const std::string& target) const;
};

}  // namespace devmanager
