// Generated code for every field kind and both presence rules, checked against protoc over the
// same .proto files in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "test/proto/oracle.h"
#include "tools/protoc-gen-agent/testdata/kinds.pb.h"
#include "tools/protoc-gen-agent/testdata/optional.pb.h"

namespace {

using prototest::ProtocDecode;
using prototest::ProtocEncode;
using prototest::ToHex;

constexpr const char* kKinds = "tools/protoc-gen-agent/testdata/kinds.proto";
constexpr const char* kOptional = "tools/protoc-gen-agent/testdata/optional.proto";

TEST(Generated, ImplicitPresenceKindsAgainstProtoc) {
  const char* text = R"(text: "t\001" data: "\000\377" flag: true small: -5 big: -9000000000 usmall: 4000000000
ubig: 18446744073709551615 ratio: 0.25 inner { name: "in" } names: "a" names: "" items { name: "x" } items { }
far_field: 7
)";
  auto [bytes, err] = ProtocEncode(kKinds, "agentgentest.Kinds", text);
  ASSERT_EQ(err, "");
  agentgentest::Kinds k;
  ASSERT_FALSE(k.Unmarshal(bytes));
  EXPECT_EQ(k.Text, std::string("t\x01", 2));
  EXPECT_EQ(ToHex(k.Data), "00 FF");
  EXPECT_TRUE(k.Flag);
  EXPECT_EQ(k.Small, -5);
  EXPECT_EQ(k.Big, -9000000000);
  EXPECT_EQ(k.Usmall, 4000000000u);
  EXPECT_EQ(k.Ubig, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(k.Ratio, 0.25);
  ASSERT_NE(k.Inner, nullptr);
  EXPECT_EQ(k.Inner->Name, "in");
  EXPECT_EQ(k.Names, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(k.Items.size(), 2u);
  EXPECT_EQ(k.Items[0].Name, "x");
  EXPECT_EQ(k.FarField, 7);
  EXPECT_TRUE(k.XXX_unrecognized.empty());
  // Written again: protoc's bytes, field for field (both write in field order).
  auto [again, err2] = k.Marshal();
  ASSERT_FALSE(err2);
  EXPECT_EQ(ToHex(again), ToHex(bytes));
  EXPECT_EQ(k.String(),
            R"(text:"t\001" data:"\000\377" flag:true small:-5 big:-9000000000 usmall:4000000000 )"
            R"(ubig:18446744073709551615 ratio:0.25 inner:<name:"in" > names:"a" names:"" items:<name:"x" > )"
            R"(items:<> far_field:7 )");

  // Zero values are not written under these rules.
  agentgentest::Kinds zero;
  zero.Inner = std::make_unique<agentgentest::Inner>();
  EXPECT_EQ(ToHex(zero.Marshal().first), "4A 00");
  auto [decoded, err3] = ProtocDecode(kKinds, "agentgentest.Kinds", zero.Marshal().first);
  ASSERT_EQ(err3, "");
  EXPECT_EQ(decoded, "inner {\n}\n");
}

TEST(Generated, OptionalPresenceAgainstProtoc) {
  agentgentest::opt::Opt o;
  EXPECT_EQ(o.Size(), 0u);
  EXPECT_EQ(o.GetText(), "");
  EXPECT_EQ(o.GetNum(), 0);
  o.Text = "";
  o.Num = -1;
  o.Flag = false;
  o.Data = protoruntime::Bytes{};
  o.Small = 0;
  o.Child = std::make_unique<agentgentest::opt::Leaf>();
  o.Names = {"n"};
  auto [bytes, err] = o.Marshal();
  ASSERT_FALSE(err);
  // A present member is written also when it is zero or empty.
  EXPECT_EQ(ToHex(bytes), "0A 00 10 FF FF FF FF FF FF FF FF FF 01 18 00 22 00 28 00 32 00 3A 01 6E");
  auto [text, err2] = ProtocDecode(kOptional, "agentgentest.opt.Opt", bytes);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(text, "text: \"\"\nnum: -1\nflag: false\ndata: \"\"\nsmall: 0\nchild {\n}\nnames: \"n\"\n");

  agentgentest::opt::Opt back;
  ASSERT_FALSE(back.Unmarshal(bytes));
  EXPECT_TRUE(back.Text.has_value() && back.Text->empty());
  EXPECT_EQ(back.Num, -1);
  EXPECT_EQ(back.Flag, false);
  EXPECT_TRUE(back.Data.has_value());
  EXPECT_EQ(back.GetSmall(), 0u);
  EXPECT_NE(back.GetChild(), nullptr);
  EXPECT_EQ(back.String(), R"(text:"" num:-1 flag:false data:"" small:0 child:<> names:"n" )");

  // uint32 keeps the low 32 bits of a wider varint.
  auto [wide, err3] = ProtocEncode(kOptional, "agentgentest.opt.Opt", "small: 4294967295");
  ASSERT_EQ(err3, "");
  wide.back() = 0x1F;  // 0xFFFFFFFF with bit 32 set as well
  agentgentest::opt::Opt w;
  ASSERT_FALSE(w.Unmarshal(wide));
  EXPECT_EQ(w.GetSmall(), 0xFFFFFFFFu);
}

}  // namespace
