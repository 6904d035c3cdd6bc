// The pod-agent schema's reader over hostile bytes, for each of its messages. Oracle: what decodes
// re-encodes to bytes of its own size that decode to the same message (same size and text; the
// bytes themselves may differ in the order of map entries, which the text form sorts).
#include <cstdint>
#include <span>

#include "protocols/tessik/tessik.pb.h"
#include "test/proto/roundtrip.h"

namespace {

template <class M>
void roundTrip(std::span<const std::uint8_t> input) {
  M first, second;
  if (!prototest::FuzzRoundTrip(input, "tessik", first, second, /*sameBytes=*/false)) return;
  second.XXX_DiscardUnknown();
  auto [trimmed, err] = second.Marshal();
  prototest::FuzzCheck(!err && trimmed.size() == second.Size(), "tessik",
                       "a message without retained fields does not encode");
}

template <class... M>
void all(std::span<const std::uint8_t> input) {
  (roundTrip<M>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessik;
  all<SetupPodNetworkRequest, RunPodRequest, PersistentVolumeToMount, ImageConfig, ImageInfo, ImageExecParams,
      ImageDiskMountInfo, SetupPodNetworkResponse, RunPodResponse, StopPodRequest, StopPodResponse,
      QueryPodHealthRequest, QueryPodHealthResponse, SyncPodResponse, SyncPodRequest, FileContent, IPAddress, Route,
      NetworkConfig, GetPodStateRequest, GetPodStateResponse, GetPodStatsRequest, GetPodStatsResponse>(
      std::span<const std::uint8_t>(data, size));
  return 0;
}
