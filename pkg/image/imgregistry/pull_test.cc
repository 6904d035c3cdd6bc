/*
 * Drives pullLayers in process, taking blobs from an OCI layout on disk instead of a registry, and
 * inspects what it leaves in the target directory. The suite builds its images once and keeps
 * umoci's unpacked tree as the reference listing; each test then gets a fresh provider and
 * temporary directory. A typical test pulls into a target, computes the chain ID of the layers,
 * which is also the name of the mount list, mounts that list and compares the tree with the
 * reference. The failure tests swap a blob or alter a digest first, then check the error and which
 * snapshots, mount lists and temporary mounts remain.
 */
#include "pkg/image/imgregistry/internal/pull.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/snapshot/mount.h"
#include "pkg/kvlog/kvlog.h"
#include "test/files/files.h"
#include "test/pull/layout_provider.h"
#include "test/task/threads.h"

namespace imgregistry {
namespace {

using filestest::ReadFile;
using pulltest::Listing;
using pulltest::Sh;

// The pull after resolution, with the schema-2 or the schema-1 manager.
errors::Error PullV2(registryclient::Provider& provider, const std::string& target,
                     const std::vector<protocol::Layer>& layers) {
  // Client and manager are built anew for each call, so two pulls in one test share nothing
  // through them; what the second finds of the first is what lies in the target.
  ClientImpl client("img", imgregistry::content::ResolverEx{});
  schemaV2ImageMgr mgr;
  return pullLayers({}, client, mgr, provider, target, layers);
}
errors::Error PullV1(registryclient::Provider& provider, const std::string& target,
                     const std::vector<protocol::Layer>& layers) {
  ClientImpl client("img", imgregistry::content::ResolverEx{});
  schemaV1ImageMgr mgr;
  return pullLayers({}, client, mgr, provider, target, layers);
}

// Keeps the order of the layers, base first, because a chain ID depends on the order of the diff
// IDs it is computed from.
std::vector<std::string> Diffs(const std::vector<protocol::Layer>& layers) {
  std::vector<std::string> out;
  for (const auto& l : layers) out.push_back(l.Diff.Digest);
  return out;
}

// Names the mount list file under the target. The error half of ChainID's result is dropped, so
// this is meant for layers with well-formed digests.
std::string TopChain(const std::vector<protocol::Layer>& layers) { return applier::ChainID(Diffs(layers)).first; }


// A directory that cannot be opened gives an empty result, the same as an empty one, so a count of
// 0 does not prove that the directory exists. Names that start with a dot are left out.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare the result with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// One image built with umoci for the whole suite, with its own unpacked tree as the reference.
class Pull : public ::testing::Test {
 protected:
  // Both images go into one layout: "full" has four layers and "one" just the base layer they
  // share. The script path is relative, so the working directory must still be the one the test
  // run started in.
  static void SetUpTestSuite() {
    kvlog::SetOutput([](std::string_view) {});
    dir_ = new filestest::TempDir("pellum-pull-image");
    ASSERT_EQ(Sh("test/pull/build_image.sh " + *dir_ / "layout" + " full img-base img-change img-empty img-back >/dev/null"), 0);
    ASSERT_EQ(Sh("test/pull/build_image.sh " + *dir_ / "layout" + " one img-base >/dev/null"), 0);
    ASSERT_EQ(Sh("umoci unpack --image " + *dir_ / "layout" + ":full " + *dir_ / "bundle >/dev/null"), 0);
    reference_ = new std::string(Listing(*dir_ / "bundle/rootfs"));
    // Guards the reference itself: if the listing came out empty, comparing it with another empty
    // listing would pass without proving anything.
    ASSERT_NE(reference_->find("usr/share/doc/new"), std::string::npos) << *reference_;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete reference_;
  }
  // A new provider per test drops the blob replacements of the test before. TempMountDir is global
  // to the process and points into tmp_ here, so tests can look for leftover temporary mounts
  // there; TearDown has to clear it again.
  void SetUp() override {
    provider_ = std::make_unique<pulltest::LayoutProvider>(*dir_ / "layout");
    applier::TempMountDir = tmp_.path();
  }
  void TearDown() override { applier::TempMountDir.clear(); }

  // Mounts the mount list written for chain and returns the tree's listing.
  std::string MountedListing(const std::string& target, const std::string& chain) {
    // The counter gives each call its own mount point name, since a test may mount more than once.
    return pulltest::MountedListing(target, chain, tmp_ / ("mnt" + std::to_string(mounts_++)));
  }

  static filestest::TempDir* dir_;
  static std::string* reference_;
  filestest::TempDir tmp_{"pellum-pull"};
  std::unique_ptr<pulltest::LayoutProvider> provider_;
  int mounts_ = 0;
};
filestest::TempDir* Pull::dir_;
std::string* Pull::reference_;

TEST_F(Pull, TreeMatchesUnpackedImage) {
  auto layers = provider_->Layers("full");
  ASSERT_EQ(layers.size(), 4u);
  std::string target = tmp_ / "target";
  auto err = PullV2(*provider_, target, layers);
  ASSERT_FALSE(err) << err.Text();
  const std::string chain = TopChain(layers);
  struct stat st;
  ASSERT_EQ(stat((target + "/" + chain).c_str(), &st), 0);
  // 022 holds write bits only, so 0444 & ~022 is still 0444: the list must be readable by all and
  // writable by none.
  EXPECT_EQ(st.st_mode & 0777, 0444u & ~022u);
  auto list = nlohmann::json::parse(ReadFile(target + "/" + chain));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["Type"], "overlay");
  std::string lower = list[0]["Options"][0];
  ASSERT_EQ(lower.rfind("lowerdir=", 0), 0u);
  // Top layer first, every layer its own committed snapshot.
  EXPECT_EQ(std::count(lower.begin(), lower.end(), ':'), 3);
  // The 9 skips "lowerdir=", and the text up to the first colon is the topmost directory.
  // Snapshots are numbered from 1 as the layers are applied, so with four layers the top one is 4.
  // The three colons counted above separate four directories, which holds as long as the target
  // path has no colon itself.
  EXPECT_EQ(lower.substr(9, lower.find(':') - 9), target + "/snapshots/4/fs");
  EXPECT_EQ(MountedListing(target, chain), *reference_);
  EXPECT_EQ(Entries(target).size(), 3u) << "metadata.db, snapshots and the mount list only";
}

TEST_F(Pull, SecondPullAddsAndChangesNothing) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  ASSERT_FALSE(PullV2(*provider_, target, layers));
  const std::string chain = TopChain(layers);
  std::string before = Listing(target + "/snapshots");
  std::string list_before = ReadFile(target + "/" + chain);
  ASSERT_FALSE(PullV2(*provider_, target, layers));
  EXPECT_EQ(Listing(target + "/snapshots"), before);
  EXPECT_EQ(ReadFile(target + "/" + chain), list_before);
  EXPECT_EQ(Entries(target + "/snapshots").size(), 4u);

  // A one-layer image sharing the base layer adds nothing either and mounts by bind.
  auto one = provider_->Layers("one");
  // The base layer has the same chain ID in both images, so snapshot 1 is found and reused. With a
  // single layer there is nothing to overlay, hence the bind mount. Its list is compared as whole
  // text, so key order and spacing count too.
  ASSERT_FALSE(PullV2(*provider_, target, one));
  EXPECT_EQ(Entries(target + "/snapshots").size(), 4u);
  EXPECT_EQ(ReadFile(target + "/" + TopChain(one)), "[{\"Type\":\"bind\",\"Source\":\"" + target + "/snapshots/1/fs\",\"Options\":[\"ro\",\"rbind\"]}]");
}

TEST_F(Pull, ConcurrentPullsIntoOneTargetSerialise) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  // Each thread pulls through its own provider, which leaves the target directory as the thing the
  // two pulls contend for. Four snapshots at the end, not up to eight, show that one pull used the
  // layers the other had committed.
  pulltest::LayoutProvider other(*dir_ / "layout");
  errors::Error e1, e2;
  std::thread t([&] { e1 = PullV2(*provider_, target, layers); });
  e2 = PullV2(other, target, layers);
  t.join();
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(Entries(target + "/snapshots").size(), 4u);
  EXPECT_EQ(MountedListing(target, TopChain(layers)), *reference_);
}

TEST_F(Pull, WrongDiffIDLeavesNoSnapshotAndNoMountList) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  // The borrowed digest is well formed, so it passes the format check, and the mismatch shows only
  // once the layer's content has been unpacked and hashed. Layers 0 and 1 are committed by then,
  // which gives the count of 2 below.
  layers[2].Diff.Digest = layers[3].Diff.Digest;
  auto err = PullV2(*provider_, target, layers);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("wrong diff id calculated on extraction"), std::string::npos) << err.Text();
  EXPECT_EQ(Entries(target + "/snapshots").size(), 2u) << "the layers before it stay committed";
  EXPECT_EQ(Entries(target), (std::vector<std::string>{"metadata.db", "snapshots"}));
}

// The names of the store's extraction snapshots.
std::vector<std::string> Extractions(const std::string& target) {
  // An extraction snapshot is still active, that is, not committed, and its name starts with
  // "extract-". Both are checked, so committed layers are not counted.
  auto [store, err] = snapshot::Store::Open(target);
  EXPECT_FALSE(err);
  std::vector<std::string> out;
  for (const auto& info : store->List().first)
    if (info.kind == snapshot::Kind::Active && info.Name.rfind("extract-", 0) == 0) out.push_back(info.Name);
  return out;
}

TEST_F(Pull, SchemaV1TruncatedBlobKeepsItsExtractionSnapshotUntilTheNextPull) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  // Schema-1 diff IDs are the blob digests.
  for (auto& l : layers) l.Diff.Digest = l.Blob.Digest;
  std::string cut = tmp_ / "cut";
  // Drops the last 30 bytes of the second layer's blob; the provider then serves the cut file
  // under the unchanged digest.
  ASSERT_EQ(Sh("head -c -30 " + provider_->BlobPath(layers[1].Blob.Digest) + " > " + cut), 0);
  provider_->replace[layers[1].Blob.Digest] = cut;
  auto err = PullV1(*provider_, target, layers);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to extract layer " + layers[1].Diff.Digest + ": ", 0), 0u) << err.Text();
  // One committed snapshot for the first layer and one extraction snapshot for the truncated
  // second.
  EXPECT_EQ(Entries(target + "/snapshots").size(), 2u);
  auto stale = Extractions(target);
  ASSERT_EQ(stale.size(), 1u);
  // The extraction's name carries, after a space, the chain ID up to and including the failed
  // layer, which is how it is tied to that layer on top of its parent.
  EXPECT_NE(stale[0].find(" " + applier::ChainID({layers[0].Diff.Digest, layers[1].Diff.Digest}).first), std::string::npos);
  auto [store, serr] = snapshot::Store::Open(target);
  ASSERT_FALSE(serr);
  // The chain ID of a single layer is its diff ID, so the first layer's snapshot can be looked up
  // by that digest directly.
  EXPECT_FALSE(store->Stat(layers[0].Diff.Digest).second);
  EXPECT_FALSE(store->Close());

  // Again, with the whole blob: the stale extraction snapshot goes, a fresh one is prepared.
  provider_->replace.clear();
  ASSERT_FALSE(PullV1(*provider_, target, layers));
  // A stale extraction snapshot left in place would make this five.
  EXPECT_EQ(Entries(target + "/snapshots").size(), 4u);
  EXPECT_TRUE(Extractions(target).empty());
  EXPECT_EQ(MountedListing(target, TopChain(layers)), *reference_);
}

TEST_F(Pull, SchemaV1ChecksBlobDigestButNotDiffID) {
  auto layers = provider_->Layers("full");
  layers.resize(2);
  std::string target = tmp_ / "target";
  // Diff IDs that are not the content's: schema-1 commits anyway.
  layers[0].Diff.Digest = "sha256:" + std::string(64, '1');
  layers[1].Diff.Digest = "sha256:" + std::string(64, '2');
  ASSERT_FALSE(PullV1(*provider_, target, layers));
  // A blob whose bytes are not the ones its digest names is refused.
  auto other = provider_->Layers("full");
  // Layer 0's digest now leads to the bytes of layer 2: a complete, readable blob, so the digest
  // comparison is what has to refuse it.
  provider_->replace[other[0].Blob.Digest] = provider_->BlobPath(other[2].Blob.Digest);
  for (auto& l : other) l.Diff.Digest = l.Blob.Digest;
  auto err = PullV1(*provider_, tmp_ / "target2", other);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, registryclient::ErrDigestMismatch)) << err.Text();
}

TEST_F(Pull, StaleViewDoesNotBlockLaterPulls) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  ASSERT_FALSE(PullV2(*provider_, target, layers));
  const std::string chain = TopChain(layers);
  {
    auto [store, err] = snapshot::Store::Open(target);
    ASSERT_FALSE(err);
    ASSERT_FALSE(store->View(chain + "-view-key", chain).second);  // as a crash would leave it
  }
  // With the first pull's list removed, the one mounted below must have been written by the second
  // pull, despite the leftover view.
  unlink((target + "/" + chain).c_str());
  auto err = PullV2(*provider_, target, layers);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(MountedListing(target, chain), *reference_);
}

TEST_F(Pull, RefusedInputs) {
  auto layers = provider_->Layers("full");
  std::string target = tmp_ / "target";
  EXPECT_TRUE(PullV2(*provider_, target, {}));
  auto bad = layers;
  bad[0].Diff.Digest = "sha256:../../../../etc/passwd";
  auto err = PullV2(*provider_, target, bad);
  EXPECT_TRUE(errors::Is(err, applier::ErrInvalidDigest)) << err.Text();
  bad = {layers[0]};
  // Starts with 64 valid hex digits, so a check that looked at the prefix alone and not at the
  // whole length would let it through.
  bad[0].Diff.Digest = "sha256:" + std::string(64, 'a') + "/../../x";
  EXPECT_TRUE(errors::Is(PullV1(*provider_, target, bad), applier::ErrInvalidDigest));
  EXPECT_FALSE(pulltest::Exists("/x"));
}

// A zstd layer whose frame declares a 128 MiB window (beyond the decoder's 8 MiB bound) fails the
// pull in class 9 and leaves no snapshot of it.
TEST_F(Pull, ZstdWindowBeyondBoundIsClassNine) {
  auto layers = provider_->Layers("full");
  // The length 13 is given explicitly because the data contains zero bytes, at which a plain C
  // string would end. The literal is split before "abcd" because a and b are hex digits and would
  // otherwise be read as part of the preceding escape.
  std::string blob = tmp_ / "wide.zst";
  // Frame header (window descriptor 0x88: 2^27 bytes), then one raw last block of 4 bytes.
  filestest::WriteFile(blob, std::string("\x28\xb5\x2f\xfd\x00\x88\x21\x00\x00"
                                         "abcd",
                                         13));
  // The blob is swapped under its old digest, and the media type is changed to match so that the
  // zstd decoder gets it. As it is the first layer, no snapshot may remain.
  provider_->replace[layers[0].Blob.Digest] = blob;
  layers[0].Blob.MediaType = "application/vnd.oci.image.layer.v1.tar+zstd";
  std::string target = tmp_ / "target";
  auto err = PullV2(*provider_, target, layers);
  ASSERT_TRUE(err);
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeUnknown) << err.Text();
  EXPECT_NE(err.Text().find("8 MiB"), std::string::npos) << err.Text();
  EXPECT_EQ(Entries(target + "/snapshots").size(), 0u);
  EXPECT_EQ(Entries(tmp_.path()), (std::vector<std::string>{"target", "wide.zst"})) << "no temporary mount left";
}

// When the unpacking's threads cannot be started, the pull fails with a class, unmounts and removes
// its temporary mount, and (schema 2) leaves no extraction snapshot; the layers before stay.
TEST_F(Pull, NoThreadsFailsThePullAndCleansUp) {
  auto layers = provider_->Layers("full");
  // At two threads a layer, 0 fails on the first thread, 1 on the second thread of the first
  // layer, and 3 on the second layer after the first was committed. So allowed / 2 gives 0, 0 and
  // 1 snapshots. Each round has its own target, so none starts with layers from the round before.
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    std::string target = tmp_ / ("target" + std::to_string(allowed));
    // Declared outside the block because the thread limit must end with the block, before the
    // retry below needs threads again.
    errors::Error err;
    {
      // Each layer's unpacking starts two threads.
      tasktest::ThreadsRunOut noThreads(allowed);
      err = PullV2(*provider_, target, layers);
      EXPECT_GE(noThreads.failed(), 1);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeSystem) << err.Text();
    EXPECT_NE(err.Text().find("failed to start a thread"), std::string::npos) << err.Text();
    EXPECT_EQ(Entries(target + "/snapshots").size(), static_cast<size_t>(allowed / 2)) << "committed layers only";
    EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(tmp_.path()), std::string::npos) << "a mount stayed";
    for (const auto& e : Entries(tmp_.path())) EXPECT_EQ(e.rfind("pellum-mount-", 0), std::string::npos) << e;
    // The same pull with threads to spare completes on what was left.
    ASSERT_FALSE(PullV2(*provider_, target, layers));
    EXPECT_EQ(MountedListing(target, TopChain(layers)), *reference_);
  }
}

// A target path that is empty, relative or a file: class 8 before anything is written.
TEST_F(Pull, UnusableTargetPaths) {
  auto layers = provider_->Layers("one");
  filestest::WriteFile(tmp_ / "file", "x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Working inside tmp_ means that a directory wrongly created for the relative target would land
  // there and show up in the final listing.
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  struct Case {
    std::string target, text;
  } cases[] = {
      {"", "mkdir : no such file or directory"},
      {"rel/target", "target path \"rel/target\" is not absolute: invalid argument"},
      {tmp_ / "file", "mkdir " + tmp_ / "file" + ": not a directory"},
      {tmp_ / "file/target", "mkdir " + tmp_ / "file" + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto err = PullV2(*provider_, c.target, layers);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeSystem) << c.target;
  }
  // The loop uses only non-fatal checks, so this line is reached even when a case fails. Staying
  // in tmp_ would break relative paths used later in the process.
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"file"});
}

TEST_F(Pull, FullTargetIsNoSpace) {
  std::string small = tmp_ / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // A tmpfs of 48k runs full during the pull without touching the real disk; mounting it needs the
  // privilege to mount.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=48k"), 0);
  auto err = PullV2(*provider_, small + "/target", provider_->Layers("full"));
  ASSERT_TRUE(err);
  // Checks the errno carried inside the error and not its wording, so ENOSPC has to survive each
  // wrapping on the way up.
  EXPECT_EQ(errors::ErrnoOf(err), ENOSPC) << err.Text();
  // MNT_DETACH takes the mount out of the tree even if something still holds it busy, so that tmp_
  // can be removed afterwards.
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace imgregistry
