/*
 * Opens paths through OpenAt2 in a real temporary tree and compares each outcome with a table: the
 * file's six bytes, or the expected errno. The tree has links that stay inside root and links that
 * leave it; a directory under /proc then covers magic links.
 */
#include "pkg/fd/openat2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/fd/fd.h"
#include "test/files/files.h"

namespace fd {
namespace {

namespace fs = std::filesystem;

TEST(OpenAt2, ResolutionStaysBeneathTheDirectory) {
  filestest::TempDir tmp("openat2_test");
  ASSERT_FALSE(tmp.path().empty());
  fs::path top(tmp.path());
  fs::create_directories(top / "root/a");
  std::ofstream(top / "root/a/file") << "inside";
  std::ofstream(top / "outside") << "outside";
  fs::create_symlink("a/file", top / "root/in");
  // The ".." climbs from a only as far as root and comes back down, so it never leaves the
  // directory.
  fs::create_symlink("../a/file", top / "root/a/up-and-back");
  fs::create_symlink("../outside", top / "root/out");
  fs::create_symlink(top / "root/a/file", top / "root/absolute");
  // This link's own target is absolute, so it fails with EXDEV like the one above; the ELOOP below
  // comes from following cwd itself.
  fs::create_symlink("/proc/self/cwd", top / "root/magic");

  Fd root(::open((top / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.ok());
  struct Case {
    const char* path;
    int err;  // 0: opens
  } cases[] = {
      {"a/file", 0},         {"in", 0},           {"a/up-and-back", 0}, {"out", EXDEV},
      {"../outside", EXDEV}, {"absolute", EXDEV}, {"magic", EXDEV},     {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    Fd f(OpenAt2(root.get(), c.path, O_RDONLY, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
    EXPECT_EQ(f.ok(), c.err == 0) << c.path;
    if (!f.ok()) {
      EXPECT_EQ(errno, c.err) << c.path;
    } else {
      char buf[16] = {};
      EXPECT_EQ(::read(f.get(), buf, sizeof buf), 6) << c.path;
      EXPECT_EQ(std::string(buf), "inside");
      EXPECT_EQ(::fcntl(f.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  // Magic links are refused even where they would stay inside.
  Fd proc(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc.ok());
  EXPECT_FALSE(Fd(OpenAt2(proc.get(), "cwd", O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)).ok());
  // The temporary Fd was empty and closed nothing, so errno is still the one OpenAt2 left.
  EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace fd
