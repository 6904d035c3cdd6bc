/*
 * Checks temporary mounts, the cleaner and the store's mount lists against the real kernel, so the
 * process must be allowed to mount and unmount. The store tests follow the life of a layer:
 * Prepare gives a mount list, WithTempMount writes files through it, Commit freezes the snapshot,
 * and a View of the chain is mounted on a target and read back. The other two tests use bind and
 * tmpfs mounts without a store.
 */
#include "pkg/image/snapshot/mount.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/image/snapshot/store.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"
#include "test/registry/fixture.h"
#include "pkg/mounts/mounts.h"

namespace snapshot {
namespace {

// The temporary stream closes the file before the function returns; a file left open would keep
// the mount busy and make the unmount fail.
void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
using filestest::ReadFile;
bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// A layer written through the mounted active snapshot (files added and deleted) shows up in a
// view of the committed chain; the view is read-only.
TEST(SnapshotMount, ActiveSnapshotThroughOverlay) {
  filestest::TempDir tmp{"pellum-snapshot"};
  auto [s, err] = Store::Open(tmp / "store");
  ASSERT_FALSE(err);
  auto [m1, e1] = s->Prepare("k1", "");
  ASSERT_FALSE(e1);
  ASSERT_FALSE(WithTempMount(m1, tmp.path(), [](const std::string& root) {
    WriteFile(root + "/a", "A");
    WriteFile(root + "/b", "B");
    return errors::Error();
  }));
  ASSERT_FALSE(s->Commit("c1", "k1"));
  // k1 had no parent and was a plain bind mount of its own directory; k2 has a committed parent,
  // which makes this an overlay.
  auto [m2, e2] = s->Prepare("k2", "c1");
  ASSERT_FALSE(e2);
  ASSERT_FALSE(WithTempMount(m2, tmp.path(), [](const std::string& root) {
    EXPECT_EQ(ReadFile(root + "/a"), "A");
    // b lives in the lower layer c1, so the overlay records the deletion as a whiteout in k2's own
    // layer, and c1 keeps the file.
    EXPECT_EQ(unlink((root + "/b").c_str()), 0);
    WriteFile(root + "/c", "C");
    return errors::Error();
  }));
  ASSERT_FALSE(s->Commit("c2", "k2"));
  auto [v, ev] = s->View("v", "c2");
  ASSERT_FALSE(ev);
  std::string target = tmp / "view";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_FALSE(mounts::MountAll(v, target));
  EXPECT_EQ(ReadFile(target + "/a"), "A");
  EXPECT_FALSE(Exists(target + "/b"));
  EXPECT_EQ(ReadFile(target + "/c"), "C");
  EXPECT_NE(creat((target + "/d").c_str(), 0644), 0) << "a view must be read-only";
  ASSERT_FALSE(mounts::Unmount(target));

  // A single-layer view is a read-only bind mount.
  auto [v1, ev1] = s->View("v1", "c1");
  ASSERT_FALSE(ev1);
  ASSERT_FALSE(mounts::MountAll(v1, target));
  EXPECT_EQ(ReadFile(target + "/b"), "B");
  EXPECT_LT(creat((target + "/d").c_str(), 0644), 0);
  ASSERT_FALSE(mounts::Unmount(target));
}

// A store under a directory whose name holds overlay's special characters: the records carry
// the directories escaped, and mount as they stand, both through MountAll (layers written through
// an active overlay snapshot) and with one plain mount call of the view's options.
TEST(SnapshotMount, OverlaySpecialCharactersInTheRoot) {
  filestest::TempDir tmp{"pellum-snapshot"};
  // The colon separates lower directories, the comma separates mount options, and the backslash is
  // the escape character itself.
  const std::string root = tmp / "sha256:ab,c\\d";
  auto [s, err] = Store::Open(root);
  ASSERT_FALSE(err);
  std::string parent;
  for (int i = 0; i < 3; ++i) {
    std::string key = "k" + std::to_string(i), name = "c" + std::to_string(i);
    auto [m, e] = s->Prepare(key, parent);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_FALSE(WithTempMount(m, tmp.path(), [&](const std::string& dir) {
      WriteFile(dir + "/f" + std::to_string(i), std::to_string(i));
      WriteFile(dir + "/top", std::to_string(i));
      return errors::Error();
    }));
    ASSERT_FALSE(s->Commit(name, key));
    parent = name;
  }
  auto [v, ev] = s->View("view", parent);
  ASSERT_FALSE(ev);
  const std::string esc = tmp.path() + "/sha256\\:ab\\,c\\\\d/snapshots/";
  // Ids start at 1 and a commit keeps them, so the three layers are 1 to 3, listed top first; the
  // view's own id 4 does not appear.
  EXPECT_EQ(v[0].Options[0], "lowerdir=" + esc + "3/fs:" + esc + "2/fs:" + esc + "1/fs");
  // substr(9) skips "lowerdir=". The last entry is the bottom layer, with its escapes undone.
  EXPECT_EQ(mounts::SplitOverlayDirs(v[0].Options[0].substr(9)).back(), root + "/snapshots/1/fs");

  std::string target = tmp / "mnt";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(pulltest::KernelMountOverlay(v[0], target), 0) << strerror(errno);
  // f0 comes from the bottom layer, f2 from the top one, and the file top holds the last write:
  // "0" + "2" + "2".
  EXPECT_EQ(ReadFile(target + "/f0") + ReadFile(target + "/f2") + ReadFile(target + "/top"), "022");
  ASSERT_FALSE(mounts::Unmount(target));
  ASSERT_FALSE(mounts::MountAll(v, target));
  EXPECT_EQ(ReadFile(target + "/f1") + ReadFile(target + "/top"), "12");
  ASSERT_FALSE(mounts::Unmount(target));
}

// Covers three ways to fail: in the callback, at the unmount and at the mount.
TEST(SnapshotMount, TempMountDirGoesOnlyAfterUnmount) {
  filestest::TempDir tmp{"pellum-snapshot"};
  std::string src = tmp / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  std::string seen;
  auto err = WithTempMount({mounts::Mount{"bind", src, {"rw", "rbind"}}}, tmp.path(), [&](const std::string& root) {
    seen = root;
    WriteFile(root + "/x", "x");
    return errors::New("boom");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mount callback failed on " + seen + ": boom");
  EXPECT_FALSE(Exists(seen));
  EXPECT_EQ(ReadFile(src + "/x"), "x");

  // A mount that stays busy cannot be unmounted: its directory must stay.
  int busy = -1;
  err = WithTempMount({mounts::Mount{"bind", src, {"rw", "rbind"}}}, tmp.path(), [&](const std::string& root) {
    seen = root;
    busy = open((root + "/x").c_str(), O_RDONLY);
    return busy >= 0 ? errors::Error() : errors::Errno(errno);
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to unmount"), std::string::npos) << err.Text();
  EXPECT_TRUE(Exists(seen));
  close(busy);
  ASSERT_FALSE(mounts::Unmount(seen));
  EXPECT_EQ(rmdir(seen.c_str()), 0);

  err = WithTempMount({mounts::Mount{"bind", tmp / "missing", {"ro", "rbind"}}}, tmp.path(),
                      [](const std::string&) { return errors::Error(); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to mount "), std::string::npos);
}

// What a killed pull leaves below the temporary directory (a directory named with its ended pid,
// maybe still mounted) goes; what a running process or this one still uses stays.
TEST(SnapshotMount, StaleTempMountsGo) {
  filestest::TempDir tmp{"pellum-snapshot"};
  // The child ends at once and waitpid reaps it. Unreaped it would remain a zombie that kill(pid,
  // 0) still finds, and its directories would count as in use.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  auto name = [](pid_t pid, const char* suffix) { return "pellum-mount-" + std::to_string(pid) + "-" + suffix; };
  // ownOld bears this process's pid but was not made by WithTempMount, so it is not registered as
  // in use; other has the prefix but no pid.
  const std::string killed = tmp / name(dead, "aB3xYz"), mounted = tmp / name(dead, "Qw1234"),
                    ownOld = tmp / name(getpid(), "Old000"), running = tmp / name(getppid(), "Live00"),
                    other = tmp / "pellum-mount-abc", link = tmp / name(dead, "Link00");
  for (const auto& d : {killed, mounted, ownOld, running, other}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  // By its name alone the link would be stale; it stays because lstat shows that it is no
  // directory.
  ASSERT_EQ(symlink(running.c_str(), link.c_str()), 0);
  ASSERT_EQ(mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=16k"), 0);
  WriteFile(mounted + "/in-the-mount", "x");

  std::string inUse;
  // The cleaner runs inside the callback, so that one directory of this process is in use
  // meanwhile. It takes the same mutex, which WithTempMount has released by then.
  auto err = WithTempMount({mounts::Mount{"bind", tmp / "pellum-mount-abc", {"rw", "rbind"}}}, tmp.path(),
                           [&](const std::string& root) {
                             inUse = root;
                             return RemoveStaleTempMounts(tmp.path());
                           });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(inUse.find("/pellum-mount-" + std::to_string(getpid()) + "-"), std::string::npos) << inUse;
  for (const auto& gone : {killed, mounted, ownOld}) EXPECT_FALSE(Exists(gone)) << gone;
  // Exists follows links, so link passes only while its target, running, is there too.
  for (const auto& kept : {running, other, link}) EXPECT_TRUE(Exists(kept)) << kept;
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(mounted), std::string::npos);
  EXPECT_FALSE(Exists(inUse)) << "removed by its owner after the unmount";
}

}  // namespace
}  // namespace snapshot
