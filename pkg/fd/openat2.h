// openat2(2), which glibc does not wrap: opening a path whose resolution is confined to a
// directory (RESOLVE_BENEATH, RESOLVE_IN_ROOT and the other RESOLVE_* flags of linux/openat2.h).
#pragma once

#include <linux/openat2.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fd {

// Opens path relative to dirfd with the open(2) flags (close-on-exec always added) and the
// resolution flags. Returns the descriptor, or -1 with errno set. Retries an interrupted call and,
// a few times, the EAGAIN with which the kernel refuses a ".." raced by a concurrent rename.
int OpenAt2(int dirfd, const std::string& path, int flags, std::uint64_t resolve, mode_t mode = 0);

}  // namespace fd
