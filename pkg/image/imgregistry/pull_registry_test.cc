// The pull end to end: a real registry, images built by umoci, the client's resolve and pull,
// the written mount list mounted with the real overlay file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/image/applier/apply.h"
#include "pkg/image/applier/layer.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/snapshot/mount.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/mounts/mounts.h"
#include "pkg/task/task.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"
#include "test/registry/fixture.h"
#include "test/task/within.h"

namespace imgregistry {
namespace {

using filestest::ReadFile;
using pulltest::Listing;
using pulltest::Sh;

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class PullFromRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kvlog::SetOutput([](std::string_view) {});
    dir_ = new filestest::TempDir("pellum-pull-e2e");
    auto [registry, rerr] = registrytest::Registry::Start();
    ASSERT_TRUE(registry) << rerr;
    registry_ = registry.release();
    std::string layout = *dir_ / "layout";
    ASSERT_EQ(Sh("test/pull/build_image.sh " + layout + " full img-base img-change img-empty img-back >/dev/null"), 0);
    ASSERT_EQ(Sh("umoci unpack --image " + layout + ":full " + *dir_ / "bundle >/dev/null"), 0);
    ASSERT_EQ(Push(layout, "full"), "");
    reference_ = new std::string(Listing(*dir_ / "bundle/rootfs"));
    ASSERT_NE(reference_->find("etc/motd 0o100000 0o600"), std::string::npos) << *reference_;
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete dir_;
    delete reference_;
  }
  void SetUp() override { applier::TempMountDir = tmp_.path(); }
  void TearDown() override { applier::TempMountDir.clear(); }

  // Pushes tag of the OCI layout to test/img:<tag> with its blobs unchanged.
  static std::string Push(const std::string& layout, const std::string& tag) {
    return registrytest::PushImage(layout, tag, registry_->Host() + "/test/img:" + tag, "",
                                   {"--insecure-policy", "--dest-tls-verify=false", "--preserve-digests"});
  }
  std::unique_ptr<Client> NewTestClient(const std::string& ref) {
    return NewClient("", "", true, false, "", std::nullopt, registry_->Host() + "/" + ref);
  }
  std::vector<protocol::Layer> Resolve(const std::string& ref) {
    auto [data, err] = NewTestClient(ref)->ResolveImage({});
    EXPECT_FALSE(err) << err.Text();
    return data.Layers.value_or(std::vector<protocol::Layer>{});
  }
  errors::Error PullImage(const std::string& ref, const std::string& target, const std::vector<protocol::Layer>& l) {
    return NewTestClient(ref)->PullImageLayers({}, target, l);
  }
  static std::string TopChain(const std::vector<protocol::Layer>& layers) {
    std::vector<std::string> diffs;
    for (const auto& l : layers) diffs.push_back(l.Diff.Digest);
    return applier::ChainID(diffs).first;
  }
  std::string MountedListing(const std::string& target, const std::string& chain) {
    return pulltest::MountedListing(target, chain, tmp_ / "mnt");
  }

  static filestest::TempDir* dir_;
  static registrytest::Registry* registry_;
  static std::string* reference_;
  filestest::TempDir tmp_{"pellum-pull"};
};
filestest::TempDir* PullFromRegistry::dir_;
registrytest::Registry* PullFromRegistry::registry_;
std::string* PullFromRegistry::reference_;

TEST_F(PullFromRegistry, MountedTreeMatchesUmociUnpack) {
  auto layers = Resolve("test/img:full");
  ASSERT_EQ(layers.size(), 4u);
  std::string target = tmp_ / "fresh/target";
  auto err = PullImage("test/img:full", target, layers);
  ASSERT_FALSE(err) << err.Text();
  const std::string chain = TopChain(layers);
  struct stat st;
  ASSERT_EQ(stat((target + "/" + chain).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the mount list is writable by none";
  EXPECT_EQ(st.st_mode & 0444, 0444u & ~022u);
  EXPECT_EQ(MountedListing(target, chain), *reference_);

  // Again: nothing added, nothing changed.
  std::string before = Listing(target + "/snapshots");
  std::string list = ReadFile(target + "/" + chain);
  ASSERT_FALSE(PullImage("test/img:full", target, layers));
  EXPECT_EQ(Listing(target + "/snapshots"), before);
  EXPECT_EQ(ReadFile(target + "/" + chain), list);
  EXPECT_EQ(CountEntries(target + "/snapshots"), 4u);
}

TEST_F(PullFromRegistry, ConcurrentPullsIntoOneTarget) {
  auto layers = Resolve("test/img:full");
  std::string target = tmp_ / "target";
  errors::Error e1, e2;
  std::thread t([&] { e1 = PullImage("test/img:full", target, layers); });
  e2 = PullImage("test/img:full", target, layers);
  t.join();
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(CountEntries(target + "/snapshots"), 4u);
  EXPECT_EQ(MountedListing(target, TopChain(layers)), *reference_);
}

// A target named like an image digest, also holding ',' and '\\': the pull ends, the mount list
// names the layer directories escaped as overlay reads them and mounts as it stands, and a second
// pull into the target is not blocked.
TEST_F(PullFromRegistry, TargetWithOverlaySpecialCharacters) {
  auto layers = Resolve("test/img:full");
  const std::string target = tmp_ / "sha256:0123,x\\y";
  const std::string host = registry_->Host();
  for (int round = 0; round < 2; ++round) {
    errors::Error err;
    tasktest::MustFinishWithin(std::chrono::seconds(60), "the pull", [&] {
      err = NewClient("", "", true, false, "", std::nullopt, host + "/test/img:full")
                ->PullImageLayers({}, target, layers);
    });
    ASSERT_FALSE(err) << err.Text();
  }
  const std::string chain = TopChain(layers);
  auto list = nlohmann::json::parse(ReadFile(target + "/" + chain));
  ASSERT_EQ(list.size(), 1u);
  std::string lower = list[0]["Options"][0];
  const std::string snaps = mounts::EscapeOverlayDir(target + "/snapshots/");
  EXPECT_EQ(lower.rfind("lowerdir=" + snaps, 0), 0u) << lower;
  EXPECT_EQ(mounts::SplitOverlayDirs(lower.substr(9)).size(), 4u) << lower;

  mounts::Mount m{list[0]["Type"], list[0]["Source"], list[0]["Options"].get<std::vector<std::string>>()};
  std::string mnt = tmp_ / "kernel";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(pulltest::KernelMountOverlay(m, mnt), 0) << strerror(errno);
  EXPECT_EQ(Listing(mnt), *reference_);
  umount2(mnt.c_str(), 0);
  EXPECT_EQ(MountedListing(target, chain), *reference_);
}

TEST_F(PullFromRegistry, FailuresAndTheirClasses) {
  auto layers = Resolve("test/img:full");
  // A wrong diff ID: the layer application's own sentence, class 9, no snapshot of it.
  auto wrong = layers;
  wrong[1].Diff.Digest = layers[2].Diff.Digest;
  std::string target = tmp_ / "target";
  auto err = PullImage("test/img:full", target, wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeUnknown) << err.Text();
  EXPECT_NE(err.Text().find("wrong diff id calculated on extraction"), std::string::npos);
  EXPECT_EQ(CountEntries(target + "/snapshots"), 1u);

  // A reference the registry does not have.
  err = PullImage("test/none:full", tmp_ / "t2", layers);
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeImageNotFound) << err.Text();

  // A target on a file system too small for the image: no space.
  std::string small = tmp_ / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_EQ(Sh("head -c 300000 /dev/urandom > " + tmp_ / "big.bin"), 0);
  ASSERT_EQ(Sh("umoci new --image " + *dir_ / "layout:big && mkdir -p " + tmp_ / "r && cp " + tmp_ / "big.bin " +
               tmp_ / "r/ && tar -C " + tmp_ / "r" + " -cf " + tmp_ / "big.tar . && umoci raw add-layer --image " +
               *dir_ / "layout:big " + tmp_ / "big.tar"),
            0);
  ASSERT_EQ(Push(*dir_ / "layout", "big"), "");
  auto big = Resolve("test/img:big");
  err = PullImage("test/img:big", small + "/target", big);
  ASSERT_TRUE(err);
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeNoSpace) << err.Text();
  umount2(small.c_str(), MNT_DETACH);

  // Digests that would name files elsewhere are refused before anything is written.
  auto evil = layers;
  evil[0].Diff.Digest = "sha256:../../../../../../tmp/evil";
  err = PullImage("test/img:full", tmp_ / "t3", evil);
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeUnsupportedImage) << err.Text();
  EXPECT_FALSE(pulltest::Exists(tmp_ / "t3"));
}

// Mount points below dir in this process's mount table.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream table(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point.rfind(dir + "/", 0) == 0) out.push_back(point);
  }
  return out;
}

// Pulls side by side into different targets, in both ways the rings wait, some of them failing
// at their last layer's diff ID after it was unpacked: every pull that should succeed does and
// its tree is right; every failed one keeps its first layers and leaves no snapshot of the failed
// one and no mount list; no temporary mount is left, mounted or not. A pull must never find a
// temporary mount of its own kept busy by another pull.
TEST_F(PullFromRegistry, SideBySidePullsIntoDifferentTargets) {
  constexpr int kPulls = 24;
  auto layers = Resolve("test/img:full");
  ASSERT_EQ(layers.size(), 4u);
  auto wrong = layers;
  wrong.back().Diff.Digest = layers.front().Diff.Digest;
  filestest::TempDir temps("pellum-pull-temps");
  applier::TempMountDir = temps.path();
  for (auto waiting : {applier::RingWaiting::Sleep, applier::RingWaiting::Spin}) {
    const std::string mode = waiting == applier::RingWaiting::Spin ? "spin" : "sleep";
    SCOPED_TRACE(mode);
    applier::RingWaitingMode = waiting;
    std::vector<errors::Error> errs(kPulls);
    std::vector<std::thread> pulls;
    for (int i = 0; i < kPulls; ++i) {
      pulls.emplace_back([&, i] {
        errs[i] = PullImage("test/img:full", tmp_ / (mode + std::to_string(i)), i % 4 == 3 ? wrong : layers);
      });
    }
    for (auto& t : pulls) t.join();
    applier::RingWaitingMode = applier::RingWaiting::Auto;
    for (int i = 0; i < kPulls; ++i) {
      SCOPED_TRACE(i);
      const std::string target = tmp_ / (mode + std::to_string(i));
      if (i % 4 == 3) {
        ASSERT_TRUE(errs[i]);
        EXPECT_NE(errs[i].Text().find("wrong diff id calculated on extraction"), std::string::npos) << errs[i].Text();
        EXPECT_EQ(CountEntries(target + "/snapshots"), 3u);
        EXPECT_EQ(CountEntries(target), 2u) << "metadata.db and snapshots only";
        continue;
      }
      ASSERT_FALSE(errs[i]) << errs[i].Text();
      EXPECT_EQ(MountedListing(target, TopChain(layers)), *reference_);
    }
    EXPECT_EQ(MountsBelow(tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(MountsBelow(temps.path()), std::vector<std::string>{});
    EXPECT_EQ(CountEntries(temps.path()), 0u) << "temporary mount directories are left";
    ASSERT_EQ(Sh("rm -rf " + tmp_ / mode + "*"), 0);
  }
}

// Counts the tasks started through task::Start while it lives, and those still running.
class TaskCount {
 public:
  TaskCount() : saved_(task::NewThread) {
    task::NewThread = [saved = saved_, started = started_, running = running_](std::function<void()> fn) {
      ++*started;
      ++*running;
      return saved([running, fn = std::move(fn)] {
        fn();
        --*running;
      });
    };
  }
  ~TaskCount() { task::NewThread = saved_; }
  int started() const { return *started_; }
  int running() const { return *running_; }

 private:
  std::function<std::thread(std::function<void()>)> saved_;
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// The registry sends the start of a layer blob, which holds a refused entry, and then nothing more
// while keeping the connection open. The pull answers with the entry's error without waiting for
// the rest, in both ways the read-ahead rings wait, and its tasks have ended when it returns.
TEST(PullFromStallingRegistry, RefusedEntryEndsThePullWhileTheBlobStalls) {
  kvlog::SetOutput([](std::string_view) {});
  filestest::TempDir dir("pellum-pull-stall");
  pulltest::MakeTar("dotdot-then-more", dir / "layer.tar");
  const std::string tar = ReadFile(dir / "layer.tar");
  const std::string gz = registrytest::Gzip(tar);
  const size_t sent = 32 * 1024;  // far past the refused entry, and less than one fetched block
  ASSERT_GT(gz.size(), 16 * sent);
  protocol::Layer layer;
  layer.Diff.MediaType = "application/vnd.docker.image.rootfs.diff.tar";
  layer.Diff.Digest = registrytest::Digest(tar);
  layer.Diff.Size = static_cast<std::int64_t>(tar.size());
  layer.Blob.MediaType = "application/vnd.docker.image.rootfs.diff.tar.gzip";
  layer.Blob.Digest = registrytest::Digest(gz);
  layer.Blob.Size = static_cast<std::int64_t>(gz.size());

  for (auto waiting : {applier::RingWaiting::Sleep, applier::RingWaiting::Spin}) {
    SCOPED_TRACE(waiting == applier::RingWaiting::Spin ? "spinning" : "sleeping");
    auto reg = std::make_unique<registrytest::FakeRegistry>();
    registrytest::AddImage(*reg, "stall", {tar});
    reg->fault = [&](const registrytest::FakeServer::Request& r) -> std::optional<registrytest::FakeServer::Reply> {
      if (r.method != "GET" || r.target.find("/blobs/" + layer.Blob.Digest) == std::string::npos) return std::nullopt;
      return registrytest::FakeServer::Reply{
          .raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, sent),
          .hold = true};
    };
    const std::string target = dir / (waiting == applier::RingWaiting::Spin ? "spin" : "sleep");
    filestest::TempDir mounts("pellum-pull-stall-mnt");
    applier::TempMountDir = mounts.path();
    applier::RingWaitingMode = waiting;
    TaskCount tasks;
    auto client = NewClient("", "", true, false, "", std::nullopt, reg->Host() + "/test/img:stall");
    auto pull = std::async(std::launch::async, [&] { return client->PullImageLayers({}, target, {layer}); });
    // The registry never sends more, so a pull that waits for it never returns: the limit only
    // keeps such a failure from hanging the test run.
    if (pull.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the pull waits on the stalled registry";
      reg.reset();  // closes the connection, which ends the pull
    }
    errors::Error err = pull.get();
    applier::RingWaitingMode = applier::RingWaiting::Auto;
    applier::TempMountDir.clear();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("name \"../evil\" leaves the root"), std::string::npos) << err.Text();
    EXPECT_TRUE(errors::Is(err, applier::ErrInvalidEntry)) << err.Text();
    EXPECT_GT(tasks.started(), 0);
    EXPECT_EQ(tasks.running(), 0) << "tasks of the pull still run";
    // The failed layer leaves no extraction snapshot and no temporary mount.
    EXPECT_EQ(CountEntries(target + "/snapshots"), 0u);
    EXPECT_EQ(CountEntries(mounts.path()), 0u);
  }
}

}  // namespace
}  // namespace imgregistry
