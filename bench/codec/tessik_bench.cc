// Our generated codec on the pod-agent schema: encode and decode of a statistics answer holding a
// full PodStats, and of a RunPodRequest around a realistic pod.
#include <cstdio>

#include "bench/codec/timing.h"
#include "protocols/tessik/tessik.pb.h"

namespace {

template <class M, class Touch>
int measure(const char* path, Touch touch) {
  const std::string input = codecbench::ReadFile(path);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  M decoded;
  if (auto err = decoded.Unmarshal(bytes); err || decoded.Size() != bytes.size()) {
    std::fprintf(stderr, "%s does not decode: %s\n", path, err.Text().c_str());
    return 1;
  }
  double encode = codecbench::BestNanos([&] { return decoded.Marshal().first.size(); }, 5000);
  double decode = codecbench::BestNanos([&] {
    M m;
    m.Unmarshal(bytes);
    return touch(m);
  }, 5000);
  codecbench::Report(encode, decode, bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessik_bench STATS_ANSWER_FILE RUN_POD_FILE\n");
    return 2;
  }
  int rc = measure<tessik::GetPodStatsResponse>(argv[1], [](const auto& m) { return m.Stats ? m.Stats->Size() : 0; });
  if (rc) return rc;
  return measure<tessik::RunPodRequest>(argv[2], [](const auto& m) { return m.Pod ? m.Pod->Name().size() : 0; });
}
