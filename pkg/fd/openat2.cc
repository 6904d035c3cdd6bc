/*
 * Makes the raw openat2 system call, with close-on-exec always set, and repeats it until it yields
 * a descriptor or an error to report.
 */
#include "pkg/fd/openat2.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace fd {

int OpenAt2(int dirfd, const std::string& path, int flags, std::uint64_t resolve, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = resolve;
  int again = 0;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR repeats without limit; the eighth EAGAIN goes back to the caller with errno intact.
    if (errno == EINTR || (errno == EAGAIN && ++again < 8)) continue;
    return -1;
  }
}

}  // namespace fd
