// libprotobuf's generated C++ for the pod-agent schema: the baseline of tessik_bench, as is or like
// for like (CODEC_OPAQUE).
#include <cstdio>

#include "bench/codec/baseline.h"
#include "bench/codec/pod_view.h"
#include "protocols/tessik/tessik.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessik_baseline STATS_ANSWER_FILE RUN_POD_FILE\n");
    return 2;
  }
  char* stats[] = {argv[0], argv[1]};
  char* run[] = {argv[0], argv[2]};
  if (int rc = codecbench::BaselineMain<tessik::GetPodStatsResponse>(
          2, stats, "tessik_baseline",
          [](const auto& m, google::protobuf::Arena*) { return m.stats().containers_size(); })) {
    return rc;
  }
  return codecbench::BaselineMain<tessik::RunPodRequest>(2, run, "tessik_baseline",
                                                         codecbench::PodNameLength<tessik::RunPodRequest>);
}
