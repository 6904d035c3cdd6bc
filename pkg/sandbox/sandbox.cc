/*
 * Builds the paths of container log files and refuses names that could not be a single path
 * element. FilePath extends what DirPath returns, so both agree on the directory layout; neither
 * calls CheckPathElement, so checking names is a separate step for the caller.
 */
#include "pkg/sandbox/constants.h"
#include "pkg/sandbox/logpath.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/strfmt/strfmt.h"

namespace sandbox {

std::string VolumesRoot = "/mnt/volumes";

std::string DirPath(std::string_view dir, std::string_view container, std::int64_t restartCount) {
  return pathclean::Join({dir, container, std::to_string(restartCount)});
}

std::string FilePath(std::string_view dir, std::string_view container, std::int64_t restartCount, std::int64_t n) {
  return pathclean::Join({DirPath(dir, container, restartCount), strfmt::Format("%d.log", n)});
}

// "." and ".." would name a directory already there or its parent, "/" would split the name in
// two, and NUL would end the path early in system calls. "..." passes, being an ordinary name.
errors::Error CheckPathElement(std::string_view what, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return errors::New(strfmt::Format("invalid %s %q: not usable as a path element", what, name));
  }
  return {};
}

}  // namespace sandbox
