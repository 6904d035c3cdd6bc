// Linked into tests that mount: before main (still single-threaded) the process moves into a
// private mount namespace, so nothing it mounts is seen by the machine, and it dies with the test.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
__attribute__((constructor)) void EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "cannot enter a private mount namespace (root needed): %s\n", std::strerror(errno));
    std::abort();
  }
}
}  // namespace
