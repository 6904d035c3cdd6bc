#include "pkg/logfile/internal/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/fd/openat2.h"

namespace logfile {

const errors::Error ErrClosed = errors::New("file already closed");
const errors::Error ErrNotRegular = errors::New("not a regular file");

namespace internal {

namespace {

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

}  // namespace

Root Root::Beneath(const std::string& dir) {
  Root r;
  r.dir_ = dir;
  r.fd_ = fd::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_.ok()) r.err_ = errno;
  return r;
}

std::pair<std::string, int> Root::Rel(const std::string& path) const {
  if (!fd_.ok()) return {"", err_};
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
  return fd::OpenAt2(fd_.get(), rel, flags, kBeneath, mode);
}

int Root::Stat(const std::string& path, struct stat* st) const {
  if (dir_.empty()) return ::stat(path.c_str(), st) == 0 ? 0 : errno;
  fd::Fd f(Open(path, O_PATH, 0));
  if (!f.ok()) return errno;
  return ::fstat(f.get(), st) == 0 ? 0 : errno;
}

errors::Result<std::unique_ptr<File>> File::Open(const Root& root, const std::string& path, int flags, mode_t mode) {
  int fd = root.Open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return {nullptr, errors::Annotate(errors::Errno(errno), "open " + path)};
  std::unique_ptr<File> f(new File(fd, path));
  auto [st, err] = f->Stat();
  if (err) return {nullptr, err};
  if (!S_ISREG(st.st_mode)) return {nullptr, f->PathError("open", ErrNotRegular)};
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return {nullptr, f->PathError("fcntl", errors::Errno(errno))};
  return {std::move(f), errors::Error()};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error File::PathError(const char* op, errors::Error cause) const {
  return errors::Annotate(std::move(cause), std::string(op) + " " + path_);
}

errors::Result<std::size_t> File::Read(std::uint8_t* buf, std::size_t n) {
  if (fd_ < 0) return {0, PathError("read", ErrClosed)};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno != EINTR) return {0, PathError("read", errors::Errno(errno))};
  }
}

errors::Result<std::size_t> File::Write(std::string_view p) {
  if (fd_ < 0) return {0, PathError("write", ErrClosed)};
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", errors::Errno(errno))};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

errors::Error File::Seek(std::int64_t offset) {
  if (fd_ < 0) return PathError("seek", ErrClosed);
  if (::lseek(fd_, offset, SEEK_SET) < 0) return PathError("seek", errors::Errno(errno));
  return {};
}

errors::Result<struct stat> File::Stat() {
  struct stat st {};
  if (fd_ < 0) return {st, PathError("stat", ErrClosed)};
  if (::fstat(fd_, &st) != 0) return {st, PathError("stat", errors::Errno(errno))};
  return {st, {}};
}

errors::Result<std::int64_t> File::Size() {
  auto [st, err] = Stat();
  return {err ? 0 : st.st_size, err};
}

errors::Error File::Close() {
  if (fd_ < 0) return PathError("close", ErrClosed);
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", errors::Errno(errno));
  return {};
}

}  // namespace internal
}  // namespace logfile
