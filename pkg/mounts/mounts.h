// Mount records (type, source, options) and the system's mount and unmount calls for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/strfmt/strfmt.h"

namespace mounts {

struct Mount {
  std::string Type;
  std::string Source;
  std::vector<std::string> Options;
};

void StrfmtFormat(std::string& out, const strfmt::Spec& spec, const Mount& m);

// Overlay's option text gives ':' (between lower directories), ',' (between options) and '\\'
// (the escape) a meaning: a directory in an overlay option has each of them escaped with '\\'.
std::string EscapeOverlayDir(std::string_view dir);
// The directories of an overlay option value ("a:b\\:c" gives "a" and "b:c"), unescaped.
std::vector<std::string> SplitOverlayDirs(std::string_view value);

// Mounts every record at target, in order. Overlay records are mounted from a thread that works
// in the layers' common directory with relative paths, so that deep chains stay within the
// kernel's one-page limit on mount data; no process is made.
errors::Error MountAll(const std::vector<Mount>& mounts, const std::string& target);

// Unmounts target (briefly retrying while it is busy).
errors::Error Unmount(const std::string& target);

}  // namespace mounts
