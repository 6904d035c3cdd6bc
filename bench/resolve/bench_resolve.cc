// Resolves one image several times against a registry and prints, per resolve, the wall time and
// the number of HTTP requests sent. Driven by run.sh, which compares it with `skopeo inspect`.
//   bench_resolve <image reference> <iterations>   (plain HTTP)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/kvlog/kvlog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image reference> <iterations>\n", argv[0]);
    return 2;
  }
  kvlog::SetLevel(kvlog::Level::Error);
  std::string ref = argv[1];
  int n = std::atoi(argv[2]);
  std::size_t layers = 0;
  auto start = std::chrono::steady_clock::now();
  std::uint64_t before = registryclient::RequestsSent();
  for (int i = 0; i < n; ++i) {
    auto client = imgregistry::NewClient("", "", true, false, "", std::nullopt, ref);
    auto [data, err] = client->ResolveImage({});
    if (err) {
      std::fprintf(stderr, "resolve failed: %s\n", err.Text().c_str());
      return 1;
    }
    layers = data.Layers ? data.Layers->size() : 0;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("layers=%zu ms_per_resolve=%.2f requests_per_resolve=%.1f\n", layers, ms / n,
              static_cast<double>(registryclient::RequestsSent() - before) / n);
  return 0;
}
