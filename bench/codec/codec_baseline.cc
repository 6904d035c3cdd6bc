// libprotobuf's generated C++ for the same .proto files: the baseline of the codec benchmark.
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/wendle/wendle.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codec_baseline REQUEST_FILE\n");
    return 2;
  }
  const std::string input = codecbench::ReadFile(argv[1]);
  wendle::AddPodRequest decoded;
  if (!decoded.ParseFromString(input) || decoded.ByteSizeLong() != input.size()) {
    std::fprintf(stderr, "the fixture does not decode\n");
    return 1;
  }
  double encode = codecbench::BestNanos([&] {
    std::string out;
    decoded.SerializeToString(&out);
    return out.size();
  });
  double decode = codecbench::BestNanos([&] {
    wendle::AddPodRequest m;
    m.ParseFromArray(input.data(), static_cast<int>(input.size()));
    return m.pod().metadata().name().size();
  });
  codecbench::Report(encode, decode, input.size());
}
