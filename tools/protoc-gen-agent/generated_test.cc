// Generated code for every field kind and both presence rules, checked against protoc over the
// same .proto files in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pkg/protoruntime/registry.h"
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
  // The raw string passes the backslash escapes on for protoc to read. The numbers are chosen to
  // show narrowing: usmall is above the largest int32, big needs more than 32 bits, and ubig is
  // the largest uint64.
  const char* text = R"(text: "t\001" data: "\000\377" flag: true small: -5 big: -9000000000 usmall: 4000000000
ubig: 18446744073709551615 ratio: 0.25 inner { name: "in" } names: "a" names: "" items { name: "x" } items { }
far_field: 7
)";
  auto [bytes, err] = ProtocEncode(kKinds, "agentgentest.Kinds", text);
  ASSERT_EQ(err, "");
  agentgentest::Kinds k;
  ASSERT_FALSE(k.Unmarshal(bytes));
  // The explicit length makes the expected text exactly two bytes, the letter and the control
  // byte.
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
  // An empty element of a list is kept, since dropping it would change the number of elements.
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
  // A message that is set but empty still counts as present. It is written as 4A, which is field 9
  // with wire type 2 (9 << 3 | 2 = 74), and a length of 00.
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
  // A negative number is sign-extended to 64 bits, so -1 takes a ten-byte varint after its tag 10:
  // nine FF and a final 01.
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
  // Comparing with a plain value checks presence too, because an unset member does not equal -1
  // or, below, false.
  EXPECT_EQ(back.Num, -1);
  EXPECT_EQ(back.Flag, false);
  EXPECT_TRUE(back.Data.has_value());
  EXPECT_EQ(back.GetSmall(), 0u);
  EXPECT_NE(back.GetChild(), nullptr);
  EXPECT_EQ(back.String(), R"(text:"" num:-1 flag:false data:"" small:0 child:<> names:"n" )");

  // uint32 keeps the low 32 bits of a wider varint.
  auto [wide, err3] = ProtocEncode(kOptional, "agentgentest.opt.Opt", "small: 4294967295");
  ASSERT_EQ(err3, "");
  // The encoded varint is FF FF FF FF 0F, whose last byte holds bits 28 to 31. Making it 1F gives
  // 0x1FFFFFFFF in the same five bytes, so no length has to change.
  wide.back() = 0x1F;  // 0xFFFFFFFF with bit 32 set as well
  agentgentest::opt::Opt w;
  ASSERT_FALSE(w.Unmarshal(wide));
  EXPECT_EQ(w.GetSmall(), 0xFFFFFFFFu);
}

using agentgentest::opt::Maps;
using prototest::Hex;

TEST(Generated, MapEntriesReadByFieldNumber) {
  struct Case {
    std::string input;
    std::string key;
    bool hasValue;
  };
  // Each input is one entry of field 1: 0A, the entry's length, then its content. In the second
  // case the length is 10; 12 03 0A 01 76 is a value whose name is "v", and 0A 03 63 70 75 is the
  // key "cpu". In the fifth, 08 is field 1 marked as a varint, yet 01 61 is still read as a
  // one-byte string.
  const Case cases[] = {
      {"0A 05 0A 03 63 70 75", "cpu", false},                       // key alone: the record is absent
      {"0A 0A 12 03 0A 01 76 0A 03 63 70 75", "cpu", true},          // value before key
      {"0A 05 12 03 0A 01 76", "", true},                            // value alone: the empty key
      {"0A 00", "", false},                                          // empty entry
      {"0A 03 08 01 61", "a", false},                                // key with another wire type
      {"0A 07 0A 01 61 18 05 20 01", "a", false},                    // other entry fields dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Maps m;
    ASSERT_FALSE(m.Unmarshal(Hex(c.input)));
    ASSERT_EQ(m.Records.size(), 1u);
    ASSERT_EQ(m.Records.count(c.key), 1u);
    // An entry without a value keeps its key in the map with a null record, so presence is judged
    // by the pointer and not by the key.
    EXPECT_EQ(m.Records.at(c.key) != nullptr, c.hasValue);
    EXPECT_TRUE(m.XXX_unrecognized.empty());
  }
  Maps m;
  ASSERT_FALSE(m.Unmarshal(Hex("0A 05 0A 03 63 70 75")));
  // A null record is written as its key alone, so the same bytes come back.
  EXPECT_EQ(ToHex(m.Marshal().first), "0A 05 0A 03 63 70 75");
  // A later entry with an equal key replaces the value; a bool and a text value are always written.
  ASSERT_FALSE(m.Unmarshal(Hex("0A 0A 0A 03 63 70 75 12 03 0A 01 76 12 05 0A 01 66 10 00 1A 02 0A 00")));
  EXPECT_EQ(m.Records.at("cpu")->GetName(), "v");
  EXPECT_EQ(m.Flags.at("f"), false);
  EXPECT_EQ(m.Labels.at(""), "");
  EXPECT_EQ(m.String(), R"(records:<key:"cpu" value:<name:"v" > > flags:<key:"f" value:false > labels:<key:"" value:"" > )");
  // The label came in as 1A 02 0A 00, a key with no value. It goes out with an explicit empty
  // value, 12 00, so the entry's length grows from 2 to 4.
  EXPECT_EQ(ToHex(m.Marshal().first), "0A 0A 0A 03 63 70 75 12 03 0A 01 76 12 05 0A 01 66 10 00 1A 04 0A 00 12 00");

  // An entry is bounded by its own length: in the first input it ends after 0A 05, so the five
  // letters behind it must not be taken as the key. 1C is field 3 with wire type 4, an end of
  // group. The last input shows that the map field itself, unlike the key inside an entry, has its
  // wire type checked.
  const std::pair<std::string, std::string> failures[] = {
      {"0A 02 0A 05 61 61 61 61 61", "unexpected EOF"},  // the key runs past the entry's end
      {"0A 01 1C", "proto: unexpected end of group"},
      {"0A 01 0A", "unexpected EOF"},
      {"0A 02 12 01", "unexpected EOF"},
      {"0A 03 12 01 00", "proto: Leaf: illegal tag 0 (wire type 0)"},
      {"08 01", "proto: wrong wireType = 0 for field Records"},
  };
  for (const auto& [input, text] : failures) {
    SCOPED_TRACE(input);
    Maps f;
    auto err = f.Unmarshal(Hex(input));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
    // An entry that fails part way must not leave a half-read record in the map.
    EXPECT_TRUE(f.Records.empty());
  }
}

TEST(Generated, MapsAgainstProtoc) {
  Maps m;
  for (int i = 0; i < 20; ++i) m.Labels["k" + std::to_string(i)] = "v" + std::to_string(i);
  m.Flags["on"] = true;
  m.Records["none"] = nullptr;
  m.Records["one"] = std::make_unique<agentgentest::opt::Leaf>();
  m.Records["one"]->Name = "x";
  auto [bytes, err] = m.Marshal();
  ASSERT_FALSE(err);
  // Size must agree exactly with what Marshal writes, including for the null record.
  EXPECT_EQ(bytes.size(), m.Size());
  auto [text, err2] = ProtocDecode(kOptional, "agentgentest.opt.Maps", bytes);
  ASSERT_EQ(err2, "");
  // protoc gives every map entry a value: the absent record comes back present and empty.
  EXPECT_NE(text.find("records {\n  key: \"none\"\n  value {\n  }\n}\n"), std::string::npos) << text;
  // Entries are searched for one by one, so the test does not rest on the order in which protoc
  // prints them.
  EXPECT_NE(text.find("records {\n  key: \"one\"\n  value {\n    name: \"x\"\n  }\n}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("flags {\n  key: \"on\"\n  value: true\n}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("labels {\n  key: \"k7\"\n  value: \"v7\"\n}\n"), std::string::npos) << text;

  // Encoding protoc's own text gives input from a foreign writer, in which "none" now has an
  // explicit empty value.
  auto [encoded, err3] = ProtocEncode(kOptional, "agentgentest.opt.Maps", text);
  ASSERT_EQ(err3, "");
  Maps back;
  ASSERT_FALSE(back.Unmarshal(encoded));
  EXPECT_EQ(back.Labels, m.Labels);
  EXPECT_EQ(back.Flags, m.Flags);
  ASSERT_NE(back.Records.at("none"), nullptr);
  EXPECT_EQ(back.Records.at("none")->Size(), 0u);
  EXPECT_EQ(back.Records.at("one")->GetName(), "x");
  // The null record is made an empty one to match what protoc returned; otherwise the two texts
  // would differ. Text is compared because the maps hold owning pointers, which compare by
  // address.
  m.Records["none"] = std::make_unique<agentgentest::opt::Leaf>();
  EXPECT_EQ(back.String(), m.String());
}

TEST(Generated, MapEntryTypesRegisterAfterTheirMessage) {
  agentgentest::opt::Register();
  auto types = protoruntime::RegisteredTypes();
  // The messages come first, then the entry types in order of name: Flags, Labels, Records,
  // although Records has the lowest field number. The list is compared whole, so an extra
  // registered type fails the test as well.
  EXPECT_EQ(types, (std::vector<std::string>{"agentgentest.opt.Opt", "agentgentest.opt.Leaf", "agentgentest.opt.Maps",
                                             "agentgentest.opt.Maps.FlagsEntry", "agentgentest.opt.Maps.LabelsEntry",
                                             "agentgentest.opt.Maps.RecordsEntry"}));
  // The pair is the kind of the key and of the value; a message value is given by its full type
  // name.
  EXPECT_EQ(protoruntime::MapEntryKinds("agentgentest.opt.Maps.RecordsEntry"),
            (std::pair<std::string, std::string>{"string", "agentgentest.opt.Leaf"}));
  EXPECT_EQ(protoruntime::MapEntryKinds("agentgentest.opt.Maps.FlagsEntry").second, "bool");
}

}  // namespace
