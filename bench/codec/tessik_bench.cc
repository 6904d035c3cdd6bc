// Our generated codec on the pod-agent schema: encode and decode of a statistics answer holding a
// full PodStats, then of a RunPodRequest around a realistic pod (one line each).
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/tessik/tessik.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessik_bench STATS_ANSWER_FILE RUN_POD_FILE\n");
    return 2;
  }
  char* stats[] = {argv[0], argv[1]};
  char* run[] = {argv[0], argv[2]};
  if (int rc = codecbench::OursMain<tessik::GetPodStatsResponse>(
          2, stats, "tessik_bench", [](const auto& m) { return m.Stats ? m.Stats->Containers.size() : 0; })) {
    return rc;
  }
  return codecbench::OursMain<tessik::RunPodRequest>(2, run, "tessik_bench",
                                                     [](const auto& m) { return m.Pod ? m.Pod->Name().size() : 0; });
}
