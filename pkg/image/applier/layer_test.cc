/*
 * Tests digests, chain IDs and ApplyLayer with real tar blobs and a real store in a temporary
 * directory. The fixture builds a gzip-compressed lower layer and a plain upper one, registers
 * each blob under its digest in a file source and opens the store. The tests then apply layers and
 * check the result, the store's records and the snapshot directories on disk. The no-space tests
 * put a store on a small tmpfs, so they need the right to mount.
 */
#include "pkg/image/applier/layer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "test/files/files.h"
#include "test/pull/file_source.h"

namespace applier {
namespace {

using pulltest::Sh;

// Skips names that begin with a dot, "." and ".." among them. A directory that cannot be opened
// gives -1, so expecting 0 also proves that it exists.
int CountSnapshotDirs(const std::string& root) {
  DIR* d = opendir((root + "/snapshots").c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(LayerChain, ChainIDAndDigestGrammar) {
  filestest::TempDir tmp{"pellum-pull"};
  const std::string a = "sha256:" + std::string(64, 'a'), b = "sha256:" + std::string(64, 'b'),
                    c = "sha256:" + std::string(64, 'c');
  // The expected IDs are built by hashing files that hold "a b" and then "ab c", without using
  // ChainID itself.
  filestest::WriteFile(tmp / "ab", a + " " + b);
  std::string ab = pulltest::Sha256File(tmp / "ab");
  filestest::WriteFile(tmp / "abc", ab + " " + c);
  std::string abc = pulltest::Sha256File(tmp / "abc");
  EXPECT_EQ(ChainID({}).first, "");
  EXPECT_EQ(ChainID({a}).first, a);
  EXPECT_EQ(ChainID({a, b}).first, ab);
  EXPECT_EQ(ChainID({a, b, c}).first, abc);

  // Covers a missing colon, an empty encoded part, path characters on either side of the colon,
  // one digit too few, and uppercase in the hex or in the algorithm.
  for (const std::string& bad : std::vector<std::string>{"", "sha256", "sha256:", "sha256:../../etc", "sha256:" + std::string(63, 'a'),
                                "sha256:" + std::string(64, 'A'), "/abs:x", "sha256:a/b", "Sha256:" + std::string(64, 'a'),
                                "sha256:" + std::string(64, 'a') + "/x", "..:x"}) {
    EXPECT_TRUE(errors::Is(ValidateDigest(bad), ErrInvalidDigest)) << bad;
    // The bad digest comes second, so ChainID must check each element and not just the first.
    EXPECT_TRUE(ChainID({a, bad}).second) << bad;
  }
  // The last one has an algorithm without a length rule, so mixed case and its own length are
  // accepted.
  for (const std::string& good : std::vector<std::string>{a, "sha512:" + std::string(128, 'f'), "multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8"}) {
    EXPECT_FALSE(ValidateDigest(good)) << good;
  }
}

class LayerApply : public ::testing::Test {
 protected:
  // The order matters: the tars must exist before gzip runs, and Layer hashes files that are
  // already there. gzip -k keeps lower.tar, whose digest is the diff ID of the compressed layer.
  void SetUp() override {
    pulltest::MakeTar("lower", tmp_ / "lower.tar");
    pulltest::MakeTar("upper", tmp_ / "upper.tar");
    ASSERT_EQ(Sh("gzip -k " + tmp_ / "lower.tar"), 0);
    lower_ = Layer("lower.tar.gz", "lower.tar", "application/vnd.oci.image.layer.v1.tar+gzip");
    upper_ = Layer("upper.tar", "upper.tar", "application/vnd.docker.image.rootfs.diff.tar");
    auto [s, err] = snapshot::Store::Open(tmp_ / "store");
    ASSERT_FALSE(err);
    store_ = std::move(s);
    TempMountDir = tmp_.path();
  }
  // The variable is global; left set, it would point later tests at a directory that is removed
  // with this fixture.
  void TearDown() override { TempMountDir.clear(); }

  // Returns the pair (diff, blob). The diff carries the digest of the uncompressed tar, the blob
  // that of the file as served; for an uncompressed layer both are the same. Also registers the
  // file, so that the source can find it by the blob's digest.
  std::pair<oci::Descriptor, oci::Descriptor> Layer(const std::string& blob, const std::string& tar,
                                                    const std::string& media_type) {
    oci::Descriptor b, d;
    b.MediaType = media_type;
    b.Digest = pulltest::Sha256File(tmp_ / blob);
    d.MediaType = "application/vnd.docker.image.rootfs.diff.tar";
    d.Digest = pulltest::Sha256File(tmp_ / tar);
    d.Size = -1;
    source_.files[b.Digest] = tmp_ / blob;
    return {d, b};
  }

  // Declared first and so destroyed last, after the store that lives inside it.
  filestest::TempDir tmp_{"pellum-pull"};
  pulltest::FileSource source_;
  std::unique_ptr<snapshot::Store> store_;
  std::pair<oci::Descriptor, oci::Descriptor> lower_, upper_;
};

TEST_F(LayerApply, AppliesOnceAndSkipsExistingChains) {
  auto fs = NewFSDiffApplier(source_);
  auto [applied, err] = ApplyLayer(lower_.first, lower_.second, {}, *store_, *fs);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(applied);
  // The chain argument lists the layers below, here the lower one just committed.
  auto [applied2, err2] = ApplyLayer(upper_.first, upper_.second, {lower_.first.Digest}, *store_, *fs);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(applied2);
  auto [top, cerr] = ChainID({lower_.first.Digest, upper_.first.Digest});
  ASSERT_FALSE(cerr);
  auto [info, serr] = store_->Stat(top);
  ASSERT_FALSE(serr);
  // The parent is a chain of one layer, so its chain ID is the plain diff ID.
  EXPECT_EQ(info.Parent, lower_.first.Digest);
  EXPECT_EQ(source_.opened, 2);

  // Again: one lookup each, no transfer, no new snapshot.
  EXPECT_FALSE(ApplyLayer(lower_.first, lower_.second, {}, *store_, *fs).first);
  EXPECT_FALSE(ApplyLayer(upper_.first, upper_.second, {lower_.first.Digest}, *store_, *fs).first);
  EXPECT_EQ(source_.opened, 2);
  // One directory per committed layer: no extraction snapshot is left over.
  EXPECT_EQ(CountSnapshotDirs(store_->root()), 2);
}

// A foreign layer is a plain tar like its siblings.
TEST_F(LayerApply, ForeignUncompressedLayer) {
  auto fs = NewFSDiffApplier(source_);
  // The same file serves as blob and as tar, so nothing is decompressed.
  auto foreign = Layer("lower.tar", "lower.tar", "application/vnd.docker.image.rootfs.foreign.diff.tar");
  auto [applied, err] = ApplyLayer(foreign.first, foreign.second, {}, *store_, *fs);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(applied);
}

TEST_F(LayerApply, WrongDiffIDLeavesNothing) {
  auto fs = NewFSDiffApplier(source_);
  oci::Descriptor wrong = lower_.first;
  // The blob itself unpacks without error; only the comparison after it can fail.
  wrong.Digest = upper_.first.Digest;  // the diff ID of another layer
  auto [applied, err] = ApplyLayer(wrong, lower_.second, {}, *store_, *fs);
  ASSERT_TRUE(err);
  EXPECT_FALSE(applied);
  // The message quotes the digest that was calculated, not the one expected.
  EXPECT_EQ(err.Text(), "wrong diff id calculated on extraction \"" + lower_.first.Digest + "\"");
  // With no layers below, the wrong diff ID would have been the chain ID, so this is the name a
  // mistaken commit would have used.
  EXPECT_TRUE(errors::Is(store_->Stat(wrong.Digest).second, snapshot::ErrNotFound));
  EXPECT_EQ(CountSnapshotDirs(store_->root()), 0);
}

TEST_F(LayerApply, FailuresRemoveTheExtractionSnapshot) {
  auto fs = NewFSDiffApplier(source_);
  // A media type that names no layer tar.
  oci::Descriptor blob = lower_.second;
  // Refused by the applier before it mounts anything, but after the extraction snapshot was
  // prepared.
  blob.MediaType = "application/vnd.oci.image.config.v1+json";
  auto [a1, e1] = ApplyLayer(lower_.first, blob, {}, *store_, *fs);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text().rfind("failed to extract layer " + lower_.first.Digest +
                                ": failed to get stream processor for application/vnd.oci.image.config.v1+json",
                            0),
            0u)
      << e1.Text();
  // A truncated blob.
  ASSERT_EQ(Sh("head -c -20 " + tmp_ / "lower.tar.gz" + " > " + tmp_ / "short.gz"), 0);
  // The digest now leads to a file without its last 20 bytes.
  source_.files[lower_.second.Digest] = tmp_ / "short.gz";
  auto [a2, e2] = ApplyLayer(lower_.first, lower_.second, {}, *store_, *fs);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.Text().find("failed to extract layer"), std::string::npos) << e2.Text();
  // A blob the source does not have.
  source_.files.clear();
  auto [a3, e3] = ApplyLayer(lower_.first, lower_.second, {}, *store_, *fs);
  ASSERT_TRUE(e3);
  EXPECT_NE(e3.Text().find("failed to get reader from content store: blob not found"), std::string::npos)
      << e3.Text();
  // Each of the three attempts had prepared a snapshot, so zero means that each removed its own.
  EXPECT_EQ(CountSnapshotDirs(store_->root()), 0);
  // The parent of a chain must exist.
  auto [a4, e4] = ApplyLayer(upper_.first, upper_.second, {lower_.first.Digest}, *store_, *fs);
  // The lower layer was never committed in this test, so Prepare is given a parent that does not
  // exist.
  EXPECT_NE(e4.Text().find("failed to prepare extraction snapshot"), std::string::npos) << e4.Text();
}

// A full file system during unpacking keeps its system error (no space).
TEST_F(LayerApply, NoSpaceKeepsItsErrno) {
  std::string small = tmp_ / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // Only the store lives on the 64 KiB file system; the blob of about 1 MB stays outside, so
  // reading it is not what runs out of space.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_EQ(Sh("head -c 1000000 /dev/urandom > " + tmp_ / "big && tar -C " + tmp_.path() +
               " -cf " + tmp_ / "big.tar big"),
            0);
  auto big = Layer("big.tar", "big.tar", "application/vnd.oci.image.layer.v1.tar");
  auto [s, err] = snapshot::Store::Open(small + "/store");
  ASSERT_FALSE(err);
  auto fs = NewFSDiffApplier(source_);
  auto [applied, aerr] = ApplyLayer(big.first, big.second, {}, *s, *fs);
  ASSERT_TRUE(aerr);
  // The errno has to survive the wrapping that ApplyLayer puts around the error.
  EXPECT_EQ(errors::ErrnoOf(aerr), ENOSPC) << aerr.Text();
  // The store is closed before the file system that holds its files is detached.
  s.reset();
  umount2(small.c_str(), MNT_DETACH);
}

// A layer that fills the disk leaves neither its files nor its record, so that once space is
// freed the same layer applies.
TEST_F(LayerApply, NoSpaceLeavesNothingAndTheLayerAppliesOnceSpaceIsFreed) {
  std::string small = tmp_ / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m"), 0);
  ASSERT_EQ(Sh("head -c 1048576 /dev/urandom > " + tmp_ / "big && tar -C " + tmp_.path() + " -cf " +
               tmp_ / "big.tar big"),
            0);
  auto big = Layer("big.tar", "big.tar", "application/vnd.oci.image.layer.v1.tar");
  auto [s, err] = snapshot::Store::Open(small + "/store");
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->List().second);  // the database exists before the disk fills
  struct statvfs vfs;
  ASSERT_EQ(statvfs(small.c_str(), &vfs), 0);
  // Leaves about 600 KiB free: too little for the 1 MiB file in the layer, yet some room for the
  // store's own records. Without the filler the layer fits into the 2 MiB.
  long long filler = static_cast<long long>(vfs.f_bavail * vfs.f_frsize) - 600 * 1024;
  ASSERT_EQ(Sh("head -c " + std::to_string(filler) + " /dev/zero > " + small + "/filler"), 0);

  auto fs = NewFSDiffApplier(source_);
  auto [applied, aerr] = ApplyLayer(big.first, big.second, {}, *s, *fs);
  ASSERT_TRUE(aerr);
  EXPECT_EQ(errors::ErrnoOf(aerr), ENOSPC) << aerr.Text();
  EXPECT_EQ(CountSnapshotDirs(small + "/store"), 0);
  auto [left, lerr] = s->List();
  ASSERT_FALSE(lerr) << lerr.Text();
  // left[0] is evaluated only when the expectation fails, that is, when there is an element.
  EXPECT_TRUE(left.empty()) << left.size() << " records left, first " << left[0].Name;

  ASSERT_EQ(unlink((small + "/filler").c_str()), 0);
  // A record left under the chain ID would make this call skip the layer and return false.
  auto [again, err2] = ApplyLayer(big.first, big.second, {}, *s, *fs);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(again);
  EXPECT_EQ(CountSnapshotDirs(small + "/store"), 1);
  auto [after, err3] = s->List();
  // Must be an ASSERT, since the next lines index the first element.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Name, big.first.Digest);
  EXPECT_EQ(after[0].kind, snapshot::Kind::Committed);
  s.reset();
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace applier
