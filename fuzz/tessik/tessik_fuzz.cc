// The pod-agent schema's reader over hostile bytes, for each of its messages. Oracle: what decodes
// re-encodes to bytes of its own size that decode to the same message (same size and text; the
// bytes themselves may differ in the order of map entries, which the text form sorts).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "protocols/tessik/tessik.pb.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tessik fuzz: %s\n", what);
    std::abort();
  }
}

template <class M>
void roundTrip(std::span<const std::uint8_t> input) {
  M first;
  if (first.Unmarshal(input)) return;
  auto [bytes, err] = first.Marshal();
  check(!err, "a decoded message does not encode");
  check(bytes.size() == first.Size(), "size differs from the encoding");
  M second;
  check(!second.Unmarshal(bytes), "the re-encoding does not decode");
  check(second.Size() == bytes.size(), "the re-encoding decodes to another size");
  check(second.String() == first.String(), "text form changed");
  second.XXX_DiscardUnknown();
  auto [trimmed, err2] = second.Marshal();
  check(!err2 && trimmed.size() == second.Size(), "a message without retained fields does not encode");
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
