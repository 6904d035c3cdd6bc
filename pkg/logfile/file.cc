/*
 * Wraps one POSIX descriptor and returns failures as errors that name the operation and the path.
 * Open makes the handle, Read, Write, Seek and Size work on it while fd_ is not negative, and
 * Close or the destructor gives the descriptor back. Nothing here locks, so threads sharing a
 * handle must order their calls themselves.
 */
#include "pkg/logfile/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace logfile {

const errors::Error ErrClosed = errors::New("file already closed");

errors::Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, errors::Annotate(errors::Errno(errno), "open " + path)};
  return {std::unique_ptr<File>(new File(fd, path)), errors::Error()};
}

File::~File() {
  // The result of this close is dropped; a caller that needs it calls Close first.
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
  // One write may take part of the data: if 4 of 10 bytes are taken, the next call starts at byte
  // 4 with 6 left. An empty p makes no system call.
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

errors::Result<std::int64_t> File::Size() {
  if (fd_ < 0) return {0, PathError("stat", ErrClosed)};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, PathError("stat", errors::Errno(errno))};
  return {st.st_size, {}};
}

errors::Error File::Close() {
  if (fd_ < 0) return PathError("close", ErrClosed);
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again.
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", errors::Errno(errno));
  return {};
}

}  // namespace logfile
