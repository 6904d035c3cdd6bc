// Our generated codec: encode and decode of an AddPodRequest holding the fixture's pod.
#include "bench/codec/timing.h"
#include "protocols/wendle/wendle.pb.h"

int main(int argc, char** argv) {
  return codecbench::OursMain<wendle::AddPodRequest>(argc, argv, "codec_bench", [](const wendle::AddPodRequest& m) {
    return m.Pod ? m.Pod->Name().size() : 0;
  });
}
