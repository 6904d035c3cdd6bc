// Our generated codec: encode and decode of an AddPodRequest holding the fixture's pod.
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/wendle/wendle.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codec_bench REQUEST_FILE\n");
    return 2;
  }
  const std::string input = codecbench::ReadFile(argv[1]);
  // A view into input, not a copy, so input must stay alive and unchanged through every timed
  // decode below.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  wendle::AddPodRequest decoded;
  // Comparing sizes also rejects a fixture that parses but would encode to a different length, so
  // both timings cover the same byte count.
  if (auto err = decoded.Unmarshal(bytes); err || decoded.Size() != bytes.size()) {
    std::fprintf(stderr, "the fixture does not decode: %s\n", err.Text().c_str());
    return 1;
  }
  double encode = codecbench::BestNanos([&] { return decoded.Marshal().first.size(); });
  // Each call builds and destroys its own message, so that cost is part of the decode time.
  double decode = codecbench::BestNanos([&] {
    wendle::AddPodRequest m;
    m.Unmarshal(bytes);
    // The length feeds BestNanos's volatile sink; a request without a pod gives 0.
    return m.Pod ? m.Pod->Name().size() : 0;
  });
  codecbench::Report(encode, decode, bytes.size());
}
