// libprotobuf's generated C++ for the same .proto files: the baseline of the codec benchmark.
#include "bench/codec/baseline.h"
#include "protocols/wendle/wendle.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  return codecbench::BaselineMain<wendle::AddPodRequest>(
      argc, argv, "codec_baseline",
      [](const wendle::AddPodRequest& m, google::protobuf::Arena*) { return m.pod().metadata().name().size(); });
}
