/*
 * Pins down which JSON the reader accepts, how it converts values, which error texts it gives, and
 * the exact text the writer produces. Decoding runs in two stages: Parse checks the syntax of the
 * whole input and yields a Value, then an ObjectBinder copies members into a record's fields and
 * Finish reports what went wrong. DecodeRec wraps both stages for a small record, and some tests
 * call Parse or Read directly. Limits on nesting and on the memory of decoded records are tested
 * from both sides.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace {

// One field for each conversion under test: text, signed and unsigned integers of different width,
// a flag and a list. The zero defaults let a test see that a member was left alone.
struct Rec {
  std::string Name;
  std::int64_t Count = 0;
  std::uint32_t Perm = 0;
  bool Flag = false;
  std::vector<std::string> List;
};

// The results of the single Field calls are not looked at, so a wrong kind or an integer out of
// range has to come out of Finish.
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
      {"\xEF\xBB\xBF{\"Name\":\"bom\"}", "bom", 0},  // a leading byte-order mark is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh record for each case, so an empty name or a zero count means that the input set
    // nothing.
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
      R"({"Count":-9223372036854775809})",
      R"({"Count":1e999999})",     // valid JSON, but no integer
      R"({"Count":"1"})",          // wrong kind
      R"({"Flag":1})",
      R"({"List":"a"})",
      R"({"Name":"a"} x)",         // trailing garbage
      R"({"Name":"a"}{})",
      R"([1,2])",                  // not an object
      R"({"Name":)",
      // Syntax, wherever it stands: a member being ignored does not make bad JSON good.
      R"({"x":01})", R"({"x":1.})", R"({"x":-})", R"({"x":1e})", R"({"x":.5})", R"({"x":+1})", R"({"x":tru})",
      R"({"x":nul})", R"({"x":[1,]})", R"({"x":1,})", R"({,})", R"({"x" 1})", R"({1:2})", R"({"x":"\x"})",
      R"({"x":"\u12"})", "{\"x\":\"a\tb\"}", "{\"x\":\"\xff\"}", "{\"x\":\"\xed\xa0\x80\"}", R"({"x":[})",
      R"({"x":"abc)", R"({"x":[1 2]})", R"({'x':1})",
  };
  // Asks only for an error. The inputs cover conversions that must fail, such as 4294967296, one
  // more than a uint32 holds, or 1e2, which equals 100 but is not written as an integer. The
  // others are broken syntax, some of it inside members that Rec does not have.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Rec r;
    EXPECT_TRUE(DecodeRec(c, &r));
  }
  Rec r;
  EXPECT_EQ(DecodeRec("", &r).Text(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeRec(R"({"Name":"a")", &r).Text(), "unexpected end of JSON input");
  // After the comma a value has to follow, so the closing bracket is the character reported, even
  // though x is a member that nobody reads.
  EXPECT_EQ(DecodeRec(R"({"x":[1,]})", &r).Text(), "invalid character ']' looking for beginning of value");
  // The message joins the record name given to the binder, the member name given to Field and the
  // type of the target.
  EXPECT_EQ(DecodeRec(R"({"Count":1e999999})", &r).Text(), "json: cannot read number 1e999999 into Rec.Count of type int64");
  EXPECT_EQ(DecodeRec(R"({"Perm":-1})", &r).Text(), "json: cannot read number -1 into Rec.Perm of type uint32");
}

// Members that no record names are checked for syntax only: what would be refused if it were
// kept, or what is costly to build, does not refuse the body.
TEST(JsonRead, IgnoredMembersAreNotBuilt) {
  // nested(3) gives "[[[]]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(2) gives {"a":{"a":0}}.
  auto objects = [](std::size_t depth) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += R"({"a":)";
    return s + "0" + std::string(depth, '}');
  };
  // Grows an ignored array to 10 MiB before the one member that is kept.
  std::string big = R"({"x":[0)";
  while (big.size() < (10 << 20)) big += ",0";
  big += R"(],"Name":"kept"})";
  std::string cases[] = {
      R"({"x":"\ud800","Name":"kept"})",                  // lone surrogate escapes
      R"({"x":["\udfff\ud800x"],"Name":"kept"})",
      R"({"x":1e999999,"Name":"kept"})",                  // numbers beyond any type
      R"({"x":-1e999999,"Name":"kept"})",
      R"({"x":123456789012345678901234567890,"Name":"kept"})",
      R"({"x":{"y":0.000001e-999999},"Name":"kept"})",
      R"({"x":)" + nested(600) + R"(,"Name":"kept"})",    // deep nesting
      R"({"x":)" + objects(600) + R"(,"Name":"kept"})",
      R"({"x":)" + nested(jsonio::kMaxDepth - 1) + R"(,"Name":"kept"})",
      big,                                                 // large
      R"({"Name":"lost","N\u0061me":"kept"})",            // keys with escapes match too
  };
  for (const auto& c : cases) {
    // Shortened because one of the cases is 10 MiB long.
    SCOPED_TRACE(c.substr(0, 80));
    Rec r;
    ASSERT_FALSE(DecodeRec(c, &r));
    // Reaching "kept" shows that reading went on past the ignored member. The case with kMaxDepth
    // - 1 arrays is exactly at the limit, since the outer object counts as one level. In the last
    // case the escaped key spells Name, so it replaces the earlier value as any duplicate does.
    EXPECT_EQ(r.Name, "kept");
  }
}

TEST(JsonRead, NestingBound) {
  // kMaxDepth arrays inside one object make a depth of 10001, one level more than is allowed.
  std::string over = R"({"x":)" + std::string(jsonio::kMaxDepth, '[') + std::string(jsonio::kMaxDepth, ']') + "}";
  Rec r;
  EXPECT_EQ(DecodeRec(over, &r).Text(), "exceeded max depth of 10000");
  jsonio::Value v;
  // 100000 open brackets must end in an error, not in an exhausted stack.
  EXPECT_TRUE(jsonio::Parse(std::string(100000, '['), &v));
}

TEST(JsonRead, StringsAndEscapes) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"Name":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},                  // lone high surrogate
      {R"({"Name":"\udc00"})", "\xEF\xBF\xBD"},                       // lone low surrogate
      {R"({"Name":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},             // high, then no low
      {R"({"Name":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"Name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},             // a pair
      {R"({"Name":"\"\\\/\b\f\n\r\t\u00e9\u0000"})", std::string("\"\\/\b\f\n\r\t\xC3\xA9") + '\0'},
      {"{\"Name\":\"\xC3\xA9\xE2\x82\xAC\"}", "\xC3\xA9\xE2\x82\xAC"},  // raw UTF-8 as it is
      {R"({"List":["\ud800",null,""],"Name":"x"})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    ASSERT_FALSE(DecodeRec(c.json, &r));
    EXPECT_EQ(r.Name, c.want);
  }
  Rec r;
  ASSERT_FALSE(DecodeRec(R"({"List":["\ud800",""]})", &r));
  EXPECT_THAT(r.List, ::testing::ElementsAre("\xEF\xBF\xBD", ""));
}

// The spelling decides the kind: a fraction or an exponent makes a Float, a minus sign an Int,
// anything else a Uint. Integers beyond 64 bits turn into Float, so 2^64 - 1 is still a Uint and
// 2^64 is not.
TEST(JsonRead, NumberKinds) {
  struct Case {
    const char* json;
    jsonio::Value::Kind kind;
  } cases[] = {
      {"0", jsonio::Value::Kind::Uint},
      {"-0", jsonio::Value::Kind::Int},
      {"18446744073709551615", jsonio::Value::Kind::Uint},
      {"18446744073709551616", jsonio::Value::Kind::Float},
      {"-9223372036854775808", jsonio::Value::Kind::Int},
      {"-9223372036854775809", jsonio::Value::Kind::Float},
      {"1.0", jsonio::Value::Kind::Float},
      {"1E5", jsonio::Value::Kind::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    jsonio::Value v;
    ASSERT_FALSE(jsonio::Parse(c.json, &v));
    EXPECT_EQ(v.kind(), c.kind);
    // The original spelling stays available, so digits that a Float would round are not lost.
    EXPECT_EQ(v.Literal(), c.json);
  }
  Rec r;
  ASSERT_FALSE(DecodeRec(R"({"Count":-9223372036854775808})", &r));
  // The smallest int64 has no positive counterpart, so a reader that negates a signed value at the
  // end would fail here.
  EXPECT_EQ(r.Count, INT64_MIN);
}

// A record of several members, a few bytes each in the input ({}), kept in a list.
struct Wide {
  // Six strings of 32 bytes each make the 192 bytes per record that the size test counts on, out
  // of three input bytes, "{},".
  std::string A, B, C, D, E, F;
};
// Lets a std::vector<Wide> be bound as a member. The overload is found through the namespace of
// Wide, so the two have to stay in the same one.
errors::Error Read(const jsonio::Value& v, Wide* w, std::string_view) {
  jsonio::ObjectBinder b(v, "Wide");
  b.Field("A", &w->A);
  b.Field("F", &w->F);
  return b.Finish();
}

TEST(JsonRead, KeptRecordsAreBoundedByTheInput) {
  // list(3) gives {"Items":[{},{},{}]}.
  auto list = [](std::size_t n) {
    std::string s = R"({"Items":[{})";
    for (std::size_t k = 1; k < n; ++k) s += ",{}";
    return s + "]}";
  };
  auto decode = [](const std::string& text, std::vector<Wide>* out) {
    jsonio::Value v;
    if (auto err = jsonio::Parse(text, &v)) return err;
    jsonio::ObjectBinder b(v, "Rec");
    b.Field("Items", out);
    return b.Finish();
  };
  std::vector<Wide> items;
  // 1000 records take 192000 bytes, far more than 16 times their 3 KB of input, but the fixed 1
  // MiB allowance covers them.
  ASSERT_FALSE(decode(list(1000), &items));
  EXPECT_EQ(items.size(), 1000u);

  // 200,000 records of 192 bytes from 600 KB of input: past 16 times the input plus 1 MiB.
  std::string text = list(200000);
  Wide kept;
  kept.A = "keep";
  // Three marked records stand in the target beforehand, to show that a refused decode does not
  // touch it.
  items.assign(3, kept);
  errors::Error err = decode(text, &items);
  ASSERT_TRUE(err);
  // In numbers: the text has 600011 bytes, so the limit is 16 * 600011 + 1048576 = 10648752, while
  // the records would need 38400000.
  EXPECT_EQ(err.Text(), "json: cannot read Rec.Items: the decoded records would exceed " +
                            std::to_string(16 * text.size() + (1 << 20)) + " bytes for " + std::to_string(text.size()) +
                            " bytes of input");
  ASSERT_EQ(items.size(), 3u);  // left as it was
  EXPECT_EQ(items[0].A, "keep");

  // Texts and maps are charged as they are kept.
  std::string longText = R"({"Name":")" + std::string(1 << 20, 'a') + R"("})";
  Rec r;
  // A text of 1 MiB costs about as much as its own input, so it stays well below the limit.
  EXPECT_FALSE(DecodeRec(longText, &r));
  EXPECT_EQ(r.Name.size(), 1u << 20);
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
  // The calls name only keys and values; commas and colons come from the writer, which has to keep
  // track of where it is in the structure.
  jsonio::Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("b");
  // "hi!" fills one group of three bytes and becomes "aGkh"; the single "?" left over becomes
  // "Pw==" with two padding signs.
  w.Base64({'h', 'i', '!', '?'});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,true,null],"b":"aGkhPw=="})");

  // Lengths 0 to 3 reach every form of padding: no output, two signs, one sign and none.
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
  // This is a valid JSON string, so Parse accepts it; only Read finds the padding sign in the
  // middle and refuses it as base64.
  ASSERT_FALSE(jsonio::Parse(R"("a=bc")", &v));
  EXPECT_TRUE(jsonio::Read(v, &out, "data"));
}

}  // namespace
