// The log service schema's reader over the host side's bytes, for each of its four messages.
// Oracle: what decodes re-encodes to bytes of its own size that decode to the same message (the
// same bytes again, the same text, the same Pod view).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "protocols/wendle/wendle.pb.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wendle fuzz: %s\n", what);
    std::abort();
  }
}

void samePod(const k8s::Pod* a, const k8s::Pod* b) {
  check((a == nullptr) == (b == nullptr), "pod presence changed");
  if (!a) return;
  check(a->Name() == b->Name() && a->Namespace() == b->Namespace() && a->UID() == b->UID(), "pod metadata changed");
  check(a->Annotations() == b->Annotations(), "pod annotations changed");
  check(a->ContainerStatuses().size() == b->ContainerStatuses().size(), "container statuses changed");
  for (std::size_t i = 0; i < a->ContainerStatuses().size(); ++i) {
    check(a->ContainerStatuses()[i].Name == b->ContainerStatuses()[i].Name &&
              a->ContainerStatuses()[i].RestartCount == b->ContainerStatuses()[i].RestartCount,
          "container status changed");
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
  auto [again, err2] = second.Marshal();
  check(!err2 && again == bytes, "decode-encode is not stable");
  check(second.String() == first.String(), "text form changed");
  if constexpr (std::is_same_v<M, wendle::AddPodRequest>) samePod(first.GetPod(), second.GetPod());
  if constexpr (std::is_same_v<M, wendle::RemovePodRequest>) check(first.PodUid == second.PodUid, "pod_uid changed");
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
