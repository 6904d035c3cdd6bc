#include "pkg/mounts/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "test/files/files.h"
#include "test/task/within.h"

namespace mounts {
namespace {

namespace fs = std::filesystem;

using filestest::ReadFile;
using filestest::TempDir;
using filestest::WriteFile;

bool Mounted(const std::string& target) {
  return ReadFile("/proc/self/mountinfo").find(" " + target + " ") != std::string::npos;
}

// MountAll on a thread of its own, which must return within the limit.
errors::Error MountAllWithin(std::chrono::seconds limit, const std::vector<Mount>& ms, const std::string& target) {
  errors::Error err;
  tasktest::MustFinishWithin(limit, "MountAll", [&] { err = MountAll(ms, target); });
  return err;
}

TEST(Mounts, BindMountsAndUnmount) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"src", "mnt"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  WriteFile(tmp / "src/a", "A");
  const std::string target = tmp / "mnt";

  ASSERT_FALSE(MountAll({{"bind", tmp / "src", {"rw", "rbind"}}}, target));
  EXPECT_EQ(ReadFile(target + "/a"), "A");
  WriteFile(target + "/b", "B");
  EXPECT_EQ(ReadFile(tmp / "src/b"), "B");
  ASSERT_FALSE(Unmount(target));
  EXPECT_FALSE(Mounted(target));

  // Read-only bind: mounted, then remounted read-only.
  ASSERT_FALSE(MountAll({{"bind", tmp / "src", {"ro", "rbind"}}}, target));
  EXPECT_EQ(ReadFile(target + "/a"), "A");
  EXPECT_LT(creat((target + "/c").c_str(), 0644), 0) << "a read-only bind must refuse writes";
  EXPECT_EQ(errno, EROFS);
  ASSERT_FALSE(Unmount(target));

  auto err = Unmount(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to unmount " + target + ": invalid argument");
  err = MountAll({{"bind", tmp / "missing", {"ro", "rbind"}}}, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to mount bind on " + target + ": no such file or directory");
  EXPECT_FALSE(Mounted(target));
}

TEST(Mounts, OverlayDirectoryEscapes) {
  struct Case {
    std::string dir, escaped;
  } cases[] = {{"/plain/dir", "/plain/dir"}, {"a:b", "a\\:b"}, {"c,d", "c\\,d"}, {"e\\f", "e\\\\f"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeOverlayDir(c.dir), c.escaped) << c.dir;
    EXPECT_EQ(SplitOverlayDirs(c.escaped), std::vector<std::string>{c.dir}) << c.escaped;
  }
  EXPECT_EQ(SplitOverlayDirs("x:a\\:b:y\\\\:z"), (std::vector<std::string>{"x", "a:b", "y\\", "z"}));
}

// A writable overlay whose directories hold overlay's special characters: the escaped option
// mounts, lower layers show through in order, and writes land in the upper directory.
TEST(Mounts, WritableOverlayWithSpecialCharacters) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp / "sha256:ab,c\\d";
  for (const char* d : {"", "/l1", "/l2", "/up", "/work", "/mnt"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  WriteFile(root + "/l1/a", "from l1");
  WriteFile(root + "/l1/b", "B");
  WriteFile(root + "/l2/a", "from l2");
  const Mount m{"overlay",
                "overlay",
                {"lowerdir=" + EscapeOverlayDir(root + "/l2") + ":" + EscapeOverlayDir(root + "/l1"),
                 "upperdir=" + EscapeOverlayDir(root + "/up"), "workdir=" + EscapeOverlayDir(root + "/work")}};
  const std::string target = root + "/mnt";
  auto err = MountAll({m}, target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(target + "/a"), "from l2") << "the first lower directory is the top one";
  EXPECT_EQ(ReadFile(target + "/b"), "B");
  WriteFile(target + "/c", "C");
  ASSERT_FALSE(Unmount(target));
  EXPECT_EQ(ReadFile(root + "/up/c"), "C");
  EXPECT_FALSE(fs::exists(root + "/l1/c"));
}

// The mount data of a deep chain with long absolute paths is far beyond the kernel's one-page
// limit; the mount still succeeds.
TEST(Mounts, DeepOverlayChainBeyondPageLimit) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp / std::string(200, 'd');
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const int depth = 120;
  std::string lower;
  for (int i = 0; i < depth; ++i) {
    std::string dir = root + "/layer-" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/f" + std::to_string(i), std::to_string(i));
    WriteFile(dir + "/top", std::to_string(i));
    lower = EscapeOverlayDir(dir) + (lower.empty() ? "" : ":") + lower;  // newest first
  }
  ASSERT_GT(lower.size(), 4096u * 6);
  const std::string target = tmp / "mnt";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  auto err = MountAll({{"overlay", "overlay", {"lowerdir=" + lower, "ro"}}}, target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(target + "/f0"), "0");
  EXPECT_EQ(ReadFile(target + "/f" + std::to_string(depth - 1)), std::to_string(depth - 1));
  EXPECT_EQ(ReadFile(target + "/top"), std::to_string(depth - 1));
  ASSERT_FALSE(Unmount(target));
}

// A file system whose every lookup waits in a callback of the test before it fails with ENOENT,
// so that the test acts while a mount that resolves a path in it is under way. It speaks just
// enough of the kernel's user-space file system protocol for that.
class HeldLookups {
 public:
  // onRequest runs once, on the first request after the handshake, with the asking task's id.
  HeldLookups(const std::string& dir, std::function<void(pid_t)> onRequest)
      : dir_(dir), onRequest_(std::move(onRequest)) {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    std::string data = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("heldlookups", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  ~HeldLookups() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);  // ends the connection, so Serve returns
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return mounted_; }

 private:
  void Serve() {
    std::vector<char> buf(1 << 20);
    bool called = false;
    while (true) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a request was interrupted
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) continue;
      struct {
        fuse_out_header h;
        fuse_init_out init;
      } out{};
      out.h.unique = in.unique;
      out.h.len = sizeof out.h;
      if (in.opcode == FUSE_INIT) {
        out.init.major = FUSE_KERNEL_VERSION;
        out.init.minor = FUSE_KERNEL_MINOR_VERSION;
        out.init.max_write = 4096;
        out.h.len = sizeof out;
      } else {
        if (!called) onRequest_(static_cast<pid_t>(in.pid));
        called = true;
        out.h.error = in.opcode == FUSE_LOOKUP ? -ENOENT : -ENOSYS;
      }
      if (write(fd_, &out, out.h.len) < 0 && errno == ENODEV) return;
    }
  }

  std::string dir_;
  std::function<void(pid_t)> onRequest_;
  int fd_ = -1;
  bool mounted_ = false;
  std::thread server_;
};

// The thread group of a task id, from /proc.
pid_t ThreadGroupOf(pid_t tid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(tid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return 0;
}

// While an overlay mount is under way, another request's mount, whose file this process has just
// closed, unmounts at once: nothing that the mount makes holds a copy of the process's open
// descriptors, and the mount is made from this process, not from a process of its own.
TEST(Mounts, OverlayMountHoldsNoCopyOfOpenDescriptors) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"other", "held", "l1", "mnt"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", (tmp / "other").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  int file = open((tmp / "other/file").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  // Written on the server's thread before its reply lets the mount go on: the order is the
  // kernel's, which the thread sanitizer does not see.
  std::atomic<pid_t> asker{0};
  std::atomic<int> unmountErr{-1};
  HeldLookups held(tmp / "held", [&](pid_t tid) {
    asker = ThreadGroupOf(tid);
    close(file);
    unmountErr = umount2((tmp / "other").c_str(), 0) == 0 ? 0 : errno;
  });
  ASSERT_TRUE(held.ok()) << "cannot serve a user-space file system: " << strerror(errno);
  const Mount m{"overlay", "overlay", {"lowerdir=" + tmp / "held/a" + ":" + tmp / "l1", "ro"}};
  auto err = MountAllWithin(std::chrono::seconds(20), {m}, tmp / "mnt");
  EXPECT_EQ(err.Text(), "failed to mount overlay on " + tmp / "mnt" + ": mount: no such file or directory");
  EXPECT_EQ(asker.load(), getpid()) << "the mount was made by another process";
  EXPECT_EQ(unmountErr.load(), 0) << "another mount was busy while the overlay mounted: " << strerror(unmountErr);
  if (unmountErr.load() != 0) umount2((tmp / "other").c_str(), MNT_DETACH);
  EXPECT_FALSE(Mounted(tmp / "mnt"));
}

// Directories with no common leading directory (a relative one beside an absolute one) still
// mount: the search for a common directory ends on any input.
TEST(Mounts, OverlayDirectoriesWithoutCommonDirectory) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"l1", "l2", "mnt"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  WriteFile(tmp / "l1/a", "A");
  WriteFile(tmp / "l2/b", "B");
  // l2 relative to the working directory.
  std::string rel;
  for (char c : fs::current_path().string()) rel += c == '/' ? "../" : "";
  rel += (tmp / "l2").substr(1);
  const Mount m{"overlay", "overlay", {"lowerdir=" + EscapeOverlayDir(rel) + ":" + EscapeOverlayDir(tmp / "l1")}};
  auto err = MountAllWithin(std::chrono::seconds(20), {m}, tmp / "mnt");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(tmp / "mnt/a") + ReadFile(tmp / "mnt/b"), "AB");
  ASSERT_FALSE(Unmount(tmp / "mnt"));
}

// The overlay's directories share a directory that is missing: the error names the step that
// failed, and the system error stays readable beneath it.
TEST(Mounts, OverlayErrorNamesTheFailedStep) {
  TempDir tmp("pkg-mounts");
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
  const Mount m{"overlay", "overlay", {"lowerdir=" + tmp / "gone/l2" + ":" + tmp / "gone/l1"}};
  auto err = MountAllWithin(std::chrono::seconds(20), {m}, tmp / "mnt");
  EXPECT_EQ(err.Text(),
            "failed to mount overlay on " + tmp / "mnt" + ": chdir " + tmp / "gone" + ": no such file or directory");
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  EXPECT_FALSE(Mounted(tmp / "mnt"));
}

}  // namespace
}  // namespace mounts
