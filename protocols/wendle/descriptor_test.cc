// Start-up registration and the registered descriptor of the log service schema.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/protoruntime/registry.h"
#include "protocols/schemas/schemas.h"
#include "protocols/wendle/wendle.pb.h"
#include "test/proto/oracle.h"

namespace wendle {
namespace {

TEST(Registration, TypesThenDescriptorFirstStays) {
  schemas::Register();
  schemas::Register();  // once per process: a second call changes nothing
  // The log service's types right after the pod statistics schema's (the last of which is
  // VolumeStats), its descriptor after that schema's.
  std::vector<std::string> expected = {"podstats.VolumeStats", "wendle.AddPodRequest", "wendle.AddPodResponse",
                                       "wendle.RemovePodRequest", "wendle.RemovePodResponse"};
  auto types = protoruntime::RegisteredTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "k8s.io.api.core.v1.Pod");
  auto first = std::find(types.begin(), types.end(), expected.front());
  ASSERT_LE(first + static_cast<std::ptrdiff_t>(expected.size()), types.end());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
  auto files = protoruntime::RegisteredFiles();
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 2),
            (std::vector<std::string>{"protocols/podstats/generated.proto", "protocols/wendle/wendle.proto"}));
  EXPECT_EQ(protoruntime::FileDescriptor("protocols/wendle/wendle.proto").data(), FileDescriptorGz().data());

  // A later registration under a taken name is ignored.
  protoruntime::RegisterType("wendle.AddPodRequest", [] { return std::unique_ptr<protoruntime::Message>(new RemovePodRequest); });
  EXPECT_EQ(protoruntime::NewMessage("wendle.AddPodRequest")->TypeName(), "wendle.AddPodRequest");
  EXPECT_EQ(protoruntime::NewMessage("wendle.Missing"), nullptr);
}

TEST(Descriptor, HoldsExactlyTheSchemaInOrder) {
  std::string raw = prototest::Gunzip(FileDescriptorGz());
  // name, package, the import, four messages, the service, the options, the syntax.
  std::string options;
  EXPECT_EQ(prototest::FieldNumbers(raw, 8, &options), (std::vector<std::uint64_t>{1, 2, 3, 4, 4, 4, 4, 6, 8, 12}));
  // The generator's options first, then the module path.
  std::string modulePath;
  EXPECT_EQ(prototest::FieldNumbers(options, 11, &modulePath), (std::vector<std::uint64_t>{63017, 63018, 63020, 11}));
  EXPECT_EQ(modulePath, "protocols/wendle");
  EXPECT_EQ(options.substr(0, 12), std::string("\xc8\xe2\x1e\x01\xd0\xe2\x1e\x01\xe0\xe2\x1e\x01", 12));

  google::protobuf::FileDescriptorProto expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    name: "protocols/wendle/wendle.proto"
    package: "wendle"
    dependency: "k8s.io/api/core/v1/generated.proto"
    message_type {
      name: "AddPodRequest"
      field { name: "pod" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".k8s.io.api.core.v1.Pod" json_name: "pod" }
    }
    message_type { name: "AddPodResponse" }
    message_type {
      name: "RemovePodRequest"
      field { name: "pod_uid" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "podUid" }
    }
    message_type { name: "RemovePodResponse" }
    service {
      name: "WendleService"
      method { name: "AddPod" input_type: ".wendle.AddPodRequest" output_type: ".wendle.AddPodResponse" }
      method { name: "RemovePod" input_type: ".wendle.RemovePodRequest" output_type: ".wendle.RemovePodResponse" }
    }
    syntax: "proto3"
  )", &expected));
  // Byte for byte, but for the options (checked above), whose unnamed generator options a
  // re-serialisation would move behind option 11.
  std::string head = expected.SerializeAsString();
  std::string syntaxField = "\x62\x06proto3";
  std::string optionsField = "\x42" + std::string(1, static_cast<char>(options.size())) + options;
  ASSERT_LT(options.size(), 128u);
  EXPECT_EQ(raw, head.substr(0, head.size() - syntaxField.size()) + optionsField + syntaxField);
}

}  // namespace
}  // namespace wendle
