// Start-up registration and the registered descriptor of the log service schema.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pkg/protoruntime/registry.h"
#include "pkg/protoruntime/wire.h"
#include "protocols/schemas/schemas.h"
#include "protocols/wendle/wendle.pb.h"

namespace wendle {
namespace {

// Unpacks a gzip stream in a single inflate call. Window bits of 15 + 16 make zlib expect a gzip
// wrapper instead of its own. With Z_FINISH that one call must reach the end of the stream, so the
// result has to fit the 64 KiB buffer; a longer one yields another code and fails the expectation.
std::string gunzip(std::span<const std::uint8_t> gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Field numbers of the top-level fields of an encoding, in order, and the bytes of those numbered n.
std::vector<std::uint64_t> fieldNumbers(const std::string& enc, int n = -1, std::string* bytesOfN = nullptr) {
  std::vector<std::uint64_t> numbers;
  std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size());
  std::size_t i = 0;
  while (i < d.size()) {
    // ReadVarint moves i past the tag, but skipWendle needs the field from its tag on, so the
    // start is kept.
    std::size_t start = i;
    std::uint64_t tag = 0;
    EXPECT_FALSE(protoruntime::ReadVarint(d, i, tag, errIntegerOverflow));
    numbers.push_back(tag >> 3);
    auto [len, err] = skipWendle(d.subspan(start));
    EXPECT_FALSE(err);
    // body begins as a copy of i, just past the tag, and is moved on to the first payload byte. If
    // n occurs more than once, the last one's bytes remain.
    if (static_cast<int>(tag >> 3) == n && bytesOfN) {
      std::size_t body = i, end = 0;
      EXPECT_FALSE(protoruntime::ReadLengthDelimited(d, body, end, {errNegativeLength, errIntegerOverflow, errUnexpectedGroupEnd}));
      bytesOfN->assign(enc, body, end - body);
    }
    // len covers tag and payload, so it counts from start: for 0A 01 61 at offset 0 it is 3, and
    // the next field begins at 3.
    i = start + static_cast<std::size_t>(len);
  }
  return numbers;
}

TEST(Registration, TypesThenDescriptorFirstStays) {
  schemas::Register();
  schemas::Register();  // once per process: a second call changes nothing
  std::vector<std::string> expected = {"k8s.io.api.core.v1.Pod", "wendle.AddPodRequest", "wendle.AddPodResponse",
                                       "wendle.RemovePodRequest", "wendle.RemovePodResponse"};
  auto types = protoruntime::RegisteredTypes();
  // Guards the begin() + 5 below. Only the first five names are compared, so further types may
  // follow them.
  ASSERT_GE(types.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5), expected);
  EXPECT_EQ(protoruntime::RegisteredFiles(), std::vector<std::string>{"protocols/wendle/wendle.proto"});
  // Comparing addresses shows that the registry hands out the very array FileDescriptorGz()
  // returns, not a copy with equal bytes.
  EXPECT_EQ(protoruntime::FileDescriptor("protocols/wendle/wendle.proto").data(), FileDescriptorGz().data());

  // A later registration under a taken name is ignored.
  protoruntime::RegisterType("wendle.AddPodRequest", [] { return std::unique_ptr<protoruntime::Message>(new RemovePodRequest); });
  // The ignored factory builds a RemovePodRequest, so a replaced entry would show in TypeName().
  EXPECT_EQ(protoruntime::NewMessage("wendle.AddPodRequest")->TypeName(), "wendle.AddPodRequest");
  EXPECT_EQ(protoruntime::NewMessage("wendle.Missing"), nullptr);
}

TEST(Descriptor, HoldsExactlyTheSchemaInOrder) {
  std::string raw = gunzip(FileDescriptorGz());
  // name, package, the import, four messages, the service, the options, the syntax.
  std::string options;
  EXPECT_EQ(fieldNumbers(raw, 8, &options), (std::vector<std::uint64_t>{1, 2, 3, 4, 4, 4, 4, 6, 8, 12}));
  // The generator's options first, then the module path.
  std::string modulePath;
  EXPECT_EQ(fieldNumbers(options, 11, &modulePath), (std::vector<std::uint64_t>{63017, 63018, 63020, 11}));
  EXPECT_EQ(modulePath, "protocols/wendle");
  // Three fields, each a three-byte tag and the value 1. For 63017 the tag is 63017 << 3 = 504136,
  // written as the varint C8 E2 1E.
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
  // Tag 12 << 3 | 2 = 0x62, length 6, then the text.
  std::string syntaxField = "\x62\x06proto3";
  // Tag 8 << 3 | 2 = 0x42, then the length in one byte, which is a valid varint only below 128;
  // hence the assertion that follows.
  std::string optionsField = "\x42" + std::string(1, static_cast<char>(options.size())) + options;
  ASSERT_LT(options.size(), 128u);
  // Syntax has the highest field number here and so ends the serialised head. Its 8 bytes are cut
  // off, the options are put in, and syntax is added again.
  EXPECT_EQ(raw, head.substr(0, head.size() - syntaxField.size()) + optionsField + syntaxField);
}

}  // namespace
}  // namespace wendle
