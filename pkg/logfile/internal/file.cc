/*
 * Opens log files in two steps: a path is resolved to an O_PATH handle, and once that is known to
 * be a regular file it is reopened through /proc with the caller's flags. Root decides how paths
 * resolve, plainly or confined to a directory, for both File::Open and Named::Look. A file that
 * has to be created skips both steps. The resulting File does its I/O on the descriptor until
 * Close.
 */
#include "pkg/logfile/internal/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/fd/openat2.h"
#include "pkg/logfile/logfile.h"

namespace logfile {

namespace internal {

namespace {

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

}  // namespace

Root Root::Beneath(const std::string& dir) {
  Root r;
  r.dir_ = dir;
  r.fd_ = fd::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Saved now because errno will not last until Rel hands the error out.
  if (!r.fd_.ok()) r.err_ = errno;
  return r;
}

std::pair<std::string, int> Root::Rel(const std::string& path) const {
  if (!fd_.ok()) return {"", err_};
  // The prefix must end at a slash: with dir_ "/a/b", "/a/b/1.log" gives "1.log", while
  // "/a/bc/1.log" and "/a/b/" are refused.
  if (path.size() <= dir_.size() + 1 || path.compare(0, dir_.size(), dir_) != 0 || path[dir_.size()] != '/')
    return {"", EXDEV};
  return {path.substr(dir_.size() + 1), 0};
}

int Root::Open(const std::string& path, int flags, mode_t mode) const {
  if (dir_.empty()) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  auto [rel, err] = Rel(path);
  if (err) {
    errno = err;
    return -1;
  }
  // Rel compares text only; the kernel applies kBeneath while it walks rel, which also stops ".."
  // from leaving the directory.
  return fd::OpenAt2(fd_.get(), rel, flags, kBeneath, mode);
}

errors::Result<std::unique_ptr<File>> File::Open(const Root& root, const std::string& path, int flags, mode_t mode) {
  // Reads errno when called, so it must run right after the call that failed.
  auto fail = [&path](const char* op) { return errors::Annotate(errors::Errno(errno), std::string(op) + " " + path); };
  // A handle that only names the file: neither a FIFO nor a device is opened through it.
  fd::Fd named;
  // The file can appear or vanish between the look and the exclusive creation, so the two
  // alternate. Attempts 0 to 2 may create; the look of attempt 3 is final, and its ENOENT is
  // returned.
  for (int attempt = 0;; ++attempt) {
    named = fd::Fd(root.Open(path, O_PATH, 0));
    if (named.ok() || errno != ENOENT || !(flags & O_CREAT) || attempt == 3) break;
    // Missing: create it, which only a regular file can be. A file made meanwhile by someone
    // else is looked at like any other.
    fd::Fd made(root.Open(path, flags | O_EXCL | O_NOCTTY, mode));
    if (made.ok()) return {std::unique_ptr<File>(new File(std::move(made), path)), errors::Error()};
    if (errno != EEXIST) return {nullptr, fail("open")};
  }
  if (!named.ok()) return {nullptr, fail("open")};
  struct stat st;
  if (::fstat(named.get(), &st) != 0) return {nullptr, fail("stat")};
  return Reopen(named, st, path, flags);
}

errors::Result<std::unique_ptr<File>> File::Reopen(const fd::Fd& named, const struct stat& st, const std::string& path,
                                                   int flags) {
  // The type is judged from st alone, so st has to be the status of named itself.
  if (!S_ISREG(st.st_mode)) return {nullptr, errors::Annotate(ErrNotRegular, "open " + path)};
  // Reopened through the handle, so the file checked is the file opened, whatever has been
  // renamed into its path since.
  fd::Fd f;
  // The path goes through named's number, so named must stay open until the open below returns.
  std::string self = "/proc/self/fd/" + std::to_string(named.get());
  do {
    // The file exists by now, and O_CREAT with O_EXCL would fail on it. Other flags, such as
    // O_APPEND, take effect here.
    f = fd::Fd(::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOCTTY | O_CLOEXEC));
  } while (!f.ok() && errno == EINTR);
  if (!f.ok()) return {nullptr, errors::Annotate(errors::Errno(errno), "open " + path)};
  return {std::unique_ptr<File>(new File(std::move(f), path)), errors::Error()};
}

Named Named::Look(const Root& root, const std::string& path) {
  Named n;
  n.fd = fd::Fd(root.Open(path, O_PATH, 0));
  if (!n.fd.ok() || ::fstat(n.fd.get(), &n.st) != 0) {
    // Saved before Reset, whose close could change errno.
    n.err = errno;
    n.fd.Reset();
  }
  return n;
}

File::~File() = default;

errors::Error File::PathError(const char* op, errors::Error cause) const {
  return errors::Annotate(std::move(cause), std::string(op) + " " + path_);
}

errors::Result<std::size_t> File::Read(std::uint8_t* buf, std::size_t n) {
  if (!fd_.ok()) return {0, PathError("read", ErrClosed)};
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno != EINTR) return {0, PathError("read", errors::Errno(errno))};
  }
}

errors::Result<std::size_t> File::Write(std::string_view p) {
  if (!fd_.ok()) return {0, PathError("write", ErrClosed)};
  std::size_t done = 0;
  // done counts the bytes already taken, so going round after EINTR repeats none of them.
  while (done < p.size()) {
    ssize_t n = ::write(fd_.get(), p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", errors::Errno(errno))};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

errors::Error File::Seek(std::int64_t offset) {
  if (!fd_.ok()) return PathError("seek", ErrClosed);
  if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return PathError("seek", errors::Errno(errno));
  return {};
}

errors::Result<struct stat> File::Stat() {
  // Zeroed so that the error returns carry a defined value.
  struct stat st {};
  if (!fd_.ok()) return {st, PathError("stat", ErrClosed)};
  if (::fstat(fd_.get(), &st) != 0) return {st, PathError("stat", errors::Errno(errno))};
  return {st, {}};
}

errors::Result<std::int64_t> File::Size() {
  auto [st, err] = Stat();
  return {err ? 0 : st.st_size, err};
}

errors::Error File::Close() {
  if (!fd_.ok()) return PathError("close", ErrClosed);
  if (auto err = fd_.Close()) return PathError("close", err);
  return {};
}

}  // namespace internal
}  // namespace logfile
