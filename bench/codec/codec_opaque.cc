// libprotobuf's generated C++ for the log service schema with the Pod as bytes and read into a
// view: the like-for-like baseline of the codec benchmark.
#include "bench/codec/baseline.h"
#include "bench/codec/pod_view.h"
#include "protocols/wendle/wendle.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  return codecbench::BaselineMain<wendle::AddPodRequest>(
      argc, argv, "codec_opaque",
      [](const wendle::AddPodRequest& m, google::protobuf::Arena* a) { return codecbench::ViewPod(m.pod(), a); });
}
