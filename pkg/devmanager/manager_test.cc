// Runs as root against loop devices made by the tests, inside a private mount namespace (see
// test/mountns), so nothing mounted here is seen by the machine.
#include "pkg/devmanager/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/subprocess/subprocess.h"
#include "test/files/files.h"
#include "test/loopdev/loopdev.h"
#include "test/loopdev/mounts.h"
#include "verify/verify.h"
#include "waitFor/waitFor.h"

namespace devmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using loopdevtest::MountsAt;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

constexpr char kUUID[] = "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3";
constexpr char kHex[] = "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/by-id");
    loops_ = std::make_unique<loopdevtest::LoopDevices>(dir_);
    DevicePathPrefix = dir_ + "/by-id/wwn-0x";
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
  }

  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    DevicePathPrefix = "/dev/disk/by-id/wwn-0x";
    DeviceWaitTimeout = 600s;
    DeviceWaitInterval = 100ms;
    loopdevtest::UnmountUnder(dir_);
    loops_.reset();
    ::umask(oldMask_);
  }

  std::string NewLoopDevice(const std::string& fsType) { return loops_->New(fsType); }

  // The stable name of the disk kHex, as a link to dev.
  std::string LinkDevice(const std::string& dev, const std::string& hex = kHex) {
    std::string link = DevicePathPrefix + hex;
    fs::create_symlink(dev, link);
    return link;
  }

  // Recording stand-ins for mount and umount, first in PATH. Each appends its arguments (one a
  // line, after a line "mount" or "umount") to calls.log, prints a line and exits with the status
  // in <name>.rc (0 when absent), after sleeping <name>.sleep seconds when that file exists.
  void UseStandIns() {
    std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    for (std::string name : {"mount", "umount"}) {
      std::ofstream f(bin + "/" + name);
      f << "#!/bin/sh\n"
        << "d=" << dir_ << "\n"
        << "{ echo " << name << "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> $d/calls.log\n"
        << "[ -f $d/" << name << ".sleep ] && sleep $(cat $d/" << name << ".sleep)\n"
        << "echo \"" << name << ": stand-in says no\"\n"
        << "exit $(cat $d/" << name << ".rc 2>/dev/null || echo 0)\n";
      f.close();
      fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  void SetStandIn(const std::string& file, const std::string& value) { std::ofstream(dir_ + "/" + file) << value; }
  std::vector<std::string> Calls() { return Lines(dir_ + "/calls.log"); }

  filestest::TempDir tmp_{"devmanager_test"};  // removed after the test's unmounts
  std::string dir_;
  std::unique_ptr<loopdevtest::LoopDevices> loops_;

 private:
  mode_t oldMask_ = 0;
  std::string oldPath_;
};

TEST_F(ManagerTest, MountsRealFileSystemsByUUIDAndUnmounts) {
  Manager m;
  std::string xfsDev = NewLoopDevice("xfs");
  LinkDevice(xfsDev);
  std::string target = dir_ + "/volumes/a/b";  // parents missing
  ASSERT_FALSE(m.MountByUUID(kUUID, target, "xfs", {}, 0750));
  auto mounts = MountsAt(target);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, xfsDev);  // the link was resolved
  EXPECT_EQ(mounts[0].fsType, "xfs");
  EXPECT_EQ(ModeOf(dir_ + "/volumes/a"), 0750u);

  // A second mount of the target is refused and changes nothing.
  errors::Error again = m.MountByUUID(kUUID, target, "xfs", {}, 0700);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), target + " already mounted");
  EXPECT_EQ(MountsAt(target).size(), 1u);

  // ext4, read-only, at an existing directory whose mode is set to the one asked for.
  std::string extDev = NewLoopDevice("ext4");
  std::string extTarget = dir_ + "/ext";
  fs::create_directories(extTarget);
  ASSERT_EQ(::chmod(extTarget.c_str(), 0700), 0);
  ASSERT_FALSE(m.Mount(extDev, extTarget, "ext4", {"ro", "noatime"}, 0751));
  auto ext = MountsAt(extTarget);
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].fsType, "ext4");
  EXPECT_EQ(ext[0].options.rfind("ro,", 0), 0u) << ext[0].options;

  ASSERT_FALSE(m.Unmount(target));
  EXPECT_TRUE(MountsAt(target).empty());
  EXPECT_EQ(ModeOf(target), 0750u);  // the mount point itself, now that the disk is gone
  errors::Error twice = m.Unmount(target);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.Text(), "Unmount failed: " + target + " not mounted");
  ASSERT_FALSE(m.Unmount(extTarget));
  EXPECT_EQ(ModeOf(extTarget), 0751u);

  // Once unmounted, the target can be mounted again.
  ASSERT_FALSE(m.MountByUUID(kUUID, target, "xfs", {}, 0750));
  m.Destroy();
  EXPECT_TRUE(MountsAt(target).empty());
  EXPECT_EQ(m.Unmount(target).Text(), "Unmount failed: " + target + " not mounted");
}

TEST_F(ManagerTest, WaitsForADeviceThatAppearsLater) {
  Manager m;
  std::string dev = NewLoopDevice("xfs");
  auto start = std::chrono::steady_clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(250ms);
    LinkDevice(dev);
  });
  errors::Error err = m.MountByUUID(kUUID, dir_ + "/late", "xfs", {}, 0755);
  later.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(MountsAt(dir_ + "/late").size(), 1u);
}

TEST_F(ManagerTest, DeviceWaitFailures) {
  Manager m;
  DeviceWaitTimeout = 300ms;
  std::string device = DevicePathPrefix + kHex;
  errors::Error err = m.MountByUUID(kUUID, dir_ + "/never", "xfs", {}, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to find device (" + device + ") Timedout: stat " + device + ": no such file or directory");
  EXPECT_TRUE(errors::Is(err, waitFor::ErrTimedout));
  EXPECT_FALSE(fs::exists(dir_ + "/never"));
  EXPECT_EQ(m.Unmount(dir_ + "/never").Text(), "Unmount failed: " + dir_ + "/never not mounted");

  // A test that fails for another reason ends the wait at once.
  std::ofstream(dir_ + "/file") << "x";
  DevicePathPrefix = dir_ + "/file/wwn-0x";
  DeviceWaitTimeout = 600s;
  device = DevicePathPrefix + kHex;
  err = m.MountByUUID(kUUID, dir_ + "/never", "xfs", {}, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to find device (" + device + ") stat " + device + ": not a directory: stat " + device +
                            ": not a directory");

  // A UUID that is not 32 hex digits never names a device path.
  for (std::string bad : {"", "../../../dev/sda", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f", "0a1b2c3d4e5f6a7b8c9daebfc0d1e2fg"}) {
    err = m.MountByUUID(bad, dir_ + "/never", "xfs", {}, 0755);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "invalid disk UUID \"" + bad + "\"");
  }
}

TEST_F(ManagerTest, MountProgramsGetSafeArgumentsAndFailuresLeaveNoRecord) {
  UseStandIns();
  Manager m;
  std::string src = dir_ + "/src";
  std::ofstream(src) << "";
  std::string target = dir_ + "/t";

  SetStandIn("mount.rc", "32");
  errors::Error err = m.Mount(src, target, "xfs", {"a", "b"}, 0710);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Could not mount " + src + " to " + target + ": mount -t xfs -o a,b -- " + src + " " + target +
                            ": exit status 32: mount: stand-in says no");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"mount", "-t", "xfs", "-o", "a,b", "--", src, target}));
  EXPECT_EQ(ModeOf(target), 0710u);  // the mount point stays

  // The reservation was dropped: the next attempt reaches the program again.
  SetStandIn("mount.rc", "0");
  ASSERT_FALSE(m.Mount(src, target, "xfs", {}, 0710));
  EXPECT_EQ(Calls().size(), 8u + 6u);

  // A failed unmount keeps the record; the caller can try again.
  SetStandIn("umount.rc", "1");
  err = m.Unmount(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "umount -- " + target + ": exit status 1: umount: stand-in says no");
  EXPECT_EQ(m.Mount(src, target, "xfs", {}, 0710).Text(), target + " already mounted");
  SetStandIn("umount.rc", "0");
  ASSERT_FALSE(m.Unmount(target));

  // Names that look like options stay operands.
  Mounter raw;
  fs::remove(dir_ + "/calls.log");
  ASSERT_FALSE(raw.Mount("-o", "--bind", "", {}));
  ASSERT_FALSE(raw.Unmount("-a"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"mount", "--", "-o", "--bind", "umount", "--", "-a"}));

  // A source that does not resolve is refused before anything runs.
  fs::remove(dir_ + "/calls.log");
  err = m.Mount(dir_ + "/missing", dir_ + "/t2", "xfs", {}, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not resolve symlink for source " + dir_ + "/missing");
  EXPECT_FALSE(fs::exists(dir_ + "/calls.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/t2"));
}

TEST_F(ManagerTest, OverlappingMountsOfOneTarget) {
  UseStandIns();
  SetStandIn("mount.sleep", "0.5");
  Manager m;
  std::string src = dir_ + "/src";
  std::ofstream(src) << "";
  errors::Error first, second;
  std::thread t([&] { first = m.Mount(src, dir_ + "/t", "xfs", {}, 0755); });
  while (Calls().empty()) std::this_thread::sleep_for(1ms);  // the first's mount has begun
  second = m.Mount(src, dir_ + "/t", "xfs", {}, 0755);
  t.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Text(), dir_ + "/t already mounted");
  int mounts = 0;
  for (const std::string& l : Calls()) mounts += l == "mount";
  EXPECT_EQ(mounts, 1);
}

// The unmount program's first run waits until the test lets it go, then unmounts for real; later
// runs unmount at once.
class HeldUnmount {
 public:
  HeldUnmount(const std::string& dir, const std::string& oldPath) : dir_(dir) {
    std::string real;
    for (size_t at = 0; real.empty() && at <= oldPath.size();) {
      size_t end = std::min(oldPath.find(':', at), oldPath.size());
      std::string cand = oldPath.substr(at, end - at) + "/umount";
      if (::access(cand.c_str(), X_OK) == 0) real = cand;
      at = end + 1;
    }
    EXPECT_FALSE(real.empty()) << "no umount in " << oldPath;
    EXPECT_EQ(::mkfifo((dir_ + "/release").c_str(), 0600), 0);
    fs::create_directories(dir_ + "/held-bin");
    std::ofstream f(dir_ + "/held-bin/umount");
    f << "#!/bin/sh\n"
      << "d=" << dir_ << "\n"
      << "if mkdir $d/held 2>/dev/null; then exec 3<>$d/release; : > $d/started; read x <&3; fi\n"
      << "exec " << real << " \"$@\"\n";
    f.close();
    fs::permissions(dir_ + "/held-bin/umount", fs::perms::owner_all);
    ::setenv("PATH", (dir_ + "/held-bin:" + oldPath).c_str(), 1);
  }
  ~HeldUnmount() { Release(); }

  bool Started() const { return fs::exists(dir_ + "/started"); }
  void Release() {
    if (released_ || !Started()) return;
    released_ = true;
    int fd = ::open((dir_ + "/release").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "go\n", 3), 3);
      ::close(fd);
    }
  }

 private:
  std::string dir_;
  bool released_ = false;
};

TEST_F(ManagerTest, OverlappingUnmountsOfOneTarget) {
  Manager m;
  std::string dev = NewLoopDevice("xfs");
  std::string target = dir_ + "/volumes/U";
  ASSERT_FALSE(m.Mount(dev, target, "xfs", {}, 0755));
  ASSERT_EQ(MountsAt(target).size(), 1u);

  errors::Error first;
  {
    HeldUnmount held(dir_, ::getenv("PATH"));
    std::thread t([&] { first = m.Unmount(target); });
    errors::Error started = waitFor::WaitFor([&] { return errors::Result(held.Started(), errors::Error()); }, 30s, 5ms);
    EXPECT_FALSE(started) << "the first unmount never ran its program";
    // While the first runs its program: another unmount is refused without running it, and the
    // target is still taken for a mount.
    errors::Error second = m.Unmount(target);
    errors::Error mount = m.Mount(dev, target, "xfs", {}, 0755);
    held.Release();
    t.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Text(), "Unmount failed: " + target + " not mounted");
    EXPECT_EQ(mount.Text(), target + " already mounted");
  }
  EXPECT_FALSE(first) << first.Text();
  EXPECT_TRUE(MountsAt(target).empty());
  // The record went with the unmount: the target can be mounted and unmounted again.
  ASSERT_FALSE(m.Mount(dev, target, "xfs", {}, 0755));
  ASSERT_FALSE(m.Unmount(target));
  EXPECT_TRUE(MountsAt(target).empty());
}

TEST_F(ManagerTest, DestroyUnmountsEverythingAndForgetsFailures) {
  UseStandIns();
  Manager m;
  std::string src = dir_ + "/src";
  std::ofstream(src) << "";
  ASSERT_FALSE(m.Mount(src, dir_ + "/t1", "xfs", {}, 0755));
  ASSERT_FALSE(m.Mount(src, dir_ + "/t2", "xfs", {}, 0755));
  fs::remove(dir_ + "/calls.log");
  SetStandIn("umount.rc", "1");
  m.Destroy();
  auto calls = Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"--", "--", dir_ + "/t1", dir_ + "/t2", "umount", "umount"}));
  EXPECT_EQ(m.Unmount(dir_ + "/t1").Text(), "Unmount failed: " + dir_ + "/t1 not mounted");
  SetStandIn("umount.rc", "0");
  ASSERT_FALSE(m.Mount(src, dir_ + "/t1", "xfs", {}, 0755));  // still usable
}

TEST_F(ManagerTest, FormatAndMount) {
  Manager m;
  std::string dev = NewLoopDevice("");
  LinkDevice(dev);
  std::string target = dir_ + "/fresh";
  ASSERT_FALSE(m.FormatAndMount(kUUID, target, "xfs", {}, 0755));
  auto mounts = MountsAt(target);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].fsType, "xfs");
  ASSERT_FALSE(m.Unmount(target));

  // Formatting fails on a device too small to hold the file system.
  std::string tiny = dir_ + "/tiny";
  std::ofstream(tiny) << "x";
  const std::string otherHex = "00000000000000000000000000000001";
  LinkDevice(tiny, otherHex);
  errors::Error err = m.FormatAndMount(otherHex, dir_ + "/tinymnt", "xfs", {}, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to format: " + DevicePathPrefix + otherHex + ": exit status 1");
  EXPECT_FALSE(fs::exists(dir_ + "/tinymnt"));

  // Any type but xfs is a broken invariant, found before anything is touched.
  EXPECT_THROW(m.FormatAndMount(kUUID, dir_ + "/e", "ext4", {}, 0755).IgnoreError(), verify::Abort);
  EXPECT_FALSE(fs::exists(dir_ + "/e"));
}

TEST(ModeString, Symbolic) {
  EXPECT_EQ(ModeString(0755), "-rwxr-xr-x");
  EXPECT_EQ(ModeString(0640), "-rw-r-----");
  EXPECT_EQ(ModeString(0), "----------");
}

}  // namespace
}  // namespace devmanager
