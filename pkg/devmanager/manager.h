// The device manager: mounts guest block devices, found by disk UUID through their stable names,
// and keeps a table of its mounts keyed by mount point. A target is reserved in the table before
// it is mounted, so two overlapping mounts of one target cannot both proceed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <unordered_map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/devmanager/mounter.h"
#include "pkg/errors/errors.h"

namespace devmanager {

// Where a disk with a given UUID appears: this prefix, then the UUID's hex digits in lower case.
// Tests replace it, and the limits of the wait for a device. Read at each use.
extern std::string DevicePathPrefix;                // "/dev/disk/by-id/wwn-0x"
extern std::chrono::nanoseconds DeviceWaitTimeout;  // 600 s
extern std::chrono::nanoseconds DeviceWaitInterval; // 100 ms

struct MountRecord {
  std::string Source;  // as the caller gave it, before links are resolved
  std::string Target;
  std::string FsType;
  std::vector<std::string> Options;
  mode_t Perm = 0;
};

class Manager {
 public:
  Manager() = default;

  // Waits for the disk's device, then mounts it at target.
  errors::Error MountByUUID(const std::string& uuid, const std::string& target, const std::string& fsType,
                            const std::vector<std::string>& options, mode_t perm);
  // Creates target (with perm) or sets its mode to perm, and mounts source there.
  errors::Error Mount(const std::string& source, const std::string& target, const std::string& fsType,
                      const std::vector<std::string>& options, mode_t perm);
  // Unmounts a target that this manager mounted; on failure the record stays.
  errors::Error Unmount(const std::string& target);
  // Waits for the disk's device, formats it as xfs (fsType must be "xfs") and mounts it.
  errors::Error FormatAndMount(const std::string& uuid, const std::string& target, const std::string& fsType,
                               const std::vector<std::string>& options, mode_t perm);
  // Unmounts every completed mount (failures are logged) and empties the table.
  void Destroy();

 private:
  struct Entry {
    MountRecord mount;
    bool pending = true;
  };

  // The record of target: found, and whether its mount has completed.
  std::pair<bool, bool> findMount(const std::string& target) const;
  // Reserves target; false when the table already holds it.
  bool reserve(const std::string& target);
  void addMount(MountRecord m);
  void delMount(const std::string& target);

  mutable std::shared_mutex mu_;
  Mounter mounter_;
  std::unordered_map<std::string, Entry> mounts_;
};

// The device path of a disk UUID; the UUID must be 32 hex digits once its dashes are removed.
errors::Result<std::string> getDevPathFromUUID(const std::string& uuid);
// Waits until path exists (testing at once, then every DeviceWaitInterval, for DeviceWaitTimeout).
errors::Error waitForDevice(const std::string& path);
// "-rwxr-xr-x" for 0755.
std::string ModeString(mode_t perm);

}  // namespace devmanager
