// The pod statistics schema's reader over arbitrary bytes, for each of its twenty records.
// Oracle: what decodes re-encodes to bytes of its own size, which decode to a record that encodes
// to the same bytes again and prints the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "protocols/podstats/generated.pb.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "podstats fuzz: %s\n", what);
    std::abort();
  }
}

template <class M>
void roundTrip(std::span<const std::uint8_t> input) {
  M first;
  if (first.Unmarshal(input)) return;
  auto [bytes, err] = first.Marshal();
  check(!err, "a decoded record does not encode");
  check(bytes.size() == first.Size(), "size differs from the encoding");
  M second;
  check(!second.Unmarshal(bytes), "the re-encoding does not decode");
  auto [again, err2] = second.Marshal();
  check(!err2 && again == bytes, "decode-encode is not stable");
  check(second.String() == first.String(), "text form changed");
}

template <class... M>
void all(std::span<const std::uint8_t> input) {
  (roundTrip<M>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace podstats;
  all<AcceleratorStats, CPUStats, ContainerStats, FsStats, InterfaceStats, MemoryStats, NetworkStats, NodeStats,
      PVCReference, PodReference, PodStats, ProcessStats, RlimitStats, RuntimeStats, Summary, SwapStats,
      UserDefinedMetric, UserDefinedMetricDescriptor, VolumeHealthStats, VolumeStats>(std::span<const std::uint8_t>(data, size));
  return 0;
}
