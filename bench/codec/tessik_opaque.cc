// libprotobuf's generated C++ for the pod-agent schema with the Kubernetes objects as bytes and the
// Pod read into a view: the like-for-like baseline of tessik_bench.
#include <cstdio>

#include "bench/codec/baseline.h"
#include "bench/codec/pod_view.h"
#include "protocols/tessik/tessik.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessik_opaque STATS_ANSWER_FILE RUN_POD_FILE\n");
    return 2;
  }
  char* stats[] = {argv[0], argv[1]};
  char* run[] = {argv[0], argv[2]};
  if (int rc = codecbench::BaselineMain<tessik::GetPodStatsResponse>(
          2, stats, "tessik_opaque",
          [](const auto& m, google::protobuf::Arena*) { return m.stats().containers_size(); })) {
    return rc;
  }
  return codecbench::BaselineMain<tessik::RunPodRequest>(
      2, run, "tessik_opaque",
      [](const auto& m, google::protobuf::Arena* a) { return codecbench::ViewPod(m.pod(), a); });
}
