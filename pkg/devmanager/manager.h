// The device manager: mounts guest block devices, found by disk UUID through their stable names,
// and keeps a table of its mounts keyed by mount point. A target is reserved in the table before
// it is mounted, and claimed before it is unmounted, so two overlapping mounts (or unmounts) of one
// target cannot both proceed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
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
  // Unmounts a target that this manager mounted; on failure the record stays. While it runs, the
  // target counts as not mounted for another unmount and as mounted for a mount.
  errors::Error Unmount(const std::string& target);
  // Waits for the disk's device, formats it as xfs (fsType must be "xfs") and mounts it.
  errors::Error FormatAndMount(const std::string& uuid, const std::string& target, const std::string& fsType,
                               const std::vector<std::string>& options, mode_t perm);
  // Unmounts every completed mount (failures are logged) and empties the table.
  void Destroy();

 private:
  enum class State { Mounting, Mounted, Unmounting };
  struct Entry {
    MountRecord mount;
    State state = State::Mounting;
    std::uint64_t claim = 0;  // which Unmount holds an Unmounting record
  };

  // Reserves target; false when the table already holds it.
  bool reserve(const std::string& target);
  void addMount(MountRecord m);
  void delMount(const std::string& target);
  // Claims a mounted target for one unmount: its claim, or 0 when the target is not mounted or
  // another unmount holds it.
  std::uint64_t claimUnmount(const std::string& target);
  // Ends the claim: a failed unmount gives the record back for a later try, a done one removes it
  // (if the record is still the one claimed: Destroy may have emptied the table meanwhile).
  void endUnmount(const std::string& target, std::uint64_t claim, bool unmounted);

  mutable std::shared_mutex mu_;
  Mounter mounter_;
  std::unordered_map<std::string, Entry> mounts_;
  std::uint64_t claims_ = 0;
};

// The device path of a disk UUID; the UUID must be 32 hex digits once its dashes are removed.
errors::Result<std::string> getDevPathFromUUID(const std::string& uuid);
// Waits until path exists (testing at once, then every DeviceWaitInterval, for DeviceWaitTimeout).
errors::Error waitForDevice(const std::string& path);
// "-rwxr-xr-x" for 0755.
std::string ModeString(mode_t perm);

}  // namespace devmanager
