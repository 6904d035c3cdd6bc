// libprotobuf's generated C++ for the log service schema: the baseline of the codec benchmark, as
// is or like for like (CODEC_OPAQUE).
#include "bench/codec/baseline.h"
#include "bench/codec/pod_view.h"
#include "protocols/wendle/wendle.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  return codecbench::BaselineMain<wendle::AddPodRequest>(argc, argv, "codec_baseline",
                                                         codecbench::PodNameLength<wendle::AddPodRequest>);
}
