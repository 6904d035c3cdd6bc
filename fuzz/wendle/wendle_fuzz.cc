// The log service schema's reader over the host side's bytes, for each of its four messages.
// Oracle: what decodes re-encodes to bytes of its own size that decode to the same message (the
// same bytes again, the same text, the same Pod view).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/roundtrip.h"
#include "protocols/wendle/wendle.pb.h"

namespace {

using fuzzcheck::Check;

void samePod(const k8s::Pod* a, const k8s::Pod* b) {
  Check((a == nullptr) == (b == nullptr), "pod presence changed");
  if (!a) return;
  Check(a->Name() == b->Name() && a->Namespace() == b->Namespace() && a->UID() == b->UID(), "pod metadata changed");
  Check(a->Annotations() == b->Annotations(), "pod annotations changed");
  Check(a->ContainerStatuses().size() == b->ContainerStatuses().size(), "container statuses changed");
  for (std::size_t i = 0; i < a->ContainerStatuses().size(); ++i) {
    Check(a->ContainerStatuses()[i].Name == b->ContainerStatuses()[i].Name &&
              a->ContainerStatuses()[i].RestartCount == b->ContainerStatuses()[i].RestartCount,
          "container status changed");
  }
}

template <class M>
void roundTrip(std::span<const std::uint8_t> input) {
  M first, second;
  protoruntime::Bytes bytes;
  if (!fuzzcheck::RoundTrip(input, first, second, bytes)) return;
  auto [again, err2] = second.Marshal();
  Check(!err2 && again == bytes, "decode-encode is not stable");
  if constexpr (std::is_same_v<M, wendle::AddPodRequest>) samePod(first.GetPod(), second.GetPod());
  if constexpr (std::is_same_v<M, wendle::RemovePodRequest>) Check(first.PodUid == second.PodUid, "pod_uid changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  roundTrip<wendle::AddPodRequest>(input);
  roundTrip<wendle::AddPodResponse>(input);
  roundTrip<wendle::RemovePodRequest>(input);
  roundTrip<wendle::RemovePodResponse>(input);
  return 0;
}
