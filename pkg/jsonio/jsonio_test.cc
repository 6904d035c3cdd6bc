#include <gtest/gtest.h>

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace {

struct Rec {
  std::string Name;
  std::int64_t Count = 0;
  std::uint32_t Perm = 0;
  bool Flag = false;
  std::vector<std::string> List;
};

errors::Error DecodeRec(std::string_view text, Rec* r) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(text, &v)) return err;
  jsonio::ObjectBinder b(v, "Rec");
  b.Field("Name", &r->Name);
  b.Field("Count", &r->Count);
  b.Field("Perm", &r->Perm);
  b.Field("Flag", &r->Flag);
  b.Field("List", &r->List);
  return b.Finish();
}

TEST(JsonRead, MemberMatching) {
  struct Case {
    const char* json;
    std::string name;
    std::int64_t count;
  } cases[] = {
      {R"({"name":"a","COUNT":3})", "a", 3},
      {R"({"Name":"a","name":"b"})", "b", 0},        // last of the case variants wins
      {R"({"name":"b","Name":"a"})", "a", 0},
      {R"({"Name":"a","Name":"c"})", "c", 0},        // duplicate: last wins
      {R"({"Name":"a","Name":null})", "a", 0},       // null leaves the member as it is
      {R"({"Other":1,"Name":"x"})", "x", 0},         // unknown members ignored
      {R"(null)", "", 0},
      {" {\"Count\":9223372036854775807} \n", "", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    ASSERT_FALSE(DecodeRec(c.json, &r));
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Count, c.count);
  }
}

TEST(JsonRead, Failures) {
  const char* cases[] = {
      "",                          // empty body
      "   ",
      R"({"Perm":-1})",            // negative for unsigned
      R"({"Perm":1.5})",           // fractional
      R"({"Perm":1e2})",           // float literal for an integer member
      R"({"Perm":4294967296})",    // out of range
      R"({"Count":9223372036854775808})",
      R"({"Count":"1"})",          // wrong kind
      R"({"Flag":1})",
      R"({"List":"a"})",
      R"({"Name":"a"} x)",         // trailing garbage
      R"({"Name":"a"}{})",
      R"([1,2])",                  // not an object
      R"({"Name":)",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Rec r;
    EXPECT_TRUE(DecodeRec(c, &r));
  }
  Rec r;
  EXPECT_EQ(DecodeRec("", &r).Text(), "unexpected end of JSON input");
}

TEST(JsonRead, NestingIsBounded) {
  std::string deep(100000, '[');
  jsonio::Value v;
  EXPECT_TRUE(jsonio::Parse(deep, &v));
}

TEST(JsonWrite, EscapingAndUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok \xC3\xA9", "\"ok \xC3\xA9\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonio::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, StructureAndBase64RoundTrip) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Base64({'h', 'i', '!', '?'});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,true,null],"b":"aGkhPw=="})");

  for (std::string s : {"", "h", "hi", "hi!", "\x00\xff\x10 binary"}) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end()), back;
    jsonio::Writer bw;
    bw.Base64(bytes);
    jsonio::Value v;
    ASSERT_FALSE(jsonio::Parse(bw.str(), &v));
    ASSERT_FALSE(jsonio::Read(v, &back, "data"));
    EXPECT_EQ(back, bytes);
  }
  jsonio::Value v;
  std::vector<std::uint8_t> out;
  ASSERT_FALSE(jsonio::Parse(R"("a=bc")", &v));
  EXPECT_TRUE(jsonio::Read(v, &out, "data"));
}

}  // namespace
