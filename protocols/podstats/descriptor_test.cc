// Start-up registration and the registered descriptor of the pod statistics schema.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/protoruntime/registry.h"
#include "protocols/podstats/generated.pb.h"
#include "protocols/schemas/schemas.h"
#include "test/proto/oracle.h"

namespace podstats {
namespace {

namespace pb = google::protobuf;

// In the order of the messages in the descriptor, which is byte order, so CPUStats comes before
// ContainerStats. The position is the message's index: PodStats is 10, UserDefinedMetricDescriptor
// 17 and VolumeStats 19, numbers the tests below use directly.
const std::vector<std::string> kMessages = {
    "AcceleratorStats", "CPUStats",     "ContainerStats", "FsStats",           "InterfaceStats",
    "MemoryStats",      "NetworkStats", "NodeStats",      "PVCReference",      "PodReference",
    "PodStats",         "ProcessStats", "RlimitStats",    "RuntimeStats",      "Summary",
    "SwapStats",        "UserDefinedMetric", "UserDefinedMetricDescriptor", "VolumeHealthStats", "VolumeStats"};

TEST(Registration, TypesInSchemaOrderThenTheDescriptor) {
  // Registration has to come before the registry is queried below.
  schemas::Register();
  std::vector<std::string> expected;
  for (const auto& m : kMessages) {
    expected.push_back("podstats." + m);
    // The entry type generated for the Labels map is registered straight after the message that
    // holds it, which makes 21 names from 20 messages.
    if (m == "UserDefinedMetricDescriptor") expected.push_back("podstats.UserDefinedMetricDescriptor.LabelsEntry");
  }
  auto types = protoruntime::RegisteredTypes();
  // Right after the Kubernetes objects: the statistics schema registers before the others.
  auto first = std::find(types.begin(), types.end(), expected.front());
  ASSERT_NE(first, types.end());
  EXPECT_EQ(first - types.begin(), 1);
  // Makes sure the range copied in the next check does not run past the end of the registered
  // types.
  ASSERT_LE(first + static_cast<std::ptrdiff_t>(expected.size()), types.end());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(protoruntime::RegisteredFiles().front(), "protocols/podstats/generated.proto");
  // Compares addresses, not contents: the registry must hand out the very bytes FileDescriptorGz
  // returns, without a copy.
  EXPECT_EQ(protoruntime::FileDescriptor(kFileName).data(), FileDescriptorGz().data());
  EXPECT_EQ(protoruntime::NewMessage("podstats.PodStats")->TypeName(), "podstats.PodStats");
  EXPECT_EQ(protoruntime::MapEntryKinds("podstats.UserDefinedMetricDescriptor.LabelsEntry"),
            (std::pair<std::string, std::string>{"string", "string"}));

  // Descriptor gives the compressed descriptor and the message's index in the file.
  EXPECT_EQ(PodStats().Descriptor().second, std::vector<int>{10});
  EXPECT_EQ(AcceleratorStats().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(VolumeStats().Descriptor().second, std::vector<int>{19});
  EXPECT_EQ(Summary().Descriptor().first.data(), FileDescriptorGz().data());
}

// The top-level fields of an encoding as (number, wire type, value or body).
struct RawField {
  std::uint64_t number;
  std::string body;  // of a length-delimited field; a varint's value in decimal
};
// Parsing into an UnknownFieldSet needs no schema and keeps the fields in wire order, which a
// typed message would not show. Fields that are not length-delimited are taken to be varints, so
// the input must hold no fixed-width fields or groups.
std::vector<RawField> rawFields(const std::string& enc) {
  std::vector<RawField> out;
  pb::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(enc));
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    out.push_back({static_cast<std::uint64_t>(f.number()),
                   f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED ? f.length_delimited() : std::to_string(f.varint())});
  }
  return out;
}

TEST(Descriptor, TheSchemaWithTheGeneratorOptionsInOrder) {
  const std::string raw = prototest::Gunzip(FileDescriptorGz());
  std::vector<std::uint64_t> numbers;
  std::string options;
  for (const auto& f : rawFields(raw)) {
    numbers.push_back(f.number);
    // Field 8 of a FileDescriptorProto is its options; the body is kept for a second pass.
    if (f.number == 8) options = f.body;
  }
  // Name, package, the two imports, 20 messages, the options; no syntax marker.
  std::vector<std::uint64_t> expectedNumbers = {1, 2, 3, 3};
  expectedNumbers.insert(expectedNumbers.end(), 20, 4);
  expectedNumbers.push_back(8);
  EXPECT_EQ(numbers, expectedNumbers);

  std::vector<std::pair<std::uint64_t, std::string>> fileOptions;
  for (const auto& f : rawFields(options)) fileOptions.emplace_back(f.number, f.body);
  // The order matters as well as the values: field 11, the Go package, stands after the 630xx
  // numbers although it is smaller.
  EXPECT_EQ(fileOptions, (std::vector<std::pair<std::uint64_t, std::string>>{
                             {63001, "0"}, {63002, "0"}, {63003, "0"}, {63008, "1"}, {63017, "1"}, {63018, "1"},
                             {63019, "1"}, {63020, "1"}, {63026, "0"}, {11, "protocols/podstats"}}));

  pb::FileDescriptorProto ours;
  ASSERT_TRUE(ours.ParseFromString(raw));
  EXPECT_EQ(ours.name(), "protocols/podstats/generated.proto");
  EXPECT_EQ(ours.package(), "podstats");
  EXPECT_EQ(std::vector<std::string>(ours.dependency().begin(), ours.dependency().end()),
            (std::vector<std::string>{"tools/protoc-gen-agent/options.proto",
                                      "k8s.io/apimachinery/pkg/apis/meta/v1/generated.proto"}));
  // Must hold before the loop and the fixed indexes further down reach into the message list.
  ASSERT_EQ(ours.message_type_size(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ours.message_type(i).name(), kMessages[static_cast<std::size_t>(i)]);

  // Field options: 65001 false on members held by value and on every list and map, then 65004 (the
  // member name) on every field, then 65007 on the descriptor's type alone.
  for (const auto& m : ours.message_type()) {
    for (const auto& f : m.field()) {
      SCOPED_TRACE(m.name() + "." + f.name());
      // The options are serialized again so that rawFields can list their numbers in order.
      std::string enc = f.options().SerializeAsString();
      std::vector<std::uint64_t> optionNumbers;
      std::string member;
      for (const auto& o : rawFields(enc)) {
        optionNumbers.push_back(o.number);
        if (o.number == 65001) {
          EXPECT_EQ(o.body, "0");
        }
        if (o.number == 65004) member = o.body;
      }
      // Works out from the schema which fields must carry 65001. Repeated fields, strings, bools
      // and doubles do by type; the rest is named one by one, as an unsigned counter is held by
      // value in AcceleratorStats but optional elsewhere. PodStats.podRef thus expects 65001 and
      // 65004, while an optional counter expects 65004 alone.
      bool byValue = f.label() == pb::FieldDescriptorProto::LABEL_REPEATED ||
                     f.type() == pb::FieldDescriptorProto::TYPE_STRING || f.type() == pb::FieldDescriptorProto::TYPE_BOOL ||
                     f.type() == pb::FieldDescriptorProto::TYPE_DOUBLE ||
                     (m.name() == "AcceleratorStats" && f.type() == pb::FieldDescriptorProto::TYPE_UINT64) ||
                     f.type_name() == ".k8s.io.apimachinery.pkg.apis.meta.v1.Time" ||
                     (m.name() == "PodStats" && f.name() == "podRef") ||
                     (m.name() == "VolumeStats" && f.name() == "fsStats") || (m.name() == "Summary" && f.name() == "node") ||
                     (m.name() == "NetworkStats" && f.name() == "interfaceStats") ||
                     (m.name() == "UserDefinedMetric" && f.name() == "userDefinedMetricDescriptor");
      std::vector<std::uint64_t> expected;
      if (byValue) expected.push_back(65001);
      expected.push_back(65004);
      if (m.name() == "UserDefinedMetricDescriptor" && f.name() == "type") expected.push_back(65007);
      EXPECT_EQ(optionNumbers, expected);
      EXPECT_FALSE(member.empty());
    }
  }
  const auto& labels = ours.message_type(17).nested_type(0);
  EXPECT_EQ(labels.name(), "LabelsEntry");
  // This mark is what makes a nested message a map entry. Its key and value fields carry no
  // options of their own.
  EXPECT_TRUE(labels.options().map_entry());
  for (const auto& f : labels.field()) EXPECT_FALSE(f.has_options());
  EXPECT_EQ(ours.message_type(10).field(8).json_name(), "processStats");
  EXPECT_EQ(ours.message_type(11).field(0).json_name(), "processCount");
  // The second option of PodStats' seventh field: 65001 comes first, then 65004 with the member
  // name. It is read as an unknown field by position, so it depends on the order checked above.
  EXPECT_EQ(ours.message_type(10).field(6).options().unknown_fields().field(1).length_delimited(), "VolumeStats");

  // Everything but the options is what protoc itself makes of the schema file.
  pb::compiler::DiskSourceTree tree;
  // All three directories are mapped to the root of the import path and searched in this order.
  // The first two are relative, so the test has to run from the directory that contains
  // protocols/.
  tree.MapPath("", ".");
  tree.MapPath("", "protocols/k8s");
  tree.MapPath("", "/usr/include");
  // No error collector is given, so a schema that does not parse shows up just as a null result
  // from Import.
  pb::compiler::Importer importer(&tree, nullptr);
  const pb::FileDescriptor* file = importer.Import("protocols/podstats/generated.proto");
  ASSERT_NE(file, nullptr);
  pb::FileDescriptorProto theirs;
  file->CopyTo(&theirs);
  // CopyTo leaves the JSON names out, but the registered descriptor has them, so they are filled
  // in separately or the two would differ.
  file->CopyJsonNameTo(&theirs);
  // Clears the options of the file and of the top-level messages' fields, where the generator's
  // own options are. Those of nested messages stay, so the map entry mark is still compared.
  auto stripOptions = [](pb::FileDescriptorProto& p) {
    p.clear_options();
    for (auto& m : *p.mutable_message_type()) {
      for (auto& f : *m.mutable_field()) f.clear_options();
    }
  };
  stripOptions(ours);
  stripOptions(theirs);
  // Comparing the printed form lets a mismatch show up as readable text.
  EXPECT_EQ(ours.DebugString(), theirs.DebugString());
}

}  // namespace
}  // namespace podstats
