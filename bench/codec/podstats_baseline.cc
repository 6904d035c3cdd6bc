// libprotobuf's generated C++ for the same .proto files: the baseline of the PodStats benchmark.
#include "bench/codec/timing.h"
#include "protocols/podstats/generated.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  return codecbench::BaselineMain<podstats::PodStats>(argc, argv, "podstats_baseline",
                                                      [](const podstats::PodStats& m) { return m.containers_size(); });
}
