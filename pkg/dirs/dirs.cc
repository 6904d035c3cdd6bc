/*
 * Creates a directory tree by recursion: parents first, then the path itself.
 */
#include "pkg/dirs/dirs.h"

#include <errno.h>
#include <sys/stat.h>

namespace dirs {

errors::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? errors::Error() : errors::Errno(ENOTDIR);
  }
  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos) {
      // Skips repeated slashes: for "/a//b/" slash is 3 and parentEnd 1, so the parent is "/a";
      // for "/a" nothing precedes the slash and the recursion ends.
      std::string::size_type parentEnd = path.find_last_not_of('/', slash);
      if (parentEnd != std::string::npos) {
        if (errors::Error err = MkdirAll(path.substr(0, parentEnd + 1), mode)) return err;
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, since lstat may overwrite errno.
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Errno(code);
  }
  return {};
}

}  // namespace dirs
