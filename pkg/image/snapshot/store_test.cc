/*
 * Runs the snapshot store on real directories and a real database, and checks the returned mount
 * records, the error kinds and what stays on disk. Snapshots move through it in the order the
 * store demands: Prepare makes a writable one under a key, Commit turns it into a parent for later
 * ones, and Remove takes a child before its parent. Each test has a temporary directory of its
 * own, so ids start at 1 and expected paths can be spelled out. The full-disk test mounts a tmpfs
 * and so needs the right to mount.
 */
#include "pkg/image/snapshot/store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/files/files.h"
#include "test/registry/fixture.h"

namespace snapshot {
namespace {

// The kernel shows this parameter only when overlayfs is present with its index feature. The tests
// expect "index=off" among the mount options exactly then, so the same expectations hold on
// kernels with and without it.
bool HasIndex() { return access("/sys/module/overlay/parameters/index", F_OK) == 0; }

// A failed open is recorded but does not end the calling test. The std::move is required: a
// structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
std::unique_ptr<Store> MustOpen(const std::string& root) {
  auto [s, err] = Store::Open(root);
  EXPECT_FALSE(err) << err.Text();
  return std::move(s);
}

TEST(SnapshotStore, OpenCreatesOwnerOnlyRoot) {
  filestest::TempDir tmp{"pellum-snapshot"};
  std::string root = tmp / "a/b/target";
  // The slash at the end must not survive into root(), or paths built from it would differ from
  // the expected ones. The parents a and b do not exist yet either.
  auto s = MustOpen(root + "/");
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s->root(), root);
  ASSERT_TRUE(s->Stat("x").second);  // first operation creates the database
  EXPECT_EQ(access((root + "/metadata.db").c_str(), F_OK), 0);
}

// Ids follow the order of creation, so k1 lives in snapshots/1 and k2 in snapshots/2. A snapshot
// without a parent has nothing to stack and is a plain read-write bind of its own fs directory.
TEST(SnapshotStore, MountRecordsOfAChain) {
  filestest::TempDir tmp{"pellum-snapshot"};
  auto s = MustOpen(tmp.path());
  const std::string snaps = tmp.path() + "/snapshots/";

  auto [m1, e1] = s->Prepare("k1", "");
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1[0].Type, "bind");
  EXPECT_EQ(m1[0].Source, snaps + "1/fs");
  EXPECT_EQ(m1[0].Options, (std::vector<std::string>{"rw", "rbind"}));
  ASSERT_FALSE(s->Commit("c1", "k1"));

  // With a parent the mount becomes an overlay: writes go to the new snapshot's fs (2) and the
  // committed one (1) lies below. The whole option list is compared, so the order of the options
  // counts.
  auto [m2, e2] = s->Prepare("k2", "c1");
  ASSERT_FALSE(e2) << e2.Text();
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0].Type, "overlay");
  std::vector<std::string> want;
  if (HasIndex()) want.push_back("index=off");
  want.push_back("workdir=" + snaps + "2/work");
  want.push_back("upperdir=" + snaps + "2/fs");
  want.push_back("lowerdir=" + snaps + "1/fs");
  EXPECT_EQ(m2[0].Options, want);
  ASSERT_FALSE(s->Commit("c2", "k2"));
  EXPECT_NE(access((snaps + "2/work").c_str(), F_OK), 0) << "work dir should go with the commit";

  // A chain of one layer needs no overlay: the view binds the directory of c1 itself, read-only,
  // not one of its own.
  auto [v1, ev1] = s->View("v1", "c1");
  ASSERT_FALSE(ev1);
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v1[0].Type, "bind");
  EXPECT_EQ(v1[0].Source, snaps + "1/fs");
  EXPECT_EQ(v1[0].Options, (std::vector<std::string>{"ro", "rbind"}));

  // The chain of c2 has two layers, listed newest first because overlayfs puts the leftmost
  // lowerdir on top. Without upperdir and workdir the mount is read-only. Here "index=off" comes
  // last, while in the writable overlay it comes first.
  auto [v2, ev2] = s->View("v2", "c2");
  ASSERT_FALSE(ev2);
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].Type, "overlay");
  EXPECT_EQ(v2[0].Source, "overlay");
  want = {"lowerdir=" + snaps + "2/fs:" + snaps + "1/fs"};
  if (HasIndex()) want.push_back("index=off");
  EXPECT_EQ(v2[0].Options, want);
  EXPECT_EQ(MountsJSON(v1), "[{\"Type\":\"bind\",\"Source\":\"" + snaps + "1/fs\",\"Options\":[\"ro\",\"rbind\"]}]");
  EXPECT_EQ(MountsJSON({mounts::Mount{"bind", "/x", {}}}), "[{\"Type\":\"bind\",\"Source\":\"/x\",\"Options\":null}]");
}

TEST(SnapshotStore, NamesAndKinds) {
  filestest::TempDir tmp{"pellum-snapshot"};
  auto s = MustOpen(tmp.path());
  EXPECT_TRUE(errors::Is(s->Stat("nope").second, ErrNotFound));
  ASSERT_FALSE(s->Prepare("k", "").second);
  EXPECT_TRUE(errors::Is(s->Prepare("k", "").second, ErrAlreadyExists));
  EXPECT_TRUE(errors::Is(s->Prepare("k2", "missing").second, ErrNotFound));
  // The parent exists here, so only failure is asked for and not a particular error kind.
  EXPECT_TRUE(s->Prepare("k3", "k").second) << "an active snapshot cannot be a parent";
  auto [info, err] = s->Stat("k");
  ASSERT_FALSE(err);
  EXPECT_EQ(info.kind, Kind::Active);
  ASSERT_FALSE(s->Commit("c", "k"));
  // Commit turns the record over from the key to the name: k is gone and c stands in its place.
  EXPECT_TRUE(errors::Is(s->Stat("k").second, ErrNotFound));
  EXPECT_EQ(s->Stat("c").first.kind, Kind::Committed);

  ASSERT_FALSE(s->Prepare("k4", "c").second);
  // A commit to a taken name must leave k4 as it was, since the removal of k4 below has to
  // succeed. Only after that is c free of children and removable.
  EXPECT_TRUE(errors::Is(s->Commit("c", "k4"), ErrAlreadyExists));
  EXPECT_TRUE(errors::Is(s->Remove("c"), ErrFailedPrecondition)) << "c has a child";
  ASSERT_FALSE(s->Remove("k4"));
  EXPECT_NE(access((tmp.path() + "/snapshots/2").c_str(), F_OK), 0);
  ASSERT_FALSE(s->Remove("c"));
  EXPECT_NE(access((tmp.path() + "/snapshots/1").c_str(), F_OK), 0);
  EXPECT_TRUE(errors::Is(s->Remove("c"), ErrNotFound));
}

TEST(SnapshotStore, RecordsOutliveTheStore) {
  filestest::TempDir tmp{"pellum-snapshot"};
  {
    auto s = MustOpen(tmp.path());
    ASSERT_FALSE(s->Prepare("k", "").second);
    ASSERT_FALSE(s->Commit("c", "k"));
    // Closing explicitly lets the test see the error; the database and its lock are free before
    // the next store opens.
    ASSERT_FALSE(s->Close());
  }
  auto s = MustOpen(tmp.path());
  auto [info, err] = s->Stat("c");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.Name, "c");
  // New ids never reuse the directory of an existing snapshot.
  auto [m, e] = s->Prepare("k2", "c");
  ASSERT_FALSE(e);
  // Uses the option order of an overlay with a parent: lowerdir is last (c, id 1) and upperdir
  // just before it (k2, id 2).
  EXPECT_NE(m[0].Options.back().find("/snapshots/1/fs"), std::string::npos);
  EXPECT_NE(m[0].Options[m[0].Options.size() - 2].find("/snapshots/2/fs"), std::string::npos);
}

// Two stores of one root (one per thread, as two pulls would have) take turns: the second
// waits at its first operation until the first is closed.
TEST(SnapshotStore, ExclusiveFromFirstOperationUntilClose) {
  filestest::TempDir tmp{"pellum-snapshot"};
  auto a = MustOpen(tmp.path());
  auto b = MustOpen(tmp.path());
  // The not-found error is the expected answer; what counts is that the lookup leaves the lock
  // held.
  ASSERT_TRUE(a->Stat("x").second);  // takes the lock
  // The flag is atomic because it is read while the thread still runs. b_err can be a plain
  // object, as it is read only after the join.
  std::atomic<bool> b_done{false};
  errors::Error b_err;
  std::thread t([&] {
    b_err = b->Stat("x").second;
    b_done = true;
  });
  // Long enough for about six of the 50 ms lock retries, so b has really been turned away and was
  // not just slow to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(b_done.load()) << "second store ran while the first held the lock";
  ASSERT_FALSE(a->Close());
  t.join();
  EXPECT_TRUE(b_done.load());
  EXPECT_TRUE(errors::Is(b_err, ErrNotFound)) << b_err.Text();  // it ran, once it had the lock
  ASSERT_FALSE(b->Prepare("k", "").second);
  ASSERT_FALSE(b->Close());
  // The first store reopens and waits no more once b is closed.
  EXPECT_EQ(a->Stat("k").first.kind, Kind::Active);
}

// Roots that cannot hold a store are refused before anything is created, with the operation and
// the path that failed.
TEST(SnapshotStore, RefusedRoots) {
  filestest::TempDir tmp{"pellum-snapshot"};
  std::ofstream(tmp / "file") << "x";
  struct Case {
    std::string root, text;
    int code;
  } cases[] = {
      {tmp / "file", "mkdir " + tmp / "file" + ": not a directory", ENOTDIR},
      {tmp / "file/below", "mkdir " + tmp / "file" + ": not a directory", ENOTDIR},
      {"", "mkdir : no such file or directory", ENOENT},
      {"relative/target", "target path \"relative/target\" is not absolute: invalid argument", EINVAL},
      {".", "target path \".\" is not absolute: invalid argument", EINVAL},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Works from inside the temporary directory, so a relative root accepted by mistake would create
  // its files where the last two checks look.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  for (const auto& c : cases) {
    auto [s, err] = Store::Open(c.root);
    EXPECT_EQ(s, nullptr) << c.root;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(errors::ErrnoOf(err), c.code) << c.root;
  }
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "relative"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "snapshots"));
}

// On a disk too full for the database's journal, a removal still takes the files, which are what
// holds the space, and keeps the record until the journal can be written again; never the reverse.
TEST(SnapshotStore, RemovalOnAFullDiskKeepsAtMostTheRecord) {
  filestest::TempDir tmp{"pellum-snapshot"};
  std::string small = tmp / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // With 4 KiB pages this gives 64 pages: room for the new database, yet quickly filled.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0);
  auto s = MustOpen(small + "/store");
  ASSERT_FALSE(s->Prepare("k", "").second);
  std::ofstream(small + "/store/snapshots/1/fs/one-page") << "x";
  // Full: the one page that the removal frees is less than the journal needs.
  std::ofstream fill(small + "/filler");
  // Each page is flushed at once, so the loop sees the first write that the full file system
  // refuses and stops there.
  std::string page(4096, '\0');
  while (fill.write(page.data(), page.size())) fill.flush();
  fill.close();

  auto err = s->Remove("k");
  EXPECT_EQ(errors::ErrnoOf(err), ENOSPC) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(small + "/store/snapshots/1"));
  // Active also proves that a record was read, because a default Info says Committed.
  EXPECT_EQ(s->Stat("k").first.kind, Kind::Active) << "the record stays";

  ASSERT_EQ(unlink((small + "/filler").c_str()), 0);
  // The directory is already gone, so this second removal must accept its absence and delete the
  // record that was left.
  ASSERT_FALSE(s->Remove("k"));
  EXPECT_TRUE(s->List().first.empty());
  // The store lets go of its database before the file system under it is detached.
  s.reset();
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace snapshot
