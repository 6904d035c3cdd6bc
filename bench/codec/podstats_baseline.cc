// libprotobuf's generated C++ for the same .proto files: the baseline of the PodStats benchmark
// (as is and like for like alike: the schema holds no Kubernetes object).
#include "bench/codec/baseline.h"
#include "protocols/podstats/generated.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  return codecbench::BaselineMain<podstats::PodStats>(
      argc, argv, "podstats_baseline",
      [](const podstats::PodStats& m, google::protobuf::Arena*) { return m.containers_size(); });
}
