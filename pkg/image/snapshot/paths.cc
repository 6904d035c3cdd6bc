#include "pkg/image/snapshot/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace snapshot {

namespace {

// Empties the directory open at dfd; entries are never followed.
int RemoveChildren(int dfd) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    int e = errno;
    close(dfd);
    return e;
  }
  int result = 0;
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    if (unlinkat(dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      result = errno;
      break;
    }
    int child = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = errno;
      break;
    }
    if (int e = RemoveChildren(child)) {
      result = e;
      break;
    }
    if (unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  closedir(d);
  return result;
}

}  // namespace

errors::Error RemoveAll(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) {
    return errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
  if (int e = RemoveChildren(fd)) return errors::Errorf("failed to remove %s: %w", path, errors::Errno(e));
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
  }
  return {};
}

}  // namespace snapshot
