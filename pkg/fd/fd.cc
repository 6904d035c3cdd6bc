#include "pkg/fd/fd.h"

#include <cerrno>

namespace fd {

errors::Error Fd::Close() {
  int fd = Release();
  if (fd < 0) return {};
  // Linux frees the descriptor even when close is interrupted, so EINTR is no failure and close
  // is never retried (a retry could close a descriptor another thread has just been given).
  if (::close(fd) != 0 && errno != EINTR) return errors::Errno(errno);
  return {};
}

}  // namespace fd
