// Where the log service keeps pods' disks and their container logs.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// The root below which each pod's ephemeral disk is mounted, at the pod's UID. Tests replace it.
extern std::string VolumesRoot;  // "/mnt/volumes"

// The directory on a pod's disk that holds its containers' logs.
inline constexpr std::string_view LogDirName = "logs";

}  // namespace sandbox
