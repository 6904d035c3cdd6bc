// The pod annotations that the log service reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace annotations {

// The UUID of the pod's ephemeral disk.
inline constexpr std::string_view EphemeralDiskUUID = "orlen-system-ephemeral-disk-uuid";
// With the exact value "enabled", the disk UUID is in the NVMe 1.3 form.
inline constexpr std::string_view EnableVNVMe = "orlen/enable-vnvme-for-pod";
inline constexpr std::string_view Enabled = "enabled";

// Text "PodVMAnnotationsMissing".
extern const errors::Error ErrPodVMAnnotationsMissing;

// The value of the annotation `key` (an empty value counts as present), or
// ErrPodVMAnnotationsMissing.
errors::Result<std::string> PodAnnotation(const std::map<std::string, std::string>& podAnnotations,
                                          std::string_view key);

}  // namespace annotations
