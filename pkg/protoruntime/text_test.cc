/*
 * Pins the exact text produced for escapes, schema-less fields and doubles, trailing blanks
 * included.
 */
#include "pkg/protoruntime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace protoruntime {
namespace {

TEST(Text, QuotesWithTextFormatEscapes) {
  std::string out;
  AppendTextField(out, "name", std::string("a\"b\\c\n\r\t\x01\xff'", 11));
  EXPECT_EQ(out, R"(name:"a\"b\\c\n\r\t\001\377'" )");
}

TEST(Text, UnknownFieldsByNumber) {
  // 0x96 0x01 is 22 + 128 = 150; 0x1B opens group 3 and 0x1C closes it; 0x2D announces four fixed
  // bytes.
  const std::uint8_t fields[] = {0x08, 0x96, 0x01, 0x12, 0x01, 'x', 0x1B, 0x20, 0x01, 0x1C, 0x2D, 1, 0, 0, 0};
  std::string out;
  AppendUnknownFields(out, fields);
  EXPECT_EQ(out, R"(1:150 2:"x" 3 {4:1 } 5:0x1 )");
  // Bytes that do not form a field end the text with a note.
  const std::uint8_t broken[] = {0x08, 0x01, 0x12, 0x05, 'x'};
  // The second field claims five bytes but has one, so its tag, length and that byte make the
  // three unknown ones.
  out.clear();
  AppendUnknownFields(out, broken);
  EXPECT_EQ(out, "1:1 /* 3 unknown bytes */");
}

TEST(Text, Doubles) {
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(1e6), "1e+06");
  EXPECT_EQ(FormatDouble(-2.5), "-2.5");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(FormatDouble(std::nan("")), "nan");
}

}  // namespace
}  // namespace protoruntime
