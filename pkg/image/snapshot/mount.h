// The mount-list file's JSON of the snapshot store's mount records (pkg/mounts), and
// temporary mounts of active snapshots.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/mounts/mounts.h"

namespace snapshot {

// The mount list as compact JSON: [{"Type":..,"Source":..,"Options":[..] or null},..].
std::string MountsJSON(const std::vector<mounts::Mount>& mounts);

// Mounts the list on a fresh directory below parent (the system's temporary directory when
// empty), "pellum-mount-<pid>-XXXXXX", runs fn on it, unmounts, and removes the directory only
// after a successful unmount.
errors::Error WithTempMount(const std::vector<mounts::Mount>& mounts, const std::string& parent,
                            const std::function<errors::Error(const std::string& root)>& fn);

// Unmounts and removes the temporary mount directories below parent that no running process
// uses: their owner has ended (a killed pull's), or is this process but no longer uses them.
// Returns the first failure; the others are tried still.
errors::Error RemoveStaleTempMounts(const std::string& parent);

}  // namespace snapshot
