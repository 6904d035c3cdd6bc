/*
 * Deletes a file or a directory tree. RemoveAll first tries the path as a file; when unlink points
 * to a directory instead, it opens it and hands the descriptor to RemoveChildren, which empties
 * it, calling itself for subdirectories, before the directory itself goes. Entries are named
 * relative to the open parent, so renaming a directory above does not lead the walk elsewhere. The
 * first failure ends the walk, and what is left stays.
 */
#include "pkg/image/snapshot/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/strfmt/strfmt.h"

namespace snapshot {

namespace {

// Empties the directory open at dfd; entries are never followed.
int RemoveChildren(fd::Fd dfd) {
  DIR* d = fdopendir(dfd.get());
  if (!d) return errno;
  dfd.Release();  // the directory stream owns it now
  int result = 0;
  // The names are collected before anything is deleted, since readdir does not promise what it
  // returns once the directory changes.
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    if (unlinkat(dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // unlink on a directory fails with EISDIR on Linux and with EPERM by POSIX.
    if (errno != EISDIR && errno != EPERM) {
      result = errno;
      break;
    }
    fd::Fd child(openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.ok()) {
      result = errno;
      break;
    }
    if (int e = RemoveChildren(std::move(child))) {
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
  fd::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
  if (int e = RemoveChildren(std::move(fd))) return errors::Errorf("failed to remove %s: %w", path, errors::Errno(e));
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
  }
  return {};
}

}  // namespace snapshot
