// Pull of an image of eight gzip layers (at least 512 MiB uncompressed) from a local registry into
// a fresh target path, against the baseline of fetching the same blobs with curl and unpacking
// them with tar -xzf. Prints the time ratio and the pull's peak resident memory.
//
//   pull_bench              run from the repository root, as root
//   pull_bench --pull ...   (internal) the measured pull, in a process of its own
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/image/applier/layer.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/kvlog/kvlog.h"
#include "test/pull/fixtures.h"
#include "test/registry/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLayers = 8;
constexpr int kLayerMiB = 72;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The child: one pull, as the service would run it.
int PullMain(const std::string& image, const std::string& target, const std::string& layers_file,
             const std::string& tmp) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  kvlog::SetOutput([](std::string_view) {});
  protocol::ResolvedImageData data;
  if (auto err = protocol::Decode(registrytest::ReadFile(layers_file), &data)) {
    std::fprintf(stderr, "layers: %s\n", err.Text().c_str());
    return 2;
  }
  applier::TempMountDir = tmp;
  auto client = imgregistry::NewClient("", "", true, false, "", std::nullopt, image);
  if (auto err = client->PullImageLayers({}, target, *data.Layers)) {
    std::fprintf(stderr, "pull: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

// Runs argv in a child and returns its wall time and peak resident set (KiB).
std::pair<double, long> RunChild(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double t = Seconds(start, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pull failed (status %d)\n", status);
    std::exit(1);
  }
  return {t, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--pull") return PullMain(argv[2], argv[3], argv[4], argv[5]);
  using pulltest::Sh;
  kvlog::SetOutput([](std::string_view) {});
  registrytest::TempDir dir("pellum-bench-pull");
  auto [registry, rerr] = registrytest::Registry::Start();
  if (!registry) {
    std::fprintf(stderr, "registry: %s\n", rerr.c_str());
    return 1;
  }
  std::string layout = dir / "layout";
  std::printf("building %d layers of %d MiB...\n", kLayers, kLayerMiB);
  if (Sh("umoci init --layout " + layout + " && umoci new --image " + layout + ":big") != 0) return 1;
  for (int i = 0; i < kLayers; ++i) {
    std::string tar = dir / ("l" + std::to_string(i) + ".tar");
    if (Sh("/usr/bin/python3 bench/pull/make_layer.py " + tar + " " + std::to_string(kLayerMiB) + " " +
           std::to_string(i) + " && umoci raw add-layer --image " + layout + ":big " + tar + " >/dev/null && rm " +
           tar) != 0) {
      return 1;
    }
  }
  const std::string image = registry->Host() + "/bench/big:big";
  if (auto perr = registrytest::PushImage(layout, "big", image, "",
                                          {"--insecure-policy", "--dest-tls-verify=false", "--preserve-digests"});
      !perr.empty()) {
    std::fprintf(stderr, "push: %s\n", perr.c_str());
    return 1;
  }
  auto [data, err] = imgregistry::NewClient("", "", true, false, "", std::nullopt, image)->ResolveImage({});
  if (err || !data.Layers || data.Layers->size() != kLayers) {
    std::fprintf(stderr, "resolve: %s\n", err.Text().c_str());
    return 1;
  }
  registrytest::WriteFile(dir / "layers.json", protocol::Encode(data));

  // Baseline: each blob fetched whole with curl, then unpacked with tar -xzf.
  auto base_start = Clock::now();
  for (const auto& l : *data.Layers) {
    std::string blob = dir / "blob.tgz";
    if (Sh("curl -sf -o " + blob + " http://" + registry->Host() + "/v2/bench/big/blobs/" + l.Blob.Digest +
           " && mkdir -p " + dir / "baseline" + " && tar -xzf " + blob + " -C " + dir / "baseline" + " && rm " +
           blob) != 0) {
      return 1;
    }
  }
  double base = Seconds(base_start, Clock::now());
  Sh("rm -rf " + dir / "baseline");

  // Streaming baseline, for reference: curl piped into tar.
  auto pipe_start = Clock::now();
  for (const auto& l : *data.Layers) {
    if (Sh("mkdir -p " + dir / "piped" + " && curl -sf http://" + registry->Host() + "/v2/bench/big/blobs/" +
           l.Blob.Digest + " | tar -xzf - -C " + dir / "piped") != 0) {
      return 1;
    }
  }
  double piped = Seconds(pipe_start, Clock::now());
  Sh("rm -rf " + dir / "piped");

  auto [ours, rss_kib] = RunChild({"pull_bench", "--pull", image, dir / "target", dir / "layers.json", dir.path()});

  std::printf("layers: %d x %d MiB uncompressed\n", kLayers, kLayerMiB);
  std::printf("baseline curl then tar -xzf: %.2f s\n", base);
  std::printf("curl | tar -xzf (streaming):  %.2f s\n", piped);
  std::printf("pull:                         %.2f s\n", ours);
  std::printf("ratio pull / baseline:        %.2f (goal <= 0.80)\n", ours / base);
  std::printf("ratio pull / streaming:       %.2f\n", ours / piped);
  std::printf("pull peak resident memory:    %.1f MiB (goal < 25)\n", rss_kib / 1024.0);
  return 0;
}
