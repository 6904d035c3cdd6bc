// Mount records as the snapshot store yields them, and mounting them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace snapshot {

struct Mount {
  std::string Type;
  std::string Source;
  std::vector<std::string> Options;
};

void StrfmtFormat(std::string& out, const strfmt::Spec& spec, const Mount& m);

// The mount list as compact JSON: [{"Type":..,"Source":..,"Options":[..] or null},..].
std::string MountsJSON(const std::vector<Mount>& mounts);

// Overlay's option text gives ':' (between lower directories), ',' (between options) and '\\'
// (the escape) a meaning: a directory in an overlay option has each of them escaped with '\\'.
std::string EscapeOverlayDir(std::string_view dir);
// The directories of an overlay option value ("a:b\\:c" gives "a" and "b:c"), unescaped.
std::vector<std::string> SplitOverlayDirs(std::string_view value);

// Mounts every record at target, in order. Overlay records are mounted from a helper process
// that works in the layers' common directory with relative paths, so that deep chains stay
// within the kernel's one-page limit on mount data.
errors::Error MountAll(const std::vector<Mount>& mounts, const std::string& target);

// Unmounts target (briefly retrying while it is busy).
errors::Error Unmount(const std::string& target);

// Mounts the list on a fresh directory below parent (the system's temporary directory when
// empty), runs fn on it, unmounts, and removes the directory only after a successful unmount.
errors::Error WithTempMount(const std::vector<Mount>& mounts, const std::string& parent,
                            const std::function<errors::Error(const std::string& root)>& fn);

}  // namespace snapshot
