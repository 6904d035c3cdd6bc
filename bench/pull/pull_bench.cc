// Pull of two images from a local registry into tmpfs, by our service and by containerd in the
// same run: a synthetic image (eight gzip layers, 512 MiB, half text-like, half random files) and
// one of real system files (three layers; the last deletes a file and a directory, hides a
// directory's lower content and adds hard links, xattrs and odd modes and owners). Prints per
// image both times and their ratio, both peak resident memories, the cost of each stage of our
// pull alone, and whether the mounted result of every one of our pulls equals `umoci unpack` of
// the same image; exits non-zero when it does not.
//
//   bench_pull [--runs N] [--image synthetic|realfiles] [--pellum PROGRAM]
//
// Run from the repository root, as root. Each measurement starts from fresh state: a new service
// process and target directory, a new containerd with an empty root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/pull/containerd.h"
#include "bench/pull/images.h"
#include "bench/pull/measure.h"
#include "bench/pull/service.h"
#include "bench/pull/stages.h"
#include "pkg/image/applier/layer.h"
#include "pkg/kvlog/kvlog.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"

namespace {

using namespace pullbench;

constexpr const char* kListFlags = "--dir-mtimes --links";

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }
double MB(double bytes) { return bytes / 1e6; }

std::string DefaultPellum() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  auto pos = self.rfind("/bench/pull/");
  return pos == std::string::npos ? "build/cmd/pellum/pellum" : self.substr(0, pos) + "/cmd/pellum/pellum";
}

std::size_t Lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Keeps both listings of a difference for the reader and prints where they first differ.
void ShowDifference(const BenchImage& img, const std::string& ours, const std::string& reference) {
  std::string base = "/tmp/pellum-bench-pull-" + img.tag;
  filestest::WriteFile(base + "-ours.txt", ours);
  filestest::WriteFile(base + "-umoci.txt", reference);
  std::printf("  listings kept in %s-ours.txt and %s-umoci.txt; first differences:\n", base.c_str(), base.c_str());
  std::fflush(stdout);
  pulltest::Sh("{ diff " + base + "-umoci.txt " + base +
               "-ours.txt 2>/dev/null || true; } | head -20 | sed 's/^/    /'");
}

// Measures one image; false when one of our pulls differs from umoci's unpacked tree.
bool Bench(const BenchImage& img, const std::string& fast, const std::string& logs, const std::string& pellum,
           int runs) {
  // The reference tree, and umoci's own time for it.
  std::string bundle = fast + "/umoci-bundle";
  Finished umoci = RunTimed({"umoci", "unpack", "--image", img.layout + ":" + img.tag, bundle}, logs + "/umoci.log");
  if (!umoci.ok()) Fail("umoci unpack " + img.layout + " (log: " + logs + "/umoci.log)");
  std::string reference = pulltest::Listing(bundle + "/rootfs", kListFlags);
  pulltest::Sh("rm -rf " + bundle);

  std::printf("\n== %s: %zu layers, %.1f MB compressed, %.1f MB uncompressed, %zu entries\n", img.name.c_str(),
              img.layers.size(), MB(static_cast<double>(img.compressed)), MB(static_cast<double>(img.uncompressed)),
              Lines(reference));
  std::printf("umoci unpack alone (once):     %.2f s\n", umoci.seconds);
  std::fflush(stdout);

  std::vector<std::string> diffs;
  for (const auto& l : img.layers) diffs.push_back(l.Diff.Digest);
  auto [chain, cerr] = applier::ChainID(diffs);
  if (cerr) Fail("chain ID: " + cerr.Text());

  Runs ours, peer;
  long oursIdle = 0, oursPeak = 0, peerIdle = 0, peerPeak = 0, ctrPeak = 0;
  long oursRun = 0, peerRun = 0;  // the peaks of the last run
  int equal = 0;
  for (int r = 0; r < runs; ++r) {
    auto runPeer = [&] {
      PeerPull p = ContainerdPull(fast + "/containerd", img.ref, img.layers.size(), logs + "/containerd.log");
      peer.Add(p.seconds);
      peerIdle = std::max(peerIdle, p.daemonIdleKiB);
      peerPeak = std::max(peerPeak, p.daemonPeakKiB);
      peerRun = p.daemonPeakKiB;
      ctrPeak = std::max(ctrPeak, p.clientPeakKiB);
    };
    auto runOurs = [&, &chain = chain] {  // clang 14 captures no structured binding implicitly
      std::string target = fast + "/target";
      pulltest::Sh("rm -rf " + target);
      OursPull p = PellumPull(pellum, img, target, logs + "/pellum.log");
      ours.Add(p.seconds);
      oursIdle = std::max(oursIdle, p.idleKiB);
      oursPeak = std::max(oursPeak, p.peakKiB);
      oursRun = p.peakKiB;
      std::string listing = pulltest::MountedListing(target, chain, fast + "/mnt", kListFlags);
      if (listing == reference) {
        ++equal;
      } else if (equal == r) {  // the first difference is shown
        ShowDifference(img, listing, reference);
      }
      pulltest::Sh("rm -rf " + target);
    };
    // Alternating the order keeps a slow spell of the shared machine from favouring one side.
    if (r % 2) {
      runOurs();
      runPeer();
    } else {
      runPeer();
      runOurs();
    }
    std::printf("run %d:                         ours %.2f s %.1f MiB, containerd %.2f s %.1f MiB\n", r + 1,
                ours.v.back(), MiB(oursRun), peer.v.back(), MiB(peerRun));
    std::fflush(stdout);
  }

  std::printf("time (best of %d, spread):      ours %.2f s (%.2f-%.2f), containerd %.2f s (%.2f-%.2f)\n", runs,
              ours.Min(), ours.Min(), ours.Max(), peer.Min(), peer.Min(), peer.Max());
  std::printf("ratio ours/containerd:         %.3f (goal <= 0.15)\n", ours.Min() / peer.Min());
  std::printf("our throughput:                %.0f MB/s uncompressed, %.0f MB/s compressed\n",
              MB(static_cast<double>(img.uncompressed)) / ours.Min(),
              MB(static_cast<double>(img.compressed)) / ours.Min());
  std::printf("peak resident memory (worst):  ours %.1f MiB (goal <= 16), idle %.1f MiB\n", MiB(oursPeak),
              MiB(oursIdle));
  std::printf("                               containerd %.1f MiB (idle %.1f MiB), ctr %.1f MiB\n", MiB(peerPeak),
              MiB(peerIdle), MiB(ctrPeak));
  std::printf("tree equal to umoci unpack:    %s (%d of %d pulls)\n", equal == runs ? "yes" : "no", equal, runs);
  std::fflush(stdout);

  std::printf("stages of our pull, each alone on the same blobs (best of %d; worst):\n", runs);
  double sum = 0;
  for (const auto& s : MeasureStages(img, fast + "/stages", runs)) {
    bool reference = s.name.rfind("for reference", 0) == 0;
    if (!reference) sum += s.seconds;
    std::printf("  %-58s %6.3f s (%6.3f)", s.name.c_str(), s.seconds, s.worst);
    if (s.bytes > 0) std::printf("  %6.0f MB/s", MB(s.bytes) / s.seconds);
    std::printf("\n");
  }
  std::printf("  %-58s %6.3f s against the pipelined pull's %.3f s (%.2fx)\n", "sum of the stages", sum, ours.Min(),
              sum / ours.Min());
  std::fflush(stdout);
  return equal == runs;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only, pellum = DefaultPellum();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--image") {
      only = argv[i + 1];
    } else if (a == "--pellum") {
      pellum = argv[i + 1];
    } else {
      Fail("usage: bench_pull [--runs N] [--image synthetic|realfiles] [--pellum PROGRAM]");
    }
  }
  if (argc % 2 == 0) Fail("usage: bench_pull [--runs N] [--image synthetic|realfiles] [--pellum PROGRAM]");
  if (access(pellum.c_str(), X_OK) != 0) Fail("no program " + pellum);
  if (pulltest::Sh("command -v containerd >/dev/null && command -v ctr >/dev/null") != 0) {
    Fail("containerd is missing: bash scripts/deps.sh --bench installs it");
  }
  kvlog::SetOutput([](std::string_view) {});

  // A private mount namespace, and tmpfs for every target: ours, containerd's root, umoci's.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Fail("private mount namespace (run as root)");
  }
  filestest::TempDir dir("pellum-bench-pull");
  std::string fast = dir / "tmpfs", logs = dir / "logs";
  mkdir(fast.c_str(), 0755);
  mkdir(logs.c_str(), 0755);
  if (mount("tmpfs", fast.c_str(), "tmpfs", 0, "size=50%") != 0) Fail("tmpfs on " + fast);
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{fast};

  auto [registry, rerr] = registrytest::Registry::Start();
  if (!registry) Fail("registry: " + rerr);
  std::printf("service: %s; peer: %s", pellum.c_str(), "containerd ");
  std::fflush(stdout);
  pulltest::Sh("containerd --version | cut -d' ' -f3");

  std::vector<BenchImage> images;
  if (only.empty() || only == "synthetic") {
    std::printf("building the synthetic image...\n");
    std::fflush(stdout);
    images.push_back(BuildSynthetic(dir.path(), registry->Host()));
  }
  if (only.empty() || only == "realfiles") {
    std::printf("building the real-files image...\n");
    std::fflush(stdout);
    images.push_back(BuildRealFiles(dir.path(), registry->Host()));
  }
  if (images.empty()) Fail("no image named " + only);

  bool equal = true;
  for (const auto& img : images) equal = Bench(img, fast, logs, pellum, runs) && equal;
  if (!equal) std::printf("\nFAILED: a pulled tree differs from umoci unpack of the same image\n");
  return equal ? 0 : 1;
}
