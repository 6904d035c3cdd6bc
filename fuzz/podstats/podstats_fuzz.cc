// The pod statistics schema's reader over arbitrary bytes, for each of its twenty records.
// Oracle: what decodes re-encodes to bytes of its own size, which decode to a record that encodes
// to the same bytes again and prints the same text.
#include <cstdint>
#include <span>

#include "protocols/podstats/generated.pb.h"
#include "test/proto/roundtrip.h"

namespace {

template <class M>
void roundTrip(std::span<const std::uint8_t> input) {
  M first, second;
  prototest::FuzzRoundTrip(input, "podstats", first, second);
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
