// Our generated codec: encode and decode of a full PodStats.
#include "bench/codec/timing.h"
#include "protocols/podstats/generated.pb.h"

int main(int argc, char** argv) {
  return codecbench::OursMain<podstats::PodStats>(argc, argv, "podstats_bench",
                                                  [](const podstats::PodStats& m) { return m.Containers.size(); });
}
