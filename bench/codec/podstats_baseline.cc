// libprotobuf's generated C++ for the same .proto files: the baseline of the PodStats benchmark.
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/podstats/generated.pb.h"  // protoc's own output, from this target's include root

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: podstats_baseline STATS_FILE\n");
    return 2;
  }
  const std::string input = codecbench::ReadFile(argv[1]);
  podstats::PodStats decoded;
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
    podstats::PodStats m;
    m.ParseFromArray(input.data(), static_cast<int>(input.size()));
    return static_cast<std::size_t>(m.containers_size());
  });
  codecbench::Report(encode, decode, input.size());
}
