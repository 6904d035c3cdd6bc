// Peak resident memory of Pellum while it decodes large JSON: request bodies with a large member
// that the service ignores or a long list that it keeps, and resolves of images whose manifest, just under the 4 MiB size cap,
// holds a large ignored member or large annotations that the service keeps. The baseline of each
// figure is the service's resident memory just before the request, in the same run; the figure
// is the growth of the peak over it, and that growth as a multiple of the input's size. Each
// request goes to a service of its own, started for it.
//
//   json_bench [PELLUM_BINARY] [BODY_MB]   run from the repository root, as root
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/process/pellum.h"
#include "bench/process/process.h"
#include "test/files/files.h"
#include "test/registry/fixture.h"

namespace {

using processbench::StatusKiB;
using registrytest::Run;

// Resets the peak resident set of pid to its current resident set.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Posts the body file and returns the status line's code and the answer.
std::pair<std::string, std::string> Post(const processbench::Pellum& s, const std::string& path,
                                         const std::string& bodyFile) {
  auto [rc, out] = Run({"curl", "-s", "-S", "-H", "Expect:", "--unix-socket", s.socket, "--data-binary", "@" + bodyFile,
                        "-w", "\n%{http_code}", "http://localhost" + path});
  auto nl = out.rfind('\n');
  return {nl == std::string::npos ? out : out.substr(nl + 1), out.substr(0, std::min(out.size(), std::size_t{200}))};
}

// One request to a freshly started service, so that no earlier request's heap hides the peak.
// Returns the peak in KiB.
long Measure(const std::string& binary, const std::string& name, const std::string& path, const std::string& bodyFile,
             std::size_t inputBytes, long baselinePeak = 0) {
  processbench::Pellum s = processbench::StartPellum(binary, "/dev/null");
  if (s.socket.empty()) {
    std::fprintf(stderr, "%s did not start\n", binary.c_str());
    std::exit(1);
  }
  ResetPeak(s.pid);
  long before = StatusKiB(s.pid, "VmRSS:");
  auto [code, answer] = Post(s, path, bodyFile);
  long peak = StatusKiB(s.pid, "VmHWM:");
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  double growth = static_cast<double>(peak - std::max(before, baselinePeak)) * 1024;
  std::printf("%-42s input %6.2f MiB  idle %5.1f MiB  peak %7.1f MiB  growth %7.1f MiB", name.c_str(),
              inputBytes / 1048576.0, before / 1024.0, peak / 1024.0, growth / 1048576.0);
  if (baselinePeak || inputBytes > (1 << 20)) std::printf(" = %6.2f x input", growth / static_cast<double>(inputBytes));
  std::printf("  (%s)\n", code.c_str());
  if (code != "200" && code != "400") std::printf("  answer: %s\n", answer.c_str());
  return peak;
}

// A schema-2 image of one small layer whose manifest carries `extra` as further members.
std::string PushImage(registrytest::Pusher& push, const std::string& repo, const std::string& extra) {
  std::string tar = registrytest::MakeTar({{"etc/hello", "hello\n"}});
  std::string layer = registrytest::Gzip(tar);
  std::string config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[")" +
                       registrytest::Digest(tar) + R"("]}})";
  std::string layerDigest = push.PushBlob(repo, layer);
  std::string configDigest = push.PushBlob(repo, config);
  std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
      std::to_string(config.size()) + R"(,"digest":")" + configDigest +
      R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":)" +
      std::to_string(layer.size()) + R"(,"digest":")" + layerDigest + R"("}])" + extra + "}";
  push.PushManifest(repo, "v1", "application/vnd.docker.distribution.manifest.v2+json", manifest);
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "build/cmd/pellum/pellum";
  std::size_t bodyMB = argc > 2 ? std::stoul(argv[2]) : 10;
  signal(SIGPIPE, SIG_IGN);
  filestest::TempDir dir("pellum-bench-json");
  auto [registry, rerr] = registrytest::Registry::Start();
  if (!registry) {
    std::fprintf(stderr, "registry: %s\n", rerr.c_str());
    return 1;
  }
  registrytest::Pusher push{registry->Host(), "", ""};
  constexpr std::size_t kCap = 4 << 20;

  // An ignored member of zeros up to just under the cap.
  std::string ignored = R"(,"x":[0)";
  while (ignored.size() < kCap - 2048) ignored += ",0";
  ignored += "]";
  std::size_t ignoredSize = PushImage(push, "bench/ignored", ignored).size();
  // Annotations (kept) of 100-byte values up to just under the cap.
  std::string annotations = R"(,"annotations":{)";
  for (int k = 0; annotations.size() < kCap - 2048; ++k) {
    char key[32];
    std::snprintf(key, sizeof key, "%s\"org.example.k%07d\":\"", k ? "," : "", k);
    annotations += key + std::string(100, 'v') + "\"";
  }
  annotations += "}";
  std::size_t annotatedSize = PushImage(push, "bench/annotated", annotations).size();
  std::size_t smallSize = PushImage(push, "bench/small", "").size();

  std::string body = R"({"Image":"","x":[0)";
  while (body.size() < bodyMB * 1000 * 1000 - 2) body += ",0";
  body += "]}";
  filestest::WriteFile(dir / "body", body);
  // A kept list: empty layer records, each a few bytes of input.
  std::string layers = R"({"Layers":[{})";
  while (layers.size() < bodyMB * 1000 * 1000 - 2) layers += ",{}";
  layers += "]}";
  filestest::WriteFile(dir / "layers", layers);
  filestest::WriteFile(dir / "ignored", R"({"PlainHTTP":true,"Image":")" + registry->Host() + R"(/bench/ignored:v1"})");
  filestest::WriteFile(dir / "small", R"({"PlainHTTP":true,"Image":")" + registry->Host() + R"(/bench/small:v1"})");
  filestest::WriteFile(dir / "annotated",
                       R"({"PlainHTTP":true,"Image":")" + registry->Host() + R"(/bench/annotated:v1"})");

  std::printf("service: %s\n", binary.c_str());
  std::string mb = std::to_string(bodyMB) + " MB";
  Measure(binary, "resolve body " + mb + ", ignored member", "/image/resolve", dir / "body", body.size());
  Measure(binary, "pull body " + mb + ", kept list of empty layers", "/image/pulllayers", dir / "layers", layers.size());
  long small = Measure(binary, "resolve, small manifest (baseline)", "/image/resolve", dir / "small", smallSize);
  Measure(binary, "resolve, manifest with ignored member", "/image/resolve", dir / "ignored", ignoredSize, small);
  Measure(binary, "resolve, manifest with kept annotations", "/image/resolve", dir / "annotated", annotatedSize, small);
  return 0;
}
