// Start-up registration and the registered descriptor of the pod-agent schema.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/protoruntime/registry.h"
#include "protocols/schemas/schemas.h"
#include "protocols/tessik/tessik.pb.h"
#include "test/proto/oracle.h"

namespace tessik {
namespace {

// Registration order of the 28 names: the 23 messages in the order of the descriptor below, each
// followed directly by its map entries. Entries of one message stand in alphabetical order, so
// ImageExecParams has ExposedPorts, Labels, Volumes here, while kExpected nests them as
// ExposedPorts, Volumes, Labels. The registration test compares this list by position, so a new
// message has to go in at its place, and the count of 23 in both tests changes with it.
const std::vector<std::string> kTypes = {
    "tessik.SetupPodNetworkRequest",
    "tessik.RunPodRequest",
    "tessik.RunPodRequest.AllocatableEntry",
    "tessik.PersistentVolumeToMount",
    "tessik.ImageConfig",
    "tessik.ImageConfig.ImagesEntry",
    "tessik.ImageInfo",
    "tessik.ImageExecParams",
    "tessik.ImageExecParams.ExposedPortsEntry",
    "tessik.ImageExecParams.LabelsEntry",
    "tessik.ImageExecParams.VolumesEntry",
    "tessik.ImageDiskMountInfo",
    "tessik.SetupPodNetworkResponse",
    "tessik.RunPodResponse",
    "tessik.StopPodRequest",
    "tessik.StopPodResponse",
    "tessik.QueryPodHealthRequest",
    "tessik.QueryPodHealthResponse",
    "tessik.SyncPodResponse",
    "tessik.SyncPodRequest",
    "tessik.FileContent",
    "tessik.IPAddress",
    "tessik.Route",
    "tessik.NetworkConfig",
    "tessik.GetPodStateRequest",
    "tessik.GetPodStateResponse",
    "tessik.GetPodStatsRequest",
    "tessik.GetPodStatsResponse",
};

// Fills the registry and then reads it back from several sides: the order of type names and files,
// the kinds of the map entries, and the factory behind each message name. Other schemas may have
// registered before this one, so the checks look at the tail of the registry rather than at the
// whole.
TEST(Registration, MessagesWithTheirEntriesThenTheDescriptor) {
  // Comes before the lookups because types below is a copy taken once; names registered later
  // would not appear in it.
  schemas::Register();
  auto types = protoruntime::RegisteredTypes();
  // If the first name is missing, find gives end(), the distance on the next line is 0 instead of
  // 28, and the test stops there.
  auto first = std::find(types.begin(), types.end(), kTypes.front());
  // A schema registered after this one lengthens the tail and fails here, before the names are
  // compared. The cast brings the unsigned size() to the signed type of an iterator difference.
  ASSERT_EQ(types.end() - first, static_cast<std::ptrdiff_t>(kTypes.size()));  // the last schema to register
  // Compares by position, so two swapped names fail even though the count is right.
  EXPECT_EQ(std::vector<std::string>(first, types.end()), kTypes);
  EXPECT_EQ(protoruntime::RegisteredFiles().back(), "protocols/tessik/tessik.proto");
  // Compares addresses, not contents: the registry has to hand out the very buffer that
  // FileDescriptorGz() returns, and an equal copy elsewhere would fail. This identity lets the
  // descriptor test below read FileDescriptorGz() directly and still speak for what is registered.
  EXPECT_EQ(protoruntime::FileDescriptor("protocols/tessik/tessik.proto").data(), FileDescriptorGz().data());

  using Kinds = std::pair<std::string, std::string>;
  // The pair holds the key kind, then the value kind. A scalar goes by its schema type name, a
  // message by its full name without the leading dot that type_name carries in kExpected.
  EXPECT_EQ(protoruntime::MapEntryKinds("tessik.RunPodRequest.AllocatableEntry"),
            (Kinds{"string", "k8s.io.apimachinery.pkg.api.resource.Quantity"}));
  // The package stays in the name even for a message of the same schema: tessik.ImageInfo, not
  // ImageInfo.
  EXPECT_EQ(protoruntime::MapEntryKinds("tessik.ImageConfig.ImagesEntry"), (Kinds{"string", "tessik.ImageInfo"}));
  // Of the three maps in ImageExecParams, Labels differs from the other two in its value kind, so
  // confusing it with either shows up as string against bool.
  EXPECT_EQ(protoruntime::MapEntryKinds("tessik.ImageExecParams.ExposedPortsEntry"), (Kinds{"string", "bool"}));
  EXPECT_EQ(protoruntime::MapEntryKinds("tessik.ImageExecParams.LabelsEntry"), (Kinds{"string", "string"}));
  EXPECT_EQ(protoruntime::MapEntryKinds("tessik.ImageExecParams.VolumesEntry"), (Kinds{"string", "bool"}));

  // Each registered message makes records of its own type, whose Descriptor gives its file index.
  int index = 0;
  // Splits the 28 names by the substring Entry: the five map entries must have no factory, the
  // other 23 must have one. A new message with Entry anywhere in its name would be taken for a map
  // entry here and expected to give null.
  for (const std::string& name : kTypes) {
    if (name.find("Entry") != std::string::npos) {
      // A map entry is registered for its kinds, yet cannot be made by name. Streaming the name
      // tells which turn of the loop failed.
      EXPECT_EQ(protoruntime::NewMessage(name), nullptr) << name;
      continue;
    }
    auto m = protoruntime::NewMessage(name);
    // ASSERT rather than EXPECT, since m is dereferenced next. A null ends the whole test,
    // including the names still to come.
    ASSERT_NE(m, nullptr) << name;
    // Catches a factory registered under another message's name: the record would not be null, but
    // it would name itself differently.
    EXPECT_EQ(m->TypeName(), name);
    protoruntime::Bytes none;
    // Empty input is a valid encoding of each of these messages, because the schema has no
    // required field: every label in kExpected is optional or repeated. Unmarshal's result
    // converts to true on error, hence ASSERT_FALSE.
    ASSERT_FALSE(m->Unmarshal(none));
    ++index;
  }
  // 28 names less five map entries. The descriptor test expects the same 23 top-level message
  // records, since map entries are nested inside their messages there.
  EXPECT_EQ(index, 23);
}

// The descriptor as protoc describes the schema, in the schema's message order.
const char* kExpected = R"(
name: "protocols/tessik/tessik.proto"
package: "tessik"
dependency: "k8s.io/api/core/v1/generated.proto"
dependency: "k8s.io/api/authentication/v1/generated.proto"
dependency: "k8s.io/apimachinery/pkg/api/resource/generated.proto"
dependency: "protocols/podstats/generated.proto"
message_type {
  name: "SetupPodNetworkRequest"
  field { name: "pod" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Pod" json_name: "pod" }
  field { name: "network_configs" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.NetworkConfig" json_name: "networkConfigs" }
}
message_type {
  name: "RunPodRequest"
  field { name: "pod" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Pod" json_name: "pod" }
  field { name: "ephemeral_disk_uuid" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "ephemeralDiskUuid" }
  field { name: "config_maps" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.ConfigMap" json_name: "configMaps" }
  field { name: "secrets" number: 4 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Secret" json_name: "secrets" }
  field { name: "image_config" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".tessik.ImageConfig" json_name: "imageConfig" }
  field { name: "network_configs" number: 6 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.NetworkConfig" json_name: "networkConfigs" }
  field { name: "p_vs" number: 7 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.PersistentVolumeToMount" json_name: "pVs" }
  field { name: "allocatable" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.RunPodRequest.AllocatableEntry" json_name: "allocatable" }
  field { name: "token_requests" number: 9 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.authentication.v1.TokenRequest" json_name: "tokenRequests" }
  field { name: "dns_config" number: 10 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.PodDNSConfig" json_name: "dnsConfig" }
  field { name: "services" number: 11 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Service" json_name: "services" }
  field { name: "files_to_sync" number: 12 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.FileContent" json_name: "filesToSync" }
  nested_type {
    name: "AllocatableEntry"
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.apimachinery.pkg.api.resource.Quantity" json_name: "value" }
    options { map_entry: true }
  }
}
message_type {
  name: "PersistentVolumeToMount"
  field { name: "p_v" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.PersistentVolume" json_name: "pV" }
  field { name: "p_v_c" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.PersistentVolumeClaim" json_name: "pVC" }
  field { name: "device_path" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "devicePath" }
}
message_type {
  name: "ImageConfig"
  field { name: "images" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.ImageConfig.ImagesEntry" json_name: "images" }
  field { name: "image_disk_mounts" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.ImageDiskMountInfo" json_name: "imageDiskMounts" }
  nested_type {
    name: "ImagesEntry"
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".tessik.ImageInfo" json_name: "value" }
    options { map_entry: true }
  }
}
message_type {
  name: "ImageInfo"
  field { name: "metadata_path" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "metadataPath" }
  field { name: "exec_params" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".tessik.ImageExecParams" json_name: "execParams" }
}
message_type {
  name: "ImageExecParams"
  field { name: "User" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "User" }
  field { name: "ExposedPorts" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.ImageExecParams.ExposedPortsEntry" json_name: "ExposedPorts" }
  field { name: "Env" number: 3 label: LABEL_REPEATED type: TYPE_STRING json_name: "Env" }
  field { name: "Entrypoint" number: 4 label: LABEL_REPEATED type: TYPE_STRING json_name: "Entrypoint" }
  field { name: "Cmd" number: 5 label: LABEL_REPEATED type: TYPE_STRING json_name: "Cmd" }
  field { name: "Volumes" number: 6 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.ImageExecParams.VolumesEntry" json_name: "Volumes" }
  field { name: "WorkingDir" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "WorkingDir" }
  field { name: "Labels" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.ImageExecParams.LabelsEntry" json_name: "Labels" }
  field { name: "StopSignal" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "StopSignal" }
  nested_type {
    name: "ExposedPortsEntry"
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL json_name: "value" }
    options { map_entry: true }
  }
  nested_type {
    name: "VolumesEntry"
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL json_name: "value" }
    options { map_entry: true }
  }
  nested_type {
    name: "LabelsEntry"
    field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
    field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "value" }
    options { map_entry: true }
  }
}
message_type {
  name: "ImageDiskMountInfo"
  field { name: "image_disk_uuid" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "imageDiskUuid" }
  field { name: "mount_path" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "mountPath" }
  field { name: "fstype" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "fstype" }
  field { name: "options" number: 4 label: LABEL_REPEATED type: TYPE_STRING json_name: "options" }
  field { name: "name" number: 5 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "name" }
}
message_type {
  name: "SetupPodNetworkResponse"
  field { name: "i_p_addresses" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.IPAddress" json_name: "iPAddresses" }
}
message_type { name: "RunPodResponse" }
message_type {
  name: "StopPodRequest"
  field { name: "deletion_gp_secs" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 json_name: "deletionGpSecs" }
}
message_type { name: "StopPodResponse" }
message_type { name: "QueryPodHealthRequest" }
message_type {
  name: "QueryPodHealthResponse"
  field { name: "podstatus" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.PodStatus" json_name: "podstatus" }
  field { name: "events" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Event" json_name: "events" }
  field { name: "updated_p_v_cs" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.PersistentVolumeClaim" json_name: "updatedPVCs" }
}
message_type { name: "SyncPodResponse" }
message_type {
  name: "SyncPodRequest"
  field { name: "pod" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Pod" json_name: "pod" }
  field { name: "config_maps" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.ConfigMap" json_name: "configMaps" }
  field { name: "secrets" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Secret" json_name: "secrets" }
  field { name: "token_requests" number: 4 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.authentication.v1.TokenRequest" json_name: "tokenRequests" }
  field { name: "image_config" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".tessik.ImageConfig" json_name: "imageConfig" }
  field { name: "p_vs" number: 6 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.PersistentVolumeToMount" json_name: "pVs" }
  field { name: "services" number: 7 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Service" json_name: "services" }
  field { name: "files_to_sync" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.FileContent" json_name: "filesToSync" }
}
message_type {
  name: "FileContent"
  field { name: "path" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "path" }
  field { name: "content" number: 2 label: LABEL_OPTIONAL type: TYPE_BYTES json_name: "content" }
}
message_type {
  name: "IPAddress"
  field { name: "address" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "address" }
  field { name: "mask" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "mask" }
}
message_type {
  name: "Route"
  field { name: "dest" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "dest" }
  field { name: "gateway" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "gateway" }
  field { name: "source" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "source" }
  field { name: "scope" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT32 json_name: "scope" }
  field { name: "gateway_m_a_c" number: 5 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "gatewayMAC" }
}
message_type {
  name: "NetworkConfig"
  field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "name" }
  field { name: "m_a_c_address" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "mACAddress" }
  field { name: "i_p_addresses" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.IPAddress" json_name: "iPAddresses" }
  field { name: "m_t_u" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 json_name: "mTU" }
  field { name: "routes" number: 5 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".tessik.Route" json_name: "routes" }
  field { name: "use_d_h_c_p" number: 6 label: LABEL_OPTIONAL type: TYPE_BOOL json_name: "useDHCP" }
  field { name: "unconfigured" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL json_name: "unconfigured" }
  field { name: "do_net_check" number: 8 label: LABEL_OPTIONAL type: TYPE_BOOL json_name: "doNetCheck" }
}
message_type { name: "GetPodStateRequest" }
message_type {
  name: "GetPodStateResponse"
  field { name: "pod" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Pod" json_name: "pod" }
  field { name: "image_config" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".tessik.ImageConfig" json_name: "imageConfig" }
}
message_type { name: "GetPodStatsRequest" }
message_type {
  name: "GetPodStatsResponse"
  field { name: "stats" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".podstats.PodStats" json_name: "stats" }
}
service {
  name: "TessikAgentService"
  method { name: "SetupPodNetwork" input_type: ".tessik.SetupPodNetworkRequest" output_type: ".tessik.SetupPodNetworkResponse" }
  method { name: "RunPod" input_type: ".tessik.RunPodRequest" output_type: ".tessik.RunPodResponse" }
  method { name: "StopPod" input_type: ".tessik.StopPodRequest" output_type: ".tessik.StopPodResponse" }
  method { name: "QueryPodHealth" input_type: ".tessik.QueryPodHealthRequest" output_type: ".tessik.QueryPodHealthResponse" }
  method { name: "SyncPod" input_type: ".tessik.SyncPodRequest" output_type: ".tessik.SyncPodResponse" }
  method { name: "GetPodState" input_type: ".tessik.GetPodStateRequest" output_type: ".tessik.GetPodStateResponse" }
  method { name: "GetPodStats" input_type: ".tessik.GetPodStatsRequest" output_type: ".tessik.GetPodStatsResponse" }
}
)";

// Checks the descriptor in two forms: the raw bytes for field order, options and total size, and
// the parsed message for a readable difference. The options are taken apart first, because
// kExpected leaves them out and both comparisons at the end rest on their having been checked.
TEST(Descriptor, HoldsExactlyTheSchemaInOrder) {
  // Kept as bytes, since parsing and writing the descriptor again could lose the order in which
  // its fields were laid down.
  std::string raw = prototest::Gunzip(FileDescriptorGz());
  // name, package, four imports, 23 messages, the service, the options; no syntax marker (proto2).
  std::vector<std::uint64_t> top = {1, 2, 3, 3, 3, 3};
  // Inserts 23 copies of the value 4, the field number of message_type; the count comes before the
  // value. With the six numbers ahead of them and the two that follow, the list has 31 numbers,
  // one for each record in raw.
  top.insert(top.end(), 23, 4);
  top.push_back(6);
  // The options have to be the last record. The prefix comparison at the end works because
  // everything before them is described by kExpected.
  top.push_back(8);
  std::string options;
  // Besides listing the numbers, this call puts the content of field 8 into options, without its
  // tag and length; the size sum at the end adds those back.
  EXPECT_EQ(prototest::FieldNumbers(raw, 8, &options), top);
  // The generator's options (no stable writer, 63019), then the package path.
  std::string path;
  // The order is that of the wire: 11 comes last although it is the smallest number. A parser
  // accepts fields in any order, so this shows in the bytes and not in the parsed message. The
  // call also fills path from field 11.
  EXPECT_EQ(prototest::FieldNumbers(options, 11, &path), (std::vector<std::uint64_t>{63017, 63018, 63020, 11}));
  EXPECT_EQ(path, "protocols/tessik");
  // Three records of four bytes, each a three-byte tag for one of the numbers above and then the
  // value 1. For 63017 the tag is 63017 * 8 = 504136, too large for two varint bytes, which end at
  // 16383. The list of field numbers says nothing about values, so a 0 in place of a 1 is caught
  // here.
  EXPECT_EQ(options.substr(0, 12), std::string("\xc8\xe2\x1e\x01\xd0\xe2\x1e\x01\xe0\xe2\x1e\x01", 12));

  google::protobuf::FileDescriptorProto expected;
  // A typo in the text fails the parse. Going on with a half-filled expected would bury that cause
  // under a long list of differences.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kExpected, &expected));
  google::protobuf::FileDescriptorProto got;
  ASSERT_TRUE(got.ParseFromString(raw));
  // Without this, Compare would report the options as a difference, since kExpected has none. The
  // copy in raw stays whole for the byte checks below.
  got.clear_options();
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  // Has to be set before Compare, which writes its findings into diff. By default repeated fields
  // are compared as ordered lists, so swapped messages or fields count as different, and so does a
  // field set to its default against one left unset.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(expected, got)) << diff;
  // Byte for byte, but for the options checked above.
  std::string head = expected.SerializeAsString();
  // Compare cannot see how fields lie on the wire; this can. The library writes name, package,
  // dependencies, messages and service by ascending number, 1, 2, 3, 4, 6, which is the order
  // checked in top. If raw is shorter than head, substr returns what there is and the comparison
  // fails.
  EXPECT_EQ(raw.substr(0, head.size()), head);
  // Leaves no room for stray bytes. The options record adds one tag byte and a length of one byte,
  // or two from 128 on. Here options holds 12 bytes of flags plus 2 + 16 for the path, 30 in all,
  // so raw must be 32 bytes longer than head.
  EXPECT_EQ(raw.size(), head.size() + 2 + options.size() + (options.size() >= 128 ? 1 : 0));
}

}  // namespace
}  // namespace tessik
