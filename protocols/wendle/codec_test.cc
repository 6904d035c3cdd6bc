// The log service's messages against fixed bytes: encoding, reading, merging, every reader error.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/protoruntime/generic.h"
#include "pkg/protoruntime/registry.h"
#include "protocols/schemas/schemas.h"
#include "protocols/wendle/wendle.pb.h"
#include "test/proto/oracle.h"

namespace wendle {
namespace {

using prototest::Hex;
using prototest::ToHex;

std::unique_ptr<protoruntime::Message> fresh(const std::string& name) {
  schemas::Register();
  auto m = protoruntime::NewMessage("wendle." + name);
  EXPECT_NE(m, nullptr) << name;
  return m;
}

std::string encode(const protoruntime::Message& m) {
  protoruntime::Bytes out;
  EXPECT_FALSE(protoruntime::Marshal(m, out));
  EXPECT_EQ(out.size(), m.Size());
  return ToHex(out);
}

// Varint bytes of v, for tags that the table cannot spell by hand.
std::string varintHex(std::uint64_t v) {
  protoruntime::Bytes b(10);
  std::size_t n = sovWendle(v);
  encodeVarintWendle(b, n, v);
  b.resize(n);
  return ToHex(b);
}

// Input read into a fresh message, then written again.
struct RoundTrip {
  const char* message;
  std::string input;
  std::string output;  // what the writer gives back
  std::string text;    // String()
};

TEST(Codec, ReadsAndWritesBack) {
  const RoundTrip cases[] = {
      {"RemovePodRequest", "", "", ""},
      {"AddPodRequest", "", "", ""},
      {"AddPodResponse", "", "", ""},
      {"RemovePodResponse", "", "", ""},
      {"RemovePodRequest", "0A 03 61 62 63", "0A 03 61 62 63", R"(pod_uid:"abc" )"},
      {"RemovePodRequest", "0A 03 61 62 63 10 01", "0A 03 61 62 63 10 01", R"(pod_uid:"abc" 2:1 )"},
      // Retained fields go after the named members, even when they arrived first.
      {"RemovePodRequest", "10 01 0A 01 78", "0A 01 78 10 01", R"(pod_uid:"x" 2:1 )"},
      // Of two pod_uid fields the last stays; bytes are not checked for UTF-8.
      {"RemovePodRequest", "0A 01 61 0A 02 FF FE", "0A 02 FF FE", R"(pod_uid:"\377\376" )"},
      // An empty Pod is still written.
      {"AddPodRequest", "0A 00", "0A 00", "pod:<> "},
      // Two pods merge: the second's encoding appended to the first's.
      {"AddPodRequest", "0A 05 0A 03 0A 01 61 0A 05 0A 03 1A 01 6E", "0A 0A 0A 03 0A 01 61 0A 03 1A 01 6E",
       R"(pod:<1:"\n\001a" 1:"\032\001n" > )"},
      // The Pod's fields outside its view are kept as they came, only framed.
      {"AddPodRequest", "0A 05 22 03 0A 05 61", "0A 05 22 03 0A 05 61", R"(pod:<4:"\n\005a" > )"},
      // An unnamed group is one field, closed by an end-group of any field number.
      {"RemovePodRequest", "1B 08 01 1C", "1B 08 01 1C", "3 {1:1 } "},
      {"RemovePodRequest", "1B 08 01 2C", "1B 08 01 2C", "3 {1:1 } "},
      {"AddPodResponse", "0A 01 61 11 01 02 03 04 05 06 07 08 15 01 02 03 04",
       "0A 01 61 11 01 02 03 04 05 06 07 08 15 01 02 03 04", R"(1:"a" 2:0x807060504030201 2:0x4030201 )"},
      // A ten-byte tag whose last byte is above 1: the extra bits are dropped.
      {"RemovePodRequest", "8A 80 80 80 80 80 80 80 80 7E 01 61", "0A 01 61", R"(pod_uid:"a" )"},
      // Only the low 32 bits of the field number count.
      {"RemovePodRequest", varintHex((std::uint64_t{1} << 32 | 1) << 3 | 2) + " 01 61", "0A 01 61",
       R"(pod_uid:"a" )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " from " + c.input);
    auto m = fresh(c.message);
    ASSERT_FALSE(m->Unmarshal(Hex(c.input)));
    EXPECT_EQ(encode(*m), c.output);
    EXPECT_EQ(m->String(), c.text);
  }
}

TEST(Codec, WritesMembersOnlyWhenSet) {
  RemovePodRequest r;
  EXPECT_EQ(encode(r), "");
  r.PodUid = "abc";
  EXPECT_EQ(encode(r), "0A 03 61 62 63");
  r.XXX_unrecognized = Hex("10 01");
  EXPECT_EQ(encode(r), "0A 03 61 62 63 10 01");
  EXPECT_EQ(r.Size(), 7u);

  AddPodRequest a;
  EXPECT_EQ(encode(a), "");
  a.Pod = std::make_unique<k8s::Pod>();
  EXPECT_EQ(encode(a), "0A 00");
  ASSERT_FALSE(a.Pod->Unmarshal(Hex("0A 03 0A 01 61")));
  EXPECT_EQ(encode(a), "0A 05 0A 03 0A 01 61");
  auto [bytes, err] = a.Marshal();
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(bytes), "0A 05 0A 03 0A 01 61");

  // MarshalTo writes at the buffer's start; a long pod_uid takes a two-byte length.
  RemovePodRequest longUid;
  longUid.PodUid.assign(200, 'u');
  protoruntime::Bytes buf(longUid.Size() + 5, 0xEE);
  auto [n, err2] = longUid.MarshalTo(buf);
  ASSERT_FALSE(err2);
  EXPECT_EQ(n, 203u);
  EXPECT_EQ(ToHex(std::span(buf).first(3)), "0A C8 01");
  EXPECT_EQ(buf[203], 0xEE);
}

struct Failure {
  const char* message;
  std::string input;
  std::string text;
};

TEST(Codec, ReaderErrors) {
  const std::string eof = "unexpected EOF";
  const Failure cases[] = {
      {"AddPodRequest", "00", "proto: AddPodRequest: illegal tag 0 (wire type 0)"},
      {"AddPodResponse", "02", "proto: AddPodResponse: illegal tag 0 (wire type 2)"},
      {"RemovePodRequest", "00", "proto: RemovePodRequest: illegal tag 0 (wire type 0)"},
      {"RemovePodResponse", "00", "proto: RemovePodResponse: illegal tag 0 (wire type 0)"},
      {"AddPodRequest", "0C", "proto: AddPodRequest: wiretype end group for non-group"},
      {"AddPodResponse", "0C", "proto: AddPodResponse: wiretype end group for non-group"},
      {"RemovePodRequest", "0C", "proto: RemovePodRequest: wiretype end group for non-group"},
      {"RemovePodResponse", "04", "proto: RemovePodResponse: wiretype end group for non-group"},
      {"AddPodRequest", "08 01", "proto: wrong wireType = 0 for field Pod"},
      {"RemovePodRequest", "08 01", "proto: wrong wireType = 0 for field PodUid"},
      {"RemovePodRequest", "0E", "proto: wrong wireType = 6 for field PodUid"},
      {"RemovePodRequest", "16", "proto: illegal wireType 6"},
      {"AddPodResponse", "0F", "proto: illegal wireType 7"},
      // A negative field number in the low 32 bits.
      {"RemovePodRequest", varintHex(std::uint64_t{0x80000000} << 3 | 2), "proto: RemovePodRequest: illegal tag -2147483648 (wire type 2)"},
      {"RemovePodRequest", "0A 05 61 62", eof},
      {"RemovePodRequest", "0A", eof},
      {"RemovePodRequest", "0A 80", eof},
      {"RemovePodRequest", "8A", eof},
      {"RemovePodRequest", "1B", eof},
      {"RemovePodRequest", "1B 08 01", eof},
      {"RemovePodRequest", "11 01 02", eof},
      {"RemovePodRequest", "15 01", eof},
      {"RemovePodRequest", "12 05 61", eof},
      {"RemovePodRequest", "10 80", eof},
      // The Pod's reader fails on bytes that do not decode; its error comes back unchanged.
      {"AddPodRequest", "0A 01 00", "proto: Pod: illegal tag 0 (wire type 0)"},
      {"AddPodRequest", "0A 02 08 01", "proto: wrong wireType = 0 for field Metadata"},
      {"AddPodRequest", "0A 04 0A 02 0A 05", eof},
      {"AddPodRequest", "0A 03 0A 01 0C", "proto: ObjectMeta: wiretype end group for non-group"},
      {"AddPodRequest", "0A 01 1C", "proto: Pod: wiretype end group for non-group"},
      {"AddPodRequest", "0A 02 1B 1C", "proto: wrong wireType = 3 for field Status"},
      {"AddPodRequest", "0A 02 10 01", "proto: wrong wireType = 0 for field Spec"},
      {"AddPodRequest", "0A 03 12 01 00", "proto: PodSpec: illegal tag 0 (wire type 0)"},
      {"AddPodRequest", "0A 05 12 03 0A 05 61", eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " from " + c.input);
    auto m = fresh(c.message);
    auto err = m->Unmarshal(Hex(c.input));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    if (c.text == eof) {
      EXPECT_EQ(err, errors::ErrUnexpectedEOF);
    }
  }
}

TEST(Codec, ReaderErrorValuesAreTheModules) {
  const std::string ones = "FF FF FF FF FF FF FF FF FF";
  const std::string ones8 = "FF FF FF FF FF FF FF FF";
  const Failure overflow[] = {
      {"RemovePodRequest", "80 80 80 80 80 80 80 80 80 80 01", ""},  // eleven-byte tag
      {"RemovePodRequest", "0A " + ones + " FF 01", ""},              // eleven-byte length
      {"RemovePodRequest", "10 " + ones + " FF 01", ""},              // eleven-byte unnamed varint
  };
  for (const auto& c : overflow) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fresh(c.message)->Unmarshal(Hex(c.input)), errIntegerOverflow);
  }
  const Failure negative[] = {
      {"RemovePodRequest", "0A 80 80 80 80 80 80 80 80 80 01", ""},  // bit 63 set
      {"RemovePodRequest", "12 80 80 80 80 80 80 80 80 80 01", ""},  // the same in an unnamed field
      {"RemovePodRequest", "0A " + ones8 + " 7F", ""},               // the end overflows
      {"RemovePodRequest", "12 " + ones8 + " 7F", ""},
  };
  for (const auto& c : negative) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fresh(c.message)->Unmarshal(Hex(c.input)), errNegativeLength);
  }
  EXPECT_EQ(skipWendle(Hex("0C")).second, errUnexpectedGroupEnd);
  EXPECT_EQ(skipWendle(Hex("1B 1C")).first, 2);
  EXPECT_EQ(skipWendle(Hex("1B 0B 2C 1C")).first, 4);
  // The skip routine does not test the input's end: the caller does.
  EXPECT_EQ(skipWendle(Hex("11")).first, 9);
  EXPECT_EQ(skipWendle(Hex("12 05")).first, 7);
  // Another module's like-worded value is another value.
  EXPECT_NE(errIntegerOverflow, k8s::errIntegerOverflow);
  EXPECT_EQ(errIntegerOverflow.Text(), k8s::errIntegerOverflow.Text());
}

TEST(Codec, FailedReadKeepsWhatCameBefore) {
  RemovePodRequest r;
  EXPECT_TRUE(r.Unmarshal(Hex("0A 01 61 10 01 00")));
  EXPECT_EQ(r.PodUid, "a");
  EXPECT_EQ(ToHex(r.XXX_unrecognized), "10 01");
}

TEST(Codec, ReadMergesIntoWhatTheMessageHolds) {
  RemovePodRequest r;
  r.PodUid = "old";
  r.XXX_unrecognized = Hex("10 01");
  ASSERT_FALSE(r.Unmarshal(Hex("18 02")));
  EXPECT_EQ(r.PodUid, "old");
  EXPECT_EQ(ToHex(r.XXX_unrecognized), "10 01 18 02");

  r.Reset();
  EXPECT_EQ(r.PodUid, "");
  EXPECT_TRUE(r.XXX_unrecognized.empty());
  EXPECT_EQ(r.XXX_sizecache, 0);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Codec, PodViewFollowsMergeRules) {
  AddPodRequest a;
  // metadata{name a, annotations{k: 1}}, then metadata{name b, namespace n, annotations{k: 2}},
  // status{containerStatuses{name c, restartCount 3}} twice.
  ASSERT_FALSE(a.Unmarshal(Hex("0A 0F 0A 0D 0A 01 61 62 08 0A 01 6B 12 03 31 32 33")));
  ASSERT_FALSE(a.Unmarshal(Hex("0A 10 0A 0E 0A 01 62 1A 01 6E 62 06 0A 01 6B 12 01 32")));
  ASSERT_FALSE(a.Unmarshal(Hex("0A 0F 1A 07 42 05 0A 01 63 28 03 1A 04 42 02 28 07")));
  const k8s::Pod* pod = a.GetPod();
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->Name(), "b");
  EXPECT_EQ(pod->Namespace(), "n");
  EXPECT_EQ(pod->Annotations().at("k"), "2");
  ASSERT_EQ(pod->ContainerStatuses().size(), 2u);
  EXPECT_EQ(pod->ContainerStatuses()[0].Name, "c");
  EXPECT_EQ(pod->ContainerStatuses()[0].RestartCount, 3);
  EXPECT_EQ(pod->ContainerStatuses()[1].RestartCount, 7);
  EXPECT_EQ(pod->Size(), 15u + 16u + 15u);
}

TEST(Codec, Getters) {
  AddPodRequest a;
  EXPECT_EQ(a.GetPod(), nullptr);
  RemovePodRequest r;
  EXPECT_EQ(r.GetPodUid(), "");
  r.PodUid = "u";
  EXPECT_EQ(r.GetPodUid(), "u");
}

TEST(Codec, Bridges) {
  RemovePodRequest r;
  ASSERT_FALSE(r.XXX_Unmarshal(Hex("0A 01 61 10 01")));
  EXPECT_EQ(r.XXX_Size(), 5u);

  // With the deterministic flag the bytes are appended to what the buffer holds.
  auto [appended, err] = r.XXX_Marshal(Hex("FF"), true);
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(appended), "FF 0A 01 61 10 01");
  // Without it the writer fills the buffer's capacity, as the runtime hands it over.
  protoruntime::Bytes exact;
  exact.reserve(r.Size());
  auto [filled, err2] = r.XXX_Marshal(std::move(exact), false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(ToHex(filled), "0A 01 61 10 01");
  protoruntime::Bytes roomy;
  roomy.reserve(64);
  EXPECT_EQ(ToHex(r.XXX_Marshal(std::move(roomy), false).first), "0A 01 61 10 01");

  RemovePodRequest dst;
  dst.PodUid = "b";
  ASSERT_FALSE(dst.XXX_Merge(r));
  EXPECT_EQ(dst.PodUid, "a");
  EXPECT_EQ(ToHex(dst.XXX_unrecognized), "10 01");

  AddPodRequest withPod;
  ASSERT_FALSE(withPod.Unmarshal(Hex("0A 05 0A 03 0A 01 61 18 01")));
  AddPodRequest other;
  ASSERT_FALSE(other.Unmarshal(Hex("0A 05 0A 03 1A 01 6E")));
  ASSERT_FALSE(withPod.XXX_Merge(other));
  EXPECT_EQ(withPod.Pod->Name(), "a");
  EXPECT_EQ(withPod.Pod->Namespace(), "n");
  withPod.XXX_DiscardUnknown();
  EXPECT_TRUE(withPod.XXX_unrecognized.empty());
  EXPECT_EQ(encode(withPod), "0A 0A 0A 03 0A 01 61 0A 03 1A 01 6E");

  auto [gz, index] = RemovePodResponse().Descriptor();
  EXPECT_EQ(gz.data(), FileDescriptorGz().data());
  EXPECT_EQ(index, std::vector<int>{3});
  EXPECT_EQ(AddPodRequest().Descriptor().second, std::vector<int>{0});
}

}  // namespace
}  // namespace wendle
