// protoc as the independent peer: it encodes what we read and decodes what we write, over the same
// .proto files, including a real Pod with the fields that the view reads.
#include <gtest/gtest.h>

#include <string>

#include "protocols/wendle/wendle.pb.h"
#include "test/proto/oracle.h"

namespace wendle {
namespace {

using prototest::ProtocDecode;
using prototest::ProtocEncode;

constexpr const char* kSchema = "protocols/wendle/wendle.proto";

// Beyond the fields the assertions read, this sets labels, a timestamp, a spec and a phase, which
// must survive the round trip. The init container's status has a restart count of 9, so it would
// stand out if it were mixed in with the ordinary containers.
const char* kPodText = R"(pod {
  metadata {
    name: "web-0"
    namespace: "shop"
    uid: "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69"
    labels { key: "app" value: "web" }
    annotations { key: "orlen-system-ephemeral-disk-uuid" value: "5b1f0d3c-9e2a-4c7b-8d6e-1a2b3c4d5e6f" }
    annotations { key: "orlen/enable-vnvme-for-pod" value: "enabled" }
    creationTimestamp { seconds: 1700000000 }
  }
  spec {
    containers { name: "app" image: "registry.local/web:1.2" args: "--port=8080" ports { containerPort: 8080 protocol: "TCP" } }
    containers { name: "sidecar" image: "registry.local/proxy:3" }
    restartPolicy: "Always"
    nodeName: "node-1"
  }
  status {
    phase: "Running"
    containerStatuses { name: "app" ready: true restartCount: 2 image: "registry.local/web:1.2" }
    containerStatuses { name: "sidecar" restartCount: 0 }
    initContainerStatuses { name: "init" restartCount: 9 }
  }
}
)";

// Carries protoc's bytes through Unmarshal, the getters and Marshal. ProtocEncode reports failure
// as text, so an empty string means success.
TEST(Oracle, ReadsWhatProtocEncodes) {
  auto [bytes, err] = ProtocEncode(kSchema, "wendle.AddPodRequest", kPodText);
  ASSERT_EQ(err, "");
  AddPodRequest req;
  ASSERT_FALSE(req.Unmarshal(bytes)) << "bytes from protoc";
  ASSERT_NE(req.GetPod(), nullptr);
  const k8s::Pod& pod = *req.GetPod();
  EXPECT_EQ(pod.Name(), "web-0");
  EXPECT_EQ(pod.Namespace(), "shop");
  EXPECT_EQ(pod.UID(), "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69");
  EXPECT_EQ(pod.Annotations().size(), 2u);
  EXPECT_EQ(pod.Annotations().at("orlen-system-ephemeral-disk-uuid"), "5b1f0d3c-9e2a-4c7b-8d6e-1a2b3c4d5e6f");
  EXPECT_EQ(pod.Annotations().at("orlen/enable-vnvme-for-pod"), "enabled");
  ASSERT_EQ(pod.ContainerStatuses().size(), 2u);  // init containers are not among them
  EXPECT_EQ(pod.ContainerStatuses()[0].Name, "app");
  EXPECT_EQ(pod.ContainerStatuses()[0].RestartCount, 2);
  EXPECT_EQ(pod.ContainerStatuses()[1].Name, "sidecar");
  EXPECT_EQ(pod.ContainerStatuses()[1].RestartCount, 0);
  // Fields that the Pod's view does not expose stay inside the Pod; the request's own leftovers
  // hold only fields unknown at its level.
  EXPECT_TRUE(req.XXX_unrecognized.empty());

  // Written again, the request is byte for byte what protoc made.
  auto [again, err2] = req.Marshal();
  ASSERT_FALSE(err2);
  // Equality of the bytes covers what no getter shows, such as the spec. It holds because the Pod
  // keeps its fields as they came and the request only frames them.
  EXPECT_EQ(again, bytes);

  auto [uidBytes, err3] = ProtocEncode(kSchema, "wendle.RemovePodRequest", R"(pod_uid: "7f3c")");
  ASSERT_EQ(err3, "");
  RemovePodRequest rm;
  ASSERT_FALSE(rm.Unmarshal(uidBytes));
  EXPECT_EQ(rm.PodUid, "7f3c");
}

TEST(Oracle, ProtocDecodesWhatWeWrite) {
  RemovePodRequest rm;
  // The quotes in the value make the text format escape them, which the expected text below spells
  // out.
  rm.PodUid = "uid \"1\"";
  // Tag 2 << 3 | 0 = 0x10 with the value 7. The schema has no field 2 in this message, so protoc
  // prints it by number, as "2: 7", after the named member.
  rm.XXX_unrecognized = {0x10, 0x07};
  auto [bytes, err] = rm.Marshal();
  ASSERT_FALSE(err);
  auto [text, err2] = ProtocDecode(kSchema, "wendle.RemovePodRequest", bytes);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(text, "pod_uid: \"uid \\\"1\\\"\"\n2: 7\n");

  // The Pod is encoded on its own, read into the member and framed by the request, so protoc must
  // find it nested under pod.
  auto [podBytes, err3] = ProtocEncode("k8s.io/api/core/v1/generated.proto", "k8s.io.api.core.v1.Pod",
                                       R"(metadata { name: "p" namespace: "ns" } status { containerStatuses { name: "c" restartCount: 4 } })");
  ASSERT_EQ(err3, "");
  AddPodRequest add;
  add.Pod = std::make_unique<k8s::Pod>();
  ASSERT_FALSE(add.Pod->Unmarshal(podBytes));
  auto [addBytes, err4] = add.Marshal();
  ASSERT_FALSE(err4);
  auto [addText, err5] = ProtocDecode(kSchema, "wendle.AddPodRequest", addBytes);
  ASSERT_EQ(err5, "");
  EXPECT_EQ(addText,
            "pod {\n  metadata {\n    name: \"p\"\n    namespace: \"ns\"\n  }\n  status {\n"
            "    containerStatuses {\n      name: \"c\"\n      restartCount: 4\n    }\n  }\n}\n");

  // Both response types have no fields, so the empty encoding of AddPodResponse serves for either
  // one.
  for (const char* type : {"wendle.AddPodResponse", "wendle.RemovePodResponse"}) {
    auto [empty, err6] = ProtocDecode(kSchema, type, AddPodResponse().Marshal().first);
    EXPECT_EQ(err6, "");
    EXPECT_EQ(empty, "");
  }
}

}  // namespace
}  // namespace wendle
