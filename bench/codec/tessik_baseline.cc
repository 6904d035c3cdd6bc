// libprotobuf's generated C++ for the pod-agent schema: the baseline of tessik_bench.
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/tessik/tessik.pb.h"  // protoc's own output, from this target's include root

namespace {

template <class M, class Touch>
int measure(const char* path, Touch touch) {
  const std::string input = codecbench::ReadFile(path);
  M decoded;
  if (!decoded.ParseFromString(input) || decoded.ByteSizeLong() != input.size()) {
    std::fprintf(stderr, "%s does not decode\n", path);
    return 1;
  }
  double encode = codecbench::BestNanos([&] {
    std::string out;
    decoded.SerializeToString(&out);
    return out.size();
  }, 5000);
  double decode = codecbench::BestNanos([&] {
    M m;
    m.ParseFromArray(input.data(), static_cast<int>(input.size()));
    return touch(m);
  }, 5000);
  codecbench::Report(encode, decode, input.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessik_baseline STATS_ANSWER_FILE RUN_POD_FILE\n");
    return 2;
  }
  int rc = measure<tessik::GetPodStatsResponse>(argv[1], [](const auto& m) { return m.stats().ByteSizeLong(); });
  if (rc) return rc;
  return measure<tessik::RunPodRequest>(argv[2], [](const auto& m) { return m.pod().metadata().name().size(); });
}
